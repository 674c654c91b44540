#pragma once

// The inventory server's settings, read once from the environment (and .env).

#include "core/config.h"
#include "server/http_transport.h"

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
    // Sign-in throttle. A failure counts for sign_in_window_seconds. One
    // account from one address may fail sign_in_attempts times; then it waits
    // sign_in_delay_seconds after its latest failure, twice as long after
    // each further one, at most sign_in_max_delay_seconds. One address may
    // fail sign_in_address_attempts times in all, whatever the accounts.
    int sign_in_attempts = 5;
    int sign_in_delay_seconds = 30;
    int sign_in_max_delay_seconds = 15 * 60;
    int sign_in_address_attempts = 50;
    int sign_in_window_seconds = 60 * 60;
    // TORVA_SERVER_TRUSTED_PROXIES: the TLS proxies in front of the server,
    // whose X-Forwarded-For names the client (addresses or subnets).
    QStringList trusted_proxies;
    // TORVA_SERVER_MAIL_TO: the only addresses session summaries go to (the
    // shop's own), kept as given; none means no summary is mailed.
    QStringList mail_to;
    // TORVA_SERVER_MAIL_PER_HOUR: mails of each kind (crash reports, session
    // summaries) one account may have the server send in any hour.
    int mail_per_hour = 10;
    // Request bodies: a JSON form, a batch (bulk cards, catalogue rows), a picture.
    qint64 max_json_bytes = 1024 * 1024;
    qint64 max_body_bytes = 32 * 1024 * 1024;
    qint64 max_image_bytes = 8 * 1024 * 1024;
    // Deadlines, connection caps, worker threads.
    TransportLimits transport;
    // Catalogue addresses of the games only the server syncs.
    QString scrydex_mtg_base_url;
    QString scrydex_riftbound_base_url;
    Config common; // mail, price guide and catalogue keys, shared with the program

    // data_dir: TORVA_SERVER_DATA, else "server-data" under the base directory.
    // Entries it cannot use are left out, each with a warning line.
    static ServerConfig from_env(const EnvReader &env);
};

// Creates data_dir owner-only (0700) when it is missing, and the SQLite file
// (when the database is one) owner-only (0600) before SQLite would make it
// readable by all; existing ones are left as they are. Throws
// std::runtime_error when either cannot be made.
void create_private_storage(const ServerConfig &config);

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
