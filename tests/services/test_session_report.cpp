/*
 * Tests the session report helpers: two-decimal money text, the per-transaction detailed report,
 * the summary email body and the inventory snapshot read from a database. Each database-backed
 * test runs once per backend row from add_backends and gets a schema-initialised database from
 * fresh(). SQLite gets a new file in the temporary directory on every call, while the server
 * backend reuses this program's own database with its tables dropped first. initTestCase must
 * create that database before any row runs, and cleanupTestCase drops it. Report and email tests
 * split the output on newlines and compare it line by line.
 */
#include "services/session_report.h"

#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"

#include "support/pg_env.h"
#include "support/test_databases.h"

#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <memory>

using namespace torva;
using torva::test::add_backends;

namespace {

// Inserts a card whose name equals its id; a nullopt leaves that field unset, so the snapshot test
// can cover cards missing a quantity, a sticker price or a current value.
void add_card(Database &db, const QString &id, std::optional<int> qty, std::optional<double> sticker,
              std::optional<double> current)
{
    Card c;
    c.id = id;
    c.name = id;
    c.quantity = qty;
    c.sticker_price = sticker;
    c.current_value = current;
    insert_card(db, c);
}

// Builds a Raw line with condition NM and price source Sticker; callers overwrite fields
// afterwards to produce the blank columns the report must still print.
SessionLine line(const QString &name, std::optional<QString> set, std::optional<QString> number, int qty,
                 double base, double line_price)
{
    SessionLine l;
    l.name = name;
    l.set = std::move(set);
    l.number = std::move(number);
    l.condition = QStringLiteral("NM");
    l.price_source = QStringLiteral("Sticker");
    l.quantity = qty;
    l.base_price = base;
    l.line_price = line_price;
    l.line_kind = LineKind::Raw;
    return l;
}

} // namespace

class TestSessionReport : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void money_has_two_decimals_data();
    void money_has_two_decimals();
    void report_without_transactions();
    void report_lines();
    void email_body_lines_data();
    void email_body_lines();
    void inventory_snapshot_figures_data();
    void inventory_snapshot_figures();
    void empty_inventory_data();
    void empty_inventory();

private:
    // Returns a database with the schema already created by init_db, empty of cards whatever the
    // backend.
    std::unique_ptr<Database> fresh(const QString &backend);

    QTemporaryDir m_dir;
    // Numbers each SQLite file (report1.sqlite, report2.sqlite, ...), so no two rows open the same
    // file.
    int m_files = 0;
    // This file's own database on the test server, so other test programs never see its tables.
    torva::test::ProgramDatabase m_pg{QStringLiteral("torva_t_session_report")};
};

void TestSessionReport::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_pg.create();
}

void TestSessionReport::cleanupTestCase()
{
    m_pg.drop();
}

std::unique_ptr<Database> TestSessionReport::fresh(const QString &backend)
{
    std::unique_ptr<Database> db;
    if (backend == QLatin1String("sqlite")) {
        db = std::make_unique<Database>(QStringLiteral("sqlite:///")
                                        + m_dir.filePath(QStringLiteral("report%1.sqlite").arg(++m_files)));
    } else {
        db = std::make_unique<Database>(m_pg.url());
        // The server database is shared by every row of this program, so its tables are dropped
        // before init_db rebuilds them empty.
        torva::test::drop_program_tables(*db);
    }
    init_db(*db);
    return db;
}

// Needs a "backend" column from the data function; the backend and m_pg.ready() are passed to
// TORVA_REQUIRE_BACKEND before any database is opened.
#define FRESH_DB(var)                                                                                              \
    QFETCH(QString, backend);                                                                                      \
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());                                                                  \
    const std::unique_ptr<Database> var = fresh(backend);                                                          \
    QVERIFY(var)

void TestSessionReport::money_has_two_decimals_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole") << 19.0 << "19.00";
    // The double nearest 2.675 is a little below it, so correct rounding gives 2.67 rather than
    // 2.68.
    QTest::newRow("stored just below the tie") << 2.675 << "2.67";
    // 0.125 is exact in binary, so this is a true tie, and it must come out as 0.12.
    QTest::newRow("exact tie to even") << 0.125 << "0.12";
    // The product is formatted directly without prior rounding and must still read 34.50.
    QTest::newRow("unrounded product") << 57.5 * 0.6 << "34.50";
}

void TestSessionReport::money_has_two_decimals()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(money2(value), text);
}

void TestSessionReport::report_without_transactions()
{
    // An empty transaction list gives a fixed sentence, not an empty string.
    QCOMPARE(build_detailed_report({}), QStringLiteral("No transactions were recorded in this session."));
}

void TestSessionReport::report_lines()
{
    SessionTransaction sale;
    sale.timestamp = QStringLiteral("2025-03-01 14:05:09");
    sale.mode = QStringLiteral("Sell");
    sale.rate_label = QStringLiteral("Member 95%");
    sale.total_price = 20.0;
    sale.final_amount = 19.0;
    SessionLine graded = line(QStringLiteral("Charizard"), QStringLiteral("base1"), QStringLiteral("4"), 1, 10.0, 10.0);
    graded.variant_or_psa = QStringLiteral("PSA 9");
    SessionLine lp = line(QStringLiteral("Pikachu"), QStringLiteral("base1"), QStringLiteral("58"), 2, 5.0, 9.5);
    lp.condition = QStringLiteral("LP");
    sale.items = {graded, lp};

    SessionTransaction buy;
    buy.timestamp = QStringLiteral("2025-03-01 15:00:00");
    buy.mode = QStringLiteral("Buy");
    buy.rate_label = QStringLiteral("Custom Buy $");
    buy.total_price = 75.0;
    buy.final_amount = 40.0;
    SessionLine sleeves = line(QStringLiteral("Sleeves"), std::nullopt, std::nullopt, 3, 25.0, 75.0);
    sleeves.condition.clear();
    sleeves.price_source.clear();
    sleeves.line_kind = LineKind::Custom;
    buy.items = {sleeves};

    // Each transaction gives a header "timestamp | mode | rate | Base -> Final" followed by one
    // line per item indented four spaces; empty fields stay as blanks between the separators, and
    // a line with no set or number still prints its spaces and "#".
    const QStringList expected = {
        QStringLiteral("2025-03-01 14:05:09 | Sell | Member 95% | Base: $20.00 -> Final: $19.00"),
        QStringLiteral("    Charizard base1 #4 | PSA 9 | NM | Sticker | Qty: 1 | Base: $10.00 | Line: $10.00"),
        QStringLiteral("    Pikachu base1 #58 |  | LP | Sticker | Qty: 2 | Base: $5.00 | Line: $9.50"),
        QStringLiteral("2025-03-01 15:00:00 | Buy | Custom Buy $ | Base: $75.00 -> Final: $40.00"),
        QStringLiteral("    Sleeves  # |  |  |  | Qty: 3 | Base: $25.00 | Line: $75.00"),
    };
    QCOMPARE(build_detailed_report({sale, buy}).split(QLatin1Char('\n')), expected);
}

void TestSessionReport::email_body_lines_data()
{
    QTest::addColumn<bool>("available");
    QTest::addColumn<double>("rare_value");
    QTest::addColumn<QStringList>("inventory_lines");
    // The expected totals are sums over base, graded and variants: 100.25 + 300 + 6 = $406.25 and
    // 10 + 3 + 2 = 15 cards; the rare line is printed on its own, with no dollar sign.
    QTest::newRow("stock read") << true << 6.0
                                << QStringList{"Total card value (qty × price): $406.25", "",
                                               "Total cards on hand (quantity): 15", "",
                                               "Total $2+ (quantity): 3 (value): 6.00"};
    // A sum of prices is rarely a whole number of cents in binary.
    QTest::newRow("rare value of a long sum") << true << 668.6600000000001
                                              << QStringList{"Total card value (qty × price): $406.25", "",
                                                             "Total cards on hand (quantity): 15", "",
                                                             "Total $2+ (quantity): 3 (value): 668.66"};
    // Zeros would read as an empty shop.
    QTest::newRow("database offline") << false << 6.0
                                      << QStringList{"Total card value (qty × price): unavailable (database offline)",
                                                     "",
                                                     "Total cards on hand (quantity): unavailable (database offline)",
                                                     "", "Total $2+: unavailable (database offline)"};
}

void TestSessionReport::email_body_lines()
{
    QFETCH(bool, available);
    QFETCH(double, rare_value);
    QFETCH(QStringList, inventory_lines);
    SummaryEmailContent c;
    c.device_name = QStringLiteral("Counter 2");
    c.total_sales = 50.0;
    c.total_purchases = 34.5;
    // Each pair is value then quantity, as the expected totals show.
    c.inventory.base = {100.25, 10};
    c.inventory.graded = {300.0, 3};
    c.inventory.variants = {6.0, 2};
    c.inventory.rare = {rare_value, 3};
    c.inventory_available = available;
    c.detailed_report = QStringLiteral("line one\nline two");

    // Header and session totals, then the inventory lines from the data row, then the detailed
    // report copied line by line and a fixed footer.
    const QStringList expected = QStringList{
        QStringLiteral("Device: Counter 2"),
        QString(),
        QStringLiteral("=== Session Summary ==="),
        QStringLiteral("Total sales (final amounts):   $50.00"),
        QStringLiteral("Total purchases (final amounts): $34.50"),
        QString(),
        QStringLiteral("=== Inventory Snapshot ==="),
    } + inventory_lines + QStringList{
        QStringLiteral("=== Transactions ==="),
        QStringLiteral("line one"),
        QStringLiteral("line two"),
        QString(),
        QStringLiteral("Generated automatically by Ravizur Iduv Edovoruru."),
    };
    QCOMPARE(build_summary_email_body(c).split(QLatin1Char('\n')), expected);
}

void TestSessionReport::inventory_snapshot_figures_data()
{
    // One row per backend, so the snapshot figures are checked on each database.
    add_backends();
}

void TestSessionReport::inventory_snapshot_figures()
{
    FRESH_DB(db);
    add_card(*db, QStringLiteral("no-sticker"), 2, std::nullopt, 5.0);   // 10 by current value, not $2+
    add_card(*db, QStringLiteral("two-dollars"), 3, 2.0, 1.0);           // 6 and $2+: 3 copies, 6.0
    add_card(*db, QStringLiteral("zero-sticker"), 4, 0.0, 10.0);         // a sticker price of 0 wins: adds 0
    add_card(*db, QStringLiteral("just-below"), 1, 1.99, std::nullopt);  // 1.99, not $2+
    add_card(*db, QStringLiteral("no-price"), 7, std::nullopt, std::nullopt); // copies only
    add_card(*db, QStringLiteral("no-qty"), std::nullopt, 50.0, 50.0);   // adds nothing
    CardPSA graded;
    graded.card_id = QStringLiteral("two-dollars");
    graded.grade = 10;
    graded.quantity = 1;
    graded.sticker_price = 100.0;
    graded.current_price = 1.0;
    insert_psa(*db, graded);
    CardPSA graded_current = graded;
    graded_current.grade = 9;
    graded_current.quantity = 2;
    graded_current.sticker_price = std::nullopt;
    graded_current.current_price = 50.0;
    insert_psa(*db, graded_current);
    CardVariant hold;
    hold.card_id = QStringLiteral("no-sticker");
    hold.name = QStringLiteral("On Hold");
    hold.quantity = 2;
    hold.sticker_price = 3.0;
    insert_variant(*db, hold);
    db->commit();

    // Rolling back afterwards ends the transaction the reads leave open.
    const InventorySnapshot s = inventory_snapshot(*db);
    db->rollback();
    // 2 + 3 + 4 + 1 + 7 = 17; the card with no quantity counts for nothing.
    QCOMPARE(s.base.quantity, 17);
    // Sticker price is used when set, even 0, otherwise current value: 2×5 + 3×2 + 4×0 + 1×1.99.
    QCOMPARE(s.base.value, 10.0 + 6.0 + 0.0 + 1.99);
    QCOMPARE(s.graded.quantity, 3);
    // 1×100 (the sticker wins over a current price of 1) plus 2×50 from current price = 200 over 3
    // copies.
    QCOMPARE(s.graded.value, 200.0);
    QCOMPARE(s.variants.quantity, 2);
    // One variant row: 2 copies at a $3 sticker.
    QCOMPARE(s.variants.value, 6.0);
    // Graded and variant copies never count as $2+.
    QCOMPARE(s.rare.quantity, 3);
    // Only "two-dollars" qualifies: its $2 sticker meets the threshold, while "no-sticker" is left
    // out despite a $5 current value and 1.99 falls short, so 3 copies worth 6.
    QCOMPARE(s.rare.value, 6.0);
    // 17 base + 3 graded + 2 variant copies.
    QCOMPARE(s.total_quantity(), 22);
    QCOMPARE(s.total_value(), 17.99 + 200.0 + 6.0);
}

void TestSessionReport::empty_inventory_data()
{
    // Uses the same backend rows as the snapshot test.
    inventory_snapshot_figures_data();
}

void TestSessionReport::empty_inventory()
{
    FRESH_DB(db);
    const InventorySnapshot s = inventory_snapshot(*db);
    db->rollback();
    QCOMPARE(s.total_value(), 0.0);
    QCOMPARE(s.total_quantity(), 0);
    SummaryEmailContent c;
    c.inventory = s;
    const QStringList body = build_summary_email_body(c).split(QLatin1Char('\n'));
    // An empty snapshot must still print numbers: index 11 is the rare line, after seven heading
    // lines and the value, blank, quantity and blank lines.
    QCOMPARE(body.at(11), QStringLiteral("Total $2+ (quantity): 0 (value): 0.00"));
}

QTEST_GUILESS_MAIN(TestSessionReport)
#include "test_session_report.moc"
