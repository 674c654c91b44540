// Accounts, sign-in and tokens, on a SQLite file and on PostgreSQL, the
// client address behind a proxy, and the mail allowance. Time is the test's
// own clock: expiry, waits and windows are reached by moving it.
#include "server/accounts.h"
#include "server/client_address.h"

#include "data/db/database.h"

#include "support/pg_env.h"
#include "support/test_databases.h"

#include <QRegularExpression>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace torva;
using namespace torva::server;

namespace {

// The stored, lower-case form of Alice's address. Tests register her under other spellings and
// then compare what is listed against this value, so it is also the form that normalisation must
// produce.
const QString kAlice = QStringLiteral("alice@example.com");
const QString kAlicePassword = QStringLiteral("correct horse battery");
const QString kWrongPassword = QStringLiteral("not-her-password");
// The client address for every sign-in whose address does not matter. The failure limits count per
// address, so tests that want a separate count use other addresses, such as the shop or the
// guesser.
const QString kAddress = QStringLiteral("192.0.2.10");

// Every value of every row of the account tables, as text.
QString stored_text(Database &db)
{
    // Each value is written on its own line, so a search for a token or a password finds it in any
    // column of any table.
    QString out;
    for (const QString &table : account_table_names()) {
        QSqlQuery q = db.exec(QStringLiteral("SELECT * FROM %1").arg(table));
        while (q.next())
            for (int i = 0; i < q.record().count(); ++i)
                out += q.value(i).toString() + QLatin1Char('\n');
    }
    // The reads leave a transaction open, and cleanup fails the test if one is still open. The
    // commit ends it.
    db.commit();
    return out;
}

// COUNT(*) is read as a 64-bit integer. The commit afterwards ends the read's transaction, for the
// same reason as in stored_text.
qint64 count_rows(Database &db, const QString &table)
{
    const qint64 n = db.scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toLongLong();
    db.commit();
    return n;
}

// What one sign-in came to: "ok", "wrong" or "wait <Retry-After seconds>".
QString attempt(AccountStore &store, const QString &email, const QString &password, const QString &address)
{
    // Only these two refusals become text. Any other exception propagates and fails the test with
    // its own message.
    try {
        store.sign_in(email, password, address);
        return QStringLiteral("ok");
    } catch (const BadCredentials &) {
        return QStringLiteral("wrong");
    } catch (const RateLimited &e) {
        // A refusal with a 30-second wait reads "wait 30", so tests can compare the exact wait as
        // a string.
        return QStringLiteral("wait %1").arg(e.retry_after_seconds());
    }
}

// A mail taken from the allowance: "ok", or "wait <seconds>: <message>".
QString take_mail(AccountStore &store, qint64 account, const QString &kind)
{
    // The result is dropped. Tests that need the id of the taken allowance call
    // take_mail_allowance directly.
    try {
        store.take_mail_allowance(account, kind);
        return QStringLiteral("ok");
    } catch (const RateLimited &e) {
        // Both the wait and the message are kept, so one comparison checks the seconds and the
        // wording, e.g. "wait 1800: Too many ...".
        return QStringLiteral("wait %1: %2").arg(e.retry_after_seconds()).arg(e.message());
    }
}

} // namespace

// Reads the row's backend column, hands it to TORVA_REQUIRE_BACKEND together with whether the
// PostgreSQL database is ready, opens empty tables, and binds a reference to the new store. It
// needs a data function that supplies a "backend" column, so the client address tests, which have
// none, do not use it.
#define OPEN_STORE(var)                                                                                                \
    QFETCH(QString, backend);                                                                                          \
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());                                                                      \
    open(backend);                                                                                                     \
    AccountStore &var = *m_store

// Every test gets a fresh store on empty tables through open, and cleanup tears it down again.
// Time comes only from m_now, so tests move that value instead of sleeping.
class TestAccounts : public QObject {
    Q_OBJECT

private slots:
    // Creates the PostgreSQL database once for the whole run. Each test then drops and recreates
    // its tables inside it.
    void initTestCase();
    void cleanupTestCase();
    // Runs after every test function, including ones that failed part-way, so the next test never
    // sees the previous store or connection.
    void cleanup();

    // Data functions declared inline take only the backend rows from add_backends. The others
    // build their own backend column alongside their extra columns.
    void add_list_remove_data() { torva::test::add_backends(); }
    void add_list_remove();
    void add_account_checks_input_data();
    void add_account_checks_input();
    void set_password_data() { torva::test::add_backends(); }
    void set_password();

    void sign_in_refused_data();
    void sign_in_refused();
    void sign_in_reports_membership_data();
    void sign_in_reports_membership();
    void access_token_expires_data() { torva::test::add_backends(); }
    void access_token_expires();
    void nothing_secret_is_stored_data() { torva::test::add_backends(); }
    void nothing_secret_is_stored();

    void refresh_rotates_data() { torva::test::add_backends(); }
    void refresh_rotates();
    void reused_refresh_token_revokes_its_sign_in_data() { torva::test::add_backends(); }
    void reused_refresh_token_revokes_its_sign_in();
    void refresh_token_expires_data() { torva::test::add_backends(); }
    void refresh_token_expires();
    void sign_out_data() { torva::test::add_backends(); }
    void sign_out();
    void concurrent_refresh_of_one_token_data() { torva::test::add_backends(); }
    void concurrent_refresh_of_one_token();

    void wrong_guesses_slow_only_their_pair_data() { torva::test::add_backends(); }
    void wrong_guesses_slow_only_their_pair();
    void waits_double_up_to_a_cap_data();
    void waits_double_up_to_a_cap();
    void unknown_email_is_throttled_alike_data() { torva::test::add_backends(); }
    void unknown_email_is_throttled_alike();
    void failures_per_address_are_limited_data() { torva::test::add_backends(); }
    void failures_per_address_are_limited();
    void throttle_is_shared_by_instances_data() { torva::test::add_backends(); }
    void throttle_is_shared_by_instances();
    void parallel_guesses_cannot_slip_past_data() { torva::test::add_backends(); }
    void parallel_guesses_cannot_slip_past();

    // The address rows have no backend column. client_address is a pure function of its arguments
    // and needs no database.
    void client_address_data();
    void client_address();
    void unusable_proxy_entries_are_named();

    void mail_allowance_data() { torva::test::add_backends(); }
    void mail_allowance();
    void no_mail_allowed_data() { torva::test::add_backends(); }
    void no_mail_allowed();

private:
    void open(const QString &backend);
    // The lambda reads m_now each time it is called, not once. Every store built from it,
    // including those inside worker threads, therefore sees the clock move as soon as a test
    // assigns m_now.
    AccountStore::Clock clock()
    {
        return [this] { return m_now; };
    }

    // Holds the SQLite files. m_files numbers them, giving accounts1.db, accounts2.db and so on,
    // so each test starts from a new file.
    QTemporaryDir m_dir;
    int m_files = 0;
    torva::test::ProgramDatabase m_pg{QStringLiteral("torva_t_accounts")};
    // Tests that change a limit set it here before OPEN_STORE, because the store is built from
    // m_cfg in open. cleanup restores the defaults afterwards.
    ServerConfig m_cfg;
    // Kept so that threads and second instances can open their own connections to the same
    // database the test store uses.
    QString m_url;
    QDateTime m_now;
    // Declared before m_store, so it is destroyed after it. The store is built on a reference to
    // this connection.
    std::unique_ptr<Database> m_db;
    std::unique_ptr<AccountStore> m_store;
};

void TestAccounts::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Creates the test database once before any test runs.
    m_pg.create();
}

void TestAccounts::cleanupTestCase()
{
    // The store goes first, then its connection, so that no session is still attached when the
    // database is dropped.
    m_store.reset();
    m_db.reset();
    m_pg.drop();
}

void TestAccounts::cleanup()
{
    // Every call ends its own transaction; a session left open would also
    // block the next test's drop on PostgreSQL.
    const bool left_open = m_db && m_db->in_transaction();
    m_store.reset();
    m_db.reset();
    m_cfg = ServerConfig{}; // a test may have lowered a limit
    // Checked last, so that a failure here still leaves store, connection and config reset for the
    // next test.
    QVERIFY2(!left_open, "a call left a transaction open");
}

// Empty account tables: a new SQLite file, or the tables dropped on PostgreSQL.
void TestAccounts::open(const QString &backend)
{
    // A new file number each time means create_account_tables always starts on a file with no rows
    // in it.
    if (backend == QLatin1String("sqlite")) {
        m_url = QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("accounts%1.db").arg(++m_files));
    } else {
        m_url = m_pg.url();
        // A short-lived connection of its own, closed at the end of this block, before the test's
        // connection is opened.
        Database db(m_url);
        // Keeps the notices that DROP TABLE IF EXISTS raises for absent tables out of the test
        // output.
        db.exec(QStringLiteral("SET client_min_messages TO warning"));
        // All account tables go in one statement. CASCADE also removes whatever depends on them,
        // so the tables can be recreated from nothing.
        db.exec(QStringLiteral("DROP TABLE IF EXISTS %1 CASCADE").arg(account_table_names().join(QStringLiteral(", "))));
        db.commit();
    }
    // A fixed start time, so expected expiry times can be written as exact offsets from m_now.
    m_now = QDateTime(QDate(2026, 3, 2), QTime(9, 30), Qt::UTC);
    m_db = std::make_unique<Database>(m_url);
    create_account_tables(*m_db);
    // The clock passed here is the lambda over m_now, not a snapshot, which is what lets tests
    // move time after the store exists.
    m_store = std::make_unique<AccountStore>(*m_db, m_cfg, clock());
}

// ---------------------------------------------------------------- accounts

void TestAccounts::add_list_remove()
{
    OPEN_STORE(store);
    // The spaces and capitals must be gone in the stored form: the listing below compares against
    // kAlice.
    store.add_account(QStringLiteral("  Alice@Example.COM "), kAlicePassword, true);
    // The second account is made a minute later, so Alice's created_at can be checked as m_now
    // minus 60 seconds.
    m_now = m_now.addSecs(60);
    store.add_account(QStringLiteral("bob@example.com"), QStringLiteral("bobs password"), false);

    QList<AccountInfo> accounts = store.list_accounts();
    QCOMPARE(accounts.size(), 2);
    QCOMPARE(accounts[0].email, kAlice);
    QVERIFY(accounts[0].member);
    // The stored creation time is the test clock's value at the moment add_account ran.
    QCOMPARE(accounts[0].created_at, m_now.addSecs(-60));
    QCOMPARE(accounts[1].email, QStringLiteral("bob@example.com"));
    QVERIFY(!accounts[1].member);

    // The same address in other letters is the same account.
    try {
        store.add_account(QStringLiteral("ALICE@example.com"), QStringLiteral("another password"), false);
        QFAIL("a duplicate account was stored");
    } catch (const AccountError &e) {
        // The message names the normalised address, not the spelling that was given.
        QCOMPARE(e.message(), QStringLiteral("An account for alice@example.com exists already."));
    }
    QCOMPARE(store.list_accounts().size(), 2);
    // Sign-in normalises the e-mail the same way, so an all-capital spelling finds Alice.
    QVERIFY(store.sign_in(QStringLiteral("ALICE@EXAMPLE.COM"), kAlicePassword, kAddress).access_token.size() > 0);

    // Removing takes the account's sign-ins along.
    const TokenPair bob = store.sign_in(QStringLiteral("bob@example.com"), QStringLiteral("bobs password"), kAddress);
    // A leading space and capitals still find bob's account, and the call reports that something
    // was removed.
    QVERIFY(store.remove_account(QStringLiteral(" BOB@example.com")));
    QVERIFY(!store.authenticate(bob.access_token));
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(bob.refresh_token));
    // A second removal finds nothing and returns false instead of throwing.
    QVERIFY(!store.remove_account(QStringLiteral("bob@example.com")));
    accounts = store.list_accounts();
    QCOMPARE(accounts.size(), 1);
    QCOMPARE(accounts[0].email, kAlice);

    // The address is free again.
    store.add_account(QStringLiteral("bob@example.com"), QStringLiteral("a new password"), true);
    // Bob's old password must fail: the new account does not inherit anything from the removed
    // one.
    QVERIFY_THROWS_EXCEPTION(BadCredentials, store.sign_in(QStringLiteral("bob@example.com"),
                                                           QStringLiteral("bobs password"), kAddress));
    QVERIFY(store.sign_in(QStringLiteral("bob@example.com"), QStringLiteral("a new password"), kAddress)
                .access_token.size() > 0);
}

void TestAccounts::add_account_checks_input_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    // Each case row is crossed with both backends, so a row reads as "sqlite/eight characters" or
    // "postgres/eight characters".
    QTest::addColumn<QString>("error"); // empty: accepted

    struct Case {
        const char *name;
        QString email;
        QString password;
        QString error;
    };
    const QString too_short = QStringLiteral("Passwords need at least 8 characters.");
    // The password cases fix the limit at exactly eight characters: seven is refused and eight is
    // accepted. The e-mail cases show that refusal messages quote the normalised, lower-cased
    // address.
    const Case cases[] = {
        {"empty password", kAlice, QString(), QStringLiteral("A password is required.")},
        {"seven characters", kAlice, QStringLiteral("1234567"), too_short},
        // Characters, not bytes or UTF-16 units.
        {"seven characters in nine bytes", kAlice, QStringLiteral("pässwör"), too_short},
        {"four characters in eight units", kAlice, QString::fromUtf8("\xF0\x9F\x94\x92").repeated(4), too_short},
        {"eight characters", kAlice, QStringLiteral("12345678"), QString()},
        {"blank e-mail", QStringLiteral("   "), kAlicePassword, QStringLiteral("An e-mail address is required.")},
        {"no at sign", QStringLiteral("Alice.Example.com"), kAlicePassword,
         QStringLiteral("'alice.example.com' is not an e-mail address.")},
        {"space inside", QStringLiteral("alice smith@example.com"), kAlicePassword,
         QStringLiteral("'alice smith@example.com' is not an e-mail address.")},
    };
    // Backends form the outer loop, so all SQLite rows come before all PostgreSQL rows.
    for (const char *backend : {"sqlite", "postgres"})
        for (const Case &c : cases)
            QTest::addRow("%s/%s", backend, c.name) << QString::fromLatin1(backend) << c.email << c.password << c.error;
}

void TestAccounts::add_account_checks_input()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, error);
    OPEN_STORE(store);
    try {
        // Any e-mail or password the store accepts must be usable at once: the branch below signs
        // in with exactly what was given.
        store.add_account(email, password, true);
        // Fails when a row expecting a refusal was stored. A row expecting acceptance that throws
        // instead fails at the message comparison, because its expected error is empty.
        QVERIFY2(error.isEmpty(), "the account was accepted");
        QCOMPARE(store.list_accounts().size(), 1);
        QVERIFY(store.sign_in(email, password, kAddress).access_token.size() > 0);
    } catch (const AccountError &e) {
        QCOMPARE(e.message(), error);
        // A refused input must leave no account behind at all.
        QCOMPARE(store.list_accounts().size(), 0);
    }
}

void TestAccounts::set_password()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    const TokenPair before = store.sign_in(kAlice, kAlicePassword, kAddress);

    // The mixed-case spelling must find the account that was stored in lower case.
    store.set_password(QStringLiteral("Alice@Example.com"), QStringLiteral("a brand new one"));
    QVERIFY_THROWS_EXCEPTION(BadCredentials, store.sign_in(kAlice, kAlicePassword, kAddress));
    const TokenPair after = store.sign_in(kAlice, QStringLiteral("a brand new one"), kAddress);
    QVERIFY(store.authenticate(after.access_token));
    // Whoever signed in with the old password is signed out.
    QVERIFY(!store.authenticate(before.access_token));
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(before.refresh_token));

    try {
        // The same length rule as add_account applies here.
        store.set_password(kAlice, QStringLiteral("short"));
        QFAIL("a short password was stored");
    } catch (const AccountError &e) {
        QCOMPARE(e.message(), QStringLiteral("Passwords need at least 8 characters."));
    }
    try {
        store.set_password(QStringLiteral("nobody@example.com"), QStringLiteral("long enough"));
        QFAIL("a password was set for no account");
    } catch (const AccountError &e) {
        QCOMPARE(e.message(), QStringLiteral("No account for nobody@example.com."));
    }
    // Neither refused call may have changed the stored password, so the last good one still opens.
    QVERIFY(store.sign_in(kAlice, QStringLiteral("a brand new one"), kAddress).access_token.size() > 0);
}

// ---------------------------------------------------------------- sign-in

void TestAccounts::sign_in_refused_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    for (const char *backend : {"sqlite", "postgres"}) {
        const QString b = QString::fromLatin1(backend);
        QTest::addRow("%s/wrong password", backend) << b << kAlice << kWrongPassword;
        QTest::addRow("%s/unknown e-mail", backend) << b << QStringLiteral("mallory@example.com") << kAlicePassword;
        QTest::addRow("%s/empty password", backend) << b << kAlice << QString();
        // The password comparison is case-sensitive: the upper-cased right password is refused
        // like any other.
        QTest::addRow("%s/password in other case", backend) << b << kAlice << kAlicePassword.toUpper();
    }
}

void TestAccounts::sign_in_refused()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    try {
        store.sign_in(email, password, kAddress);
        QFAIL("signed in");
    } catch (const BadCredentials &e) {
        // The same words whichever was wrong.
        QCOMPARE(e.message(), QStringLiteral("Wrong e-mail or password."));
    }
    // A refused sign-in writes no tokens at all. count_rows commits after each count, so cleanup
    // finds no transaction open.
    QCOMPARE(count_rows(*m_db, QStringLiteral("access_tokens")), 0);
    QCOMPARE(count_rows(*m_db, QStringLiteral("refresh_tokens")), 0);
}

void TestAccounts::sign_in_reports_membership_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("member");
    for (const char *backend : {"sqlite", "postgres"}) {
        QTest::addRow("%s/member", backend) << QString::fromLatin1(backend) << true;
        QTest::addRow("%s/not a member", backend) << QString::fromLatin1(backend) << false;
    }
}

void TestAccounts::sign_in_reports_membership()
{
    QFETCH(bool, member);
    OPEN_STORE(store);
    // The other account has the opposite flag, so a store that read the wrong row would report the
    // wrong membership.
    store.add_account(QStringLiteral("other@example.com"), QStringLiteral("other password"), !member);
    store.add_account(kAlice, kAlicePassword, member);

    const TokenPair pair = store.sign_in(kAlice, kAlicePassword, kAddress);
    // An access token lasts 15 minutes and a refresh token 30 days, both counted from the clock at
    // sign-in.
    QCOMPARE(pair.access_expires_at, m_now.addSecs(15 * 60));
    QCOMPARE(pair.refresh_expires_at, m_now.addDays(30));
    const std::optional<Account> account = store.authenticate(pair.access_token);
    QVERIFY(account);
    QCOMPARE(account->email, kAlice);
    QCOMPARE(account->member, member);
    QVERIFY(account->id > 0);
}

void TestAccounts::access_token_expires()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    const TokenPair pair = store.sign_in(kAlice, kAlicePassword, kAddress);

    // At 899 seconds the token still works. One more second reaches access_expires_at exactly, and
    // there it is refused: the end is exclusive.
    m_now = m_now.addSecs(15 * 60 - 1);
    QVERIFY(store.authenticate(pair.access_token));
    m_now = m_now.addSecs(1);
    QVERIFY(!store.authenticate(pair.access_token));

    // Empty and unknown tokens get an empty optional, not an exception.
    QVERIFY(!store.authenticate(QString()));
    QVERIFY(!store.authenticate(QStringLiteral("made-up-token")));
    // A refresh token opens nothing by itself.
    const TokenPair fresh = store.sign_in(kAlice, kAlicePassword, kAddress);
    QVERIFY(!store.authenticate(fresh.refresh_token));
    QVERIFY(store.authenticate(fresh.access_token));
}

void TestAccounts::nothing_secret_is_stored()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    const TokenPair first = store.sign_in(kAlice, kAlicePassword, kAddress);
    const TokenPair second = store.refresh(first.refresh_token);

    // 43 base64url characters without padding carry 258 bits, enough for a 32-byte value, and the
    // character class excludes '+', '/' and '='.
    const QRegularExpression token_form(QStringLiteral("^[A-Za-z0-9_-]{43}$")); // 32 bytes, base64url
    // A text dump of every account table row. No token and no password may appear anywhere in it,
    // so only derived forms can be stored.
    const QString stored = stored_text(*m_db);
    for (const QString &secret : {first.access_token, first.refresh_token, second.access_token,
                                  second.refresh_token}) {
        QVERIFY2(token_form.match(secret).hasMatch(), qPrintable(QStringLiteral("length %1").arg(secret.size())));
        QVERIFY(!stored.contains(secret));
    }
    QVERIFY(!stored.contains(kAlicePassword));
    const QString hash =
        m_db->scalar(QStringLiteral("SELECT password_hash FROM accounts WHERE email = ?"), {kAlice}).toString();
    // Ends the read transaction before cleanup's check.
    m_db->commit();
    // The stored hash must start with the argon2id prefix of the encoded hash string.
    QVERIFY(hash.startsWith(QLatin1String("$argon2id$")));
}

// ---------------------------------------------------------------- refresh

void TestAccounts::refresh_rotates()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, false);
    const TokenPair first = store.sign_in(kAlice, kAlicePassword, kAddress);

    // Ten minutes in, the first access token is still valid, so the new pair is checked against
    // the refresh time and not against expiry.
    m_now = m_now.addSecs(10 * 60);
    const TokenPair second = store.refresh(first.refresh_token);
    QVERIFY(second.access_token != first.access_token);
    QVERIFY(second.refresh_token != first.refresh_token);
    // The new pair's lifetimes are counted from the moment of the refresh, not from the original
    // sign-in.
    QCOMPARE(second.access_expires_at, m_now.addSecs(15 * 60));
    QCOMPARE(second.refresh_expires_at, m_now.addDays(30));
    const std::optional<Account> account = store.authenticate(second.access_token);
    QVERIFY(account);
    QCOMPARE(account->email, kAlice);
    QVERIFY(!account->member);

    const TokenPair third = store.refresh(second.refresh_token);
    QVERIFY(store.authenticate(third.access_token));

    // The first refresh token was already used once, so presenting it again is refused.
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(first.refresh_token));
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(QStringLiteral("made-up-token")));
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(QString()));
    // An access token is not accepted where a refresh token is expected.
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(third.access_token));
}

void TestAccounts::reused_refresh_token_revokes_its_sign_in()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    // Two sign-ins of the same account from different addresses, so revocation can be checked to
    // stay inside one chain.
    const TokenPair counter = store.sign_in(kAlice, kAlicePassword, kAddress);
    const TokenPair other_counter = store.sign_in(kAlice, kAlicePassword, QStringLiteral("192.0.2.11"));
    const TokenPair second = store.refresh(counter.refresh_token);
    const TokenPair third = store.refresh(second.refresh_token);

    // The first token again: someone holds a copy, so the whole chain ends.
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(counter.refresh_token));
    // The newest token of the revoked chain fails too, even though it was never used.
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(third.refresh_token));
    QVERIFY(!store.authenticate(third.access_token));
    QVERIFY(!store.authenticate(second.access_token));

    // Another sign-in of the same account is not touched.
    QVERIFY(store.authenticate(other_counter.access_token));
    const TokenPair other_next = store.refresh(other_counter.refresh_token);
    QVERIFY(store.authenticate(other_next.access_token));
}

void TestAccounts::refresh_token_expires()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    const TokenPair first = store.sign_in(kAlice, kAlicePassword, kAddress);

    // Each rotation gives the new token its full lifetime.
    m_now = m_now.addDays(30).addSecs(-1);
    const TokenPair second = store.refresh(first.refresh_token);
    // Counted from the second refresh: the third token was issued at the start plus 60 days minus
    // 2 seconds, so the check below falls exactly 30 days after it, and is refused.
    m_now = m_now.addDays(30).addSecs(-1);
    const TokenPair third = store.refresh(second.refresh_token);
    m_now = m_now.addDays(30);
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(third.refresh_token));
    // The access token from the same pair is refused as well.
    QVERIFY(!store.authenticate(third.access_token));
}

void TestAccounts::sign_out()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    const TokenPair first = store.sign_in(kAlice, kAlicePassword, kAddress);
    const TokenPair second = store.refresh(first.refresh_token);
    const TokenPair elsewhere = store.sign_in(kAlice, kAlicePassword, kAddress);

    // Any token of the chain ends it, the rotated one as well.
    QVERIFY(store.sign_out(first.refresh_token));
    QVERIFY(!store.authenticate(second.access_token));
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(second.refresh_token));
    // A separate sign-in of the same account survives the sign-out.
    QVERIFY(store.authenticate(elsewhere.access_token));
    QVERIFY(!store.sign_out(QStringLiteral("made-up-token")));
    QVERIFY(!store.sign_out(QString()));
}

void TestAccounts::concurrent_refresh_of_one_token()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    const TokenPair pair = store.sign_in(kAlice, kAlicePassword, kAddress);

    // The latch makes both threads open their connections before either refreshes, so the two
    // refreshes overlap as far as the test can arrange.
    std::latch start(2);
    std::atomic<int> refused{0};
    std::mutex mutex;
    QStringList errors;
    std::optional<TokenPair> winner;
    int wins = 0;
    const auto refresh_once = [&] {
        // Each thread its own connection, as two server requests would have.
        std::unique_ptr<Database> db;
        try {
            db = std::make_unique<Database>(m_url);
        } catch (const std::exception &e) {
            const std::lock_guard lock(mutex);
            errors << QString::fromUtf8(e.what());
        }
        // Even a thread whose connection failed must arrive here. Otherwise the other thread would
        // wait on the latch forever.
        start.arrive_and_wait();
        if (!db)
            return;
        try {
            AccountStore own(*db, m_cfg, clock());
            const TokenPair next = own.refresh(pair.refresh_token);
            const std::lock_guard lock(mutex);
            ++wins;
            winner = next;
        } catch (const InvalidToken &) {
            // Counted in an atomic because this increment happens outside the mutex.
            ++refused;
        } catch (const std::exception &e) {
            const std::lock_guard lock(mutex);
            errors << QString::fromUtf8(e.what());
        }
    };
    std::thread a(refresh_once);
    std::thread b(refresh_once);
    a.join();
    b.join();

    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    // Exactly one refresh may succeed and exactly one be refused. Any other error is reported
    // above through errors.
    QCOMPARE(wins, 1);
    QCOMPARE(refused.load(), 1);
    QVERIFY(winner);
    // The later of the two presented a used token: the chain is revoked,
    // the winner's new tokens with it.
    QVERIFY(!store.authenticate(winner->access_token));
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(winner->refresh_token));
    // The revoked chain leaves two rows: the token from sign-in and the one the winner received.
    QCOMPARE(count_rows(*m_db, QStringLiteral("refresh_tokens")), 2);
}

// ---------------------------------------------------------------- failure limits

void TestAccounts::wrong_guesses_slow_only_their_pair()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    store.add_account(QStringLiteral("bob@example.com"), QStringLiteral("bobs password"), true);
    // Behind a proxy every counter may share one address.
    const QString shop = QStringLiteral("198.51.100.20");
    // Five wrong guesses for Alice from the shop reach the first wait.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(attempt(store, kAlice, kWrongPassword, shop), QStringLiteral("wrong"));

    // Alice from there waits half a minute, her right password too...
    try {
        store.sign_in(kAlice, kAlicePassword, shop);
        QFAIL("signed in during the wait");
    } catch (const RateLimited &e) {
        // The first wait is 30 seconds, and the right password is refused during it as well.
        QCOMPARE(e.retry_after_seconds(), 30);
        QCOMPARE(e.message(), QStringLiteral("Too many failed sign-ins; try again in 30 seconds."));
    }
    // ...but not from another address, and nobody else waits.
    QCOMPARE(attempt(store, QStringLiteral("ALICE@example.com"), kAlicePassword, kAddress), QStringLiteral("ok"));
    QCOMPARE(attempt(store, QStringLiteral("bob@example.com"), QStringLiteral("bobs password"), shop),
             QStringLiteral("ok"));

    m_now = m_now.addSecs(29);
    // After 29 of the 30 seconds, one second is left.
    QCOMPARE(attempt(store, kAlice, kAlicePassword, shop), QStringLiteral("wait 1"));
    m_now = m_now.addSecs(1);
    QCOMPARE(attempt(store, kAlice, kAlicePassword, shop), QStringLiteral("ok"));

    // Success forgives the pair: four more mistakes and the right password opens it.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(attempt(store, kAlice, kWrongPassword, shop), QStringLiteral("wrong"));
    QCOMPARE(attempt(store, kAlice, kAlicePassword, shop), QStringLiteral("ok"));

    // A new password lifts a wait at once.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(attempt(store, kAlice, kWrongPassword, shop), QStringLiteral("wrong"));
    QCOMPARE(attempt(store, kAlice, kAlicePassword, shop), QStringLiteral("wait 30"));
    // The password change clears the pair's wait, so the new password works at once.
    store.set_password(kAlice, QStringLiteral("a fresh password"));
    QCOMPARE(attempt(store, kAlice, QStringLiteral("a fresh password"), shop), QStringLiteral("ok"));
}

void TestAccounts::waits_double_up_to_a_cap_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("wait");
    for (const char *backend : {"sqlite", "postgres"}) {
        const QString b = QString::fromLatin1(backend);
        QTest::addRow("%s/four: no wait", backend) << b << 4 << 0;
        QTest::addRow("%s/five: first wait", backend) << b << 5 << 30;
        QTest::addRow("%s/six: doubled", backend) << b << 6 << 60;
        QTest::addRow("%s/eight", backend) << b << 8 << 240;
        QTest::addRow("%s/ten: capped", backend) << b << 10 << 15 * 60;
        QTest::addRow("%s/eleven: still capped", backend) << b << 11 << 15 * 60;
    }
}

void TestAccounts::waits_double_up_to_a_cap()
{
    QFETCH(int, failures);
    QFETCH(int, wait);
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    // Each guess as soon as the pair may guess again.
    for (int i = 0; i < failures; ++i) {
        QString outcome = attempt(store, kAlice, kWrongPassword, kAddress);
        // When the pair is waiting, the clock jumps by exactly the reported seconds and the guess
        // is tried again. That retry must then count as a failure.
        if (outcome.startsWith(QLatin1String("wait "))) {
            m_now = m_now.addSecs(outcome.mid(5).toInt());
            outcome = attempt(store, kAlice, kWrongPassword, kAddress);
        }
        QCOMPARE(outcome, QStringLiteral("wrong"));
    }
    if (wait == 0) {
        QCOMPARE(attempt(store, kAlice, kAlicePassword, kAddress), QStringLiteral("ok"));
        return;
    }
    QCOMPARE(attempt(store, kAlice, kAlicePassword, kAddress), QStringLiteral("wait %1").arg(wait));
    // Refused attempts while waiting do not count, or the wait would never end.
    m_now = m_now.addSecs(wait - 1);
    // After all but one second of the wait, the refused attempt reports the remaining second.
    QCOMPARE(attempt(store, kAlice, kAlicePassword, kAddress), QStringLiteral("wait 1"));
    m_now = m_now.addSecs(1);
    QCOMPARE(attempt(store, kAlice, kAlicePassword, kAddress), QStringLiteral("ok"));
}

void TestAccounts::unknown_email_is_throttled_alike()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    // The answers must not tell which accounts exist.
    const auto six_guesses = [&](const QString &email) {
        // Each guess is recorded as its message, so the known and the unknown address can be
        // compared as whole sequences.
        QStringList outcomes;
        for (int i = 0; i < 6; ++i) {
            try {
                store.sign_in(email, kWrongPassword, kAddress);
                outcomes << QStringLiteral("signed in");
            } catch (const std::runtime_error &e) {
                outcomes << QString::fromUtf8(e.what());
            }
        }
        return outcomes;
    };
    const QStringList known = six_guesses(kAlice);
    QCOMPARE(known.size(), 6);
    QCOMPARE(known.first(), QStringLiteral("Wrong e-mail or password."));
    QCOMPARE(known.last(), QStringLiteral("Too many failed sign-ins; try again in 30 seconds."));
    // An unknown e-mail must give exactly the same six answers as Alice's, including the wait on
    // the sixth.
    QCOMPARE(six_guesses(QStringLiteral("mallory@example.com")), known);
}

void TestAccounts::failures_per_address_are_limited()
{
    m_cfg.sign_in_address_attempts = 6; // fewer hashes than the default
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    store.add_account(QStringLiteral("bob@example.com"), QStringLiteral("bobs password"), true);
    // A separate address from kAddress, so the address limit here does not touch Alice's own
    // sign-ins.
    const QString guesser = QStringLiteral("203.0.113.66");
    // One guess each at six addresses, known and unknown, a minute apart.
    const QStringList targets{QStringLiteral("bob@example.com"),  QStringLiteral("carol@example.com"),
                              QStringLiteral("dave@example.com"), QStringLiteral("erin@example.com"),
                              QStringLiteral("frank@example.com"), QStringLiteral("grace@example.com")};
    const QDateTime first_guess = m_now;
    // Guesses are made at minutes 0 through 5, and the clock ends at minute 6.
    for (const QString &email : targets) {
        QCOMPARE(attempt(store, email, kWrongPassword, guesser), QStringLiteral("wrong"));
        m_now = m_now.addSecs(60);
    }

    // The address waits until its oldest failure leaves the hour.
    QCOMPARE(attempt(store, kAlice, kAlicePassword, guesser), QStringLiteral("wait %1").arg(3600 - 6 * 60));
    // Alice from her own counter, and bob with one failure of his own, are fine.
    QCOMPARE(attempt(store, kAlice, kAlicePassword, kAddress), QStringLiteral("ok"));
    QCOMPARE(attempt(store, QStringLiteral("bob@example.com"), QStringLiteral("bobs password"), kAddress),
             QStringLiteral("ok"));

    // Exactly one hour after the first guess it no longer counts, and the address may sign in
    // again.
    m_now = first_guess.addSecs(3600);
    QCOMPARE(attempt(store, kAlice, kAlicePassword, guesser), QStringLiteral("ok"));
}

void TestAccounts::throttle_is_shared_by_instances()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    // A second server process: its own connection to the same database.
    Database other_db(m_url);
    // The second store has its own connection but the same config and clock. Only the database is
    // shared between the two.
    AccountStore other(other_db, m_cfg, clock());
    for (int i = 0; i < 5; ++i)
        QCOMPARE(attempt(i % 2 ? other : store, kAlice, kWrongPassword, kAddress), QStringLiteral("wrong"));
    QCOMPARE(attempt(other, kAlice, kAlicePassword, kAddress), QStringLiteral("wait 30"));
    QCOMPARE(attempt(store, kAlice, kAlicePassword, kAddress), QStringLiteral("wait 30"));
    // The second instance's calls must also end their transactions. cleanup only checks m_db.
    QVERIFY(!other_db.in_transaction());
}

void TestAccounts::parallel_guesses_cannot_slip_past()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    // Four failures leave exactly one more before the wait begins.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(attempt(store, kAlice, kWrongPassword, kAddress), QStringLiteral("wrong"));

    // Three guesses at once for the one attempt left: the slow hash of the
    // first must not let the others through.
    constexpr int kThreads = 3;
    std::latch start(kThreads);
    std::mutex mutex;
    QStringList outcomes;
    const auto guess = [&] {
        std::unique_ptr<Database> db;
        // A failed connection leaves the exception text as the outcome, which then fails the final
        // comparison.
        QString outcome;
        try {
            db = std::make_unique<Database>(m_url);
        } catch (const std::exception &e) {
            outcome = QString::fromUtf8(e.what());
        }
        start.arrive_and_wait();
        if (db) {
            try {
                AccountStore own(*db, m_cfg, clock());
                outcome = attempt(own, kAlice, kWrongPassword, kAddress);
            } catch (const std::exception &e) {
                outcome = QString::fromUtf8(e.what());
            }
        }
        const std::lock_guard lock(mutex);
        outcomes << outcome;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(guess);
    for (std::thread &t : threads)
        t.join();

    // Sorting makes the check independent of which thread finished first. Exactly one guess counts
    // as wrong, and the other two find the wait already set.
    outcomes.sort();
    QCOMPARE(outcomes.join(QLatin1Char(',')), QStringLiteral("wait 30,wait 30,wrong"));
}

// ---------------------------------------------------------------- client address

void TestAccounts::client_address_data()
{
    // Each row gives the socket peer, the raw X-Forwarded-For value, the configured proxy entries,
    // and the address expected back.
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QByteArray>("forwarded");
    QTest::addColumn<QStringList>("proxies");
    QTest::addColumn<QString>("client");

    const QString proxy = QStringLiteral("10.0.0.1");
    const QStringList one{proxy};
    const QString client = QStringLiteral("198.51.100.7");
    QTest::newRow("no proxies: the header is the client's word") << client << QByteArray("192.0.2.1") << QStringList()
                                                                 << client;
    QTest::newRow("peer is no proxy") << client << QByteArray("192.0.2.1") << one << client;
    QTest::newRow("trusted proxy names the client") << proxy << QByteArray("198.51.100.7") << one << client;
    QTest::newRow("entry the client sent itself") << proxy << QByteArray("192.0.2.1, 198.51.100.7") << one << client;
    QTest::newRow("two headers joined") << proxy << QByteArray("192.0.2.1,198.51.100.7") << one << client;
    QTest::newRow("chain of proxies") << proxy << QByteArray("198.51.100.7, 10.0.0.2")
                                      << QStringList{proxy, QStringLiteral("10.0.0.2")} << client;
    QTest::newRow("proxies as a subnet") << QStringLiteral("10.1.2.3") << QByteArray("198.51.100.7, 10.9.9.9")
                                         << QStringList{QStringLiteral("10.0.0.0/8")} << client;
    // When every entry is a proxy, the leftmost one is returned.
    QTest::newRow("only proxies: the farthest") << proxy << QByteArray("10.0.0.3, 10.0.0.2")
                                                << QStringList{QStringLiteral("10.0.0.0/24")} << QStringLiteral("10.0.0.3");
    QTest::newRow("no header") << proxy << QByteArray() << one << proxy;
    QTest::newRow("blank header") << proxy << QByteArray("  ") << one << proxy;
    // One unreadable entry anywhere in the header makes the whole header count for nothing, and
    // the peer is returned.
    QTest::newRow("a word in the list") << proxy << QByteArray("198.51.100.7, unknown") << one << proxy;
    QTest::newRow("empty entry") << proxy << QByteArray("192.0.2.1,,198.51.100.7") << one << proxy;
    QTest::newRow("markup") << proxy << QByteArray("<script>") << one << proxy;
    QTest::newRow("three-part IPv4") << proxy << QByteArray("198.51.100") << one << proxy;
    QTest::newRow("port out of range") << proxy << QByteArray("198.51.100.7:70000") << one << proxy;
    // A valid port is dropped, while a port above 65535 makes the entry unreadable.
    QTest::newRow("IPv4 with port") << proxy << QByteArray("198.51.100.7:5123") << one << client;
    // IPv6 results come back in compressed lower-case form, whether the input used brackets and a
    // port or the full written form.
    QTest::newRow("IPv6 in brackets with port") << proxy << QByteArray("[2001:DB8::1]:443") << one
                                                << QStringLiteral("2001:db8::1");
    QTest::newRow("IPv6 written long") << proxy << QByteArray("2001:0db8:0:0:0:0:0:1") << one
                                       << QStringLiteral("2001:db8::1");
    // IPv4-mapped IPv6 addresses match IPv4 proxy entries, and a mapped client comes back in plain
    // IPv4 form.
    QTest::newRow("mapped IPv4 peer") << QStringLiteral("::ffff:10.0.0.1") << QByteArray("198.51.100.7") << one
                                      << client;
    QTest::newRow("mapped IPv4 client") << proxy << QByteArray("::ffff:198.51.100.7") << one << client;
    QTest::newRow("IPv6 proxy subnet") << QStringLiteral("fd00::5") << QByteArray("2001:db8::9")
                                       << QStringList{QStringLiteral("fd00::/8")} << QStringLiteral("2001:db8::9");
    // With only an entry that is not an address or a subnet, no proxy is trusted, so the header is
    // ignored.
    QTest::newRow("unusable proxy entry trusts nothing")
        << proxy << QByteArray("198.51.100.7") << QStringList{QStringLiteral("proxy.shop.example")} << proxy;
    // A peer that is not an address is returned unchanged.
    QTest::newRow("peer that is no address") << QStringLiteral("local-socket") << QByteArray("198.51.100.7") << one
                                             << QStringLiteral("local-socket");
}

void TestAccounts::client_address()
{
    QFETCH(QString, peer);
    QFETCH(QByteArray, forwarded);
    QFETCH(QStringList, proxies);
    // QTEST compares the result with the row's "client" column.
    QTEST(torva::server::client_address(peer, forwarded, proxies), "client");
}

void TestAccounts::unusable_proxy_entries_are_named()
{
    // The entries mix valid forms (an address, IPv4 and IPv6 subnets, and a mapped-IPv4 subnet
    // with prefix 104) with a host name, a prefix over 32, an empty prefix, and a prefix with a
    // sign.
    const QStringList entries{QStringLiteral("10.0.0.1"),     QStringLiteral("10.0.0.0/8"),
                              QStringLiteral("fd00::/8"),     QStringLiteral("::ffff:10.0.0.0/104"),
                              QStringLiteral("proxy.example"), QStringLiteral("10.0.0.0/33"),
                              QStringLiteral("10.0.0.0/"),    QStringLiteral("10.0.0.0/+8")};
    // Only the unusable entries come back, in the order they were given.
    QCOMPARE(unusable_proxy_entries(entries),
             (QStringList{QStringLiteral("proxy.example"), QStringLiteral("10.0.0.0/33"), QStringLiteral("10.0.0.0/"),
                          QStringLiteral("10.0.0.0/+8")}));
}

// ---------------------------------------------------------------- mail allowance

void TestAccounts::mail_allowance()
{
    // Three mails per hour, set before OPEN_STORE builds the store from m_cfg.
    m_cfg.mail_per_hour = 3;
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    store.add_account(QStringLiteral("bob@example.com"), QStringLiteral("bobs password"), true);
    // The account id comes from authenticate, since the allowance is counted per account id.
    const qint64 alice = store.authenticate(store.sign_in(kAlice, kAlicePassword, kAddress).access_token)->id;
    const qint64 bob = store.authenticate(
        store.sign_in(QStringLiteral("bob@example.com"), QStringLiteral("bobs password"), kAddress).access_token)->id;
    const QString summaries = QStringLiteral("session summaries");

    const QDateTime first = m_now;
    QCOMPARE(take_mail(store, alice, summaries), QStringLiteral("ok"));
    m_now = m_now.addSecs(10 * 60);
    // The id returned here identifies this one taken allowance, so it can be given back later.
    const qint64 second = store.take_mail_allowance(alice, summaries);
    m_now = m_now.addSecs(10 * 60);
    QCOMPARE(take_mail(store, alice, summaries), QStringLiteral("ok"));
    m_now = m_now.addSecs(10 * 60);

    // Counted in the database: another instance sees the same three.
    Database other_db(m_url);
    AccountStore other(other_db, m_cfg, clock());
    // Mails were taken at minutes 0, 10 and 20, and the clock is now at minute 30. The first
    // leaves the hour at minute 60, so the wait is 1800 seconds, shown as 30 minutes.
    QCOMPARE(take_mail(other, alice, summaries),
             QStringLiteral("wait 1800: Too many session summaries from this account; try again in 30 minutes."));
    // Another kind, another account: their own allowances.
    QCOMPARE(take_mail(other, alice, QStringLiteral("crash reports")), QStringLiteral("ok"));
    QCOMPARE(take_mail(other, bob, summaries), QStringLiteral("ok"));

    // A mail that was not sent after all is given back.
    store.give_back_mail_allowance(second);
    QCOMPARE(take_mail(store, alice, summaries), QStringLiteral("ok"));
    QVERIFY(take_mail(store, alice, summaries).startsWith(QLatin1String("wait 1800:")));

    // The first leaves the hour.
    m_now = first.addSecs(3600);
    QCOMPARE(take_mail(store, alice, summaries), QStringLiteral("ok"));
    QVERIFY(!other_db.in_transaction());

    // Removing the account takes its mail record along (SQLite keeps no key).
    QVERIFY(store.remove_account(kAlice));
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT COUNT(*) FROM mail_sends WHERE account_id = ?"), {alice}).toInt(), 0);
    // Ends the read transaction before cleanup's check.
    m_db->commit();
}

void TestAccounts::no_mail_allowed()
{
    // A limit of zero refuses every mail. The wait is then the whole hour, 3600 seconds, shown as
    // 60 minutes.
    m_cfg.mail_per_hour = 0;
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    const qint64 alice = store.authenticate(store.sign_in(kAlice, kAlicePassword, kAddress).access_token)->id;
    QCOMPARE(take_mail(store, alice, QStringLiteral("crash reports")),
             QStringLiteral("wait 3600: Too many crash reports from this account; try again in 60 minutes."));
    // A deleted account has no allowance at all.
    QVERIFY(store.remove_account(kAlice));
    // After removal the id no longer belongs to an account, and the call throws InvalidToken
    // instead of reporting a wait.
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.take_mail_allowance(alice, QStringLiteral("crash reports")));
}

// Runs the tests without a GUI application. The included moc output supplies the meta-object code
// for the Q_OBJECT class defined in this file.
QTEST_GUILESS_MAIN(TestAccounts)
#include "test_accounts.moc"
