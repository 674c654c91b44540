#pragma once

#include "core/card_draft.h"
#include "core/card_list.h"
#include "core/customer_records.h"
#include "core/deal_records.h"
#include "core/price_changes.h"
#include "core/records.h"
#include "core/session_records.h"
#include "services/catalogue_sync.h"
#include "services/csv_import.h"
#include "services/deal_processing.h"
#include "services/price_charting.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>

namespace torva {

// A failed backend call, by what the caller does about it.
class BackendError : public std::runtime_error {
public:
    enum class Kind {
        NotFound,       // the card, set or list asked for is not there (any more)
        Refused,        // turned down for a business reason; title and text are for the user
        Conflict,       // the stored value moved since it was read; nothing was written
        Unknown,        // the connection broke while committing: the change may or may not be stored
        SignInRequired, // the inventory server wants a fresh sign-in
        Failure,        // storage or transport failure; text says what went wrong
    };
    BackendError(Kind kind, const QString &text, const QString &title = QString());

    static BackendError not_found(const QString &text) { return {Kind::NotFound, text}; }
    static BackendError refused(const QString &title, const QString &text) { return {Kind::Refused, text, title}; }
    static BackendError failure(const QString &text) { return {Kind::Failure, text}; }
    static BackendError conflict(const QString &title, const QString &text) { return {Kind::Conflict, text, title}; }
    // A value outside what the shop stores (a bound): refused, naming the field.
    static BackendError invalid(const QString &field, const QString &title, const QString &text)
    {
        BackendError e(Kind::Refused, text, title);
        e.field = field;
        return e;
    }

    Kind kind;
    QString title;
    QString text;
    QString field; // Refused for a value out of bounds: the field it names ("quantity", "lines[2].quantity")
    int line = 0; // the code line that raised a storage failure, for the logs
    // Told by the inventory server: the text is its word for the user, shown
    // under the flow's own title rather than as a database error.
    bool remote = false;
    // Refused because another record has the value already (a customer's
    // e-mail): that record's id, so the counter can offer it instead.
    QString existing_id;
};

// A market price found for one card by a page or set refresh.
struct MarketPrice {
    QString card_id;
    double current_value = 0.0;
};

// A stock change of the base quantity made from a tile.
struct QuantityChange {
    QString name;
    int before = 0;
    int after = 0;
    int other_stock = 0; // graded and variant copies, "On Hold" included
};

struct DealRequest {
    // Identity of this deal; the same deal sent again (after an unknown
    // outcome) keeps it and is never applied twice. Empty: no such check.
    QString deal_id;
    DealMode mode = DealMode::Sell;
    QString rate_label;
    QList<DealLineInput> lines; // in list order
    // What the shared session records with the deal (server mode).
    double rate = 1.0;
    std::optional<double> final_amount_override;
    QString device_name;
    // The inventory server: the account that sent the deal, and the
    // amounts and custom lines its session record was settled to, which
    // the journal keeps with the deal.
    QString user_email;
    std::optional<double> settled_total;
    QList<SessionLine> settled_custom_lines;
    // The customer the deal is made with, if any, and the part of the final
    // amount paid in store credit: given on a buy, spent on a sale (the
    // rest is cash). Spending more than the balance refuses the whole deal.
    std::optional<QString> customer_id;
    std::optional<double> credit_amount;
};

// What a data source offers beyond the common operations.
struct BackendFeatures {
    bool shared_session = false;      // one session log shared by every counter
    bool catalogue_on_server = false; // the catalogue sync runs on the server
    // My Cards matches "?abc" and "abc" alike in the local database, so its
    // count need not be redone when only the marks change.
    bool my_cards_set_marks_matter = false;
};

// The inventory as both data modes offer it: plain values in and out, one
// unit of work per call (committed or rolled back before it returns).
// Failures are BackendError; anything else is a programming error.
class InventoryBackend {
public:
    virtual ~InventoryBackend() = default;

    virtual BackendFeatures features() const = 0;
    // Start-up diagnostics ("=== DB DEBUG ===" and the like).
    virtual void log_startup_report() = 0;
    // Lets later reads see changes made by other counters.
    virtual void refresh() = 0;
    // True when the data source can be used; replaces a lost connection.
    virtual bool ensure_online() = 0;
    // ensure_online for a user action that must say why it cannot go on:
    // throws a BackendError naming the reason.
    virtual void require_online()
    {
        if (!ensure_online())
            throw BackendError::failure(QStringLiteral("The data source cannot be reached."));
    }

    // ---- reads
    virtual CardPage load_card_page(const CardPageRequest &request) = 0;
    // The card with its set, graded and variant lines; nullopt when gone.
    virtual std::optional<Card> get_card(const QString &card_id) = 0;
    // Fills the graded and variant lines of a card from a list page.
    virtual void load_card_relations(Card &card) = 0;
    // Cards whose set identifier is exactly set_id, by name.
    virtual QList<Card> cards_of_set(const QString &set_id) = 0;
    // Every set, newest first, with the shop's figures.
    virtual QList<SetSummary> sets_overview() = 0;
    // How many cards a set has here; nullopt when the backend pages a set
    // itself and cannot say cheaply.
    virtual std::optional<qint64> count_cards_in_set(const QString &set_id) = 0;
    // One stock line's price history, oldest first.
    virtual QList<CardPriceHistory> price_history(const QString &card_id, LineKind kind,
                                                  std::optional<int> psa_grade,
                                                  const std::optional<QString> &variant_name) = 0;
    // Stock value totals for the session summary: the plain cards alone,
    // and the whole snapshot.
    virtual StockTotals base_stock_totals() = 0;
    virtual InventorySnapshot inventory_snapshot() = 0;

    // ---- card writes
    // Stores a new card with its graded and variant lines; returns it as stored.
    virtual Card create_card(const CardDraft &draft) = 0;
    // Stores what the editor changed: `before` is what it showed (read from
    // `shown`), `after` what it holds now. Only fields and lines that differ
    // are written, and only when they are still stored as `shown` had them;
    // otherwise nothing is written (Conflict). Graded lines go by grade,
    // variants by name; one added meanwhile elsewhere stays.
    virtual void save_card(const Card &shown, const CardDraft &before, const CardDraft &after) = 0;
    // Deletes the card with its graded and variant lines and its own picture.
    virtual void delete_card(const QString &card_id) = 0;
    // Moves one base copy into the "On Hold" variant; returns the card's name.
    // Refused when no base copy is left.
    virtual QString hold_one_copy(const QString &card_id) = 0;
    // Sets the base quantity from `from` to `to`, touching nothing else;
    // Conflict when it is no longer `from`.
    virtual QuantityChange set_quantity(const QString &card_id, int from, int to) = 0;
    // Sets the current value from `from` to `to`, touching nothing else;
    // Conflict when it moved. Returns the card's name.
    virtual QString set_price(const QString &card_id, std::optional<double> from, double to) = 0;
    // Makes the picture file the card's own picture.
    virtual void attach_image(const Card &card, const QString &file_path) = 0;

    // ---- prices
    // A market-price lookup of one stock line of `card` (nullopt: the plain
    // card; "PSA 9"; a variant name), made now from a copy of the card and
    // safe to run on a pool thread. It returns nullopt when no price was
    // found and throws when the lookup failed.
    using PriceLookup = std::function<std::optional<double>()>;
    virtual PriceLookup price_lookup(const Card &card, const std::optional<QString> &line = std::nullopt) = 0;
    // price_lookup that sends no further query once `stop` is stopped. A
    // source whose lookup is one request may ignore it.
    virtual PriceLookup stoppable_price_lookup(const Card &card, const std::optional<QString> &line,
                                               const LookupStop &stop)
    {
        static_cast<void>(stop);
        return price_lookup(card, line);
    }
    // True where one quote prices every line asked at once (the inventory
    // server); the refreshes then ask once instead of line by line.
    virtual bool quotes_prices() const { return false; }
    // That one quote, for the card as stored. Only where quotes_prices().
    virtual PriceQuote price_quote(const QString &card_id, const PriceQuoteRequest &request)
    {
        static_cast<void>(card_id);
        static_cast<void>(request);
        throw BackendError::failure(QStringLiteral("This data source gives no price quotes."));
    }
    // Writes every line's prices in one unit; returns the card as stored after.
    virtual Card apply_prices(const QString &card_id, const PriceChanges &changes) = 0;
    // Market prices of a page or set refresh, all in one unit, no history.
    // Returns how many of the cards were still there.
    virtual int save_market_prices(const QList<MarketPrice> &prices) = 0;

    // ---- deals
    // Checks and moves the stock of every line under row locks, records one
    // history row per stock line and returns the lines taken. Refused when
    // stock is short or no line could be resolved; Unknown when the commit's
    // outcome is unknown. A deal whose identity is stored already is not
    // applied again (already_stored).
    virtual ResolvedDeal commit_deal(const DealRequest &deal) = 0;

    // ---- the deal journal
    // Deals and returns, newest first.
    virtual DealPage search_deals(const DealQuery &query) = 0;
    // A deal with its lines by id or number ("D-000042"); NotFound when unknown.
    virtual JournalDeal get_deal(const QString &id_or_number) = 0;
    // The returns made from a deal, oldest first, with their lines.
    virtual QList<JournalDeal> deal_returns(const QString &deal_id) = 0;
    // Applies a return in one unit; the same return id again answers the
    // stored return (already_stored) and applies nothing. Refused when more
    // is asked than is left; Unknown when the commit's outcome is unknown.
    virtual ReturnOutcome return_deal(const ReturnRequest &request) = 0;

    // ---- customers and store credit
    // Customers whose name, phone or e-mail contains the text (case and
    // accents aside), by name; merged customers are not listed.
    virtual CustomerPage search_customers(const CustomerQuery &query);
    // NotFound when unknown or merged into another.
    virtual Customer get_customer(const QString &id);
    // Refused (field "name") for an empty name; Refused with existing_id set
    // when another customer has the e-mail already.
    virtual Customer create_customer(const CustomerDraft &draft);
    virtual Customer update_customer(const QString &id, const CustomerDraft &draft);
    // `from` joins `into`: its ledger and deals count as the other's from
    // now on, its credit moves over with a "merge" entry on both, and it is
    // no longer listed or usable. Returns `into` as stored after.
    virtual Customer merge_customers(const CustomerMerge &merge);
    // The customer's ledger, newest first (with the entries of customers
    // merged into it).
    virtual LedgerPage customer_ledger(const QString &customer_id, int page, int per_page);
    // A manual change with its reason; may not take the balance below
    // zero. The same entry id again answers the stored entry.
    virtual AdjustmentOutcome adjust_credit(const CreditAdjustment &adjustment);

    // ---- catalogue
    // The catalogue sync of this data source; it lives as long as the backend.
    virtual CatalogueSync &catalogue_sync() = 0;
    // Sets for the Sync page's selector, newest first: "pokemon" (ids
    // without "op_"), "one_piece" ("op_" ids) or "all".
    virtual QList<Set> sets_for_sync(const QString &game) = 0;
    virtual std::optional<Set> find_set(const QString &set_id) = 0;
    // False when a set with this id exists already (nothing written).
    virtual bool create_set(const Set &set) = 0;
    // The ids of set_ids that no stored set has, in the given order.
    virtual QStringList missing_set_ids(const QStringList &set_ids) = 0;
    // Which of the ids are stored cards, read at once.
    virtual QSet<QString> existing_card_ids(const QStringList &ids) = 0;
    // Which of the uuids stored cards have, each with that card's id, read
    // at once. A data source that cannot tell before an insert answers none;
    // its insert refuses a stored uuid itself, naming the row.
    virtual QHash<QString, QString> cards_with_uuids(const QStringList &uuids);
    // Inserts the rows whose id is not stored yet, all in one unit; never
    // updates a stored card. A row out of bounds, or with a uuid that another
    // row or a stored card has, is refused naming it ("cards[i].field").
    virtual BulkCreateResult bulk_create_cards(const QList<ImportCardRow> &rows) = 0;
    // Told, on the calling thread, how many rows of a bulk insert are written.
    using ImportProgress = std::function<void(qsizetype written, qsizetype total)>;
    // bulk_create_cards, telling `progress` as the rows are written; an
    // exception it throws stops the insert and nothing of it is stored. A
    // data source that sends the rows away in one request tells nothing.
    virtual BulkCreateResult bulk_create_cards_reporting(const QList<ImportCardRow> &rows,
                                                         const ImportProgress &progress);

    // ---- held lists
    // Stores a held list; each line's card name, set and number are taken
    // from the stored card. Returns the list's id.
    virtual qint64 save_hold(const HeldSession &hold) = 0;
    virtual QList<HeldSession> list_holds() = 0; // newest update first, without lines
    virtual std::optional<HeldSession> get_hold(qint64 id) = 0;
    // False when the list was gone already.
    virtual bool delete_hold(qint64 id) = 0;

    // ---- the shared session (only where features().shared_session)
    virtual SharedSessionState current_shared_session();
    // Ends it for every counter; e-mails the summary to `email_to` when
    // `send_summary`. Ended first by another counter: already_ended.
    virtual SharedSessionEnd end_shared_session(const QString &session_id, bool send_summary,
                                                const QString &email_to, const QString &device_name);
};

} // namespace torva
