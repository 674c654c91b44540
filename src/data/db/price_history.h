#pragma once

#include "core/records.h"

#include <QString>
#include <optional>

namespace torva {

class Database;

// Optional columns of one price history row. Prices are per copy, after
// the event; qty_delta is the change of stock (negative for a sale, 0 for a
// price event).
struct PriceHistoryEntry {
    LineKind line_kind = LineKind::Raw; // Raw, Psa or Variant
    std::optional<int> psa_grade;               // "psa" rows
    std::optional<QString> variant_name;        // "variant" rows
    std::optional<double> sticker_price;
    std::optional<double> current_price;
    int qty_delta = 0;
    std::optional<QString> source; // "PriceCharting" or "Session"
    std::optional<QString> note;
};

// Adds one card_price_history row (timestamp now, UTC) to the open
// transaction of `db`; the caller commits. Never commits or rolls back the
// caller's work. On failure it prints "[HISTORY] Failed to log history row:
// {e}" and returns normally: the row is skipped and the flow goes on.
void log_card_price_history(Database &db, const QString &card_id, const QString &event_type,
                            const PriceHistoryEntry &entry = {});

} // namespace torva
