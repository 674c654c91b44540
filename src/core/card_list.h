#pragma once

#include "core/records.h"

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

namespace torva {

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
    QString sort_mode = QStringLiteral("price_desc"); // "price_desc", "alpha" or "card_number"
    bool in_stock_only = false;
};

// Stock roll-ups of one card from the grouped queries.
struct CardStockBreakdown {
    int graded = 0;
    int variant = 0; // every variant row, "On Hold" included
    int on_hold = 0;
};

// One page of a card list, as asked for.
struct CardPageRequest {
    CardListFilter filter;
    int page_index = 0;
    int page_size = 25;
    bool want_count = false;     // the list's signature changed: count again
    qint64 known_count = 0;      // the matching count remembered so far
    bool process_events = false; // let the window breathe between steps
};

// One page of cards with the stock roll-ups of each.
struct CardPage {
    QList<Card> cards;
    QHash<QString, CardStockBreakdown> stock;
    std::optional<qint64> matching_count; // set when counted
    int page_index = 0;                   // the page actually shown
};

// Page count for a matching count: at least 1.
int page_count(qint64 matching, int page_size);

} // namespace torva
