#pragma once

#include "core/session_records.h"

#include <QList>
#include <QString>

namespace torva {

class Database;

// One aggregate query each, summed in the database. A present sticker price
// wins, even at 0; a row whose product is NULL adds nothing. Throw DatabaseError.
StockTotals base_stock_totals(Database &db);
StockTotals graded_stock_totals(Database &db);
StockTotals variant_stock_totals(Database &db);
StockTotals rare_card_totals(Database &db);
InventorySnapshot inventory_snapshot(Database &db);

// "{value:.2f}" without the dollar sign.
QString money2(double value);

// The transaction part of the summary: one line per record and one
// indented line per item, or the note that there were none.
QString build_detailed_report(const QList<SessionTransaction> &records);

struct SummaryEmailContent {
    QString device_name;
    double total_sales = 0.0;
    double total_purchases = 0.0;
    InventorySnapshot inventory;
    // False when the stock could not be read (database offline): the figures
    // are then reported as unavailable, never as zeros.
    bool inventory_available = true;
    QString detailed_report;
};

// The body of the session summary e-mail, lines joined with line feeds.
QString build_summary_email_body(const SummaryEmailContent &content);

} // namespace torva
