/*
 * Tests the crash reporter both inside this test process, with its exit, dialog and mail steps
 * replaced by recorders, and in a child run of this same executable that really fails. main
 * dispatches: with the child flag and at least a directory and a mode it runs the child, otherwise
 * the tests. run_child_process starts that child, waits and collects its exit status, code and
 * standard error. The tests then read the crash report, the mail note or the signal dump that the
 * child left in a temporary directory.
 */
#include "services/crash_reporter.h"
#include "ui/torva_application.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <stdexcept>

using namespace torva;

namespace shop {
// A type in its own namespace, so the report's type line shows a namespaced name.
struct OutOfStock : std::runtime_error {
    using std::runtime_error::runtime_error;
};
} // namespace shop

namespace {

// Shared by main, which checks it, and run_child_process, which passes it.
const char *const kChildFlag = "--crash-child";

// Gives an empty string when the file cannot be opened, so a missing file fails the later checks.
QString read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The child: a real application with a real reporter whose mail step only
// leaves a note; then one failure of the kind asked for.
int run_child(int argc, char **argv)
{
    // argv[2] is the directory and argv[3] the mode; main only calls this when argc is at least 4.
    const QString dir = QString::fromLocal8Bit(argv[2]);
    const QByteArray mode = argv[3];
    TorvaApplication app(argc, argv);
    CrashReporter reporter(dir, [dir](const QString &subject, const QString &, const QStringList &attachments) {
        // The note holds the subject and the attachment paths, one per line, for the test to
        // compare.
        QFile note(QDir(dir).filePath(QStringLiteral("mail.txt")));
        if (note.open(QIODevice::WriteOnly))
            note.write((subject + QLatin1Char('\n') + attachments.join(QLatin1Char('\n'))).toUtf8());
    }, QStringLiteral("VRQ"), false);
    if (mode == "slot") {
        QTimer::singleShot(0, &app, [] { throw shop::OutOfStock("no Glurak left"); });
        return app.exec(); // never returns normally
    }
    // Thrown before any event loop runs, so the reporter must catch it outside a slot.
    if (mode == "outside")
        throw std::logic_error("outside the event loop");
    if (mode == "signal")
        std::raise(SIGSEGV);
    // An unknown mode does nothing and ends with status 0.
    return 0;
}

struct ChildRun {
    // The defaults stay when the child times out, so the status check fails.
    QProcess::ExitStatus status = QProcess::CrashExit;
    int code = -1;
    QString err;
};

ChildRun run_child_process(const QString &dir, const QString &mode)
{
    QProcess proc;
    proc.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kChildFlag), dir, mode});
    ChildRun run;
    // After 60 seconds the child is killed and waited for, so no process is left running.
    if (!proc.waitForFinished(60000)) {
        proc.kill();
        proc.waitForFinished();
        return run;
    }
    run.status = proc.exitStatus();
    run.code = proc.exitCode();
    run.err = QString::fromUtf8(proc.readAllStandardError());
    return run;
}

} // namespace

class TestCrashApp : public QObject {
    Q_OBJECT
private slots:
    void exception_from_slot_is_reported_in_process();
    void child_ends_with_status_one_data();
    void child_ends_with_status_one();
    void fatal_signal_dumps_stack();
};

void TestCrashApp::exception_from_slot_is_reported_in_process()
{
    QTemporaryDir dir;
    QList<int> exits;
    QStringList dialogs;
    int mails = 0;
    CrashReporter reporter(dir.path(), [&](const QString &, const QString &, const QStringList &) { ++mails; });
    // The exit is recorded instead of taken, so the test process survives the report.
    reporter.set_exit([&](int status) { exits.append(status); });
    reporter.set_dialog([&](const QString &title, const QString &) { dialogs.append(title); });

    // The exception is thrown from a slot; QTRY_COMPARE then runs the event loop until the exit is
    // recorded.
    QTimer::singleShot(0, this, [] { throw shop::OutOfStock("no Glurak left"); });
    QTRY_COMPARE(exits, QList<int>{1});
    QCOMPARE(mails, 1);
    QCOMPARE(dialogs, QStringList{QStringLiteral("VRQ crashed")});
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("crash_*.txt")});
    QCOMPARE(files.size(), 1);
    const QString report = read_file(dir.filePath(files[0]));
    QVERIFY(report.contains(QStringLiteral("\nType: shop::OutOfStock\nValue: no Glurak left\n")));
    QVERIFY(report.contains(QStringLiteral("=== Traceback ===\n  #0 ")));
}

void TestCrashApp::child_ends_with_status_one_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("type_line");
    QTest::newRow("exception from a slot") << "slot" << "Type: shop::OutOfStock\nValue: no Glurak left";
    QTest::newRow("exception outside the event loop")
        << "outside" << "Type: std::logic_error\nValue: outside the event loop";
}

void TestCrashApp::child_ends_with_status_one()
{
    QFETCH(QString, mode);
    QFETCH(QString, type_line);
    QTemporaryDir dir;
    const ChildRun run = run_child_process(dir.path(), mode);
    QCOMPARE(run.status, QProcess::NormalExit);
    QCOMPARE(run.code, 1);
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("crash_*.txt")});
    QCOMPARE(files.size(), 1);
    const QString report = read_file(dir.filePath(files[0]));
    QVERIFY2(report.startsWith(QStringLiteral("=== VRQ Crash Report ===\n")), qPrintable(report.left(200)));
    QVERIFY2(report.contains(type_line), qPrintable(report));
    // The mail step ran with the report attached before the exit.
    const QString stamp = files[0].mid(6, files[0].size() - 10);
    QCOMPARE(read_file(dir.filePath(QStringLiteral("mail.txt"))),
             QStringLiteral("[VRQ] Crash %1\n%2").arg(stamp, dir.filePath(files[0])));
    // The default handler's part: the trace on standard error.
    QVERIFY2(run.err.contains(type_line.section(QLatin1Char('\n'), 0, 0).mid(6)), qPrintable(run.err));
}

void TestCrashApp::fatal_signal_dumps_stack()
{
    QTemporaryDir dir;
    const ChildRun run = run_child_process(dir.path(), QStringLiteral("signal"));
    // The default action still ends the process.
    QCOMPARE(run.status, QProcess::CrashExit);
    const QString dump = read_file(dir.filePath(QStringLiteral("faults.log")));
    QVERIFY2(dump.contains(QStringLiteral("=== Fatal signal 11 (SIGSEGV) in process ")), qPrintable(dump));
    // At least the handler's own frame and the raise below it.
    QVERIFY2(dump.count(QLatin1Char('\n')) >= 3, qPrintable(dump));
    // A signal leaves only faults.log, not a crash report.
    QVERIFY(QDir(dir.path()).entryList({QStringLiteral("crash_*.txt")}).isEmpty());
}

int main(int argc, char **argv)
{
    // The flag must be argv[1], with the directory and mode after it.
    if (argc >= 4 && qstrcmp(argv[1], kChildFlag) == 0)
        return run_child(argc, argv);
    TorvaApplication app(argc, argv);
    TestCrashApp test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_crash_app.moc"
