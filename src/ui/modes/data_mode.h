#pragma once

#include "data/db/card_list_query.h"
#include "data/db/models.h"

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

#include <functional>

class QWidget;

namespace torva {

class Database;
class MainWindow;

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

    // The card with its set, graded and variant rows, read fresh; nullopt when gone.
    virtual std::optional<Card> get_card(const QString &card_id) = 0;

    // Card operations (editor, hold, delete, picture, tile edits).
    virtual void add_card(MainWindow &w) = 0;
    virtual void edit_card(MainWindow &w, const Card &card) = 0;
    virtual void hold_card(MainWindow &w, const Card &card) = 0;
    virtual void delete_card(MainWindow &w, const Card &card) = 0;
    virtual void attach_image(MainWindow &w, const Card &card) = 0;
    virtual void handle_quantity_change(MainWindow &w, const Card &card, int new_quantity) = 0;
    virtual void handle_price_change(MainWindow &w, const Card &card, double new_price) = 0;

    // Price refreshes of one card and of a set.
    virtual void do_update_price(MainWindow &w, const Card &card) = 0;
    virtual void do_update_price_psa(MainWindow &w, const Card &card) = 0;
    virtual void do_update_price_variants(MainWindow &w, const Card &card) = 0;
    virtual void update_prices_for_set(MainWindow &w, const Set &set) = 0;
    // The page refresh: a lookup made now that runs on a pool thread, and
    // the save of one new base price (throws on failure).
    virtual std::function<std::optional<double>()> base_price_lookup(const Card &card) = 0;
    virtual void save_page_price(const Card &card, double new_price) = 0;

    // Deals and the session.
    virtual void process_session_transaction(MainWindow &w, double rate, const QString &rate_label,
                                             std::optional<double> final_amount_override) = 0;
    virtual bool send_session_summary_email(MainWindow &w) = 0;
    // The close flow after the price-refresh check: true lets the window close.
    virtual bool confirm_close(MainWindow &w) = 0;

    // Held lists.
    virtual void save_current_buy_sell_as_hold(MainWindow &w) = 0;
    virtual QList<HeldSession> list_holds() = 0;          // newest update first, without lines
    virtual std::optional<HeldSession> get_hold(qint64 id) = 0; // with its lines
    virtual void delete_held_session(MainWindow &w, qint64 id) = 0;

    // Card details: one stock line's history, oldest first (throws on failure),
    // and the refresh of every price of the card; on_done runs after a save.
    virtual QList<CardPriceHistory> price_history(const QString &card_id, const QString &line_kind,
                                                  std::optional<int> psa_grade,
                                                  const std::optional<QString> &variant_name) = 0;
    virtual void update_all_prices_from_details(MainWindow &w, QWidget *dialog, const Card &card,
                                                std::function<void()> on_done) = 0;

    // Every set, newest first, with the owned and worth figures. Throws on failure.
    virtual QList<SetOverview> load_sets_overview() = 0;
    // Cards whose set identifier is exactly set_id.
    virtual qint64 count_cards_in_set(const QString &set_id) = 0;
};

} // namespace torva
