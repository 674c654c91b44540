/*
 * Tests SqlInventoryBackend's session handling. ensure_online must reconnect after the PostgreSQL
 * server restarts, or stops and starts, which pg_ctl controls. refresh must end a read-only
 * transaction but keep one holding unsaved writes. load_card_page must issue a fixed number of
 * queries and clamp its page index. A write blocked by another session's row lock must fail as
 * busy. Server tests need TORVA_REQUIRE_PG, and each of those that stops the server has a scope
 * guard that starts it again, so later tests still find it running.
 */
#include "services/sql_inventory_backend.h"

#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"

#include "support/pg_env.h"
#include "support/stdout_capture.h"
#include "support/test_databases.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace torva;
using torva::test::StdoutCapture;
using torva::test::server_up;

namespace {

// Inserts a card with one raw copy plus a grade-10 PSA row holding graded copies; nothing is
// committed here.
void add_card(Database &db, const QString &id, const QString &name, int graded)
{
    Card c;
    c.id = id;
    c.name = name;
    c.quantity = 1;
    insert_card(db, c);
    CardPSA p;
    p.card_id = id;
    p.grade = 10;
    p.quantity = graded;
    insert_psa(db, p);
}

} // namespace

class TestSqlBackendSession : public QObject {
    Q_OBJECT

private slots:
    void ensure_db_session_survives_restart_data();
    void ensure_db_session_survives_restart();
    void ensure_db_session_offline_then_recovers();
    void refresh_db_state_ends_reads_only();
    void load_card_page_query_cost();
    void a_held_lock_times_out_as_busy();
};

void TestSqlBackendSession::ensure_db_session_survives_restart_data()
{
    QTest::addColumn<bool>("reading");
    QTest::newRow("idle session") << false;
    QTest::newRow("open read transaction") << true;
}

void TestSqlBackendSession::ensure_db_session_survives_restart()
{
    QFETCH(bool, reading);
    TORVA_REQUIRE_PG(url);
    // Runs on every exit, failed checks included, so a stopped server never breaks the tests after
    // this one.
    const auto keep_running = qScopeGuard([&] {
        if (!server_up(url))
            torva::test::pg_ctl(QStringLiteral("start"));
    });
    SqlInventoryBackend mode(url);
    QVERIFY(mode.ensure_online());
    QVERIFY(!mode.database().in_transaction());
    // A read opens a transaction, so this row also covers a connection lost while a transaction
    // was open.
    if (reading)
        mode.database().exec(QStringLiteral("SELECT 1"));
    QCOMPARE(mode.database().in_transaction(), reading);

    QCOMPARE(torva::test::pg_ctl(QStringLiteral("restart")), 0);

    QVERIFY(mode.ensure_online());
    QCOMPARE(mode.database().scalar(QStringLiteral("SELECT 1")).toInt(), 1);
}

void TestSqlBackendSession::ensure_db_session_offline_then_recovers()
{
    TORVA_REQUIRE_PG(url);
    const auto keep_running = qScopeGuard([&] {
        if (!server_up(url))
            torva::test::pg_ctl(QStringLiteral("start"));
    });
    SqlInventoryBackend mode(url);
    QVERIFY(mode.ensure_online());

    QCOMPARE(torva::test::pg_ctl(QStringLiteral("stop")), 0);
    // Captures stdout only around the failing call, so the offline message can be checked.
    StdoutCapture capture;
    const bool online = mode.ensure_online();
    const QString printed = capture.finish();
    QVERIFY(!online);
    QVERIFY2(printed.contains(QLatin1String("[DB] Offline: ")), qPrintable(printed));
    const QString password = parse_database_url(url).password;
    // The connection password must never appear in the printed message; a URL without a password
    // skips this check.
    QVERIFY(password.isEmpty() || !printed.contains(password));

    QCOMPARE(torva::test::pg_ctl(QStringLiteral("start")), 0);
    QVERIFY(mode.ensure_online());
    QCOMPARE(mode.database().scalar(QStringLiteral("SELECT 1")).toInt(), 1);
}

void TestSqlBackendSession::refresh_db_state_ends_reads_only()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SqlInventoryBackend mode(QStringLiteral("sqlite:///") + dir.filePath(QStringLiteral("inventory.db")));
    Database &db = mode.database();
    init_db(db);

    // The count leaves a read transaction open, which the first refresh must end.
    QCOMPARE(count_cards(db), 0);
    QVERIFY(db.in_transaction());
    mode.refresh();
    QVERIFY(!db.in_transaction());

    // Unsaved changes are the flow's to commit; a refresh must not drop them.
    add_card(db, QStringLiteral("c1"), QStringLiteral("Pikachu"), 1);
    // Now the open transaction holds an uncommitted insert, so refresh must leave it open for the
    // caller to commit.
    mode.refresh();
    QVERIFY(db.in_transaction());
    db.commit();
    QCOMPARE(count_cards(db), 1);
}

void TestSqlBackendSession::load_card_page_query_cost()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SqlInventoryBackend mode(QStringLiteral("sqlite:///") + dir.filePath(QStringLiteral("inventory.db")));
    Database &db = mode.database();
    init_db(db);
    add_card(db, QStringLiteral("c1"), QStringLiteral("Abra"), 1);
    add_card(db, QStringLiteral("c2"), QStringLiteral("Bulbasaur"), 2);
    add_card(db, QStringLiteral("c3"), QStringLiteral("Caterpie"), 3);
    db.commit();

    CardPageRequest req;
    req.filter.sort_mode = QStringLiteral("alpha");
    req.page_size = 2;
    req.want_count = true;
    db.reset_query_count();
    const CardPage first = mode.load_card_page(req);
    QCOMPARE(db.query_count(), 4); // count, page, graded sums, variant sums
    QCOMPARE(first.matching_count, 3);
    QCOMPARE(first.cards.size(), 2);
    QCOMPARE(first.stock.value(QStringLiteral("c2")).graded, 2);

    req.want_count = false;
    // Passing the known total skips the count query, leaving three queries and no matching_count
    // in the result.
    req.known_count = 3;
    req.page_index = 7; // past the end: the last page is shown
    db.reset_query_count();
    const CardPage last = mode.load_card_page(req);
    QCOMPARE(db.query_count(), 3);
    QVERIFY(!last.matching_count);
    // Three cards at two per page make pages 0 and 1; index 7 is clamped to 1, which holds only
    // c3.
    QCOMPARE(last.page_index, 1);
    QCOMPARE(last.cards.size(), 1);
    QCOMPARE(last.cards[0].id, QStringLiteral("c3"));
    QCOMPARE(last.stock.value(QStringLiteral("c3")).graded, 3);
}

// Another session holds the card's row: the write gives up after the lock
// wait with a message that says so, instead of freezing the window.
void TestSqlBackendSession::a_held_lock_times_out_as_busy()
{
    TORVA_REQUIRE_PG(url);
    {
        Database db(url);
        torva::test::drop_program_tables(db);
        init_db(db);
        add_card(db, QStringLiteral("c1"), QStringLiteral("Pikachu"), 0);
        db.commit();
    }
    Database other(url);
    // The second session takes the row lock inside a write transaction and keeps it until the
    // rollback below.
    other.begin_write();
    other.exec(QStringLiteral("SELECT id FROM cards WHERE id = 'c1' FOR UPDATE"));

    SqlInventoryBackend mode(url);
    QElapsedTimer clock;
    clock.start();
    try {
        mode.set_quantity(QStringLiteral("c1"), 1, 2);
        QFAIL("the write went through a held lock");
    } catch (const BackendError &e) {
        QCOMPARE(e.kind, BackendError::Kind::Failure);
        QVERIFY2(e.text.startsWith(QLatin1String("The database is busy")), qPrintable(e.text));
    }
    // The failure must come after roughly the lock wait, not at once, and well before a hang.
    QVERIFY(clock.elapsed() >= Database::kLockWaitMs - 500);
    QVERIFY(clock.elapsed() < Database::kLockWaitMs + 10000);
    // The failed write must not leave a transaction open on the backend's connection.
    QVERIFY(!mode.database().in_transaction());
    other.rollback();
    // Once the other session releases the row, the same write goes through and reports the new
    // quantity 2.
    QCOMPARE(mode.set_quantity(QStringLiteral("c1"), 1, 2).after, 2);
}

QTEST_GUILESS_MAIN(TestSqlBackendSession)
#include "test_sql_backend_session.moc"
