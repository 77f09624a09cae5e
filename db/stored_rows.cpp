// Putting an account's stored rows back, row by row, under a restore's batch; the engines read and lock.
#include "db/stored_rows.h"

#include "db/database.h"
#include "db/db_error.h"
#include "db/engine.h"
#include "db/query.h"

namespace db {

namespace {

std::string keyCondition(const RestoreShape& shape)
{
    std::string where;
    for (const std::size_t k : shape.key)
        where += (where.empty() ? "" : " AND ") + shape.columnsSql[k] + " = ?";
    return where;
}

std::vector<Value> keyValues(const StoredRows& stored, std::size_t row)
{
    std::vector<Value> values;
    for (const std::size_t k : stored.shape.key)
        values.push_back(stored.rows[row][k]);
    return values;
}

std::string columnList(const RestoreShape& shape)
{
    std::string list;
    for (const std::string& c : shape.columnsSql)
        list += (list.empty() ? "" : ", ") + c;
    return list;
}

} // namespace

const char* putBackName(PutBack outcome)
{
    switch (outcome) {
    case PutBack::Inserted:
        return "inserted";
    case PutBack::Unflagged:
        return "unflagged";
    case PutBack::AlreadyThere:
        return "alreadyThere";
    case PutBack::KeyTaken:
        return "keyTaken";
    case PutBack::ChangedSince:
        return "changedSince";
    }
    return "";
}

std::string keyText(const StoredRows& stored, std::size_t row)
{
    std::string text;
    for (std::size_t i = 0; i < stored.shape.key.size(); ++i)
        text += (i ? "/" : "") + textOf(stored.rows[row][stored.shape.key[i]]);
    return text;
}

std::vector<StoredRows> Database::ReadStoredRows(const std::string& backup, const std::string& password,
                                                 const std::vector<std::string>& tables, const std::string& account)
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    std::vector<RestoreShape> shapes;
    shapes.reserve(tables.size());
    for (const std::string& t : tables)
        shapes.push_back(conn_->restoreShape(t));
    return conn_->readStoredRows(backup, password, shapes, account);
}

void Database::BeginBatch()
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    conn_->beginAsDumped();
}

void Database::CommitBatch()
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    conn_->commit();
}

void Database::RollbackBatch() noexcept
{
    if (conn_)
        conn_->rollback();
}

PutBack Database::PutBackRow(const StoredRows& stored, std::size_t row)
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    const RestoreShape& shape = stored.shape;
    const std::vector<Value>& values = stored.rows.at(row);
    const std::string where = keyCondition(shape);
    std::vector<std::vector<Value>> live;
    conn_->readLocked("SELECT " + columnList(shape) + " FROM " + shape.tableSql + " WHERE " + where,
                      keyValues(stored, row), [&](const std::vector<Value>& v) { live.push_back(v); });
    if (live.size() > 1)
        throw DbError("More than one row of table " + shape.table + " has the key " + keyText(stored, row)
                      + ", so none of them is put back.");
    if (live.empty()) {
        std::string marks;
        for (std::size_t i = 0; i < values.size(); ++i)
            marks += i ? ", ?" : "?";
        if (conn_->change("INSERT INTO " + shape.tableSql + " (" + columnList(shape) + ") VALUES (" + marks + ")",
                          values)
            != 1)
            throw DbError("The database refused to insert the row " + keyText(stored, row) + " of table "
                          + shape.table + " again.");
        return PutBack::Inserted;
    }
    const std::vector<Value>& now = live.front();
    if (now == values)
        return PutBack::AlreadyThere;
    bool othersAsStored = true;
    for (std::size_t i = 0; i < values.size(); ++i)
        othersAsStored = othersAsStored && (i == shape.opstatus || now[i] == values[i]);
    const bool flagged = shape.opstatus < now.size() && textOf(now[shape.opstatus]) == "D";
    if (othersAsStored && flagged) {
        std::vector<Value> params{values[shape.opstatus]};
        const std::vector<Value> key = keyValues(stored, row);
        params.insert(params.end(), key.begin(), key.end());
        // Only while it is still flagged: the batch holds the row, but the statement says so itself.
        if (conn_->change("UPDATE " + shape.tableSql + " SET " + shape.columnsSql[shape.opstatus] + " = ? WHERE "
                              + where + " AND " + shape.columnsSql[shape.opstatus] + " = 'D'",
                          params)
            != 1)
            throw DbError("The database refused to give the row " + keyText(stored, row) + " of table " + shape.table
                          + " its stored opstatus again.");
        return PutBack::Unflagged;
    }
    return now[shape.account] == values[shape.account] ? PutBack::ChangedSince : PutBack::KeyTaken;
}

} // namespace db
