// How long each standby of the server has been behind the run's changes, and the setting that bounds it.
#pragma once

#include "db/standby_replay.h"
#include "run/clock.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>

namespace run {

// The most a standby may lag before the run waits for it, in whole seconds, or "off".
inline constexpr const char* kStandbyLagVariable = "PURGEWELL_STANDBY_LAG";
inline constexpr std::chrono::seconds kDefaultStandbyLag{5};
inline constexpr std::chrono::seconds kMostStandbyLag{3600};

// The setting as its text gives it (nullptr or empty: not set, the default); nothing for "off".
// Throws std::invalid_argument naming the setting and what it takes.
std::optional<std::chrono::seconds> standbyLagSetting(const char* text);

struct StandbyBehind {
    std::string name;
    WaitClock::Duration lag{};
};

// A standby is as far behind as the time since the server first wrote what it has not replayed,
// by this run's readings of the server. The server's own replay_lag cannot tell that: while replay
// is paused and nothing new is written it keeps its last value until the standby's next report,
// up to its status interval (ten seconds) later.
class StandbyLag {
public:
    // Takes in a reading made at `at`; the standby furthest behind then, if the reading has any.
    std::optional<StandbyBehind> furthestBehind(const db::StandbyReplay& replay, WaitClock::Time at);

private:
    struct Written {
        std::uint64_t position;
        WaitClock::Time at;  // by then the server had written up to the position
    };
    std::deque<Written> written_;  // in order of position, each newer than the one before
};

// The run waited its longest for a standby that stayed behind.
class StandbyTooFarBehind : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace run
