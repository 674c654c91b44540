#pragma once

#include "core/records.h"

#include <QDateTime>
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
    LineKind line_kind = LineKind::Raw;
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

// The session every counter of the shop writes its deals into (server mode).
struct SharedSessionState {
    QString id;
    std::optional<QDateTime> opened_at; // UTC
    QString opened_by;
    int count = 0;
    double sales = 0.0;
    double purchases = 0.0;
    QList<SessionTransaction> transactions; // in the server's order; timestamps in local time
};

// How ending the shared session went.
struct SharedSessionEnd {
    bool already_ended = false; // another counter ended it first
    QString detail;             // the server's word when already ended
    QString emailed_to;         // where the summary went; empty when none was sent
    QString mail_error;         // ended, but the summary could not be e-mailed: why
};

// Value and copies of one kind of stock.
struct StockTotals {
    double value = 0.0;   // sticker x quantity, or current x quantity without a sticker price
    qint64 quantity = 0;
};

// What the session summary says about the shop's stock.
struct InventorySnapshot {
    StockTotals base;     // cards
    StockTotals graded;   // card_psa
    StockTotals variants; // card_variants, "On Hold" included
    StockTotals rare;     // cards with a sticker price of 2 or more, valued at the sticker price

    double total_value() const { return base.value + graded.value + variants.value; }
    qint64 total_quantity() const { return base.quantity + graded.quantity + variants.quantity; }
};

} // namespace torva
