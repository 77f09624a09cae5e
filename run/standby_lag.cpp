// How long each standby has been behind, and the setting that bounds it.
#include "run/standby_lag.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace run {

std::optional<std::chrono::seconds> standbyLagSetting(const char* text)
{
    if (text == nullptr || *text == '\0')
        return kDefaultStandbyLag;
    const std::string_view value(text);
    if (value == "off")
        return std::nullopt;
    long long seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Digits only: no sign, no blank, no unit.
    const bool digits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || error != std::errc() || end != value.data() + value.size() || seconds < 1
        || seconds > kMostStandbyLag.count())
        throw std::invalid_argument(std::string(kStandbyLagVariable) + " is \"" + std::string(value)
                                    + "\", but it takes whole seconds from 1 to "
                                    + std::to_string(kMostStandbyLag.count()) + ", or off");
    return std::chrono::seconds(seconds);
}

std::optional<StandbyBehind> StandbyLag::furthestBehind(const db::StandbyReplay& replay, WaitClock::Time at)
{
    // A log that went back is another server's (a failover): what was read of the old one is no
    // measure of the new one's standbys.
    if (!written_.empty() && replay.written < written_.back().position)
        written_.clear();
    if (written_.empty() || replay.written > written_.back().position)
        written_.push_back({replay.written, at});

    std::optional<StandbyBehind> furthest;
    std::uint64_t leastReplayed = replay.written;
    for (const db::Standby& s : replay.standbys) {
        leastReplayed = std::min(leastReplayed, s.replayed);
        const auto first = std::find_if(written_.begin(), written_.end(),
                                        [&](const Written& w) { return w.position > s.replayed; });
        if (first == written_.end())
            continue;
        const WaitClock::Duration lag = at - first->at;
        if (!furthest || lag > furthest->lag)
            furthest = StandbyBehind{s.name, lag};
    }
    // What every standby has replayed is no one's measure any more; the newest reading stays, for
    // a standby that comes later.
    while (written_.size() > 1 && written_.front().position <= leastReplayed)
        written_.pop_front();
    return furthest;
}

} // namespace run
