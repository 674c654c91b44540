#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>

namespace torva {

inline constexpr const char *APP_VERSION = "1.7.0";

// Installation defaults. The addresses are placeholders under the reserved
// ".example" domain: a real shop sets them in the environment or in .env.
namespace defaults {
inline constexpr const char *SMTP_HOST = "smtp.torva-shop.example";
inline constexpr const char *SMTP_PORT = "587";
inline constexpr const char *SMTP_USER = "counter@torva-shop.example";
// Receives the crash reports of database mode.
inline constexpr const char *CRASH_EMAIL = "maintainer@torva-shop.example";
inline constexpr const char *SCRYDEX_BASE_URL = "https://api.scrydex.com/pokemon/v1";
inline constexpr const char *SCRYDEX_ONEPIECE_BASE_URL = "https://api.scrydex.com/onepiece/v1";
inline constexpr const char *SCRYDEX_TEAM_ID = "torva";
inline constexpr const char *TORVA_API_URL = "https://torva-api.torva-shop.example";
inline constexpr const char *PRICECHARTING_URL = "https://www.pricecharting.com/api/product";
// Cards without pictures show the bundled placeholder; a shop that serves its
// own web copy sets TORVA_PLACEHOLDER_URL.
inline constexpr const char *PLACEHOLDER_URL = "";
} // namespace defaults

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The configuration, read once at start-up. Secrets stay optional: absent
// and empty are different things to the flows that use them.
struct Config {
    QString smtp_host;
    int smtp_port = 587;
    QString smtp_user;
    std::optional<QString> smtp_password;
    QString from_address;
    // A private CA bundle for the mail server (verification stays on).
    std::optional<QString> smtp_ca_file;
    QString crash_email; // recipient of crash reports sent over SMTP
    QString scrydex_base_url;
    QString scrydex_onepiece_base_url;
    std::optional<QString> scrydex_api_key;
    QString scrydex_team_id;
    std::optional<QString> pricecharting_api_key;
    QString pricecharting_url;
    QString data_source; // trimmed, lower-cased result of the data-source rule
    QString torva_api_url;
    // A private CA bundle for the TORVA server (verification stays on).
    std::optional<QString> torva_api_ca_file;
    std::optional<QString> database_url;
    QString placeholder_url; // web copy of the placeholder picture; empty: none

    bool use_api() const { return data_source == QLatin1String("api"); }
};

using EnvReader = std::function<std::optional<QString>(const QString &key)>;

// Reads the process environment.
std::optional<QString> process_env(const QString &key);

// The "data_source" entry of the settings file, or "" when the file is
// missing, unreadable, not a JSON object, or the entry is not a string.
QString _settings_data_source(const QString &settings_path);

// TORVA_DATA_SOURCE if set and not empty, else the settings entry, else
// "api"; trimmed and lower-cased.
QString resolve_data_source(const std::optional<QString> &env_value, const QString &settings_path);

// Reads every key with its default. Throws ConfigError when SMTP_PORT is
// not a whole number.
Config read_config(const EnvReader &env, const QString &settings_path);

// The process-wide configuration; set once by main.
const Config &config();
void set_config(const Config &cfg);

} // namespace torva
