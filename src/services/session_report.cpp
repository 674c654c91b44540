/*
 * Computes stock totals from the local database and turns a session's deals into the report and
 * summary mail text. stock_totals sums one table, and its three wrappers pick the plain, graded
 * and variant tables. rare_card_totals counts only the plain cards of $2 or more.
 * inventory_snapshot gathers all four totals. Every amount is printed through money2, and the
 * detailed report is meant to fill the detailed_report field that build_summary_email_body prints.
 */
#include "services/session_report.h"

#include "core/money.h"
#include "data/db/database.h"

#include <QSqlQuery>
#include <QStringList>

namespace torva {

namespace {

// Each row counts sticker_price × quantity, or the current column × quantity when the sticker is
// NULL; for example, a NULL sticker, a current value of 1.50 and quantity 4 give 6.00. COALESCE
// makes an empty table give 0 and 0 rather than NULL. The names are pasted into the SQL text, so
// only the fixed names below should reach here.
StockTotals stock_totals(Database &db, const QString &table, const QString &current_column)
{
    QSqlQuery q = db.exec(QStringLiteral("SELECT COALESCE(SUM(CASE WHEN sticker_price IS NOT NULL "
                                         "THEN sticker_price * quantity ELSE %1 * quantity END), 0), "
                                         "COALESCE(SUM(quantity), 0) FROM %2")
                              .arg(current_column, table));
    StockTotals t;
    // With no row, the totals keep StockTotals' defaults.
    if (q.next()) {
        t.value = q.value(0).toDouble();
        t.quantity = q.value(1).toLongLong();
    }
    return t;
}

} // namespace

StockTotals base_stock_totals(Database &db)
{
    return stock_totals(db, QStringLiteral("cards"), QStringLiteral("current_value"));
}

StockTotals graded_stock_totals(Database &db)
{
    return stock_totals(db, QStringLiteral("card_psa"), QStringLiteral("current_price"));
}

StockTotals variant_stock_totals(Database &db)
{
    return stock_totals(db, QStringLiteral("card_variants"), QStringLiteral("current_price"));
}

// Only plain cards with a sticker price of at least 2.0 count, and a NULL sticker fails the
// comparison. So unlike stock_totals, the current value never stands in for a missing sticker.
StockTotals rare_card_totals(Database &db)
{
    QSqlQuery q = db.exec(QStringLiteral("SELECT COALESCE(SUM(sticker_price * quantity), 0), "
                                         "COALESCE(SUM(quantity), 0) FROM cards WHERE sticker_price >= ?"),
                          {2.0});
    StockTotals t;
    if (q.next()) {
        t.value = q.value(0).toDouble();
        t.quantity = q.value(1).toLongLong();
    }
    return t;
}

InventorySnapshot inventory_snapshot(Database &db)
{
    InventorySnapshot s;
    s.base = base_stock_totals(db);
    s.graded = graded_stock_totals(db);
    s.variants = variant_stock_totals(db);
    s.rare = rare_card_totals(db);
    return s;
}

QString money2(double value)
{
    // Qt's fixed form sends a tie away from zero; the even digit is ours.
    return QString::number(round_half_even(value, 2), 'f', 2);
}

// Each deal gives one header line, followed by its lines indented four spaces. An absent set or
// number prints as empty, so the line then shows a bare "#".
QString build_detailed_report(const QList<SessionTransaction> &records)
{
    if (records.isEmpty())
        return QStringLiteral("No transactions were recorded in this session.");
    QStringList lines;
    for (const SessionTransaction &t : records) {
        lines.append(QStringLiteral("%1 | %2 | %3 | Base: $%4 -> Final: $%5")
                         .arg(t.timestamp, t.mode, t.rate_label, money2(t.total_price), money2(t.final_amount)));
        for (const SessionLine &l : t.items) {
            lines.append(QStringLiteral("    %1 %2 #%3 | %4 | %5 | %6 | Qty: %7 | Base: $%8 | Line: $%9")
                             .arg(l.name, l.set.value_or(QString()), l.number.value_or(QString()), l.variant_or_psa,
                                  l.condition, l.price_source, QString::number(l.quantity), money2(l.base_price),
                                  money2(l.line_price)));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

// When inventory_available is false, each inventory figure reads "unavailable (database offline)".
// The sales and purchase totals print either way.
QString build_summary_email_body(const SummaryEmailContent &c)
{
    const QString unavailable = QStringLiteral("unavailable (database offline)");
    const bool known = c.inventory_available;
    const QStringList lines = {
        QStringLiteral("Device: ") + c.device_name,
        QString(),
        QStringLiteral("=== Session Summary ==="),
        QStringLiteral("Total sales (final amounts):   $") + money2(c.total_sales),
        QStringLiteral("Total purchases (final amounts): $") + money2(c.total_purchases),
        QString(),
        QStringLiteral("=== Inventory Snapshot ==="),
        QStringLiteral("Total card value (qty × price): ")
            + (known ? QStringLiteral("$") + money2(c.inventory.total_value()) : unavailable),
        QString(),
        QStringLiteral("Total cards on hand (quantity): ")
            + (known ? QString::number(c.inventory.total_quantity()) : unavailable),
        QString(),
        known ? QStringLiteral("Total $2+ (quantity): %1 (value): %2")
                    .arg(QString::number(c.inventory.rare.quantity), money2(c.inventory.rare.value))
              : QStringLiteral("Total $2+: ") + unavailable,
        QStringLiteral("=== Transactions ==="),
        c.detailed_report,
        QString(),
        QStringLiteral("Generated automatically by Ravizur Iduv Edovoruru."),
    };
    return lines.join(QLatin1Char('\n'));
}

} // namespace torva
