/*
 * Checks that log_card_price_history writes one card_price_history row from a PriceHistoryEntry
 * and leaves transaction control to its caller. Fixture opens a database, creates the tables and
 * commits one card "c1". stored_rows reads every history row back in id order, keeping the
 * optional columns as QVariant so NULL can be told apart from zero or empty text. The tests check
 * field-to-column mapping, that nothing is committed, and that a failed insert prints one
 * [HISTORY] line while the caller's own changes survive, on SQLite and on PostgreSQL.
 */
#include "data/db/price_history.h"

#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"

#include "support/pg_env.h"
#include "support/stdout_capture.h"
#include "support/test_databases.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace torva;
using torva::test::StdoutCapture;

namespace {

// A database with the tables and one card "c1": a SQLite file, or a schema
// of its own on the PostgreSQL test server (dropped afterwards).
struct Fixture {
    QTemporaryDir dir;
    // Members are destroyed in reverse order, so the database object goes away before dir deletes
    // the SQLite file.
    std::unique_ptr<Database> db;
    // Empty for SQLite; the destructor drops a schema only when this is set.
    QString schema;

    void open(const QString &url)
    {
        db = std::make_unique<Database>(url);
        if (db->is_postgres()) {
            // The process id in the schema name keeps test processes that share one PostgreSQL
            // server apart.
            schema = QStringLiteral("price_history_%1").arg(QCoreApplication::applicationPid());
            torva::test::use_fresh_schema(*db, schema);
        }
        init_db(*db);
        Card c;
        c.id = QStringLiteral("c1");
        c.name = QStringLiteral("Pikachu");
        c.current_value = 2.0;
        // The card is committed so each test starts with no pending change, and history rows have
        // a card to refer to.
        insert_card(*db, c);
        db->commit();
    }
    void open_sqlite() { open(QStringLiteral("sqlite:///") + dir.filePath(QStringLiteral("inventory.db"))); }
    ~Fixture()
    {
        // Errors while dropping the schema are swallowed, since a throwing destructor would end
        // the test run.
        if (db && !schema.isEmpty()) {
            try {
                torva::test::drop_schema(*db, schema);
            } catch (...) {
            }
        }
    }
};

struct StoredRow {
    QString card_id, event_type, line_kind;
    QVariant psa_grade, variant_name, sticker, current, source, note;
    int qty_delta = 0;
    std::optional<QDateTime> ts;
};

QList<StoredRow> stored_rows(Database &db)
{
    QList<StoredRow> out;
    // The column order fixes the indexes 0 to 10 read below.
    QSqlQuery q = db.exec(QStringLiteral("SELECT card_id, event_type, line_kind, psa_grade, variant_name, "
                                         "unit_sticker_price, unit_current_price, qty_delta, source, note, ts_utc "
                                         "FROM card_price_history ORDER BY id"));
    while (q.next()) {
        StoredRow r;
        r.card_id = q.value(0).toString();
        r.event_type = q.value(1).toString();
        r.line_kind = q.value(2).toString();
        r.psa_grade = q.value(3);
        r.variant_name = q.value(4);
        r.sticker = q.value(5);
        r.current = q.value(6);
        r.qty_delta = q.value(7).toInt();
        r.source = q.value(8);
        r.note = q.value(9);
        // read_timestamp turns the stored ts_utc value into a QDateTime, or an empty optional.
        r.ts = Database::read_timestamp(q.value(10));
        out << r;
    }
    return out;
}

} // namespace

// Registers PriceHistoryEntry so it can be a QTest column type.
Q_DECLARE_METATYPE(torva::PriceHistoryEntry)

class TestPriceHistory : public QObject {
    Q_OBJECT
private slots:
    void row_holds_the_entry_data();
    void row_holds_the_entry();
    void never_commits();
    void failure_is_reported_and_the_flow_goes_on_data();
    void failure_is_reported_and_the_flow_goes_on();
};

void TestPriceHistory::row_holds_the_entry_data()
{
    QTest::addColumn<QString>("event_type");
    QTest::addColumn<PriceHistoryEntry>("entry");

    // A default entry leaves every optional unset, so each optional column must come back NULL.
    QTest::newRow("defaults") << QStringLiteral("price_update") << PriceHistoryEntry{};

    PriceHistoryEntry raw;
    raw.sticker_price = 3.0;
    raw.current_price = 2.9;
    raw.source = QStringLiteral("PriceCharting");
    raw.note = QStringLiteral("Manual raw card price update");
    QTest::newRow("raw refresh") << QStringLiteral("price_update") << raw;

    PriceHistoryEntry psa;
    psa.line_kind = LineKind::Psa;
    psa.psa_grade = 9;
    psa.sticker_price = 120.0;
    psa.current_price = 110.5;
    // A negative qty_delta must be stored as given.
    psa.qty_delta = -2;
    psa.source = QStringLiteral("Session");
    psa.note = QStringLiteral("Full 100% | cond=NM | base_price=120.00");
    QTest::newRow("graded sale") << QStringLiteral("sell") << psa;

    PriceHistoryEntry variant;
    variant.line_kind = LineKind::Variant;
    variant.variant_name = QStringLiteral("Reverse Holo");
    // A current price of 0.0 is set rather than absent, so the column must hold 0, not NULL.
    variant.current_price = 0.0;
    variant.qty_delta = 3;
    variant.source = QStringLiteral("Session");
    QTest::newRow("variant purchase, zero price kept") << QStringLiteral("buy") << variant;
}

void TestPriceHistory::row_holds_the_entry()
{
    QFETCH(QString, event_type);
    QFETCH(PriceHistoryEntry, entry);
    Fixture f;
    f.open_sqlite();
    Database &db = *f.db;

    // Both time bounds are widened by one second, so a timestamp stored at whole-second precision
    // still falls inside them.
    const QDateTime before = Database::now_utc().addSecs(-1);
    log_card_price_history(db, QStringLiteral("c1"), event_type, entry);
    db.commit();

    const QList<StoredRow> rows = stored_rows(db);
    QCOMPARE(rows.size(), 1);
    const StoredRow &r = rows.first();
    QCOMPARE(r.card_id, QStringLiteral("c1"));
    QCOMPARE(r.event_type, event_type);
    QCOMPARE(r.line_kind, to_string(entry.line_kind));
    // Each optional field is checked the same way: NULL exactly when the entry leaves it unset,
    // and otherwise the same value.
    QCOMPARE(r.psa_grade.isNull(), !entry.psa_grade.has_value());
    if (entry.psa_grade)
        QCOMPARE(r.psa_grade.toInt(), *entry.psa_grade);
    QCOMPARE(r.variant_name.isNull(), !entry.variant_name.has_value());
    if (entry.variant_name)
        QCOMPARE(r.variant_name.toString(), *entry.variant_name);
    QCOMPARE(r.sticker.isNull(), !entry.sticker_price.has_value());
    if (entry.sticker_price)
        QCOMPARE(r.sticker.toDouble(), *entry.sticker_price);
    QCOMPARE(r.current.isNull(), !entry.current_price.has_value());
    if (entry.current_price)
        QCOMPARE(r.current.toDouble(), *entry.current_price);
    QCOMPARE(r.qty_delta, entry.qty_delta);
    QCOMPARE(r.source.isNull(), !entry.source.has_value());
    if (entry.source)
        QCOMPARE(r.source.toString(), *entry.source);
    QCOMPARE(r.note.isNull(), !entry.note.has_value());
    if (entry.note)
        QCOMPARE(r.note.toString(), *entry.note);
    QVERIFY(r.ts);
    QVERIFY(*r.ts >= before && *r.ts <= Database::now_utc().addSecs(1));
}

void TestPriceHistory::never_commits()
{
    Fixture f;
    f.open_sqlite();
    Database &db = *f.db;
    PriceHistoryEntry entry;
    entry.current_price = 5.0;
    log_card_price_history(db, QStringLiteral("c1"), QStringLiteral("price_update"), entry);
    // The row is written but left pending inside the open transaction. The rollback then removes
    // it, so the function itself never commits.
    QVERIFY(db.in_transaction());
    QVERIFY(db.has_pending_changes());
    db.rollback();
    QCOMPARE(stored_rows(db).size(), 0);
}

void TestPriceHistory::failure_is_reported_and_the_flow_goes_on_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::newRow("sqlite") << false;
    QTest::newRow("postgres") << true;
}

// The caller's own change survives a failed history row and its commit
// works; on PostgreSQL a failed statement would otherwise abort the whole
// transaction.
void TestPriceHistory::failure_is_reported_and_the_flow_goes_on()
{
    QFETCH(bool, postgres);
    Fixture f;
    if (postgres) {
        // The PostgreSQL row takes its url from TORVA_REQUIRE_PG.
        TORVA_REQUIRE_PG(url);
        f.open(url);
    } else {
        f.open_sqlite();
    }
    Database &db = *f.db;
    // With the table renamed away, the next history insert fails. The rename is committed so it is
    // in place before the caller's change begins.
    db.exec(QStringLiteral("ALTER TABLE card_price_history RENAME TO card_price_history_off"));
    db.commit();

    // The caller's own change is pending before the failing history call.
    db.exec(QStringLiteral("UPDATE cards SET current_value = ? WHERE id = ?"), {7.5, QStringLiteral("c1")});
    StdoutCapture capture;
    // No entry is passed, so the default entry is used.
    log_card_price_history(db, QStringLiteral("c1"), QStringLiteral("price_update"));
    const QString printed = capture.finish();
    QVERIFY2(printed.startsWith(QLatin1String("[HISTORY] Failed to log history row: ")), qPrintable(printed));
    // Exactly one [HISTORY] line is printed for the one failure.
    QCOMPARE(printed.count(QLatin1String("[HISTORY]")), 1);
    QVERIFY(db.in_transaction());

    // A row after the failure still goes in.
    db.exec(QStringLiteral("ALTER TABLE card_price_history_off RENAME TO card_price_history"));
    log_card_price_history(db, QStringLiteral("c1"), QStringLiteral("sell"));
    db.commit();

    // 7.5 after the commit shows the caller's change outlived the failed history insert.
    QCOMPARE(db.scalar(QStringLiteral("SELECT current_value FROM cards WHERE id = ?"), {QStringLiteral("c1")}).toDouble(),
             7.5);
    const QList<StoredRow> rows = stored_rows(db);
    // Only the "sell" row from after the failure is stored.
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().event_type, QStringLiteral("sell"));
}

QTEST_GUILESS_MAIN(TestPriceHistory)
#include "test_price_history.moc"
