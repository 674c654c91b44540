// The server's HTTP transport under slow, idle, greedy and stopping clients,
// over real sockets on 127.0.0.1: on its own with a small service, and as
// the inventory server's.

#include "server/http_transport.h"
#include "server/inventory_server.h"
#include "support/running_server.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace torva;
using namespace torva::server;
using torva::test::RunningServer;
using torva::test::wait_until;

namespace {

// One plain TCP client socket to 127.0.0.1.
class RawClient {
public:
    // Connects at once; on a failed connect the socket is closed and m_fd set to -1, so
    // connected() is false and send() returns false without using the dead descriptor.
    explicit RawClient(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Copying is deleted because two copies would close the same descriptor twice.
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return m_fd >= 0; }
    bool send(const QByteArray &bytes)
    {
        // Succeeds only when the whole buffer goes out in one call. MSG_NOSIGNAL turns a write to
        // a connection the server has closed into an error instead of SIGPIPE, which the
        // head-deadline test relies on to notice the close.
        return m_fd >= 0 && ::send(m_fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL)
                                == bytes.size();
    }
    // Whatever arrives until the peer closes, `until` is seen, or the time is up.
    QByteArray read(int timeout_ms, const QByteArray &until = QByteArray())
    {
        QElapsedTimer clock;
        clock.start();
        // With an empty `until` the second condition never holds, so the loop runs until the peer
        // closes or the time is up; bytes gathered on earlier calls stay in m_received and count
        // toward `until`.
        while (clock.elapsed() < timeout_ms && !(m_received.contains(until) && !until.isEmpty())) {
            pollfd p{m_fd, POLLIN, 0};
            // Polls only for the time left, so the whole call stays within timeout_ms; a timeout
            // or poll error ends the read without marking the connection closed.
            if (::poll(&p, 1, static_cast<int>(timeout_ms - clock.elapsed())) <= 0)
                break;
            char buf[65536];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            // Zero from recv is an orderly close and a negative value an error; both count as the
            // server having closed the connection.
            if (n <= 0) {
                m_closed = true;
                break;
            }
            // Everything is appended, so the returned bytes are all that this socket has received
            // so far, not just this call's.
            m_received.append(buf, n);
        }
        return m_received;
    }
    // True once the server has closed the connection (read returns 0 or fails).
    bool closed_within(int timeout_ms)
    {
        // No `until`, so it waits the full time unless the server closes first.
        read(timeout_ms);
        return m_closed;
    }

private:
    int m_fd = -1;
    QByteArray m_received;
    bool m_closed = false;
};

// Reads the three digits after the nine characters of "HTTP/1.1 ": "HTTP/1.1 413 ..." gives 413.
// Anything else, including an empty answer from a dropped connection, gives 0, which no test row
// expects.
int status_of(const QByteArray &answer)
{
    if (!answer.startsWith("HTTP/1.1 "))
        return 0;
    return answer.mid(9, 3).toInt();
}

QByteArray get(int port, const QByteArray &path, int timeout_ms = 3000)
{
    RawClient c(port);
    // Connection: close lets read() end when the server hangs up instead of waiting out the
    // timeout.
    c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return c.read(timeout_ms);
}

// A transport with a tiny service: "/echo" returns the body, "/private"
// wants a header before any body is read, "/wait" blocks until released.
struct EchoServer {
    // Port 0 lets the system pick a free port, read back from bind(); serve() runs on its own
    // thread, and the constructor waits for is_running() so tests can connect at once.
    explicit EchoServer(TransportLimits limits)
    {
        transport = std::make_unique<HttpTransport>(
            limits,
            [this](HttpRequest &req) -> Admission {
                const QByteArray path = req.raw_path();
                // Refusing here, from the head alone, is what lets the /private row announcing 1
                // GiB get its 401 although no body is ever sent.
                if (path == "/private" && req.header("authorization").isEmpty()) {
                    HttpResponse no;
                    no.status = 401;
                    no.body = "{\"detail\":\"sign in\"}";
                    return no;
                }
                // /wait gives a handler that counts itself into `waiting` and then blocks on the
                // shared future, so the stop test has a request still being handled.
                if (path == "/wait")
                    return Admitted{0, [this](const HttpRequest &) {
                                        ++waiting;
                                        release.wait();
                                        HttpResponse r;
                                        r.body = "{\"done\":true}";
                                        return r;
                                    }};
                // The 1024 here is what the body rows are sized around; the handler reports only
                // the size it got, e.g. {"bytes":100}.
                return Admitted{1024, [](const HttpRequest &r) {
                                    HttpResponse res;
                                    res.body = "{\"bytes\":" + QByteArray::number(r.body.size()) + "}";
                                    return res;
                                }};
            },
            HttpTransport::Log{});
        port = transport->bind(QStringLiteral("127.0.0.1"), 0);
        thread = std::thread([this] { transport->serve(); });
        wait_until([this] { return transport->is_running(); });
    }
    ~EchoServer()
    {
        stop();
    }
    void stop()
    {
        // Returns once the serving thread has been joined, so a later call, such as the
        // destructor's, does nothing.
        if (!thread.joinable())
            return;
        transport->stop();
        // The promise is set after transport->stop() and at most once; without it a /wait handler
        // still blocked would keep serve() from returning and the join would never end.
        if (!released) {
            released = true;
            // A std::promise can be set only once; a second set_value throws, which is why the
            // stop test marks `released` when it releases the handler itself.
            release_promise.set_value();
        }
        thread.join();
    }

    std::unique_ptr<HttpTransport> transport;
    int port = -1;
    std::thread thread;
    // Declared before `release`, so it is constructed first and get_future() runs on a live
    // promise.
    std::promise<void> release_promise;
    // A shared_future, so any number of /wait handlers can wait on the same release.
    std::shared_future<void> release = release_promise.get_future().share();
    bool released = false;
    // Atomic because handlers increment it on worker threads while the test thread polls it.
    std::atomic<int> waiting{0};
};

// The inventory server on a SQLite file in `dir`.
ServerConfig sqlite_config(const QTemporaryDir &dir)
{
    ServerConfig config;
    config.data_dir = dir.path();
    // The database file lives in the temporary folder, so each test gets a new one that goes away
    // with `dir`.
    config.database_url = QStringLiteral("sqlite:///") + dir.filePath(QStringLiteral("inventory.db"));
    return config;
}

// 800 ms deadlines keep timeout tests short, and two workers let slow clients easily outnumber the
// threads.
TransportLimits quick_limits()
{
    TransportLimits l;
    l.head_deadline = std::chrono::milliseconds(800);
    l.idle_deadline = std::chrono::milliseconds(800);
    l.body_deadline = std::chrono::milliseconds(800);
    l.worker_threads = 2;
    return l;
}

} // namespace

class TestServerTransport : public QObject {
    Q_OBJECT

private slots:
    void slow_and_idle_clients_do_not_starve_others();
    void head_deadline_is_for_the_whole_head();
    void connections_per_address_are_capped();
    void bodies_are_bounded_data();
    void bodies_are_bounded();
    void stop_closes_idle_connections_and_finishes_work();
    void a_port_in_use_is_refused();
    void inventory_server_checks_the_sign_in_before_the_body();
    void inventory_server_serves_past_slow_clients();
    void tls_serves_past_slow_handshakes_data();
    void tls_serves_past_slow_handshakes();
};

// Deadlines are raised so none of the slow connections is closed during the test; what is measured
// is whether they hold up the workers, not whether they time out.
void TestServerTransport::slow_and_idle_clients_do_not_starve_others()
{
    TransportLimits limits = quick_limits();
    limits.head_deadline = std::chrono::milliseconds(60'000);
    limits.idle_deadline = std::chrono::milliseconds(60'000);
    limits.max_connections_per_address = 1000;
    EchoServer server(limits);
    QVERIFY(server.port > 0);
    // Far more half-sent heads and silent connections than there are threads.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<RawClient>(server.port));
        QVERIFY(slow.back()->connected());
        // Even-numbered clients send an unfinished header line; odd ones connect and send nothing.
        if (i % 2 == 0)
            QVERIFY(slow.back()->send("GET /echo HTTP/1.1\r\nHost: a\r\nX-Slow: "));
    }
    // Waits until all 200 are accepted, so the timed request competes with every one of them.
    QTRY_COMPARE(server.transport->open_connections(), 200);
    QElapsedTimer clock;
    clock.start();
    const QByteArray answer = get(server.port, "/echo");
    QCOMPARE(status_of(answer), 200);
    // With two workers, an answer within a second shows the waiting connections do not each hold a
    // worker.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
}

void TestServerTransport::head_deadline_is_for_the_whole_head()
{
    EchoServer server(quick_limits()); // 800 ms for a head
    RawClient c(server.port);
    QVERIFY(c.send("GET /echo HTTP/1.1\r\n"));
    // A byte every 100 ms never completes the head; the deadline does not
    // start again with each byte.
    QElapsedTimer clock;
    clock.start();
    bool closed = false;
    while (!closed && clock.elapsed() < 5000) {
        // Each pass sends one byte and waits up to 100 ms for a close; a failed send also means
        // the server is gone.
        closed = !c.send("X") || c.closed_within(100);
    }
    QVERIFY(closed);
    // 800 ms plus slack; a deadline restarted by every byte would keep the connection open until
    // the 5 s loop limit.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
}

void TestServerTransport::connections_per_address_are_capped()
{
    TransportLimits limits = quick_limits();
    limits.head_deadline = std::chrono::milliseconds(60'000);
    // The long head deadline keeps the five silent connections open while the sixth arrives.
    limits.max_connections_per_address = 5;
    EchoServer server(limits);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 5; ++i)
        idle.push_back(std::make_unique<RawClient>(server.port));
    QTRY_COMPARE(server.transport->open_connections(), 5);
    RawClient sixth(server.port);
    // The sixth from the same address is closed rather than served.
    QVERIFY(sixth.closed_within(2000));
    // A place freed is a place taken again.
    idle.pop_back();
    QTRY_COMPARE(server.transport->open_connections(), 4);
    QCOMPARE(status_of(get(server.port, "/echo")), 200);
}

void TestServerTransport::bodies_are_bounded_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // 100 bytes, under the 1024 given for /echo.
    const QByteArray small(100, 'x');
    QTest::newRow("within the limit") << QByteArray("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + small)
                                      << 200;
    // 1 GiB announced and nothing sent, so the 413 has to come from the head alone.
    QTest::newRow("length over the limit, nothing sent")
        << QByteArray("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1073741824\r\n\r\n") << 413;
    // Chunks add up past the limit although each is small.
    QByteArray chunked = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 20; ++i)
        chunked += "64\r\n" + small + "\r\n";
    QTest::newRow("chunked over the limit") << chunked << 413;
    // One 100-byte chunk, then the zero-size chunk that ends the body.
    QTest::newRow("chunked within the limit")
        << QByteArray("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + small + "\r\n0\r\n\r\n")
        << 200;
    // A compressed body gets 415 even though it is ten bytes.
    QTest::newRow("compressed")
        << QByteArray("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\n0123456789")
        << 415;
    QTest::newRow("refused before the body")
        << QByteArray("POST /private HTTP/1.1\r\nHost: a\r\nContent-Length: 1073741824\r\n\r\n") << 401;
    // A 64 KiB header value; the expected 431 means it exceeds the transport's head limit.
    QTest::newRow("head too large")
        << QByteArray("GET /echo HTTP/1.1\r\nHost: a\r\nX-Big: " + QByteArray(64 * 1024, 'y') + "\r\n\r\n") << 431;
    QTest::newRow("not HTTP") << QByteArray("HELLO THERE\r\n\r\n") << 400;
}

void TestServerTransport::bodies_are_bounded()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    EchoServer server(quick_limits());
    RawClient c(server.port);
    c.send(request);
    // Reads only to the end of the answer's head, since only the status line is checked and the
    // connection may stay open.
    const QByteArray answer = c.read(3000, "\r\n\r\n");
    QCOMPARE(status_of(answer), status);
}

void TestServerTransport::stop_closes_idle_connections_and_finishes_work()
{
    TransportLimits limits = quick_limits();
    // Long deadlines keep the twenty half-sent heads open until stop() itself closes them.
    limits.head_deadline = std::chrono::milliseconds(60'000);
    limits.idle_deadline = std::chrono::milliseconds(60'000);
    EchoServer server(limits);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<RawClient>(server.port));
        // Each stops inside a header name, so none of them reaches a handler.
        idle.back()->send("GET /echo HTTP/1.1\r\nHo");
    }
    RawClient working(server.port);
    working.send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
    // The /wait handler is now running and blocked on `release`.
    QTRY_COMPARE(server.waiting.load(), 1);

    // stop() is joined before the handler is released, so it must return without waiting for work
    // in progress.
    std::thread stopper([&] { server.transport->stop(); });
    stopper.join();
    // Idle and slow connections go at once; the one being handled waits.
    for (auto &c : idle)
        QVERIFY(c->closed_within(2000));
    // The connection whose handler is still blocked stays counted.
    QVERIFY(server.transport->open_connections() >= 1);
    // Marking `released` keeps EchoServer::stop from setting the promise a second time.
    server.released = true;
    server.release_promise.set_value();
    // Reads up to the closing brace of {"done":true}.
    const QByteArray answer = working.read(3000, "}");
    QCOMPARE(status_of(answer), 200);
    // A reply finished during shutdown tells the client the connection will not be reused.
    QVERIFY(answer.toLower().contains("connection: close"));
    QElapsedTimer clock;
    clock.start();
    // serve() returns once the last handler is done; afterwards the destructor finds the thread
    // not joinable and does nothing.
    server.thread.join();
    QVERIFY(clock.elapsed() < 2000);
}

void TestServerTransport::a_port_in_use_is_refused()
{
    EchoServer first(quick_limits());
    // Only bound, never served; its callback is never reached.
    HttpTransport second(quick_limits(), [](HttpRequest &) -> Admission { return HttpResponse{}; },
                         HttpTransport::Log{});
    QString why;
    // Binding a port the first transport holds gives -1 and fills `why`.
    QCOMPARE(second.bind(QStringLiteral("127.0.0.1"), first.port, &why), -1);
    QVERIFY(!why.isEmpty());
    // The first still answers every request itself.
    for (int i = 0; i < 10; ++i)
        QCOMPARE(status_of(get(first.port, "/echo")), 200);
}

void TestServerTransport::inventory_server_checks_the_sign_in_before_the_body()
{
    QTemporaryDir dir;
    RunningServer server(sqlite_config(dir));
    QVERIFY(server.running());

    struct Row {
        QByteArray request;
        int status;
    };
    const QList<Row> rows{
        // A gigabyte announced, none sent: answered from the head alone.
        {"POST /v1/cards HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
         401},
        {"POST /v1/cards HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n", 401},
        {"POST /auth/login HTTP/1.1\r\nHost: a\r\nContent-Length: 2097152\r\n\r\n", 413},
        {"POST /auth/login HTTP/1.1\r\nHost: a\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", 415},
    };
    for (const Row &row : rows) {
        RawClient c(server.port());
        c.send(row.request);
        // Only the answer's head is read; its status is what each row checks.
        QCOMPARE(status_of(c.read(3000, "\r\n\r\n")), row.status);
    }
}

void TestServerTransport::inventory_server_serves_past_slow_clients()
{
    QTemporaryDir dir;
    RunningServer server(sqlite_config(dir));
    QVERIFY(server.running());
    // Eight was once enough to take it down.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 32; ++i) {
        slow.push_back(std::make_unique<RawClient>(server.port()));
        // Each head lacks its closing blank line, so the server is left waiting on all 32.
        slow.back()->send("GET /health HTTP/1.1\r\nHost: a\r\n");
    }
    QElapsedTimer clock;
    clock.start();
    const QByteArray answer = get(server.port(), "/health");
    QCOMPARE(status_of(answer), 200);
    QVERIFY(answer.contains("\"status\":\"ok\""));
    // Under a second although 32 connections still wait on their heads.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
}

void TestServerTransport::tls_serves_past_slow_handshakes_data()
{
    // Rows for TLS 1.3 and 1.2 expect an answer; rows for 1.1 and 1.0 expect a refused handshake.
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<bool>("served");
    QTest::newRow("TLS 1.3") << QStringLiteral("-tls1_3") << true;
    QTest::newRow("TLS 1.2") << QStringLiteral("-tls1_2") << true;
    QTest::newRow("TLS 1.1") << QStringLiteral("-tls1_1") << false;
    QTest::newRow("TLS 1.0") << QStringLiteral("-tls1") << false;
}

void TestServerTransport::tls_serves_past_slow_handshakes()
{
    QFETCH(QString, protocol);
    QFETCH(bool, served);
    QTemporaryDir dir;
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
    QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);

    TransportLimits limits = quick_limits();
    // The long head deadline means the stalled handshakes are not timed out; the answer must come
    // while all 32 stay open.
    limits.head_deadline = std::chrono::milliseconds(60'000);
    HttpTransport transport(
        limits,
        [](HttpRequest &) -> Admission {
            return Admitted{0, [](const HttpRequest &) {
                                HttpResponse r;
                                r.body = "{\"status\":\"ok\"}";
                                return r;
                            }};
        },
        HttpTransport::Log{}, cert, key);
    const int port = transport.bind(QStringLiteral("127.0.0.1"), 0);
    std::thread serving([&] { transport.serve(); });
    QVERIFY(wait_until([&] { return transport.is_running(); }));

    // Handshakes that never finish: a record announced, a byte of it sent.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 32; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        slow.back()->send(QByteArray("\x16\x03\x01\x02\x00\x01", 6));
    }
    QProcess client;
    // The client's own floor is lowered, so only the server can refuse.
    client.start(QStringLiteral("openssl"),
                 {QStringLiteral("s_client"), QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(port),
                  protocol, QStringLiteral("-cipher"), QStringLiteral("DEFAULT@SECLEVEL=0"), QStringLiteral("-quiet"),
                  QStringLiteral("-no_ign_eof")});
    QVERIFY(client.waitForStarted());
    client.write("GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    QVERIFY(client.waitForFinished(10000));
    const QByteArray answer = client.readAllStandardOutput();
    // A refused handshake prints no HTTP reply, so startsWith is false for the 1.1 and 1.0 rows.
    QCOMPARE(answer.startsWith("HTTP/1.1 200"), served);

    transport.stop();
    // serve() returns only after stop(), so the join follows it.
    serving.join();
}

QTEST_GUILESS_MAIN(TestServerTransport)
#include "test_server_transport.moc"
