/*
 * Builds the process configuration from an environment reader, falling back to the built-in
 * defaults, and keeps one process-wide copy that set_config replaces and config() returns. Only
 * the data source also consults a JSON settings file, between the environment and the "api"
 * default.
 */
#include "core/config.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace torva {

namespace {
Config g_config;
} // namespace

std::optional<QString> process_env(const QString &key)
{
    const QByteArray name = key.toUtf8();
    // A variable that is set but empty returns an empty string, not nullopt, so optional secrets
    // keep absent and empty apart.
    if (!qEnvironmentVariableIsSet(name.constData()))
        return std::nullopt;
    return qEnvironmentVariable(name.constData());
}

QString _settings_data_source(const QString &settings_path)
{
    QFile file(settings_path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &err);
    // A parse error or a document that is not an object yields an empty string, which makes
    // resolve_data_source fall back to "api".
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return QString();
    const QJsonValue value = doc.object().value(QStringLiteral("data_source"));
    return value.isString() ? value.toString() : QString();
}

QString resolve_data_source(const std::optional<QString> &env_value, const QString &settings_path)
{
    QString chosen;
    // A set but empty TORVA_DATA_SOURCE counts as unset, so the settings file is consulted.
    if (env_value && !env_value->isEmpty())
        chosen = *env_value;
    if (chosen.isEmpty())
        chosen = _settings_data_source(settings_path);
    if (chosen.isEmpty())
        chosen = QStringLiteral("api");
    // For example an environment value of " API " gives "api".
    return chosen.trimmed().toLower();
}

Config read_config(const EnvReader &env, const QString &settings_path)
{
    auto get = [&](const char *key, const char *fallback) {
        const auto v = env(QString::fromLatin1(key));
        // A variable that is set, even to an empty string, replaces the default.
        return v ? *v : QString::fromLatin1(fallback);
    };
    Config c;
    c.smtp_host = get("SMTP_HOST", defaults::SMTP_HOST);
    const QString port_text = get("SMTP_PORT", defaults::SMTP_PORT);
    bool ok = false;
    // Trimmed first, so " 465 " gives 465, while "587x" makes toInt fail and throws.
    c.smtp_port = port_text.trimmed().toInt(&ok);
    if (!ok)
        throw ConfigError("SMTP_PORT must be a whole number, got '" + port_text.toStdString() + "'");
    c.smtp_user = get("SMTP_USER", defaults::SMTP_USER);
    c.smtp_password = env(QStringLiteral("SMTP_PASSWORD"));
    // Uses the resolved SMTP user, so FROM_ADDRESS falls back to SMTP_USER or its default.
    c.from_address = env(QStringLiteral("FROM_ADDRESS")).value_or(c.smtp_user);
    c.smtp_ca_file = env(QStringLiteral("SMTP_CA_FILE"));
    c.crash_email = get("TORVA_CRASH_EMAIL", defaults::CRASH_EMAIL);
    c.scrydex_base_url = get("SCRYDEX_BASE_URL", defaults::SCRYDEX_BASE_URL);
    c.scrydex_onepiece_base_url = get("SCRYDEX_ONEPIECE_BASE_URL", defaults::SCRYDEX_ONEPIECE_BASE_URL);
    c.scrydex_api_key = env(QStringLiteral("SCRYDEX_API_KEY"));
    c.scrydex_team_id = get("SCRYDEX_TEAM_ID", defaults::SCRYDEX_TEAM_ID);
    c.pricecharting_api_key = env(QStringLiteral("PRICECHARTING_API_KEY"));
    c.pricecharting_url = get("PRICECHARTING_URL", defaults::PRICECHARTING_URL);
    c.data_source = resolve_data_source(env(QStringLiteral("TORVA_DATA_SOURCE")), settings_path);
    c.torva_api_url = get("TORVA_API_URL", defaults::TORVA_API_URL);
    c.torva_api_ca_file = env(QStringLiteral("TORVA_API_CA_FILE"));
    c.database_url = env(QStringLiteral("DATABASE_URL"));
    c.placeholder_url = get("TORVA_PLACEHOLDER_URL", defaults::PLACEHOLDER_URL);
    return c;
}

const Config &config() { return g_config; }
void set_config(const Config &cfg) { g_config = cfg; }

} // namespace torva
