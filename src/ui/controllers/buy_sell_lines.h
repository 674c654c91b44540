#pragma once

#include "core/records.h"

#include <QList>
#include <QString>
#include <optional>

namespace torva {

// One line of the buy/sell list as a plain value: what a deal, a held list
// and the totals read.
struct BuySellLine {
    std::optional<QString> card_id; // absent for a custom line
    std::optional<Card> card;       // the card as it was when the line was added
    LineKind kind = LineKind::Raw;
    std::optional<int> psa_grade;
    std::optional<QString> variant_name; // a custom line's own name
    QString label_suffix;
    QString price_source_label;
    double base_price = 0.0;
    int quantity = 1;
    QString condition_label = QStringLiteral("NM");
    double condition_multiplier = 1.0;

    double total_price() const { return base_price * quantity * condition_multiplier; }
};

} // namespace torva
