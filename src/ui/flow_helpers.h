#pragma once

#include <QString>
#include <exception>
#include <optional>

namespace torva {

class DataMode;
class Database;
struct PriceFetchSnapshot;

// Small pieces the main window's flows and the data modes share.

// The exception's message as text.
QString error_text(const std::exception &e);

// Rolls back after a failure that is already being reported; a second
// failure (a lost connection, say) is dropped.
void quiet_rollback(Database &db);
void quiet_rollback(DataMode &mode);

// "12.50"
QString two_decimals(double value);

// A price as the console lines have always shown it: 15.0, 0.8.
QString console_number(double value);

// No price yet: absent or 0.
bool unset_or_zero(const std::optional<double> &price);

// fetch_card_price, with a failure logged as `failure_prefix` and the
// message and counted as no price, so a refresh goes on with the next line.
std::optional<double> lookup_price(const PriceFetchSnapshot &snapshot, const std::optional<QString> &variant,
                                   const QString &failure_prefix);

} // namespace torva
