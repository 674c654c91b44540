#pragma once

#include "data/db/card_list_query.h"
#include "data/db/models.h"

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

namespace torva {

class Database;

// A set with the shop's figures for it.
struct SetOverview {
    Set set;
    int owned = 0;      // cards of the set with base stock above 0
    double worth = 0.0; // sum of current value x base stock over those cards
};

// One page of a card list as a data source gives it.
struct CardPageRequest {
    CardListFilter filter;
    int page_index = 0;
    int page_size = 25;
    bool want_count = false;     // the list's signature changed: count again
    qint64 known_count = 0;      // the matching count remembered so far
    bool process_events = false; // let the window breathe between steps
};

struct CardPageResult {
    QList<Card> cards;
    QHash<QString, CardStockBreakdown> stock;
    std::optional<qint64> matching_count; // set when counted
    int page_index = 0;                   // the page actually shown
};

// Every operation that differs between the local database and the inventory
// server. The main window owns exactly one and never asks which it is.
class DataMode {
public:
    virtual ~DataMode() = default;

    virtual bool is_server() const = 0;
    // The database session, or nullptr when there is none (server mode).
    virtual Database *database() = 0;

    // Lets later reads see changes made by other counters.
    virtual void refresh_db_state() = 0;
    // True when the data source can be used, replacing a lost connection.
    virtual bool ensure_db_session() = 0;
    // Ends a read-only transaction when nothing is pending.
    virtual void end_read() = 0;
    // After a failed load: undo whatever the session holds.
    virtual void rollback_after_failure() = 0;

    // One page of cards with their stock breakdown. Throws on failure.
    virtual CardPageResult load_card_page(const CardPageRequest &request) = 0;

    // Graded and variant rows of one card, read when a menu opens.
    virtual void load_card_relations(Card &card) = 0;

    // Every set, newest first, with the owned and worth figures. Throws on failure.
    virtual QList<SetOverview> load_sets_overview() = 0;
    // Cards whose set identifier is exactly set_id.
    virtual qint64 count_cards_in_set(const QString &set_id) = 0;
};

} // namespace torva
