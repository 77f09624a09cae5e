// The clock and the general date-time text of the audit entries.
#pragma once

#include <QDateTime>
#include <QLocale>

#include <string>

namespace run {

class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override;
};

// Short date, a space, long time without any time-zone part; at exactly midnight only the date.
std::string generalDateText(const QDateTime& when, const QLocale& locale);

} // namespace run
