#pragma once

// Databases for the tests that run on both back ends: a test program's own
// database (or schema) on the PostgreSQL test server, so programs never see
// each other's tables, and the "backend" rows of the data-driven tests.

#include "data/db/database.h"
#include "data/db/database_url.h"
#include "data/db/schema.h"
#include "support/pg_env.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <optional>
#include <utility>

namespace torva::test {

// Runs statements that may not run inside a transaction (CREATE DATABASE) on
// a plain connection of its own; stops at the first failure.
inline bool admin_exec(const QString &url, const QStringList &statements, QString &error)
{
    const DatabaseTarget t = parse_database_url(url);
    const QString name = QStringLiteral("torva-test-admin");
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(t.host);
        if (t.port > 0)
            db.setPort(t.port);
        db.setDatabaseName(t.database);
        db.setUserName(t.user);
        db.setPassword(t.password);
        if (!db.open()) {
            ok = false;
            error = db.lastError().text();
        } else {
            QSqlQuery q(db);
            for (const QString &sql : statements) {
                if (!q.exec(sql)) {
                    ok = false;
                    error = q.lastError().text();
                    break;
                }
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// `url` pointing at the database `name` on the same server.
inline QString with_database(const QString &url, const QString &name)
{
    QUrl u(url);
    u.setPath(QLatin1Char('/') + name);
    return u.toString(QUrl::FullyEncoded);
}

// Whether the server at `url` answers a query.
inline bool server_up(const QString &url)
{
    try {
        Database db(url);
        return db.scalar(QStringLiteral("SELECT 1")).toInt() == 1;
    } catch (const DatabaseError &) {
        return false;
    }
}

// An empty database `name` on the server at `server_url`, dropping any old one.
inline bool recreate_database(const QString &server_url, const QString &name, QString &error)
{
    return admin_exec(server_url,
                      {QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name),
                       QStringLiteral("CREATE DATABASE %1").arg(name)},
                      error);
}

// Drops the database `name`; a failure only leaves it behind.
inline void drop_database(const QString &server_url, const QString &name)
{
    QString ignored;
    admin_exec(server_url, {QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name)}, ignored);
}

// A test program's own database on the test server: create() in
// initTestCase, drop() in cleanupTestCase.
class ProgramDatabase {
public:
    explicit ProgramDatabase(QString name) : m_name(std::move(name)) {}

    // Without a server nothing happens; a failure is warned about and leaves
    // the database not ready, so its tests fail rather than skip.
    bool create()
    {
        const std::optional<QString> server = pg_url();
        if (!server)
            return false;
        QString error;
        if (recreate_database(*server, m_name, error)) {
            m_server = *server;
            m_url = with_database(*server, m_name);
        } else {
            qWarning("could not create the test database: %s", qPrintable(error));
        }
        return ready();
    }

    // Drops the database when create() made it.
    void drop()
    {
        if (!ready())
            return;
        drop_database(m_server, m_name);
        m_url.clear();
    }

    bool ready() const { return !m_url.isEmpty(); }
    // Empty unless ready.
    const QString &url() const { return m_url; }
    const QString &name() const { return m_name; }

private:
    QString m_name;
    QString m_server;
    QString m_url;
};

// Drops every table of the program and commits, so init_db starts afresh.
inline void drop_program_tables(Database &db)
{
    // Missing tables are expected; keep the server's notices out of the log.
    db.exec(QStringLiteral("SET client_min_messages TO warning"));
    QStringList tables = table_names();
    std::reverse(tables.begin(), tables.end());
    db.exec(QStringLiteral("DROP TABLE IF EXISTS %1 CASCADE").arg(tables.join(QStringLiteral(", "))));
    db.commit();
}

// Moves the session into a new, empty schema `schema` (dropping an old one).
inline void use_fresh_schema(Database &db, const QString &schema)
{
    db.exec(QStringLiteral("SET client_min_messages TO warning"));
    db.exec(QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(schema));
    db.exec(QStringLiteral("CREATE SCHEMA %1").arg(schema));
    db.exec(QStringLiteral("SET search_path TO %1").arg(schema));
    db.commit();
}

// Ends whatever the test left open and drops `schema` with its tables.
inline void drop_schema(Database &db, const QString &schema)
{
    db.rollback();
    db.exec(QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(schema));
    db.commit();
}

// The "backend" column with one row per back end, for a test's _data().
inline void add_backends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgres") << QStringLiteral("postgres");
}

} // namespace torva::test

// For a "postgres" row: skips or fails like TORVA_REQUIRE_PG without a server,
// and fails when `ready` says the program's database could not be made.
#define TORVA_REQUIRE_BACKEND(backend, ready)                                                      \
    do {                                                                                           \
        if ((backend) == QLatin1String("postgres")) {                                              \
            TORVA_REQUIRE_PG(torva_server_url_);                                                   \
            Q_UNUSED(torva_server_url_);                                                           \
            QVERIFY2((ready), "the test database could not be created");                           \
        }                                                                                          \
    } while (false)
