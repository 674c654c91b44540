/*
 * Tests a crash reporter and the crash e-mail sender. Each reporter test builds a reporter over a
 * temporary log folder and swaps its clock, dialog, exit and mail step for recording lambdas. It
 * then triggers handle_exception and checks the written report, the recorded mail call, the dialog
 * and the exit status. The e-mail tests run a local SMTP test server and check the progress lines,
 * the envelope and the decoded multipart parts. Several tests rely on a Qt message handler being
 * installed while a reporter exists, and one swaps the process-wide config and restores it.
 */
#include "core/config.h"
#include "core/json_format.h"
#include "services/crash_reporter.h"
#include "services/email_service.h"
#include "support/smtp_server.h"
#include "support/stdout_capture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace torva;
using SysClock = std::chrono::system_clock;

namespace {

// Used as the SMTP login and as the expected envelope sender and From header.
const QString kUser = QStringLiteral("counter@torva.test");
const QString kPassword = QStringLiteral("Absturz-Geheimnis!");
const QString kMaintainer = QStringLiteral("maintainer@torva.test");
// The exact dialog text expected whenever a dialog is shown, including when the mail step fails.
const QString kDialogText = QStringLiteral(
    "A crash report was generated and an email attempt was made.\n\nThe application will now close.");

// Builds a system_clock point from UTC calendar fields: whole seconds come from Qt's epoch
// conversion and micros are added on top. For example, utc(2025,3,1,14,5,9,42) is 14:05:09 plus 42
// µs, which iso_utc prints as "…09.000042Z".
SysClock::time_point utc(int y, int mo, int d, int h, int mi, int s, int micros = 0)
{
    const QDateTime dt(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
    return SysClock::time_point(std::chrono::seconds(dt.toSecsSinceEpoch()))
           + std::chrono::microseconds(micros);
}

// One recorded call of the mail step, holding its three arguments in call order.
struct MailCall {
    QString subject;
    QString body;
    QStringList attachments;
};

// A reporter in a temporary folder whose clock, dialog, mail step and exit
// are recorded instead of acting on the process.
struct Fixture {
    // Removed with its contents when the fixture goes out of scope, so each test starts with an
    // empty log folder.
    QTemporaryDir dir;
    QList<MailCall> mails;
    QList<QPair<QString, QString>> dialogs;
    QList<int> exits;
    std::function<void()> mail_failure; // thrown from inside the mail step when set
    // Declared last and created in the constructor body. Its callbacks capture this, so the
    // fixture has to stay where it was built.
    std::unique_ptr<CrashReporter> reporter;

    // The default time gives the file name crash_2025-03-01_14-05-09_UTC.txt that the tests
    // expect.
    explicit Fixture(const QString &app_name = QStringLiteral("VRQ"), bool show_dialog = true,
                     SysClock::time_point now = utc(2025, 3, 1, 14, 5, 9))
    {
        // The log folder does not exist yet at this point. report_file_mail_dialog_and_exit checks
        // that constructing the reporter creates it.
        reporter = std::make_unique<CrashReporter>(
            log_dir(),
            [this](const QString &subject, const QString &body, const QStringList &attachments) {
                // The call is recorded before any failure is thrown, so a failing mail step still
                // counts as one call.
                mails.append({subject, body, attachments});
                if (mail_failure)
                    mail_failure();
            },
            app_name, show_dialog);
        // A fixed clock makes the report file name, the subject and ts_utc predictable.
        reporter->set_clock([now] { return now; });
        reporter->set_dialog([this](const QString &title, const QString &text) { dialogs.append({title, text}); });
        reporter->set_exit([this](int status) { exits.append(status); });
    }

    QString log_dir() const { return dir.filePath(QStringLiteral("data/crash_logs")); }

    QStringList crash_files() const
    {
        // Only crash_*.txt files are listed, so a fault log in the same folder is never counted as
        // a report.
        return QDir(log_dir()).entryList({QStringLiteral("crash_*.txt")}, QDir::Files);
    }

    QString read(const QString &name) const
    {
        QFile f(QDir(log_dir()).filePath(name));
        // Yields an empty string when the file cannot be opened, so a missing report fails the
        // later string checks instead of aborting the run.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

// The installed message handler, called with a made-up context.
void send_qt_message(QtMsgType type, const QMessageLogContext &ctx, const QString &text)
{
    // qInstallMessageHandler returns the previous handler. Installing nullptr and then putting
    // that handler straight back reads the current one without changing it.
    const QtMessageHandler handler = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(handler);
    // QVERIFY returns from this void helper on failure, so a missing handler is never called.
    QVERIFY(handler);
    handler(type, ctx, text);
}

// The port and CA file point the sender at the local test server, with the CA file letting TLS
// accept its certificate. Passing std::nullopt as the password models a config without one.
Config smtp_config(int port, const std::optional<QString> &password, const QString &ca_file)
{
    Config cfg;
    cfg.smtp_host = QStringLiteral("127.0.0.1");
    cfg.smtp_port = port;
    cfg.smtp_user = kUser;
    cfg.smtp_password = password;
    cfg.from_address = QStringLiteral("shop-front@torva.test"); // must not be used
    cfg.smtp_ca_file = ca_file;
    cfg.crash_email = kMaintainer;
    return cfg;
}

// Each "[CRASH REPORTING]" line reduced to its kind; times are checked apart.
QStringList crash_kinds(const QStringList &lines)
{
    // Captures the text before and after a seconds value with exactly three decimals. For example,
    // "[CRASH REPORTING] Connected in 0.012s, doing EHLO..." becomes "…Connected in {t}, doing
    // EHLO...", while untimed lines pass through unchanged.
    static const QRegularExpression timed(QStringLiteral("^\\[CRASH REPORTING\\] (.*) \\d+\\.\\d{3}s(.*)$"));
    QStringList out;
    for (const QString &line : lines) {
        const auto m = timed.match(line);
        out.append(m.hasMatch() ? QStringLiteral("[CRASH REPORTING] %1 {t}%2").arg(m.captured(1), m.captured(2))
                                : line);
    }
    return out;
}

// The decoded parts of a multipart message: headers and body of each.
struct MimePart {
    QByteArray headers;
    QByteArray content;
};

// Takes the boundary from the first boundary="…" in the message and walks its lines with any
// trailing CR dropped. The lines between two markers form one part. Each part is split at its
// first blank line into headers and a body that is decoded as base64.
QList<MimePart> mime_parts(const QByteArray &raw)
{
    const auto m = QRegularExpression(QStringLiteral("boundary=\"([^\"]+)\"")).match(QString::fromLatin1(raw));
    if (!m.hasMatch())
        return {};
    const QByteArray marker = "--" + m.captured(1).toLatin1();
    QList<QByteArray> pieces = raw.split('\n');
    QList<MimePart> parts;
    QByteArray current;
    bool inside = false;
    // The loop takes each line by value because it may chop the CR off it.
    for (QByteArray line : pieces) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.startsWith(marker)) {
            if (inside) {
                // The first blank line ends the headers. Adding 2 skips both newlines to reach the
                // body.
                const qsizetype gap = current.indexOf("\n\n");
                parts.append({current.left(gap), QByteArray::fromBase64(current.mid(gap + 2))});
            }
            current.clear();
            // A marker ending in "--" is the closing boundary, so lines after it are not
            // collected.
            inside = !line.endsWith("--");
            continue;
        }
        if (inside)
            current += line + '\n';
    }
    return parts;
}

} // namespace

// Each slot ending in _data fills the rows that QTest feeds to the slot of the same name through
// QFETCH.
class TestCrashReporter : public QObject {
    Q_OBJECT
private slots:
    void report_file_mail_dialog_and_exit_data();
    void report_file_mail_dialog_and_exit();
    void context_time_data();
    void context_time();
    void report_layout();
    void qt_message_lines_data();
    void qt_message_lines();
    void qt_messages_are_trimmed();
    void failing_mail_step_is_appended_data();
    void failing_mail_step_is_appended();
    void unwritable_folder_still_exits();
    void reports_are_private_data();
    void reports_are_private();
    void only_one_report();
    void send_crash_email_sends_report();
    void missing_password_lands_in_report();
    void unreadable_attachment_fails_before_connecting();
};

void TestCrashReporter::report_file_mail_dialog_and_exit_data()
{
    QTest::addColumn<QString>("app_name");
    QTest::addColumn<bool>("show_dialog");
    // The rows vary both the application name used in the subject, body and dialog title and
    // whether a dialog is shown.
    QTest::newRow("VRQ with dialog") << "VRQ" << true;
    QTest::newRow("other name, no dialog") << "Kasse" << false;
}

void TestCrashReporter::report_file_mail_dialog_and_exit()
{
    QFETCH(QString, app_name);
    QFETCH(bool, show_dialog);
    Fixture fx(app_name, show_dialog);
    // The folder exists before any crash has happened.
    QVERIFY(QFileInfo(fx.log_dir()).isDir());

    fx.reporter->handle_exception(QStringLiteral("std::runtime_error"), QStringLiteral("boom"),
                                  QStringLiteral("  #0 frame"));

    // This name is derived from the fixed fixture clock at 14:05:09 UTC.
    const QString name = QStringLiteral("crash_2025-03-01_14-05-09_UTC.txt");
    QCOMPARE(fx.crash_files(), QStringList{name});
    const QString path = QDir(fx.log_dir()).filePath(name);
    QCOMPARE(fx.mails.size(), 1);
    QCOMPARE(fx.mails[0].subject, QStringLiteral("[%1] Crash 2025-03-01_14-05-09_UTC").arg(app_name));
    // The body names the full path of the report, which is also the single attachment.
    QCOMPARE(fx.mails[0].body, QStringLiteral("%1 crashed.\n\nCrash report saved to:\n%2\n\n"
                                              "Sending report via email...\n")
                                   .arg(app_name, path));
    QCOMPARE(fx.mails[0].attachments, QStringList{path});
    if (show_dialog) {
        QCOMPARE(fx.dialogs.size(), 1);
        QCOMPARE(fx.dialogs[0].first, app_name + QStringLiteral(" crashed"));
        QCOMPARE(fx.dialogs[0].second, kDialogText);
    } else {
        QVERIFY(fx.dialogs.isEmpty());
    }
    // Because exit is replaced by a recorder, handle_exception returns to the test, with status 1
    // recorded once.
    QCOMPARE(fx.exits, QList<int>{1});
    // The header keeps the fixed name whatever the application is called.
    QVERIFY(fx.read(name).startsWith(QStringLiteral("=== VRQ Crash Report ===\n{\n")));
}

void TestCrashReporter::context_time_data()
{
    QTest::addColumn<int>("micros");
    QTest::addColumn<QString>("ts");
    // The fraction appears only when it is nonzero, and it always has six digits. For example, 42
    // µs becomes ".000042".
    QTest::newRow("whole second") << 0 << "2025-03-01T14:05:09Z";
    QTest::newRow("microseconds") << 123456 << "2025-03-01T14:05:09.123456Z";
    QTest::newRow("leading zeros") << 42 << "2025-03-01T14:05:09.000042Z";
}

void TestCrashReporter::context_time()
{
    QFETCH(int, micros);
    QFETCH(QString, ts);
    const auto t = utc(2025, 3, 1, 14, 5, 9, micros);
    QCOMPARE(CrashReporter::iso_utc(t), ts);
    // The stamp has no fraction, so a crash keeps its second's file name.
    QCOMPARE(CrashReporter::stamp_for(t), QStringLiteral("2025-03-01_14-05-09_UTC"));
    // The context JSON carries the same timestamp text as iso_utc.
    const QJsonObject ctx = QJsonDocument::fromJson(CrashReporter::context_json(t)).object();
    QCOMPARE(ctx.value(QStringLiteral("ts_utc")).toString(), ts);
}

void TestCrashReporter::report_layout()
{
    Fixture fx;
    // All 250 warnings pass through the installed handler and are kept, since 2000 messages are
    // still kept without trimming.
    for (int i = 0; i < 250; ++i)
        qWarning("message %d", i);
    const QStringList recent = fx.reporter->recent_qt_messages();
    QCOMPARE(recent.size(), 250);

    fx.reporter->handle_exception(QStringLiteral("torva::DatabaseError"), QStringLiteral("disk I/O error"),
                                  QStringLiteral("  #0 first\n  #1 second"));
    const QStringList lines = fx.read(fx.crash_files().value(0)).split(QLatin1Char('\n'));

    QCOMPARE(lines.value(0), QStringLiteral("=== VRQ Crash Report ==="));
    const qsizetype json_end = lines.indexOf(QStringLiteral("}"));
    QVERIFY(json_end > 1);
    const QByteArray json = lines.mid(1, json_end).join(QLatin1Char('\n')).toUtf8();
    // Key order is read from the raw text, since QJsonObject would sort the keys.
    QCOMPARE(json_object_key_order(json),
             (QStringList{"ts_utc", "qt_version", "platform", "machine", "processor", "hostname", "pid", "argv",
                          "cwd"}));
    // The check expects two-space indentation and ts_utc as the first key.
    QVERIFY2(lines.value(2).startsWith(QStringLiteral("  \"ts_utc\": ")), qPrintable(lines.value(2)));
    const QJsonObject ctx = QJsonDocument::fromJson(json).object();
    QCOMPARE(ctx.value(QStringLiteral("ts_utc")).toString(), QStringLiteral("2025-03-01T14:05:09Z"));
    QCOMPARE(ctx.value(QStringLiteral("qt_version")).toString(), QString::fromLatin1(qVersion()));
    QCOMPARE(ctx.value(QStringLiteral("pid")).toInteger(), QCoreApplication::applicationPid());
    QCOMPARE(ctx.value(QStringLiteral("cwd")).toString(), QDir::currentPath());
    // argv[0] is compared after a round trip through the local 8-bit encoding.
    QCOMPARE(ctx.value(QStringLiteral("argv")).toArray().first().toString(),
             QString::fromLocal8Bit(QCoreApplication::arguments().first().toLocal8Bit()));
    QVERIFY(!ctx.value(QStringLiteral("hostname")).toString().isEmpty());
    QVERIFY(!ctx.value(QStringLiteral("machine")).toString().isEmpty());

    QStringList rest = lines.mid(json_end + 1);
    QCOMPARE(rest.value(0), QString());
    QCOMPARE(rest.value(1), QStringLiteral("=== Qt Messages (recent) ==="));
    // The report holds only the newest 200 of the 250 messages, so it starts at "message 50".
    QCOMPARE(rest.mid(2, 200), recent.mid(50));
    QVERIFY(rest.value(2).endsWith(QStringLiteral("| message 50")));
    // Skips the blank line, the heading and the 200 message lines to reach the exception section.
    rest = rest.mid(202);
    // The traceback is followed by a final "Type: value" line.
    QCOMPARE(rest, (QStringList{"", "=== Exception ===", "Type: torva::DatabaseError", "Value: disk I/O error", "",
                                "=== Traceback ===", "  #0 first", "  #1 second",
                                "torva::DatabaseError: disk I/O error"}));
}

void TestCrashReporter::qt_message_lines_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("with_context");
    QTest::addColumn<QString>("line");
    // Lines follow "[QT] <type> | file:line function | text". When the context has no file, the
    // middle field becomes "<no-context>".
    QTest::newRow("warning with context")
        << int(QtWarningMsg) << true << "[QT] QtWarningMsg | card_tile.cpp:42 void paint() | no pixmap";
    QTest::newRow("debug with context")
        << int(QtDebugMsg) << true << "[QT] QtDebugMsg | card_tile.cpp:42 void paint() | no pixmap";
    QTest::newRow("critical without context")
        << int(QtCriticalMsg) << false << "[QT] QtCriticalMsg | <no-context> | no pixmap";
    QTest::newRow("info without context") << int(QtInfoMsg) << false << "[QT] QtInfoMsg | <no-context> | no pixmap";
}

void TestCrashReporter::qt_message_lines()
{
    QFETCH(int, type);
    QFETCH(bool, with_context);
    QFETCH(QString, line);
    Fixture fx;
    // A default-constructed context has no file, line or function.
    const QMessageLogContext ctx = with_context ? QMessageLogContext("card_tile.cpp", 42, "void paint()", "default")
                                                : QMessageLogContext();
    send_qt_message(static_cast<QtMsgType>(type), ctx, QStringLiteral("no pixmap"));
    QCOMPARE(fx.reporter->recent_qt_messages(), QStringList{line});
}

void TestCrashReporter::qt_messages_are_trimmed()
{
    Fixture fx;
    for (int i = 0; i < 2000; ++i)
        qDebug("m%d", i);
    // At 2000 messages nothing is cut yet.
    QCOMPARE(fx.reporter->recent_qt_messages().size(), 2000);
    for (int i = 2000; i < 2500; ++i)
        qDebug("m%d", i);
    // Cut to the newest 1000 when the 2001st arrived, then 499 more.
    const QStringList kept = fx.reporter->recent_qt_messages();
    QCOMPARE(kept.size(), 1499);
    QVERIFY(kept.first().endsWith(QStringLiteral("| m1001")));
    QVERIFY(kept.last().endsWith(QStringLiteral("| m2499")));

    fx.reporter->handle_exception(QStringLiteral("E"), QStringLiteral("x"), QString());
    const QString report = fx.read(fx.crash_files().value(0));
    // The report shows the newest 200: m2300 to m2499.
    QVERIFY(report.contains(QStringLiteral("| m2300\n")));
    QVERIFY(report.contains(QStringLiteral("| m2499\n")));
    QVERIFY(!report.contains(QStringLiteral("| m2299\n")));
}

void TestCrashReporter::failing_mail_step_is_appended_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("tail");
    // The appended line reads "[EMAIL ERROR] <type>: <message>". A thrown value that is not a
    // std::exception is reported as "int: (not a std::exception)".
    QTest::newRow("e-mail error") << 0 << "\n\n[EMAIL ERROR] torva::EmailError: Login denied\n";
    QTest::newRow("runtime error") << 1 << "\n\n[EMAIL ERROR] std::runtime_error: Not signed in\n";
    QTest::newRow("not an exception class") << 2 << "\n\n[EMAIL ERROR] int: (not a std::exception)\n";
}

void TestCrashReporter::failing_mail_step_is_appended()
{
    QFETCH(int, kind);
    QFETCH(QString, tail);
    Fixture fx;
    fx.mail_failure = [kind] {
        if (kind == 0)
            throw EmailError("Login denied", 67);
        if (kind == 1)
            throw std::runtime_error("Not signed in");
        throw 7;
    };
    fx.reporter->handle_exception(QStringLiteral("E"), QStringLiteral("x"), QStringLiteral("  #0 f"));
    const QString report = fx.read(fx.crash_files().value(0));
    // The error is added after the final "E: x" line, following a blank line, and the dialog and
    // exit still happen afterwards.
    QVERIFY2(report.endsWith(QStringLiteral("\n  #0 f\nE: x") + tail), qPrintable(report.right(120)));
    QCOMPARE(fx.dialogs.size(), 1);
    QCOMPARE(fx.dialogs[0].second, kDialogText);
    QCOMPARE(fx.exits, QList<int>{1});
}

void TestCrashReporter::unwritable_folder_still_exits()
{
    QTemporaryDir dir;
    const QString blocker = dir.filePath(QStringLiteral("crash_logs"));
    QFile f(blocker); // a file where the folder should be
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    int mails = 0;
    QList<int> exits;
    bool dialog = false;
    // This reporter is built with only a folder and a mail step, and the test expects it to show a
    // dialog.
    CrashReporter reporter(blocker, [&](const QString &, const QString &, const QStringList &) { ++mails; });
    reporter.set_dialog([&](const QString &, const QString &) { dialog = true; });
    reporter.set_exit([&](int status) { exits.append(status); });
    reporter.handle_exception(QStringLiteral("E"), QStringLiteral("x"), QString());
    // With no folder there is no report, so the mail step is never called, yet the dialog and exit
    // still run.
    QCOMPARE(mails, 0);
    QVERIFY(dialog);
    QCOMPARE(exits, QList<int>{1});
}

namespace {

// The permission bits of `path`, or -1 when it is missing.
int mode_of(const QString &path)
{
    struct stat st{};
    // lstat examines a symbolic link itself rather than its target.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask keeps the setuid, setgid and sticky bits along with the rwx bits, so a stray
    // special bit would fail the comparisons.
    return static_cast<int>(st.st_mode & 07777);
}

} // namespace

void TestCrashReporter::reports_are_private_data()
{
    QTest::addColumn<bool>("left_by_older_version"); // folder 0755, fault log and a report 0644
    QTest::newRow("new folder") << false;
    QTest::newRow("open folder from before") << true;
}

void TestCrashReporter::reports_are_private()
{
    QFETCH(bool, left_by_older_version);
    // Even with nothing masked by the umask, only the user may look in.
    const mode_t saved_umask = ::umask(0);
    const auto restore = qScopeGuard([saved_umask] { ::umask(saved_umask); });

    QTemporaryDir dir;
    const QString logs = dir.filePath(QStringLiteral("data/crash_logs"));
    const QString report = QDir(logs).filePath(QStringLiteral("crash_2025-03-01_14-05-09_UTC.txt"));
    const QString faults = QDir(logs).filePath(QStringLiteral("faults.log"));
    // Prepares a folder with mode 0755 and a fault log and same-named report with mode 0644, each
    // holding the 4 bytes "old\n".
    if (left_by_older_version) {
        QVERIFY(QDir().mkpath(logs));
        QVERIFY(::chmod(QFile::encodeName(logs).constData(), 0755) == 0);
        for (const QString &path : {faults, report}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("old\n");
            f.close();
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        }
    }

    QList<int> exits;
    CrashReporter reporter(logs, [](const QString &, const QString &, const QStringList &) {}, QStringLiteral("VRQ"),
                           false);
    reporter.set_clock([] { return utc(2025, 3, 1, 14, 5, 9); });
    reporter.set_exit([&](int status) { exits.append(status); });
    // The fault log sits in the log folder under the name faults.log.
    QCOMPARE(reporter.fault_log_path(), faults);
    // The constructor already tightens the folder and the fault log before any crash happens.
    QCOMPARE(mode_of(logs), 0700);
    QCOMPARE(mode_of(faults), 0600);

    reporter.handle_exception(QStringLiteral("std::runtime_error"), QStringLiteral("boom"), QString());
    QCOMPARE(exits, QList<int>{1});
    // More than 10 bytes shows that the report replaced the 4-byte file left in place, while its
    // mode still ends up 0600.
    QVERIFY(QFileInfo(report).size() > 10);
    QCOMPARE(mode_of(report), 0600);
    QCOMPARE(mode_of(logs), 0700);
}

void TestCrashReporter::only_one_report()
{
    Fixture fx;
    fx.reporter->handle_exception(QStringLiteral("A"), QStringLiteral("first"), QString());
    // A later second would give a different file name, yet only the first call writes and mails.
    fx.reporter->set_clock([] { return utc(2025, 3, 1, 14, 5, 10); });
    fx.reporter->handle_exception(QStringLiteral("B"), QStringLiteral("second"), QString());
    QCOMPARE(fx.crash_files().size(), 1);
    QCOMPARE(fx.mails.size(), 1);
    // The exit runs on both calls even though the second one writes nothing.
    QCOMPARE(fx.exits, (QList<int>{1, 1}));
}

void TestCrashReporter::send_crash_email_sends_report()
{
    torva::test::SmtpServer server(kUser, kPassword);
    // start returns an empty string on success and a problem description otherwise.
    const QString problem = server.start({});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("crash_2025-03-01_14-05-09_UTC.txt"));
    // The report holds non-ASCII bytes, which must reach the server unchanged as the attachment.
    const QByteArray report = "=== VRQ Crash Report ===\nValue: 1 \xc3\x97 Glurak\n";
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(report);
    f.close();

    QStringList lines;
    // This overload takes an explicit config and a sink that receives each progress line.
    send_crash_email(smtp_config(server.port(), kPassword, server.ca_file()),
                     QStringLiteral("[VRQ] Crash 2025-03-01_14-05-09_UTC"), QStringLiteral("VRQ crashed.\n"),
                     {path}, [&](const QString &line) { lines.append(line); });

    // The expected sequence runs from connecting through EHLO, STARTTLS and login to sending.
    // "Initialing" is spelled exactly as the code prints it.
    QCOMPARE(crash_kinds(lines),
             (QStringList{"[CRASH REPORTING] Initialing", "[CRASH REPORTING] Try Send",
                          "[CRASH REPORTING] Connected in {t}, doing EHLO...", "[CRASH REPORTING] Starting TLS...",
                          "[CRASH REPORTING] TLS established in {t}", "[CRASH REPORTING] Logging in...",
                          "[CRASH REPORTING] Logged in in {t}", "[CRASH REPORTING] Sending message...",
                          "[CRASH REPORTING] Message sent in {t}"}));
    // Every time counts from "Initialing", so they never go down.
    double last = 0;
    for (const QString &line : std::as_const(lines)) {
        const auto m = QRegularExpression(QStringLiteral(" (\\d+\\.\\d{3})s")).match(line);
        if (!m.hasMatch())
            continue;
        QVERIFY2(m.captured(1).toDouble() >= last, qPrintable(lines.join(QLatin1Char('\n'))));
        last = m.captured(1).toDouble();
    }

    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    const QJsonObject msg = messages[0];
    // The envelope sender is the SMTP user, not from_address.
    QCOMPARE(msg.value(QStringLiteral("mail_from")).toString(), kUser);
    QCOMPARE(msg.value(QStringLiteral("rcpt_tos")).toArray(), QJsonArray{kMaintainer});
    QVERIFY(msg.value(QStringLiteral("tls")).toBool());
    const QJsonObject parsed = msg.value(QStringLiteral("parsed")).toObject();
    QCOMPARE(parsed.value(QStringLiteral("subject")).toString(), QStringLiteral("[VRQ] Crash 2025-03-01_14-05-09_UTC"));
    QCOMPARE(parsed.value(QStringLiteral("from")).toString(), kUser);
    QCOMPARE(parsed.value(QStringLiteral("to")).toString(), kMaintainer);
    QCOMPARE(parsed.value(QStringLiteral("content_type")).toString(), QStringLiteral("multipart/mixed"));
    QCOMPARE(parsed.value(QStringLiteral("defects")).toArray(), QJsonArray());

    // The server returns the raw message base64-encoded, and it is decoded before being split into
    // parts.
    const QList<MimePart> parts =
        mime_parts(QByteArray::fromBase64(msg.value(QStringLiteral("raw_b64")).toString().toLatin1()));
    QCOMPARE(parts.size(), 2);
    QVERIFY(parts[0].headers.contains("Content-Type: text/plain; charset=UTF-8"));
    // The first part is the inline body, so it has no disposition, and its content ends in CRLF.
    QVERIFY(!parts[0].headers.contains("Content-Disposition"));
    QCOMPARE(parts[0].content, QByteArray("VRQ crashed.\r\n"));
    QVERIFY(parts[1].headers.contains("Content-Type: text/plain"));
    QVERIFY2(parts[1].headers.contains(
                 "Content-Disposition: attachment; filename=\"crash_2025-03-01_14-05-09_UTC.txt\""),
             parts[1].headers.constData());
    // The attachment decodes back to the exact bytes written above.
    QCOMPARE(parts[1].content, report);
}

void TestCrashReporter::missing_password_lands_in_report()
{
    torva::test::SmtpServer server(kUser, kPassword);
    const QString problem = server.start({});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // This test swaps the process-wide config, so the original is kept for restoring.
    const Config saved = config();
    set_config(smtp_config(server.port(), std::nullopt, server.ca_file()));

    QTemporaryDir dir;
    QList<QPair<QString, QString>> dialogs;
    QList<int> exits;
    // Here the mail step uses the overload without a config or sink, which relies on the config
    // set just above and prints its progress to standard output.
    CrashReporter reporter(dir.filePath(QStringLiteral("crash_logs")),
                           [](const QString &subject, const QString &body, const QStringList &attachments) {
                               send_crash_email(subject, body, attachments);
                           });
    reporter.set_dialog([&](const QString &title, const QString &text) { dialogs.append({title, text}); });
    reporter.set_exit([&](int status) { exits.append(status); });
    torva::test::StdoutCapture capture;
    reporter.handle_exception(QStringLiteral("E"), QStringLiteral("x"), QString());
    const QStringList out = capture.finish().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The config is restored before any check, so a failing check cannot leave the test config in
    // place.
    set_config(saved);

    QVERIFY2(out.contains(QStringLiteral("[CRASH REPORTING] Logging in...")), qPrintable(out.join('\n')));
    // Without a password the login fails, so no "Logged in" line appears and no message arrives at
    // the server.
    QVERIFY(!out.join('\n').contains(QStringLiteral("Logged in")));
    QVERIFY(server.messages().isEmpty());
    const QStringList files = QDir(dir.filePath(QStringLiteral("crash_logs"))).entryList({"crash_*.txt"});
    QCOMPARE(files.size(), 1);
    QFile f(dir.filePath(QStringLiteral("crash_logs/") + files[0]));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString report = QString::fromUtf8(f.readAll());
    // The e-mail error must be the last line of the report, and its message includes the server's
    // "Login denied".
    const auto m = QRegularExpression(QStringLiteral("\n\n\\[EMAIL ERROR\\] torva::EmailError: (.+)\n$")).match(report);
    QVERIFY2(m.hasMatch(), qPrintable(report.right(200)));
    QVERIFY(m.captured(1).contains(QStringLiteral("Login denied")));
    QCOMPARE(dialogs.size(), 1);
    QCOMPARE(dialogs[0].second, kDialogText);
    QCOMPARE(exits, QList<int>{1});
}

void TestCrashReporter::unreadable_attachment_fails_before_connecting()
{
    QTemporaryDir dir;
    QStringList lines;
    // Port 9 on localhost: nothing would answer, so a connect attempt would show.
    const Config cfg = smtp_config(9, kPassword, QString());
    // A missing attachment makes the send throw EmailError.
    QVERIFY_THROWS_EXCEPTION(EmailError,
                             send_crash_email(cfg, QStringLiteral("s"), QStringLiteral("b"),
                                              {dir.filePath(QStringLiteral("missing.txt"))},
                                              [&](const QString &line) { lines.append(line); }));
    // Only the first progress line is printed, which shows the attachment is read before any
    // connection is tried.
    QCOMPARE(lines, QStringList{QStringLiteral("[CRASH REPORTING] Initialing")});
}

// Supplies a main that creates a QCoreApplication without a GUI, which report_layout needs for the
// pid and the arguments.
QTEST_GUILESS_MAIN(TestCrashReporter)
#include "test_crash_reporter.moc"
