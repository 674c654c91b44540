#include "data/db/database_url.h"

#include "core/log.h"

#include <QDir>
#include <QUrl>
#include <QUrlQuery>

namespace torva {

QString default_sqlite_url(const QString &db_dir)
{
    QDir().mkpath(db_dir);
    return QStringLiteral("sqlite:///") + QDir(db_dir).absoluteFilePath(QStringLiteral("inventory.db"));
}

QString get_database_url(const std::optional<QString> &env_url, const QString &db_dir)
{
    if (!env_url || env_url->trimmed().isEmpty()) {
        const QString url = default_sqlite_url(db_dir);
        log_line(QStringLiteral("[INFO] DATABASE_URL not set; using local SQLite DB at: ") + url);
        return url;
    }
    const QString url = env_url->trimmed();
    log_line(QStringLiteral("Using DB: ") + mask_database_url(url));
    return url;
}

bool is_sqlite_url(const QString &url)
{
    return url.startsWith(QLatin1String("sqlite:"));
}

bool is_postgres_url(const QString &url)
{
    return url.startsWith(QLatin1String("postgres://")) || url.startsWith(QLatin1String("postgresql://"))
        || url.startsWith(QLatin1String("postgresql+psycopg2://"));
}

QString mask_database_url(const QString &url)
{
    // scheme://user:password@host... -> scheme://user:***@host...
    // The password runs to the last '@', so a raw '@', '/', '?' or '#' typed
    // into it leaves nothing visible. An '@' in the query hides more than
    // needed, which is fine: showing too little beats showing the secret.
    if (is_sqlite_url(url))
        return url;
    const qsizetype scheme_end = url.indexOf(QLatin1String("://"));
    if (scheme_end < 0)
        return url;
    const qsizetype auth_start = scheme_end + 3;
    const qsizetype at = url.lastIndexOf(QLatin1Char('@'));
    if (at < auth_start)
        return url;
    const qsizetype colon = url.indexOf(QLatin1Char(':'), auth_start);
    if (colon < 0 || colon > at)
        return url;
    return url.left(colon + 1) + QStringLiteral("***") + url.mid(at);
}

DatabaseTarget parse_database_url(const QString &url)
{
    DatabaseTarget t;
    if (is_sqlite_url(url)) {
        t.kind = DatabaseTarget::Kind::Sqlite;
        // sqlite:///relative.db, sqlite:////abs/path.db, sqlite:///:memory:
        QString rest = url.mid(QStringLiteral("sqlite:").size());
        if (rest.startsWith(QLatin1String("///")))
            rest = rest.mid(3);
        else if (rest.startsWith(QLatin1String("//")))
            rest = rest.mid(2);
        t.sqlite_path = rest;
        return t;
    }
    const QUrl parsed(url);
    t.kind = is_postgres_url(url) ? DatabaseTarget::Kind::Postgres : DatabaseTarget::Kind::Other;
    t.host = parsed.host();
    t.port = parsed.port(-1);
    t.database = parsed.path().mid(1);
    t.user = parsed.userName(QUrl::FullyDecoded);
    t.password = parsed.password(QUrl::FullyDecoded);
    t.query = parsed.query(QUrl::FullyDecoded);
    return t;
}

} // namespace torva
