// How far a server has written its change log, and how far each of its standbys has replayed it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace db {

// A standby server that replays the database's changes, as its primary reports it.
struct Standby {
    std::string name;            // the name it gives and where it connects from
    std::uint64_t replayed = 0;  // up to this position of the primary's log
};

// Positions are bytes into the primary's log, so each is comparable with every other.
struct StandbyReplay {
    std::uint64_t written = 0;
    std::vector<Standby> standbys;
};

} // namespace db
