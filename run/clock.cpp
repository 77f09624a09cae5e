// The clocks and the general date-time text.
#include "run/clock.h"

#include <thread>

namespace run {

QDateTime SystemClock::now() const
{
    const qint64 second = QDateTime::currentSecsSinceEpoch();
    if (second != second_) {
        local_ = QDateTime::currentDateTime();
        second_ = second;
    }
    return local_;
}

WaitClock::Time SteadyWaitClock::now() const { return std::chrono::steady_clock::now(); }

void SteadyWaitClock::sleepFor(Duration duration) { std::this_thread::sleep_for(duration); }

namespace {

// Drops the time-zone fields ("t", "tt", ...) of a time format, and the spaces they leave.
QString withoutTimeZone(const QString& format)
{
    QString out;
    bool quoted = false;
    for (QChar c : format) {
        if (c == u'\'')
            quoted = !quoted;
        if (!quoted && c == u't')
            continue;
        out += c;
    }
    return out.simplified();
}

} // namespace

std::string generalDateText(const QDateTime& when, const QLocale& locale)
{
    QString text = locale.toString(when.date(), QLocale::ShortFormat);
    const QTime t = when.time();
    if (t.hour() != 0 || t.minute() != 0 || t.second() != 0)
        text += u' ' + locale.toString(t, withoutTimeZone(locale.timeFormat(QLocale::LongFormat)));
    return text.toStdString();
}

const std::string& GeneralDateText::of(const QDateTime& when)
{
    // The text is made of the date and the whole seconds alone.
    const QDate date = when.date();
    const int second = when.time().msecsSinceStartOfDay() / 1000;
    if (second != second_ || date != date_) {
        text_ = generalDateText(when, locale_);
        date_ = date;
        second_ = second;
    }
    return text_;
}

} // namespace run
