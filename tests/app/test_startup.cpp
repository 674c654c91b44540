#include "data/db/database.h"
#include "data/db/schema.h"
#include "data/net/torva_api_client.h"

#include "support/running_server.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

#include <grp.h>
#include <unistd.h>

namespace {

struct Run {
    int exit_code = -1;
    QString out;
    QString err;
};

// The program's environment: a fresh base directory and the given variables.
// Boxes are switched off: nobody is there to close them.
QProcessEnvironment torva_env(const QTemporaryDir &base, const QHash<QString, QString> &vars)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &key : {QStringLiteral("DATABASE_URL"), QStringLiteral("TORVA_DATA_SOURCE"),
                               QStringLiteral("SMTP_PORT")})
        env.remove(key);
    env.insert(QStringLiteral("TORVA_BASE_DIR"), base.path());
    env.insert(QStringLiteral("TORVA_NO_STARTUP_BOXES"), QStringLiteral("1"));
    for (auto it = vars.begin(); it != vars.end(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

// Starts the program and waits for it to end.
Run run_torva(const QTemporaryDir &base, const QHash<QString, QString> &vars)
{
    QProcess proc;
    proc.setProcessEnvironment(torva_env(base, vars));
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

// Starts a prepared program, reads what it prints until `done(out, err)`
// holds (at most a minute), then stops it. `still_running`: it had not
// ended by itself by then.
struct Watched {
    QString out;
    QString err;
    bool still_running = false;
};
Watched watch_torva(QProcess &proc, const std::function<bool(const QString &out, const QString &err)> &done)
{
    Watched w;
    QEventLoop loop;
    auto read = [&] {
        w.out += QString::fromUtf8(proc.readAllStandardOutput());
        w.err += QString::fromUtf8(proc.readAllStandardError());
        if (done(w.out, w.err))
            loop.quit();
    };
    QObject::connect(&proc, &QProcess::readyReadStandardOutput, &loop, read);
    QObject::connect(&proc, &QProcess::readyReadStandardError, &loop, read);
    QObject::connect(&proc, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    proc.start(qEnvironmentVariable("TORVA_EXE"), {});
    if (proc.waitForStarted())
        loop.exec();
    w.still_running = proc.state() == QProcess::Running;
    proc.kill();
    proc.waitForFinished();
    return w;
}

// The local SQLite file the program opens when DATABASE_URL is not set.
QString default_database(const QTemporaryDir &base)
{
    const QString dir = base.filePath(QStringLiteral("db/data"));
    QDir().mkpath(dir);
    return dir + QStringLiteral("/inventory.db");
}

QStringList tables_of(const QString &path)
{
    QStringList tables;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), db);
            while (q.next())
                tables << q.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    return tables;
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void refuses_to_start_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("settings"); // settings.json; empty: none
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("stderr_part");
        QTest::addColumn<QString>("stdout_part");

        QTest::newRow("port not a number") << "SMTP_PORT" << "five-eight-seven" << QByteArray() << 1 << "SMTP_PORT"
                                           << "";
        // The person at the counter is told in a box as well.
        QTest::newRow("unreachable database")
            << "DATABASE_URL" << "postgresql://shop:s3cret-pass@127.0.0.1:1/inventory" << QByteArray() << 1
            << "shop:***@127.0.0.1" << "[STARTUP] Message not shown: Database unavailable";
        // The data source is in the file that could not be read: that is the news, not server mode.
        QTest::newRow("unreadable settings file")
            << "" << "" << QByteArray("{\"data_source\": \"db\",") << 1 << "Could not read the settings file" << "";
    }

    void refuses_to_start()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QByteArray, settings);
        QFETCH(int, exit_code);
        QFETCH(QString, stderr_part);
        QFETCH(QString, stdout_part);
        QTemporaryDir base;
        QHash<QString, QString> vars;
        if (!key.isEmpty())
            vars.insert(key, value);
        if (key != QLatin1String("TORVA_DATA_SOURCE") && settings.isEmpty())
            vars.insert(QStringLiteral("TORVA_DATA_SOURCE"), QStringLiteral("db"));
        const QString settings_path = base.filePath(QStringLiteral("settings.json"));
        if (!settings.isEmpty()) {
            QFile f(settings_path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(settings);
        }
        const Run r = run_torva(base, vars);
        QCOMPARE(r.exit_code, exit_code);
        QVERIFY2(r.err.contains(stderr_part), qPrintable(r.err));
        QVERIFY2(r.out.contains(stdout_part), qPrintable(r.out));
        if (!settings.isEmpty()) {
            QVERIFY2(r.err.contains(settings_path), qPrintable(r.err));
            QVERIFY(!r.err.contains(QStringLiteral("Server mode")));
            QFile f(settings_path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), settings);
        }
        // The password never shows, in any stream.
        QVERIFY(!r.out.contains(QStringLiteral("s3cret")));
        QVERIFY(!r.err.contains(QStringLiteral("s3cret")));
    }

    void another_programs_sqlite_file_is_refused()
    {
        QTemporaryDir base;
        const QString path = default_database(base);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("foreign"));
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE invoices (id INTEGER PRIMARY KEY, total REAL)")));
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE customers (id INTEGER PRIMARY KEY)")));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("foreign"));

        const Run r = run_torva(base, {{QStringLiteral("TORVA_DATA_SOURCE"), QStringLiteral("db")}});
        QCOMPARE(r.exit_code, 1);
        QVERIFY2(r.err.contains(path), qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("belongs to another program")), qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("customers, invoices")), qPrintable(r.err));
        QVERIFY2(r.out.contains(QStringLiteral("[STARTUP] Message not shown: Wrong database file")), qPrintable(r.out));
        // None of our tables were added.
        QCOMPARE(tables_of(path), (QStringList{QStringLiteral("customers"), QStringLiteral("invoices")}));
    }

    // A sign-in kept from the last run opens server mode without asking,
    // whether or not the server answers now.
    void server_mode_starts_with_a_stored_sign_in_data()
    {
        QTest::addColumn<bool>("server_up");
        QTest::newRow("server answers") << true;
        QTest::newRow("server down") << false;
    }

    void server_mode_starts_with_a_stored_sign_in()
    {
        QFETCH(bool, server_up);
        QTemporaryDir base;
        QTemporaryDir server_dir;
        torva::server::ServerConfig config;
        config.data_dir = server_dir.path();
        config.database_url = QStringLiteral("sqlite:///") + server_dir.filePath(QStringLiteral("inventory.db"));
        auto server = std::make_unique<torva::test::RunningServer>(config);
        QVERIFY(server->running());
        torva::test::add_server_account(config, QStringLiteral("staff@shop.test"), QStringLiteral("pass-word-1"));
        const QString url = server->base_url();
        {
            torva::TorvaApiClient api(url, base.filePath(QStringLiteral("data/api_auth.json")));
            api.login(QStringLiteral("staff@shop.test"), QStringLiteral("pass-word-1"));
        }
        if (!server_up)
            server.reset();

        QProcess proc;
        proc.setProcessEnvironment(torva_env(base, {{QStringLiteral("TORVA_DATA_SOURCE"), QStringLiteral("api")},
                                                    {QStringLiteral("TORVA_API_URL"), url}}));
        proc.setWorkingDirectory(base.path());
        const QString opened = QStringLiteral("[API] Using TORVA server at ") + url;
        const Watched run = watch_torva(proc, [&](const QString &out, const QString &) { return out.contains(opened); });
        QVERIFY2(run.out.contains(opened), qPrintable(run.out));
        QVERIFY(run.still_running);
        // The token file keeps only a refresh token, which the program renewed when it could.
        QFile tokens(base.filePath(QStringLiteral("data/api_auth.json")));
        QVERIFY(tokens.open(QIODevice::ReadOnly));
        QVERIFY(!tokens.readAll().contains("access_token"));
    }

    void read_only_database_is_warned_about_at_start()
    {
        QTemporaryDir base;
        const QString path = default_database(base);
        {
            torva::Database db(QStringLiteral("sqlite:///") + path);
            torva::init_db(db);
        }
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        QProcess proc;
        if (::geteuid() == 0) {
            // Root writes to any file: the program runs as "nobody", who
            // may use the base directory but not write the database.
            for (const QString &dir : {base.path(), base.filePath(QStringLiteral("db")),
                                       base.filePath(QStringLiteral("db/data"))})
                QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                       | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther));
            proc.setChildProcessModifier([] {
                const gid_t none = 65534;
                if (::setgroups(0, nullptr) != 0 || ::setgid(none) != 0 || ::setuid(none) != 0)
                    ::_exit(126);
            });
        }
        proc.setProcessEnvironment(torva_env(base, {{QStringLiteral("TORVA_DATA_SOURCE"), QStringLiteral("db")}}));
        proc.setWorkingDirectory(base.path());

        // The warning comes first; the program then goes on to open its window.
        const QString warning = QStringLiteral("[WARNING] The database file ") + path
                                + QStringLiteral(" is read-only: changes cannot be saved.");
        const QString window_opened = QStringLiteral("Card count in DB: 0");
        const Watched run = watch_torva(proc, [&](const QString &out, const QString &err) {
            return err.contains(warning) && out.contains(window_opened);
        });
        QVERIFY2(run.err.contains(warning), qPrintable(run.err));
        QVERIFY2(run.out.contains(window_opened), qPrintable(run.out));
        QVERIFY(run.still_running);
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
