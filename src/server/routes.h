#pragma once

// What the server's route groups share: the per-thread worker, the request
// and reply types, and the table the groups add their routes to.

#include "data/net/api_records.h"
#include "server/accounts.h"
#include "server/http_request.h"
#include "server/request_body.h"
#include "server/server_config.h"
#include "services/sql_inventory_backend.h"

#include <QJsonValue>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torva::server {

// What a request may use: the database session of its worker thread.
struct Worker {
    explicit Worker(const ServerConfig &config_)
        : config(config_), backend(config_.database_url), accounts(backend.database(), config_)
    {
    }
    const ServerConfig &config;
    SqlInventoryBackend backend;
    AccountStore accounts;
};

enum class Access { Open, SignedIn, Member };

struct Request {
    const HttpRequest &http;
    QStringList ids; // path parameters, percent-decoded
    std::optional<Account> account;
    Worker &worker;

    bool has_query(const char *name) const;
    QString query(const char *name, const QString &fallback = QString()) const;
    BodyReader body() const;
};

// An answer: a JSON value, or nothing (204).
struct Reply {
    std::optional<QJsonValue> body;
    int status = 200;
    static Reply none() { return Reply{std::nullopt, 204}; }
};

using Handler = std::function<Reply(Request &)>;

struct Route {
    std::string method;
    QStringList pattern; // "{}" matches one segment
    Access access;
    Handler handler;
    qint64 max_body = 0; // the largest body read for it
};

class RouteTable {
public:
    void add(const char *method, const QString &pattern, Access access, Handler handler);
    const std::vector<Route> &routes() const { return m_routes; }
    // Routes added from now on take bodies up to `bytes`.
    void set_default_body_limit(qint64 bytes) { m_default_body_limit = bytes; }
    // One route's own limit; throws std::logic_error for a route not in the table.
    void set_body_limit(const char *method, const QString &pattern, qint64 bytes);

private:
    std::vector<Route> m_routes;
    qint64 m_default_body_limit = 1024 * 1024;
};

// Query values: "True"/"False" flags and bounded whole numbers; 422 otherwise.
bool query_flag(const Request &r, const char *name, bool fallback);
int query_int(const Request &r, const char *name, int fallback, int minimum, int maximum);
// The stored card, or 404.
Card card_or_404(Worker &w, const QString &id);
// What `read` gives; a value the shared body readers cannot take
// (ApiFormatError) is refused with 422 and the reader's text.
template <typename Read>
auto refuse_unreadable(Read &&read)
{
    try {
        return read();
    } catch (const ApiFormatError &e) {
        throw HttpError(422, QString::fromUtf8(e.what()));
    }
}

void add_auth_routes(RouteTable &table);
void add_inventory_routes(RouteTable &table);
void add_sync_routes(RouteTable &table);
void add_session_routes(RouteTable &table);
void add_media_routes(RouteTable &table);
void add_deal_routes(RouteTable &table);
void add_customer_routes(RouteTable &table);

} // namespace torva::server
