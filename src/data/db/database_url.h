#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <optional>

namespace torva {

// The parts of a database URL that the drivers need.
struct DatabaseTarget {
    enum class Kind { Sqlite, Postgres, Other };
    Kind kind = Kind::Other;
    QString sqlite_path; // absolute or relative file path for SQLite
    QString host;
    int port = -1;
    QString database;
    QString user;
    QString password;
    QString query; // libpq keywords from "?a=b&c=d", kept as given
    // The same options, decoded and in order (sslmode, sslrootcert,
    // connect_timeout, application_name, ...); a later one wins, as in libpq.
    QList<QPair<QString, QString>> options;
    // Why the URL cannot be used (unknown scheme, bad port, malformed
    // option), safe to print; empty when it can.
    QString error;
};

// The default SQLite file: db_dir/inventory.db; db_dir is created.
QString default_sqlite_url(const QString &db_dir);

// DATABASE_URL when set and not empty; else the local SQLite file under
// db_dir. Prints which one is used, never the password.
QString get_database_url(const std::optional<QString> &env_url, const QString &db_dir);

// The text with every password replaced by "***": the one in the URL's user
// info, any option whose name ends in "password" (?password=, sslpassword),
// and "password=..." of a libpq keyword string ("host=h password='x y'").
QString mask_database_url(const QString &url);

bool is_sqlite_url(const QString &url);
bool is_postgres_url(const QString &url);

// Never throws: a URL that cannot be used comes back with `error` set.
DatabaseTarget parse_database_url(const QString &url);

// The URL's options as QPSQL connect options ("a='x';b='y'"), each value
// quoted for libpq; empty when there are none. Put after the program's own
// options, they override them.
QString libpq_connect_options(const DatabaseTarget &target);

} // namespace torva
