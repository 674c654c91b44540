#include "services/deal_processing.h"

#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"

#include "support/pg_env.h"
#include "support/test_databases.h"

#include <QScopeGuard>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace torva;
using torva::test::add_backends;

namespace {

// A gate one thread opens and others wait at; waits give up after 30 s so a
// broken test fails instead of hanging.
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

// How one deal ended.
struct Outcome {
    bool committed = false;
    QString refused_title, refused_text, error;
};

Card make_card(const QString &id, std::optional<int> qty, std::optional<double> sticker = 4.0,
               std::optional<double> current = 3.5)
{
    Card c;
    c.id = id;
    c.name = QStringLiteral("Card ") + id;
    c.set_id = QStringLiteral("base1");
    c.card_number = QStringLiteral("7");
    c.quantity = qty;
    c.sticker_price = sticker;
    c.current_value = current;
    return c;
}

DealLineInput raw(const QString &card_id, int qty, double price = 5.0)
{
    DealLineInput in;
    in.card_id = card_id;
    in.quantity = qty;
    in.base_price = price;
    in.condition_label = QStringLiteral("NM");
    in.price_source = QStringLiteral("Sticker");
    return in;
}

DealLineInput psa(const QString &card_id, std::optional<int> grade, int qty, double price)
{
    DealLineInput in = raw(card_id, qty, price);
    in.line_kind = LineKind::Psa;
    in.psa_grade = grade;
    return in;
}

DealLineInput variant(const QString &card_id, std::optional<QString> name, int qty, double price)
{
    DealLineInput in = raw(card_id, qty, price);
    in.line_kind = LineKind::Variant;
    in.variant_name = std::move(name);
    return in;
}

DealLineInput custom(const QString &name, int qty, double price)
{
    DealLineInput in;
    in.line_kind = LineKind::Custom;
    in.variant_name = name;
    in.quantity = qty;
    in.base_price = price;
    in.price_source = QStringLiteral("Custom");
    return in;
}

int card_qty(Database &db, const QString &id)
{
    const int q = db.scalar(QStringLiteral("SELECT quantity FROM cards WHERE id = ?"), {id}).toInt();
    db.rollback();
    return q;
}

qint64 count_rows(Database &db, const QString &table)
{
    const qint64 n = db.scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toLongLong();
    db.rollback();
    return n;
}

QList<CardPriceHistory> history(Database &db)
{
    QList<CardPriceHistory> out;
    QSqlQuery q = db.exec(QStringLiteral("SELECT card_id, event_type, line_kind, psa_grade, variant_name, "
                                         "unit_sticker_price, unit_current_price, qty_delta, source, note "
                                         "FROM card_price_history ORDER BY id"));
    while (q.next()) {
        CardPriceHistory h;
        h.card_id = q.value(0).toString();
        h.event_type = q.value(1).toString();
        h.line_kind = line_kind_from_string(q.value(2).toString());
        if (!q.value(3).isNull())
            h.psa_grade = q.value(3).toInt();
        if (!q.value(4).isNull())
            h.variant_name = q.value(4).toString();
        if (!q.value(5).isNull())
            h.unit_sticker_price = q.value(5).toDouble();
        if (!q.value(6).isNull())
            h.unit_current_price = q.value(6).toDouble();
        h.qty_delta = q.value(7).toInt();
        if (!q.value(8).isNull())
            h.source = q.value(8).toString();
        if (!q.value(9).isNull())
            h.note = q.value(9).toString();
        out.append(h);
    }
    db.rollback();
    return out;
}

// Resolves and commits one deal on `db`.
Outcome run_deal(Database &db, bool selling, const QList<DealLineInput> &inputs,
                 const QString &rate_label = QStringLiteral("Full 100%"))
{
    Outcome out;
    try {
        const ResolvedDeal deal = resolve_deal_lines(db, inputs);
        commit_deal(db, selling ? DealMode::Sell : DealMode::Buy, rate_label, deal.lines);
        out.committed = true;
    } catch (const DealRefused &r) {
        out.refused_title = r.title;
        out.refused_text = r.text;
    } catch (const std::exception &e) {
        out.error = QString::fromUtf8(e.what());
    }
    return out;
}

} // namespace

#define FRESH_DB(var)                                                                                              \
    QFETCH(QString, backend);                                                                                      \
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());                                                                  \
    const QString var##_url = fresh_url(backend);                                                                  \
    const auto var = std::make_unique<Database>(var##_url);                                                        \
    QVERIFY(var)

class TestDealProcessing : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void refusals_roll_back_the_whole_deal_data();
    void refusals_roll_back_the_whole_deal();
    void stock_changes_and_history_data();
    void stock_changes_and_history();
    void lines_of_one_stock_row_are_measured_together_data() { add_backends(); }
    void lines_of_one_stock_row_are_measured_together();
    void resolution_drops_unusable_lines_data() { add_backends(); }
    void resolution_drops_unusable_lines();
    void custom_only_deal_commits_data() { add_backends(); }
    void custom_only_deal_commits();
    void transaction_record_data();
    void transaction_record();

    void second_counter_waits_for_the_first_data();
    void second_counter_waits_for_the_first();
    void second_counter_cannot_read_while_the_first_holds_the_lock_data() { add_backends(); }
    void second_counter_cannot_read_while_the_first_holds_the_lock();

private:
    QString fresh_url(const QString &backend);

    QTemporaryDir m_dir;
    int m_files = 0;
    // This file's own database on the test server, so other test programs never see its tables.
    torva::test::ProgramDatabase m_pg{QStringLiteral("torva_t_deals")};
};

// A new, empty database holding the tables and three cards: "a" (3 copies),
// "b" (no copies) and "g" (1 copy, with a PSA 9 row of 2 copies priced 0
// and a "Stamped" variant of 1 copy).
QString TestDealProcessing::fresh_url(const QString &backend)
{
    QString url;
    if (backend == QLatin1String("sqlite")) {
        url = QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("deals%1.sqlite").arg(++m_files));
    } else {
        url = m_pg.url();
        Database db(url);
        torva::test::drop_program_tables(db);
    }
    Database db(url);
    init_db(db);
    Set set;
    set.set_id = QStringLiteral("base1");
    set.set_name = QStringLiteral("Base");
    insert_set(db, set);
    Card a = make_card(QStringLiteral("a"), 3);
    Card b = make_card(QStringLiteral("b"), 0);
    Card g = make_card(QStringLiteral("g"), 1, std::nullopt, 12.0);
    insert_card(db, a);
    insert_card(db, b);
    insert_card(db, g);
    CardPSA p;
    p.card_id = QStringLiteral("g");
    p.grade = 9;
    p.quantity = 2;
    insert_psa(db, p);
    CardVariant v;
    v.card_id = QStringLiteral("g");
    v.name = QStringLiteral("Stamped");
    v.quantity = 1;
    v.current_price = 8.0;
    v.sticker_price = 9.0;
    insert_variant(db, v);
    db.commit();
    return url;
}

void TestDealProcessing::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_pg.create();
}

void TestDealProcessing::cleanupTestCase()
{
    m_pg.drop();
}

void TestDealProcessing::refusals_roll_back_the_whole_deal_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QList<DealLineInput>>("lines");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    const QList<std::tuple<const char *, QList<DealLineInput>, QString, QString>> cases = {
        {"raw oversell",
         {raw(QStringLiteral("a"), 4)},
         QStringLiteral("Not enough quantity"),
         QStringLiteral("You are trying to sell 4 copies of 'Card a' but only have 3 raw copies.")},
        // The second line is measured against what the first one left, and
        // the first line's change goes with it.
        {"two raw lines together",
         {raw(QStringLiteral("a"), 2), raw(QStringLiteral("a"), 2)},
         QStringLiteral("Not enough quantity"),
         QStringLiteral("You are trying to sell 2 copies of 'Card a' but only have 1 raw copies.")},
        {"no graded row",
         {raw(QStringLiteral("a"), 1), psa(QStringLiteral("g"), 10, 1, 50.0)},
         QStringLiteral("No PSA stock"),
         QStringLiteral("You have no PSA 10 record for 'Card g' to sell.")},
        {"graded oversell",
         {psa(QStringLiteral("g"), 9, 1, 50.0), psa(QStringLiteral("g"), 9, 2, 50.0)},
         QStringLiteral("Not enough PSA stock"),
         QStringLiteral("You are trying to sell 2x PSA 9 of 'Card g' but only have 1.")},
        {"no such variant",
         {variant(QStringLiteral("g"), QStringLiteral("stamped"), 1, 9.0)},
         QStringLiteral("No variant stock"),
         QStringLiteral("You have no variant 'stamped' for 'Card g' to sell.")},
        {"variant oversell",
         {variant(QStringLiteral("g"), QStringLiteral("Stamped"), 2, 9.0)},
         QStringLiteral("Not enough variant stock"),
         QStringLiteral("You are trying to sell 2x 'Stamped' for 'Card g' but only have 1.")},
    };
    for (const char *backend : {"sqlite", "postgres"}) {
        for (const auto &[name, lines, title, text] : cases)
            QTest::addRow("%s: %s", backend, name) << QString::fromLatin1(backend) << lines << title << text;
    }
}

void TestDealProcessing::refusals_roll_back_the_whole_deal()
{
    QFETCH(QList<DealLineInput>, lines);
    QFETCH(QString, title);
    QFETCH(QString, text);
    FRESH_DB(db);

    const Outcome out = run_deal(*db, true, lines);
    QVERIFY2(out.error.isEmpty(), qPrintable(out.error));
    QVERIFY(!out.committed);
    QCOMPARE(out.refused_title, title);
    QCOMPARE(out.refused_text, text);
    QVERIFY(!db->in_transaction());

    QCOMPARE(card_qty(*db, QStringLiteral("a")), 3);
    QCOMPARE(card_qty(*db, QStringLiteral("g")), 1);
    QCOMPARE(db->scalar(QStringLiteral("SELECT quantity FROM card_psa WHERE card_id = 'g' AND grade = 9")).toInt(), 2);
    QCOMPARE(db->scalar(QStringLiteral("SELECT quantity FROM card_variants WHERE name = 'Stamped'")).toInt(), 1);
    QCOMPARE(count_rows(*db, QStringLiteral("card_psa")), 1);
    QCOMPARE(count_rows(*db, QStringLiteral("card_variants")), 1);
    QCOMPARE(count_rows(*db, QStringLiteral("card_price_history")), 0);
}

void TestDealProcessing::stock_changes_and_history_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("selling");
    QTest::addColumn<DealLineInput>("line");
    QTest::addColumn<QString>("stock_sql"); // quantity, current, sticker of the row afterwards
    QTest::addColumn<int>("quantity");
    QTest::addColumn<double>("current");
    QTest::addColumn<double>("sticker");
    QTest::addColumn<QString>("line_kind");
    QTest::addColumn<bool>("priced"); // the history row records the line's unit prices

    DealLineInput lp = raw(QStringLiteral("a"), 2, 10.0);
    lp.condition_label = QStringLiteral("LP");
    lp.condition_multiplier = 0.95;
    const QString card_row = QStringLiteral("SELECT quantity, current_value, sticker_price FROM cards WHERE id = '%1'");
    const QString psa_row =
        QStringLiteral("SELECT quantity, current_price, sticker_price FROM card_psa WHERE card_id = '%1' AND grade = %2");
    const QString variant_row =
        QStringLiteral("SELECT quantity, current_price, sticker_price FROM card_variants WHERE card_id = '%1' AND name = '%2'");

    for (const char *backend : {"sqlite", "postgres"}) {
        const QString b = QString::fromLatin1(backend);
        QTest::addRow("%s: raw sale at LP", backend)
            << b << true << lp << card_row.arg(QStringLiteral("a")) << 1 << 3.5 << 4.0 << "raw" << true;
        QTest::addRow("%s: raw buy", backend)
            << b << false << raw(QStringLiteral("b"), 4) << card_row.arg(QStringLiteral("b")) << 4 << 3.5 << 4.0 << "raw" << true;
        QTest::addRow("%s: PSA 10 buy creates the row", backend)
            << b << false << psa(QStringLiteral("a"), 10, 1, 250.0) << psa_row.arg(QStringLiteral("a")).arg(10) << 1
            << 250.0 << 250.0 << "psa" << true;
        QTest::addRow("%s: graded sale sets prices stored as 0", backend)
            << b << true << psa(QStringLiteral("g"), 9, 1, 60.0) << psa_row.arg(QStringLiteral("g")).arg(9) << 1 << 60.0
            << 60.0 << "psa" << true;
        QTest::addRow("%s: variant buy creates it without prices", backend)
            << b << false << variant(QStringLiteral("a"), QStringLiteral("Prerelease"), 3, 7.0)
            << variant_row.arg(QStringLiteral("a"), QStringLiteral("Prerelease")) << 3 << 0.0 << 0.0 << "variant" << false;
        QTest::addRow("%s: variant sale keeps its prices", backend)
            << b << true << variant(QStringLiteral("g"), QStringLiteral("Stamped"), 1, 9.5)
            << variant_row.arg(QStringLiteral("g"), QStringLiteral("Stamped")) << 0 << 8.0 << 9.0 << "variant" << true;
        // A graded line without a grade moves the base stock, never below 0, unlogged.
        QTest::addRow("%s: graded line without grade", backend)
            << b << true << psa(QStringLiteral("a"), std::nullopt, 5, 1.0) << card_row.arg(QStringLiteral("a")) << 0
            << 3.5 << 4.0 << "" << true;
        QTest::addRow("%s: variant line without name", backend)
            << b << false << variant(QStringLiteral("g"), QString(), 2, 1.0) << card_row.arg(QStringLiteral("g")) << 3
            << 12.0 << 0.0 << "" << true;
    }
}

void TestDealProcessing::stock_changes_and_history()
{
    QFETCH(bool, selling);
    QFETCH(DealLineInput, line);
    QFETCH(QString, stock_sql);
    QFETCH(int, quantity);
    QFETCH(double, current);
    QFETCH(double, sticker);
    QFETCH(QString, line_kind);
    QFETCH(bool, priced);
    FRESH_DB(db);

    const Outcome out = run_deal(*db, selling, {line}, QStringLiteral("Member 95%"));
    QVERIFY2(out.committed, qPrintable(out.error + out.refused_text));
    QVERIFY(!db->in_transaction());

    QSqlQuery q = db->exec(stock_sql);
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), quantity);
    QCOMPARE(q.value(1).toDouble(), current);
    QCOMPARE(q.value(2).toDouble(), sticker);
    db->rollback();

    const QList<CardPriceHistory> rows = history(*db);
    if (line_kind.isEmpty()) {
        QCOMPARE(rows.size(), 0);
        return;
    }
    QCOMPARE(rows.size(), 1);
    const CardPriceHistory &h = rows.first();
    QCOMPARE(h.card_id, line.card_id);
    QCOMPARE(h.event_type, selling ? QStringLiteral("sell") : QStringLiteral("buy"));
    QCOMPARE(to_string(h.line_kind), line_kind);
    QCOMPARE(h.psa_grade, line_kind == QLatin1String("psa") ? line.psa_grade : std::nullopt);
    QCOMPARE(h.variant_name, line_kind == QLatin1String("variant") ? line.variant_name : std::nullopt);
    // A variant line this deal created has no prices yet: none are recorded.
    QCOMPARE(h.unit_sticker_price, priced ? std::optional<double>(sticker) : std::nullopt);
    QCOMPARE(h.unit_current_price, priced ? std::optional<double>(current) : std::nullopt);
    QCOMPARE(h.qty_delta, selling ? -line.quantity : line.quantity);
    QCOMPARE(h.source, std::optional<QString>(QStringLiteral("Session")));
    QCOMPARE(h.note, std::optional<QString>(QStringLiteral("Member 95% | cond=%1 | base_price=%2")
                                                .arg(line.condition_label, QString::number(line.base_price, 'f', 2))));
}

void TestDealProcessing::lines_of_one_stock_row_are_measured_together()
{
    FRESH_DB(db);
    // 3 copies: 2 and 1 fit together; two graded lines of one new row create it once.
    const Outcome sold = run_deal(*db, true, {raw(QStringLiteral("a"), 2), raw(QStringLiteral("a"), 1)});
    QVERIFY2(sold.committed, qPrintable(sold.error + sold.refused_text));
    QCOMPARE(card_qty(*db, QStringLiteral("a")), 0);

    const Outcome bought = run_deal(*db, false, {psa(QStringLiteral("b"), 8, 1, 30.0), psa(QStringLiteral("b"), 8, 2, 40.0)});
    QVERIFY2(bought.committed, qPrintable(bought.error + bought.refused_text));
    QSqlQuery q = db->exec(QStringLiteral("SELECT quantity, current_price, sticker_price FROM card_psa WHERE card_id = 'b'"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 3);
    QCOMPARE(q.value(1).toDouble(), 30.0); // set by the line that created it
    QVERIFY(!q.next());
    db->rollback();

    QList<int> deltas;
    for (const CardPriceHistory &h : history(*db))
        deltas << h.qty_delta;
    QCOMPARE(deltas, (QList<int>{-2, -1, 1, 2}));
}

void TestDealProcessing::resolution_drops_unusable_lines()
{
    FRESH_DB(db);
    DealLineInput lp = raw(QStringLiteral("a"), 2, 10.0);
    lp.condition_label = QStringLiteral("LP");
    lp.condition_multiplier = 0.95;
    const QList<DealLineInput> inputs = {raw(QStringLiteral("gone"), 1, 100.0), raw(QString(), 1, 100.0),
                                         raw(QStringLiteral("a"), 0, 100.0), lp,
                                         psa(QStringLiteral("g"), 9, 1, 50.0)};
    const ResolvedDeal deal = resolve_deal_lines(*db, inputs);
    db->rollback();
    QCOMPARE(deal.lines.size(), 2);
    QCOMPARE(deal.total_price, 19.0 + 50.0);

    const SessionLine &first = deal.lines.at(0).record;
    QCOMPARE(first.name, QStringLiteral("Card a"));
    QCOMPARE(first.set, std::optional<QString>(QStringLiteral("base1")));
    QCOMPARE(first.number, std::optional<QString>(QStringLiteral("7")));
    QCOMPARE(first.variant_or_psa, QString());
    QCOMPARE(first.condition, QStringLiteral("LP"));
    QCOMPARE(first.price_source, QStringLiteral("Sticker"));
    QCOMPARE(first.base_price, 10.0);
    QCOMPARE(first.quantity, 2);
    QCOMPARE(first.line_price, 19.0);
    QCOMPARE(first.line_kind, LineKind::Raw);
    QCOMPARE(deal.lines.at(1).record.variant_or_psa, QStringLiteral("PSA 9"));

    // The dropped lines take no part in the stock changes either.
    const Outcome out = run_deal(*db, true, inputs);
    QVERIFY2(out.committed, qPrintable(out.error + out.refused_text));
    QCOMPARE(card_qty(*db, QStringLiteral("a")), 1);
    QCOMPARE(history(*db).size(), 2);
}

void TestDealProcessing::custom_only_deal_commits()
{
    FRESH_DB(db);
    const ResolvedDeal deal =
        resolve_deal_lines(*db, {custom(QStringLiteral("Sleeves"), 3, 5.0), custom(QString(), 1, 2.5)});
    QCOMPARE(deal.lines.size(), 2);
    QCOMPARE(deal.total_price, 17.5);
    commit_deal(*db, DealMode::Sell, QStringLiteral("Full 100%"), deal.lines);
    QVERIFY(!db->in_transaction());

    const SessionTransaction t =
        make_transaction_record(deal, DealMode::Sell, 1.0, QStringLiteral("Full 100%"), std::nullopt, QStringLiteral("ts"));
    QCOMPARE(t.items.size(), 2);
    QCOMPARE(t.items.at(0).name, QStringLiteral("Sleeves"));
    QCOMPARE(t.items.at(0).set, std::nullopt);
    QCOMPARE(t.items.at(0).number, std::nullopt);
    QCOMPARE(t.items.at(0).line_kind, LineKind::Custom);
    QCOMPARE(t.items.at(0).line_price, 15.0);
    QCOMPARE(t.items.at(1).name, QString());
    QCOMPARE(card_qty(*db, QStringLiteral("a")), 3);
    QCOMPARE(count_rows(*db, QStringLiteral("card_price_history")), 0);
}

void TestDealProcessing::transaction_record_data()
{
    QTest::addColumn<bool>("selling");
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("label");
    QTest::addColumn<double>("total");
    QTest::addColumn<std::optional<double>>("override_amount");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<double>("final_amount");

    QTest::newRow("member 95% of 20") << true << 0.95 << "Member 95%" << 20.0 << std::optional<double>() << "Sell" << 19.0;
    QTest::newRow("custom buy 40 on 75") << false << 1.0 << "Custom Buy $" << 75.0 << std::optional<double>(40.0) << "Buy"
                                         << 40.0;
    // Recorded unrounded, unlike the figure the panel shows.
    QTest::newRow("cash 60% of 57.50") << false << 0.6 << "Cash 60%" << 57.5 << std::optional<double>() << "Buy"
                                       << 57.5 * 0.6;
}

void TestDealProcessing::transaction_record()
{
    QFETCH(bool, selling);
    QFETCH(double, rate);
    QFETCH(QString, label);
    QFETCH(double, total);
    QFETCH(std::optional<double>, override_amount);
    QFETCH(QString, mode);
    QFETCH(double, final_amount);

    ResolvedDeal deal;
    deal.total_price = total;
    const SessionTransaction t =
        make_transaction_record(deal, selling ? DealMode::Sell : DealMode::Buy, rate, label, override_amount, QStringLiteral("2025-03-01 14:05:09"));
    QCOMPARE(t.timestamp, QStringLiteral("2025-03-01 14:05:09"));
    QCOMPARE(t.mode, mode);
    QCOMPARE(t.rate_label, label);
    QCOMPARE(t.total_price, total);
    QCOMPARE(t.final_amount, final_amount);
}

void TestDealProcessing::second_counter_waits_for_the_first_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("selling");
    QTest::addColumn<DealLineInput>("line");
    QTest::addColumn<bool>("second_commits");
    QTest::addColumn<QString>("stock_sql");
    QTest::addColumn<int>("final_quantity");

    for (const char *backend : {"sqlite", "postgres"}) {
        const QString b = QString::fromLatin1(backend);
        // Card "g" has one copy: both counters sell it.
        QTest::addRow("%s: last copy sold twice", backend)
            << b << true << raw(QStringLiteral("g"), 1) << false
            << QStringLiteral("SELECT quantity FROM cards WHERE id = 'g'") << 0;
        QTest::addRow("%s: two buys both land", backend)
            << b << false << raw(QStringLiteral("g"), 1) << true
            << QStringLiteral("SELECT quantity FROM cards WHERE id = 'g'") << 3;
        QTest::addRow("%s: two buys of a new graded row", backend)
            << b << false << psa(QStringLiteral("g"), 10, 1, 80.0) << true
            << QStringLiteral("SELECT SUM(quantity) FROM card_psa WHERE card_id = 'g' AND grade = 10") << 2;
    }
}

// Counter A locks and checks its deal, then counter B runs the same deal on
// its own connection while A still holds the lock; A commits afterwards.
void TestDealProcessing::second_counter_waits_for_the_first()
{
    QFETCH(bool, selling);
    QFETCH(DealLineInput, line);
    QFETCH(bool, second_commits);
    QFETCH(QString, stock_sql);
    QFETCH(int, final_quantity);
    FRESH_DB(db);

    Gate a_checked, release_a, b_starting;
    Outcome a_out, b_out;
    std::thread a([&] {
        try {
            Database conn(db_url);
            const ResolvedDeal deal = resolve_deal_lines(conn, {line});
            apply_deal(conn, selling ? DealMode::Sell : DealMode::Buy, QStringLiteral("Full 100%"), deal.lines);
            a_checked.open();
            release_a.wait();
            conn.commit();
            a_out.committed = true;
        } catch (const std::exception &e) {
            a_out.error = QString::fromUtf8(e.what());
            a_checked.open();
        }
    });
    std::optional<std::thread> b;
    auto join = qScopeGuard([&] {
        release_a.open();
        a.join();
        if (b)
            b->join();
    });

    QVERIFY(a_checked.wait());
    QVERIFY2(a_out.error.isEmpty(), qPrintable(a_out.error));
    b.emplace([&] {
        try {
            Database conn(db_url);
            const ResolvedDeal deal = resolve_deal_lines(conn, {line});
            b_starting.open();
            commit_deal(conn, selling ? DealMode::Sell : DealMode::Buy, QStringLiteral("Full 100%"), deal.lines);
            b_out.committed = true;
        } catch (const DealRefused &r) {
            b_out.refused_title = r.title;
            b_out.refused_text = r.text;
        } catch (const std::exception &e) {
            b_out.error = QString::fromUtf8(e.what());
        }
    });
    QVERIFY(b_starting.wait());
    if (db->is_postgres()) {
        // B must be stuck on A's row lock before A lets go.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const qint64 waiting =
                    db->scalar(QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                                              "AND wait_event_type = 'Lock'"))
                        .toLongLong();
                db->rollback();
                return waiting == 1;
            }(),
            20000);
    }
    release_a.open();
    a.join();
    b->join();
    b.reset();
    join.dismiss();

    QVERIFY2(a_out.committed, qPrintable(a_out.error));
    QVERIFY2(b_out.error.isEmpty(), qPrintable(b_out.error));
    QCOMPARE(b_out.committed, second_commits);
    if (!second_commits) {
        QCOMPARE(b_out.refused_title, QStringLiteral("Not enough quantity"));
        QCOMPARE(b_out.refused_text,
                 QStringLiteral("You are trying to sell 1 copies of 'Card g' but only have 0 raw copies."));
    }
    QCOMPARE(db->scalar(stock_sql).toInt(), final_quantity);
    db->rollback();
    QCOMPARE(history(*db).size(), second_commits ? 2 : 1);
}

// While A holds the deal lock, a counter that will not wait gets an error
// instead of reading the stock A is about to change.
void TestDealProcessing::second_counter_cannot_read_while_the_first_holds_the_lock()
{
    FRESH_DB(db);
    const QList<DealLineInput> lines = {raw(QStringLiteral("a"), 1)};
    Database a(db_url);
    apply_deal(a, DealMode::Sell, QStringLiteral("Full 100%"), resolve_deal_lines(a, lines).lines);

    Database b(db_url);
    b.exec(db->is_postgres() ? QStringLiteral("SET lock_timeout = 50") : QStringLiteral("PRAGMA busy_timeout = 0"));
    b.commit();
    const ResolvedDeal deal = resolve_deal_lines(b, lines);
    b.reset_query_count();
    const Outcome out = [&] {
        Outcome o;
        try {
            commit_deal(b, DealMode::Sell, QStringLiteral("Full 100%"), deal.lines);
            o.committed = true;
        } catch (const DatabaseError &e) {
            o.error = e.message();
        }
        return o;
    }();
    QVERIFY(!out.committed);
    QVERIFY2(out.error.contains(db->is_postgres() ? QStringLiteral("lock timeout") : QStringLiteral("locked")),
             qPrintable(out.error));
    QVERIFY(!b.in_transaction());
    // Turned away before reading any stock: on SQLite at the start of the
    // deal, on PostgreSQL at its first, locking read.
    QCOMPARE(b.query_count(), db->is_postgres() ? 1 : 0);

    a.commit();
    QCOMPARE(card_qty(*db, QStringLiteral("a")), 2);
    QCOMPARE(history(*db).size(), 1);
}

QTEST_GUILESS_MAIN(TestDealProcessing)
#include "test_deal_processing.moc"
