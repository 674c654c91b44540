/*
 * Builds the server's settings from an environment reader, creates the private data folder and
 * SQLite file, and parses the listening options of serve. Every setting is read through env_or,
 * which trims the value and treats a blank one as unset. Bad numeric or proxy settings are logged
 * and replaced by defaults, so startup goes on. Bad serve options are instead returned as text for
 * the caller to show. create_private_storage relies on the data_dir and database_url that from_env
 * fills in.
 */
#include "server/server_config.h"

#include "core/log.h"
#include "core/paths.h"
#include "data/db/database_url.h"
#include "server/client_address.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace torva::server {

namespace {
QString env_or(const EnvReader &env, const char *key, const QString &fallback)
{
    const std::optional<QString> value = env(QString::fromLatin1(key));
    // Trimmed both for the test and for the result, so "  x  " gives "x" and "   " gives the
    // fallback.
    return value && !value->trimmed().isEmpty() ? value->trimmed() : fallback;
}

// A whole number setting from 1 to `maximum`; a wrong value keeps the default, with a word in the log.
int env_count(const EnvReader &env, const char *key, int fallback, int maximum)
{
    const QString text = env_or(env, key, QString());
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const int n = text.toInt(&ok);
    // For example, with a maximum of 256, the values "300", "0", "-3" and "abc" each log a line
    // and keep the fallback.
    if (ok && n >= 1 && n <= maximum)
        return n;
    log_line(QStringLiteral("[SERVER] %1 must be a whole number from 1 to %2; using %3")
                 .arg(QLatin1String(key))
                 .arg(maximum)
                 .arg(fallback));
    return fallback;
}

// A comma-separated setting, blank entries left out.
QStringList env_list(const EnvReader &env, const char *key)
{
    QStringList out;
    // "a,, b ," splits into "a", "", " b " and ""; blank entries are dropped and the rest trimmed
    // to "a" and "b". An unset setting splits into one empty entry and so gives an empty list.
    for (const QString &entry : env_or(env, key, QString()).split(QLatin1Char(',')))
        if (!entry.trimmed().isEmpty())
            out.append(entry.trimmed());
    return out;
}

void warn(const char *key, const QString &what)
{
    log_line(QStringLiteral("[SERVER] %1: %2").arg(QLatin1String(key), what));
}

constexpr QFileDevice::Permissions kOwnerOnlyFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The folder and the missing ones above it; the last one owner-only when
// it is made here.
void make_private_folder(const QString &path)
{
    // Making the path absolute and clean removes a trailing slash and "." segments, so "data/./x/"
    // and "data/x" name one folder.
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    if (QFileInfo(clean).isDir())
        return;
    const QString parent = QFileInfo(clean).absolutePath();
    // The parents that mkpath creates get default modes. A failed mkdir still counts as success
    // when the folder exists by then.
    if (!QDir().mkpath(parent) || !(QDir().mkdir(clean, kOwnerOnlyFolder) || QFileInfo(clean).isDir()))
        throw std::runtime_error(("could not create the folder " + clean).toStdString());
}

} // namespace

ServerConfig ServerConfig::from_env(const EnvReader &env)
{
    ServerConfig c;
    const QDir base(get_base_dir(Component::Server));
    // The program's settings file does not apply here; a name that is never a file.
    c.common = read_config(env, base.filePath(QStringLiteral("server-has-no-settings.json")));
    c.data_dir = env_or(env, "TORVA_SERVER_DATA", base.filePath(QStringLiteral("server-data")));
    c.database_url = env_or(env, "DATABASE_URL",
                            QStringLiteral("sqlite:///") + QDir(c.data_dir).filePath(QStringLiteral("inventory.db")));
    c.public_url = env_or(env, "TORVA_SERVER_PUBLIC_URL", QString());
    c.trusted_proxies = env_list(env, "TORVA_SERVER_TRUSTED_PROXIES");
    for (const QString &entry : unusable_proxy_entries(c.trusted_proxies)) {
        warn("TORVA_SERVER_TRUSTED_PROXIES", QStringLiteral("\"%1\" is neither an address nor a subnet; left out").arg(entry));
        // Removed after the warning, so the stored list holds only entries that
        // unusable_proxy_entries did not name.
        c.trusted_proxies.removeAll(entry);
    }
    c.mail_to = env_list(env, "TORVA_SERVER_MAIL_TO");
    const QString per_hour = env_or(env, "TORVA_SERVER_MAIL_PER_HOUR", QString());
    if (!per_hour.isEmpty()) {
        bool ok = false;
        const int n = per_hour.toInt(&ok);
        // Zero is accepted here, unlike in env_count, which needs at least 1. A refused value
        // keeps the default of 10 named in the warning.
        if (ok && n >= 0)
            c.mail_per_hour = n;
        else
            warn("TORVA_SERVER_MAIL_PER_HOUR",
                 QStringLiteral("\"%1\" is no whole number of 0 or more; %2 are allowed").arg(per_hour).arg(c.mail_per_hour));
    }
    c.scrydex_mtg_base_url = env_or(env, "SCRYDEX_MTG_BASE_URL", QStringLiteral("https://api.scrydex.com/mtg/v1"));
    c.scrydex_riftbound_base_url =
        env_or(env, "SCRYDEX_RIFTBOUND_BASE_URL", QStringLiteral("https://api.scrydex.com/riftbound/v1"));
    // Each cap starts from the transport's own default, which env_count keeps when the value is
    // missing or out of range.
    c.transport.max_connections = env_count(env, "TORVA_SERVER_MAX_CONNECTIONS", c.transport.max_connections, 1'000'000);
    c.transport.max_connections_per_address = env_count(env, "TORVA_SERVER_MAX_CONNECTIONS_PER_ADDRESS",
                                                        c.transport.max_connections_per_address, 1'000'000);
    c.transport.worker_threads = env_count(env, "TORVA_SERVER_WORKERS", c.transport.worker_threads, 256);
    return c;
}

void create_private_storage(const ServerConfig &config)
{
    make_private_folder(config.data_dir);
    const DatabaseTarget target = parse_database_url(config.database_url);
    // Only a SQLite target with a real file path that does not exist yet is created. PostgreSQL,
    // ":memory:" and existing files are left untouched.
    if (target.kind != DatabaseTarget::Kind::Sqlite || target.sqlite_path.isEmpty()
        || target.sqlite_path == QLatin1String(":memory:") || QFileInfo::exists(target.sqlite_path))
        return;
    make_private_folder(QFileInfo(target.sqlite_path).absolutePath());
    // An empty file is an empty database to SQLite, which keeps the mode of
    // the file for its journal files too.
    QFile file(target.sqlite_path);
    // NewOnly fails when the file appeared meanwhile; that is still success as long as the file
    // exists now.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kOwnerOnlyFile) && !file.exists())
        throw std::runtime_error(("could not create the database file " + target.sqlite_path + ": "
                                  + file.errorString()).toStdString());
}

std::variant<ServeOptions, QString> parse_serve_options(const QStringList &args, const EnvReader &env)
{
    ServeOptions o;
    o.host = env_or(env, "TORVA_SERVER_HOST", o.host);
    // Kept as text until the arguments are read, so a bad port from either source is reported the
    // same way.
    QString port = env_or(env, "TORVA_SERVER_PORT", QString::number(o.port));
    o.tls.cert = env_or(env, "TORVA_SERVER_TLS_CERT", QString());
    o.tls.key = env_or(env, "TORVA_SERVER_TLS_KEY", QString());
    // Lower-cased, so "TRUE" and "Yes" also count; any other value, such as "on", leaves plain
    // HTTP off.
    const QString plain = env_or(env, "TORVA_SERVER_ALLOW_PLAIN_HTTP", QString()).toLower();
    o.allow_plain_http = plain == QLatin1String("1") || plain == QLatin1String("true") || plain == QLatin1String("yes");

    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--allow-plain-http")) {
            o.allow_plain_http = true;
            continue;
        }
        // Each of these options takes the next argument as its value, which overrides the
        // environment value read above.
        QString *target = a == QLatin1String("--host")       ? &o.host
                          : a == QLatin1String("--port")     ? &port
                          : a == QLatin1String("--tls-cert") ? &o.tls.cert
                          : a == QLatin1String("--tls-key")  ? &o.tls.key
                                                             : nullptr;
        // An unknown option, or one of these as the last argument with no value, gives empty text,
        // which means "show the usage".
        if (!target || i + 1 >= args.size())
            return QString();
        *target = args[++i];
    }

    bool ok = false;
    o.port = port.toInt(&ok);
    if (!ok || o.port < 1 || o.port > 65535)
        return QStringLiteral("the port must be a number from 1 to 65535, not \"%1\"").arg(port);
    // Refused when exactly one of the two files is given; giving neither or both passes.
    if (o.tls.cert.isEmpty() != o.tls.key.isEmpty())
        return QStringLiteral("give both --tls-cert and --tls-key");
    const bool loopback = o.host.startsWith(QLatin1String("127.")) || o.host == QLatin1String("::1") ||
                          o.host == QLatin1String("localhost");
    if (!loopback && o.tls.cert.isEmpty() && !o.allow_plain_http)
        return QStringLiteral("refusing to serve plain HTTP on %1: give --tls-cert and --tls-key, or "
                              "--allow-plain-http behind a TLS proxy")
            .arg(o.host);
    return o;
}

} // namespace torva::server
