/*
 * Runs the shared HTTP client against local fake servers, one per test slot. Each slot registers
 * handlers that record what the client sent into variables captured by reference, calls
 * HttpClient::shared(), then checks both the recorded request and the returned HttpResponse.
 * Failures are checked through the exception types the client throws: HttpStatusError from get_ok,
 * BodyTooLargeError past a body limit, and NetworkError for time-outs, refused connects and
 * cancellation; a body sink's own exception must reach the caller unchanged. Each *_data slot adds
 * rows that QTest feeds, one run per row, to the slot of the same name without the suffix.
 */
#include "data/net/http_client.h"

#include "support/fake_http_server.h"
#include "support/test_ca.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <optional>
#include <curl/curl.h>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace torva;
using torva::test::FakeHttpServer;
using torva::test::Gate;
using torva::test::gzip_of_zeros;

namespace {

// Handlers record into std::string; converting to QByteArray lets QCOMPARE compare like types and
// print both sides on failure.
QByteArray to_bytes(const std::string &s) { return QByteArray::fromStdString(s); }

// A port on 127.0.0.1 that is bound but not listening, so a connect is refused.
class ClosedPort {
public:
    // Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads that
    // choice back. Since listen is never called, a connect to the port is refused. If socket, bind
    // or getsockname fails, m_port stays 0, which callers check with port() > 0.
    ClosedPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        auto *raw = reinterpret_cast<sockaddr *>(&addr);
        socklen_t len = sizeof(addr);
        // getsockname rewrites addr in place, so sin_port then holds the assigned port in network
        // byte order, hence the ntohs.
        if (::bind(m_fd, raw, sizeof(addr)) == 0 && ::getsockname(m_fd, raw, &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    // The port stays reserved, and therefore refused rather than reused, until the object goes out
    // of scope.
    ~ClosedPort() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Used for the byte sizes of the body-limit rows and the oversized-answer test.
constexpr qint64 kMiB = 1024 * 1024;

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
    void body_size_limit_data();
    void body_size_limit();
    void oversized_answer_stops_the_sender();
    void body_sink_streams_and_its_failure_ends_transfer();
    void timeout_throws_network_error();
    void refused_connection_throws_network_error();
    void concurrent_threads_all_succeed();
    void private_ca_for_one_origin();
    void cancel_stops_a_waiting_transfer();
};

// The expected bytes are the exact percent-encoding in the request target. Non-ASCII is encoded as
// its UTF-8 bytes, and '%' and '+' are encoded as well, so the server cannot read a plus as a
// space.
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
    // The handler keeps both the raw target, which is still encoded, and the server-decoded value
    // of q. The first pins the exact encoding and the second shows it round-trips to the original
    // text.
    fake.server().Get("/search", [&](const httplib::Request &req, httplib::Response &res) {
        target = req.target;
        decoded = req.get_param_value("q");
        res.set_content("ok", "text/plain");
    });
    QVERIFY(fake.start());

    // Parameters must appear in the order given, q before page, because the expected target is
    // compared as one string.
    const HttpResponse r =
        HttpClient::shared().get(fake.url("/search"), {{QStringLiteral("q"), value}, {QStringLiteral("page"), "2"}});

    QCOMPARE(r.status, 200);
    // For the "ampersand and equals" row the whole target is "/search?q=a%26b%3Dc&page=2".
    QCOMPARE(to_bytes(target), QByteArray("/search?q=") + encoded + "&page=2");
    QCOMPARE(QString::fromStdString(decoded), value);
}

// Header lookup on the response must ignore case in both directions: a lower-case name finds
// X-Total-Count and an upper-case name finds Content-Type. An absent header yields an empty value
// rather than an error, and the client sends a fixed User-Agent on its own.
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

// An error status is an ordinary result from get, with status, body and ok() == false. get_ok
// instead throws HttpStatusError carrying the same status and body.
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
        // Only reached if get_ok returned normally.
        QFAIL("get_ok did not throw on 404");
    } catch (const HttpStatusError &e) {
        QCOMPARE(e.status(), 404);
        QCOMPARE(e.body(), QByteArray("no such card"));
        const QString message = QString::fromStdString(e.what());
        // The message must name the status and the path but not the query value, so an api_key
        // passed as a parameter never appears in logs.
        QVERIFY2(message.contains(QLatin1String("404")) && message.contains(QLatin1String("/missing")),
                 qPrintable(message));
        QVERIFY2(!message.contains(QLatin1String("s3cret")), qPrintable(message));
    }
}

// send() with a hand-built HttpRequest. The method is given in lower case and the server must see
// "POST", so the client normalises it. Headers and body go out verbatim, and a 201 comes back as a
// plain response.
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

// Each multipart part is written as {name, filename, content type, content}. The card_id part has
// no filename or content type, so it arrives as a plain field. The handler still reads it through
// get_file_value, which returns its content as well.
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
    // The picture is an 11-byte QByteArray that includes a zero byte, and it must arrive with all
    // 11 bytes.
    req.multipart = {{"card_id", {}, {}, "sv1-4"}, {"image", "scan.png", "image/png", picture}};
    const HttpResponse r = HttpClient::shared().send(req);

    QCOMPARE(r.status, 200);
    QVERIFY(has_file);
    QCOMPARE(to_bytes(file.filename), QByteArray("scan.png"));
    QCOMPARE(to_bytes(file.content_type), QByteArray("image/png"));
    QCOMPARE(to_bytes(file.content), picture);
    QCOMPARE(to_bytes(field.content), QByteArray("sv1-4"));
}

// set_redirect answers /old with a redirect to /new. The client must follow it, report the final
// address in r.url, and return only the final response's status, body and headers.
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

// 20000 identical bytes compress well, so the server compresses when the client offers gzip. The
// client must advertise gzip and hand back the decoded text.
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
    // The Content-Encoding header is kept in the response even though the body has already been
    // decoded.
    QVERIFY(!r.header("Content-Encoding").isEmpty());
    QCOMPARE(r.body, to_bytes(text));
}

// The rows cover each way a body can arrive. A Content-Length body at the default limit and at a
// limit of 1000, with a body exactly at the limit accepted and one byte over refused. A chunked
// body with no length, which can only be measured while reading. Gzip bodies, whose decoded size
// is what counts against the limit.
void TestHttpClient::body_size_limit_data()
{
    QTest::addColumn<QString>("kind");   // how the server sends the body
    QTest::addColumn<qint64>("limit");   // -1: the default
    QTest::addColumn<qint64>("size");    // decoded bytes sent
    QTest::addColumn<bool>("refused");

    const qint64 def = kDefaultMaxBodyBytes;
    // A limit of -1 leaves max_body_bytes unset, so kDefaultMaxBodyBytes applies.
    QTest::newRow("default, one byte over") << "length" << qint64(-1) << def + 1 << true;
    QTest::newRow("default, exactly at it") << "length" << qint64(-1) << def << false;
    QTest::newRow("own limit, over") << "length" << qint64(1000) << qint64(1001) << true;
    QTest::newRow("own limit, at it") << "length" << qint64(1000) << qint64(1000) << false;
    // 3 MiB sent in chunks against a 64 KiB limit.
    QTest::newRow("chunked, no length") << "chunked" << qint64(64 * 1024) << qint64(3 * kMiB) << true;
    // A few KiB on the wire that decode to far more than the limit.
    QTest::newRow("gzip bomb, default") << "gzip" << qint64(-1) << 64 * kMiB << true;
    // Exactly 2 MiB decoded under a 2 MiB limit passes; the next row, one byte more, is refused.
    QTest::newRow("gzip, decoded fits") << "gzip" << qint64(2 * kMiB) << 2 * kMiB << false;
    QTest::newRow("gzip, decoded one over") << "gzip" << qint64(2 * kMiB) << 2 * kMiB + 1 << true;
}

void TestHttpClient::body_size_limit()
{
    QFETCH(QString, kind);
    QFETCH(qint64, limit);
    QFETCH(qint64, size);
    QFETCH(bool, refused);

    FakeHttpServer fake;
    // The compressed body is built once, before the server starts, so every request to the handler
    // serves the same bytes. Its decoded length is size, which the success branch compares
    // against.
    const std::string gzip = kind == "gzip" ? gzip_of_zeros(size) : std::string();
    fake.server().Get("/blob", [&](const httplib::Request &, httplib::Response &res) {
        if (kind == "gzip") {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(gzip, "application/octet-stream");
        } else if (kind == "chunked") {
            // offset is the number of bytes already sent. The provider writes pieces of at most
            // 8192 bytes until size is reached, then calls done(). For 3 MiB that is 3 * 1048576 /
            // 8192 = 384 pieces.
            res.set_chunked_content_provider("application/octet-stream",
                                             [size](size_t offset, httplib::DataSink &sink) {
                                                 const qint64 left = size - static_cast<qint64>(offset);
                                                 if (left <= 0) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 // The min keeps the last piece short when size is
                                                 // not a multiple of 8192.
                                                 const std::string piece(static_cast<size_t>(std::min<qint64>(left, 8192)), 'c');
                                                 return sink.write(piece.data(), piece.size());
                                             });
        } else {
            // The "length" kind: set_content with the whole body gives the response a
            // Content-Length.
            res.set_content(std::string(static_cast<size_t>(size), 'b'), "application/octet-stream");
        }
    });
    QVERIFY(fake.start());
    // Checks the premise of the gzip rows: the bytes on the wire are fewer than both the decoded
    // size and 1 MiB.
    if (kind == "gzip")
        QVERIFY(static_cast<qint64>(gzip.size()) < std::min<qint64>(size, 1 * kMiB));

    HttpRequest req;
    req.url = fake.url("/blob");
    // The query carries a secret value that the BodyTooLargeError message must not repeat.
    req.query = {{QStringLiteral("key"), QStringLiteral("s3cret")}};
    if (limit >= 0)
        req.max_body_bytes = limit;
    // The limit the error is expected to report: the row's own limit, or the default when the row
    // gives -1.
    const qint64 effective = limit >= 0 ? limit : kDefaultMaxBodyBytes;
    try {
        const HttpResponse r = HttpClient::shared().send(req);
        // Reaching this line means send returned, which is wrong for a row that expects refusal.
        QVERIFY2(!refused, "an answer past the limit was accepted");
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body.size(), size);
    } catch (const BodyTooLargeError &e) {
        QVERIFY2(refused, e.what());
        QCOMPARE(e.limit(), effective);
        // The refusal carries libcurl's CURLE_FILESIZE_EXCEEDED code and is not reported as a
        // time-out.
        QCOMPARE(e.curl_code(), static_cast<int>(CURLE_FILESIZE_EXCEEDED));
        QVERIFY(!e.timed_out());
        const QString message = QString::fromUtf8(e.what());
        QVERIFY2(message.contains(fake.url("/blob")) && message.contains(QLatin1String("larger than")),
                 qPrintable(message));
        QVERIFY2(!message.contains(QLatin1String("s3cret")), qPrintable(message));
    }
}

void TestHttpClient::oversized_answer_stops_the_sender()
{
    // Announces 1 GiB and makes it on demand: the client must hang up early
    // instead of reading (or holding) it all.
    constexpr qint64 announced = 1024 * kMiB;
    std::atomic<qint64> produced{0};
    FakeHttpServer fake;
    fake.server().Get("/huge.png", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content_provider(static_cast<size_t>(announced), "image/png",
                                 [&](size_t, size_t length, httplib::DataSink &sink) {
                                     const std::string piece(std::min<size_t>(length, 64 * 1024), 'p');
                                     produced += static_cast<qint64>(piece.size());
                                     return sink.write(piece.data(), piece.size());
                                 });
    });
    QVERIFY(fake.start());

    HttpRequest req;
    req.url = fake.url("/huge.png");
    // An 8 MiB limit against a 1 GiB announced length.
    req.max_body_bytes = 8 * kMiB;
    QVERIFY_THROWS_EXCEPTION(BodyTooLargeError, HttpClient::shared().send(req));
    fake.stop(); // waits for the handler, which ends once the peer is gone
    // Fewer than 64 MiB produced, eight times the limit, shows the client closed the connection
    // early instead of draining the body.
    QVERIFY2(produced.load() < 64 * kMiB, qPrintable(QString::number(produced.load())));

    // The thread's handle is fine for the next request.
    FakeHttpServer next;
    next.server().Get("/ok", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("ok", "text/plain");
    });
    QVERIFY(next.start());
    // A new server on a new port, reached through the same shared client from the same thread,
    // must answer normally after the aborted transfer.
    QCOMPARE(HttpClient::shared().get(next.url("/ok")).body, QByteArray("ok"));
}

// With body_sink set, the decoded body is handed to the sink in pieces and r.body stays empty.
// 300000 bytes are enough that more than one piece must arrive.
void TestHttpClient::body_sink_streams_and_its_failure_ends_transfer()
{
    FakeHttpServer fake;
    const std::string text(300000, 's');
    fake.server().Get("/stream", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(text, "text/plain"); // compressed on the wire, decoded for the sink
    });
    QVERIFY(fake.start());

    QByteArray got;
    int pieces = 0;
    HttpRequest req;
    req.url = fake.url("/stream");
    req.body_sink = [&](const char *data, qsizetype size) {
        got.append(data, size);
        ++pieces;
    };
    const HttpResponse r = HttpClient::shared().send(req);
    QCOMPARE(r.status, 200);
    QVERIFY(r.body.isEmpty());
    QCOMPARE(got, to_bytes(text));
    QVERIFY(pieces > 1);

    // The sink's own error (a full disk, say) is what the caller sees.
    req.body_sink = [](const char *, qsizetype) { throw std::runtime_error("disk full"); };
    // The NetworkError handler comes before the runtime_error one, so if the sink's error were
    // wrapped in a NetworkError the test fails. The text must match the sink's own message
    // exactly.
    try {
        HttpClient::shared().send(req);
        QFAIL("the sink's failure did not end the transfer");
    } catch (const NetworkError &e) {
        QFAIL(e.what());
    } catch (const std::runtime_error &e) {
        QCOMPARE(QByteArray(e.what()), QByteArray("disk full"));
    }
}

// The handler blocks on the gate, so the client's time-out, the third argument to get, has to end
// the call.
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
        // The gate is opened on both paths so the blocked handler can return and the server's stop
        // does not hang.
        release.open();
        QFAIL("no NetworkError on time-out");
    } catch (const NetworkError &e) {
        release.open();
        QVERIFY(e.timed_out());
        // A time-out is flagged by timed_out() and carries libcurl's CURLE_OPERATION_TIMEDOUT
        // code.
        QCOMPARE(e.curl_code(), static_cast<int>(CURLE_OPERATION_TIMEDOUT));
        QVERIFY2(QByteArray(e.what()).contains("timed out"), e.what());
    }
    // Under 3000 ms for the whole call shows the short time-out really cut the transfer off.
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
}

void TestHttpClient::refused_connection_throws_network_error()
{
    ClosedPort closed;
    // Port 0 would mean the socket could not be bound, and the URL below would be meaningless.
    QVERIFY(closed.port() > 0);
    try {
        HttpClient::shared().get(QStringLiteral("http://127.0.0.1:%1/x").arg(closed.port()), {}, 2000);
        QFAIL("no NetworkError on a refused connection");
    } catch (const NetworkError &e) {
        // A refused connect reports CURLE_COULDNT_CONNECT, is not marked as a time-out, and still
        // has a message.
        QCOMPARE(e.curl_code(), static_cast<int>(CURLE_COULDNT_CONNECT));
        QVERIFY(!e.timed_out());
        QVERIFY(QByteArray(e.what()).size() > 0);
    }
}

// 8 threads each make 5 requests through the one shared client. Any exception or wrong body counts
// as bad. A server count of exactly 40 shows each request was sent once, with no retries or
// duplicates.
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
        // t is captured by value because the loop variable changes. Everything else is captured by
        // reference, which holds because every thread is joined before the locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Gives each request its own number; for example, thread 3's fifth request asks
                // for /card/304 and expects "card 304".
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

// make_test_ca writes a CA plus a server certificate and key into the temporary directory. An
// empty ca_file means it failed, with the reason in problem.
void TestHttpClient::private_ca_for_one_origin()
{
    QTemporaryDir dir;
    QString problem;
    const torva::test::TestCa ca = torva::test::make_test_ca(dir.path(), &problem);
    QVERIFY2(!ca.ca_file.isEmpty(), qPrintable(problem));
    httplib::SSLServer server(ca.cert_file.toLocal8Bit().constData(), ca.key_file.toLocal8Bit().constData());
    server.set_keep_alive_timeout(0);
    server.Get("/pic.png", [](const httplib::Request &, httplib::Response &res) { res.set_content("png", "image/png"); });
    // Returns the chosen port, or a value that is not positive when binding fails.
    const int port = server.bind_to_any_port("127.0.0.1");
    QVERIFY(port > 0);
    std::thread serving([&] { server.listen_after_bind(); });
    // Stops the server and joins its thread on every way out of the function, including the early
    // return of a failed QVERIFY.
    const auto stop = qScopeGuard([&] {
        server.stop();
        serving.join();
    });
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(port);
    const QString picture = base + QStringLiteral("/pic.png");
    // The same server under another name is another origin.
    const QString other_name = QStringLiteral("https://localhost:%1/pic.png").arg(port);
    // Returns the body, or "failed: " followed by the error text, so each trust case reduces to
    // one comparison. A non-empty ca_file adds the CA for that single request.
    auto fetch = [](const QString &url, const QString &ca_file = QString()) {
        HttpRequest request;
        request.url = url;
        request.ca_file = ca_file;
        request.timeout_ms = 5000;
        try {
            return QString::fromUtf8(HttpClient::shared().send(request).body);
        } catch (const NetworkError &e) {
            return QStringLiteral("failed: ") + QString::fromUtf8(e.what());
        }
    };

    // With no trust configured, a certificate from the test CA fails verification.
    QVERIFY2(fetch(picture).startsWith(QStringLiteral("failed: ")), qPrintable(fetch(picture)));
    QCOMPARE(fetch(picture, ca.ca_file), QStringLiteral("png"));

    // trust_ca_for is given a URL with a path, yet the trust applies to the whole scheme, host and
    // port, so requests for other paths are covered.
    trust_ca_for(base + QStringLiteral("/some/path"), ca.ca_file);
    QCOMPARE(fetch(picture), QStringLiteral("png"));
    // The same port reached as localhost is a different origin and gets no trust from the call
    // above; only an explicit ca_file helps it.
    QVERIFY2(fetch(other_name).startsWith(QStringLiteral("failed: ")), qPrintable(fetch(other_name)));
    QCOMPARE(fetch(other_name, ca.ca_file), QStringLiteral("png"));

    // An empty CA file removes the trust for that origin again.
    trust_ca_for(base, QString());
    QVERIFY(fetch(picture).startsWith(QStringLiteral("failed: ")));
}

// CancelScope binds a shared atomic flag to the calling thread's transfers. A flag raised before
// the call must fail it with NetworkError before anything reaches the server. A flag raised
// mid-transfer must end it promptly and mark it cancelled.
void TestHttpClient::cancel_stops_a_waiting_transfer()
{
    Gate release;
    std::atomic<int> waiting{0};
    FakeHttpServer fake;
    fake.server().Get("/silent", [&](const httplib::Request &, httplib::Response &res) {
        ++waiting;
        release.wait();
        res.set_content("late", "text/plain");
    });
    QVERIFY(fake.start());
    // Declared after fake, so it is destroyed first: the gate opens and releases any blocked
    // handler before fake's destructor waits for it.
    const auto open = qScopeGuard([&] { release.open(); });

    // Raised before the call: nothing is sent.
    auto raised = std::make_shared<std::atomic<bool>>(true);
    {
        const CancelScope scope(raised);
        QVERIFY_THROWS_EXCEPTION(NetworkError, HttpClient::shared().get(fake.url("/silent"), {}, 30000));
    }
    QCOMPARE(fake.request_count(), 0);

    // Raised while the peer keeps silent: the transfer ends soon after, not at its time-out.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The error is copied out of the catch block into an optional so the main thread can inspect
    // it after join.
    std::optional<NetworkError> failure;
    QElapsedTimer since_cancel;
    int after_scope = 0;
    std::thread caller([&] {
        {
            const CancelScope scope(flag);
            try {
                HttpClient::shared().get(fake.url("/silent"), {}, 30000);
            } catch (const NetworkError &e) {
                failure = e;
            }
        }
        // Past the scope the thread's transfers are its own business again.
        try {
            // /nothing has no route, so a 404 shows the request was actually sent and answered
            // rather than cancelled by the flag, which is still raised.
            after_scope = HttpClient::shared().get(fake.url("/nothing"), {}, 5000).status;
        } catch (const NetworkError &) {
        }
    });
    // The flag is raised only once the handler has counted the request, so the cancel lands while
    // the transfer is waiting on a silent peer.
    QTRY_VERIFY_WITH_TIMEOUT(waiting.load() == 1, 10000);
    since_cancel.start();
    flag->store(true);
    caller.join();
    QVERIFY(failure.has_value());
    QVERIFY(failure->cancelled());
    QVERIFY(!failure->timed_out());
    // Well under the 30 s time-out: the cancel, not the time-out, ended the transfer, as the
    // checks on cancelled() and timed_out() also confirm.
    QVERIFY2(since_cancel.elapsed() < 3000, qPrintable(QString::number(since_cancel.elapsed())));
    QCOMPARE(after_scope, 404);
}

QTEST_GUILESS_MAIN(TestHttpClient)
#include "test_http_client.moc"
