// The program's client of the inventory server, against the real server on
// 127.0.0.1 over a SQLite file: sign-in, the token file, refreshing when the
// access token is refused (once, also for several threads), and the session
// ending when the refresh is refused. A small canned server covers answer
// shapes the real one does not give.
#include "data/net/torva_api_client.h"

#include "data/db/database.h"
#include "server/accounts.h"
#include "server/inventory_server.h"
#include "support/running_server.h"
#include "support/test_ca.h"

#include <httplib.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace torva;
using namespace torva::server;
using torva::test::RunningServer;
using torva::test::wait_until;

namespace {

// The member account is created with the flag true and the guest with false; the membership test
// expects org_id and inventory access only for the member.
const QString kMember = QStringLiteral("counter@example.com");
const QString kMemberPassword = QStringLiteral("till drawer seven");
const QString kGuest = QStringLiteral("guest@example.com");
const QString kGuestPassword = QStringLiteral("just looking 42");
// The detail of every AuthRequired these tests catch, whether the refresh was refused or no usable
// token was loaded.
const QString kExpired = QStringLiteral("Session expired; please log in again");

// Fixed answers for shapes the inventory server never sends.
class CannedServer {
public:
    // Each route gives one fixed answer shape; only /auth/refresh keeps state, counting its calls
    // in `refreshes`.
    CannedServer()
    {
        // A 204 and an empty 200 both leave the client nothing to parse.
        m_http.Get("/nocontent", [](const httplib::Request &, httplib::Response &res) { res.status = 204; });
        m_http.Get("/empty", [](const httplib::Request &, httplib::Response &res) { res.status = 200; });
        m_http.Get("/scalar", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("42", "application/json");
        });
        m_http.Get("/raw", [](const httplib::Request &, httplib::Response &res) {
            res.status = 502;
            res.set_content("upstream went away", "text/plain");
        });
        m_http.Get("/object-detail", [](const httplib::Request &, httplib::Response &res) {
            res.status = 409;
            res.set_content(R"({"detail": {"held_by": "list 7"}})", "application/json");
        });
        m_http.Get("/string-detail", [](const httplib::Request &, httplib::Response &res) {
            res.status = 404;
            res.set_content(R"({"detail": "Card not found."})", "application/json");
        });
        m_http.Get("/no-detail", [](const httplib::Request &, httplib::Response &res) {
            res.status = 500;
            res.set_content(R"({"error":"boom"})", "application/json");
        });
        m_http.Get("/refused", [](const httplib::Request &, httplib::Response &res) {
            res.status = 401;
            res.set_content(R"({"detail": "Not for you."})", "application/json");
        });
        m_http.Post("/echo", [](const httplib::Request &req, httplib::Response &res) {
            // Echoes the Authorization and Content-Type headers, the raw body and the decoded q
            // parameter, so a test sees exactly what the client sent.
            const QJsonObject echo{
                {QStringLiteral("authorization"), QString::fromStdString(req.get_header_value("Authorization"))},
                {QStringLiteral("content_type"), QString::fromStdString(req.get_header_value("Content-Type"))},
                {QStringLiteral("body"), QString::fromStdString(req.body)},
                {QStringLiteral("q"), QString::fromStdString(req.get_param_value("q"))},
            };
            res.set_content(QJsonDocument(echo).toJson(QJsonDocument::Compact).toStdString(), "application/json");
        });
        m_http.Post("/auth/refresh", [this](const httplib::Request &, httplib::Response &res) {
            // Numbered tokens: the first call gives a1/r1, the second a2/r2, which is how a test
            // tells how many refreshes happened.
            const int n = ++refreshes;
            res.set_content(QStringLiteral(R"({"access_token": "a%1", "refresh_token": "r%1"})").arg(n).toStdString(),
                            "application/json");
        });
        m_http.Post("/auth/login", [](const httplib::Request &, httplib::Response &res) {
            // A sign-in answer carrying no tokens at all.
            res.set_content(R"({"token_type": "bearer"})", "application/json");
        });
        // No idle keep-alive connection to wait for when the test stops it.
        m_http.set_keep_alive_max_count(1);
        // bind_to_any_port gives -1 on failure; then no thread starts and the destructor returns
        // at once.
        m_port = m_http.bind_to_any_port("127.0.0.1");
        if (m_port > 0)
            m_thread = std::thread([this] { m_http.listen_after_bind(); });
    }
    ~CannedServer()
    {
        if (!m_thread.joinable())
            return;
        // Waits for the listener to run so stop() is not issued before listen_after_bind has
        // started.
        wait_until([this] { return m_http.is_running(); });
        m_http.stop();
        m_thread.join();
    }
    CannedServer(const CannedServer &) = delete;
    CannedServer &operator=(const CannedServer &) = delete;

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    // Atomic because httplib runs handlers on its own threads while the test reads the count.
    std::atomic<int> refreshes{0};

private:
    httplib::Server m_http;
    int m_port = -1;
    std::thread m_thread;
};

QJsonObject read_json_file(const QString &path)
{
    QFile file(path);
    // A missing file, or text that is not a JSON object, gives an empty object, so
    // value(...).toString() is empty.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

bool write_file(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // True only when the file opened and every byte was written.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

} // namespace

class TestTorvaApiClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void sign_in_and_membership_data();
    void sign_in_and_membership();
    void token_file_holds_only_the_refresh_token();
    void stored_session_refreshes_first();
    void wrong_password_is_refused();
    void unreachable_server_data();
    void unreachable_server();
    void field_errors_arrive_as_json_text();
    void refused_access_token_refreshes_once();
    void threads_refused_together_refresh_once();
    void refused_refresh_ends_the_session();
    void token_file_write_failure_keeps_the_session();
    void unusable_token_file_means_no_session_data();
    void unusable_token_file_means_no_session();
    void answer_shapes_data();
    void answer_shapes();
    void request_carries_token_body_and_query();
    void second_refusal_is_an_ordinary_error();
    void sign_in_answer_without_tokens_fails();
    void server_with_a_private_ca();
    void path_id_data();
    void path_id();

private:
    QString base_url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_server->port()); }
    // The session subfolder does not exist in a fresh folder; second_refusal_is_an_ordinary_error
    // makes it by hand before writing the file itself.
    QString token_path() const { return m_files->filePath(QStringLiteral("session/token.json")); }
    std::unique_ptr<TorvaApiClient> signed_in_member();
    qint64 count_rows(const QString &table);
    void run_sql(const QString &sql);

    QTemporaryDir m_dir;
    ServerConfig m_config;
    std::unique_ptr<RunningServer> m_server;
    std::unique_ptr<QTemporaryDir> m_files; // one per test function
};

void TestTorvaApiClient::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_config.data_dir = m_dir.path();
    m_config.database_url = QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("inventory.db"));
    // One inventory server serves all test functions; the accounts are added afterwards through a
    // separate Database on the same file, once create_account_tables has run.
    m_server = std::make_unique<RunningServer>(m_config);
    QVERIFY(m_server->port() > 0);
    QVERIFY(m_server->running());
    Database db(m_config.database_url);
    create_account_tables(db);
    AccountStore accounts(db, m_config);
    accounts.add_account(kMember, kMemberPassword, true);
    accounts.add_account(kGuest, kGuestPassword, false);
}

void TestTorvaApiClient::cleanupTestCase()
{
    m_server.reset();
}

void TestTorvaApiClient::init()
{
    // A new folder before every test function and data row, so no token file carries over.
    m_files = std::make_unique<QTemporaryDir>();
    QVERIFY(m_files->isValid());
}

std::unique_ptr<TorvaApiClient> TestTorvaApiClient::signed_in_member()
{
    auto client = std::make_unique<TorvaApiClient>(base_url(), token_path(), 10.0);
    client->login(kMember, kMemberPassword);
    return client;
}

qint64 TestTorvaApiClient::count_rows(const QString &table)
{
    Database db(m_config.database_url);
    // Counts through a connection of its own, so only rows the server has committed are seen.
    const qint64 n = db.scalar(QStringLiteral("SELECT COUNT(*) FROM ") + table).toLongLong();
    db.commit();
    return n;
}

void TestTorvaApiClient::run_sql(const QString &sql)
{
    Database db(m_config.database_url);
    // Commits so the change is visible to the server before the next request.
    db.exec(sql);
    db.commit();
}

void TestTorvaApiClient::sign_in_and_membership_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("member");
    QTest::newRow("member") << kMember << kMemberPassword << true;
    QTest::newRow("not a member") << kGuest << kGuestPassword << false;
}

void TestTorvaApiClient::sign_in_and_membership()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(bool, member);
    TorvaApiClient client(base_url(), token_path());
    // The fresh folder holds no token file, so there is no session until login.
    QVERIFY(!client.has_session());
    client.login(email, password);
    QVERIFY(client.has_session());

    const QJsonObject me = client.me().toObject();
    QCOMPARE(me.value(QStringLiteral("email")).toString(), email);
    QCOMPARE(!me.value(QStringLiteral("org_id")).isNull(), member);
    QCOMPARE(client.has_inventory_access(), member);
}

void TestTorvaApiClient::token_file_holds_only_the_refresh_token()
{
    const auto client = signed_in_member();
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(token_path()).constData(), &info), 0);
    // Readable and writable by the owner only.
    QCOMPARE(info.st_mode & 0777, 0600u);
    // The write leaves no temporary file beside the token file.
    QVERIFY(!QFile::exists(token_path() + QStringLiteral(".tmp")));

    QFile file(token_path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(!text.contains(kMemberPassword.toUtf8()));
    const QJsonObject stored = QJsonDocument::fromJson(text).object();
    // The refresh token is the only key, so the access token and password are never stored.
    QCOMPARE(stored.keys(), QStringList{QStringLiteral("refresh_token")});
    QVERIFY(!stored.value(QStringLiteral("refresh_token")).toString().isEmpty());

    client->logout();
    QVERIFY(!client->has_session());
    // logout removes the file as well as the session in memory.
    QVERIFY(!QFile::exists(token_path()));
}

void TestTorvaApiClient::stored_session_refreshes_first()
{
    // The returned client is dropped at once; only the token file it wrote remains.
    signed_in_member();
    const QString first = read_json_file(token_path()).value(QStringLiteral("refresh_token")).toString();
    const qint64 refresh_rows = count_rows(QStringLiteral("refresh_tokens"));

    // Starting from the stored token, the client refreshes: by the checks below the file's token
    // has changed and refresh_tokens has exactly one more row.
    TorvaApiClient next_run(base_url(), token_path());
    QVERIFY(next_run.has_session());
    QVERIFY(next_run.has_inventory_access());
    const QString second = read_json_file(token_path()).value(QStringLiteral("refresh_token")).toString();
    QVERIFY(!second.isEmpty());
    QVERIFY(second != first);
    QCOMPARE(count_rows(QStringLiteral("refresh_tokens")), refresh_rows + 1);
}

void TestTorvaApiClient::wrong_password_is_refused()
{
    TorvaApiClient client(base_url(), token_path());
    try {
        client.login(kMember, QStringLiteral("not the drawer"));
        QFAIL("a wrong password was accepted");
    } catch (const ApiError &e) {
        QCOMPARE(e.status, 401);
        QCOMPARE(e.detail, QStringLiteral("Wrong e-mail or password."));
        // what() joins status and detail as "401: detail".
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("401: Wrong e-mail or password."));
    }
    QVERIFY(!client.has_session());
    // A refused sign-in writes no token file.
    QVERIFY(!QFile::exists(token_path()));
}

void TestTorvaApiClient::unreachable_server_data()
{
    QTest::addColumn<bool>("stopped_server");
    QTest::newRow("server stopped") << true;
    QTest::newRow("nothing on the port") << false;
}

void TestTorvaApiClient::unreachable_server()
{
    QFETCH(bool, stopped_server);
    int port = 0;
    if (stopped_server) {
        // Destroyed at the block's end, leaving a port that was listening a moment ago and no
        // longer is.
        auto gone = std::make_unique<RunningServer>(m_config);
        QVERIFY(gone->running());
        port = gone->port();
    } else {
        // A port the system just handed out and took back: nobody listens there.
        httplib::Server probe;
        // probe is destroyed at the block's end, closing the socket it bound.
        port = probe.bind_to_any_port("127.0.0.1");
    }
    QVERIFY(port > 0);
    TorvaApiClient client(QStringLiteral("http://127.0.0.1:%1").arg(port), token_path(), 5.0);
    try {
        client.login(kMember, kMemberPassword);
        QFAIL("a sign-in without a server succeeded");
    } catch (const ApiError &e) {
        // Status 0 marks a failure to reach the server rather than an HTTP answer.
        QCOMPARE(e.status, 0);
        QVERIFY2(e.detail.startsWith(QStringLiteral("Could not reach TORVA server: ")), qPrintable(e.detail));
        // The prefix must be followed by a cause, and the password must not appear in it.
        QVERIFY(e.detail.size() > QStringLiteral("Could not reach TORVA server: ").size());
        QVERIFY(!e.detail.contains(kMemberPassword));
    }
    QVERIFY(!client.has_inventory_access());
}

void TestTorvaApiClient::field_errors_arrive_as_json_text()
{
    const auto client = signed_in_member();
    try {
        // An empty object as body, so the server rejects the missing refresh_token field with 422.
        client->request("POST", QStringLiteral("/auth/refresh"), {}, QJsonObject());
        QFAIL("a refresh without its token was accepted");
    } catch (const ApiError &e) {
        QCOMPARE(e.status, 422);
        const QJsonDocument detail = QJsonDocument::fromJson(e.detail.toUtf8());
        QVERIFY2(detail.isArray() && !detail.array().isEmpty(), qPrintable(e.detail));
        // The detail is the validation list as compact JSON text, so parsing and re-serialising it
        // gives back the same string.
        QCOMPARE(QString::fromUtf8(detail.toJson(QJsonDocument::Compact)), e.detail);
        const QJsonArray loc = detail.array().first().toObject().value(QStringLiteral("loc")).toArray();
        QCOMPARE(loc.last().toString(), QStringLiteral("refresh_token"));
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("422: ") + e.detail);
    }
}

void TestTorvaApiClient::refused_access_token_refreshes_once()
{
    const auto client = signed_in_member();
    QVERIFY(client->has_inventory_access());
    const qint64 refresh_rows = count_rows(QStringLiteral("refresh_tokens"));
    // The server forgets every access token, as when they expire.
    run_sql(QStringLiteral("DELETE FROM access_tokens"));

    QCOMPARE(client->me().toObject().value(QStringLiteral("email")).toString(), kMember);
    // me() succeeded through exactly one refresh, which added one row.
    QCOMPARE(count_rows(QStringLiteral("refresh_tokens")), refresh_rows + 1);
    // The renewed token serves the next call without another refresh.
    QVERIFY(client->has_inventory_access());
    QCOMPARE(count_rows(QStringLiteral("refresh_tokens")), refresh_rows + 1);
}

void TestTorvaApiClient::threads_refused_together_refresh_once()
{
    const auto client = signed_in_member();
    QVERIFY(client->has_inventory_access());
    const QString first = read_json_file(token_path()).value(QStringLiteral("refresh_token")).toString();
    const qint64 refresh_rows = count_rows(QStringLiteral("refresh_tokens"));
    run_sql(QStringLiteral("DELETE FROM access_tokens"));

    // However the calls interleave, each one is refused with the old token
    // or already carries the renewed one, so one refresh serves them all.
    // A second refresh would present a used token and end the session.
    constexpr int kThreads = 6;
    // The latch holds every thread until all six arrive, so their calls overlap as closely as
    // possible.
    std::latch start(kThreads);
    std::atomic<int> answered{0};
    std::mutex errors_lock;
    QStringList errors;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Captures by reference; everything captured outlives the threads, which are joined below.
        threads.emplace_back([&] {
            start.arrive_and_wait();
            try {
                if (client->me().toObject().value(QStringLiteral("email")).toString() == kMember)
                    ++answered;
            } catch (const std::exception &e) {
                std::lock_guard lock(errors_lock);
                // Errors are gathered under the lock and reported together after the join.
                errors << QString::fromUtf8(e.what());
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QStringLiteral("; "))));
    QCOMPARE(answered.load(), kThreads);
    QCOMPARE(count_rows(QStringLiteral("refresh_tokens")), refresh_rows + 1);
    // The token file now holds the renewed refresh token.
    QVERIFY(read_json_file(token_path()).value(QStringLiteral("refresh_token")).toString() != first);
    QVERIFY(client->has_inventory_access());
}

void TestTorvaApiClient::refused_refresh_ends_the_session()
{
    const auto client = signed_in_member();
    QVERIFY(client->has_inventory_access());
    // Signed out elsewhere: neither token is known to the server any more.
    run_sql(QStringLiteral("DELETE FROM access_tokens"));
    // With the refresh tokens gone too, the refresh after the refused call is itself refused.
    run_sql(QStringLiteral("DELETE FROM refresh_tokens"));

    try {
        client->me();
        QFAIL("a revoked session still answered");
    } catch (const AuthRequired &e) {
        QCOMPARE(e.status, 401);
        QCOMPARE(e.detail, kExpired);
    }
    QVERIFY(!client->has_session());
    // Ending the session deletes the token file as well.
    QVERIFY(!QFile::exists(token_path()));
    // Without a session nothing is sent at all.
    QVERIFY_THROWS_EXCEPTION(AuthRequired, client->me());
    QVERIFY(!client->has_inventory_access());
}

void TestTorvaApiClient::token_file_write_failure_keeps_the_session()
{
    // The token file's folder is a plain file, so nothing can be written there.
    const QString blocker = m_files->filePath(QStringLiteral("not-a-folder"));
    // A plain file standing where the token file's folder should be.
    QVERIFY(write_file(blocker, "x"));
    const QString path = blocker + QStringLiteral("/token.json");
    TorvaApiClient client(base_url(), path);
    try {
        client.login(kMember, kMemberPassword);
        QFAIL("the token file was written under a plain file");
    } catch (const TokenFileError &e) {
        QCOMPARE(e.path, path);
        QVERIFY(!e.reason.isEmpty());
        QVERIFY(!QString::fromUtf8(e.what()).contains(kMemberPassword));
    }
    // The session stays usable in memory.
    QVERIFY(client.has_session());
    QVERIFY(client.has_inventory_access());
}

void TestTorvaApiClient::unusable_token_file_means_no_session_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    // Missing, not JSON, a JSON array, an empty or absent refresh_token, and a number instead of
    // text: none gives a session.
    QTest::newRow("missing") << false << QByteArray();
    QTest::newRow("not JSON") << true << QByteArray("refresh_token=abc");
    QTest::newRow("a list") << true << QByteArray(R"(["abc"])");
    QTest::newRow("empty member") << true << QByteArray(R"({"refresh_token": ""})");
    QTest::newRow("no member") << true << QByteArray(R"({"token": "abc"})");
    QTest::newRow("not a text") << true << QByteArray(R"({"refresh_token": 12})");
}

void TestTorvaApiClient::unusable_token_file_means_no_session()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    const QString path = m_files->filePath(QStringLiteral("token.json"));
    if (exists)
        QVERIFY(write_file(path, content));
    TorvaApiClient client(base_url(), path);
    QVERIFY(!client.has_session());
    try {
        client.me();
        QFAIL("a call without a session went through");
    } catch (const AuthRequired &e) {
        QCOMPARE(e.detail, kExpired);
    }
}

void TestTorvaApiClient::answer_shapes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");       // 0: no error expected
    QTest::addColumn<QString>("expected"); // the detail, or the value as JSON text; empty: nothing
    QTest::newRow("204") << "/nocontent" << 0 << QString();
    QTest::newRow("empty body") << "/empty" << 0 << QString();
    QTest::newRow("bare number") << "/scalar" << 0 << "42";
    QTest::newRow("plain text error") << "/raw" << 502 << "upstream went away";
    QTest::newRow("detail an object") << "/object-detail" << 409 << R"({"held_by":"list 7"})";
    QTest::newRow("detail a text") << "/string-detail" << 404 << "Card not found.";
    QTest::newRow("object without detail") << "/no-detail" << 500 << R"({"error":"boom"})";
}

void TestTorvaApiClient::answer_shapes()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, expected);
    CannedServer canned;
    // Extra slashes on the base address must still reach the right route.
    TorvaApiClient client(canned.url() + QStringLiteral("///"), token_path());
    try {
        // An empty token string, so no Authorization header is sent.
        const std::optional<QJsonValue> answer = client._send("GET", path, QString());
        // Reached only on success, so a row expecting an error fails here.
        QCOMPARE(status, 0);
        if (expected.isEmpty())
            QVERIFY(!answer.has_value());
        else
            QCOMPARE(QString::fromUtf8(QJsonDocument(QJsonArray{answer.value()}).toJson(QJsonDocument::Compact)),
                     QStringLiteral("[%1]").arg(expected));
    } catch (const ApiError &e) {
        // A plain-text body comes through as is, an object detail as compact JSON, a text detail
        // as the text, and an object without detail as the whole body.
        QCOMPARE(e.status, status);
        QCOMPARE(e.detail, expected);
    }
}

void TestTorvaApiClient::request_carries_token_body_and_query()
{
    CannedServer canned;
    TorvaApiClient client(canned.url(), token_path());
    const QJsonObject echo =
        client._send("POST", QStringLiteral("/echo"), QStringLiteral("abc"), {{QStringLiteral("q"), QStringLiteral("a b/c")}},
                     QJsonObject{{QStringLiteral("n"), 1}})
            .value()
            .toObject();
    QCOMPARE(echo.value(QStringLiteral("authorization")).toString(), QStringLiteral("Bearer abc"));
    QCOMPARE(echo.value(QStringLiteral("content_type")).toString(), QStringLiteral("application/json"));
    QCOMPARE(echo.value(QStringLiteral("body")).toString(), QStringLiteral(R"({"n":1})"));
    // The space and slash survive the query's encoding and decoding.
    QCOMPARE(echo.value(QStringLiteral("q")).toString(), QStringLiteral("a b/c"));

    const QJsonObject anonymous = client._send("POST", QStringLiteral("/echo"), QString()).value().toObject();
    // An empty token sends no Authorization header, which the echo reports as empty text.
    QCOMPARE(anonymous.value(QStringLiteral("authorization")).toString(), QString());
}

void TestTorvaApiClient::second_refusal_is_an_ordinary_error()
{
    CannedServer canned;
    QDir().mkpath(QFileInfo(token_path()).absolutePath());
    // A stored refresh token but no access token.
    QVERIFY(write_file(token_path(), R"({"refresh_token": "r0"})"));
    TorvaApiClient client(canned.url(), token_path());
    try {
        client.request("GET", QStringLiteral("/refused"));
        QFAIL("a refused call succeeded");
    } catch (const AuthRequired &) {
        QFAIL("a refusal after a good refresh ended the session");
    } catch (const ApiError &e) {
        QCOMPARE(e.status, 401);
        QCOMPARE(e.detail, QStringLiteral("Not for you."));
    }
    // One refresh for the missing access token, one for the refusal; no third.
    QCOMPARE(canned.refreshes.load(), 2);
    QVERIFY(client.has_session());
    // The file holds the second refresh's token.
    QCOMPARE(read_json_file(token_path()).value(QStringLiteral("refresh_token")).toString(), QStringLiteral("r2"));
}

void TestTorvaApiClient::sign_in_answer_without_tokens_fails()
{
    CannedServer canned;
    TorvaApiClient client(canned.url(), token_path());
    // The canned login answers only token_type, so the sign-in fails.
    QVERIFY_THROWS_EXCEPTION(ApiError, client.login(QStringLiteral("a@b.example"), QStringLiteral("password-1")));
    QVERIFY(!client.has_session());
    QVERIFY(!QFile::exists(token_path()));
}

void TestTorvaApiClient::server_with_a_private_ca()
{
    QString problem;
    const torva::test::TestCa ca = torva::test::make_test_ca(m_files->path(), &problem);
    // An empty ca_file means the CA could not be made, and `problem` says why.
    QVERIFY2(!ca.ca_file.isEmpty(), qPrintable(problem));
    InventoryServer server(m_config, TlsFiles{ca.cert_file, ca.key_file});
    const int port = server.bind(QStringLiteral("127.0.0.1"), 0);
    QVERIFY(port > 0);
    std::thread serving([&] { server.serve(); });
    // Runs on every way out of the test, including a failed QVERIFY; it waits for is_running
    // before stop(), then joins.
    const auto stop = qScopeGuard([&] {
        wait_until([&] { return server.is_running(); });
        server.stop();
        serving.join();
    });
    const QString url = QStringLiteral("https://127.0.0.1:%1").arg(port);

    // The system does not know the shop's CA: the sign-in is refused by the
    // client itself, before any password leaves it.
    TorvaApiClient stranger(url, token_path(), 10.0);
    try {
        stranger.login(kMember, kMemberPassword);
        QFAIL("a certificate from an unknown CA was accepted");
    } catch (const ApiError &e) {
        QCOMPARE(e.status, 0);
        // The certificate check fails in the client, reported as status 0 with a detail naming the
        // certificate.
        QVERIFY2(e.detail.contains(QStringLiteral("certificate")), qPrintable(e.detail));
    }
    QVERIFY(!stranger.has_session());

    // Told the CA: sign-in, calls and, on the next start, the refresh.
    {
        // The CA file goes as the fifth argument.
        TorvaApiClient client(url, token_path(), 10.0, nullptr, ca.ca_file);
        client.login(kMember, kMemberPassword);
        QCOMPARE(client.me().toObject().value(QStringLiteral("email")).toString(), kMember);
    }
    // The first client is gone at the block's end; next_run starts from its token file over TLS.
    TorvaApiClient next_run(url, token_path(), 10.0, nullptr, ca.ca_file);
    QVERIFY(next_run.has_session());
    QVERIFY(next_run.belongs_to_shop());
}

void TestTorvaApiClient::path_id_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("encoded");
    // The rows expect the slash, space, ?, #, %, & and + to be percent-encoded, letters, digits
    // and -._~ kept, and non-ASCII text encoded as its UTF-8 bytes, so é becomes %C3%A9.
    QTest::newRow("slash") << "sv1/25" << "sv1%2F25";
    QTest::newRow("blank") << "Pikachu ex" << "Pikachu%20ex";
    QTest::newRow("unicode") << QStringLiteral("Pokémon ポケ") << "Pok%C3%A9mon%20%E3%83%9D%E3%82%B1";
    QTest::newRow("unreserved stay") << "a_b.c-d~e" << "a_b.c-d~e";
    QTest::newRow("query and percent") << "a?b#c%d&e+f" << "a%3Fb%23c%25d%26e%2Bf";
}

void TestTorvaApiClient::path_id()
{
    QFETCH(QString, id);
    QFETCH(QString, encoded);
    QCOMPARE(TorvaApiClient::path_id(id), encoded);
}

QTEST_GUILESS_MAIN(TestTorvaApiClient)
#include "test_torva_api_client.moc"
