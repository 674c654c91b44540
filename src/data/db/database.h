#pragma once

#include "data/db/database_url.h"

#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <source_location>
#include <stdexcept>

namespace torva {

// A failure reported by the database driver or the connection layer.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const QString &message, const QString &native_code = QString(),
                           std::source_location where = std::source_location::current());
    QString message() const { return QString::fromStdString(what()); }
    QString native_code() const { return m_native_code; }
    // The code line that raised it, for the diagnostic lines.
    int line() const { return static_cast<int>(m_where.line()); }

private:
    QString m_native_code;
    std::source_location m_where;
};

// True when the error text says the connection to the server was lost.
bool _is_disconnect_error(const QString &message);

// One database session: one connection, explicit transactions. A
// transaction begins with the first statement and ends with commit() or
// rollback(). On PostgreSQL the connection is checked with a round trip at
// the start of each transaction, replaced when dead or older than 1800 s,
// and carries TCP keepalives and an idle-in-transaction time-out.
class Database {
public:
    // Opens the connection; throws DatabaseError when it cannot.
    explicit Database(const QString &url);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    QString url() const { return m_url; }
    QString masked_url() const;
    bool is_sqlite() const { return m_target.kind == DatabaseTarget::Kind::Sqlite; }
    bool is_postgres() const { return m_target.kind == DatabaseTarget::Kind::Postgres; }

    // Runs one statement with bound values, starting a transaction first
    // when none is open. Throws DatabaseError.
    QSqlQuery exec(const QString &sql, const QVariantList &binds = {});

    // Convenience: first column of the first row, or an invalid QVariant.
    QVariant scalar(const QString &sql, const QVariantList &binds = {});

    void commit();
    void rollback();
    // Starts a transaction that will write: ends an open read-only one
    // first, and on SQLite takes the write lock at once (BEGIN IMMEDIATE),
    // so a second writer waits here instead of reading rows it would then
    // overwrite. On PostgreSQL rows are locked with SELECT ... FOR UPDATE.
    // Throws DatabaseError, also when changes are pending.
    void begin_write();
    void close();
    bool in_transaction() const { return m_in_transaction; }
    // A statement that may change data ran in the open transaction.
    bool has_pending_changes() const { return m_pending_changes; }

    // Statements run by the program (health checks not included).
    qint64 query_count() const { return m_query_count; }
    void reset_query_count() { m_query_count = 0; }

    // Timestamps and dates in the stored form of this back end: text on
    // SQLite ("2026-12-16 07:06:15.123000", "2026-12-16"), native on PostgreSQL.
    QVariant timestamp_value(const std::optional<QDateTime> &utc) const;
    QVariant date_value(const std::optional<QDate> &date) const;
    static std::optional<QDateTime> read_timestamp(const QVariant &v);
    static std::optional<QDate> read_date(const QVariant &v);

    static QString format_timestamp(const QDateTime &utc);
    static QDateTime now_utc();

    // Seconds after which a PostgreSQL connection is replaced.
    static constexpr int kRecycleSeconds = 1800;
    // libpq options: keepalives and the server-side limits (idle in
    // transaction, lock waits, statement length).
    static QString postgres_connect_options();
    // How long a statement waits for another session's lock before failing,
    // and how long one statement may run at all.
    static constexpr int kLockWaitMs = 8000;
    static constexpr int kStatementLimitMs = 60000;
    // True when the error says a lock wait or statement ran out of time.
    static bool is_timeout(const DatabaseError &error);
    // True when a row broke a uniqueness rule (a key stored meanwhile).
    static bool is_unique_violation(const DatabaseError &error);

private:
    void open_connection();
    void begin_if_needed();
    void begin(bool immediate);
    [[noreturn]] void fail(const QSqlError &error, const QString &what);

    QString m_url;
    DatabaseTarget m_target;
    QString m_connection_name;
    QElapsedTimer m_connection_age;
    bool m_in_transaction = false;
    bool m_pending_changes = false;
    qint64 m_query_count = 0;
};

} // namespace torva
