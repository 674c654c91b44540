#pragma once

// The inventory server's settings, read once from the environment (and .env).

#include "core/config.h"

#include <QString>
#include <QStringList>

#include <variant>

namespace torva::server {

struct ServerConfig {
    QString data_dir;     // database file (without DATABASE_URL), pictures
    QString database_url; // PostgreSQL, or the SQLite file under data_dir
    QString public_url;   // how counters reach this server; prefixes picture addresses
    int access_token_seconds = 15 * 60;
    int refresh_token_days = 30;
    // Failed sign-ins allowed per account and per address within the window.
    int sign_in_attempts = 5;
    int sign_in_window_seconds = 15 * 60;
    qint64 max_body_bytes = 32 * 1024 * 1024;
    qint64 max_image_bytes = 8 * 1024 * 1024;
    // Catalogue addresses of the games only the server syncs.
    QString scrydex_mtg_base_url;
    QString scrydex_riftbound_base_url;
    Config common; // mail, price guide and catalogue keys, shared with the program

    // data_dir: TORVA_SERVER_DATA, else "server-data" under the base directory.
    static ServerConfig from_env(const EnvReader &env);
};

struct TlsFiles {
    QString cert;
    QString key;
};

// How `serve` listens. Each option falls back to a setting, so a service's
// settings file can hold them: TORVA_SERVER_HOST, TORVA_SERVER_PORT,
// TORVA_SERVER_TLS_CERT, TORVA_SERVER_TLS_KEY, TORVA_SERVER_ALLOW_PLAIN_HTTP.
struct ServeOptions {
    QString host = QStringLiteral("127.0.0.1");
    int port = 8000;
    TlsFiles tls;
    bool allow_plain_http = false;
};

// The options of `serve`'s arguments over the settings, or why they are refused
// (empty text: not understood, show the usage). Plain HTTP is refused on an
// address other than loopback unless allowed (behind a TLS proxy).
std::variant<ServeOptions, QString> parse_serve_options(const QStringList &args, const EnvReader &env);

} // namespace torva::server
