/*
 * Checks the deal journal and the store-credit ledger through SqlInventoryBackend, on SQLite and,
 * where the server is ready, on PostgreSQL. Most cases build a fresh database with `fresh`, commit
 * deals made by the `line`, `custom` and `request` helpers, then read them back with get_deal,
 * search_deals, price_history and the ledger. Returns are built from a stored JournalDeal with
 * `give_back` or `void_of`. Two PostgreSQL cases race two connections through `contend_with_held`:
 * one transaction holds its locks until a second session is seen waiting on them. Other cases drop
 * tables to rebuild an older schema and check that it is brought up to date.
 */
#include "services/deal_journal.h"

#include "core/money.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "services/deal_processing.h"
#include "services/csv_import.h"
#include "services/customers.h"
#include "services/sql_inventory_backend.h"

#include "support/pg_env.h"
#include "support/store_credit.h"
#include "support/test_databases.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

using namespace torva;
using torva::test::add_backends;
using torva::test::customer_draft;

namespace {

// Builds one deal line for a card, always graded "NM" with a "Sticker" price source; the kind
// defaults to a raw card.
DealLineInput line(const QString &card_id, int qty, double price, LineKind kind = LineKind::Raw)
{
    DealLineInput in;
    in.line_kind = kind;
    in.card_id = card_id;
    in.quantity = qty;
    in.base_price = price;
    in.condition_label = QStringLiteral("NM");
    in.price_source = QStringLiteral("Sticker");
    return in;
}

// A custom line has no card id, so it carries its name in variant_name instead.
DealLineInput custom(const QString &name, int qty, double price)
{
    DealLineInput in = line(QString(), qty, price, LineKind::Custom);
    in.variant_name = name;
    in.price_source = QStringLiteral("Custom");
    return in;
}

// Each call draws a new deal_id, so two calls always make two deals, and only a reused request is
// the same deal. A label that deal_rate does not know falls back to a rate of 1.0.
DealRequest request(DealMode mode, const QList<DealLineInput> &lines, const QString &rate_label = QStringLiteral("Full 100%"))
{
    DealRequest r;
    r.deal_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.mode = mode;
    r.rate_label = rate_label;
    r.rate = deal_rate(rate_label).value_or(1.0);
    r.lines = lines;
    r.device_name = QStringLiteral("counter-1");
    return r;
}

// Each call draws a new return_id. A retry has to send the same ReturnRequest object again to be
// recognised as already stored.
ReturnRequest give_back(const JournalDeal &deal, const QList<ReturnLineRequest> &lines)
{
    ReturnRequest r;
    r.return_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.deal_id = deal.id;
    r.lines = lines;
    r.device_name = QStringLiteral("counter-2");
    return r;
}

// Every line of the deal, all of what is left of it.
ReturnRequest void_of(const JournalDeal &deal)
{
    QList<ReturnLineRequest> lines;
    for (const JournalLine &l : deal.lines)
        lines.append({l.line_id, l.returnable(), true});
    return give_back(deal, lines);
}

// How many sessions of the test database wait for another's lock now.
qint64 lock_waiters(Database &watch)
{
    const qint64 waiting =
        watch.scalar(QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                                    "AND wait_event_type = 'Lock'"))
            .toLongLong();
    // Ends the watch connection's read so each poll runs in a transaction of its own and the watch
    // holds nothing open between polls.
    watch.rollback();
    return waiting;
}

// A one-shot signal between threads: once opened it stays open, and `wait` gives up after 30
// seconds, returning false if it was never opened.
class Gate {
public:
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        // Notified after the mutex is released, so woken waiters do not block again on it; the
        // predicate in `wait` covers a notify that comes before the wait.
        m_cv.notify_all();
    }
    bool wait()
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// `hold` runs on a connection of its own whose transaction stays open until
// `contend`, on another thread, waits for one of its locks; then it commits
// and `contend` runs to its end. What went wrong, or empty.
QString contend_with_held(const QString &url, const std::function<void(Database &)> &hold,
                          const std::function<void()> &contend)
{
    Gate held, release;
    QString error;
    // The holder owns its own Database. Its error string is read by the caller only after `held`
    // opens, and the Gate's mutex orders that write before the read.
    std::thread holder([&] {
        try {
            Database conn(url);
            hold(conn);
            held.open();
            release.wait();
            conn.commit();
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
            // Opening `held` on failure too keeps the caller from waiting out the full 30 seconds.
            held.open();
        }
    });
    // Only started once the holder has its locks, so the guard joins it only if it exists.
    std::optional<std::thread> contender;
    // Runs on every return path: opening `release` lets the holder commit, which unblocks the
    // contender, and both are joined before the lambdas' captured references go out of scope.
    const auto join = qScopeGuard([&] {
        release.open();
        holder.join();
        if (contender)
            contender->join();
    });
    if (!held.wait())
        return QStringLiteral("the holding transaction never got going");
    if (!error.isEmpty())
        return error;
    // Started only after `hold` returned, so any lock the contender waits on is one the holder
    // already has.
    contender.emplace(contend);
    Database watch(url);
    const QDeadlineTimer deadline(10000);
    // Polls with no pause until exactly one session of this database waits on a lock, the
    // contender on the holder; after 10 seconds the race counts as not reproduced.
    while (lock_waiters(watch) != 1)
        if (deadline.hasExpired())
            return QStringLiteral("the contender never waited on a lock");
    return QString(); // the guard commits the holder and joins both
}

} // namespace

class TestDealJournal : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    // Each `_data` function that calls add_backends adds one row per backend for the test below
    // it, read back by FRESH_BACKEND.
    void deals_are_numbered_and_kept_data() { add_backends(); }
    void deals_are_numbered_and_kept();
    void a_refused_deal_leaves_no_trace_data() { add_backends(); }
    void a_refused_deal_leaves_no_trace();
    void searching_deals_data();
    void searching_deals();
    void a_sale_and_its_void_net_to_zero_data() { add_backends(); }
    void a_sale_and_its_void_net_to_zero();
    void a_partial_return_and_what_is_refused_data() { add_backends(); }
    void a_partial_return_and_what_is_refused();
    void a_written_off_line_leaves_stock_data() { add_backends(); }
    void a_written_off_line_leaves_stock();
    void a_returned_purchase_needs_its_stock_data() { add_backends(); }
    void a_returned_purchase_needs_its_stock();
    void two_counters_return_the_last_unit();
    void an_old_database_gains_the_journal();
    void a_mixed_day_sums_to_the_balance_data() { add_backends(); }
    void a_mixed_day_sums_to_the_balance();
    void two_counters_spend_the_same_credit();
    void an_old_database_gains_the_ledger_data();
    void an_old_database_gains_the_ledger();
    void the_ledger_exports_as_csv();

private:
    // A new database with cards "a" (3 copies, $4 sticker), "b" (none) and
    // "z" named in another script; the backend over it.
    std::unique_ptr<SqlInventoryBackend> fresh(const QString &backend);
    // Dereferences get_card's result, so the id must name an existing card.
    int quantity(SqlInventoryBackend &b, const QString &id) { return b.get_card(id)->plain_stock(); }

    QTemporaryDir m_dir;
    // Counts SQLite databases so each `fresh` call gets a new file.
    int m_files = 0;
    // URL of the database the last `fresh` call built; the concurrency tests open extra
    // connections on it.
    QString m_url;
    // One PostgreSQL database shared by every postgres row, created once in initTestCase and
    // dropped in cleanupTestCase.
    torva::test::ProgramDatabase m_pg{QStringLiteral("torva_t_journal")};
};

void TestDealJournal::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_pg.create();
}

void TestDealJournal::cleanupTestCase()
{
    m_pg.drop();
}

std::unique_ptr<SqlInventoryBackend> TestDealJournal::fresh(const QString &backend)
{
    if (backend == QLatin1String("sqlite")) {
        // A new file per call, so SQLite rows never share state.
        m_url = QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("journal%1.sqlite").arg(++m_files));
    } else {
        m_url = m_pg.url();
        Database db(m_url);
        // The PostgreSQL database is reused between rows, so its program tables are dropped before
        // init_db builds them again.
        torva::test::drop_program_tables(db);
    }
    Database db(m_url);
    init_db(db);
    Set set;
    set.set_id = QStringLiteral("base1");
    set.set_name = QStringLiteral("Base");
    insert_set(db, set);
    // All three cards share set "base1", number "4", a 4.00 sticker and a 3.50 value; only
    // quantity and name differ.
    for (const auto &[id, name, qty] : {std::tuple{"a", "Charizard ex", 3}, std::tuple{"b", "Pikachu", 0},
                                        std::tuple{"z", "Ünown Ä", 2}}) {
        Card c;
        c.id = QString::fromLatin1(id);
        c.name = QString::fromUtf8(name);
        c.set_id = QStringLiteral("base1");
        c.card_number = QStringLiteral("4");
        c.quantity = qty;
        c.sticker_price = 4.0;
        c.current_value = 3.5;
        insert_card(db, c);
    }
    db.commit();
    return std::make_unique<SqlInventoryBackend>(m_url);
}

// Reads the row's backend name, passes it with the server's readiness to TORVA_REQUIRE_BACKEND,
// then binds a fresh backend to `var`.
#define FRESH_BACKEND(var)                                                                                         \
    QFETCH(QString, backend);                                                                                      \
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());                                                                  \
    const std::unique_ptr<SqlInventoryBackend> var = fresh(backend)

void TestDealJournal::deals_are_numbered_and_kept()
{
    FRESH_BACKEND(b);
    // At "Cash 60%" the sale totals 2 × 4.00 + 1.25 = 9.25, and the test expects a final amount of
    // 5.55, 60% of that.
    b->commit_deal(request(DealMode::Sell,
                           {line(QStringLiteral("a"), 2, 4.0), custom(QStringLiteral("Sleeves"), 1, 1.25)},
                           QStringLiteral("Cash 60%")));
    // The card's name changes later; the journal keeps it as it was sold.
    b->database().exec(QStringLiteral("UPDATE cards SET name = 'Renamed' WHERE id = 'a'"));
    b->database().commit();
    b->commit_deal(request(DealMode::Buy, {line(QStringLiteral("b"), 1, 2.0)}));

    // An empty query matches every deal.
    const DealPage page = b->search_deals({});
    QCOMPARE(page.total, 2);
    QCOMPARE(page.items.at(0).number, 2); // newest first
    QCOMPARE(page.items.at(1).number, 1);

    const JournalDeal sale = b->get_deal(QStringLiteral("D-000001"));
    QCOMPARE(deal_number_text(sale.number), QStringLiteral("D-000001"));
    QCOMPARE(sale.kind, QStringLiteral("deal"));
    QCOMPARE(sale.mode, DealMode::Sell);
    QCOMPARE(sale.rate_label, QStringLiteral("Cash 60%"));
    QCOMPARE(sale.device_name, QStringLiteral("counter-1"));
    QCOMPARE(sale.total_price, 9.25);
    QCOMPARE(sale.final_amount, 5.55);
    QVERIFY(qAbs(sale.ts.secsTo(Database::now_utc())) < 60);
    QCOMPARE(sale.lines.size(), 2);
    QCOMPARE(sale.lines.at(0).name, QStringLiteral("Charizard ex"));
    QCOMPARE(sale.lines.at(0).set_id, QStringLiteral("base1"));
    QCOMPARE(sale.lines.at(0).card_number, QStringLiteral("4"));
    QCOMPARE(sale.lines.at(0).quantity, 2);
    QCOMPARE(sale.lines.at(0).line_price, 8.0);
    QCOMPARE(sale.lines.at(1).line_kind, LineKind::Custom);
    // A custom line is journalled with no card id.
    QVERIFY(!sale.lines.at(1).card_id);
    // get_deal takes the deal's id as well as its "D-" number text.
    QCOMPARE(b->get_deal(sale.id).number, 1);

    // A deal sent again after an unknown outcome is not journalled twice.
    DealRequest again = request(DealMode::Sell, {line(QStringLiteral("a"), 1, 4.0)});
    b->commit_deal(again);
    // The first send at the line above is journalled; the repeat reports already_stored, so the
    // count is 3 and not 4.
    QVERIFY(b->commit_deal(again).already_stored);
    QCOMPARE(b->search_deals({}).total, 3);
}

void TestDealJournal::a_refused_deal_leaves_no_trace()
{
    FRESH_BACKEND(b);
    // Nine copies of "a" against a stock of three, so the deal is refused whole.
    QVERIFY_THROWS_EXCEPTION(BackendError, b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("a"), 9, 4.0)})));
    QCOMPARE(b->search_deals({}).total, 0);
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("a"), 1, 4.0)}));
    // The refused deal's number was given back with the rest of it.
    QCOMPARE(b->search_deals({}).items.at(0).number, 1);
}

// Three sales are made: 1 is two "a" at "Cash 60%", so 8.00 × 0.6 = 4.80; 2 is one "z"; 3 is one
// "a" at 7.00. Each row's matches are listed newest first.
void TestDealJournal::searching_deals_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<qint64>>("numbers");
    QTest::newRow("number") << QStringLiteral("D-000002") << QList<qint64>{2};
    QTest::newRow("bare number") << QStringLiteral("3") << QList<qint64>{3};
    QTest::newRow("card name, any case") << QStringLiteral("charizard") << QList<qint64>{3, 1};
    QTest::newRow("card name in another script") << QStringLiteral("ünown ä") << QList<qint64>{2};
    QTest::newRow("final amount") << QStringLiteral("$4.80") << QList<qint64>{1};
    QTest::newRow("nothing") << QStringLiteral("Mewtwo") << QList<qint64>{};
}

void TestDealJournal::searching_deals()
{
    QFETCH(QString, text);
    QFETCH(QList<qint64>, numbers);
    // Search runs on SQLite only, so this case has no backend rows.
    const std::unique_ptr<SqlInventoryBackend> b = fresh(QStringLiteral("sqlite"));
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("a"), 2, 4.0)}, QStringLiteral("Cash 60%")));
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("z"), 1, 4.0)}));
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("a"), 1, 7.0)}));

    DealQuery query;
    query.text = text;
    QList<qint64> found;
    for (const JournalDeal &d : b->search_deals(query).items)
        found.append(d.number);
    QCOMPARE(found, numbers);

    // The date range bounds the same search.
    query.from = Database::now_utc().addSecs(3600);
    QCOMPARE(b->search_deals(query).total, 0);
}

void TestDealJournal::a_sale_and_its_void_net_to_zero()
{
    FRESH_BACKEND(b);
    // At "Member 95%" the sale is 2 × 4.00 + 3.00 = 11.00 before the rate; the void's amounts must
    // be its exact negatives.
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("a"), 2, 4.0), line(QStringLiteral("z"), 1, 3.0)},
                           QStringLiteral("Member 95%")));
    // A bare number finds the deal just as "D-000001" does.
    const JournalDeal sale = b->get_deal(QStringLiteral("1"));
    // Stock of "a" went from 3 to 1.
    QCOMPARE(quantity(*b, QStringLiteral("a")), 1);

    const ReturnOutcome voided = b->return_deal(void_of(sale));
    QVERIFY(!voided.already_stored);
    QCOMPARE(voided.deal.kind, QStringLiteral("return"));
    QCOMPARE(voided.deal.returns_deal_id, sale.id);
    QCOMPARE(voided.deal.returns_number, 1);
    // The return is recorded with a rate label naming the deal it returns.
    QCOMPARE(session_record_of(b->deal_returns(sale.id).at(0)).rate_label, QStringLiteral("Return of D-000001"));
    // A return takes the next number from the same sequence as deals.
    QCOMPARE(voided.deal.number, 2);
    QCOMPARE(voided.deal.final_amount + sale.final_amount, 0.0);
    QCOMPARE(voided.deal.total_price + sale.total_price, 0.0);
    QCOMPARE(quantity(*b, QStringLiteral("a")), 3);
    QCOMPARE(quantity(*b, QStringLiteral("z")), 2);

    const JournalDeal after = b->get_deal(sale.id);
    for (const JournalLine &l : after.lines)
        QCOMPARE(l.returnable(), 0);
    QCOMPARE(b->deal_returns(sale.id).size(), 1);

    // The card's price history ends with the return, adding back the two units sold.
    const QList<CardPriceHistory> history = b->price_history(QStringLiteral("a"), LineKind::Raw, std::nullopt, std::nullopt);
    QCOMPARE(history.last().event_type, QStringLiteral("return"));
    QCOMPARE(history.last().qty_delta, 2);
    QVERIFY2(history.last().note.value_or(QString()).startsWith(QStringLiteral("Return of D-000001")),
             qPrintable(history.last().note.value_or(QString())));

    // Nothing is left to return.
    QVERIFY_THROWS_EXCEPTION(BackendError, b->return_deal(void_of(sale)));
}

void TestDealJournal::a_partial_return_and_what_is_refused()
{
    FRESH_BACKEND(b);
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("a"), 2, 4.0), line(QStringLiteral("z"), 2, 3.0),
                                            custom(QStringLiteral("Sleeves"), 1, 2.0)}));
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("a"), 1, 4.0)}));
    const JournalDeal sale = b->get_deal(QStringLiteral("1"));
    const JournalDeal other = b->get_deal(QStringLiteral("2"));
    // The second line of the sale is "z", two units at 3.00.
    const qint64 z_line = sale.lines.at(1).line_id;

    // One of the two "z" units back, restocked: 1 × 3.00 refunded, stock 2 − 2 + 1 = 1.
    const ReturnRequest one = give_back(sale, {{z_line, 1, true}});
    const ReturnOutcome done = b->return_deal(one);
    QCOMPARE(done.deal.total_price, -3.0);
    QCOMPARE(done.deal.final_amount, -3.0);
    QCOMPARE(quantity(*b, QStringLiteral("z")), 1);
    QCOMPARE(b->get_deal(sale.id).lines.at(1).returned_quantity, 1);

    // Sent again: the stored return, nothing applied twice.
    const ReturnOutcome retried = b->return_deal(one);
    QVERIFY(retried.already_stored);
    QCOMPARE(retried.deal.number, done.deal.number);
    QCOMPARE(quantity(*b, QStringLiteral("z")), 1);

    struct Bad {
        const char *name;
        ReturnRequest request;
        BackendError::Kind kind;
    };
    // Each request below must throw BackendError of the given kind. After the loop, stock,
    // returned quantity and the deal count must be what they were.
    const QList<Bad> bad = {
        {"more than is left", give_back(sale, {{z_line, 2, true}}), BackendError::Kind::Refused},
        {"a line of another deal", give_back(sale, {{other.lines.at(0).line_id, 1, true}}), BackendError::Kind::Refused},
        {"no lines", give_back(sale, {}), BackendError::Kind::Refused},
        {"a negative quantity", give_back(sale, {{z_line, -1, true}}), BackendError::Kind::Refused},
        {"a line twice", give_back(sale, {{z_line, 1, true}, {z_line, 1, true}}), BackendError::Kind::Refused},
        {"an unknown deal", [&] { ReturnRequest r = give_back(sale, {{z_line, 1, true}}); r.deal_id = QStringLiteral("D-000099"); return r; }(),
         BackendError::Kind::NotFound},
        {"a return of a return", give_back(done.deal, {{done.deal.lines.at(0).line_id, 1, true}}),
         BackendError::Kind::Refused},
    };
    for (const Bad &c : bad) {
        try {
            b->return_deal(c.request);
            QFAIL(c.name);
        } catch (const BackendError &e) {
            QVERIFY2(e.kind == c.kind, c.name);
        }
    }
    QCOMPARE(quantity(*b, QStringLiteral("z")), 1);
    QCOMPARE(b->get_deal(sale.id).lines.at(1).returned_quantity, 1);
    // Two sales and one return; no refused request left a deal.
    QCOMPARE(b->search_deals({}).total, 3);
}

void TestDealJournal::a_written_off_line_leaves_stock()
{
    FRESH_BACKEND(b);
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("a"), 2, 4.0)}));
    const JournalDeal sale = b->get_deal(QStringLiteral("1"));
    // Not restocked: 4.00 is still refunded, but "a" stays at 3 − 2 = 1 and the history row adds
    // no stock.
    const ReturnOutcome r = b->return_deal(give_back(sale, {{sale.lines.at(0).line_id, 1, false}}));
    QVERIFY(!r.deal.lines.at(0).restock);
    QCOMPARE(r.deal.final_amount, -4.0);
    QCOMPARE(quantity(*b, QStringLiteral("a")), 1);
    const CardPriceHistory last =
        b->price_history(QStringLiteral("a"), LineKind::Raw, std::nullopt, std::nullopt).last();
    QCOMPARE(last.event_type, QStringLiteral("return"));
    QCOMPARE(last.qty_delta, 0);
    QVERIFY(last.note.value_or(QString()).contains(QStringLiteral("written off")));
}

void TestDealJournal::a_returned_purchase_needs_its_stock()
{
    FRESH_BACKEND(b);
    // Buying two "b" takes its stock from 0 to 2, and selling them brings it back to 0.
    b->commit_deal(request(DealMode::Buy, {line(QStringLiteral("b"), 2, 1.0)}));
    const JournalDeal purchase = b->get_deal(QStringLiteral("1"));
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("b"), 2, 4.0)}));
    try {
        // Voiding the purchase would take two "b" out of a stock of zero.
        b->return_deal(void_of(purchase));
        QFAIL("returned stock that was sold");
    } catch (const BackendError &e) {
        QCOMPARE(e.title, QStringLiteral("Not enough quantity"));
    }
    // The refused return marked nothing returned and journalled nothing.
    QCOMPARE(b->get_deal(purchase.id).lines.at(0).returned_quantity, 0);
    QCOMPARE(b->search_deals({}).total, 2);

    // With the stock back, the purchase goes back out and the money nets out.
    b->commit_deal(request(DealMode::Buy, {line(QStringLiteral("b"), 2, 1.0)}));
    // A second buy of two restores the stock, so the void now succeeds. It keeps the Buy mode and
    // nets 2 × 1.00 back out.
    const ReturnOutcome r = b->return_deal(void_of(purchase));
    QCOMPARE(r.deal.mode, DealMode::Buy);
    QCOMPARE(r.deal.final_amount, -2.0);
    QCOMPARE(quantity(*b, QStringLiteral("b")), 0);
}

void TestDealJournal::two_counters_return_the_last_unit()
{
    // Runs only against a PostgreSQL server, since it depends on row locks and pg_stat_activity.
    TORVA_REQUIRE_PG(server);
    Q_UNUSED(server);
    QVERIFY(m_pg.ready());
    // After the sale below, "a" has 2 left.
    const std::unique_ptr<SqlInventoryBackend> b = fresh(QStringLiteral("postgres"));
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("a"), 1, 4.0)}));
    const JournalDeal sale = b->get_deal(QStringLiteral("1"));

    // A applies its return and holds the transaction open; B's return of the
    // same unit must wait on A's locks and then be refused.
    QString b_title;
    bool b_done = false;
    const QString problem = contend_with_held(
        m_url, [&](Database &conn) { journal_return(conn, give_back(sale, {{sale.lines.at(0).line_id, 1, true}})); },
        [&] {
            SqlInventoryBackend other(m_url);
            try {
                other.return_deal(give_back(sale, {{sale.lines.at(0).line_id, 1, true}}));
                b_done = true;
            } catch (const BackendError &e) {
                b_title = e.title;
            }
        });
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(!b_done);
    QCOMPARE(b_title, QStringLiteral("Already returned"));
    // 2 left after the sale plus the one unit A restocked; B added nothing.
    QCOMPARE(quantity(*b, QStringLiteral("a")), 3);
    QCOMPARE(b->get_deal(sale.id).lines.at(0).returned_quantity, 1);
    QCOMPARE(b->deal_returns(sale.id).size(), 1);
}

void TestDealJournal::an_old_database_gains_the_journal()
{
    // A fixed file name in the shared temporary directory.
    const QString url = QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("old.sqlite"));
    {
        Database db(url);
        init_db(db);
        // Leaves a database that has every other table but no journal.
        for (const char *table : {"deal_lines", "deal_counter", "deals"})
            db.exec(QStringLiteral("DROP TABLE %1").arg(QString::fromLatin1(table)));
        Card c;
        c.id = QStringLiteral("kept");
        c.name = QStringLiteral("Kept");
        c.quantity = 1;
        insert_card(db, c);
        db.commit();
        QVERIFY(!relation_exists(db, QStringLiteral("deals")));
        db.rollback();
    }
    Database db(url);
    // init_db on an existing file creates the three missing tables and keeps the card already
    // there.
    init_db(db);
    QVERIFY(relations_exist(db, {QStringLiteral("deals"), QStringLiteral("deal_lines"), QStringLiteral("deal_counter")}));
    db.rollback();
    SqlInventoryBackend b(url);
    QCOMPARE(b.get_card(QStringLiteral("kept"))->name, QStringLiteral("Kept"));
    b.commit_deal(request(DealMode::Sell, {line(QStringLiteral("kept"), 1, 2.0)}));
    QCOMPARE(b.get_deal(QStringLiteral("D-000001")).lines.at(0).name, QStringLiteral("Kept"));
}

// ---------------------------------------------------------------- store credit

namespace {

// A customer with `std::nullopt` credit attaches the deal to the customer without paying any of it
// in credit.
DealRequest with_credit(DealRequest r, const QString &customer_id, std::optional<double> credit)
{
    r.customer_id = customer_id;
    r.credit_amount = credit;
    return r;
}

// Compares balances as two-decimal text so that float noise does not fail the check.
QString balance_text(SqlInventoryBackend &b, const QString &customer_id)
{
    return two_decimals(b.get_customer(customer_id).balance);
}

} // namespace

void TestDealJournal::a_mixed_day_sums_to_the_balance()
{
    FRESH_BACKEND(b);
    const QString ann = b->create_customer(customer_draft(QStringLiteral("Ann"), QString(), true)).id;
    // Ann starts with 20.00 of credit.
    b->adjust_credit(torva::test::adjustment(ann, 20.0));
    // Three Charizard at 5.00, 10.00 of it in credit, at the member price.
    DealRequest member_sale = with_credit(request(DealMode::Sell, {line(QStringLiteral("a"), 3, 5.0)},
                                                  QString::fromLatin1(MEMBER_RATE)),
                                          ann, 10.0);
    // 3 × 5.00 = 15.00 at 95% gives 14.25; 10.00 is credit and 4.25 cash, leaving a balance of
    // 10.00.
    const JournalDeal sale = *b->commit_deal(member_sale).journal;
    QCOMPARE(sale.final_amount, 14.25);
    QCOMPARE(sale.cash_amount, 4.25);
    QCOMPARE(balance_text(*b, ann), QStringLiteral("10.00"));

    // One back, then the other two: the credit goes back in the deal's
    // proportion, the last return taking exactly what is left.
    const ReturnOutcome one = b->return_deal(give_back(sale, {{sale.lines.at(0).line_id, 1, true}}));
    QCOMPARE(one.deal.final_amount, -4.75);
    QCOMPARE(one.deal.credit_amount, -3.33);
    QCOMPARE(one.deal.cash_amount, -1.42);
    QCOMPARE(one.deal.credit_balance_after, 13.33);
    // The rest takes exactly what is left, 10.00 − 3.33 = 6.67 credit and 9.50 − 6.67 = 2.83 cash,
    // so the balance is back at 20.00.
    const ReturnOutcome rest = b->return_deal(void_of(b->get_deal(sale.id)));
    QCOMPARE(rest.deal.credit_amount, -6.67);
    QCOMPARE(rest.deal.cash_amount, -2.83);
    QCOMPARE(balance_text(*b, ann), QStringLiteral("20.00"));

    // A trade-in part in credit, a deal with the customer and no credit, a
    // partly returned trade-in.
    const JournalDeal buy = *b->commit_deal(with_credit(request(DealMode::Buy, {line(QStringLiteral("b"), 4, 2.5)},
                                                                QString::fromLatin1(CREDIT_RATE)),
                                                        ann, 5.0))
                                 .journal;
    QCOMPARE(buy.paid_with, QStringLiteral("credit+cash"));
    QCOMPARE(buy.cash_amount, 2.0);
    const JournalDeal plain =
        *b->commit_deal(with_credit(request(DealMode::Sell, {line(QStringLiteral("z"), 1, 4.0)}), ann, std::nullopt))
             .journal;
    QCOMPARE(plain.customer_id, ann);
    QCOMPARE(plain.paid_with, QStringLiteral("cash"));
    QVERIFY(!plain.credit_balance_after);
    // One of the four traded-in units goes back, taking a quarter of the 5.00 credit, 1.25, off
    // the balance: 23.75.
    b->return_deal(give_back(buy, {{buy.lines.at(0).line_id, 1, true}}));
    // The manual adjustment brings the balance to 23.75 − 0.75 = 23.00.
    b->adjust_credit(torva::test::adjustment(ann, -0.75, QStringLiteral("rounding with the old till")));

    const QList<LedgerEntry> ledger = torva::test::whole_ledger(*b, ann);
    QCOMPARE(torva::test::ledger_sum(ledger), b->get_customer(ann).balance);
    QCOMPARE(balance_text(*b, ann), QStringLiteral("23.00"));
    // Seven entries: the opening 20.00, the credit sale, its two returns, the trade-in, its
    // partial return and the adjustment.
    QCOMPARE(ledger.size(), 7);
    // The journal's credit parts are the ledger's deal entries.
    double from_deals = 0.0;
    for (const LedgerEntry &e : ledger)
        if (e.deal_id) {
            const JournalDeal d = b->get_deal(*e.deal_id);
            // Buys add credit and sells spend it, so each deal entry is the signed credit part of
            // its journal deal.
            from_deals += d.mode == DealMode::Buy ? d.credit_amount : -d.credit_amount;
            QCOMPARE(e.amount, d.mode == DealMode::Buy ? d.credit_amount : -d.credit_amount);
        }
    // −10.00 + 3.33 + 6.67 + 5.00 − 1.25 = 3.75; with the 20.00 opening and −0.75 adjustment, that
    // makes 23.00.
    QCOMPARE(round_half_even(from_deals, 2), 3.75);
}

void TestDealJournal::two_counters_spend_the_same_credit()
{
    TORVA_REQUIRE_PG(server);
    Q_UNUSED(server);
    QVERIFY(m_pg.ready());
    const std::unique_ptr<SqlInventoryBackend> b = fresh(QStringLiteral("postgres"));
    const QString ann = b->create_customer(customer_draft(QStringLiteral("Ann"))).id;
    b->adjust_credit(torva::test::adjustment(ann, 10.0));

    // A spends 8.00 and holds its transaction open; B's deal spending 8.00
    // waits on the customer's row, then is refused whole.
    QString b_error;
    bool b_done = false;
    const QString problem = contend_with_held(
        m_url,
        [&](Database &conn) {
            // The write transaction stays open while the gate is shut, so A's ledger change is
            // uncommitted when B arrives.
            conn.begin_write();
            append_ledger_entry(conn, {QString(), ann, -8.0, QStringLiteral("sale"), std::nullopt, QString(),
                                       QStringLiteral("counter-1"), QString(), false});
        },
        [&] {
            SqlInventoryBackend other(m_url);
            try {
                other.commit_deal(with_credit(request(DealMode::Sell, {line(QStringLiteral("a"), 2, 4.0)}), ann, 8.0));
                b_done = true;
            } catch (const BackendError &e) {
                b_error = e.text;
            }
        });
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(!b_done);
    // B sees the balance after A committed: 10.00 − 8.00 = 2.00.
    QCOMPARE(b_error, QStringLiteral("Not enough store credit: the balance is $2.00."));
    QCOMPARE(quantity(*b, QStringLiteral("a")), 3); // its stock change went with it
    QCOMPARE(b->search_deals({}).total, 0);

    // Counters all at once, each spending 3.00 of the 12.00: exactly four
    // commit and the balance never goes below zero.
    b->adjust_credit(torva::test::adjustment(ann, 10.0));
    constexpr int kCounters = 8;
    std::atomic<int> committed = 0;
    QStringList problems;
    std::mutex problems_lock;
    // Every counter connects first and then all of them send together, so the commits overlap.
    std::latch start(kCounters);
    std::vector<std::thread> counters;
    for (int i = 0; i < kCounters; ++i)
        counters.emplace_back([&] {
            try {
                SqlInventoryBackend counter(m_url);
                start.arrive_and_wait();
                counter.commit_deal(with_credit(request(DealMode::Sell, {custom(QStringLiteral("Sleeves"), 1, 3.0)}),
                                                ann, 3.0));
                ++committed;
            } catch (const BackendError &e) {
                // A credit refusal is an expected outcome; any other error is collected and fails
                // the test.
                if (e.title != QLatin1String("Not enough store credit")) {
                    std::lock_guard lock(problems_lock);
                    problems << e.text;
                }
            }
        });
    for (std::thread &t : counters)
        t.join();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    // 12.00 / 3.00 = 4 deals fit; the other four are refused.
    QCOMPARE(committed.load(), 4);
    QCOMPARE(balance_text(*b, ann), QStringLiteral("0.00"));
    QCOMPARE(torva::test::ledger_sum(torva::test::whole_ledger(*b, ann)), 0.0);
}

void TestDealJournal::an_old_database_gains_the_ledger_data()
{
    add_backends();
}

void TestDealJournal::an_old_database_gains_the_ledger()
{
    FRESH_BACKEND(b);
    {
        // The journal as it was first released, with a deal paid in cash.
        Database &db = b->database();
        for (const char *table : {"credit_ledger", "deal_lines", "deal_counter", "deals", "customers"})
            db.exec(QStringLiteral("DROP TABLE %1").arg(QString::fromLatin1(table)));
        // Recreates `deals` without the credit columns, picking the timestamp type by backend.
        db.exec(QStringLiteral("CREATE TABLE deals (id VARCHAR NOT NULL PRIMARY KEY, number BIGINT NOT NULL UNIQUE, "
                               "kind VARCHAR NOT NULL, returns_deal_id VARCHAR REFERENCES deals (id), created_at %1 "
                               "NOT NULL, device_name VARCHAR, user_email VARCHAR, mode VARCHAR NOT NULL, rate_label "
                               "VARCHAR, total_price FLOAT NOT NULL, final_amount FLOAT NOT NULL, paid_with VARCHAR)")
                    .arg(db.is_sqlite() ? QStringLiteral("DATETIME") : QStringLiteral("TIMESTAMP WITHOUT TIME ZONE")));
        // The timestamp is bound as a parameter so each backend gets its own form.
        db.exec(QStringLiteral("INSERT INTO deals (id, number, kind, created_at, mode, rate_label, total_price, "
                               "final_amount, paid_with) VALUES ('old', 1, 'deal', ?, 'sell', 'Full 100%', 6, 6, 'cash')"),
                {db.timestamp_value(Database::now_utc())});
        db.commit();
        QVERIFY(!column_exists(db, QStringLiteral("deals"), QStringLiteral("credit_amount")));
        db.rollback();
    }
    // Adds the customer and ledger tables the old schema lacks.
    b->create_missing_tables();
    QVERIFY(relations_exist(b->database(), {QStringLiteral("customers"), QStringLiteral("credit_ledger")}));
    b->database().rollback();
    const JournalDeal old = b->get_deal(QStringLiteral("old"));
    QVERIFY(!old.customer_id);
    QCOMPARE(old.credit_amount, 0.0);
    // With no credit recorded, the whole final amount of 6 counts as cash.
    QCOMPARE(old.cash_amount, 6.0);

    const QString ann = b->create_customer(customer_draft(QStringLiteral("Ann"))).id;
    const JournalDeal buy = *b->commit_deal(with_credit(request(DealMode::Buy, {line(QStringLiteral("b"), 1, 2.0)}), ann, 2.0))
                                 .journal;
    // The numbering goes on after the old deal 1, even though `deal_counter` was dropped.
    QCOMPARE(buy.number, 2);
    QCOMPARE(buy.credit_balance_after, 2.0);
}

void TestDealJournal::the_ledger_exports_as_csv()
{
    const QString ann = QStringLiteral("5b0c1d7e-0000-4000-8000-000000000001");
    LedgerEntry plain;
    plain.id = QStringLiteral("e1");
    plain.customer_id = ann;
    plain.amount = 7.0;
    plain.kind = QStringLiteral("trade_in");
    plain.deal_id = QStringLiteral("deal-1");
    plain.ts = QDateTime(QDate(2026, 12, 16), QTime(7, 6, 15), Qt::UTC);
    plain.reason = QStringLiteral("D-000001");
    plain.user_email = QStringLiteral("till@shop.test");
    plain.device_name = QStringLiteral("Counter 1");
    plain.balance_after = 7.0;
    LedgerEntry awkward = plain;
    awkward.id = QStringLiteral("e2");
    awkward.amount = -2.5;
    awkward.kind = QStringLiteral("adjustment");
    awkward.deal_id = std::nullopt;
    // Quotes, a comma, a line break and non-ASCII characters in one field check the writer's
    // escaping and encoding.
    awkward.reason = QStringLiteral("Said \"sorry\", gave 2,50\nback \u2013 Zo\u00eb's binder");
    awkward.balance_after = 4.5;

    const QString path = m_dir.filePath(QStringLiteral("ledger.csv"));
    // Written with `awkward` first; the expected rows below are in the same order, so the writer
    // keeps the given order.
    write_ledger_csv(path, {awkward, plain});
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The header names the ten columns in order and ends in CRLF.
    QVERIFY(bytes.startsWith("id,ts,customer_id,kind,amount,balance_after,deal_id,reason,user_email,device_name\r\n"));
    QVERIFY(bytes.contains(QStringLiteral("Zo\u00eb").toUtf8()));

    // Reading the file back through the CSV import path must give each field as written, the
    // multi-line reason included.
    const CsvTable table = parse_csv(read_csv_file(path));
    QCOMPARE(table.records.size(), 2);
    const QStringList expected[] = {
        {QStringLiteral("e2"), QStringLiteral("2026-12-16T07:06:15Z"), ann, QStringLiteral("adjustment"),
         QStringLiteral("-2.50"), QStringLiteral("4.50"), QString(), awkward.reason, QStringLiteral("till@shop.test"),
         QStringLiteral("Counter 1")},
        {QStringLiteral("e1"), QStringLiteral("2026-12-16T07:06:15Z"), ann, QStringLiteral("trade_in"),
         QStringLiteral("7.00"), QStringLiteral("7.00"), QStringLiteral("deal-1"), QStringLiteral("D-000001"),
         QStringLiteral("till@shop.test"), QStringLiteral("Counter 1")},
    };
    for (int i = 0; i < 2; ++i)
        for (int c = 0; c < expected[i].size(); ++c)
            QCOMPARE(table.value(table.records.at(i), table.headers.at(c)).value_or(QString()), expected[i].at(c));
}

QTEST_GUILESS_MAIN(TestDealJournal)
#include "test_deal_journal.moc"
