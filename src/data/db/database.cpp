/*
 * Wraps one named Qt SQL connection, to SQLite or PostgreSQL as chosen from a parsed URL, and
 * turns driver failures into DatabaseError carrying the native error code. exec opens a
 * transaction lazily, so every statement runs inside one until commit or rollback.
 * m_in_transaction and m_pending_changes track that state, and begin_write refuses to throw away
 * uncommitted writes. On PostgreSQL each begin replaces a connection that is too old or fails a
 * ping. Timestamps and dates are bound as text on SQLite and as Qt date types on PostgreSQL, and
 * are read back as UTC.
 */
#include "data/db/database.h"

#include "data/db/sqlite_functions.h"

#include <sqlite3.h>

#include <QAtomicInteger>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>

namespace torva {

DatabaseError::DatabaseError(const QString &message, const QString &native_code, std::source_location where)
    : std::runtime_error(message.toStdString()), m_native_code(native_code), m_where(where)
{
}

// Compares the lowered message against fixed phrases by substring. "connection already closed" is
// also the text this file throws itself in begin, exec and rollback, so those failures count as
// disconnects too.
bool _is_disconnect_error(const QString &message)
{
    static const char *const markers[] = {"server closed the connection unexpectedly",
                                          "connection already closed", "could not connect",
                                          "terminating connection", "connection refused"};
    const QString lower = message.toLower();
    for (const char *m : markers)
        if (lower.contains(QLatin1String(m)))
            return true;
    return false;
}

namespace {
// A process-wide atomic counter that names connections "torva-1", "torva-2" and so on. Database
// objects created at the same time therefore never share a Qt connection name.
QAtomicInteger<quint64> g_connection_counter;
} // namespace

bool Database::is_timeout(const DatabaseError &error)
{
    const QString code = error.native_code();
    // PostgreSQL: lock_not_available, query_canceled (statement_timeout);
    // SQLite: SQLITE_BUSY after the busy time-out.
    if (code == QLatin1String("55P03") || code == QLatin1String("57014") || code == QLatin1String("5"))
        return true;
    // The message check covers drivers that report no native code.
    return error.message().contains(QLatin1String("database is locked"), Qt::CaseInsensitive) ||
           error.message().contains(QLatin1String("lock timeout"), Qt::CaseInsensitive);
}

bool Database::is_unique_violation(const DatabaseError &error)
{
    // PostgreSQL: unique_violation; SQLite: SQLITE_CONSTRAINT (plain or
    // extended code, depending on the driver) with its "UNIQUE" text.
    if (error.native_code() == QLatin1String("23505"))
        return true;
    return error.message().contains(QLatin1String("UNIQUE constraint failed"), Qt::CaseInsensitive);
}

QString Database::postgres_connect_options()
{
    // Keepalives let a dropped link be noticed. The lock and statement time-outs are set per
    // session from kLockWaitMs and kStatementLimitMs.
    return QStringLiteral("keepalives=1;keepalives_idle=30;keepalives_interval=10;keepalives_count=5;"
                          "connect_timeout=30;"
                          "options='-c idle_in_transaction_session_timeout=1200000 -c lock_timeout=%1 "
                          "-c statement_timeout=%2'")
        .arg(kLockWaitMs)
        .arg(kStatementLimitMs);
}

Database::Database(const QString &url) : m_url(url), m_target(parse_database_url(url))
{
    // A URL that fails to parse throws before any connection is attempted. A failed open also
    // throws from the constructor, so no half-built object exists.
    if (!m_target.error.isEmpty())
        throw DatabaseError(m_target.error);
    open_connection();
}

Database::~Database()
{
    // close rolls back an open transaction, so uncommitted changes are discarded when the object
    // is destroyed.
    close();
}

QString Database::masked_url() const
{
    return mask_database_url(m_url);
}

void Database::open_connection()
{
    // Each open takes a fresh name, so a reopened connection never reuses the name of one that was
    // removed.
    m_connection_name = QStringLiteral("torva-%1").arg(++g_connection_counter);
    QSqlDatabase db;
    if (is_sqlite()) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection_name);
        db.setDatabaseName(m_target.sqlite_path);
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection_name);
        db.setHostName(m_target.host);
        if (m_target.port > 0)
            db.setPort(m_target.port);
        db.setDatabaseName(m_target.database);
        db.setUserName(m_target.user);
        db.setPassword(m_target.password);
        // The URL's own options come last, so they override the defaults.
        const QString url_options = libpq_connect_options(m_target);
        db.setConnectOptions(url_options.isEmpty() ? postgres_connect_options()
                                                   : postgres_connect_options() + QLatin1Char(';') + url_options);
    }
    if (!db.open()) {
        const QSqlError err = db.lastError();
        // The handle is dropped before removeDatabase so that no copy still refers to the name.
        // The cleared name lets a later begin try to open again.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection_name);
        m_connection_name.clear();
        throw DatabaseError(err.text(), err.nativeErrorCode());
    }
    if (is_sqlite()) {
        // Wait a while for another writer, but never freeze the window for long:
        // past the limit the action fails with a "database is locked" error.
        QSqlQuery q(db);
        q.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(kLockWaitMs));
        const QVariant handle = db.driver()->handle();
        // The native handle is cast only when its type name is "sqlite3*", so a handle of another
        // type is never read as a SQLite pointer.
        if (qstrcmp(handle.typeName(), "sqlite3*") == 0) {
            if (auto *sqlite = *static_cast<sqlite3 *const *>(handle.data()))
                register_sqlite_functions(sqlite);
        }
    }
    m_connection_age.start();
    m_in_transaction = false;
    m_pending_changes = false;
}

void Database::close()
{
    // This returns early after an earlier close or a failed open, so calling close twice does
    // nothing.
    if (m_connection_name.isEmpty())
        return;
    {
        // This scope ends the QSqlDatabase copy before removeDatabase runs.
        QSqlDatabase db = QSqlDatabase::database(m_connection_name, false);
        if (db.isOpen()) {
            if (m_in_transaction)
                db.rollback();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(m_connection_name);
    m_connection_name.clear();
    m_in_transaction = false;
    m_pending_changes = false;
}

void Database::fail(const QSqlError &error, const QString &what)
{
    QString text = error.text().trimmed();
    // The driver text wins, and `what` is only the fallback when that text is empty. fail always
    // throws.
    if (text.isEmpty())
        text = what;
    throw DatabaseError(text, error.nativeErrorCode());
}

void Database::begin_if_needed()
{
    if (!m_in_transaction)
        begin(false);
}

void Database::begin_write()
{
    // An open transaction that has only read is rolled back so the write can start fresh, with an
    // immediate lock on SQLite. One that holds writes throws rather than lose them.
    if (m_in_transaction) {
        if (m_pending_changes)
            throw DatabaseError(QStringLiteral("a transaction with pending changes is still open"));
        rollback();
    }
    begin(true);
}

void Database::begin(bool immediate)
{
    // The name is empty after close or a failed open, so the connection is reopened here.
    if (m_connection_name.isEmpty())
        open_connection();
    if (is_postgres()) {
        // Like a pool checkout: replace an old or dead connection first.
        bool replace = m_connection_age.elapsed() > kRecycleSeconds * 1000LL;
        if (!replace) {
            QSqlDatabase db = QSqlDatabase::database(m_connection_name, false);
            QSqlQuery ping(db);
            // A closed handle or a failing "SELECT 1" marks the connection as dead.
            replace = !db.isOpen() || !ping.exec(QStringLiteral("SELECT 1"));
        }
        if (replace) {
            close();
            open_connection();
        }
    }
    QSqlDatabase db = QSqlDatabase::database(m_connection_name, false);
    if (!db.isOpen())
        throw DatabaseError(QStringLiteral("connection already closed"));
    // BEGIN IMMEDIATE takes SQLite's write lock at the start, so a busy wait happens here and not
    // at the first write. PostgreSQL always uses a plain transaction.
    if (immediate && is_sqlite()) {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
            fail(q.lastError(), QStringLiteral("could not begin a transaction"));
    } else if (!db.transaction()) {
        fail(db.lastError(), QStringLiteral("could not begin a transaction"));
    }
    m_in_transaction = true;
    m_pending_changes = false;
}

QSqlQuery Database::exec(const QString &sql, const QVariantList &binds)
{
    begin_if_needed();
    QSqlDatabase db = QSqlDatabase::database(m_connection_name, false);
    QSqlQuery q(db);
    // Forward-only results are not cached, so callers can only step forward with next().
    q.setForwardOnly(true);
    ++m_query_count;
    // Without bound values the statement runs directly: PostgreSQL cannot
    // PREPARE DDL such as CREATE TABLE or DROP TABLE.
    bool ok = false;
    if (binds.isEmpty()) {
        ok = q.exec(sql);
    } else {
        if (!q.prepare(sql))
            fail(q.lastError(), db.isOpen() ? QStringLiteral("could not prepare statement")
                                            : QStringLiteral("connection already closed"));
        for (const QVariant &v : binds)
            q.addBindValue(v);
        ok = q.exec();
    }
    if (!ok)
        fail(q.lastError(), db.isOpen() ? QStringLiteral("statement failed")
                                        : QStringLiteral("connection already closed"));
    // Only statements that are not SELECTs mark pending changes. A transaction that has only read
    // stays clean, so begin_write may roll it back.
    if (!q.isSelect())
        m_pending_changes = true;
    return q;
}

QVariant Database::scalar(const QString &sql, const QVariantList &binds)
{
    QSqlQuery q = exec(sql, binds);
    // Returns the first column of the first row, or an invalid QVariant when there are no rows.
    return q.next() ? q.value(0) : QVariant();
}

void Database::commit()
{
    if (!m_in_transaction)
        return;
    QSqlDatabase db = QSqlDatabase::database(m_connection_name, false);
    // The flags are cleared before committing, so after a failed commit the object is out of the
    // transaction even though fail throws.
    m_in_transaction = false;
    m_pending_changes = false;
    if (!db.commit()) {
        const QSqlError err = db.lastError();
        db.rollback();
        fail(err, QStringLiteral("commit failed"));
    }
}

void Database::rollback()
{
    if (!m_in_transaction)
        return;
    m_in_transaction = false;
    m_pending_changes = false;
    QSqlDatabase db = QSqlDatabase::database(m_connection_name, false);
    if (!db.isOpen())
        throw DatabaseError(QStringLiteral("connection already closed"));
    if (!db.rollback())
        fail(db.lastError(), QStringLiteral("rollback failed"));
}

QDateTime Database::now_utc()
{
    return QDateTime::currentDateTimeUtc();
}

QString Database::format_timestamp(const QDateTime &utc)
{
    const QDateTime t = utc.toUTC();
    // The value is kept at millisecond precision and padded with "000" to six fraction digits, for
    // example "…12:30:05.123000".
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QStringLiteral("000");
}

QVariant Database::timestamp_value(const std::optional<QDateTime> &utc) const
{
    if (!utc)
        return is_sqlite() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(QMetaType(QMetaType::QDateTime));
    if (is_sqlite())
        return format_timestamp(*utc);
    // Timestamps without time zone hold the UTC wall-clock time. The driver
    // converts the value to UTC before sending it, so it must be UTC already:
    // a local-time value would be shifted by the machine's offset.
    return utc->toUTC();
}

QVariant Database::date_value(const std::optional<QDate> &date) const
{
    if (!date)
        return is_sqlite() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(QMetaType(QMetaType::QDate));
    if (is_sqlite())
        return date->toString(QStringLiteral("yyyy-MM-dd"));
    return *date;
}

std::optional<QDateTime> Database::read_timestamp(const QVariant &v)
{
    if (v.isNull() || !v.isValid())
        return std::nullopt;
    if (v.typeId() == QMetaType::QDateTime) {
        const QDateTime t = v.toDateTime();
        // The driver's value is relabelled as UTC without any conversion, because the column holds
        // the UTC wall-clock time.
        return QDateTime(t.date(), t.time(), Qt::UTC);
    }
    const QString text = v.toString().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // Our own form, read digit by digit: QDateTime::fromString is slow and
    // every card row carries two timestamps.
    auto digits = [&text](qsizetype from, qsizetype count) {
        int value = 0;
        for (qsizetype i = from; i < from + count; ++i) {
            const char16_t ch = text.at(i).unicode();
            if (ch < '0' || ch > '9')
                return -1;
            value = value * 10 + (ch - '0');
        }
        return value;
    };
    // This is a fixed-position check: at least 19 characters, with separators at indexes 4, 7, 10,
    // 13 and 16, and either a space or a 'T' between the date and the time.
    if (text.size() < 19 || text.at(4) != QLatin1Char('-') || text.at(7) != QLatin1Char('-')
        || (text.at(10) != QLatin1Char(' ') && text.at(10) != QLatin1Char('T')) || text.at(13) != QLatin1Char(':')
        || text.at(16) != QLatin1Char(':'))
        return std::nullopt;
    int msec = 0;
    // Each digit gets a scale of 100, 10 and then 1, so ".5" gives 500 ms and ".123456" reads 123,
    // ignoring the remaining digits. Anything after the fraction is ignored.
    if (text.size() > 20 && text.at(19) == QLatin1Char('.')) {
        // Microseconds (or fewer digits) down to milliseconds.
        int scale = 100;
        for (qsizetype i = 20; i < text.size() && i < 23; ++i, scale /= 10) {
            const char16_t ch = text.at(i).unicode();
            if (ch < '0' || ch > '9')
                break;
            msec += (ch - '0') * scale;
        }
    }
    const QDate date(digits(0, 4), digits(5, 2), digits(8, 2));
    const QTime time(digits(11, 2), digits(14, 2), digits(17, 2), msec);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

std::optional<QDate> Database::read_date(const QVariant &v)
{
    if (v.isNull() || !v.isValid())
        return std::nullopt;
    if (v.typeId() == QMetaType::QDate)
        return v.toDate();
    // Only the first ten characters are read, so a timestamp string also yields its date.
    const QDate d = QDate::fromString(v.toString().left(10), QStringLiteral("yyyy-MM-dd"));
    if (!d.isValid())
        return std::nullopt;
    return d;
}

} // namespace torva
