#pragma once

#include "services/catalogue_sync.h"
#include "services/deal_journal.h"
#include "services/inventory_backend.h"

#include <functional>
#include <memory>

namespace torva {

class Database;

// One write unit on a session: begins a write transaction, and rolls it
// back when it goes out of scope without commit() (an exception, an early
// return), so nothing half-done waits for a later commit.
class WriteTransaction {
public:
    explicit WriteTransaction(Database &db);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    void commit();

private:
    Database &m_db;
    bool m_done = false;
};

// One read unit: whatever the reads left open is ended when it goes out of
// scope, so the next read sees other counters' changes and PostgreSQL never
// keeps an aborted transaction.
class ReadTransaction {
public:
    explicit ReadTransaction(Database &db) : m_db(db) {}
    ~ReadTransaction();
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;

private:
    Database &m_db;
};

// The inventory in a local SQLite file or on a PostgreSQL server, through one
// long-lived session that is replaced only after a lost connection.
class SqlInventoryBackend : public InventoryBackend {
public:
    // Opens the session from the URL; throws DatabaseError.
    explicit SqlInventoryBackend(const QString &url);
    ~SqlInventoryBackend() override;

    QString url() const { return m_url; }
    // Creates the tables, constraints and indexes that are missing; throws DatabaseError.
    void create_missing_tables();
    // The session itself, for tests and tools that check what it holds.
    Database &database() { return *m_session; }

    BackendFeatures features() const override { return {}; }
    void log_startup_report() override;
    void refresh() override;
    bool ensure_online() override;

    CardPage load_card_page(const CardPageRequest &request) override;
    std::optional<Card> get_card(const QString &card_id) override;
    void load_card_relations(Card &card) override;
    QList<Card> cards_of_set(const QString &set_id) override;
    QList<SetSummary> sets_overview() override;
    std::optional<qint64> count_cards_in_set(const QString &set_id) override;
    QList<CardPriceHistory> price_history(const QString &card_id, LineKind kind, std::optional<int> psa_grade,
                                          const std::optional<QString> &variant_name) override;
    StockTotals base_stock_totals() override;
    InventorySnapshot inventory_snapshot() override;

    Card create_card(const CardDraft &draft) override;
    void save_card(const Card &shown, const CardDraft &before, const CardDraft &after) override;
    void delete_card(const QString &card_id) override;
    QString hold_one_copy(const QString &card_id) override;
    QuantityChange set_quantity(const QString &card_id, int from, int to) override;
    QString set_price(const QString &card_id, std::optional<double> from, double to) override;
    void attach_image(const Card &card, const QString &file_path) override;

    PriceLookup price_lookup(const Card &card, const std::optional<QString> &line) override;
    PriceLookup stoppable_price_lookup(const Card &card, const std::optional<QString> &line,
                                       const LookupStop &stop) override;
    Card apply_prices(const QString &card_id, const PriceChanges &changes) override;
    int save_market_prices(const QList<MarketPrice> &prices) override;

    ResolvedDeal commit_deal(const DealRequest &deal) override;
    // Writes made in the deal's own transaction, after its stock changes and
    // before the commit (the inventory server's session record): the deal
    // and they are stored together or not at all. Not run for a deal found
    // stored already.
    using DealWrites = std::function<void(Database &, const ResolvedDeal &)>;
    ResolvedDeal commit_deal(const DealRequest &deal, const DealWrites &also);

    DealPage search_deals(const DealQuery &query) override;
    JournalDeal get_deal(const QString &id_or_number) override;
    QList<JournalDeal> deal_returns(const QString &deal_id) override;
    ReturnOutcome return_deal(const ReturnRequest &request) override;
    // Writes made in the return's own transaction before its commit (the
    // inventory server's session record); not run for a return stored already.
    using ReturnWrites = std::function<void(Database &, const ReturnOutcome &)>;
    ReturnOutcome return_deal(const ReturnRequest &request, const ReturnWrites &also);

    CustomerPage search_customers(const CustomerQuery &query) override;
    Customer get_customer(const QString &id) override;
    Customer create_customer(const CustomerDraft &draft) override;
    Customer update_customer(const QString &id, const CustomerDraft &draft) override;
    Customer merge_customers(const CustomerMerge &merge) override;
    LedgerPage customer_ledger(const QString &customer_id, int page, int per_page) override;
    AdjustmentOutcome adjust_credit(const CreditAdjustment &adjustment) override;

    CatalogueSync &catalogue_sync() override;
    // The catalogue clients the sync uses; by default made from the
    // program's configuration on first use.
    void use_catalogue_clients(std::shared_ptr<CatalogueClients> clients);

    QList<Set> sets_for_sync(const QString &game) override;
    std::optional<Set> find_set(const QString &set_id) override;
    bool create_set(const Set &set) override;
    QStringList missing_set_ids(const QStringList &set_ids) override;
    QSet<QString> existing_card_ids(const QStringList &ids) override;
    QHash<QString, QString> cards_with_uuids(const QStringList &uuids) override;
    BulkCreateResult bulk_create_cards(const QList<ImportCardRow> &rows) override;
    BulkCreateResult bulk_create_cards_reporting(const QList<ImportCardRow> &rows,
                                                 const ImportProgress &progress) override;

    // Catalogue sync on this database (the Sync page, and the inventory
    // server's sync calls).
    QSet<QString> all_set_ids();
    QSet<QString> card_ids_of_set(const QString &set_id);
    // Adds the sets not stored yet, in one unit. A key stored meanwhile by
    // someone else rolls the whole batch back and gives 0.
    int apply_new_sets(const QList<SyncSetRow> &rows, bool one_piece, const LogSink &log = log_line);
    // Adds the cards not stored yet (and, when asked, their reverse-holo
    // twins), in one unit.
    CardApplyCounts apply_new_cards(const QList<SyncCardRow> &rows, bool generate_reverse_holo, bool one_piece,
                                    const LogSink &log = log_line);

    qint64 save_hold(const HeldSession &hold) override;
    QList<HeldSession> list_holds() override;
    std::optional<HeldSession> get_hold(qint64 id) override;
    bool delete_hold(qint64 id) override;

private:
    std::optional<Card> read_full_card(const QString &card_id);
    // The card as stored, its row locked against other writers until the
    // transaction ends; NotFound when it is gone.
    Card locked_card(const QString &card_id);

    QString m_url;
    std::unique_ptr<Database> m_session;
    std::shared_ptr<CatalogueClients> m_catalogue_clients;
    std::unique_ptr<LocalCatalogueSync> m_catalogue;
};

} // namespace torva
