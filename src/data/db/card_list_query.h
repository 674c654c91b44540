#pragma once

#include "core/card_list.h"
#include "core/records.h"

#include <QHash>
#include <QStringList>
#include <QVariantList>

#include <optional>

namespace torva {

class Database;

// A statement with its bound values, for running the same SQL elsewhere
// (the benchmark compares against the bare SQLite library).
struct SqlStatement {
    QString sql;
    QVariantList binds;
};
SqlStatement count_statement(Database &db, const CardListFilter &filter);
// `reversed`: the filter's order backwards (offset then counts from the end).
// `every_match`: the page holds every match from `offset` on; they are
// sorted rather than read in the order of an index.
SqlStatement page_statement(Database &db, const CardListFilter &filter, qint64 offset, int limit,
                            bool reversed = false, bool every_match = false);
// The two grouped stock queries of a page (graded, then variants by name).
QList<SqlStatement> stock_statements(Database &db, const QStringList &card_ids);

// Number of cards the filter admits (one COUNT query).
qint64 count_matching_cards(Database &db, const CardListFilter &filter);

// One page of cards, each with its set record, in the filter's order (one
// query). Given the matching count, a page in the back half is read from
// the end of the list, which costs as little as one near the start.
QList<Card> fetch_card_page(Database &db, const CardListFilter &filter, qint64 offset, int limit,
                            std::optional<qint64> matching = std::nullopt);

// Graded and variant stock of the given cards: two grouped queries, none
// when the list is empty.
QHash<QString, CardStockBreakdown> bulk_inventory_breakdown(Database &db, const QStringList &card_ids);

// A case-insensitive "contains" test of `column` against the user's `term`
// in every script, and the value it binds.
QString ci_like(Database &db, const QString &column, const QString &term);
QString ci_pattern(Database &db, const QString &term);


} // namespace torva
