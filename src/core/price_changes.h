#pragma once

// Price quotes and new prices for a card's stock lines, as a refresh asks
// for and hands them to the backend in either data mode.

#include "core/records.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace torva {

// New prices of one stock line of a card.
struct LinePrice {
    LineKind kind = LineKind::Raw; // Raw, Psa or Variant
    std::optional<int> psa_grade;  // Psa: a missing line is created with quantity 0
    QString variant_name;          // Variant: the stored name; a missing line is skipped
    std::optional<double> current_price; // absent: left as stored
    std::optional<double> sticker_price; // absent: left as stored
    // Fill the sticker price with the new current price where it is empty
    // (NULL or 0) as stored at the time of the write.
    bool sticker_when_unset = false;
    // Record the change in the price history ("price_update", PriceCharting).
    bool log_history = false;
    std::optional<QString> note;
};

struct PriceChanges {
    QList<LinePrice> lines; // written in this order
    // A last raw history row without prices, marking the whole refresh.
    std::optional<QString> closing_note;
};

// What one price quote asks for: the plain card, some grades, every variant.
struct PriceQuoteRequest {
    bool base = false;
    QList<int> grades;
    bool variants = false;
};

// The prices of one quote; a line asked for without a price is absent or
// holds nullopt.
struct PriceQuote {
    std::optional<double> base;
    QMap<int, std::optional<double>> psa;
    QHash<QString, std::optional<double>> variants; // by the variant's stored name
};

} // namespace torva
