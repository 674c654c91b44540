#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace torva {

// One line of a committed deal, as the Session tab and the summary show it.
struct SessionLine {
    QString name;
    std::optional<QString> set;
    std::optional<QString> number;
    QString variant_or_psa; // "PSA 9", "Variant: Stamped" or ""
    QString condition;      // "NM", "LP", ..., "Bulk" or ""
    QString price_source;   // "Sticker", "Current", "Custom" or ""
    double base_price = 0.0;
    int quantity = 0;
    double line_price = 0.0; // base_price x condition factor x quantity, unrounded
    QString line_kind;       // "raw", "psa", "variant", "custom"
};

// One committed deal of the running session.
struct SessionTransaction {
    QString timestamp; // local "yyyy-MM-dd hh:mm:ss"
    QString mode;      // "Sell" or "Buy"
    QString rate_label;
    double total_price = 0.0;
    double final_amount = 0.0;
    QList<SessionLine> items;
    // Server mode only.
    std::optional<QString> id;
    QString device;
};

} // namespace torva
