// The backend contract: what every InventoryBackend must do, written against
// the interface only. A target supplies the backend on empty storage and the
// checks only it can make. The SQL target runs it on a SQLite file and on
// PostgreSQL; the server target runs it through the inventory server (over
// each of them) and the program's server backend.
#include "services/inventory_backend.h"
#include "services/server_inventory_backend.h"
#include "core/money.h"
#include "services/sql_inventory_backend.h"

#include "core/bounds.h"
#include "core/paths.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"

#include "support/pg_env.h"
#include "support/running_server.h"
#include "support/store_credit.h"
#include "support/test_databases.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QUuid>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace torva;

namespace {

// ---------------------------------------------------------------- targets

// A backend under contract. The interface has no catalogue writes, so the
// target adds sets; it also says what a call left behind and what a card
// page cost, in its own unit of work.
class ContractTarget {
public:
    virtual ~ContractTarget() = default;
    // The reference returned must stay valid for the target's whole life, since CheckedBackend
    // binds to it once when it is built.
    virtual InventoryBackend &backend() = 0;
    // Writes a set directly to the target's storage, outside the wrapped backend, so setup done
    // through it is never checked by after_call.
    virtual void add_set(const QString &set_id, const QString &set_name) = 0;
    // Stores a plain quantity no call would take any more (data from before
    // the bounds), straight into the table.
    virtual void store_plain_quantity(const QString &card_id, qint64 quantity) = 0;
    // What is wrong with the state the last call left; empty when nothing.
    virtual QString after_call() = 0;
    // reset_cost marks a starting point, and cost gives the work done since then in the target's
    // own unit: database queries for SqlTarget, HTTP requests for ServerTarget.
    virtual void reset_cost() = 0;
    virtual qint64 cost() = 0;
    // The most one card page may cost, counted or not.
    virtual qint64 page_budget(bool counted) const = 0;
};

// Runs the contract directly on a SqlInventoryBackend over one database URL; each SQL row gets a
// new SqlTarget on freshly emptied storage.
class SqlTarget final : public ContractTarget {
public:
    // Tables are created at construction, so a new SQLite file, or a PostgreSQL database whose
    // program tables were just dropped, is ready for the first call.
    explicit SqlTarget(const QString &url) : m_backend(url) { m_backend.create_missing_tables(); }

    InventoryBackend &backend() override { return m_backend; }

    void add_set(const QString &set_id, const QString &set_name) override
    {
        Database &db = m_backend.database();
        Set set;
        set.set_id = set_id;
        set.set_name = set_name;
        // Committed at once: if it were left pending, the next wrapped call's after_call would see
        // the insert as uncommitted changes and report it against that call.
        insert_set(db, set);
        db.commit();
    }
    void store_plain_quantity(const QString &card_id, qint64 quantity) override
    {
        Database &db = m_backend.database();
        // Writes the column with plain SQL, past the backend's bounds checks, so it can store
        // values no create or deal would accept, such as 2,147,483,647 copies.
        db.exec(QStringLiteral("UPDATE cards SET quantity = ? WHERE id = ?"), {quantity, card_id});
        db.commit();
    }

    QString after_call() override
    {
        const Database &db = m_backend.database();
        // Uncommitted changes are reported before an open transaction, so a call that left both
        // shows only the first message.
        if (db.has_pending_changes())
            return QStringLiteral("uncommitted changes are left in the session");
        if (db.in_transaction())
            return QStringLiteral("a transaction is left open");
        return {};
    }

    // The query counter lives on the Database, so cost counts every statement the backend ran
    // through it since the reset.
    void reset_cost() override { m_backend.database().reset_query_count(); }
    qint64 cost() override { return m_backend.database().query_count(); }
    // The count, the page, and the graded and variant roll-ups.
    qint64 page_budget(bool counted) const override { return counted ? 4 : 3; }

private:
    // Owns the backend and, through it, the Database connection. Destroying the target closes that
    // connection, which cleanup needs done before the next PostgreSQL row drops the tables.
    SqlInventoryBackend m_backend;
};

// The same contract through HTTP: the inventory server over `url`, and the
// program's server backend signed in to it.
class ServerTarget final : public ContractTarget {
public:
    // m_direct opens the same database the server will use, and its tables are created before the
    // server starts. The target later uses it, not HTTP, to add sets, store raw quantities and
    // empty the tables between rows.
    ServerTarget(const QString &url, const QString &data_dir) : m_direct(url)
    {
        m_direct.create_missing_tables();
        server::ServerConfig config;
        config.data_dir = data_dir;
        config.database_url = url;
        // The server starts from this config; open_target checks running() before the first row
        // uses it.
        m_server = std::make_unique<torva::test::RunningServer>(config);
        // The account is written through the server's config. The API client is then given
        // api_auth.json in data_dir and signs in with that account.
        torva::test::add_server_account(config, QStringLiteral("counter@shop.test"), QStringLiteral("pass-word-1"));
        m_api = std::make_shared<TorvaApiClient>(m_server->base_url(), data_dir + QStringLiteral("/api_auth.json"));
        m_api->login(QStringLiteral("counter@shop.test"), QStringLiteral("pass-word-1"));
        // The backend and this target share one client, so requests_sent() counts the requests the
        // backend under test sends.
        m_backend = std::make_unique<ServerInventoryBackend>(m_api);
    }

    bool running() const { return m_server->running(); }

    // Back to empty storage between tests, keeping the server and its
    // sign-in: starting both again for each row would cost most of the run.
    void clear()
    {
        // Emptied through the direct connection in one commit. The two server-only tables go
        // first, then the program tables in the reverse of the order table_names() lists them, and
        // server_sessions last.
        Database &db = m_direct.database();
        QStringList tables = table_names();
        std::reverse(tables.begin(), tables.end());
        tables.prepend(QStringLiteral("server_session_transactions"));
        tables.prepend(QStringLiteral("server_card_images"));
        for (const QString &t : tables)
            db.exec(QStringLiteral("DELETE FROM %1").arg(t));
        db.exec(QStringLiteral("DELETE FROM server_sessions"));
        db.commit();
    }
    InventoryBackend &backend() override { return *m_backend; }
    // The set is written through the direct SQL backend rather than the HTTP client.
    void add_set(const QString &set_id, const QString &set_name) override
    {
        Set set;
        set.set_id = set_id;
        set.set_name = set_name;
        m_direct.create_set(set);
    }
    void store_plain_quantity(const QString &card_id, qint64 quantity) override
    {
        Database &db = m_direct.database();
        db.exec(QStringLiteral("UPDATE cards SET quantity = ? WHERE id = ?"), {quantity, card_id});
        db.commit();
    }
    // Each request is the server's own unit of work.
    QString after_call() override { return {}; }
    // Records the client's request count, which cost subtracts. For example, 41 sent before a page
    // load and 42 after gives 1, the whole budget page_budget allows.
    void reset_cost() override { m_start = m_api->requests_sent(); }
    qint64 cost() override { return m_api->requests_sent() - m_start; }
    // One request, counted or not.
    qint64 page_budget(bool) const override { return 1; }

private:
    // Members are destroyed in reverse order: the backend first, then the client, then the running
    // server, and this connection last.
    SqlInventoryBackend m_direct;
    std::unique_ptr<torva::test::RunningServer> m_server;
    std::shared_ptr<TorvaApiClient> m_api;
    std::unique_ptr<ServerInventoryBackend> m_backend;
    // The request count at the last reset_cost.
    qint64 m_start = 0;
};

// Forwards every call and, however it ended, asks the target what it left
// behind; the test fails at its end when any call left something.
class CheckedBackend final : public InventoryBackend {
    // Defined before its uses: they deduce their type from it.
    template <typename F>
    decltype(auto) run(const char *call, F &&body)
    {
        // The guard runs when body returns and also when it throws, so each wrapped call is
        // checked however it ended. An exception still reaches the test after the check.
        const auto check = qScopeGuard([&] {
            const QString problem = m_target.after_call();
            if (!problem.isEmpty())
                problems << QStringLiteral("%1: %2").arg(QString::fromLatin1(call), problem);
        });
        // decltype(auto) hands back body's result with its exact type, void included, so one
        // helper wraps every member.
        return body();
    }

public:
    // m_inner is bound to the target's backend once. The target must outlive this wrapper, which
    // cleanup and cleanupTestCase ensure by resetting the wrapper first.
    explicit CheckedBackend(ContractTarget &target) : m_target(target), m_inner(target.backend()) {}

    // Collects one "call: problem" line for each wrapped call that left state behind; cleanup
    // fails the test with all of them at its end.
    QStringList problems;

    // features, price_lookup and catalogue_sync are forwarded without the after_call check; every
    // other member goes through run.
    BackendFeatures features() const override { return m_inner.features(); }
    void log_startup_report() override { run("log_startup_report", [&] { m_inner.log_startup_report(); }); }
    void refresh() override { run("refresh", [&] { m_inner.refresh(); }); }
    bool ensure_online() override { return run("ensure_online", [&] { return m_inner.ensure_online(); }); }

    CardPage load_card_page(const CardPageRequest &r) override
    {
        return run("load_card_page", [&] { return m_inner.load_card_page(r); });
    }
    std::optional<Card> get_card(const QString &id) override
    {
        return run("get_card", [&] { return m_inner.get_card(id); });
    }
    void load_card_relations(Card &card) override
    {
        run("load_card_relations", [&] { m_inner.load_card_relations(card); });
    }
    QList<Card> cards_of_set(const QString &set_id) override
    {
        return run("cards_of_set", [&] { return m_inner.cards_of_set(set_id); });
    }
    QList<SetSummary> sets_overview() override { return run("sets_overview", [&] { return m_inner.sets_overview(); }); }
    std::optional<qint64> count_cards_in_set(const QString &set_id) override
    {
        return run("count_cards_in_set", [&] { return m_inner.count_cards_in_set(set_id); });
    }
    QList<CardPriceHistory> price_history(const QString &id, LineKind kind, std::optional<int> grade,
                                          const std::optional<QString> &variant) override
    {
        return run("price_history", [&] { return m_inner.price_history(id, kind, grade, variant); });
    }
    StockTotals base_stock_totals() override
    {
        return run("base_stock_totals", [&] { return m_inner.base_stock_totals(); });
    }
    InventorySnapshot inventory_snapshot() override
    {
        return run("inventory_snapshot", [&] { return m_inner.inventory_snapshot(); });
    }

    Card create_card(const CardDraft &draft) override
    {
        return run("create_card", [&] { return m_inner.create_card(draft); });
    }
    void save_card(const Card &shown, const CardDraft &before, const CardDraft &after) override
    {
        run("save_card", [&] { m_inner.save_card(shown, before, after); });
    }
    void delete_card(const QString &id) override { run("delete_card", [&] { m_inner.delete_card(id); }); }
    QString hold_one_copy(const QString &id) override
    {
        return run("hold_one_copy", [&] { return m_inner.hold_one_copy(id); });
    }
    QuantityChange set_quantity(const QString &id, int from, int to) override
    {
        return run("set_quantity", [&] { return m_inner.set_quantity(id, from, to); });
    }
    QString set_price(const QString &id, std::optional<double> from, double to) override
    {
        return run("set_price", [&] { return m_inner.set_price(id, from, to); });
    }
    void attach_image(const Card &card, const QString &path) override
    {
        run("attach_image", [&] { m_inner.attach_image(card, path); });
    }

    PriceLookup price_lookup(const Card &card, const std::optional<QString> &line) override
    {
        return m_inner.price_lookup(card, line);
    }
    Card apply_prices(const QString &id, const PriceChanges &changes) override
    {
        return run("apply_prices", [&] { return m_inner.apply_prices(id, changes); });
    }
    int save_market_prices(const QList<MarketPrice> &prices) override
    {
        return run("save_market_prices", [&] { return m_inner.save_market_prices(prices); });
    }

    ResolvedDeal commit_deal(const DealRequest &deal) override
    {
        return run("commit_deal", [&] { return m_inner.commit_deal(deal); });
    }
    DealPage search_deals(const DealQuery &query) override
    {
        return run("search_deals", [&] { return m_inner.search_deals(query); });
    }
    JournalDeal get_deal(const QString &id_or_number) override
    {
        return run("get_deal", [&] { return m_inner.get_deal(id_or_number); });
    }
    QList<JournalDeal> deal_returns(const QString &deal_id) override
    {
        return run("deal_returns", [&] { return m_inner.deal_returns(deal_id); });
    }
    ReturnOutcome return_deal(const ReturnRequest &request) override
    {
        return run("return_deal", [&] { return m_inner.return_deal(request); });
    }

    CustomerPage search_customers(const CustomerQuery &query) override
    {
        return run("search_customers", [&] { return m_inner.search_customers(query); });
    }
    Customer get_customer(const QString &id) override
    {
        return run("get_customer", [&] { return m_inner.get_customer(id); });
    }
    Customer create_customer(const CustomerDraft &draft) override
    {
        return run("create_customer", [&] { return m_inner.create_customer(draft); });
    }
    Customer update_customer(const QString &id, const CustomerDraft &draft) override
    {
        return run("update_customer", [&] { return m_inner.update_customer(id, draft); });
    }
    Customer merge_customers(const CustomerMerge &merge) override
    {
        return run("merge_customers", [&] { return m_inner.merge_customers(merge); });
    }
    LedgerPage customer_ledger(const QString &customer_id, int page, int per_page) override
    {
        return run("customer_ledger", [&] { return m_inner.customer_ledger(customer_id, page, per_page); });
    }
    AdjustmentOutcome adjust_credit(const CreditAdjustment &adjustment) override
    {
        return run("adjust_credit", [&] { return m_inner.adjust_credit(adjustment); });
    }

    qint64 save_hold(const HeldSession &hold) override { return run("save_hold", [&] { return m_inner.save_hold(hold); }); }
    QList<HeldSession> list_holds() override { return run("list_holds", [&] { return m_inner.list_holds(); }); }
    std::optional<HeldSession> get_hold(qint64 id) override { return run("get_hold", [&] { return m_inner.get_hold(id); }); }
    bool delete_hold(qint64 id) override { return run("delete_hold", [&] { return m_inner.delete_hold(id); }); }

    // The reference points into the inner backend, so calls made on it later are not checked
    // either.
    CatalogueSync &catalogue_sync() override { return m_inner.catalogue_sync(); }
    QList<Set> sets_for_sync(const QString &game) override
    {
        return run("sets_for_sync", [&] { return m_inner.sets_for_sync(game); });
    }
    std::optional<Set> find_set(const QString &set_id) override
    {
        return run("find_set", [&] { return m_inner.find_set(set_id); });
    }
    bool create_set(const Set &set) override { return run("create_set", [&] { return m_inner.create_set(set); }); }
    QStringList missing_set_ids(const QStringList &ids) override
    {
        return run("missing_set_ids", [&] { return m_inner.missing_set_ids(ids); });
    }
    QSet<QString> existing_card_ids(const QStringList &ids) override
    {
        return run("existing_card_ids", [&] { return m_inner.existing_card_ids(ids); });
    }
    QHash<QString, QString> cards_with_uuids(const QStringList &uuids) override
    {
        return run("cards_with_uuids", [&] { return m_inner.cards_with_uuids(uuids); });
    }
    BulkCreateResult bulk_create_cards(const QList<ImportCardRow> &rows) override
    {
        return run("bulk_create_cards", [&] { return m_inner.bulk_create_cards(rows); });
    }
    BulkCreateResult bulk_create_cards_reporting(const QList<ImportCardRow> &rows,
                                                 const ImportProgress &progress) override
    {
        return run("bulk_create_cards_reporting", [&] { return m_inner.bulk_create_cards_reporting(rows, progress); });
    }

private:
    // Asked after each wrapped call what that call left behind.
    ContractTarget &m_target;
    InventoryBackend &m_inner;
};

// ---------------------------------------------------------------- the shop

CardDraft::Graded graded(int grade, int quantity, double current = 0.0, double sticker = 0.0)
{
    // Fields in the order grade, quantity, current price, sticker price. Prices default to 0
    // rather than to unset.
    return {grade, quantity, current, sticker};
}

CardDraft::Variant variant_row(const QString &name, int quantity, double current = 0.0, double sticker = 0.0)
{
    // Same layout as graded, with the name first. The name is passed untrimmed, so trimming is
    // left to the backend.
    return {name, quantity, current, sticker};
}

CardDraft card_draft(const QString &name, const std::optional<QString> &set_id, const QString &number, int quantity,
                     std::optional<double> current, std::optional<double> sticker,
                     const QList<CardDraft::Graded> &psa = {}, const QList<CardDraft::Variant> &variants = {})
{
    // Built field by field. The psa and variant rows are kept exactly as given, blank and
    // duplicate names included, for the backend to judge.
    CardDraft d;
    d.name = name;
    d.set_id = set_id;
    d.card_number = number;
    d.quantity = quantity;
    d.current_value = current;
    d.sticker_price = sticker;
    d.psa = psa;
    d.variants = variants;
    return d;
}

// The ids of the seeded cards.
struct Shop {
    QString a; // Abra: 3 plain copies at 3.5 / 4
    QString g; // Gengar: 1 plain copy at 12 without a sticker; PSA 9 x2 unpriced, PSA 10 x1 at 50 / 55;
               // "Stamped" x1 at 8 / 9 and "Reverse" x1 at 3 / 0
    QString z; // Zubat: no copies, 1 / 1, no set

    // "a", "g", "z" stand for the seeded cards; anything else is kept.
    QString id(const QString &key) const
    {
        // Keys map to the seeded ids. Any other string passes through unchanged, so rows can name
        // an id such as "no-such-card" directly.
        if (key == QLatin1String("a"))
            return a;
        if (key == QLatin1String("g"))
            return g;
        if (key == QLatin1String("z"))
            return z;
        return key;
    }
    // The reverse lookup, used in history text so expected strings name cards by key instead of by
    // generated id.
    QString key(const QString &id) const
    {
        if (id == a)
            return QStringLiteral("a");
        if (id == g)
            return QStringLiteral("g");
        if (id == z)
            return QStringLiteral("z");
        return id;
    }
};

// The set that every seeded card except z, and every import row, belongs to.
const QString kSetId = QStringLiteral("base1");
// The rate label deal() puts on every deal. It opens each deal's history note, as in "Full 100% |
// cond=NM | base_price=5.00".
const QString kRate = QStringLiteral("Full 100%");

// Adds the set through the target, then creates the three cards through the backend under test, so
// seeding itself passes the wrapper's checks. The comments on Shop give each card's starting
// stock.
Shop seed_shop(ContractTarget &target, InventoryBackend &b)
{
    target.add_set(kSetId, QStringLiteral("Base"));
    Shop shop;
    shop.a = b.create_card(card_draft(QStringLiteral("Abra"), kSetId, QStringLiteral("1"), 3, 3.5, 4.0)).id;
    // Card g carries every kind of line: a plain line with no sticker at all, a graded line of two
    // unpriced copies, one priced graded line, and two variants, one of them with a sticker of 0.
    shop.g = b.create_card(card_draft(QStringLiteral("Gengar"), kSetId, QStringLiteral("7"), 1, 12.0, std::nullopt,
                                      {graded(9, 2), graded(10, 1, 50.0, 55.0)},
                                      {variant_row(QStringLiteral("Stamped"), 1, 8.0, 9.0),
                                       variant_row(QStringLiteral("Reverse"), 1, 3.0, 0.0)}))
                 .id;
    // Card z has no set and no copies; the in-stock filter and the hold refusal rely on that.
    shop.z = b.create_card(card_draft(QStringLiteral("Zubat"), std::nullopt, QStringLiteral("41"), 0, 1.0, 1.0)).id;
    return shop;
}

QString num(const std::optional<double> &v)
{
    // An unset value prints as "-", so a missing price reads differently from a price of 0.
    return v ? QString::number(*v) : QStringLiteral("-");
}

QString num(const std::optional<int> &v)
{
    return v ? QString::number(*v) : QStringLiteral("-");
}

// "Gengar #7 qty=1 cur=12 stk=- | psa9 qty=2 cur=0 stk=0 | 'Reverse' qty=1 cur=3 stk=0"; lines by
// grade and by name, so the text does not depend on the order a backend returns them in.
QString stock_text(const Card &c)
{
    // An unset card number prints as nothing after "#", and an unset quantity or price prints as
    // "-".
    QStringList parts{QStringLiteral("%1 #%2 qty=%3 cur=%4 stk=%5")
                          .arg(c.name, c.card_number.value_or(QString()), num(c.quantity), num(c.current_value),
                               num(c.sticker_price))};
    QList<CardPSA> psa = c.psa_entries;
    std::sort(psa.begin(), psa.end(), [](const CardPSA &x, const CardPSA &y) { return x.grade < y.grade; });
    for (const CardPSA &p : psa)
        parts << QStringLiteral("psa%1 qty=%2 cur=%3 stk=%4")
                     .arg(QString::number(p.grade), num(p.quantity), num(p.current_price), num(p.sticker_price));
    QList<CardVariant> variants = c.variants;
    std::sort(variants.begin(), variants.end(),
              [](const CardVariant &x, const CardVariant &y) { return x.name < y.name; });
    for (const CardVariant &v : variants)
        parts << QStringLiteral("'%1' qty=%2 cur=%3 stk=%4")
                     .arg(v.name, num(v.quantity), num(v.current_price), num(v.sticker_price));
    return parts.join(QStringLiteral(" | "));
}

QString stored_text(InventoryBackend &b, const QString &id)
{
    // A card get_card cannot find prints as "(gone)", so comparing states shows a deletion as a
    // change.
    const std::optional<Card> c = b.get_card(id);
    return c ? stock_text(*c) : QStringLiteral("(gone)");
}

// "g psa9 sell Session cur=50 stk=50 d=-1: note"
QString history_text(const CardPriceHistory &h, const Shop &shop)
{
    // Plain lines print as raw, graded lines as psa with the grade, and variants as the quoted
    // name. An unset source, note or variant name prints as "-".
    QString line = QStringLiteral("raw");
    if (h.line_kind == LineKind::Psa)
        line = QStringLiteral("psa") + num(h.psa_grade);
    else if (h.line_kind == LineKind::Variant)
        line = QLatin1Char('\'') + h.variant_name.value_or(QStringLiteral("-")) + QLatin1Char('\'');
    return QStringLiteral("%1 %2 %3 %4 cur=%5 stk=%6 d=%7: %8")
        .arg(shop.key(h.card_id), line, h.event_type, h.source.value_or(QStringLiteral("-")),
             num(h.unit_current_price), num(h.unit_sticker_price), QString::number(h.qty_delta), h.note.value_or(QStringLiteral("-")));
}

// Every history row of the cards, in the order written: the plain line,
// grades 1 to 10 and the variants named (those of the card and `extra`).
QStringList all_history(InventoryBackend &b, const Shop &shop, const QStringList &keys,
                        const QStringList &extra_variants = {})
{
    // Each line is asked for separately, since price_history filters by one line at a time: the
    // plain line, grades 1 to 10, and every variant name.
    QList<CardPriceHistory> rows;
    for (const QString &key : keys) {
        const QString id = shop.id(key);
        rows += b.price_history(id, LineKind::Raw, std::nullopt, std::nullopt);
        for (int grade = 1; grade <= 10; ++grade)
            rows += b.price_history(id, LineKind::Psa, grade, std::nullopt);
        // Extra names let a test look for rows written under names the card does not have, such as
        // a wrongly cased variant.
        QStringList names = extra_variants;
        // For a card that is gone only the extra names are asked, since it has no variants to
        // list.
        if (const std::optional<Card> c = b.get_card(id))
            for (const CardVariant &v : c->variants)
                names << v.name;
        // A name that is both an extra and on the card is asked once, so its rows are not counted
        // twice.
        names.removeDuplicates();
        for (const QString &name : std::as_const(names))
            rows += b.price_history(id, LineKind::Variant, std::nullopt, name);
    }
    // Sorted by row id, which is the order the rows were written in across all lines; a row
    // without an id sorts first as 0.
    std::sort(rows.begin(), rows.end(),
              [](const CardPriceHistory &x, const CardPriceHistory &y) { return x.id.value_or(0) < y.id.value_or(0); });
    QStringList out;
    for (const CardPriceHistory &h : std::as_const(rows))
        out << history_text(h, shop);
    return out;
}

// Everything a call could have changed in the seeded shop.
QStringList shop_state(InventoryBackend &b, const Shop &shop)
{
    // Each card's stock, every history row of the three cards, the full list in name order and the
    // number of holds. If it is equal before and after a refused call, nothing of it was written.
    QStringList out;
    for (const QString &key : {QStringLiteral("a"), QStringLiteral("g"), QStringLiteral("z")})
        out << stored_text(b, shop.id(key));
    out += all_history(b, shop, {QStringLiteral("a"), QStringLiteral("g"), QStringLiteral("z")});
    CardPageRequest all;
    all.want_count = true;
    // A page of 100 holds every card these tests create, so the listing is complete.
    all.page_size = 100;
    all.filter.sort_mode = QStringLiteral("alpha");
    for (const Card &c : b.load_card_page(all).cards)
        out << QStringLiteral("listed: ") + c.name;
    out << QStringLiteral("holds: %1").arg(b.list_holds().size());
    return out;
}

// `shown` as a draft, with a row for every grade 1 to 10 like the editor's
// (all zero where there is no line); a missing price reads 0.
CardDraft draft_of(const Card &shown)
{
    // The draft starts from the plain fields, with unset prices read as 0.
    CardDraft d = card_draft(shown.name, shown.set_id, shown.card_number.value_or(QString()),
                             shown.quantity.value_or(0), shown.current_value.value_or(0.0),
                             shown.sticker_price.value_or(0.0));
    // Always ten graded rows, grade 1 at index 0 through grade 10 at index 9, which grade_row
    // relies on. A grade without a stored line stays an all-zero row.
    for (int grade = 1; grade <= 10; ++grade) {
        CardDraft::Graded row = graded(grade, 0);
        for (const CardPSA &p : shown.psa_entries) {
            if (p.grade == grade)
                row = graded(grade, p.quantity.value_or(0), p.current_price.value_or(0.0),
                             p.sticker_price.value_or(0.0));
        }
        d.psa << row;
    }
    // Variants follow in the order the card lists them, with unset quantities and prices read as
    // 0.
    for (const CardVariant &v : shown.variants)
        d.variants << variant_row(v.name, v.quantity.value_or(0), v.current_price.value_or(0.0),
                                  v.sticker_price.value_or(0.0));
    return d;
}

CardDraft::Graded &grade_row(CardDraft &d, int grade)
{
    // Valid only on a draft from draft_of, whose psa list holds grades 1 to 10 in order; grade 9,
    // for example, is index 8.
    return d.psa[grade - 1];
}

void drop_variant(CardDraft &d, const QString &name)
{
    // Removes every row with exactly this name, untrimmed and case sensitive.
    d.variants.removeIf([&](const CardDraft::Variant &v) { return v.name == name; });
}

DealLineInput raw(const QString &key, int quantity, double price = 5.0)
{
    // A plain deal line whose card_id holds a shop key until deal() resolves it. The condition NM
    // and the price source appear in every history note it writes.
    DealLineInput in;
    in.card_id = key;
    in.quantity = quantity;
    in.base_price = price;
    in.condition_label = QStringLiteral("NM");
    in.price_source = QStringLiteral("Sticker");
    return in;
}

DealLineInput psa(const QString &key, int grade, int quantity, double price)
{
    // The same line marked as graded with its grade; the price becomes the line's base price.
    DealLineInput in = raw(key, quantity, price);
    in.line_kind = LineKind::Psa;
    in.psa_grade = grade;
    return in;
}

DealLineInput variant(const QString &key, const QString &name, int quantity, double price)
{
    // The same line marked as a line of the named variant.
    DealLineInput in = raw(key, quantity, price);
    in.line_kind = LineKind::Variant;
    in.variant_name = name;
    return in;
}

DealLineInput custom(const QString &name, int quantity, double price)
{
    // A custom line names its item through variant_name and has no card, so it moves no stock.
    DealLineInput in;
    in.line_kind = LineKind::Custom;
    in.variant_name = name;
    in.quantity = quantity;
    in.base_price = price;
    in.price_source = QStringLiteral("Custom");
    return in;
}

DealRequest deal(DealMode mode, QList<DealLineInput> lines, const Shop &shop, const QString &deal_id = QString())
{
    // Only card lines have their keys resolved; a custom line keeps its empty card_id.
    for (DealLineInput &in : lines)
        if (in.line_kind != LineKind::Custom)
            in.card_id = shop.id(in.card_id);
    DealRequest request;
    // An empty deal_id sends the deal without an identity, so it can never be matched as a resend.
    request.deal_id = deal_id;
    request.mode = mode;
    request.rate_label = kRate;
    request.lines = lines;
    return request;
}

LinePrice price_line(LineKind kind, std::optional<double> current, std::optional<double> sticker = std::nullopt)
{
    // The sticker is unset by default and log_history is not set here. The "no history" row shows
    // that such a line writes no history row unless logged() or when_unset() marks it.
    LinePrice line;
    line.kind = kind;
    line.current_price = current;
    line.sticker_price = sticker;
    return line;
}

LinePrice logged(LinePrice line, const QString &note)
{
    // Asks for a history row that carries the note.
    line.log_history = true;
    line.note = note;
    return line;
}

LinePrice graded_price(int grade, std::optional<double> current, std::optional<double> sticker = std::nullopt)
{
    LinePrice line = price_line(LineKind::Psa, current, sticker);
    // A graded price line; the grade has to be set for the backend to find or create the line.
    line.psa_grade = grade;
    return line;
}

LinePrice variant_price(const QString &name, std::optional<double> current,
                        std::optional<double> sticker = std::nullopt)
{
    LinePrice line = price_line(LineKind::Variant, current, sticker);
    // A variant price line, matched by exact name; apply_prices skips a name the card does not
    // have.
    line.variant_name = name;
    return line;
}

LinePrice when_unset(LinePrice line)
{
    // Fills the sticker from the new current price only where the stored sticker is unset or 0,
    // and always asks for a history row.
    line.sticker_when_unset = true;
    line.log_history = true;
    return line;
}

// What a call threw, as "kind: title / text".
QString error_text(const BackendError &e)
{
    // Refused and Conflict keep their title and text. Every other kind reduces to a fixed phrase,
    // so those rows compare only which way a call failed.
    switch (e.kind) {
    case BackendError::Kind::NotFound:
        return QStringLiteral("not found");
    case BackendError::Kind::Refused:
        return QStringLiteral("refused: %1 / %2").arg(e.title, e.text);
    case BackendError::Kind::Conflict:
        return QStringLiteral("conflict: %1 / %2").arg(e.title, e.text);
    case BackendError::Kind::Unknown:
        return QStringLiteral("unknown outcome");
    case BackendError::Kind::SignInRequired:
        return QStringLiteral("sign-in required");
    case BackendError::Kind::Failure:
        return QStringLiteral("failure");
    }
    // Reached only for a kind value outside the listed cases.
    return {};
}

using ShopCall = std::function<void(InventoryBackend &, const Shop &)>;

// Every contract test runs once per entry: the SQL backend on SQLite and on PostgreSQL, and the
// server backend with the server running over each of them.
const char *const kBackends[] = {"sqlite", "postgres", "server-sqlite", "server-postgres"};

void add_contract_backends()
{
    // The data function for tests whose only column is the backend: one row per entry, named after
    // it.
    QTest::addColumn<QString>("backend");
    for (const char *backend : kBackends)
        QTest::newRow(backend) << QString::fromLatin1(backend);
}

// A value out of bounds as "field: text": both modes tell the same refusal,
// words and field, whether the SQL backend or the server's 422 said it.
QString bound_refusal(const BackendError &e)
{
    // Only a refusal that names a field prints as "field: text", for example "quantity: -7 is out
    // of bounds..."; anything else falls back to error_text.
    if (e.kind == BackendError::Kind::Refused && !e.field.isEmpty())
        return e.field + QStringLiteral(": ") + e.text;
    return error_text(e);
}

ImportCardRow import_row(const QString &id, int quantity, std::optional<double> current = std::nullopt)
{
    // An import row in the base set, named after its id; the current price stays unset unless one
    // is given.
    ImportCardRow row;
    row.id = id;
    row.name = QStringLiteral("Imported ") + id;
    row.set_id = kSetId;
    row.quantity = quantity;
    row.current_value = current;
    return row;
}

ImportCardRow import_row_with_uuid(const QString &id, const QString &uuid)
{
    // A one-copy import row carrying the given uuid.
    ImportCardRow row = import_row(id, 1);
    row.uuid = uuid;
    return row;
}

// Two fixed uuids: kUuid1 for rows that clash with a stored card's uuid or name an unknown
// customer, kUuid2 for rows that share one within a file.
const QString kUuid1 = QStringLiteral("0f8e4d2a-61b7-4c1e-9a55-000000000001");
const QString kUuid2 = QStringLiteral("0f8e4d2a-61b7-4c1e-9a55-000000000002");

// Rows that only care which way a call failed.
const QString kAnyFailure = QStringLiteral("failure");
// The error_text of a NotFound error.
const QString kNotFound = QStringLiteral("not found");

} // namespace

// Fetches the backend column and hands TORVA_REQUIRE_BACKEND its database kind ("postgres" for
// both PostgreSQL rows) and m_pg.ready(). It then opens empty storage and binds var to the checked
// wrapper. The column must be named backend, and a test may still read the fetched backend
// variable afterwards, as the bulk import test does.
#define CONTRACT_BACKEND(var)                                                                                      \
    QFETCH(QString, backend);                                                                                      \
    TORVA_REQUIRE_BACKEND(backend.endsWith(QLatin1String("postgres")) ? QStringLiteral("postgres") : backend,     \
                          m_pg.ready());                                                                           \
    QVERIFY(open_target(backend));                                                                                 \
    InventoryBackend &var = *m_checked

// Each slot runs once per backend row. A slot with data of its own crosses every case with
// kBackends and names its rows "backend: case".
class TestInventoryBackend : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void create_card_then_get_card_data() { add_contract_backends(); }
    void create_card_then_get_card();
    void save_card_data();
    void save_card();
    void delete_card_data() { add_contract_backends(); }
    void delete_card();
    void hold_one_copy_data();
    void hold_one_copy();
    void single_column_edits_data();
    void single_column_edits();
    void apply_prices_data();
    void apply_prices();
    void save_market_prices_data() { add_contract_backends(); }
    void save_market_prices();
    void commit_deal_data();
    void commit_deal();
    void deal_identity_data() { add_contract_backends(); }
    void deal_identity();
    void refusals_and_failures_change_nothing_data();
    void refusals_and_failures_change_nothing();
    void values_out_of_bounds_are_refused_data();
    void values_out_of_bounds_are_refused();
    void bulk_insert_tells_progress_data() { add_contract_backends(); }
    void bulk_insert_tells_progress();
    void held_lists_data() { add_contract_backends(); }
    void held_lists();
    void deal_journal_and_returns_data() { add_contract_backends(); }
    void deal_journal_and_returns();
    void customers_are_found_and_changed_data() { add_contract_backends(); }
    void customers_are_found_and_changed();
    void store_credit_follows_deals_data() { add_contract_backends(); }
    void store_credit_follows_deals();
    void credit_refusals_change_nothing_data();
    void credit_refusals_change_nothing();
    void an_adjustment_applies_once_data() { add_contract_backends(); }
    void an_adjustment_applies_once();
    void merging_keeps_every_entry_data() { add_contract_backends(); }
    void merging_keeps_every_entry();
    void load_card_page_data();
    void load_card_page();
    void price_history_filters_data();
    void price_history_filters();

private:
    // Opens the row's backend on empty storage and wraps it; false fails the row through the
    // macro's QVERIFY.
    bool open_target(const QString &backend);

    // Holds every SQLite file, each server's data directory and the base directory for card
    // pictures.
    QTemporaryDir m_dir;
    // Numbers the SQLite files, so each sqlite row opens a new, empty file.
    int m_files = 0;
    // The SQL backend's PostgreSQL database, emptied for each row.
    torva::test::ProgramDatabase m_pg{QStringLiteral("torva_t_backend_contract")};
    // The server's PostgreSQL database, created on first use and kept for the whole run.
    torva::test::ProgramDatabase m_pg_server{QStringLiteral("torva_t_backend_contract_server")};
    // The SQL target of the current row; cleanup drops it after each row.
    std::unique_ptr<SqlTarget> m_sql_target;
    // Kept for the whole run, emptied before each test.
    std::unique_ptr<ServerTarget> m_server_sqlite;
    std::unique_ptr<ServerTarget> m_server_pg;
    // Whichever target the current row opened; tests use it for writes the interface does not
    // offer.
    ContractTarget *m_target = nullptr;
    // The backend every test sees, wrapping the target's backend.
    std::unique_ptr<CheckedBackend> m_checked;
};

void TestInventoryBackend::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Deleting a card forgets its picture in the base directory: keep it here.
    init_paths(m_dir.path());
    // Only the SQL database is created here; the server's is created when a server-postgres row
    // first needs it.
    m_pg.create();
}

void TestInventoryBackend::cleanupTestCase()
{
    // The wrapper goes first because it holds references into the targets.
    m_checked.reset();
    m_sql_target.reset();
    m_server_sqlite.reset();
    m_server_pg.reset();
    // Dropped only after every target is gone, so none of their connections stays open.
    m_pg.drop();
    m_pg_server.drop();
}

void TestInventoryBackend::cleanup()
{
    // Closed first: a session left holding locks would block the next test's drop.
    const QStringList problems = m_checked ? m_checked->problems : QStringList();
    m_checked.reset();
    m_sql_target.reset();
    m_target = nullptr;
    // Checked only after the reset, so a failing check still leaves nothing of this row open for
    // the next one.
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

// A backend on empty storage: a new SQLite file, or this program's
// PostgreSQL database with its tables dropped.
bool TestInventoryBackend::open_target(const QString &backend)
{
    QString url;
    // A server target is built once, by the first row that needs it, and only emptied for later
    // rows; a server that fails to start makes this return false.
    if (backend.startsWith(QLatin1String("server-"))) {
        const bool pg = backend.endsWith(QLatin1String("postgres"));
        // A reference to the member, so make_unique below fills the member itself.
        std::unique_ptr<ServerTarget> &server = pg ? m_server_pg : m_server_sqlite;
        if (!server) {
            if (pg && !m_pg_server.create())
                return false;
            // The server's SQLite file has a fixed name, since it is created once per run. Each
            // server also gets its own data directory named after the backend, for example
            // server-sqlite.
            url = pg ? m_pg_server.url()
                     : QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("server-contract.db"));
            server = std::make_unique<ServerTarget>(url, m_dir.filePath(backend));
            if (!server->running())
                return false;
        }
        server->clear();
        m_target = server.get();
    } else {
        if (backend == QLatin1String("sqlite")) {
            // A new file per row, contract1.db and then contract2.db, so nothing carries over
            // between rows.
            url = QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("contract%1.db").arg(++m_files));
        } else {
            url = m_pg.url();
            // The PostgreSQL database is reused: its program tables are dropped here. This
            // Database closes at the end of the block, before SqlTarget connects and recreates the
            // tables.
            Database db(url);
            torva::test::drop_program_tables(db);
        }
        m_sql_target = std::make_unique<SqlTarget>(url);
        m_target = m_sql_target.get();
    }
    // A new wrapper per row, so one row's problems never reach another.
    m_checked = std::make_unique<CheckedBackend>(*m_target);
    return true;
}

// ---------------------------------------------------------------- card writes

void TestInventoryBackend::create_card_then_get_card()
{
    CONTRACT_BACKEND(b);
    // The set goes through the target, outside the wrapper, so only the backend's own calls are
    // checked.
    m_target->add_set(kSetId, QStringLiteral("Base"));
    const CardDraft draft = card_draft(
        QStringLiteral("Gengar"), kSetId, QStringLiteral("7"), 2, 12.5, std::nullopt,
        // Grade 10 is all zero: no line. Grade 8 has only prices: a line of 0 copies.
        {graded(9, 1, 40.0, 45.0), graded(10, 0), graded(8, 0, 30.0, 0.0)},
        // Names are trimmed; a blank row is no variant.
        {variant_row(QStringLiteral(" Stamped "), 1, 8.0, 9.0), variant_row(QStringLiteral("  "), 4),
         variant_row(QStringLiteral("Reverse"), 0)});

    const Card created = b.create_card(draft);
    // A new card gets a non-empty id generated by the backend.
    QVERIFY(!created.id.isEmpty());
    QCOMPARE(created.name, QStringLiteral("Gengar"));

    const std::optional<Card> stored = b.get_card(created.id);
    QVERIFY(stored);
    // The all-zero grade 10 row is dropped while Reverse stays at 0 copies: an empty variant row
    // is kept where an all-zero graded row is not, and grade 8 stays because it has prices.
    QCOMPARE(stock_text(*stored), QStringLiteral("Gengar #7 qty=2 cur=12.5 stk=- | psa8 qty=0 cur=30 stk=0 | "
                                                 "psa9 qty=1 cur=40 stk=45 | 'Reverse' qty=0 cur=0 stk=0 | "
                                                 "'Stamped' qty=1 cur=8 stk=9"));
    // get_card joins the set row, so the card carries the set's name as well as its id.
    QCOMPARE(stored->set_id, std::optional<QString>(kSetId));
    QVERIFY(stored->set);
    QCOMPARE(stored->set->set_name, QStringLiteral("Base"));

    // A second card of the same draft is a card of its own.
    const Card twin = b.create_card(card_draft(QStringLiteral("Gengar"), std::nullopt, QString(), 0, {}, {}));
    // The same name with no other fields still makes a second card with its own id.
    QVERIFY(twin.id != created.id);
    const std::optional<Card> bare = b.get_card(twin.id);
    QVERIFY(bare);
    // Unset prices stay unset rather than becoming 0, and a card without a set gets no set row.
    QCOMPARE(stock_text(*bare), QStringLiteral("Gengar # qty=0 cur=- stk=-"));
    QVERIFY(!bare->set);

    // An unknown id gives an empty optional, not an error.
    QVERIFY(!b.get_card(QStringLiteral("no-such-card")));
}

void TestInventoryBackend::save_card_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<ShopCall>("meanwhile"); // another counter, after the editor opened
    QTest::addColumn<std::function<void(CardDraft &)>>("edit");
    QTest::addColumn<QString>("expected"); // the card afterwards
    QTest::addColumn<QString>("error");    // empty: saved

    // Card g's text as seeded; a row that ends up changing nothing expects it back.
    const QString seeded = QStringLiteral("Gengar #7 qty=1 cur=12 stk=- | psa9 qty=2 cur=0 stk=0 | "
                                          "psa10 qty=1 cur=50 stk=55 | 'Reverse' qty=1 cur=3 stk=0 | "
                                          "'Stamped' qty=1 cur=8 stk=9");
    // The no-op for rows where nothing happens behind the editor.
    const ShopCall nothing = [](InventoryBackend &, const Shop &) {};
    // Moves g's plain quantity from the shown 1 to 4, as another counter would.
    const ShopCall quantity_to_4 = [](InventoryBackend &b, const Shop &s) { b.set_quantity(s.g, 1, 4); };
    // Sells one of the two PSA 9 copies, leaving 1.
    const ShopCall sell_psa9 = [](InventoryBackend &b, const Shop &s) {
        b.commit_deal(deal(DealMode::Sell, {psa(QStringLiteral("g"), 9, 1, 50.0)}, s));
    };
    // The full conflict text; %1 lists each moved value, joined by "; " when there are several.
    const QString moved = QStringLiteral("conflict: Changed at another counter / 'Gengar' was changed at another "
                                         "counter while it was open here (%1). Nothing was saved; open it again "
                                         "to see the current values.");
    struct Case {
        const char *name;
        ShopCall meanwhile;
        std::function<void(CardDraft &)> edit;
        QString expected;
        QString error;
    };
    // Each row edits a copy of the shown draft and then runs meanwhile, so save_card receives what
    // an editor opened before the other counter acted.
    const QList<Case> cases = {
        // The all-zero rows of grades without a line, the empty sticker read
        // as 0: nothing the editor did not change is written.
        {"untouched", nothing, [](CardDraft &) {}, seeded, {}},
        {"base fields", nothing,
         [](CardDraft &d) {
             d.name = QStringLiteral("Gengar EX");
             d.card_number = QStringLiteral("7a");
             d.quantity = 4;
             d.current_value = 13.0;
             d.sticker_price = 14.0;
         },
         QStringLiteral("Gengar EX #7a qty=4 cur=13 stk=14 | psa9 qty=2 cur=0 stk=0 | psa10 qty=1 cur=50 stk=55 | "
                        "'Reverse' qty=1 cur=3 stk=0 | 'Stamped' qty=1 cur=8 stk=9"),
         {}},
        {"fields moved meanwhile and not edited are kept",
         [](InventoryBackend &b, const Shop &s) {
             // Quantity 1 to 4 and price 12 to 20 move behind the editor, which edits only the
             // name; the save writes the name and keeps both moved values.
             b.set_quantity(s.g, 1, 4);
             b.set_price(s.g, 12.0, 20.0);
         },
         [](CardDraft &d) { d.name = QStringLiteral("Gengar EX"); },
         QStringLiteral("Gengar EX #7 qty=4 cur=20 stk=- | psa9 qty=2 cur=0 stk=0 | psa10 qty=1 cur=50 stk=55 | "
                        "'Reverse' qty=1 cur=3 stk=0 | 'Stamped' qty=1 cur=8 stk=9"),
         {}},
        {"all-zero graded row removes the line", nothing, [](CardDraft &d) { grade_row(d, 10) = graded(10, 0); },
         QStringLiteral("Gengar #7 qty=1 cur=12 stk=- | psa9 qty=2 cur=0 stk=0 | 'Reverse' qty=1 cur=3 stk=0 | "
                        "'Stamped' qty=1 cur=8 stk=9"),
         {}},
        {"graded row with only a price stays", nothing, [](CardDraft &d) { grade_row(d, 9) = graded(9, 0, 5.0); },
         QStringLiteral("Gengar #7 qty=1 cur=12 stk=- | psa9 qty=0 cur=5 stk=0 | psa10 qty=1 cur=50 stk=55 | "
                        "'Reverse' qty=1 cur=3 stk=0 | 'Stamped' qty=1 cur=8 stk=9"),
         {}},
        {"new graded line", nothing, [](CardDraft &d) { grade_row(d, 8) = graded(8, 1, 20.0, 25.0); },
         QStringLiteral("Gengar #7 qty=1 cur=12 stk=- | psa8 qty=1 cur=20 stk=25 | psa9 qty=2 cur=0 stk=0 | "
                        "psa10 qty=1 cur=50 stk=55 | 'Reverse' qty=1 cur=3 stk=0 | 'Stamped' qty=1 cur=8 stk=9"),
         {}},
        {"shown variant left out is removed", nothing,
         [](CardDraft &d) { drop_variant(d, QStringLiteral("Reverse")); },
         QStringLiteral("Gengar #7 qty=1 cur=12 stk=- | psa9 qty=2 cur=0 stk=0 | psa10 qty=1 cur=50 stk=55 | "
                        "'Stamped' qty=1 cur=8 stk=9"),
         {}},
        // The hold took the plain copy into a new "On Hold" line the editor never showed.
        {"variant added meanwhile stays", [](InventoryBackend &b, const Shop &s) { b.hold_one_copy(s.g); },
         [](CardDraft &d) { drop_variant(d, QStringLiteral("Reverse")); },
         QStringLiteral("Gengar #7 qty=0 cur=12 stk=- | psa9 qty=2 cur=0 stk=0 | psa10 qty=1 cur=50 stk=55 | "
                        "'On Hold' qty=1 cur=12 stk=- | 'Stamped' qty=1 cur=8 stk=9"),
         {}},
        {"variant matched by its trimmed name", nothing,
         [](CardDraft &d) {
             // Re-added with padded spaces, the row matches the stored Stamped line by its trimmed
             // name and updates it instead of adding a second line.
             drop_variant(d, QStringLiteral("Stamped"));
             d.variants << variant_row(QStringLiteral("  Stamped "), 5, 8.5, 9.5);
         },
         QStringLiteral("Gengar #7 qty=1 cur=12 stk=- | psa9 qty=2 cur=0 stk=0 | psa10 qty=1 cur=50 stk=55 | "
                        "'Reverse' qty=1 cur=3 stk=0 | 'Stamped' qty=5 cur=8.5 stk=9.5"),
         {}},
        {"renamed variant replaces the shown one", nothing,
         [](CardDraft &d) {
             // The stored Reverse line goes, and a line with the new name takes over its quantity
             // and prices.
             for (CardDraft::Variant &v : d.variants)
                 if (v.name == QLatin1String("Reverse"))
                     v.name = QStringLiteral("Reverse Holo");
         },
         QStringLiteral("Gengar #7 qty=1 cur=12 stk=- | psa9 qty=2 cur=0 stk=0 | psa10 qty=1 cur=50 stk=55 | "
                        "'Reverse Holo' qty=1 cur=3 stk=0 | 'Stamped' qty=1 cur=8 stk=9"),
         {}},
        {"blank variant rows are ignored", nothing,
         [](CardDraft &d) { d.variants << variant_row(QString(), 3, 1.0) << variant_row(QStringLiteral("   "), 2); },
         seeded, {}},
        // An edited value that moved under the editor: nothing at all is saved.
        {"edited quantity moved meanwhile", quantity_to_4,
         [](CardDraft &d) {
             // The quantity moved from 1 to 4 while the editor changed it to 2, so the name edit
             // in the same save is refused along with it.
             d.quantity = 2;
             d.name = QStringLiteral("Gengar EX");
         },
         {}, moved.arg(QStringLiteral("quantity is now 4"))},
        {"edited graded line sold meanwhile", sell_psa9, [](CardDraft &d) { grade_row(d, 9) = graded(9, 5); }, {},
         moved.arg(QStringLiteral("PSA 9 quantity is now 1"))},
        {"removed variant sold meanwhile",
         [](InventoryBackend &b, const Shop &s) {
             // The sale leaves Stamped at 0 copies; removing a line whose quantity moved is a
             // conflict as well.
             b.commit_deal(deal(DealMode::Sell, {variant(QStringLiteral("g"), QStringLiteral("Stamped"), 1, 9.0)}, s));
         },
         [](CardDraft &d) { drop_variant(d, QStringLiteral("Stamped")); }, {},
         moved.arg(QStringLiteral("'Stamped' quantity is now 0"))},
        {"new variant's name taken meanwhile",
         [](InventoryBackend &b, const Shop &s) {
             // A buy creates a Foil line of one copy, so the editor's new Foil row meets a line it
             // never showed.
             b.commit_deal(deal(DealMode::Buy, {variant(QStringLiteral("g"), QStringLiteral("Foil"), 1, 2.0)}, s));
         },
         [](CardDraft &d) { d.variants << variant_row(QStringLiteral("Foil"), 2); }, {},
         moved.arg(QStringLiteral("'Foil' quantity is now 1"))},
        {"every moved value is named",
         [quantity_to_4, sell_psa9](InventoryBackend &b, const Shop &s) {
             // Both changes at once; the message names quantity before PSA 9.
             quantity_to_4(b, s);
             sell_psa9(b, s);
         },
         [](CardDraft &d) {
             d.quantity = 2;
             grade_row(d, 9) = graded(9, 5);
         },
         {}, moved.arg(QStringLiteral("quantity is now 4; PSA 9 quantity is now 1"))},
    };
    // Every case runs on every backend.
    for (const char *backend : kBackends)
        for (const Case &c : cases)
            QTest::addRow("%s: %s", backend, c.name)
                << QString::fromLatin1(backend) << c.meanwhile << c.edit << c.expected << c.error;
}

void TestInventoryBackend::save_card()
{
    QFETCH(ShopCall, meanwhile);
    QFETCH(std::function<void(CardDraft &)>, edit);
    QFETCH(QString, expected);
    QFETCH(QString, error);
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);

    // Read after seeding and before anything else changes, as an editor opened earlier would hold
    // it.
    const Card shown = *b.get_card(shop.g);
    const CardDraft before = draft_of(shown);
    CardDraft after = before;
    // edit runs before meanwhile, but both come before save_card, which compares before with what
    // is stored now.
    edit(after);
    meanwhile(b, shop);
    // The state just before the save; a refused save must leave it exactly as it is.
    const QStringList state = shop_state(b, shop);

    QString thrown;
    try {
        b.save_card(shown, before, after);
    } catch (const BackendError &e) {
        thrown = error_text(e);
    }
    QCOMPARE(thrown, error);
    if (error.isEmpty()) {
        QCOMPARE(stored_text(b, shop.g), expected);
        // A save of g must not touch the other card.
        QCOMPARE(stored_text(b, shop.a), QStringLiteral("Abra #1 qty=3 cur=3.5 stk=4"));
    } else {
        QCOMPARE(shop_state(b, shop), state);
    }
}

void TestInventoryBackend::delete_card()
{
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);

    b.delete_card(shop.g);

    QVERIFY(!b.get_card(shop.g));
    CardPageRequest all;
    all.want_count = true;
    all.filter.sort_mode = QStringLiteral("alpha");
    const CardPage page = b.load_card_page(all);
    // Two cards remain, and the count agrees with the cards listed.
    QCOMPARE(page.matching_count, std::optional<qint64>(2));
    QCOMPARE(page.cards.size(), 2);
    QCOMPARE(page.cards[0].name, QStringLiteral("Abra"));
    QCOMPARE(page.cards[1].name, QStringLiteral("Zubat"));
    QCOMPARE(stored_text(b, shop.a), QStringLiteral("Abra #1 qty=3 cur=3.5 stk=4"));
    // Its graded and variant lines went with it.
    const InventorySnapshot snapshot = b.inventory_snapshot();
    QCOMPARE(snapshot.graded.quantity, qint64(0));
    QCOMPARE(snapshot.variants.quantity, qint64(0));
}

void TestInventoryBackend::hold_one_copy_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("existing_hold"); // name of a hold variant stored before, or empty
    QTest::addColumn<QString>("expected");

    // A hold moves one plain copy into the hold line at the plain prices, 3.5 and 4, even where
    // the stored hold line had 1 and 1. An existing line keeps the case of its stored name.
    const QList<std::tuple<const char *, QString, QString>> cases = {
        {"first hold makes the variant", QString(),
         QStringLiteral("Abra #1 qty=2 cur=3.5 stk=4 | 'On Hold' qty=1 cur=3.5 stk=4")},
        {"later holds add to it", QStringLiteral("On Hold"),
         QStringLiteral("Abra #1 qty=2 cur=3.5 stk=4 | 'On Hold' qty=2 cur=3.5 stk=4")},
        {"the hold variant is found in any letter case", QStringLiteral("on hold"),
         QStringLiteral("Abra #1 qty=2 cur=3.5 stk=4 | 'on hold' qty=2 cur=3.5 stk=4")},
    };
    for (const char *backend : kBackends)
        for (const auto &[name, existing, expected] : cases)
            QTest::addRow("%s: %s", backend, name) << QString::fromLatin1(backend) << existing << expected;
}

void TestInventoryBackend::hold_one_copy()
{
    QFETCH(QString, existing_hold);
    QFETCH(QString, expected);
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);
    // The existing hold line is added through save_card with one copy at 1/1; before equals the
    // shown card, so only that row changes.
    if (!existing_hold.isEmpty()) {
        const Card shown = *b.get_card(shop.a);
        CardDraft d = draft_of(shown);
        d.variants << variant_row(existing_hold, 1, 1.0, 1.0);
        b.save_card(shown, draft_of(shown), d);
    }

    // The call returns the card's name.
    QCOMPARE(b.hold_one_copy(shop.a), QStringLiteral("Abra"));

    QCOMPARE(stored_text(b, shop.a), expected);
}

void TestInventoryBackend::single_column_edits_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<ShopCall>("edit");
    QTest::addColumn<QString>("expected");
    // A hand count change is recorded like any other stock change; a price edit is not.
    QTest::addColumn<QStringList>("history");

    // Each case makes one call inside its lambda and checks that call's own result there.
    const QList<std::tuple<const char *, ShopCall, QString, QStringList>> cases = {
        // The other stock is every graded and variant copy: 2 + 1 + 1 + 1.
        {"quantity",
         [](InventoryBackend &b, const Shop &s) {
             const QuantityChange change = b.set_quantity(s.g, 1, 5);
             QCOMPARE(change.name, QStringLiteral("Gengar"));
             QCOMPARE(change.before, 1);
             QCOMPARE(change.after, 5);
             QCOMPARE(change.other_stock, 5);
         },
         QStringLiteral("Gengar #7 qty=5 cur=12 stk=-"),
         QStringList{QStringLiteral("g raw buy Manual cur=12 stk=- d=4: Base quantity set from 1 to 5")}},
        {"quantity to zero",
         [](InventoryBackend &b, const Shop &s) {
             // Setting the quantity down to 0 is allowed, and the history records it as a sell of
             // one.
             const QuantityChange change = b.set_quantity(s.g, 1, 0);
             QCOMPARE(change.before, 1);
             QCOMPARE(change.after, 0);
             QCOMPARE(change.other_stock, 5);
         },
         QStringLiteral("Gengar #7 qty=0 cur=12 stk=-"),
         QStringList{QStringLiteral("g raw sell Manual cur=12 stk=- d=-1: Base quantity set from 1 to 0")}},
        {"price",
         [](InventoryBackend &b, const Shop &s) { QCOMPARE(b.set_price(s.g, 12.0, 7.25), QStringLiteral("Gengar")); },
         QStringLiteral("Gengar #7 qty=1 cur=7.25 stk=-"), QStringList()},
    };
    for (const char *backend : kBackends)
        for (const auto &[name, edit, expected, history] : cases)
            QTest::addRow("%s: %s", backend, name) << QString::fromLatin1(backend) << edit << expected << history;
}

void TestInventoryBackend::single_column_edits()
{
    QFETCH(ShopCall, edit);
    QFETCH(QString, expected);
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);
    // Every line of g except the plain one, taken before the edit, so the check below can show
    // that the graded and variant lines did not change.
    const QStringList lines_before = stored_text(b, shop.g).split(QStringLiteral(" | ")).mid(1);

    edit(b, shop);
    // A failed QCOMPARE inside edit returns only from the lambda, so the test has to stop here on
    // its own.
    if (QTest::currentTestFailed())
        return;

    // The plain line as expected, the graded and variant lines untouched.
    const QStringList after = stored_text(b, shop.g).split(QStringLiteral(" | "));
    QCOMPARE(after.first(), expected);
    QCOMPARE(after.mid(1), lines_before);
    // QTEST compares with the row's history column directly.
    QTEST(all_history(b, shop, {QStringLiteral("g")}), "history");
}

// ---------------------------------------------------------------- prices

void TestInventoryBackend::apply_prices_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<PriceChanges>("changes");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("history");

    // The seeded graded and variant parts of g's text; card() joins them with the plain part into
    // the whole expected text.
    const QString psa = QStringLiteral("psa9 qty=2 cur=0 stk=0 | psa10 qty=1 cur=50 stk=55");
    const QString variants = QStringLiteral("'Reverse' qty=1 cur=3 stk=0 | 'Stamped' qty=1 cur=8 stk=9");
    const QString plain = QStringLiteral("Gengar #7 qty=1 cur=12 stk=-");
    auto card = [](const QStringList &parts) { return parts.join(QStringLiteral(" | ")); };
    const QString raw_note = QStringLiteral("Manual raw card price update");

    struct Case {
        const char *name;
        PriceChanges changes;
        QString expected;
        QStringList history;
    };
    // changes holds the price lines and a closing note; an empty note writes no closing row.
    const QList<Case> cases = {
        {"raw with a history note",
         {{logged(price_line(LineKind::Raw, 12.4, 13.0), raw_note)}, {}},
         card({QStringLiteral("Gengar #7 qty=1 cur=12.4 stk=13"), psa, variants}),
         {QStringLiteral("g raw price_update PriceCharting cur=12.4 stk=13 d=0: ") + raw_note}},
        {"raw current only, no history",
         {{price_line(LineKind::Raw, 12.4)}, {}},
         card({QStringLiteral("Gengar #7 qty=1 cur=12.4 stk=-"), psa, variants}),
         {}},
        {"missing PSA line is made with no copies",
         {{logged(graded_price(8, 30.0, 31.0), QStringLiteral("p8"))}, {}},
         card({plain, QStringLiteral("psa8 qty=0 cur=30 stk=31"), psa, variants}),
         {QStringLiteral("g psa8 price_update PriceCharting cur=30 stk=31 d=0: p8")}},
        {"existing PSA line keeps its copies and absent prices",
         {{graded_price(10, 52.0)}, {}},
         card({plain, QStringLiteral("psa9 qty=2 cur=0 stk=0 | psa10 qty=1 cur=52 stk=55"), variants}),
         {}},
        {"variant by name, a missing name is skipped",
         {{logged(variant_price(QStringLiteral("Stamped"), 8.5, 9.5), QStringLiteral("vs")),
           logged(variant_price(QStringLiteral("stamped"), 1.0, 1.0), QStringLiteral("lower case")),
           logged(variant_price(QStringLiteral("Missing"), 1.0, 1.0), QStringLiteral("missing"))},
          {}},
         card({plain, psa, QStringLiteral("'Reverse' qty=1 cur=3 stk=0 | 'Stamped' qty=1 cur=8.5 stk=9.5")}),
         {QStringLiteral("g 'Stamped' price_update PriceCharting cur=8.5 stk=9.5 d=0: vs")}},
        // Empty stickers (NULL or 0) take the new price; set ones are kept.
        {"sticker when unset",
         {{when_unset(price_line(LineKind::Raw, 12.4)), when_unset(graded_price(9, 20.0)),
           when_unset(graded_price(10, 51.0)), when_unset(graded_price(7, 11.0)),
           when_unset(variant_price(QStringLiteral("Stamped"), 8.5)),
           when_unset(variant_price(QStringLiteral("Reverse"), 3.5))},
          {}},
         card({QStringLiteral("Gengar #7 qty=1 cur=12.4 stk=12.4"), QStringLiteral("psa7 qty=0 cur=11 stk=11"),
               QStringLiteral("psa9 qty=2 cur=20 stk=20 | psa10 qty=1 cur=51 stk=55"),
               QStringLiteral("'Reverse' qty=1 cur=3.5 stk=3.5 | 'Stamped' qty=1 cur=8.5 stk=9")}),
         {QStringLiteral("g raw price_update PriceCharting cur=12.4 stk=12.4 d=0: -"),
          QStringLiteral("g psa9 price_update PriceCharting cur=20 stk=20 d=0: -"),
          QStringLiteral("g psa10 price_update PriceCharting cur=51 stk=55 d=0: -"),
          QStringLiteral("g psa7 price_update PriceCharting cur=11 stk=11 d=0: -"),
          QStringLiteral("g 'Stamped' price_update PriceCharting cur=8.5 stk=9 d=0: -"),
          QStringLiteral("g 'Reverse' price_update PriceCharting cur=3.5 stk=3.5 d=0: -")}},
        {"closing note is the last row, without prices",
         {{logged(price_line(LineKind::Raw, 12.4), QStringLiteral("r"))}, QStringLiteral("Updated via Card Details dialog")},
         card({QStringLiteral("Gengar #7 qty=1 cur=12.4 stk=-"), psa, variants}),
         {QStringLiteral("g raw price_update PriceCharting cur=12.4 stk=- d=0: r"),
          QStringLiteral("g raw price_update PriceCharting cur=- stk=- d=0: Updated via Card Details dialog")}},
    };
    for (const char *backend : kBackends)
        for (const Case &c : cases)
            QTest::addRow("%s: %s", backend, c.name) << QString::fromLatin1(backend) << c.changes << c.expected
                                                     << c.history;
}

void TestInventoryBackend::apply_prices()
{
    QFETCH(PriceChanges, changes);
    QFETCH(QString, expected);
    QFETCH(QStringList, history);
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);

    // The card returned must equal what is stored.
    const Card returned = b.apply_prices(shop.g, changes);

    QCOMPARE(stock_text(returned), expected);
    QCOMPARE(stored_text(b, shop.g), expected);
    // Rows under the names Missing and stamped are asked for too, so a row written for a skipped
    // name would show up here.
    QCOMPARE(all_history(b, shop, {QStringLiteral("g")}, {QStringLiteral("Missing"), QStringLiteral("stamped")}),
             history);
    // The other card stays as seeded.
    QCOMPARE(stored_text(b, shop.a), QStringLiteral("Abra #1 qty=3 cur=3.5 stk=4"));
}

void TestInventoryBackend::save_market_prices()
{
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);
    // A card created and then deleted, so one price in the list is for an id that once existed.
    const QString gone = b.create_card(card_draft(QStringLiteral("Ghost"), std::nullopt, QString(), 1, 1.0, 1.0)).id;
    b.delete_card(gone);

    // Four prices: two for live cards, one for the deleted card and one for an id never used. Only
    // the two live cards are found.
    const int found = b.save_market_prices({{shop.a, 3.75}, {gone, 9.0}, {shop.g, 13.0}, {QStringLiteral("nope"), 1.0}});

    QCOMPARE(found, 2);
    QCOMPARE(stored_text(b, shop.a), QStringLiteral("Abra #1 qty=3 cur=3.75 stk=4"));
    QVERIFY(stored_text(b, shop.g).startsWith(QStringLiteral("Gengar #7 qty=1 cur=13 stk=- | ")));
    QVERIFY(!b.get_card(gone));
    // Market prices write no history rows.
    QCOMPARE(all_history(b, shop, {QStringLiteral("a"), QStringLiteral("g")}), QStringList());
    // An empty list updates nothing and returns 0.
    QCOMPARE(b.save_market_prices({}), 0);
}

// ---------------------------------------------------------------- deals

void TestInventoryBackend::commit_deal_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<DealMode>("mode");
    QTest::addColumn<QList<DealLineInput>>("lines");
    QTest::addColumn<QStringList>("taken");   // names of the lines the deal returns
    QTest::addColumn<QStringList>("expected"); // a, then g
    QTest::addColumn<QStringList>("history");

    // The seeded texts of a and g; a case that leaves a card alone expects its text unchanged.
    const QString a = QStringLiteral("Abra #1 qty=3 cur=3.5 stk=4");
    const QString g = QStringLiteral("Gengar #7 qty=1 cur=12 stk=- | psa9 qty=2 cur=0 stk=0 | "
                                     "psa10 qty=1 cur=50 stk=55 | 'Reverse' qty=1 cur=3 stk=0 | "
                                     "'Stamped' qty=1 cur=8 stk=9");
    struct Case {
        const char *name;
        DealMode mode;
        QList<DealLineInput> lines;
        QStringList taken;
        QStringList expected;
        QStringList history;
    };
    // Selling every kind prices g's unpriced PSA 9 line at the sale price, 50 as both current and
    // sticker, and only the three stock lines write history. A buy creates the missing lines: the
    // new PSA 8 line takes the deal price, the new variant starts at 0 with no prices in its
    // history row, and the plain line goes from 3 to 3 + 1 = 4.
    const QList<Case> cases = {
        {"sell plain copies", DealMode::Sell,
         {raw(QStringLiteral("a"), 2)},
         {QStringLiteral("Abra")},
         {QStringLiteral("Abra #1 qty=1 cur=3.5 stk=4"), g},
         {QStringLiteral("a raw sell Session cur=3.5 stk=4 d=-2: Full 100% | cond=NM | base_price=5.00")}},
        // One history row per stock line; the custom line moves nothing.
        {"sell every kind of line", DealMode::Sell,
         {raw(QStringLiteral("g"), 1, 12.0), psa(QStringLiteral("g"), 9, 2, 50.0),
          variant(QStringLiteral("g"), QStringLiteral("Stamped"), 1, 9.0), custom(QStringLiteral("Sleeves"), 3, 1.0)},
         {QStringLiteral("Gengar"), QStringLiteral("Gengar"), QStringLiteral("Gengar"), QStringLiteral("Sleeves")},
         {a, QStringLiteral("Gengar #7 qty=0 cur=12 stk=- | psa9 qty=0 cur=50 stk=50 | psa10 qty=1 cur=50 stk=55 | "
                            "'Reverse' qty=1 cur=3 stk=0 | 'Stamped' qty=0 cur=8 stk=9")},
         {QStringLiteral("g raw sell Session cur=12 stk=- d=-1: Full 100% | cond=NM | base_price=12.00"),
          QStringLiteral("g psa9 sell Session cur=50 stk=50 d=-2: Full 100% | cond=NM | base_price=50.00"),
          QStringLiteral("g 'Stamped' sell Session cur=8 stk=9 d=-1: Full 100% | cond=NM | base_price=9.00")}},
        {"buy makes missing graded and variant lines", DealMode::Buy,
         {psa(QStringLiteral("a"), 8, 1, 40.0), variant(QStringLiteral("a"), QStringLiteral("1st Edition"), 2, 6.0),
          raw(QStringLiteral("a"), 1, 3.0)},
         {QStringLiteral("Abra"), QStringLiteral("Abra"), QStringLiteral("Abra")},
         {QStringLiteral("Abra #1 qty=4 cur=3.5 stk=4 | psa8 qty=1 cur=40 stk=40 | '1st Edition' qty=2 cur=0 stk=0"),
          g},
         {QStringLiteral("a psa8 buy Session cur=40 stk=40 d=1: Full 100% | cond=NM | base_price=40.00"),
          QStringLiteral("a '1st Edition' buy Session cur=- stk=- d=2: Full 100% | cond=NM | base_price=6.00"),
          QStringLiteral("a raw buy Session cur=3.5 stk=4 d=1: Full 100% | cond=NM | base_price=3.00")}},
        {"lines of unknown cards and of no copies are dropped", DealMode::Sell,
         {raw(QStringLiteral("no-such-card"), 1), raw(QStringLiteral("g"), 0), raw(QStringLiteral("a"), 1)},
         {QStringLiteral("Abra")},
         {QStringLiteral("Abra #1 qty=2 cur=3.5 stk=4"), g},
         {QStringLiteral("a raw sell Session cur=3.5 stk=4 d=-1: Full 100% | cond=NM | base_price=5.00")}},
    };
    for (const char *backend : kBackends)
        for (const Case &c : cases)
            QTest::addRow("%s: %s", backend, c.name)
                << QString::fromLatin1(backend) << c.mode << c.lines << c.taken << c.expected << c.history;
}

void TestInventoryBackend::commit_deal()
{
    QFETCH(DealMode, mode);
    QFETCH(QList<DealLineInput>, lines);
    QFETCH(QStringList, taken);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, history);
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);

    // deal() turns the shop keys into ids and leaves the custom line's card id empty.
    const ResolvedDeal done = b.commit_deal(deal(mode, lines, shop));

    QStringList names;
    // One name per line the deal kept, so dropped lines do not appear.
    for (const DealLine &line : done.lines)
        names << line.record.name;
    QCOMPARE(names, taken);
    QCOMPARE(QStringList({stored_text(b, shop.a), stored_text(b, shop.g)}), expected);
    QCOMPARE(all_history(b, shop, {QStringLiteral("a"), QStringLiteral("g")}), history);
}

// A deal sent again with its identity (after an unknown outcome) is applied once.
void TestInventoryBackend::deal_identity()
{
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);
    const QList<DealLineInput> one = {raw(QStringLiteral("a"), 1)};

    // The first send with deal-1 is new. The same identity again reports already_stored and still
    // lists its line, while stock and history change only once: 3 to 2 copies and a single row.
    QVERIFY(!b.commit_deal(deal(DealMode::Sell, one, shop, QStringLiteral("deal-1"))).already_stored);
    const ResolvedDeal again = b.commit_deal(deal(DealMode::Sell, one, shop, QStringLiteral("deal-1")));
    QVERIFY(again.already_stored);
    QCOMPARE(again.lines.size(), 1); // the lines as listed, for the session record
    QCOMPARE(stored_text(b, shop.a), QStringLiteral("Abra #1 qty=2 cur=3.5 stk=4"));
    QCOMPARE(all_history(b, shop, {QStringLiteral("a")}).size(), 1);

    // A refused deal leaves its identity unused.
    QString refused;
    try {
        // Selling 5 of the 2 left is refused. deal-2 then goes through as a new deal, which shows
        // that a refusal leaves its identity free.
        b.commit_deal(deal(DealMode::Sell, {raw(QStringLiteral("a"), 5)}, shop, QStringLiteral("deal-2")));
    } catch (const BackendError &e) {
        refused = error_text(e);
    }
    QVERIFY2(refused.startsWith(QStringLiteral("refused: Not enough quantity")), qPrintable(refused));
    QVERIFY(!b.commit_deal(deal(DealMode::Sell, one, shop, QStringLiteral("deal-2"))).already_stored);

    // Without an identity every deal is a new one.
    QVERIFY(!b.commit_deal(deal(DealMode::Sell, one, shop)).already_stored);
    QVERIFY(!b.commit_deal(deal(DealMode::Buy, one, shop)).already_stored);
    // Copies go 3, then 2 after deal-1, 1 after deal-2, 0 after the sale and 1 after the buy
    // without identity; that makes four history rows.
    QCOMPARE(stored_text(b, shop.a), QStringLiteral("Abra #1 qty=1 cur=3.5 stk=4"));
    QCOMPARE(all_history(b, shop, {QStringLiteral("a")}).size(), 4);
}

void TestInventoryBackend::deal_journal_and_returns()
{
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);
    // A lightly played line: its factor reaches the journal in both modes.
    DealLineInput played = raw(QStringLiteral("a"), 2, 4.0);
    played.condition_label = QStringLiteral("LP");
    played.condition_multiplier = 0.95;
    DealRequest sale = deal(DealMode::Sell, {played, custom(QStringLiteral("Sleeves"), 1, 1.5)}, shop,
                            QStringLiteral("sale-1"));
    sale.rate_label = QStringLiteral("Cash 60%");
    sale.rate = 0.6;
    sale.device_name = QStringLiteral("counter-1");
    // The played line is 2 × 4.00 × 0.95 = 7.60, plus 1.50 for the custom line gives 9.10, and at
    // the 0.6 rate the deal settles at 5.46.
    const ResolvedDeal stored = b.commit_deal(sale);
    QVERIFY(stored.journal);
    QCOMPARE(stored.journal->id, QStringLiteral("sale-1"));

    // Read back by its number, with the custom line and the settled amounts.
    const JournalDeal kept = b.get_deal(deal_number_text(stored.journal->number));
    QCOMPARE(kept.id, QStringLiteral("sale-1"));
    QCOMPARE(kept.device_name, QStringLiteral("counter-1"));
    QCOMPARE(kept.total_price, 9.1);
    QCOMPARE(kept.final_amount, 5.46);
    QCOMPARE(kept.lines.size(), 2);
    QCOMPARE(kept.lines.at(0).name, QStringLiteral("Abra"));
    QCOMPARE(kept.lines.at(0).condition, QStringLiteral("LP"));
    QCOMPARE(kept.lines.at(0).line_price, 7.6);
    QCOMPARE(kept.lines.at(0).price_source, QStringLiteral("Sticker"));
    QCOMPARE(kept.lines.at(1).line_kind, LineKind::Custom);
    QCOMPARE(kept.lines.at(1).name, QStringLiteral("Sleeves"));
    DealQuery by_name;
    by_name.text = QStringLiteral("abra");
    // The lower-case search for the card name ignores case and finds the one deal.
    QCOMPARE(b.search_deals(by_name).total, 1);

    // One of the two back, then the same return again: applied once.
    ReturnRequest one;
    one.return_id = QStringLiteral("return-1");
    one.deal_id = kept.id;
    // One copy of the played line comes back.
    one.lines = {{kept.lines.at(0).line_id, 1, true}};
    const ReturnOutcome first = b.return_deal(one);
    QVERIFY(!first.already_stored);
    QCOMPARE(first.deal.kind, QStringLiteral("return"));
    QCOMPARE(first.deal.returns_deal_id, kept.id);
    QCOMPARE(first.deal.returns_number, kept.number);
    QCOMPARE(b.deal_returns(kept.id).at(0).returns_number, kept.number);
    QCOMPARE(first.deal.final_amount, -2.28); // half of the line's 7.60, at 60%
    // The same return_id again is stored only once: the answer is already_stored, and a stays at 2
    // copies, that is 3 less the 2 sold plus the 1 returned.
    QVERIFY(b.return_deal(one).already_stored);
    QCOMPARE(stored_text(b, shop.a), QStringLiteral("Abra #1 qty=2 cur=3.5 stk=4"));

    // More than is left is refused, naming nothing half-done.
    ReturnRequest too_many = one;
    too_many.return_id = QStringLiteral("return-2");
    // Asking for two copies when only one is still returnable is refused.
    too_many.lines = {{kept.lines.at(0).line_id, 2, true}};
    QString refused;
    try {
        b.return_deal(too_many);
    } catch (const BackendError &e) {
        refused = error_text(e);
    }
    QVERIFY2(refused.startsWith(QStringLiteral("refused: Return not possible")), qPrintable(refused));

    // The rest back: the sale and its returns net to zero.
    ReturnRequest rest = one;
    rest.return_id = QStringLiteral("return-3");
    // The last copy and the custom line: 3.80 × 0.6 + 1.50 × 0.6 = 3.18, so 5.46 − 2.28 − 3.18 = 0
    // once rounded to cents.
    rest.lines = {{kept.lines.at(0).line_id, 1, true}, {kept.lines.at(1).line_id, 1, true}};
    const ReturnOutcome second = b.return_deal(rest);
    QCOMPARE(round_half_even(kept.final_amount + first.deal.final_amount + second.deal.final_amount, 2), 0.0);
    QCOMPARE(stored_text(b, shop.a), QStringLiteral("Abra #1 qty=3 cur=3.5 stk=4"));
    QCOMPARE(b.deal_returns(kept.id).size(), 2);
    // Nothing is left to return on any line.
    for (const JournalLine &l : b.get_deal(kept.id).lines)
        QCOMPARE(l.returnable(), 0);

    try {
        // An unknown deal number raises NotFound.
        b.get_deal(QStringLiteral("D-999999"));
        QFAIL("an unknown deal was found");
    } catch (const BackendError &e) {
        QCOMPARE(error_text(e), kNotFound);
    }
}

// ---------------------------------------------------------------- customers and store credit

namespace {

using torva::test::customer_draft;
using torva::test::ledger_sum;
using torva::test::ledger_text;
using torva::test::new_uuid;
using torva::test::whole_ledger;

// A deal with the customer, `credit` of its amount in store credit.
DealRequest credit_deal(DealMode mode, QList<DealLineInput> lines, const Shop &shop, const QString &customer_id,
                        std::optional<double> credit, const QString &rate_label = kRate)
{
    // Each credit deal gets a fresh identity. The rate follows the label, and a label deal_rate
    // does not recognise counts as 1.0.
    DealRequest r = deal(mode, std::move(lines), shop, new_uuid());
    r.rate_label = rate_label;
    r.rate = deal_rate(rate_label).value_or(1.0);
    // An empty id leaves the deal without a customer, which the row for store credit without a
    // customer needs.
    if (!customer_id.isEmpty())
        r.customer_id = customer_id;
    r.credit_amount = credit;
    r.device_name = QStringLiteral("counter-1");
    return r;
}

// All of what is left of a deal.
ReturnRequest void_of(const JournalDeal &d)
{
    // Uses each line's returnable count, so a partly returned deal is voided only for what is
    // left.
    ReturnRequest r;
    r.return_id = new_uuid();
    r.deal_id = d.id;
    for (const JournalLine &l : d.lines)
        r.lines.append({l.line_id, l.returnable(), true});
    return r;
}

QString credit_of(InventoryBackend &b, const QString &customer_id)
{
    // Two decimals, such as "7.00" or "-5.00".
    return two_decimals(b.get_customer(customer_id).balance);
}

QString customer_named(InventoryBackend &b, const QString &name)
{
    CustomerQuery q;
    q.text = name;
    const CustomerPage page = b.search_customers(q);
    // The id of the first match, or empty when nothing matches.
    return page.items.isEmpty() ? QString() : page.items.at(0).id;
}

// Every listed customer with its balance and ledger, and how many deals there are.
QStringList credit_state(InventoryBackend &b)
{
    QStringList out;
    CustomerQuery all;
    // 200 to a page, more than the tests ever create, so every customer is listed.
    all.per_page = 200;
    for (const Customer &c : b.search_customers(all).items) {
        out << QStringLiteral("%1 <%2> %3").arg(c.name, c.email.value_or(QString()), two_decimals(c.balance));
        out += ledger_text(whole_ledger(b, c.id));
    }
    // The deal count catches a refused call that still stored a deal.
    out << QStringLiteral("deals: %1").arg(b.search_deals({}).total);
    return out;
}

} // namespace

void TestInventoryBackend::customers_are_found_and_changed()
{
    CONTRACT_BACKEND(b);
    // The name is stored trimmed and the e-mail in the case given. A new customer has a uuid id,
    // no balance, no membership and no notes.
    const Customer zoe = b.create_customer(customer_draft(QStringLiteral("  Zo\u00eb \u00c5ngstr\u00f6m "),
                                                          QStringLiteral("Zoe@Example.com"), false,
                                                          QStringLiteral("0400 111 222")));
    QVERIFY(!QUuid::fromString(zoe.id).isNull());
    QCOMPARE(zoe.name, QStringLiteral("Zo\u00eb \u00c5ngstr\u00f6m"));
    QCOMPARE(zoe.email, QStringLiteral("Zoe@Example.com"));
    QCOMPARE(zoe.phone, QStringLiteral("0400 111 222"));
    QCOMPARE(zoe.balance, 0.0);
    QVERIFY(!zoe.member);
    QVERIFY(!zoe.member_since);
    QVERIFY(!zoe.notes);
    // created_at lies within a minute of the database clock.
    QVERIFY(qAbs(zoe.created_at.secsTo(Database::now_utc())) < 60);
    b.create_customer(customer_draft(QStringLiteral("Bob Baker"), QStringLiteral("bob@example.com")));
    b.create_customer(customer_draft(QStringLiteral("\u00c1ngel Zoeller")));

    // Name, phone or e-mail, case and accents aside, ordered by name.
    const QList<std::pair<QString, QStringList>> searches = {
        {QStringLiteral("zoe"), {QStringLiteral("\u00c1ngel Zoeller"), QStringLiteral("Zo\u00eb \u00c5ngstr\u00f6m")}},
        {QStringLiteral("ANGSTROM"), {QStringLiteral("Zo\u00eb \u00c5ngstr\u00f6m")}},
        {QStringLiteral("\u00e1ngel"), {QStringLiteral("\u00c1ngel Zoeller")}},
        {QStringLiteral("0400 111"), {QStringLiteral("Zo\u00eb \u00c5ngstr\u00f6m")}},
        {QStringLiteral("EXAMPLE.com"), {QStringLiteral("Bob Baker"), QStringLiteral("Zo\u00eb \u00c5ngstr\u00f6m")}},
        {QStringLiteral("nobody"), {}},
    };
    // Each search must give exactly the listed names, ordered by name, with a total equal to their
    // count. The lower-case search, for example, finds both names that contain it, accents
    // ignored.
    for (const auto &[text, names] : searches) {
        CustomerQuery q;
        q.text = text;
        const CustomerPage page = b.search_customers(q);
        QStringList found;
        for (const Customer &c : page.items)
            found << c.name;
        QVERIFY2(found == names, qPrintable(text + QStringLiteral(": ") + found.join(QStringLiteral(", "))));
        QCOMPARE(page.total, static_cast<qint64>(names.size()));
    }
    // Page 2 of size 2 over three customers holds only the last one in name order.
    CustomerQuery second_page;
    second_page.page = 2;
    second_page.per_page = 2;
    const CustomerPage paged = b.search_customers(second_page);
    QCOMPARE(paged.total, 3);
    QCOMPARE(paged.items.size(), 1);
    QCOMPARE(paged.items.at(0).name, QStringLiteral("Zo\u00eb \u00c5ngstr\u00f6m"));

    // A member from today; a cleared e-mail is none.
    CustomerDraft changed = zoe.draft();
    changed.name = QStringLiteral("Zoe Smith");
    changed.member = true;
    changed.email = std::nullopt;
    changed.notes = QStringLiteral("Collects Eeveelutions");
    // member_since becomes today's date by the database clock, the phone stays, and a cleared
    // e-mail reads back unset.
    const Customer updated = b.update_customer(zoe.id, changed);
    QCOMPARE(updated.id, zoe.id);
    QCOMPARE(updated.name, QStringLiteral("Zoe Smith"));
    QVERIFY(updated.member);
    QCOMPARE(updated.member_since, Database::now_utc().date());
    QVERIFY(!updated.email);
    QCOMPARE(updated.phone, QStringLiteral("0400 111 222"));
    QCOMPARE(updated.notes, QStringLiteral("Collects Eeveelutions"));
    QCOMPARE(b.get_customer(zoe.id).name, QStringLiteral("Zoe Smith"));
    // created_at does not move when the customer changes.
    QCOMPARE(b.get_customer(zoe.id).created_at, zoe.created_at);

    // An e-mail another customer has is refused with that customer's id.
    const QString bob = customer_named(b, QStringLiteral("bob"));
    try {
        // A leading space and upper case do not make the e-mail a new one; the refusal carries the
        // holder's id in existing_id.
        b.create_customer(customer_draft(QStringLiteral("Robert"), QStringLiteral(" BOB@example.com")));
        QFAIL("a second customer got the e-mail");
    } catch (const BackendError &e) {
        QCOMPARE(e.kind, BackendError::Kind::Refused);
        QCOMPARE(e.existing_id, bob);
    }
    try {
        // An unknown customer id raises NotFound.
        b.get_customer(kUuid1);
        QFAIL("an unknown customer was found");
    } catch (const BackendError &e) {
        QCOMPARE(error_text(e), kNotFound);
    }
}

void TestInventoryBackend::store_credit_follows_deals()
{
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);
    // Created with membership switched on through customer_draft's third argument.
    const QString ann = b.create_customer(customer_draft(QStringLiteral("Ann"), QStringLiteral("ann@shop.test"), true)).id;

    // A trade-in wholly in credit: two Abra at 5.00, at 70%.
    const ResolvedDeal buy = b.commit_deal(
        credit_deal(DealMode::Buy, {raw(QStringLiteral("a"), 2, 5.0)}, shop, ann, 7.0, QString::fromLatin1(CREDIT_RATE)));
    QVERIFY(buy.journal);
    QCOMPARE(buy.journal->final_amount, 7.0);
    QCOMPARE(buy.journal->credit_amount, 7.0);
    QCOMPARE(buy.journal->cash_amount, 0.0);
    QCOMPARE(buy.journal->paid_with, QStringLiteral("credit"));
    QCOMPARE(buy.journal->customer_id, ann);
    QCOMPARE(buy.journal->customer_name, QStringLiteral("Ann"));
    QCOMPARE(buy.journal->credit_balance_after, 7.0);
    QCOMPARE(credit_of(b, ann), QStringLiteral("7.00"));

    // A sale partly in credit, read back as stored.
    const ResolvedDeal sale =
        b.commit_deal(credit_deal(DealMode::Sell, {raw(QStringLiteral("a"), 1, 5.0)}, shop, ann, 3.0));
    const JournalDeal kept = b.get_deal(sale.journal->id);
    QCOMPARE(kept.credit_amount, 3.0);
    QCOMPARE(kept.cash_amount, 2.0);
    QCOMPARE(kept.paid_with, QStringLiteral("credit+cash"));
    QCOMPARE(kept.customer_name, QStringLiteral("Ann"));
    QCOMPARE(kept.credit_balance_after, 4.0);
    QCOMPARE(credit_of(b, ann), QStringLiteral("4.00"));

    // The sale's void gives its credit back; the trade-in's takes its credit back.
    const ReturnOutcome sale_back = b.return_deal(void_of(kept));
    QCOMPARE(sale_back.deal.credit_amount, -3.0);
    QCOMPARE(sale_back.deal.cash_amount, -2.0);
    QCOMPARE(sale_back.deal.customer_id, ann);
    QCOMPARE(sale_back.deal.credit_balance_after, 7.0);
    const ReturnOutcome buy_back = b.return_deal(void_of(b.get_deal(buy.journal->id)));
    QCOMPARE(buy_back.deal.credit_amount, -7.0);
    QCOMPARE(credit_of(b, ann), QStringLiteral("0.00"));

    // A trade-in whose credit is spent: taking it back would overdraw.
    const ResolvedDeal again = b.commit_deal(
        credit_deal(DealMode::Buy, {raw(QStringLiteral("a"), 2, 5.0)}, shop, ann, 7.0, QString::fromLatin1(CREDIT_RATE)));
    b.commit_deal(credit_deal(DealMode::Sell, {raw(QStringLiteral("a"), 1, 5.0)}, shop, ann, 5.0));
    const QStringList before = credit_state(b) + shop_state(b, shop);
    ReturnRequest back = void_of(b.get_deal(again.journal->id));
    // First no override, then an override with a blank reason; each refusal must leave credit and
    // stock as they were.
    const QList<std::pair<QString, QString>> refusals = {
        {QString(), QStringLiteral("refused: Not enough store credit / Not enough store credit: the balance is $2.00. "
                                   "Taking back $7.00 of credit would leave it below zero; the return can do so "
                                   "only with a reason.")},
        // The override needs its reason.
        {QStringLiteral(" "), QStringLiteral("credit_reason: Say why the customer's store credit may go below zero.")},
    };
    for (const auto &[reason, refusal] : refusals) {
        // A null reason means no override; any non-null reason, even a single space, asks for one.
        back.allow_negative_credit = !reason.isNull();
        back.credit_reason = reason;
        try {
            b.return_deal(back);
            QFAIL("the return overdrew the credit");
        } catch (const BackendError &e) {
            QCOMPARE(bound_refusal(e), refusal);
        }
        QCOMPARE(credit_state(b) + shop_state(b, shop), before);
    }
    // With a real reason the return takes the balance to 2.00 − 7.00 = −5.00.
    back.credit_reason = QStringLiteral("Binder came back water-damaged; owner agreed");
    const ReturnOutcome forced = b.return_deal(back);
    QCOMPARE(forced.deal.credit_balance_after, -5.0);
    QCOMPARE(credit_of(b, ann), QStringLiteral("-5.00"));

    // The ledger tells it all, newest first, and sums to the balance.
    const QList<LedgerEntry> ledger = whole_ledger(b, ann);
    QCOMPARE(ledger_text(ledger), (QStringList{QStringLiteral("return -7.00 = -5.00"), QStringLiteral("sale -5.00 = 2.00"),
                                               QStringLiteral("trade_in +7.00 = 7.00"), QStringLiteral("return -7.00 = 0.00"),
                                               QStringLiteral("return +3.00 = 7.00"), QStringLiteral("sale -3.00 = 4.00"),
                                               QStringLiteral("trade_in +7.00 = 7.00")}));
    // The amounts +7, −3, +3, −7, +7, −5 and −7 sum to −5, the balance.
    QCOMPARE(ledger_sum(ledger), -5.0);
    QCOMPARE(ledger.at(0).deal_id, forced.deal.id);
    QVERIFY2(ledger.at(0).reason.contains(QStringLiteral("water-damaged")), qPrintable(ledger.at(0).reason));
    // The oldest entry, last in the list, belongs to the first trade-in.
    QCOMPARE(ledger.at(6).deal_id, buy.journal->id);
}

void TestInventoryBackend::credit_refusals_change_nothing_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<ShopCall>("call");
    QTest::addColumn<QString>("error");

    // Ann: a member with 7.00 of credit; Bob: no member, no credit.
    const auto ann = [](InventoryBackend &b) { return customer_named(b, QStringLiteral("ann")); };
    const auto bob = [](InventoryBackend &b) { return customer_named(b, QStringLiteral("bob")); };
    // Builds a call that adjusts the member's credit. The id is found by name inside the call,
    // once storage has been seeded.
    const auto adjust = [ann](double amount, const QString &reason = QStringLiteral("goodwill")) {
        return ShopCall([=](InventoryBackend &b, const Shop &) {
            b.adjust_credit(torva::test::adjustment(ann(b), amount, reason));
        });
    };
    // Sells one g at 12.00 and the given number of copies of a at 5.00 to the member, with the
    // given credit part. With 0 copies the a line is dropped, leaving a deal of 12.00.
    const auto spend = [ann](int copies, std::optional<double> credit) {
        return ShopCall([=](InventoryBackend &b, const Shop &s) {
            b.commit_deal(credit_deal(DealMode::Sell, {raw(QStringLiteral("g"), 1, 12.0), raw(QStringLiteral("a"), copies, 5.0)},
                                      s, ann(b), credit));
        });
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row gives what bound_refusal must print. 1.005 and 2.555 break the two-decimal rule,
    // 7.01 and −7.01 go a cent past the 7.00 balance, and 12.01 goes a cent past a 12.00 deal.
    const QList<std::tuple<const char *, ShopCall, QString>> cases = {
        {"a customer without a name",
         [](InventoryBackend &b, const Shop &) { b.create_customer(customer_draft(QStringLiteral("  "))); },
         QStringLiteral("name: The customer needs a name.")},
        {"an e-mail another customer has",
         [](InventoryBackend &b, const Shop &) {
             // Upper case does not make the e-mail a different one.
             b.create_customer(customer_draft(QStringLiteral("Annie"), QStringLiteral("ANN@shop.test")));
         },
         QStringLiteral("refused: Customer not saved / Another customer has this e-mail address already; open that "
                        "customer instead.")},
        {"an e-mail changed to another customer's",
         [bob](InventoryBackend &b, const Shop &) {
             b.update_customer(bob(b), customer_draft(QStringLiteral("Bob"), QStringLiteral("ann@shop.test")));
         },
         QStringLiteral("refused: Customer not saved / Another customer has this e-mail address already; open that "
                        "customer instead.")},
        {"an adjustment of NaN", adjust(nan), QStringLiteral("amount: The amount is not a number.")},
        {"an adjustment of three decimals", adjust(1.005), QStringLiteral("amount: The amount has more than two decimals.")},
        {"an adjustment without a reason", adjust(5.0, QStringLiteral(" ")),
         QStringLiteral("reason: Say why the store credit changes.")},
        {"an adjustment below zero", adjust(-7.01),
         QStringLiteral("refused: Not enough store credit / Not enough store credit: the balance is $7.00.")},
        {"an adjustment for an unknown customer",
         [](InventoryBackend &b, const Shop &) { b.adjust_credit(torva::test::adjustment(kUuid1, 5.0)); }, kNotFound},
        {"a negative credit part", spend(1, -1.0),
         QStringLiteral("payment.credit: The store-credit part cannot be below zero.")},
        {"a credit part of three decimals", spend(1, 2.555),
         QStringLiteral("payment.credit: The store-credit part has more than two decimals.")},
        // The first line's sale goes with the refusal.
        {"spending more than the balance", spend(1, 7.01),
         QStringLiteral("refused: Not enough store credit / Not enough store credit: the balance is $7.00.")},
        {"a credit part above the deal's amount", spend(0, 12.01),
         QStringLiteral("payment.credit: The store-credit part ($12.01) is more than the deal's amount ($12.00).")},
        {"a deal with an unknown customer",
         [](InventoryBackend &b, const Shop &s) {
             b.commit_deal(credit_deal(DealMode::Sell, {raw(QStringLiteral("a"), 1, 5.0)}, s, kUuid1, 1.0));
         },
         QStringLiteral("customer_id: There is no customer %1; choose the customer again.").arg(kUuid1)},
        {"the member price for a non-member",
         [bob](InventoryBackend &b, const Shop &s) {
             b.commit_deal(credit_deal(DealMode::Sell, {raw(QStringLiteral("a"), 1, 5.0)}, s, bob(b), std::nullopt,
                                       QString::fromLatin1(MEMBER_RATE)));
         },
         QStringLiteral("refused: Not a member / The member price is for members only, and this customer is not one.")},
        {"store credit without a customer",
         [](InventoryBackend &b, const Shop &s) {
             b.commit_deal(credit_deal(DealMode::Sell, {raw(QStringLiteral("a"), 1, 5.0)}, s, QString(), 1.0));
         },
         QStringLiteral("customer_id: Store credit needs a customer: choose one first.")},
        {"a merge into itself",
         [ann](InventoryBackend &b, const Shop &) {
             b.merge_customers({ann(b), ann(b), QString(), QStringLiteral("counter-1")});
         },
         QStringLiteral("from_id: A customer cannot be merged into itself.")},
    };
    for (const char *backend : kBackends)
        for (const auto &[name, call, error] : cases)
            QTest::addRow("%s: %s", backend, name) << QString::fromLatin1(backend) << call << error;
}

void TestInventoryBackend::credit_refusals_change_nothing()
{
    QFETCH(ShopCall, call);
    QFETCH(QString, error);
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);
    // The member gets 7.00 from a trade-in of two z at 5.00 at the credit rate; the second
    // customer has no credit and is not a member.
    const QString ann = b.create_customer(customer_draft(QStringLiteral("Ann"), QStringLiteral("ann@shop.test"), true)).id;
    b.create_customer(customer_draft(QStringLiteral("Bob"), QStringLiteral("bob@shop.test")));
    b.commit_deal(
        credit_deal(DealMode::Buy, {raw(QStringLiteral("z"), 2, 5.0)}, shop, ann, 7.0, QString::fromLatin1(CREDIT_RATE)));
    // Taken after the setup, so the comparison covers only what the refused call could have
    // changed.
    const QStringList before = credit_state(b) + shop_state(b, shop);

    // A call that throws nothing fails with this text.
    QString thrown = QStringLiteral("(nothing thrown)");
    try {
        call(b, shop);
    } catch (const BackendError &e) {
        thrown = bound_refusal(e);
    }
    QCOMPARE(thrown, error);
    QCOMPARE(credit_state(b) + shop_state(b, shop), before);
}

void TestInventoryBackend::an_adjustment_applies_once()
{
    CONTRACT_BACKEND(b);
    const QString ann = b.create_customer(customer_draft(QStringLiteral("Ann"))).id;
    const QString bob = b.create_customer(customer_draft(QStringLiteral("Bob"))).id;
    const CreditAdjustment opening =
        torva::test::adjustment(ann, 10.0, QStringLiteral("Balance carried over from the paper card"));
    // The entry carries the adjustment's own entry_id and device name, has no deal, and takes the
    // balance from 0 to 10.00.
    const AdjustmentOutcome first = b.adjust_credit(opening);
    QVERIFY(!first.already_stored);
    QCOMPARE(first.entry.id, opening.entry_id);
    QCOMPARE(first.entry.customer_id, ann);
    QCOMPARE(first.entry.kind, QStringLiteral("adjustment"));
    QCOMPARE(first.entry.amount, 10.0);
    QCOMPARE(first.entry.balance_after, 10.0);
    QCOMPARE(first.entry.reason, QStringLiteral("Balance carried over from the paper card"));
    QCOMPARE(first.entry.device_name, QStringLiteral("counter-1"));
    QVERIFY(!first.entry.deal_id);

    // Sent again after no answer: the stored entry, nothing applied.
    const AdjustmentOutcome again = b.adjust_credit(opening);
    QVERIFY(again.already_stored);
    QCOMPARE(again.entry.id, first.entry.id);
    QCOMPARE(again.entry.balance_after, 10.0);
    QCOMPARE(credit_of(b, ann), QStringLiteral("10.00"));
    // The same entry_id for another customer is refused rather than taken as a resend, and that
    // customer keeps 0.00.
    CreditAdjustment elsewhere = opening;
    elsewhere.customer_id = bob;
    try {
        b.adjust_credit(elsewhere);
        QFAIL("an entry id was used twice");
    } catch (const BackendError &e) {
        QCOMPARE(bound_refusal(e), QStringLiteral("entry_id: The entry id belongs to another entry."));
    }
    QCOMPARE(credit_of(b, bob), QStringLiteral("0.00"));

    // 10.00 − 4.50 = 5.50; the ledger lists the newest entry first.
    b.adjust_credit(torva::test::adjustment(ann, -4.5, QStringLiteral("Paid out in cash")));
    QCOMPARE(ledger_text(whole_ledger(b, ann)),
             (QStringList{QStringLiteral("adjustment -4.50 = 5.50"), QStringLiteral("adjustment +10.00 = 10.00")}));
    QCOMPARE(credit_of(b, ann), QStringLiteral("5.50"));
}

void TestInventoryBackend::merging_keeps_every_entry()
{
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);
    const QString ann = b.create_customer(customer_draft(QStringLiteral("Ann"), QStringLiteral("ann@shop.test"))).id;
    const QString bob = b.create_customer(customer_draft(QStringLiteral("Bob"), QStringLiteral("bob@shop.test"))).id;
    // The first customer gets a 7.00 trade-in. The second gets a 3.00 adjustment and then spends
    // 1.00, leaving 2.00.
    b.commit_deal(
        credit_deal(DealMode::Buy, {raw(QStringLiteral("a"), 2, 5.0)}, shop, ann, 7.0, QString::fromLatin1(CREDIT_RATE)));
    b.adjust_credit(torva::test::adjustment(bob, 3.0));
    const ResolvedDeal bobs_sale =
        b.commit_deal(credit_deal(DealMode::Sell, {raw(QStringLiteral("a"), 1, 5.0)}, shop, bob, 1.0));
    const QList<LedgerEntry> anns = whole_ledger(b, ann);
    const QList<LedgerEntry> bobs = whole_ledger(b, bob);
    // The ids of one customer's deals, in the order search_deals returns them.
    const auto deals_of = [&](const QString &customer_id) {
        DealQuery q;
        q.customer_id = customer_id;
        QStringList ids;
        for (const JournalDeal &d : b.search_deals(q).items)
            ids.append(d.id);
        return ids;
    };
    const QStringList anns_deals = deals_of(ann);
    QCOMPARE(anns_deals.size(), 1);
    QCOMPARE(deals_of(bob), QStringList{bobs_sale.journal->id});

    // The second customer is merged into the first: 7.00 + 2.00 = 9.00, kept under the first id.
    const Customer merged = b.merge_customers({ann, bob, QString(), QStringLiteral("counter-1")});
    QCOMPARE(merged.id, ann);
    QCOMPARE(merged.balance, 9.0);

    // Every entry of both stays, the merge shows on both sides, and the sum holds.
    const QList<LedgerEntry> after = whole_ledger(b, ann);
    // One entry of the first customer, two of the second and the two merge entries: five in all.
    QCOMPARE(after.size(), anns.size() + bobs.size() + 2);
    QSet<QString> ids;
    for (const LedgerEntry &e : after)
        ids.insert(e.id);
    for (const LedgerEntry &e : anns + bobs)
        QVERIFY2(ids.contains(e.id), qPrintable(e.kind));
    // The newest two entries are the two sides of the merge: the first customer's 2.00 in, to
    // 9.00, and the second's 2.00 out, to 0.00.
    QCOMPARE(ledger_text(after.mid(0, 2)), (QStringList{QStringLiteral("merge +2.00 = 9.00"), QStringLiteral("merge -2.00 = 0.00")}));
    // +7 +3 −1 −2 +2 = 9, the merged balance.
    QCOMPARE(ledger_sum(after), merged.balance);

    // Bob is gone from the list and from use; his deal is Ann's now, and his e-mail free.
    CustomerQuery q;
    q.text = QStringLiteral("bob");
    QCOMPARE(b.search_customers(q).total, 0);
    // Reading the merged customer and crediting it must both raise NotFound.
    for (const ShopCall &call : {ShopCall([&](InventoryBackend &bb, const Shop &) { bb.get_customer(bob); }),
                                 ShopCall([&](InventoryBackend &bb, const Shop &) {
                                     bb.adjust_credit(torva::test::adjustment(bob, 1.0));
                                 })}) {
        try {
            call(b, shop);
            QFAIL("a merged customer was used");
        } catch (const BackendError &e) {
            QCOMPARE(error_text(e), kNotFound);
        }
    }
    // Ann's deals now include Bob's, newest first.
    QCOMPARE(deals_of(ann), QStringList{bobs_sale.journal->id} + anns_deals);
    const JournalDeal moved = b.get_deal(bobs_sale.journal->id);
    QCOMPARE(moved.customer_id, ann);
    QCOMPARE(moved.customer_name, QStringLiteral("Ann"));
    // The merged customer's e-mail can be given to a new customer.
    QCOMPARE(b.create_customer(customer_draft(QStringLiteral("Robert"), QStringLiteral("bob@shop.test"))).email,
             QStringLiteral("bob@shop.test"));
}

// ---------------------------------------------------------------- refusals and failures

void TestInventoryBackend::refusals_and_failures_change_nothing_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<ShopCall>("call");
    QTest::addColumn<QString>("error");

    // Two rows with the same new name, which the store cannot keep twice.
    auto two_foils = [](CardDraft &d) {
        d.variants << variant_row(QStringLiteral("Foil"), 1) << variant_row(QStringLiteral("Foil"), 2);
    };
    // A conflict names the stored value, such as 1 base copy when the call said 2. A price shown
    // as unset while 12.00 is stored is a conflict as well.
    const QList<std::tuple<const char *, ShopCall, QString>> cases = {
        // The card row is written before the second "Foil" breaks the unique rule.
        {"create with two new variants of one name",
         [two_foils](InventoryBackend &b, const Shop &) {
             CardDraft d = card_draft(QStringLiteral("Dup"), std::nullopt, QString(), 1, 1.0, 1.0);
             two_foils(d);
             b.create_card(d);
         },
         kAnyFailure},
        {"save with two new variants of one name",
         [two_foils](InventoryBackend &b, const Shop &s) {
             // The save also renames, changes the quantity, and drops grade 10 and Reverse; none
             // of this may remain once the second Foil fails.
             const Card shown = *b.get_card(s.g);
             CardDraft d = draft_of(shown);
             d.name = QStringLiteral("Changed");
             d.quantity = 9;
             grade_row(d, 10) = graded(10, 0);
             drop_variant(d, QStringLiteral("Reverse"));
             two_foils(d);
             b.save_card(shown, draft_of(shown), d);
         },
         kAnyFailure},
        {"save of a card that is gone",
         [](InventoryBackend &b, const Shop &s) {
             Card shown = *b.get_card(s.g);
             CardDraft d = draft_of(shown);
             d.quantity = 2;
             // The id changes after the drafts are made, so the save aims at a card that does not
             // exist.
             shown.id = QStringLiteral("no-such-card");
             b.save_card(shown, draft_of(shown), d);
         },
         kNotFound},
        {"hold without a plain copy", [](InventoryBackend &b, const Shop &s) { b.hold_one_copy(s.z); },
         QStringLiteral("refused: Error / Failed to put card on hold: Quantity is 0")},
        {"hold of an unknown card",
         [](InventoryBackend &b, const Shop &) { b.hold_one_copy(QStringLiteral("no-such-card")); }, kNotFound},
        {"quantity of an unknown card",
         [](InventoryBackend &b, const Shop &) { b.set_quantity(QStringLiteral("no-such-card"), 0, 2); }, kNotFound},
        {"quantity moved since it was shown", [](InventoryBackend &b, const Shop &s) { b.set_quantity(s.g, 2, 5); },
         QStringLiteral("conflict: Quantity changed / 'Gengar' now has 1 base copies: another counter changed it "
                        "from 2. Nothing was saved.")},
        {"price of an unknown card",
         [](InventoryBackend &b, const Shop &) { b.set_price(QStringLiteral("no-such-card"), std::nullopt, 2.0); },
         kNotFound},
        {"price moved since it was shown", [](InventoryBackend &b, const Shop &s) { b.set_price(s.g, 11.0, 5.0); },
         QStringLiteral("conflict: Price changed / The price of 'Gengar' is now $12.00: another counter changed it. "
                        "Nothing was saved.")},
        {"price shown empty but stored", [](InventoryBackend &b, const Shop &s) { b.set_price(s.g, std::nullopt, 5.0); },
         QStringLiteral("conflict: Price changed / The price of 'Gengar' is now $12.00: another counter changed it. "
                        "Nothing was saved.")},
        {"prices of an unknown card",
         [](InventoryBackend &b, const Shop &) {
             b.apply_prices(QStringLiteral("no-such-card"), {{price_line(LineKind::Raw, 2.0)}, QStringLiteral("x")});
         },
         kNotFound},
        // The first line's sale goes with the refusal of the second.
        {"deal short of stock after a good line",
         [](InventoryBackend &b, const Shop &s) {
             b.commit_deal(deal(DealMode::Sell,
                                {psa(QStringLiteral("g"), 9, 1, 50.0), raw(QStringLiteral("a"), 4)}, s));
         },
         QStringLiteral("refused: Not enough quantity / You are trying to sell 4 copies of 'Abra' but only have 3 "
                        "raw copies.")},
        {"deal short of variant stock",
         [](InventoryBackend &b, const Shop &s) {
             // The plain line alone would go through; the Stamped line asks for 2 of the 1 in
             // stock.
             b.commit_deal(deal(DealMode::Sell,
                                {raw(QStringLiteral("a"), 1), variant(QStringLiteral("g"), QStringLiteral("Stamped"), 2, 9.0)},
                                s));
         },
         QStringLiteral("refused: Not enough variant stock / You are trying to sell 2x 'Stamped' for 'Gengar' but "
                        "only have 1.")},
        {"deal without a resolvable line",
         [](InventoryBackend &b, const Shop &s) {
             // The unknown card and the zero-copy line are both dropped, leaving nothing to
             // commit.
             b.commit_deal(deal(DealMode::Sell,
                                {raw(QStringLiteral("no-such-card"), 1), raw(QStringLiteral("a"), 0)}, s));
         },
         QStringLiteral("refused: Error / Could not resolve any cards for this transaction.")},
    };
    for (const char *backend : kBackends)
        for (const auto &[name, call, error] : cases)
            QTest::addRow("%s: %s", backend, name) << QString::fromLatin1(backend) << call << error;
}

void TestInventoryBackend::refusals_and_failures_change_nothing()
{
    QFETCH(ShopCall, call);
    QFETCH(QString, error);
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);
    const QStringList before = shop_state(b, shop);

    QString thrown = QStringLiteral("(nothing thrown)");
    try {
        call(b, shop);
    } catch (const BackendError &e) {
        thrown = error_text(e);
        // A Failure must still carry a message, even though its rows compare only the kind.
        if (e.kind == BackendError::Kind::Failure)
            QVERIFY2(!e.text.isEmpty(), "a failure says what went wrong");
    }
    QCOMPARE(thrown, error);
    QCOMPARE(shop_state(b, shop), before);
}

void TestInventoryBackend::values_out_of_bounds_are_refused_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<ShopCall>("setup"); // before the state is taken
    QTest::addColumn<ShopCall>("call");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("says"); // part of the text

    const ShopCall nothing = [](InventoryBackend &, const Shop &) {};
    // A valid new card in the base set, which each case spoils in one field.
    auto new_card = [](std::function<void(CardDraft &)> edit) {
        return [edit](InventoryBackend &b, const Shop &) {
            CardDraft d = card_draft(QStringLiteral("Ekans"), kSetId, QStringLiteral("23"), 1, 2.0, 2.5);
            edit(d);
            b.create_card(d);
        };
    };
    // The editor's save of g with before as shown, so only the spoiled field differs.
    auto edited_g = [](std::function<void(CardDraft &)> edit) {
        return [edit](InventoryBackend &b, const Shop &s) {
            const Card shown = *b.get_card(s.g);
            CardDraft d = draft_of(shown);
            edit(d);
            b.save_card(shown, draft_of(shown), d);
        };
    };
    // A deal with a single line.
    auto dealt = [](DealMode mode, DealLineInput line) {
        return [mode, line](InventoryBackend &b, const Shop &s) { b.commit_deal(deal(mode, {line}, s)); };
    };
    // One character past each limit: 201 against the 200 the name texts give, and 101 against 100
    // for labels.
    const QString too_long = QString(bounds::kMaxNameChars + 1, QLatin1Char('x'));
    const QString too_long_label = QString(bounds::kMaxLabelChars + 1, QLatin1Char('y'));

    // Each case gives a setup run before the state is taken, the call, the expected field path and
    // a fragment of the text.
    struct Case {
        const char *name;
        ShopCall setup;
        ShopCall call;
        QString field;
        QString says;
        bool sql_only = false; // a value JSON cannot carry, or one a route refuses before the backend
    };
    // Field paths index the request. draft_of fills psa_entries[0] to [9], so an added grade 11
    // row is psa_entries[10]. Buy limits count what the line would leave: 3 plain copies + 9,998 =
    // 10,001, and one copy onto 2,147,483,647 makes 2,147,483,648.
    const QList<Case> cases = {
        // Cards as the editor (or POST /v1/cards) gives them.
        {"new card of -7 copies", nothing, new_card([](CardDraft &d) { d.quantity = -7; }), QStringLiteral("quantity"),
         QStringLiteral("-7 is out of bounds: a stock line holds 0 to 10,000 copies")},
        {"new card of one copy too many", nothing, new_card([](CardDraft &d) { d.quantity = 10'001; }),
         QStringLiteral("quantity"), QStringLiteral("10,001")},
        {"new card priced below 0", nothing, new_card([](CardDraft &d) { d.current_value = -50.0; }),
         QStringLiteral("current_value"), QStringLiteral("-$50.00 is out of bounds: prices run from $0.00 to $1,000,000.00")},
        {"new card with a sticker a cent over the most", nothing,
         new_card([](CardDraft &d) { d.sticker_price = 1'000'000.01; }), QStringLiteral("sticker_price"),
         QStringLiteral("$1,000,000.01")},
        {"new card priced NaN", nothing, new_card([](CardDraft &d) { d.current_value = std::nan(""); }),
         QStringLiteral("current_value"), QStringLiteral("not a number"), true},
        {"new card priced infinity", nothing,
         new_card([](CardDraft &d) { d.sticker_price = std::numeric_limits<double>::infinity(); }),
         QStringLiteral("sticker_price"), QStringLiteral("infinity"), true},
        {"new card graded 99", nothing, new_card([](CardDraft &d) { d.psa = {graded(99, 1, 5.0)}; }),
         QStringLiteral("psa_entries[0].grade"), QStringLiteral("99 is out of bounds: PSA grades run from 1 to 10")},
        {"new graded line of -3 copies", nothing, new_card([](CardDraft &d) { d.psa = {graded(9, -3, 5.0)}; }),
         QStringLiteral("psa_entries[0].quantity"), QStringLiteral("PSA 9 -3")},
        {"new variant of -9 copies", nothing,
         new_card([](CardDraft &d) { d.variants = {variant_row(QStringLiteral("Bulk"), -9)}; }),
         QStringLiteral("variants[0].quantity"), QStringLiteral("'Bulk' -9")},
        {"new variant priced below 0", nothing,
         new_card([](CardDraft &d) { d.variants = {variant_row(QStringLiteral("Foil"), 1, 1.0, -0.5)}; }),
         QStringLiteral("variants[0].sticker_price"), QStringLiteral("-$0.50")},
        // PostgreSQL cannot index a name this long (it answered 500); SQLite stored it.
        {"new card named with 5,000 characters", nothing,
         new_card([](CardDraft &d) { d.name = QString(5'000, QChar(0x00e9)); }), QStringLiteral("name"),
         QStringLiteral("has 5,000 characters; at most 200 are kept")},
        {"new card number one character too long", nothing,
         new_card([too_long_label](CardDraft &d) { d.card_number = too_long_label; }), QStringLiteral("card_number"),
         QStringLiteral("101 characters")},
        // The editor's changes.
        {"edited quantity one too many", nothing, edited_g([](CardDraft &d) { d.quantity = 10'001; }),
         QStringLiteral("quantity"), QStringLiteral("10,001")},
        {"edited graded line of grade 11", nothing, edited_g([](CardDraft &d) { d.psa << graded(11, 1); }),
         QStringLiteral("psa_entries[10].grade"), QStringLiteral("11")},
        {"edited variant renamed too long", nothing,
         edited_g([too_long_label](CardDraft &d) { d.variants[0].name = too_long_label; }),
         QStringLiteral("variants[0].name"), QStringLiteral("101 characters")},
        // Tiles.
        {"quantity one too many", nothing, [](InventoryBackend &b, const Shop &s) { b.set_quantity(s.g, 1, 10'001); },
         QStringLiteral("quantity"), QStringLiteral("10,001")},
        {"quantity below 0", nothing, [](InventoryBackend &b, const Shop &s) { b.set_quantity(s.g, 1, -1); },
         QStringLiteral("quantity"), QStringLiteral("-1"), true},
        {"price below 0", nothing, [](InventoryBackend &b, const Shop &s) { b.set_price(s.g, 12.0, -0.01); },
         QStringLiteral("current_value"), QStringLiteral("-$0.01")},
        {"hold onto a full 'On Hold' line",
         [](InventoryBackend &b, const Shop &s) {
             const Card shown = *b.get_card(s.a);
             CardDraft d = draft_of(shown);
             // The setup stores an On Hold line already at 10,000, so holding one more copy would
             // make 10,001.
             d.variants << variant_row(ON_HOLD_VARIANT, 10'000);
             b.save_card(shown, draft_of(shown), d);
         },
         [](InventoryBackend &b, const Shop &s) { b.hold_one_copy(s.a); }, QStringLiteral("quantity"),
         QStringLiteral("10,001")},
        // Prices.
        {"graded price of grade 11", nothing,
         [](InventoryBackend &b, const Shop &s) { b.apply_prices(s.g, {{graded_price(11, 5.0)}, {}}); },
         QStringLiteral("lines[0].psa_grade"), QStringLiteral("11")},
        {"variant price below 0", nothing,
         [](InventoryBackend &b, const Shop &s) {
             b.apply_prices(s.g, {{variant_price(QStringLiteral("Stamped"), -1.0)}, {}});
         },
         QStringLiteral("lines[0].current_price"), QStringLiteral("-$1.00")},
        {"market price below 0", nothing,
         [](InventoryBackend &b, const Shop &s) { b.save_market_prices({{s.a, -3.0}, {s.g, 13.0}}); },
         QStringLiteral("current_value"), QStringLiteral("-$3.00")},
        // Deals: the line, and what a buy would leave.
        {"buy of 2,147,483,647 copies", nothing, dealt(DealMode::Buy, raw(QStringLiteral("a"), 2'147'483'647)),
         QStringLiteral("lines[0].quantity"), QStringLiteral("2,147,483,647")},
        {"buy past the most by one", nothing, dealt(DealMode::Buy, raw(QStringLiteral("a"), 9'998)),
         QStringLiteral("lines[0].quantity"),
         QStringLiteral("Buying 9,998 of 'Abra' would make 10,001 copies; a stock line holds at most 10,000.")},
        {"buy of one onto 2,147,483,647 copies",
         [this](InventoryBackend &, const Shop &s) { m_target->store_plain_quantity(s.a, 2'147'483'647); },
         dealt(DealMode::Buy, raw(QStringLiteral("a"), 1)), QStringLiteral("lines[0].quantity"),
         QStringLiteral("would make 2,147,483,648 copies")},
        {"graded buy past the most", nothing, dealt(DealMode::Buy, psa(QStringLiteral("g"), 10, 10'000, 50.0)),
         QStringLiteral("lines[0].quantity"), QStringLiteral("PSA 10 of 'Gengar' would make 10,001")},
        {"variant buy past the most", nothing,
         dealt(DealMode::Buy, variant(QStringLiteral("g"), QStringLiteral("Stamped"), 10'000, 8.0)),
         QStringLiteral("lines[0].quantity"), QStringLiteral("'Stamped' of 'Gengar' would make 10,001")},
        {"deal line priced below 0", nothing, dealt(DealMode::Sell, raw(QStringLiteral("a"), 1, -5.0)),
         QStringLiteral("lines[0].base_price"), QStringLiteral("-$5.00")},
        {"deal line of grade 99", nothing, dealt(DealMode::Buy, psa(QStringLiteral("a"), 99, 1, 5.0)),
         QStringLiteral("lines[0].psa_grade"), QStringLiteral("99")},
        // The import: the whole file or nothing, the row named.
        {"import row of -5 copies", nothing,
         [](InventoryBackend &b, const Shop &) {
             // The first row is valid and the second refuses the whole file, so neither is stored.
             b.bulk_create_cards({import_row(QStringLiteral("imp-1"), 1), import_row(QStringLiteral("imp-2"), -5)});
         },
         QStringLiteral("cards[1].quantity"), QStringLiteral("Row 2 (card 'imp-2'): the quantity -5")},
        {"import row priced below 0", nothing,
         [](InventoryBackend &b, const Shop &) {
             b.bulk_create_cards({import_row(QStringLiteral("imp-1"), 1, -2.0)});
         },
         QStringLiteral("cards[0].current_value"), QStringLiteral("Row 1 (card 'imp-1'): the current price -$2.00")},
        {"import row with a uuid too long", nothing,
         [](InventoryBackend &b, const Shop &) {
             ImportCardRow row = import_row(QStringLiteral("imp-1"), 1);
             row.uuid = QString(37, QLatin1Char('a'));
             b.bulk_create_cards({row});
         },
         QStringLiteral("cards[0].uuid"), QStringLiteral("37 characters; at most 36")},
        {"import row with a stored card's uuid",
         [](InventoryBackend &b, const Shop &) { b.bulk_create_cards({import_row_with_uuid(QStringLiteral("imp-0"), kUuid1)}); },
         [](InventoryBackend &b, const Shop &) {
             // The setup stored imp-0 with kUuid1, so a new row giving that uuid is refused with a
             // message naming the stored card.
             b.bulk_create_cards({import_row(QStringLiteral("imp-1"), 1), import_row_with_uuid(QStringLiteral("imp-2"), kUuid1)});
         },
         QStringLiteral("cards[1].uuid"),
         QStringLiteral("Row 2 (card 'imp-2'): the uuid '%1' belongs to the stored card 'imp-0'.").arg(kUuid1)},
        {"import rows sharing a uuid", nothing,
         [](InventoryBackend &b, const Shop &) {
             b.bulk_create_cards({import_row_with_uuid(QStringLiteral("imp-1"), kUuid2),
                                  import_row_with_uuid(QStringLiteral("imp-2"), kUuid2)});
         },
         QStringLiteral("cards[1].uuid"),
         QStringLiteral("Row 2 (card 'imp-2'): the uuid '%1' is also given to card 'imp-1'.").arg(kUuid2)},
        // Held lists and sets.
        {"held list with a name too long", nothing,
         [too_long](InventoryBackend &b, const Shop &) {
             HeldSession h;
             h.name = too_long;
             b.save_hold(h);
         },
         QStringLiteral("name"), QStringLiteral("201 characters")},
        {"held line of one copy too many", nothing,
         [](InventoryBackend &b, const Shop &s) {
             HeldSession h;
             h.name = QStringLiteral("Sam");
             HeldSessionItem item;
             item.card_id = s.a;
             item.quantity = 10'001;
             h.items = {item};
             b.save_hold(h);
         },
         QStringLiteral("items[0].quantity"), QStringLiteral("10,001")},
        {"set name too long", nothing,
         [too_long](InventoryBackend &b, const Shop &) {
             Set set;
             set.set_id = QStringLiteral("sv9");
             set.set_name = too_long;
             b.create_set(set);
         },
         QStringLiteral("set_name"), QStringLiteral("201 characters")},
    };
    // sql_only rows are added for the two SQL backends only.
    for (const char *backend : kBackends)
        for (const Case &c : cases)
            if (!c.sql_only || !QByteArray(backend).startsWith("server-"))
                QTest::addRow("%s: %s", backend, c.name)
                    << QString::fromLatin1(backend) << c.setup << c.call << c.field << c.says;
}

// One set of bounds, in both modes and through the server: a value out of
// them is refused naming its field, and nothing of the unit is written.
void TestInventoryBackend::values_out_of_bounds_are_refused()
{
    QFETCH(ShopCall, setup);
    QFETCH(ShopCall, call);
    QFETCH(QString, field);
    QFETCH(QString, says);
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);
    // setup runs before the state is taken, so only the call itself has to leave it unchanged.
    setup(b, shop);
    const QStringList before = shop_state(b, shop);
    // Sets are counted on their own, since shop_state leaves them out and one case tries to create
    // a set.
    const qsizetype sets = b.sets_for_sync(QStringLiteral("all")).size();

    QString refusal = QStringLiteral("(nothing thrown)");
    try {
        call(b, shop);
    } catch (const BackendError &e) {
        refusal = bound_refusal(e);
        if (e.kind == BackendError::Kind::Refused)
            QVERIFY2(!e.title.isEmpty(), "a refusal has the flow's title");
    }
    // The text must open with the field and ": ", as bound_refusal gives it for a refusal naming a
    // field, and must contain the expected fragment.
    QVERIFY2(refusal.startsWith(field + QStringLiteral(": ")) && refusal.contains(says), qPrintable(refusal));
    QCOMPARE(shop_state(b, shop), before);
    QCOMPARE(b.sets_for_sync(QStringLiteral("all")).size(), sets);
}

// ---------------------------------------------------------------- bulk import

// A large insert tells how far it got as it writes, and a stop from the
// listener stores nothing; the server takes the rows in one request and
// tells nothing. Stored uuids can be looked up first where the data source
// can say.
void TestInventoryBackend::bulk_insert_tells_progress()
{
    CONTRACT_BACKEND(b);
    // SQL backends report progress and can be stopped from the listener; the server backend sends
    // all rows at once and reports nothing.
    const bool local = !backend.startsWith(QLatin1String("server-"));
    m_target->add_set(kSetId, QStringLiteral("Base"));
    QList<ImportCardRow> rows;
    // 1200 rows, bulk-0001 to bulk-1200, padded to four digits.
    for (int i = 1; i <= 1200; ++i)
        rows << import_row(QStringLiteral("bulk-%1").arg(i, 4, 10, QLatin1Char('0')), 1);
    // The eighth row carries kUuid1 for the lookup at the end.
    rows[7].uuid = kUuid1;

    int calls = 0;
    try {
        // The listener throws on its first call. For an SQL backend that must stop the import and
        // store nothing; through the server the listener is never called.
        b.bulk_create_cards_reporting(rows, [&calls](qsizetype, qsizetype) {
            if (++calls == 1)
                throw BackendError::refused(QStringLiteral("Import cancelled"), QStringLiteral("Nothing was imported."));
        });
        // Reaching this line means nothing was thrown, which only the server backend may do.
        QVERIFY(!local);
    } catch (const BackendError &e) {
        QVERIFY(local);
        QCOMPARE(error_text(e), QStringLiteral("refused: Import cancelled / Nothing was imported."));
        // The stopped run stored neither the first row, nor the last row, nor the uuid.
        QVERIFY(b.existing_card_ids({rows.first().id, rows.last().id}).isEmpty());
        QVERIFY(b.cards_with_uuids({kUuid1}).isEmpty());

        QList<qsizetype> told;
        // The second run reports at least three times, in rising order, ending at 1200 of 1200.
        const BulkCreateResult result = b.bulk_create_cards_reporting(rows, [&told](qsizetype written, qsizetype total) {
            QCOMPARE(total, qsizetype(1200));
            told << written;
        });
        QCOMPARE(result.inserted, 1200);
        QVERIFY2(told.size() >= 3 && told.constLast() == 1200 && std::is_sorted(told.cbegin(), told.cend()),
                 qPrintable(QString::number(told.size())));
    }
    QVERIFY(b.get_card(rows.first().id) && b.get_card(rows.last().id));
    // Only the SQL backends map kUuid1 to its row; through the server the expected map is empty,
    // and kUuid2 is never given to any row.
    const QHash<QString, QString> owners = b.cards_with_uuids({kUuid1, kUuid2});
    QHash<QString, QString> expected;
    if (local)
        expected.insert(kUuid1, rows[7].id);
    QCOMPARE(owners, expected);
    // The first listener ran once for SQL and never for the server.
    QCOMPARE(calls, local ? 1 : 0);
}

// ---------------------------------------------------------------- held lists

void TestInventoryBackend::held_lists()
{
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);

    HeldSession sam;
    sam.name = QStringLiteral("Sam");
    sam.mode = DealMode::Sell;
    sam.note = QStringLiteral("back at 5");
    HeldSessionItem plain;
    plain.card_id = shop.a;
    plain.card_name = QStringLiteral("stale name"); // the stored card's values win
    plain.set_id = QStringLiteral("old");
    plain.quantity = 2;
    plain.base_price = 4.0;
    plain.price_source_label = QStringLiteral("Sticker");
    HeldSessionItem slab;
    slab.card_id = shop.g;
    slab.line_kind = LineKind::Psa;
    slab.psa_grade = 10;
    slab.condition_label = QStringLiteral("LP");
    slab.condition_multiplier = 0.8;
    slab.base_price = 55.0;
    slab.label_suffix = QStringLiteral("PSA 10");
    HeldSessionItem sleeves;
    sleeves.line_kind = LineKind::Custom;
    sleeves.card_name = QStringLiteral("Sleeves");
    sleeves.quantity = 3;
    sleeves.base_price = 1.5;
    sam.items = {plain, slab, sleeves};
    // save_hold returns the new list's id; the second list gets a different one.
    const qint64 sam_id = b.save_hold(sam);

    HeldSession kim;
    kim.name = QStringLiteral("Kim");
    kim.mode = DealMode::Buy;
    const qint64 kim_id = b.save_hold(kim);
    QVERIFY(sam_id != kim_id);

    // Listed newest first, as headers only, with no items.
    const QList<HeldSession> listed = b.list_holds();
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed[0].id, std::optional<qint64>(kim_id));
    QCOMPARE(listed[1].id, std::optional<qint64>(sam_id));
    QCOMPARE(listed[1].name, QStringLiteral("Sam"));
    QCOMPARE(listed[1].note, std::optional<QString>(QStringLiteral("back at 5")));
    QCOMPARE(listed[0].mode, DealMode::Buy);
    QVERIFY(listed[0].items.isEmpty() && listed[1].items.isEmpty());

    // get_hold fills in the items, taking name, set and number from the stored card in place of
    // the stale values that were saved.
    const std::optional<HeldSession> got = b.get_hold(sam_id);
    QVERIFY(got);
    QCOMPARE(got->mode, DealMode::Sell);
    QCOMPARE(got->items.size(), 3);
    const HeldSessionItem &first = got->items[0];
    QCOMPARE(first.card_id, std::optional<QString>(shop.a));
    QCOMPARE(first.card_name, std::optional<QString>(QStringLiteral("Abra")));
    QCOMPARE(first.set_id, std::optional<QString>(kSetId));
    QCOMPARE(first.card_number, std::optional<QString>(QStringLiteral("1")));
    QCOMPARE(first.quantity, 2);
    QCOMPARE(first.base_price, 4.0);
    QCOMPARE(first.price_source_label, std::optional<QString>(QStringLiteral("Sticker")));
    const HeldSessionItem &second = got->items[1];
    QCOMPARE(second.card_name, std::optional<QString>(QStringLiteral("Gengar")));
    QCOMPARE(second.card_number, std::optional<QString>(QStringLiteral("7")));
    QCOMPARE(second.line_kind, LineKind::Psa);
    QCOMPARE(second.psa_grade, std::optional<int>(10));
    QCOMPARE(second.condition_label, QStringLiteral("LP"));
    QCOMPARE(second.condition_multiplier, 0.8);
    QCOMPARE(second.label_suffix, std::optional<QString>(QStringLiteral("PSA 10")));
    const HeldSessionItem &third = got->items[2];
    // The custom line has no card id and keeps its own name.
    QVERIFY(!third.card_id);
    QCOMPARE(third.line_kind, LineKind::Custom);
    QCOMPARE(third.card_name, std::optional<QString>(QStringLiteral("Sleeves")));
    QCOMPARE(third.quantity, 3);

    // A card on a parked list stays, in every mode, until the list lets go of it.
    QString refused;
    try {
        // A card that a held list names cannot be deleted, and the list keeps all its items.
        b.delete_card(shop.a);
    } catch (const BackendError &e) {
        refused = error_text(e);
    }
    QVERIFY2(refused.startsWith(QStringLiteral("refused: Card not deleted / The card is on a held list")),
             qPrintable(refused));
    QVERIFY(b.get_card(shop.a).has_value());
    QCOMPARE(b.get_hold(sam_id)->items.size(), sam.items.size());

    // Deleting a list reports true once, then false once it is already gone.
    QVERIFY(b.delete_hold(sam_id));
    QVERIFY(!b.get_hold(sam_id));
    QVERIFY(!b.delete_hold(sam_id));
    const QList<HeldSession> left = b.list_holds();
    QCOMPARE(left.size(), 1);
    QCOMPARE(left[0].name, QStringLiteral("Kim"));
    // Holding a list moves no stock.
    QCOMPARE(stored_text(b, shop.a), QStringLiteral("Abra #1 qty=3 cur=3.5 stk=4"));
}

// ---------------------------------------------------------------- reads

void TestInventoryBackend::load_card_page_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<CardListFilter>("filter");
    QTest::addColumn<int>("page_size");
    QTest::addColumn<int>("page_index");
    QTest::addColumn<bool>("want_count");
    QTest::addColumn<int>("shown_page");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<qint64>("count"); // -1: not counted

    CardListFilter alpha;
    alpha.sort_mode = QStringLiteral("alpha");
    CardListFilter in_stock = alpha;
    in_stock.in_stock_only = true;
    CardListFilter by_name = alpha;
    // Upper-case GEN must match by name in any letter case.
    by_name.name_term = QStringLiteral("GEN");
    CardListFilter nothing = alpha;
    nothing.name_term = QStringLiteral("zzz");

    struct Case {
        const char *name;
        CardListFilter filter;
        int page_size, page_index;
        bool want_count;
        int shown_page;
        QStringList names;
        qint64 count;
    };
    // With known_count 3 and pages of 2 there are two pages, so a request for index 7 is answered
    // with index 1, holding the third card alone. The in-stock filter leaves out z, which has no
    // plain copies.
    const QList<Case> cases = {
        // A new count starts the list over at its first page.
        {"counted", alpha, 2, 1, true, 0, {QStringLiteral("Abra"), QStringLiteral("Gengar")}, 3},
        {"past the end shows the last page", alpha, 2, 7, false, 1, {QStringLiteral("Zubat")}, -1},
        {"in stock only", in_stock, 25, 0, true, 0, {QStringLiteral("Abra"), QStringLiteral("Gengar")}, 2},
        {"name in any letter case", by_name, 25, 0, true, 0, {QStringLiteral("Gengar")}, 1},
        {"nothing matches", nothing, 25, 0, true, 0, {}, 0},
    };
    for (const char *backend : kBackends)
        for (const Case &c : cases)
            QTest::addRow("%s: %s", backend, c.name) << QString::fromLatin1(backend) << c.filter << c.page_size
                                                     << c.page_index << c.want_count << c.shown_page << c.names
                                                     << c.count;
}

void TestInventoryBackend::load_card_page()
{
    QFETCH(CardListFilter, filter);
    QFETCH(int, page_size);
    QFETCH(int, page_index);
    QFETCH(bool, want_count);
    QFETCH(int, shown_page);
    QFETCH(QStringList, names);
    QFETCH(qint64, count);
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);
    // One plain copy of a goes on hold, giving a the roll-ups 0 graded, 1 variant and 1 on hold.
    b.hold_one_copy(shop.a);

    CardPageRequest req;
    req.filter = filter;
    req.page_size = page_size;
    req.page_index = page_index;
    req.want_count = want_count;
    // The uncounted rows page against this count: 3 cards at 2 to a page make index 1 the last
    // page.
    req.known_count = 3;
    // Cost is measured around the single page call only.
    m_target->reset_cost();
    const CardPage page = b.load_card_page(req);
    const qint64 cost = m_target->cost();

    QStringList shown;
    for (const Card &c : page.cards)
        shown << c.name;
    QCOMPARE(shown, names);
    QCOMPARE(page.page_index, shown_page);
    QCOMPARE(page.matching_count, count < 0 ? std::nullopt : std::optional<qint64>(count));
    // An empty page may skip the roll-ups and cost less than the budget; a non-empty page must
    // cost exactly the budget, which is 4 queries when counted on SQL.
    if (page.cards.isEmpty())
        QVERIFY2(cost <= m_target->page_budget(want_count), qPrintable(QString::number(cost)));
    else
        QCOMPARE(cost, m_target->page_budget(want_count));

    // The roll-ups of each card on the page; a card without lines may be left out.
    const QHash<QString, std::tuple<int, int, int>> stock = {
        {shop.a, {0, 1, 1}}, {shop.g, {3, 2, 0}}, {shop.z, {0, 0, 0}}};
    // value() gives a default breakdown for a card left out of page.stock. The tuples are graded,
    // variant and on-hold copies; g's are 2 + 1 graded and two variants.
    for (const Card &c : page.cards) {
        const CardStockBreakdown s = page.stock.value(c.id);
        QCOMPARE(std::make_tuple(s.graded, s.variant, s.on_hold), stock.value(c.id));
    }

    // A page card gets its lines on demand.
    for (Card c : page.cards) {
        // Only g has lines to load; once loaded, its text must equal what get_card gives.
        if (c.id != shop.g)
            continue;
        b.load_card_relations(c);
        QCOMPARE(stock_text(c), stored_text(b, shop.g));
    }
}

void TestInventoryBackend::price_history_filters_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<LineKind>("kind");
    QTest::addColumn<std::optional<int>>("grade");
    QTest::addColumn<std::optional<QString>>("variant_name");
    QTest::addColumn<QStringList>("notes");

    const std::optional<int> no_grade;
    const std::optional<QString> no_name;
    const QString sold = QStringLiteral("Full 100% | cond=NM | base_price=50.00");
    // The notes expected, oldest first. A graded query needs a grade, and a variant query needs an
    // exact name; otherwise nothing comes back.
    const QList<std::tuple<const char *, LineKind, std::optional<int>, std::optional<QString>, QStringList>> cases = {
        {"plain line, oldest first", LineKind::Raw, no_grade, no_name, {QStringLiteral("r1"), QStringLiteral("r2")}},
        {"one grade, prices and sales", LineKind::Psa, 9, no_name, {QStringLiteral("p9"), sold}},
        {"another grade", LineKind::Psa, 10, no_name, {QStringLiteral("p10")}},
        {"graded without a grade", LineKind::Psa, no_grade, no_name, {}},
        {"one variant", LineKind::Variant, no_grade, QStringLiteral("Stamped"), {QStringLiteral("vs")}},
        {"variant names are exact", LineKind::Variant, no_grade, QStringLiteral("stamped"), {}},
        {"variant without a name", LineKind::Variant, no_grade, no_name, {}},
    };
    for (const char *backend : kBackends)
        for (const auto &[name, kind, grade, variant_name, notes] : cases)
            QTest::addRow("%s: %s", backend, name)
                << QString::fromLatin1(backend) << kind << grade << variant_name << notes;
}

void TestInventoryBackend::price_history_filters()
{
    QFETCH(LineKind, kind);
    QFETCH(std::optional<int>, grade);
    QFETCH(std::optional<QString>, variant_name);
    QFETCH(QStringList, notes);
    CONTRACT_BACKEND(b);
    const Shop shop = seed_shop(*m_target, b);
    // Price updates and a sale on g write r1 then r2 on the plain line, p9 then the sale note on
    // grade 9, then p10, vs and vr. The row written on a checks that another card's history never
    // shows.
    b.apply_prices(shop.g, {{logged(price_line(LineKind::Raw, 12.5), QStringLiteral("r1")),
                             logged(graded_price(9, 45.0), QStringLiteral("p9")),
                             logged(graded_price(10, 51.0), QStringLiteral("p10")),
                             logged(variant_price(QStringLiteral("Stamped"), 8.5), QStringLiteral("vs")),
                             logged(variant_price(QStringLiteral("Reverse"), 3.5), QStringLiteral("vr"))},
                            {}});
    b.apply_prices(shop.g, {{logged(price_line(LineKind::Raw, 13.0), QStringLiteral("r2"))}, {}});
    b.commit_deal(deal(DealMode::Sell, {psa(QStringLiteral("g"), 9, 1, 50.0)}, shop));
    // Another card's rows never show.
    b.apply_prices(shop.a, {{logged(price_line(LineKind::Raw, 4.0), QStringLiteral("other card"))}, {}});

    QStringList got;
    // Every row returned must belong to g and to the kind asked for.
    for (const CardPriceHistory &row : b.price_history(shop.g, kind, grade, variant_name)) {
        QCOMPARE(row.card_id, shop.g);
        QCOMPARE(row.line_kind, kind);
        got << row.note.value_or(QString());
    }
    QCOMPARE(got, notes);
    // An unknown card gives an empty list, not an error.
    QVERIFY(b.price_history(QStringLiteral("no-such-card"), kind, grade, variant_name).isEmpty());
}

QTEST_GUILESS_MAIN(TestInventoryBackend)
#include "test_inventory_backend.moc"
