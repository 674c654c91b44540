#include "server/server_config.h"

#include "core/paths.h"

#include <QDir>

namespace torva::server {

namespace {
QString env_or(const EnvReader &env, const char *key, const QString &fallback)
{
    const std::optional<QString> value = env(QString::fromLatin1(key));
    return value && !value->trimmed().isEmpty() ? value->trimmed() : fallback;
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
    c.scrydex_mtg_base_url = env_or(env, "SCRYDEX_MTG_BASE_URL", QStringLiteral("https://api.scrydex.com/mtg/v1"));
    c.scrydex_riftbound_base_url =
        env_or(env, "SCRYDEX_RIFTBOUND_BASE_URL", QStringLiteral("https://api.scrydex.com/riftbound/v1"));
    return c;
}

std::variant<ServeOptions, QString> parse_serve_options(const QStringList &args, const EnvReader &env)
{
    ServeOptions o;
    o.host = env_or(env, "TORVA_SERVER_HOST", o.host);
    QString port = env_or(env, "TORVA_SERVER_PORT", QString::number(o.port));
    o.tls.cert = env_or(env, "TORVA_SERVER_TLS_CERT", QString());
    o.tls.key = env_or(env, "TORVA_SERVER_TLS_KEY", QString());
    const QString plain = env_or(env, "TORVA_SERVER_ALLOW_PLAIN_HTTP", QString()).toLower();
    o.allow_plain_http = plain == QLatin1String("1") || plain == QLatin1String("true") || plain == QLatin1String("yes");

    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--allow-plain-http")) {
            o.allow_plain_http = true;
            continue;
        }
        QString *target = a == QLatin1String("--host")       ? &o.host
                          : a == QLatin1String("--port")     ? &port
                          : a == QLatin1String("--tls-cert") ? &o.tls.cert
                          : a == QLatin1String("--tls-key")  ? &o.tls.key
                                                             : nullptr;
        if (!target || i + 1 >= args.size())
            return QString();
        *target = args[++i];
    }

    bool ok = false;
    o.port = port.toInt(&ok);
    if (!ok || o.port < 1 || o.port > 65535)
        return QStringLiteral("the port must be a number from 1 to 65535, not \"%1\"").arg(port);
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
