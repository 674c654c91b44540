#include "services/email_service.h"
#include "support/smtp_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>

using namespace torva;

namespace {

// One account serves both sides: the test server accepts it and the service logs in with it, and
// kFrom matches it. The password text is what every test searches log lines and error messages
// for, to show it never appears there.
const QString kUser = QStringLiteral("counter@torva.test");
const QString kPassword = QStringLiteral("Kart3n-Geheimnis!");
const QString kFrom = QStringLiteral("counter@torva.test");
const QString kTo = QStringLiteral("kunde@example.test");

// Fixes the server's accepted account to kUser and kPassword, so a service given another password,
// or none, is refused when it sends AUTH.
class SmtpServer : public torva::test::SmtpServer {
public:
    SmtpServer() : torva::test::SmtpServer(kUser, kPassword) {}
};

// Keeps each logged line in the order the service gave it. The sink captures this by pointer, so a
// LogCapture must outlive every send made by a service that holds its sink.
struct LogCapture {
    QStringList lines;
    LogSink sink()
    {
        return [this](const QString &line) { lines.append(line); };
    }
};

// The returned service holds log's sink, so log must stay alive while the service is used. An
// empty ca_file skips set_ca_file and leaves the service on its default trust settings, which is
// how the untrusted-CA row makes certificate verification fail.
EmailService service_for(int port, const std::optional<QString> &password, const QString &ca_file,
                         LogCapture &log)
{
    EmailService service(QStringLiteral("127.0.0.1"), port, kUser, password, kFrom);
    if (!ca_file.isEmpty())
        service.set_ca_file(ca_file);
    service.set_log_sink(log.sink());
    return service;
}

// Each log line reduced to its kind, so a test can compare the sequence.
QStringList kinds(const QStringList &lines)
{
    // Patterns are tried in table order and the first match names the line. Each timed line needs
    // exactly three decimals: "[SMTP] Connected in 0.012s, doing EHLO..." maps to connected, while
    // the same line with "0.01s" would match nothing.
    static const QList<std::pair<QString, QRegularExpression>> table = {
        {"prepare", QRegularExpression(R"(^\[SMTP\] Preparing email message\.\.\.$)")},
        {"prepared",
         QRegularExpression(
             R"(^\[SMTP\] Message prepared in \d+\.\d{3}s \(to='.*', subject='.*'\)$)")},
        {"connecting", QRegularExpression(R"(^\[SMTP\] Connecting to \S+:\d+ \.\.\.$)")},
        {"connected", QRegularExpression(R"(^\[SMTP\] Connected in \d+\.\d{3}s, doing EHLO\.\.\.$)")},
        {"starttls", QRegularExpression(R"(^\[SMTP\] Starting TLS\.\.\.$)")},
        {"tls", QRegularExpression(R"(^\[SMTP\] TLS established in \d+\.\d{3}s$)")},
        {"login", QRegularExpression(R"(^\[SMTP\] Logging in\.\.\.$)")},
        {"logged_in", QRegularExpression(R"(^\[SMTP\] Logged in in \d+\.\d{3}s$)")},
        {"sending", QRegularExpression(R"(^\[SMTP\] Sending message\.\.\.$)")},
        {"sent", QRegularExpression(R"(^\[SMTP\] Message sent in \d+\.\d{3}s$)")},
        {"total", QRegularExpression(R"(^\[SMTP\] Total SMTP operation time: \d+\.\d{3}s$)")},
    };
    QStringList out;
    for (const QString &line : lines) {
        // An unmatched line keeps its whole text behind "unknown: ", so a failing comparison
        // prints the stray line itself rather than a bare marker.
        QString kind = QStringLiteral("unknown: ") + line;
        for (const auto &[name, re] : table) {
            if (re.match(line).hasMatch()) {
                kind = name;
                break;
            }
        }
        out.append(kind);
    }
    return out;
}

// Empty parts are skipped, so a double space where two string literals join adds no empty kind.
QStringList split_kinds(const char *text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Takes the first figure with three decimals followed by "s": "TLS established in 0.031s" gives
// 0.031, and a line without such a figure gives -1, which callers clamp to 0.
double seconds_in(const QString &line)
{
    const auto m = QRegularExpression(QStringLiteral(R"((\d+\.\d{3})s)")).match(line);
    return m.hasMatch() ? m.captured(1).toDouble() : -1.0;
}

// A listening TCP socket on 127.0.0.1 that never accepts: the kernel
// completes the handshake and the peer then hears nothing.
class SilentListener {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back into addr.
    // If socket, bind, listen or getsockname fails, the constructor returns early and port() stays
    // 0, which tests check before use. Listening with no accept call lets the kernel finish
    // handshakes that nobody then serves.
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        auto *any = reinterpret_cast<sockaddr *>(&addr);
        if (m_fd < 0 || ::bind(m_fd, any, len) != 0 || ::listen(m_fd, 4) != 0
            || ::getsockname(m_fd, any, &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(); }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    int port() const { return m_port; }
    // After the first call m_fd is -1, so a second call, including the one from the destructor,
    // closes nothing more.
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port()
{
    // The probe binds and listens on a kernel-chosen port and is destroyed on return. The number
    // was therefore free to bind a moment ago, and afterwards nothing listens on it; 0 means the
    // probe could not bind.
    SilentListener probe;
    return probe.port();
}

// A type of its own, so the log-sink test can catch exactly what its sink threw and tell it apart
// from an EmailError.
struct SinkFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

class TestEmailService : public QObject {
    Q_OBJECT

private slots:
    void delivers_the_message_as_written_data();
    void delivers_the_message_as_written();
    void logs_each_step_in_order();
    void failures_reach_the_caller_data();
    void failures_reach_the_caller();
    void refused_connection_fails_at_once();
    void silent_server_times_out();
    void bad_addresses_fail_before_connecting_data();
    void bad_addresses_fail_before_connecting();
    void failing_log_sink_aborts_the_send();
};

void TestEmailService::delivers_the_message_as_written_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");

    // The body holds multi-byte characters, a line with a single dot and a line starting with a
    // dot. SMTP ends DATA at a line with a lone dot, so the body comparison later shows that both
    // lines crossed the DATA phase intact.
    const QString body = QStringLiteral(
        "Hallo,\n\nIhre Bestellung: 3 × Glurak, 2 × Turtok.\nSumme: 41,50 €\n"
        ".\n.Zeile mit Punkt\n\nViele Grüße\n");
    QTest::newRow("plain ASCII subject") << QStringLiteral("Order 1042 shipped") << body;
    QTest::newRow("non-ASCII subject") << QStringLiteral("Bestellung 1042 – 3 × Glurak") << body;
    // Long enough for several encoded words, with 2-, 3- and 4-byte characters
    // sitting on the chunk borders.
    QTest::newRow("long subject")
        << QStringLiteral("Rückfrage zu Ihrer Bestellung: 4 × Pokémon-Booster, 2 × Sammelmappe "
                          "„Kanto“ und 1 × 🃏 Überraschungspaket — bitte bestätigen")
        << body;
    // Plain ASCII shaped like an RFC 2047 encoded word. The parsed subject must still equal this
    // literal text, so the service has to carry it in a form the parser does not read as already
    // encoded.
    QTest::newRow("ASCII that looks encoded")
        << QStringLiteral("=?UTF-8?B?bm90IGVuY29kZWQ=?= literally") << body;
    // CRLF line ends and a 300-character line, far past the 78-character limit checked on the raw
    // message, so the body has to be encoded into short lines and still decode to these exact
    // characters.
    QTest::newRow("CRLF body, long line")
        << QStringLiteral("Liste")
        << (QStringLiteral("Zeile eins\r\nZeile zwei ×\r\n") + QString(300, QLatin1Char('x'))
            + QStringLiteral("\r\n"));
}

void TestEmailService::delivers_the_message_as_written()
{
    QFETCH(QString, subject);
    QFETCH(QString, body);

    SmtpServer server;
    // An empty argument list starts the default server, which offers STARTTLS. A non-empty result
    // explains why the server could not start and fails the test with that text.
    const QString problem = server.start({});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    LogCapture log;
    const EmailService service = service_for(server.port(), kPassword, server.ca_file(), log);

    service.send_email_via_smtp(kTo, subject, body);

    // Each accepted message carries the envelope sender and recipients, whether TLS was active,
    // the server's parsed view and the raw bytes in base64.
    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    const QJsonObject msg = messages.first();
    QVERIFY2(!msg.contains(QStringLiteral("parse_error")),
             qPrintable(msg.value(QStringLiteral("parse_error")).toString()));
    QCOMPARE(msg.value(QStringLiteral("mail_from")).toString(), kFrom);
    QCOMPARE(msg.value(QStringLiteral("rcpt_tos")).toArray(), QJsonArray{kTo});
    QVERIFY(msg.value(QStringLiteral("tls")).toBool());

    const QJsonObject parsed = msg.value(QStringLiteral("parsed")).toObject();
    // QCOMPARE checks the whole list, so the header names must match it exactly, in this order and
    // with no others.
    const QStringList expected_headers{"Subject", "From", "To", "MIME-Version", "Content-Type",
                                       "Content-Transfer-Encoding"};
    QCOMPARE(parsed.value(QStringLiteral("header_names")).toVariant().toStringList(),
             expected_headers);
    QCOMPARE(parsed.value(QStringLiteral("defects")).toArray(), QJsonArray{});
    QCOMPARE(parsed.value(QStringLiteral("subject")).toString(), subject);
    QCOMPARE(parsed.value(QStringLiteral("from")).toString(), kFrom);
    QCOMPARE(parsed.value(QStringLiteral("to")).toString(), kTo);
    QCOMPARE(parsed.value(QStringLiteral("content_type")).toString(), QStringLiteral("text/plain"));
    QCOMPARE(parsed.value(QStringLiteral("charset")).toString(), QStringLiteral("utf-8"));
    QVERIFY(!parsed.value(QStringLiteral("multipart")).toBool());
    // Line ends travel as CRLF, the canonical form of text; the characters arrive intact.
    QString received = parsed.value(QStringLiteral("body")).toString();
    // Both sides are reduced to LF before comparing, since the body comes back with CRLF even
    // where the data row used LF alone.
    received.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QString sent = body;
    sent.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QCOMPARE(received, sent);

    // Safe for any relay: 7-bit, CRLF only, no line past 78 characters.
    const QByteArray raw =
        QByteArray::fromBase64(msg.value(QStringLiteral("raw_b64")).toString().toLatin1());
    // Every raw byte below 0x80 means the non-ASCII subject and body characters reached the wire
    // in an encoded form.
    for (const char c : raw)
        QVERIFY2(static_cast<unsigned char>(c) < 0x80, "8-bit byte in the message");
    // In CRLF text a blank line is CR LF CR LF, so two LFs or two CRs in a row can only come from
    // a bare line end.
    QVERIFY(!raw.contains("\n\n") && !raw.contains("\r\r"));
    const QList<QByteArray> lines = raw.split('\n');
    for (const QByteArray &line : lines)
        QVERIFY2(line.size() <= 79, line.constData()); // 78 plus the CR
}

void TestEmailService::logs_each_step_in_order()
{
    SmtpServer server;
    const QString problem = server.start({});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    LogCapture log;
    const EmailService service = service_for(server.port(), kPassword, server.ca_file(), log);
    // A non-ASCII subject, so the prepared line can be checked for showing the subject as given
    // rather than in its encoded form.
    const QString subject = QStringLiteral("Bestellung × 2");

    service.send_email_via_smtp(kTo, subject, QStringLiteral("2 × Glurak"));

    // Eleven lines: the prepare and prepared pair, then connect, STARTTLS, login and send, each as
    // a start line followed by a timed result, and finally the total.
    QCOMPARE(kinds(log.lines), split_kinds("prepare prepared connecting connected starttls tls "
                                           "login logged_in sending sent total"));
    // The prepared line quotes the recipient and the unencoded subject.
    QVERIFY(log.lines[1].endsWith(QStringLiteral("(to='kunde@example.test', subject='Bestellung × 2')")));
    QCOMPARE(log.lines[2],
             QStringLiteral("[SMTP] Connecting to 127.0.0.1:%1 ...").arg(server.port()));
    // The total covers every step after the connect started.
    const double total = seconds_in(log.lines.last());
    double steps = 0.0;
    // Indexes 3 to 9 run from connected through sent. The untimed starttls, login and sending
    // lines give -1 and count as 0. The 0.0015 slack allows for each figure having been rounded to
    // whole milliseconds on its own.
    for (int i = 3; i < log.lines.size() - 1; ++i)
        steps += std::max(0.0, seconds_in(log.lines[i]));
    QVERIFY2(total + 0.0015 >= steps, qPrintable(log.lines.join(QLatin1Char('\n'))));
    // The password must appear in no log line.
    for (const QString &line : std::as_const(log.lines))
        QVERIFY(!line.contains(kPassword));
    // The session was closed politely before the call returned.
    const QList<QJsonObject> events = server.events();
    QVERIFY(!events.isEmpty());
    QCOMPARE(events.last().value(QStringLiteral("event")).toString(), QStringLiteral("QUIT"));
}

// Each row sets the server options, whether a password is configured and which one, and whether
// the test CA is trusted. It also gives the expected curl code, a fragment the error text must
// contain, the log kinds up to the failure, and how many AUTH commands the server should see.
void TestEmailService::failures_reach_the_caller_data()
{
    QTest::addColumn<QStringList>("server_args");
    QTest::addColumn<bool>("has_password");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("use_test_ca");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("error_text");
    QTest::addColumn<QStringList>("log_kinds");
    QTest::addColumn<int>("login_attempts");

    // A login failure stops right after "Logging in...". A certificate failure stops right after
    // "Starting TLS...", before any TLS-established line.
    const QStringList up_to_login = split_kinds("prepare prepared connecting connected starttls "
                                                "tls login");
    const QStringList up_to_starttls =
        split_kinds("prepare prepared connecting connected starttls");

    // Without STARTTLS the service stops after EHLO and never sends AUTH, so the server records no
    // login attempt.
    QTest::newRow("server without STARTTLS")
        << QStringList{QStringLiteral("--no-starttls")} << true << kPassword << true
        << int(CURLE_USE_SSL_FAILED) << QStringLiteral("STARTTLS not supported")
        << split_kinds("prepare prepared connecting connected") << 0;
    QTest::newRow("wrong password") << QStringList{} << true << QStringLiteral("not-the-password")
                                    << true << int(CURLE_LOGIN_DENIED)
                                    << QStringLiteral("Login denied") << up_to_login << 1;
    // With no password configured the service still sends one AUTH. The server refuses it with the
    // same code as a wrong password.
    QTest::newRow("no password configured") << QStringList{} << false << QString() << true
                                            << int(CURLE_LOGIN_DENIED)
                                            << QStringLiteral("Login denied") << up_to_login << 1;
    // No CA file leaves the service on its default trust settings. Under those, the test server's
    // certificate fails verification before any login.
    QTest::newRow("CA not trusted") << QStringList{} << true << kPassword << false
                                    << int(CURLE_PEER_FAILED_VERIFICATION)
                                    << QStringLiteral("certificate") << up_to_starttls << 0;
    QTest::newRow("certificate for another host")
        << QStringList{QStringLiteral("--cert-san"), QStringLiteral("DNS:mail.other.test")} << true
        << kPassword << true << int(CURLE_PEER_FAILED_VERIFICATION)
        << QStringLiteral("127.0.0.1") << up_to_starttls << 0;
}

void TestEmailService::failures_reach_the_caller()
{
    QFETCH(QStringList, server_args);
    QFETCH(bool, has_password);
    QFETCH(QString, password);
    QFETCH(bool, use_test_ca);
    QFETCH(int, code);
    QFETCH(QString, error_text);
    QFETCH(QStringList, log_kinds);
    QFETCH(int, login_attempts);

    SmtpServer server;
    const QString problem = server.start(server_args);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    LogCapture log;
    // has_password false gives nullopt, an account with no password at all, which must still end
    // in a refused login.
    const std::optional<QString> pw = has_password ? std::optional<QString>(password) : std::nullopt;
    const EmailService service =
        service_for(server.port(), pw, use_test_ca ? server.ca_file() : QString(), log);

    // The error is copied into an optional, so the checks run after the try block and can also
    // report a send that did not throw.
    std::optional<EmailError> caught;
    try {
        service.send_email_via_smtp(kTo, QStringLiteral("Rechnung"), QStringLiteral("1 × Glurak"));
    } catch (const EmailError &e) {
        caught = e;
    }
    QVERIFY2(caught.has_value(), "the send did not fail");
    QCOMPARE(caught->curl_code(), code);
    const QString what = QString::fromUtf8(caught->what());
    QVERIFY2(what.contains(error_text), qPrintable(what));
    // The password must not appear in the error text either.
    QVERIFY(!what.contains(kPassword));

    QCOMPARE(kinds(log.lines), log_kinds);
    for (const QString &line : std::as_const(log.lines))
        QVERIFY(!line.contains(kPassword));

    // No message is accepted in any failing row.
    QCOMPARE(server.messages().size(), 0);
    // The server's own record: a credential goes out only on a verified TLS connection.
    const QList<QJsonObject> events = server.events();
    // Each AUTH must have arrived over TLS, and each refused login event is counted separately.
    // Both counts must equal login_attempts: 1 for a wrong password, 0 when the failure came
    // before login.
    int auth_commands = 0;
    int refused_logins = 0;
    for (const QJsonObject &ev : events) {
        if (ev.value(QStringLiteral("event")).toString() == QLatin1String("AUTH")) {
            ++auth_commands;
            QVERIFY(ev.value(QStringLiteral("tls")).toBool());
        } else if (ev.value(QStringLiteral("event")).toString() == QLatin1String("login")
                   && !ev.value(QStringLiteral("success")).toBool()) {
            ++refused_logins;
        }
    }
    QCOMPARE(auth_commands, login_attempts);
    QCOMPARE(refused_logins, login_attempts);
}

void TestEmailService::refused_connection_fails_at_once()
{
    // 0 would mean the probe could not bind.
    const int port = closed_port();
    QVERIFY(port > 0);
    LogCapture log;
    const EmailService service = service_for(port, kPassword, QString(), log);

    QElapsedTimer timer;
    timer.start();
    try {
        service.send_email_via_smtp(kTo, QStringLiteral("Test"), QStringLiteral("×"));
        QFAIL("the send did not fail");
    } catch (const EmailError &e) {
        QCOMPARE(e.curl_code(), int(CURLE_COULDNT_CONNECT));
    }
    // A refused connection must fail at once instead of waiting for a timeout; 5 seconds is the
    // bound.
    QVERIFY(timer.elapsed() < 5000);
    QCOMPARE(kinds(log.lines), split_kinds("prepare prepared connecting"));
}

void TestEmailService::silent_server_times_out()
{
    SilentListener silent;
    QVERIFY(silent.port() > 0);
    LogCapture log;
    EmailService service = service_for(silent.port(), kPassword, QString(), log);
    // One second instead of the service's default, so the stall ends quickly.
    service.set_timeout(std::chrono::seconds(1));

    QElapsedTimer timer;
    timer.start();
    try {
        service.send_email_via_smtp(kTo, QStringLiteral("Test"), QStringLiteral("×"));
        QFAIL("the send did not fail");
    } catch (const EmailError &e) {
        QCOMPARE(e.curl_code(), int(CURLE_OPERATION_TIMEDOUT));
    }
    // 900 ms leaves slack for timer granularity under the one-second timeout; 10 seconds bounds a
    // send that ignored it.
    QVERIFY(timer.elapsed() >= 900);
    QVERIFY(timer.elapsed() < 10000);
    // The log reaches connected because the kernel completes the TCP handshake. No greeting ever
    // arrives after that, and the timeout ends the send.
    QCOMPARE(kinds(log.lines), split_kinds("prepare prepared connecting connected"));
}

void TestEmailService::bad_addresses_fail_before_connecting_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");

    // Each row puts either an empty address or a line break into the recipient or sender, where
    // the break could start another header such as a Bcc line.
    QTest::newRow("empty recipient") << kFrom << QString();
    QTest::newRow("header injected through the recipient")
        << kFrom << QStringLiteral("kunde@example.test\r\nBcc: all@example.test");
    QTest::newRow("line break in the sender") << QStringLiteral("a@b.test\nX: y") << kTo;
}

void TestEmailService::bad_addresses_fail_before_connecting()
{
    QFETCH(QString, from);
    QFETCH(QString, to);

    LogCapture log;
    // Built on a closed port, so a send that passed validation would fail with a connect code
    // instead of 0.
    EmailService service(QStringLiteral("127.0.0.1"), closed_port(), kUser, kPassword, from);
    service.set_log_sink(log.sink());

    try {
        service.send_email_via_smtp(to, QStringLiteral("Test"), QStringLiteral("×"));
        QFAIL("the send did not fail");
    } catch (const EmailError &e) {
        // Code 0, together with a log holding only the prepare line, shows the address was refused
        // before any connection was tried.
        QCOMPARE(e.curl_code(), 0);
    }
    QCOMPARE(kinds(log.lines), split_kinds("prepare"));
}

void TestEmailService::failing_log_sink_aborts_the_send()
{
    SmtpServer server;
    const QString problem = server.start({});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    EmailService service(QStringLiteral("127.0.0.1"), server.port(), kUser, kPassword, kFrom);
    service.set_ca_file(server.ca_file());
    QStringList lines;
    // The sink throws on the logged-in line, after login and before the message is sent.
    service.set_log_sink([&lines](const QString &line) {
        lines.append(line);
        if (line.startsWith(QLatin1String("[SMTP] Logged in")))
            throw SinkFailed("log is full");
    });

    try {
        service.send_email_via_smtp(kTo, QStringLiteral("Test"), QStringLiteral("×"));
        QFAIL("the send did not fail");
    } catch (const SinkFailed &e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("log is full"));
    }
    // Nothing after the failed line, and the message never went out.
    QCOMPARE(kinds(lines).last(), QStringLiteral("logged_in"));
    QCOMPARE(server.messages().size(), 0);
}

QTEST_GUILESS_MAIN(TestEmailService)
#include "test_email_service.moc"
