#include "data/net/http_client.h"

#include "support/fake_http_server.h"

#include <QElapsedTimer>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <curl/curl.h>
#include <thread>
#include <vector>

using namespace torva;
using torva::test::FakeHttpServer;
using torva::test::Gate;

namespace {

QByteArray to_bytes(const std::string &s) { return QByteArray::fromStdString(s); }

// A port on 127.0.0.1 that is bound but not listening, so a connect is refused.
class ClosedPort {
public:
    ClosedPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        auto *raw = reinterpret_cast<sockaddr *>(&addr);
        socklen_t len = sizeof(addr);
        if (::bind(m_fd, raw, sizeof(addr)) == 0 && ::getsockname(m_fd, raw, &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~ClosedPort() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace

class TestHttpClient : public QObject {
    Q_OBJECT

private slots:
    void query_is_encoded_data();
    void query_is_encoded();
    void response_headers_and_user_agent();
    void error_status_is_returned_not_thrown();
    void post_json_with_header();
    void multipart_upload_keeps_filename();
    void redirect_is_followed();
    void compressed_body_is_decoded();
    void timeout_throws_network_error();
    void refused_connection_throws_network_error();
    void concurrent_threads_all_succeed();
};

void TestHttpClient::query_is_encoded_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("space") << QStringLiteral("Charizard ex") << QByteArray("Charizard%20ex");
    QTest::newRow("ampersand and equals") << QStringLiteral("a&b=c") << QByteArray("a%26b%3Dc");
    QTest::newRow("non-ascii") << QStringLiteral("Pokémon") << QByteArray("Pok%C3%A9mon");
    QTest::newRow("percent and plus") << QStringLiteral("100%+") << QByteArray("100%25%2B");
}

void TestHttpClient::query_is_encoded()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, encoded);

    FakeHttpServer fake;
    std::string target;
    std::string decoded;
    fake.server().Get("/search", [&](const httplib::Request &req, httplib::Response &res) {
        target = req.target;
        decoded = req.get_param_value("q");
        res.set_content("ok", "text/plain");
    });
    QVERIFY(fake.start());

    const HttpResponse r =
        HttpClient::shared().get(fake.url("/search"), {{QStringLiteral("q"), value}, {QStringLiteral("page"), "2"}});

    QCOMPARE(r.status, 200);
    QCOMPARE(to_bytes(target), QByteArray("/search?q=") + encoded + "&page=2");
    QCOMPARE(QString::fromStdString(decoded), value);
}

void TestHttpClient::response_headers_and_user_agent()
{
    FakeHttpServer fake;
    std::string agent;
    fake.server().Get("/cards", [&](const httplib::Request &req, httplib::Response &res) {
        agent = req.get_header_value("User-Agent");
        res.set_header("X-Total-Count", "42");
        res.set_content("[]", "application/json");
    });
    QVERIFY(fake.start());

    const HttpResponse r = HttpClient::shared().get(fake.url("/cards"));

    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, QByteArray("[]"));
    QCOMPARE(r.header("x-total-count"), QByteArray("42"));
    QCOMPARE(r.header("CONTENT-TYPE"), QByteArray("application/json"));
    QVERIFY(r.header("X-Missing").isEmpty());
    QCOMPARE(to_bytes(agent), QByteArray("TORVA/1.7.0"));
}

void TestHttpClient::error_status_is_returned_not_thrown()
{
    FakeHttpServer fake;
    fake.server().Get("/missing", [](const httplib::Request &, httplib::Response &res) {
        res.status = 404;
        res.set_content("no such card", "text/plain");
    });
    QVERIFY(fake.start());
    const QString url = fake.url("/missing");

    const HttpResponse r = HttpClient::shared().get(url, {{QStringLiteral("api_key"), QStringLiteral("s3cret")}});
    QCOMPARE(r.status, 404);
    QCOMPARE(r.body, QByteArray("no such card"));
    QVERIFY(!r.ok());

    try {
        HttpClient::shared().get_ok(url, {{QStringLiteral("api_key"), QStringLiteral("s3cret")}});
        QFAIL("get_ok did not throw on 404");
    } catch (const HttpStatusError &e) {
        QCOMPARE(e.status(), 404);
        QCOMPARE(e.body(), QByteArray("no such card"));
        const QString message = QString::fromStdString(e.what());
        QVERIFY2(message.contains(QLatin1String("404")) && message.contains(QLatin1String("/missing")),
                 qPrintable(message));
        QVERIFY2(!message.contains(QLatin1String("s3cret")), qPrintable(message));
    }
}

void TestHttpClient::post_json_with_header()
{
    FakeHttpServer fake;
    std::string method, body, content_type, auth;
    fake.server().Post("/cards", [&](const httplib::Request &req, httplib::Response &res) {
        method = req.method;
        body = req.body;
        content_type = req.get_header_value("Content-Type");
        auth = req.get_header_value("Authorization");
        res.status = 201;
        res.set_content(R"({"id":"sv1-4"})", "application/json");
    });
    QVERIFY(fake.start());

    HttpRequest req;
    req.method = "post";
    req.url = fake.url("/cards");
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}};
    req.body = R"({"name":"Charizard","qty":2})";
    const HttpResponse r = HttpClient::shared().send(req);

    QCOMPARE(r.status, 201);
    QCOMPARE(r.body, QByteArray(R"({"id":"sv1-4"})"));
    QCOMPARE(to_bytes(method), QByteArray("POST"));
    QCOMPARE(to_bytes(body), req.body);
    QCOMPARE(to_bytes(content_type), QByteArray("application/json"));
    QCOMPARE(to_bytes(auth), QByteArray("Bearer tok"));
}

void TestHttpClient::multipart_upload_keeps_filename()
{
    FakeHttpServer fake;
    httplib::MultipartFormData file, field;
    bool has_file = false;
    fake.server().Post("/upload", [&](const httplib::Request &req, httplib::Response &res) {
        has_file = req.has_file("image");
        if (has_file)
            file = req.get_file_value("image");
        field = req.get_file_value("card_id");
        res.set_content("stored", "text/plain");
    });
    QVERIFY(fake.start());

    // Bytes that are not text, to show nothing is cut at a zero byte.
    const QByteArray picture("\x89PNG\r\n\x1a\n\0\x01\x02", 11);
    HttpRequest req;
    req.method = "POST";
    req.url = fake.url("/upload");
    req.multipart = {{"card_id", {}, {}, "sv1-4"}, {"image", "scan.png", "image/png", picture}};
    const HttpResponse r = HttpClient::shared().send(req);

    QCOMPARE(r.status, 200);
    QVERIFY(has_file);
    QCOMPARE(to_bytes(file.filename), QByteArray("scan.png"));
    QCOMPARE(to_bytes(file.content_type), QByteArray("image/png"));
    QCOMPARE(to_bytes(file.content), picture);
    QCOMPARE(to_bytes(field.content), QByteArray("sv1-4"));
}

void TestHttpClient::redirect_is_followed()
{
    FakeHttpServer fake;
    fake.server().Get("/old", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/new"); });
    fake.server().Get("/new", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("X-Hop", "final");
        res.set_content("moved here", "text/plain");
    });
    QVERIFY(fake.start());

    const HttpResponse r = HttpClient::shared().get(fake.url("/old"));

    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, QByteArray("moved here"));
    QCOMPARE(r.url, fake.url("/new"));
    QCOMPARE(r.header("X-Hop"), QByteArray("final"));
    QVERIFY(r.header("Location").isEmpty()); // headers of the redirect itself are gone
}

void TestHttpClient::compressed_body_is_decoded()
{
    FakeHttpServer fake;
    const std::string text(20000, 'x');
    std::string accept;
    fake.server().Get("/big", [&](const httplib::Request &req, httplib::Response &res) {
        accept = req.get_header_value("Accept-Encoding");
        res.set_content(text, "text/plain");
    });
    QVERIFY(fake.start());

    const HttpResponse r = HttpClient::shared().get(fake.url("/big"));

    QVERIFY2(to_bytes(accept).contains("gzip"), accept.c_str());
    QVERIFY(!r.header("Content-Encoding").isEmpty());
    QCOMPARE(r.body, to_bytes(text));
}

void TestHttpClient::timeout_throws_network_error()
{
    Gate release; // outlives the server, whose stop() waits for the handler
    FakeHttpServer fake;
    fake.server().Get("/slow", [&](const httplib::Request &, httplib::Response &res) {
        release.wait();
        res.set_content("late", "text/plain");
    });
    QVERIFY(fake.start());

    QElapsedTimer timer;
    timer.start();
    try {
        HttpClient::shared().get(fake.url("/slow"), {}, 200);
        release.open();
        QFAIL("no NetworkError on time-out");
    } catch (const NetworkError &e) {
        release.open();
        QVERIFY(e.timed_out());
        QCOMPARE(e.curl_code(), static_cast<int>(CURLE_OPERATION_TIMEDOUT));
        QVERIFY2(QByteArray(e.what()).contains("timed out"), e.what());
    }
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
}

void TestHttpClient::refused_connection_throws_network_error()
{
    ClosedPort closed;
    QVERIFY(closed.port() > 0);
    try {
        HttpClient::shared().get(QStringLiteral("http://127.0.0.1:%1/x").arg(closed.port()), {}, 2000);
        QFAIL("no NetworkError on a refused connection");
    } catch (const NetworkError &e) {
        QCOMPARE(e.curl_code(), static_cast<int>(CURLE_COULDNT_CONNECT));
        QVERIFY(!e.timed_out());
        QVERIFY(QByteArray(e.what()).size() > 0);
    }
}

void TestHttpClient::concurrent_threads_all_succeed()
{
    FakeHttpServer fake;
    fake.server().Get(R"(/card/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
        res.set_content("card " + req.matches[1].str(), "text/plain");
    });
    QVERIFY(fake.start());

    constexpr int kThreads = 8;
    constexpr int kPerThread = 5;
    std::atomic<int> good{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    const QString base = fake.base_url();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const int n = t * 100 + i;
                try {
                    const HttpResponse r = HttpClient::shared().get(base + QStringLiteral("/card/%1").arg(n));
                    if (r.status == 200 && r.body == "card " + QByteArray::number(n))
                        ++good;
                    else
                        ++bad;
                } catch (const std::exception &) {
                    ++bad;
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();

    QCOMPARE(bad.load(), 0);
    QCOMPARE(good.load(), kThreads * kPerThread);
    QCOMPARE(fake.request_count(), kThreads * kPerThread);
}

QTEST_GUILESS_MAIN(TestHttpClient)
#include "test_http_client.moc"
