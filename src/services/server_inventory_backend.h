#pragma once

// The inventory as the shop's inventory server offers it: every operation
// one or a few calls of the server's HTTP interface through TorvaApiClient.

#include "data/net/api_records.h"
#include "data/net/torva_api_client.h"
#include "services/inventory_backend.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <memory>
#include <mutex>

namespace torva {

// The server's answer rows of the catalogue checks, as the Sync page shows
// them; card rows without a set belong to `set_id`. Throws ApiFormatError.
QList<SyncSetRow> sync_set_rows_from_server(const QJsonArray &rows);
QList<SyncCardRow> sync_card_rows_from_server(const QJsonArray &rows, const QString &set_id);

// A shared-session time from the server, in UTC ("Z" or an offset as
// given; a time without a zone is UTC). nullopt when empty or unreadable.
std::optional<QDateTime> read_server_time(const QString &text);

// A failed server call as the flows know failures.
BackendError backend_error_of(const ApiError &e);

// The crash report as the server takes it: each file as "=== {name} ===",
// a line feed and its text, the pieces joined by an empty line, cut to the
// first 1,900,000 characters.
QString crash_report_text(const QStringList &attachments);
// Server mode's crash mail: sent through the server, which holds the mail
// account. Throws when there is no signed-in client or the call fails.
void send_crash_report_via_api(TorvaApiClient *api, const QString &subject, const QString &body,
                               const QStringList &attachments);

class ServerInventoryBackend final : public InventoryBackend {
public:
    explicit ServerInventoryBackend(std::shared_ptr<TorvaApiClient> api);
    ~ServerInventoryBackend() override;

    TorvaApiClient &api() { return *m_api; }

    BackendFeatures features() const override;
    void log_startup_report() override;
    void refresh() override {}
    // Signed in with access to the shop's inventory; SignInRequired when the
    // sign-in is gone.
    bool ensure_online() override;
    // Says why the server cannot be used: its own word, or why it could not be reached.
    void require_online() override;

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

    PriceLookup price_lookup(const Card &card, const std::optional<QString> &line = std::nullopt) override;
    bool quotes_prices() const override { return true; }
    PriceQuote price_quote(const QString &card_id, const PriceQuoteRequest &request) override;
    Card apply_prices(const QString &card_id, const PriceChanges &changes) override;
    int save_market_prices(const QList<MarketPrice> &prices) override;

    ResolvedDeal commit_deal(const DealRequest &deal) override;

    DealPage search_deals(const DealQuery &query) override;
    JournalDeal get_deal(const QString &id_or_number) override;
    QList<JournalDeal> deal_returns(const QString &deal_id) override;
    ReturnOutcome return_deal(const ReturnRequest &request) override;

    CustomerPage search_customers(const CustomerQuery &query) override;
    Customer get_customer(const QString &id) override;
    Customer create_customer(const CustomerDraft &draft) override;
    Customer update_customer(const QString &id, const CustomerDraft &draft) override;
    Customer merge_customers(const CustomerMerge &merge) override;
    LedgerPage customer_ledger(const QString &customer_id, int page, int per_page) override;
    AdjustmentOutcome adjust_credit(const CreditAdjustment &adjustment) override;

    CatalogueSync &catalogue_sync() override;
    QList<Set> sets_for_sync(const QString &game) override;
    std::optional<Set> find_set(const QString &set_id) override;
    bool create_set(const Set &set) override;
    QStringList missing_set_ids(const QStringList &set_ids) override;
    QSet<QString> existing_card_ids(const QStringList &ids) override;
    BulkCreateResult bulk_create_cards(const QList<ImportCardRow> &rows) override;

    qint64 save_hold(const HeldSession &hold) override;
    QList<HeldSession> list_holds() override;
    std::optional<HeldSession> get_hold(qint64 id) override;
    bool delete_hold(qint64 id) override;

    SharedSessionState current_shared_session() override;
    SharedSessionEnd end_shared_session(const QString &session_id, bool send_summary, const QString &email_to,
                                        const QString &device_name) override;

    // The latest copy of a card seen in any answer; never expires.
    std::optional<Card> cached_card(const QString &card_id) const;

private:
    // One request; ApiError leaves as BackendError.
    std::optional<QJsonValue> call(const QByteArray &method, const QString &path, const QueryList &query = {},
                                   const std::optional<QJsonValue> &body = std::nullopt,
                                   const MultipartList &multipart = {});
    Card remember(const QJsonObject &card_json);
    QJsonObject card_answer(const std::optional<QJsonValue> &answer) const;

    std::shared_ptr<TorvaApiClient> m_api;
    std::unique_ptr<CatalogueSync> m_sync;
    mutable std::mutex m_cache_lock; // price lookups read it from pool threads
    QHash<QString, Card> m_cache;
};

} // namespace torva
