// A keyset-driven record set: keys are taken at open, each row is read and written by its key.
#pragma once

#include "db/query.h"
#include "db/value.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace db {

namespace detail {
class Engine;
class KeyedRows;
}

// No read stays open between calls: in rollback-journal mode an open read would block every
// writer, the complaint system and our own updates included.
class Recordset {
public:
    Recordset();
    // For the layer: the rows an engine selected for `query` over `engine`.
    Recordset(const std::shared_ptr<detail::Engine>& engine, std::unique_ptr<detail::KeyedRows> rows,
              const Query& query);
    ~Recordset();
    Recordset(Recordset&&) noexcept;
    Recordset& operator=(Recordset&&) noexcept;
    Recordset(const Recordset&) = delete;
    Recordset& operator=(const Recordset&) = delete;

    // The statement that selected the rows' keys; empty once closed.
    const std::string& Sql() const noexcept;
    std::size_t RecordCount() const noexcept;
    void MoveFirst();
    void MoveNext();
    // True once past the last row (named so because EOF is a macro of <cstdio>).
    bool Eof() const noexcept;

    Value Field(std::string_view name) const;
    Value Field(int index) const;
    const std::vector<std::string>& ColumnNames() const noexcept;

    void Edit();
    void SetField(std::string_view name, Value value);
    void Update();  // saves the edited row at once
    void Delete();  // removes the current row at once; MoveNext reaches the row after it
    void Close() noexcept;
    bool IsOpen() const noexcept;

private:
    struct State;
    std::unique_ptr<State> s_;
};

inline constexpr const char* kNoCurrentRecord = "No current record.";

} // namespace db
