#pragma once

#include <QString>
#include <optional>

namespace torva {

// Rounds to `places` decimals (0 to 22) by the exact binary value of the
// double: only a true tie goes to the even digit, so 2.675 (stored just
// below) gives 2.67 while 0.125 (stored exactly) gives 0.12. NaN and the
// infinities come back unchanged. Throws std::invalid_argument for places
// outside 0..22.
double round_half_even(double value, int places);

// "12.50"
QString two_decimals(double value);

// A price as the console lines have always shown it: 15.0, 0.8.
QString console_number(double value);

// No price yet: absent or 0.
bool unset_or_zero(const std::optional<double> &price);

} // namespace torva
