#pragma once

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
};

// The default SQLite file: db_dir/inventory.db; db_dir is created.
QString default_sqlite_url(const QString &db_dir);

// DATABASE_URL when set and not empty; else the local SQLite file under
// db_dir. Prints which one is used, never the password.
QString get_database_url(const std::optional<QString> &env_url, const QString &db_dir);

// The URL with its password replaced by "***".
QString mask_database_url(const QString &url);

bool is_sqlite_url(const QString &url);
bool is_postgres_url(const QString &url);

DatabaseTarget parse_database_url(const QString &url);

} // namespace torva
