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
    // The program's settings file does not apply here; a name that is never a file.
    c.common = read_config(env, QDir(get_base_dir()).filePath(QStringLiteral("server-has-no-settings.json")));
    c.data_dir = env_or(env, "TORVA_SERVER_DATA", QDir(get_base_dir()).filePath(QStringLiteral("server-data")));
    c.database_url = env_or(env, "DATABASE_URL",
                            QStringLiteral("sqlite:///") + QDir(c.data_dir).filePath(QStringLiteral("inventory.db")));
    c.public_url = env_or(env, "TORVA_SERVER_PUBLIC_URL", QString());
    c.scrydex_mtg_base_url = env_or(env, "SCRYDEX_MTG_BASE_URL", QStringLiteral("https://api.scrydex.com/mtg/v1"));
    c.scrydex_riftbound_base_url =
        env_or(env, "SCRYDEX_RIFTBOUND_BASE_URL", QStringLiteral("https://api.scrydex.com/riftbound/v1"));
    return c;
}

} // namespace torva::server
