/*
 * Declares DatabaseMode, the DataMode that works directly against a local SQL database: is_server
 * reports false, and database() hands out the raw session, which stays owned by the mode. The
 * overrides are defined across several source files, grouped by the comments below. The read
 * helpers and the card, price, deal, hold and detail flows all share the single m_session. A
 * transaction left open by one flow is therefore seen by the next, which is why reads end with
 * end_read and writes end with a commit or rollback.
 */
#pragma once

#include "data/db/database.h"
#include "ui/modes/data_mode.h"

#include <functional>
#include <memory>

namespace torva {

// Works against the local SQL database through one long-lived session.
class DatabaseMode : public DataMode {
public:
    // Opens the session from the URL; throws DatabaseError.
    explicit DatabaseMode(const QString &url);

    bool is_server() const override { return false; }
    // The pointer is valid only until ensure_db_session replaces the session, so it must not be
    // kept across that call.
    Database *database() override { return m_session.get(); }
    // Returns the URL as given, unmasked; print_debug_block logs the masked form instead.
    QString url() const { return m_url; }

    // Ends a read-only transaction so the next read sees other counters' changes.
    void refresh_db_state() override;
    // Returns false when the database cannot be reached; it may swap in a new session object.
    bool ensure_db_session() override;
    // Leaves a transaction with pending changes open.
    void end_read() override;
    // Discards everything in the open transaction.
    void rollback_after_failure() override;
    // The count, the page fetch and the stock lookup all run on the one session, and the read is
    // left open.
    CardPageResult load_card_page(const CardPageRequest &request) override;
    void load_card_relations(Card &card) override;
    QList<SetOverview> load_sets_overview() override;
    qint64 count_cards_in_set(const QString &set_id) override;

    std::optional<Card> get_card(const QString &card_id) override;

    // database_card_ops.cpp
    void add_card(MainWindow &w) override;
    void edit_card(MainWindow &w, const Card &card) override;
    void hold_card(MainWindow &w, const Card &card) override;
    void delete_card(MainWindow &w, const Card &card) override;
    void attach_image(MainWindow &w, const Card &card) override;
    void handle_quantity_change(MainWindow &w, const Card &card, int new_quantity) override;
    void handle_price_change(MainWindow &w, const Card &card, double new_price) override;

    // database_price_ops.cpp
    void do_update_price(MainWindow &w, const Card &card) override;
    void do_update_price_psa(MainWindow &w, const Card &card) override;
    void do_update_price_variants(MainWindow &w, const Card &card) override;
    void update_prices_for_set(MainWindow &w, const Set &set) override;
    // The returned lookup holds its own copy of the card's price snapshot, so it can run off the
    // GUI thread.
    std::function<std::optional<double>()> base_price_lookup(const Card &card) override;
    // Throws DatabaseError when other changes are pending or the card is gone; any failure is
    // rolled back first.
    void save_page_price(const Card &card, double new_price) override;

    // database_deals.cpp
    void process_session_transaction(MainWindow &w, double rate, const QString &rate_label,
                                     std::optional<double> final_amount_override) override;
    bool send_session_summary_email(MainWindow &w) override;
    bool confirm_close(MainWindow &w) override;

    // database_holds.cpp
    void save_current_buy_sell_as_hold(MainWindow &w) override;
    QList<HeldSession> list_holds() override;
    std::optional<HeldSession> get_hold(qint64 id) override;
    void delete_held_session(MainWindow &w, qint64 id) override;

    // database_details.cpp
    QList<CardPriceHistory> price_history(const QString &card_id, const QString &line_kind,
                                          std::optional<int> psa_grade,
                                          const std::optional<QString> &variant_name) override;
    void update_all_prices_from_details(MainWindow &w, QWidget *dialog, const Card &card,
                                        std::function<void()> on_done) override;

    // The start-up diagnostic block with the card count.
    void print_debug_block();

private:
    // Kept so a replacement session can be opened after a lost connection.
    QString m_url;
    // The single session every operation of this mode reads and writes through.
    std::unique_ptr<Database> m_session;
};

} // namespace torva
