/*
 * Checks stored values against the shop's limits and, for one out of range, builds an English
 * message naming the value and the limit; an empty string means it passes. Counts use US digit
 * grouping, and prices are shown as dollars through a local formatter.
 */
#include "core/bounds.h"

#include "core/money.h"

#include <QLocale>

#include <cmath>

namespace torva::bounds {

namespace {

QString dollars(double value)
{
    // A hostile 1e300 stays one short word instead of 300 digits.
    if (std::fabs(value) >= 1e12)
        return QStringLiteral("$") + QString::number(value, 'g', 6);
    // The sign is written before the dollar sign, so -5 becomes "-$5.00", not "$-5.00".
    const QString digits = QLocale(QLocale::English, QLocale::UnitedStates).toString(std::fabs(value), 'f', 2);
    return (value < 0 ? QStringLiteral("-$") : QStringLiteral("$")) + digits;
}

} // namespace

QString grouped(qint64 number)
{
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(number);
}

QString copies_problem(const QString &what, qint64 copies)
{
    if (copies >= 0 && copies <= kMaxCopies)
        return {};
    return QStringLiteral("%1 %2 is out of bounds: a stock line holds 0 to %3 copies.")
        .arg(what, grouped(copies), grouped(kMaxCopies));
}

QString deal_quantity_problem(const QString &what, qint64 quantity, bool custom_line)
{
    const qint64 most = custom_line ? kMaxCustomQuantity : kMaxCopies;
    if (quantity >= 1 && quantity <= most)
        return {};
    return QStringLiteral("%1 %2 is out of bounds: a %3 takes 1 to %4 copies.")
        .arg(what, grouped(quantity), custom_line ? QStringLiteral("custom line") : QStringLiteral("deal line"),
             grouped(most));
}

QString price_problem(const QString &what, double price)
{
    // NaN is checked first because it fails every comparison and would otherwise be formatted as
    // dollars.
    if (std::isnan(price))
        return QStringLiteral("%1 is not a number.").arg(what);
    // The limit is compared after rounding to the cent, so 1000000.004 rounds to 1000000.00 and
    // passes.
    if (std::isfinite(price) && price >= 0.0 && to_cents(price) <= kMaxPrice)
        return {};
    return QStringLiteral("%1 %2 is out of bounds: prices run from $0.00 to %3.")
        .arg(what, std::isinf(price) ? QStringLiteral("infinity") : dollars(price), dollars(kMaxPrice));
}

QString grade_problem(const QString &what, qint64 grade)
{
    if (grade >= kMinGrade && grade <= kMaxGrade)
        return {};
    return QStringLiteral("%1 %2 is out of bounds: PSA grades run from %3 to %4.")
        .arg(what, grouped(grade))
        .arg(kMinGrade)
        .arg(kMaxGrade);
}

QString text_problem(const QString &what, const QString &text, int max_chars)
{
    if (text.size() <= max_chars)
        return {};
    return QStringLiteral("%1 has %2 characters; at most %3 are kept.")
        .arg(what, grouped(text.size()), grouped(max_chars));
}

double to_cents(double price)
{
    return round_half_even(price, 2);
}

} // namespace torva::bounds
