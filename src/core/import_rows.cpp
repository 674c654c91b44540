#include "core/import_rows.h"

#include <QDate>
#include <QTime>

namespace torva {

namespace {

// The number written in text[from, from + count), or -1 if any is no digit.
int digits_at(QStringView text, qsizetype from, qsizetype count)
{
    int number = 0;
    for (const QChar c : text.sliced(from, count)) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return -1;
        }
        number = number * 10 + (c.unicode() - u'0');
    }
    return number;
}

// "yyyy-MM-dd", alone or with "THH:mm:ss" or " HH:mm:ss", as UTC. Read by
// hand: Qt's format parser takes microseconds a call, and a large import
// reads two date-times per record. Building the value from its fields in UTC
// also keeps naive values clear of local time and its DST gaps.
std::optional<QDateTime> fixed_form_datetime(QStringView text)
{
    if ((text.size() != 10 && text.size() != 19) || text[4] != QLatin1Char('-') || text[7] != QLatin1Char('-')) {
        return std::nullopt;
    }
    const int year = digits_at(text, 0, 4);
    const int month = digits_at(text, 5, 2);
    const int day = digits_at(text, 8, 2);
    if (year < 0 || month < 0 || day < 0 || !QDate::isValid(year, month, day)) {
        return std::nullopt;
    }
    if (text.size() == 10) {
        return QDateTime(QDate(year, month, day), QTime(0, 0), Qt::UTC);
    }
    if ((text[10] != QLatin1Char('T') && text[10] != QLatin1Char(' ')) || text[13] != QLatin1Char(':')
        || text[16] != QLatin1Char(':')) {
        return std::nullopt;
    }
    const int hour = digits_at(text, 11, 2);
    const int minute = digits_at(text, 14, 2);
    const int second = digits_at(text, 17, 2);
    if (hour < 0 || minute < 0 || second < 0 || !QTime::isValid(hour, minute, second)) {
        return std::nullopt;
    }
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC);
}

} // namespace

std::optional<QDateTime> parse_import_datetime(const QString &text)
{
    const QString value = text.trimmed();
    if (value.isEmpty()) {
        return std::nullopt;
    }
    if (const std::optional<QDateTime> fixed = fixed_form_datetime(value)) {
        return fixed;
    }
    // Read with a "Z" added first: that only parses when no offset was given,
    // and then it is UTC without a detour through local time.
    const QString as_utc = value + QLatin1Char('Z');
    for (const Qt::DateFormat format : {Qt::ISODateWithMs, Qt::ISODate}) {
        const QDateTime naive = QDateTime::fromString(as_utc, format);
        if (naive.isValid()) {
            return naive.toUTC();
        }
        const QDateTime parsed = QDateTime::fromString(value, format);
        if (parsed.isValid()) {
            return parsed.timeSpec() == Qt::LocalTime ? QDateTime(parsed.date(), parsed.time(), Qt::UTC)
                                                      : parsed.toUTC();
        }
    }
    return std::nullopt;
}

} // namespace torva
