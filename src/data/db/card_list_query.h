#pragma once

#include "data/db/models.h"

#include <QHash>
#include <QStringList>
#include <QVariantList>

namespace torva {

class Database;

// What a card list shows: search terms, game filter, order, stock condition.
struct CardListFilter {
    QString name_term;
    QString set_term;
    QString number_term;
    bool show_one_piece = true;
    bool show_pokemon_en = true;
    bool show_pokemon_other = true;
    bool show_mtg = true;
    bool show_riftbound = true;
    QString sort_mode = QStringLiteral("price_desc");
    bool in_stock_only = false;
};

// Stock roll-ups of one card from the grouped queries.
struct CardStockBreakdown {
    int graded = 0;
    int variant = 0; // every variant row, "On Hold" included
    int on_hold = 0;
};

// A statement with its bound values, for running the same SQL elsewhere
// (the benchmark compares against the bare SQLite library).
struct SqlStatement {
    QString sql;
    QVariantList binds;
};
SqlStatement count_statement(Database &db, const CardListFilter &filter);
SqlStatement page_statement(Database &db, const CardListFilter &filter, qint64 offset, int limit);
// The two grouped stock queries of a page (graded, then variants by name).
QList<SqlStatement> stock_statements(const QStringList &card_ids);

// Number of cards the filter admits (one COUNT query).
qint64 count_matching_cards(Database &db, const CardListFilter &filter);

// One page of cards, each with its set record, in the filter's order (one query).
QList<Card> fetch_card_page(Database &db, const CardListFilter &filter, qint64 offset, int limit);

// Graded and variant stock of the given cards: two grouped queries, none
// when the list is empty.
QHash<QString, CardStockBreakdown> bulk_inventory_breakdown(Database &db, const QStringList &card_ids);

// Page count for a matching count: at least 1.
int page_count(qint64 matching, int page_size);

} // namespace torva
