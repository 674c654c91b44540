#include "data/db/database_url.h"

#include "core/log.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace torva {

namespace {

bool is_secret_option(const QString &name)
{
    return name.endsWith(QLatin1String("password"), Qt::CaseInsensitive);
}

QString mask_user_info(const QString &url)
{
    // scheme://user:password@host... -> scheme://user:***@host...
    // The password runs to the last '@', so a raw '@', '/', '?' or '#' typed
    // into it leaves nothing visible. An '@' in the query hides more than
    // needed, which is fine: showing too little beats showing the secret.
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

// "?a=1&password=x#f" -> "?a=1&password=***#f", on the text after the user info.
QString mask_query(const QString &url)
{
    const qsizetype start = url.indexOf(QLatin1Char('?'));
    if (start < 0)
        return url;
    qsizetype end = url.indexOf(QLatin1Char('#'), start);
    if (end < 0)
        end = url.size();
    QStringList items = url.mid(start + 1, end - start - 1).split(QLatin1Char('&'));
    for (QString &item : items) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        const QString name = QUrl::fromPercentEncoding(item.left(eq < 0 ? item.size() : eq).toUtf8()).trimmed();
        if (eq >= 0 && is_secret_option(name))
            item = item.left(eq + 1) + QStringLiteral("***");
    }
    return url.left(start + 1) + items.join(QLatin1Char('&')) + url.mid(end);
}

// libpq keyword form: password=secret, password = 'it\'s secret'.
QString mask_keywords(const QString &text)
{
    static const QRegularExpression re(
        QStringLiteral(R"((^|\s)(\w*password)\s*=\s*('(?:[^'\\]|\\.)*(?:'|\\?$)|\S*))"),
        QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    out.replace(re, QStringLiteral("\\1\\2=***"));
    return out;
}

bool is_option_name(const QString &name)
{
    if (name.isEmpty() || name.size() > 64)
        return false;
    for (const QChar c : name) {
        const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
        if (!ok)
            return false;
    }
    return true;
}

// The port text of the URL's authority is a number from 1 to 65535, or absent.
bool port_is_sound(const QString &url)
{
    const qsizetype scheme_end = url.indexOf(QLatin1String("://"));
    QString authority = url.mid(scheme_end + 3);
    static const QRegularExpression end_of_authority(QStringLiteral("[/?#]"));
    const qsizetype end = authority.indexOf(end_of_authority);
    if (end >= 0)
        authority.truncate(end);
    QString host_port = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    if (host_port.startsWith(QLatin1Char('['))) {
        const qsizetype close = host_port.indexOf(QLatin1Char(']'));
        host_port = close < 0 ? QString() : host_port.mid(close + 1);
    }
    const qsizetype colon = host_port.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return true;
    const QString port = host_port.mid(colon + 1);
    if (port.isEmpty())
        return true; // "host:" means the default port, as in libpq
    bool ok = false;
    const int value = port.toInt(&ok);
    const bool digits = std::all_of(port.begin(), port.end(), [](QChar c) { return c.isDigit() && c.unicode() < 128; });
    return ok && digits && value >= 1 && value <= 65535;
}

// Checks the options and fills target.options; the first problem goes to target.error.
void read_options(const QUrl &parsed, DatabaseTarget &t)
{
    const auto items = QUrlQuery(parsed).queryItems(QUrl::FullyDecoded);
    for (const auto &[name, value] : items) {
        if (!is_option_name(name)) {
            t.error = name.isEmpty() ? QStringLiteral("an option without a name")
                                     : QStringLiteral("an option name with characters libpq does not use");
            return;
        }
        // QPSQL turns every ';' of its connect options into a space.
        if (value.contains(QLatin1Char(';'))) {
            t.error = QStringLiteral("the value of option \"%1\" contains ';', which the driver cannot pass").arg(name);
            return;
        }
        if (value.contains(QChar(u'\0'))) {
            t.error = QStringLiteral("the value of option \"%1\" contains a NUL character").arg(name);
            return;
        }
        t.options.append({name, value});
    }
}

} // namespace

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
    if (is_sqlite_url(url))
        return url;
    if (!url.contains(QLatin1String("://")))
        return mask_keywords(url);
    return mask_query(mask_user_info(url));
}

QString libpq_connect_options(const DatabaseTarget &target)
{
    QStringList parts;
    for (const auto &[name, value] : target.options) {
        QString quoted = value;
        quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        quoted.replace(QLatin1Char('\''), QLatin1String("\\'"));
        parts << name + QStringLiteral("='") + quoted + QLatin1Char('\'');
    }
    return parts.join(QLatin1Char(';'));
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
    const QString shown = mask_database_url(url);
    if (t.kind == DatabaseTarget::Kind::Other) {
        t.error = QStringLiteral("Unsupported database URL: %1 (expected sqlite:///path or "
                                 "postgresql://user:password@host:port/database)")
                      .arg(shown);
        return t;
    }
    if (!port_is_sound(url)) {
        t.error = QStringLiteral("Bad port in database URL: %1 (the port is a number from 1 to 65535; "
                                 "percent-encode '@', ':', '/', '?' and '#' in the user name and password)")
                      .arg(shown);
        return t;
    }
    if (!parsed.isValid()) {
        t.error = QStringLiteral("Malformed database URL: %1 (percent-encode '@', ':', '/', '?' and '#' in the "
                                 "user name and password)")
                      .arg(shown);
        return t;
    }
    read_options(parsed, t);
    if (!t.error.isEmpty()) {
        t.error = QStringLiteral("Bad option in database URL: %1: %2").arg(t.error, shown);
        t.options.clear();
        return t;
    }
    t.host = parsed.host();
    t.port = parsed.port(-1);
    t.database = parsed.path().mid(1);
    t.user = parsed.userName(QUrl::FullyDecoded);
    t.password = parsed.password(QUrl::FullyDecoded);
    t.query = parsed.query(QUrl::FullyDecoded);
    return t;
}

} // namespace torva
