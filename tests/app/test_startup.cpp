#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Run {
    int exit_code = -1;
    QString out;
    QString err;
};

// Starts the program in a fresh base directory with the given variables.
Run run_torva(const QTemporaryDir &base, const QHash<QString, QString> &vars)
{
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &key : {QStringLiteral("DATABASE_URL"), QStringLiteral("TORVA_DATA_SOURCE"),
                               QStringLiteral("SMTP_PORT")})
        env.remove(key);
    env.insert(QStringLiteral("TORVA_BASE_DIR"), base.path());
    for (auto it = vars.begin(); it != vars.end(); ++it)
        env.insert(it.key(), it.value());
    proc.setProcessEnvironment(env);
    // No .env of the developer's may leak in: run from the empty base directory.
    proc.setWorkingDirectory(base.path());
    proc.start(qEnvironmentVariable("TORVA_EXE"), {});
    Run r;
    if (!proc.waitForFinished(60000)) {
        proc.kill();
        proc.waitForFinished();
        return r;
    }
    r.exit_code = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    r.out = QString::fromUtf8(proc.readAllStandardOutput());
    r.err = QString::fromUtf8(proc.readAllStandardError());
    return r;
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void refuses_to_start_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("stderr_part");

        QTest::newRow("port not a number") << "SMTP_PORT" << "five-eight-seven" << 1 << "SMTP_PORT";
        QTest::newRow("server mode not built yet") << "TORVA_DATA_SOURCE" << "api" << 2 << "Server mode";
        QTest::newRow("unreachable database")
            << "DATABASE_URL" << "postgresql://shop:s3cret-pass@127.0.0.1:1/inventory" << 1 << "shop:***@127.0.0.1";
    }

    void refuses_to_start()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(int, exit_code);
        QFETCH(QString, stderr_part);
        QTemporaryDir base;
        QHash<QString, QString> vars{{key, value}};
        if (key != QLatin1String("TORVA_DATA_SOURCE"))
            vars.insert(QStringLiteral("TORVA_DATA_SOURCE"), QStringLiteral("db"));
        const Run r = run_torva(base, vars);
        QCOMPARE(r.exit_code, exit_code);
        QVERIFY2(r.err.contains(stderr_part), qPrintable(r.err));
        // The password never shows, in any stream.
        QVERIFY(!r.out.contains(QStringLiteral("s3cret")));
        QVERIFY(!r.err.contains(QStringLiteral("s3cret")));
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
