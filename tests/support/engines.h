// The two engines a database may be on, for suites that run each case on both.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace testing_support {

// An encrypted file, or a database of the test server named by a connection file (*.pgservice).
enum class Engine { File, Server };
inline constexpr Engine kEngines[] = {Engine::File, Engine::Server};
std::string engineName(Engine engine);
void PrintTo(Engine engine, std::ostream* os);

// A fixture, constructed from an Engine, on the engine the test's parameter names.
template <class Fixture>
class OnEachEngine : public Fixture, public ::testing::WithParamInterface<Engine> {
protected:
    OnEachEngine() : Fixture(OnEachEngine::GetParam()) {}
};

// A fixture on the engine of the parameter's first half; the second half is the test's own case.
template <class Fixture, class Case>
class OnEachEngineWith : public Fixture, public ::testing::WithParamInterface<std::tuple<Engine, Case>> {
protected:
    OnEachEngineWith() : Fixture(std::get<0>(OnEachEngineWith::GetParam())) {}
    static const Case& testCase() { return std::get<1>(OnEachEngineWith::GetParam()); }
};

// Test names: the engine, then the case's own name when it has one.
std::string engineTestName(const ::testing::TestParamInfo<Engine>& info);
template <class Case>
std::string engineCaseTestName(const ::testing::TestParamInfo<std::tuple<Engine, Case>>& info)
{
    return engineName(std::get<0>(info.param)) + "_" + std::string(std::get<1>(info.param).name);
}

// A fresh, empty database of the test server, its role's password `password`, and its connection
// file at `connectionFile`; gives the database's name, for dropServerDatabases.
std::string emptyServerDatabase(const std::filesystem::path& connectionFile, const std::string& password);
// Drops these databases of the test server, with any session a test left on them.
void dropServerDatabases(const std::vector<std::string>& names);

} // namespace testing_support
