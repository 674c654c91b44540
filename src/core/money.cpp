#include "core/money.h"

#include <QLocale>

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace torva {

namespace {

// A 53-bit mantissa times 10^22 still fits; __extension__ keeps -Wpedantic quiet.
__extension__ typedef unsigned __int128 uint128;

constexpr int kMaxPlaces = 22; // 10^22 is the largest power of ten a double holds exactly

uint128 pow10_exact(int places)
{
    uint128 p = 1;
    for (int i = 0; i < places; ++i)
        p *= 10;
    return p;
}

} // namespace

double round_half_even(double value, int places)
{
    if (places < 0 || places > kMaxPlaces)
        throw std::invalid_argument("round_half_even: places must be between 0 and 22");
    if (!std::isfinite(value) || value == 0.0)
        return value;

    const bool negative = std::signbit(value);
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(value), &exponent); // in [0.5, 1)
    // |value| == mantissa / 2^shift exactly.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = 53 - exponent;
    if (shift <= 0)
        return value; // already a whole number

    uint128 quotient = 0;
    if (shift < 128) {
        const uint128 scaled = static_cast<uint128>(mantissa) * pow10_exact(places);
        quotient = scaled >> shift;
        const uint128 remainder = scaled - (quotient << shift);
        const uint128 half = static_cast<uint128>(1) << (shift - 1);
        if (remainder > half || (remainder == half && (quotient & 1) != 0))
            ++quotient;
    }
    // Otherwise |value| * 10^places < 2^127 / 2^128, well under one half.

    // Both operands are exact, so the division gives the double nearest the decimal.
    const double result = static_cast<double>(quotient) / static_cast<double>(pow10_exact(places));
    return negative ? -result : result;
}

QString two_decimals(double value)
{
    return QString::number(value, 'f', 2);
}

QString console_number(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // No ".0" after an exponent, "inf" or "nan".
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && !text.contains(QLatin1Char('n')))
        text += QStringLiteral(".0");
    return text;
}

bool unset_or_zero(const std::optional<double> &price)
{
    return !price || *price == 0.0;
}

} // namespace torva
