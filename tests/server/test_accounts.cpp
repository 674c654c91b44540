// Accounts, sign-in and tokens, on a SQLite file and on PostgreSQL. Time is
// the test's own clock: expiry and the failure window are reached by moving it.
#include "server/accounts.h"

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

using namespace torva;
using namespace torva::server;

namespace {

const QString kAlice = QStringLiteral("alice@example.com");
const QString kAlicePassword = QStringLiteral("correct horse battery");
const QString kWrongPassword = QStringLiteral("not-her-password");
const QString kAddress = QStringLiteral("192.0.2.10");

// Every value of every row of the account tables, as text.
QString stored_text(Database &db)
{
    QString out;
    for (const QString &table : account_table_names()) {
        QSqlQuery q = db.exec(QStringLiteral("SELECT * FROM %1").arg(table));
        while (q.next())
            for (int i = 0; i < q.record().count(); ++i)
                out += q.value(i).toString() + QLatin1Char('\n');
    }
    db.commit();
    return out;
}

qint64 count_rows(Database &db, const QString &table)
{
    const qint64 n = db.scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toLongLong();
    db.commit();
    return n;
}

} // namespace

#define OPEN_STORE(var)                                                                                                \
    QFETCH(QString, backend);                                                                                          \
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());                                                                      \
    open(backend);                                                                                                     \
    AccountStore &var = *m_store

class TestAccounts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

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

    void failures_per_account_are_limited_data() { torva::test::add_backends(); }
    void failures_per_account_are_limited();
    void failures_per_address_are_limited_data() { torva::test::add_backends(); }
    void failures_per_address_are_limited();

private:
    void open(const QString &backend);
    AccountStore::Clock clock()
    {
        return [this] { return m_now; };
    }

    QTemporaryDir m_dir;
    int m_files = 0;
    torva::test::ProgramDatabase m_pg{QStringLiteral("torva_t_accounts")};
    ServerConfig m_cfg;
    QString m_url;
    QDateTime m_now;
    std::unique_ptr<Database> m_db;
    std::unique_ptr<AccountStore> m_store;
};

void TestAccounts::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_pg.create();
}

void TestAccounts::cleanupTestCase()
{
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
    QVERIFY2(!left_open, "a call left a transaction open");
}

// Empty account tables: a new SQLite file, or the tables dropped on PostgreSQL.
void TestAccounts::open(const QString &backend)
{
    if (backend == QLatin1String("sqlite")) {
        m_url = QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("accounts%1.db").arg(++m_files));
    } else {
        m_url = m_pg.url();
        Database db(m_url);
        db.exec(QStringLiteral("SET client_min_messages TO warning"));
        db.exec(QStringLiteral("DROP TABLE IF EXISTS %1 CASCADE").arg(account_table_names().join(QStringLiteral(", "))));
        db.commit();
    }
    m_now = QDateTime(QDate(2026, 3, 2), QTime(9, 30), Qt::UTC);
    m_db = std::make_unique<Database>(m_url);
    create_account_tables(*m_db);
    m_store = std::make_unique<AccountStore>(*m_db, m_cfg, clock());
}

// ---------------------------------------------------------------- accounts

void TestAccounts::add_list_remove()
{
    OPEN_STORE(store);
    store.add_account(QStringLiteral("  Alice@Example.COM "), kAlicePassword, true);
    m_now = m_now.addSecs(60);
    store.add_account(QStringLiteral("bob@example.com"), QStringLiteral("bobs password"), false);

    QList<AccountInfo> accounts = store.list_accounts();
    QCOMPARE(accounts.size(), 2);
    QCOMPARE(accounts[0].email, kAlice);
    QVERIFY(accounts[0].member);
    QCOMPARE(accounts[0].created_at, m_now.addSecs(-60));
    QCOMPARE(accounts[1].email, QStringLiteral("bob@example.com"));
    QVERIFY(!accounts[1].member);

    // The same address in other letters is the same account.
    try {
        store.add_account(QStringLiteral("ALICE@example.com"), QStringLiteral("another password"), false);
        QFAIL("a duplicate account was stored");
    } catch (const AccountError &e) {
        QCOMPARE(e.message(), QStringLiteral("An account for alice@example.com exists already."));
    }
    QCOMPARE(store.list_accounts().size(), 2);
    QVERIFY(store.sign_in(QStringLiteral("ALICE@EXAMPLE.COM"), kAlicePassword, kAddress).access_token.size() > 0);

    // Removing takes the account's sign-ins along.
    const TokenPair bob = store.sign_in(QStringLiteral("bob@example.com"), QStringLiteral("bobs password"), kAddress);
    QVERIFY(store.remove_account(QStringLiteral(" BOB@example.com")));
    QVERIFY(!store.authenticate(bob.access_token));
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(bob.refresh_token));
    QVERIFY(!store.remove_account(QStringLiteral("bob@example.com")));
    accounts = store.list_accounts();
    QCOMPARE(accounts.size(), 1);
    QCOMPARE(accounts[0].email, kAlice);

    // The address is free again.
    store.add_account(QStringLiteral("bob@example.com"), QStringLiteral("a new password"), true);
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
    QTest::addColumn<QString>("error"); // empty: accepted

    struct Case {
        const char *name;
        QString email;
        QString password;
        QString error;
    };
    const QString too_short = QStringLiteral("Passwords need at least 8 characters.");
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
        store.add_account(email, password, true);
        QVERIFY2(error.isEmpty(), "the account was accepted");
        QCOMPARE(store.list_accounts().size(), 1);
        QVERIFY(store.sign_in(email, password, kAddress).access_token.size() > 0);
    } catch (const AccountError &e) {
        QCOMPARE(e.message(), error);
        QCOMPARE(store.list_accounts().size(), 0);
    }
}

void TestAccounts::set_password()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    const TokenPair before = store.sign_in(kAlice, kAlicePassword, kAddress);

    store.set_password(QStringLiteral("Alice@Example.com"), QStringLiteral("a brand new one"));
    QVERIFY_THROWS_EXCEPTION(BadCredentials, store.sign_in(kAlice, kAlicePassword, kAddress));
    const TokenPair after = store.sign_in(kAlice, QStringLiteral("a brand new one"), kAddress);
    QVERIFY(store.authenticate(after.access_token));
    // Whoever signed in with the old password is signed out.
    QVERIFY(!store.authenticate(before.access_token));
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(before.refresh_token));

    try {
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
    store.add_account(QStringLiteral("other@example.com"), QStringLiteral("other password"), !member);
    store.add_account(kAlice, kAlicePassword, member);

    const TokenPair pair = store.sign_in(kAlice, kAlicePassword, kAddress);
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

    m_now = m_now.addSecs(15 * 60 - 1);
    QVERIFY(store.authenticate(pair.access_token));
    m_now = m_now.addSecs(1);
    QVERIFY(!store.authenticate(pair.access_token));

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

    const QRegularExpression token_form(QStringLiteral("^[A-Za-z0-9_-]{43}$")); // 32 bytes, base64url
    const QString stored = stored_text(*m_db);
    for (const QString &secret : {first.access_token, first.refresh_token, second.access_token,
                                  second.refresh_token}) {
        QVERIFY2(token_form.match(secret).hasMatch(), qPrintable(QStringLiteral("length %1").arg(secret.size())));
        QVERIFY(!stored.contains(secret));
    }
    QVERIFY(!stored.contains(kAlicePassword));
    const QString hash =
        m_db->scalar(QStringLiteral("SELECT password_hash FROM accounts WHERE email = ?"), {kAlice}).toString();
    m_db->commit();
    QVERIFY(hash.startsWith(QLatin1String("$argon2id$")));
}

// ---------------------------------------------------------------- refresh

void TestAccounts::refresh_rotates()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, false);
    const TokenPair first = store.sign_in(kAlice, kAlicePassword, kAddress);

    m_now = m_now.addSecs(10 * 60);
    const TokenPair second = store.refresh(first.refresh_token);
    QVERIFY(second.access_token != first.access_token);
    QVERIFY(second.refresh_token != first.refresh_token);
    QCOMPARE(second.access_expires_at, m_now.addSecs(15 * 60));
    QCOMPARE(second.refresh_expires_at, m_now.addDays(30));
    const std::optional<Account> account = store.authenticate(second.access_token);
    QVERIFY(account);
    QCOMPARE(account->email, kAlice);
    QVERIFY(!account->member);

    const TokenPair third = store.refresh(second.refresh_token);
    QVERIFY(store.authenticate(third.access_token));

    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(first.refresh_token));
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(QStringLiteral("made-up-token")));
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(QString()));
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(third.access_token));
}

void TestAccounts::reused_refresh_token_revokes_its_sign_in()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    const TokenPair counter = store.sign_in(kAlice, kAlicePassword, kAddress);
    const TokenPair other_counter = store.sign_in(kAlice, kAlicePassword, QStringLiteral("192.0.2.11"));
    const TokenPair second = store.refresh(counter.refresh_token);
    const TokenPair third = store.refresh(second.refresh_token);

    // The first token again: someone holds a copy, so the whole chain ends.
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(counter.refresh_token));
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
    m_now = m_now.addDays(30).addSecs(-1);
    const TokenPair third = store.refresh(second.refresh_token);
    m_now = m_now.addDays(30);
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(third.refresh_token));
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
    QVERIFY(store.authenticate(elsewhere.access_token));
    QVERIFY(!store.sign_out(QStringLiteral("made-up-token")));
    QVERIFY(!store.sign_out(QString()));
}

void TestAccounts::concurrent_refresh_of_one_token()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    const TokenPair pair = store.sign_in(kAlice, kAlicePassword, kAddress);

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
    QCOMPARE(wins, 1);
    QCOMPARE(refused.load(), 1);
    QVERIFY(winner);
    // The later of the two presented a used token: the chain is revoked,
    // the winner's new tokens with it.
    QVERIFY(!store.authenticate(winner->access_token));
    QVERIFY_THROWS_EXCEPTION(InvalidToken, store.refresh(winner->refresh_token));
    QCOMPARE(count_rows(*m_db, QStringLiteral("refresh_tokens")), 2);
}

// ---------------------------------------------------------------- failure limits

void TestAccounts::failures_per_account_are_limited()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    const QDateTime first_failure = m_now;
    // Five wrong guesses a minute apart, each from another address.
    for (int i = 0; i < 5; ++i) {
        QVERIFY_THROWS_EXCEPTION(BadCredentials,
                                 store.sign_in(kAlice, kWrongPassword, QStringLiteral("198.51.100.%1").arg(i)));
        m_now = m_now.addSecs(60);
    }

    // The right password does not help, nor does another address.
    try {
        store.sign_in(QStringLiteral("ALICE@example.com"), kAlicePassword, QStringLiteral("203.0.113.1"));
        QFAIL("signed in past the limit");
    } catch (const RateLimited &e) {
        QCOMPARE(e.retry_after_seconds(), 10 * 60);
        QCOMPARE(e.message(), QStringLiteral("Too many failed sign-ins; try again in 10 minutes."));
    }
    m_now = first_failure.addSecs(15 * 60 - 1);
    try {
        store.sign_in(kAlice, kAlicePassword, QStringLiteral("203.0.113.1"));
        QFAIL("signed in past the limit");
    } catch (const RateLimited &e) {
        QCOMPARE(e.retry_after_seconds(), 1);
        QCOMPARE(e.message(), QStringLiteral("Too many failed sign-ins; try again in 1 minute."));
    }

    // The oldest failure leaves the window; the refused attempts were not
    // counted, or they would keep the account locked.
    m_now = first_failure.addSecs(15 * 60);
    const TokenPair pair = store.sign_in(kAlice, kAlicePassword, QStringLiteral("203.0.113.1"));
    QVERIFY(store.authenticate(pair.access_token));

    // Success forgives the account's failures: four more guesses and the
    // right password still opens it.
    for (int i = 0; i < 4; ++i)
        QVERIFY_THROWS_EXCEPTION(BadCredentials,
                                 store.sign_in(kAlice, kWrongPassword, QStringLiteral("198.51.100.%1").arg(10 + i)));
    QVERIFY(store.sign_in(kAlice, kAlicePassword, QStringLiteral("203.0.113.1")).access_token.size() > 0);
}

void TestAccounts::failures_per_address_are_limited()
{
    OPEN_STORE(store);
    store.add_account(kAlice, kAlicePassword, true);
    store.add_account(QStringLiteral("bob@example.com"), QStringLiteral("bobs password"), true);
    const QString guesser = QStringLiteral("203.0.113.66");
    // One guess each at five addresses, known and unknown.
    const QStringList targets{QStringLiteral("bob@example.com"), QStringLiteral("carol@example.com"),
                              QStringLiteral("dave@example.com"), QStringLiteral("erin@example.com"),
                              QStringLiteral("frank@example.com")};
    for (const QString &email : targets)
        QVERIFY_THROWS_EXCEPTION(BadCredentials, store.sign_in(email, kWrongPassword, guesser));

    QVERIFY_THROWS_EXCEPTION(RateLimited, store.sign_in(kAlice, kAlicePassword, guesser));
    // Alice from her own counter, and bob with one failure of his own, are fine.
    QVERIFY(store.sign_in(kAlice, kAlicePassword, kAddress).access_token.size() > 0);
    QVERIFY(store.sign_in(QStringLiteral("bob@example.com"), QStringLiteral("bobs password"), kAddress)
                .access_token.size() > 0);

    m_now = m_now.addSecs(15 * 60);
    QVERIFY(store.sign_in(kAlice, kAlicePassword, guesser).access_token.size() > 0);
}

QTEST_GUILESS_MAIN(TestAccounts)
#include "test_accounts.moc"
