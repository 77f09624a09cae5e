// The clocks (the audit entries' and the waits') and the general date-time text of the entries.
#pragma once

#include <QDateTime>
#include <QLocale>

#include <chrono>
#include <cstddef>
#include <string>

namespace run {

class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
};

// The local time read from the system at most once a second of its clock: each reading asks the
// system for its time zone anew, and a run reads the clock many times a second. Within one second
// of the system's clock the local time is the same to the second. For the one thread only.
class SystemClock final : public Clock {
public:
    QDateTime now() const override;

private:
    mutable qint64 second_ = -1;  // of the system's clock, since the epoch
    mutable QDateTime local_;
};

// What the waits and the batches' time bound of a run or a restore are measured by, the waiting
// itself, and the moment each batch begins: a test gives its own, whose time goes on only as the
// test says, so that no test waits or depends on how long anything takes, and which acts there as
// another user of the database would between two batches.
class WaitClock {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    virtual ~WaitClock() = default;
    virtual Time now() const = 0;
    virtual void sleepFor(Duration duration) = 0;
    // Before each batch (a run's before its wait for the standbys): `firstRow` counts from 0 in
    // `table`.
    virtual void batchBegins(const std::string& /*table*/, std::size_t /*firstRow*/) {}
};

// The system's steady clock; a sleep goes on through signals to its end.
class SteadyWaitClock final : public WaitClock {
public:
    Time now() const override;
    void sleepFor(Duration duration) override;
};

// Short date, a space, long time without any time-zone part; at exactly midnight only the date.
std::string generalDateText(const QDateTime& when, const QLocale& locale);

// generalDateText in one locale, made again only when the second changes: a run writes many
// entries a second, and making the text cost more than writing the entry.
class GeneralDateText {
public:
    explicit GeneralDateText(const QLocale& locale) : locale_(locale) {}
    const std::string& of(const QDateTime& when);

private:
    QLocale locale_;
    QDate date_;
    int second_ = -1;  // of the day
    std::string text_;
};

} // namespace run
