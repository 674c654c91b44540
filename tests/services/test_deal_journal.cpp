#include "services/deal_journal.h"

#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "services/deal_processing.h"
#include "services/sql_inventory_backend.h"

#include "support/pg_env.h"
#include "support/test_databases.h"

#include <QScopeGuard>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace torva;
using torva::test::add_backends;

namespace {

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

DealLineInput custom(const QString &name, int qty, double price)
{
    DealLineInput in = line(QString(), qty, price, LineKind::Custom);
    in.variant_name = name;
    in.price_source = QStringLiteral("Custom");
    return in;
}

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

class Gate {
public:
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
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

} // namespace

class TestDealJournal : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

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

private:
    // A new database with cards "a" (3 copies, $4 sticker), "b" (none) and
    // "z" named in another script; the backend over it.
    std::unique_ptr<SqlInventoryBackend> fresh(const QString &backend);
    int quantity(SqlInventoryBackend &b, const QString &id) { return b.get_card(id)->plain_stock(); }

    QTemporaryDir m_dir;
    int m_files = 0;
    QString m_url;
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
        m_url = QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("journal%1.sqlite").arg(++m_files));
    } else {
        m_url = m_pg.url();
        Database db(m_url);
        torva::test::drop_program_tables(db);
    }
    Database db(m_url);
    init_db(db);
    Set set;
    set.set_id = QStringLiteral("base1");
    set.set_name = QStringLiteral("Base");
    insert_set(db, set);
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

#define FRESH_BACKEND(var)                                                                                         \
    QFETCH(QString, backend);                                                                                      \
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());                                                                  \
    const std::unique_ptr<SqlInventoryBackend> var = fresh(backend)

void TestDealJournal::deals_are_numbered_and_kept()
{
    FRESH_BACKEND(b);
    b->commit_deal(request(DealMode::Sell,
                           {line(QStringLiteral("a"), 2, 4.0), custom(QStringLiteral("Sleeves"), 1, 1.25)},
                           QStringLiteral("Cash 60%")));
    // The card's name changes later; the journal keeps it as it was sold.
    b->database().exec(QStringLiteral("UPDATE cards SET name = 'Renamed' WHERE id = 'a'"));
    b->database().commit();
    b->commit_deal(request(DealMode::Buy, {line(QStringLiteral("b"), 1, 2.0)}));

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
    QVERIFY(!sale.lines.at(1).card_id);
    QCOMPARE(b->get_deal(sale.id).number, 1);

    // A deal sent again after an unknown outcome is not journalled twice.
    DealRequest again = request(DealMode::Sell, {line(QStringLiteral("a"), 1, 4.0)});
    b->commit_deal(again);
    QVERIFY(b->commit_deal(again).already_stored);
    QCOMPARE(b->search_deals({}).total, 3);
}

void TestDealJournal::a_refused_deal_leaves_no_trace()
{
    FRESH_BACKEND(b);
    QVERIFY_THROWS_EXCEPTION(BackendError, b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("a"), 9, 4.0)})));
    QCOMPARE(b->search_deals({}).total, 0);
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("a"), 1, 4.0)}));
    // The refused deal's number was given back with the rest of it.
    QCOMPARE(b->search_deals({}).items.at(0).number, 1);
}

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
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("a"), 2, 4.0), line(QStringLiteral("z"), 1, 3.0)},
                           QStringLiteral("Member 95%")));
    const JournalDeal sale = b->get_deal(QStringLiteral("1"));
    QCOMPARE(quantity(*b, QStringLiteral("a")), 1);

    const ReturnOutcome voided = b->return_deal(void_of(sale));
    QVERIFY(!voided.already_stored);
    QCOMPARE(voided.deal.kind, QStringLiteral("return"));
    QCOMPARE(voided.deal.returns_deal_id, sale.id);
    QCOMPARE(voided.deal.returns_number, 1);
    QCOMPARE(session_record_of(b->deal_returns(sale.id).at(0)).rate_label, QStringLiteral("Return of D-000001"));
    QCOMPARE(voided.deal.number, 2);
    QCOMPARE(voided.deal.final_amount + sale.final_amount, 0.0);
    QCOMPARE(voided.deal.total_price + sale.total_price, 0.0);
    QCOMPARE(quantity(*b, QStringLiteral("a")), 3);
    QCOMPARE(quantity(*b, QStringLiteral("z")), 2);

    const JournalDeal after = b->get_deal(sale.id);
    for (const JournalLine &l : after.lines)
        QCOMPARE(l.returnable(), 0);
    QCOMPARE(b->deal_returns(sale.id).size(), 1);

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
    const qint64 z_line = sale.lines.at(1).line_id;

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
    QCOMPARE(b->search_deals({}).total, 3);
}

void TestDealJournal::a_written_off_line_leaves_stock()
{
    FRESH_BACKEND(b);
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("a"), 2, 4.0)}));
    const JournalDeal sale = b->get_deal(QStringLiteral("1"));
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
    b->commit_deal(request(DealMode::Buy, {line(QStringLiteral("b"), 2, 1.0)}));
    const JournalDeal purchase = b->get_deal(QStringLiteral("1"));
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("b"), 2, 4.0)}));
    try {
        b->return_deal(void_of(purchase));
        QFAIL("returned stock that was sold");
    } catch (const BackendError &e) {
        QCOMPARE(e.title, QStringLiteral("Not enough quantity"));
    }
    QCOMPARE(b->get_deal(purchase.id).lines.at(0).returned_quantity, 0);
    QCOMPARE(b->search_deals({}).total, 2);

    // With the stock back, the purchase goes back out and the money nets out.
    b->commit_deal(request(DealMode::Buy, {line(QStringLiteral("b"), 2, 1.0)}));
    const ReturnOutcome r = b->return_deal(void_of(purchase));
    QCOMPARE(r.deal.mode, DealMode::Buy);
    QCOMPARE(r.deal.final_amount, -2.0);
    QCOMPARE(quantity(*b, QStringLiteral("b")), 0);
}

void TestDealJournal::two_counters_return_the_last_unit()
{
    TORVA_REQUIRE_PG(server);
    Q_UNUSED(server);
    QVERIFY(m_pg.ready());
    const std::unique_ptr<SqlInventoryBackend> b = fresh(QStringLiteral("postgres"));
    b->commit_deal(request(DealMode::Sell, {line(QStringLiteral("a"), 1, 4.0)}));
    const JournalDeal sale = b->get_deal(QStringLiteral("1"));

    // A applies its return and holds the transaction open; B's return of the
    // same unit must wait on A's locks and then be refused.
    Gate a_applied, release_a, b_starting;
    QString a_error, b_title;
    bool b_done = false;
    std::thread a([&] {
        try {
            Database conn(m_url);
            journal_return(conn, give_back(sale, {{sale.lines.at(0).line_id, 1, true}}));
            a_applied.open();
            release_a.wait();
            conn.commit();
        } catch (const std::exception &e) {
            a_error = QString::fromUtf8(e.what());
            a_applied.open();
        }
    });
    std::optional<std::thread> second;
    auto join = qScopeGuard([&] {
        release_a.open();
        a.join();
        if (second)
            second->join();
    });
    QVERIFY(a_applied.wait());
    QVERIFY2(a_error.isEmpty(), qPrintable(a_error));
    second.emplace([&] {
        SqlInventoryBackend other(m_url);
        b_starting.open();
        try {
            other.return_deal(give_back(sale, {{sale.lines.at(0).line_id, 1, true}}));
            b_done = true;
        } catch (const BackendError &e) {
            b_title = e.title;
        }
    });
    QVERIFY(b_starting.wait());
    Database watch(m_url);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const qint64 waiting =
                watch.scalar(QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                                            "AND wait_event_type = 'Lock'"))
                    .toLongLong();
            watch.rollback();
            return waiting == 1;
        }(),
        10000);
    release_a.open();
    join.dismiss();
    a.join();
    second->join();
    QVERIFY(!b_done);
    QCOMPARE(b_title, QStringLiteral("Already returned"));
    QCOMPARE(quantity(*b, QStringLiteral("a")), 3);
    QCOMPARE(b->get_deal(sale.id).lines.at(0).returned_quantity, 1);
    QCOMPARE(b->deal_returns(sale.id).size(), 1);
}

void TestDealJournal::an_old_database_gains_the_journal()
{
    const QString url = QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("old.sqlite"));
    {
        Database db(url);
        init_db(db);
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
    init_db(db);
    QVERIFY(relations_exist(db, {QStringLiteral("deals"), QStringLiteral("deal_lines"), QStringLiteral("deal_counter")}));
    db.rollback();
    SqlInventoryBackend b(url);
    QCOMPARE(b.get_card(QStringLiteral("kept"))->name, QStringLiteral("Kept"));
    b.commit_deal(request(DealMode::Sell, {line(QStringLiteral("kept"), 1, 2.0)}));
    QCOMPARE(b.get_deal(QStringLiteral("D-000001")).lines.at(0).name, QStringLiteral("Kept"));
}

QTEST_GUILESS_MAIN(TestDealJournal)
#include "test_deal_journal.moc"
