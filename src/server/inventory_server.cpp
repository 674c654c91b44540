#include "server/inventory_server.h"

#include "core/log.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "data/net/api_records.h"
#include "server/client_address.h"
#include "server/http_transport.h"
#include "server/routes.h"
#include "server/shared_sessions.h"
#include "services/catalogue_sync.h"
#include "services/sql_inventory_backend.h"

#include <QByteArray>
#include <QDir>
#include <QJsonDocument>

#include <functional>
#include <map>

namespace torva::server {

namespace {

QStringList path_segments(const HttpRequest &req)
{
    QStringList out;
    for (const QByteArray &raw : req.raw_path().split('/'))
        if (!raw.isEmpty())
            out.append(QString::fromUtf8(QByteArray::fromPercentEncoding(raw)));
    return out;
}

// The path for the log as the client sent it, still percent-encoded, with
// control bytes encoded too: a decoded "%0A" would let a client write log
// lines of its own.
QString logged_path(const HttpRequest &req)
{
    return QString::fromLatin1(req.raw_path().toPercentEncoding("/%!$&'()*+,;=:@"));
}

HttpResponse json_response(int status, const QJsonValue &value)
{
    HttpResponse res;
    res.status = status;
    if (value.isObject())
        res.body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray())
        res.body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else // a bare value: wrap it the way JSON texts allow
        res.body = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    return res;
}

HttpResponse error_response(int status, const QJsonValue &detail)
{
    return json_response(status, QJsonObject{{QStringLiteral("detail"), detail}});
}

QString bearer_token(const HttpRequest &req)
{
    const QByteArray header = req.header("authorization");
    static const QByteArray prefix = "Bearer ";
    if (header.size() <= prefix.size() || !header.startsWith(prefix))
        return QString();
    return QString::fromLatin1(header.mid(prefix.size())).trimmed();
}

constexpr qint64 kCrashReportBodyBytes = 8 * 1024 * 1024;

const QString kFailed = QStringLiteral("The server could not complete the request; it has been logged.");

} // namespace

struct InventoryServer::Impl {
    ServerConfig config;
    RouteTable table;
    std::shared_ptr<CatalogueClients> catalogue;
    std::unique_ptr<HttpTransport> transport;

    Worker &worker_for_this_thread(const InventoryServer *server)
    {
        // One database session per worker thread; it closes when the
        // thread ends, in that thread, as Qt's SQL connections require.
        thread_local std::map<const InventoryServer *, std::unique_ptr<Worker>> workers;
        auto it = workers.find(server);
        if (it == workers.end()) {
            auto worker = std::make_unique<Worker>(config);
            if (catalogue)
                worker->backend.use_catalogue_clients(catalogue);
            it = workers.emplace(server, std::move(worker)).first;
        }
        return *it->second;
    }

    Admission admit(const InventoryServer *server, HttpRequest &req);
    HttpResponse respond(const InventoryServer *server, const Route &route, const QStringList &ids,
                         const std::optional<Account> &account, const HttpRequest &req);
    HttpResponse serve_picture(const InventoryServer *server, const HttpRequest &req);
    HttpResponse failed(const HttpRequest &req, const QString &why)
    {
        // Storage details stay in the server's log.
        log_line(QStringLiteral("[SERVER] %1 %2 failed: %3")
                     .arg(QString::fromStdString(req.method), logged_path(req), why));
        return error_response(500, kFailed);
    }
};

Admission InventoryServer::Impl::admit(const InventoryServer *server, HttpRequest &req)
{
    if (!config.trusted_proxies.isEmpty()) {
        QByteArrayList forwarded;
        for (const auto &[name, value] : std::as_const(req.headers))
            if (name == "x-forwarded-for")
                forwarded.append(value);
        req.remote_address = client_address(req.remote_address, forwarded.join(','), config.trusted_proxies);
    }
    const QStringList segments = path_segments(req);
    // Pictures are files, not JSON, and open to anyone, like any picture on the web.
    if (req.method == "GET" && segments.size() == 2 && segments[0] == QLatin1String("images"))
        return Admitted{0, [this, server](const HttpRequest &r) { return serve_picture(server, r); }};

    // A literal segment wins over a parameter, whatever the order of the table.
    const Route *match = nullptr;
    int match_literals = -1;
    bool path_known = false;
    QStringList ids;
    for (const Route &route : table.routes()) {
        if (route.pattern.size() != segments.size())
            continue;
        QStringList found;
        int literals = 0;
        bool same = true;
        for (qsizetype i = 0; i < segments.size() && same; ++i) {
            if (route.pattern[i] == QLatin1String("{}"))
                found.append(segments[i]);
            else if ((same = route.pattern[i] == segments[i]))
                ++literals;
        }
        if (!same)
            continue;
        path_known = true;
        if (route.method == req.method && literals > match_literals) {
            match = &route;
            match_literals = literals;
            ids = found;
        }
    }
    if (!match)
        return path_known ? error_response(405, QStringLiteral("Method Not Allowed"))
                          : error_response(404, QStringLiteral("Not Found"));
    // No stored key holds a NUL, and PostgreSQL refuses one in any text.
    for (const QString &id : std::as_const(ids))
        if (id.contains(QChar(0)))
            return error_response(404, QStringLiteral("Not Found"));

    // The sign-in is checked before a byte of the body is read.
    std::optional<Account> account;
    if (match->access != Access::Open) {
        try {
            account = worker_for_this_thread(server).accounts.authenticate(bearer_token(req));
        } catch (const std::exception &e) {
            return failed(req, QString::fromUtf8(e.what()));
        }
        if (!account) {
            HttpResponse res = error_response(401, QStringLiteral("Not signed in, or the sign-in has expired."));
            res.add_header("WWW-Authenticate", "Bearer");
            return res;
        }
        if (match->access == Access::Member && !account->member)
            return error_response(403, QStringLiteral("This account is not a member of the shop."));
    }
    return Admitted{match->max_body, [this, server, match, ids, account](const HttpRequest &r) {
                        return respond(server, *match, ids, account, r);
                    }};
}

HttpResponse InventoryServer::Impl::respond(const InventoryServer *server, const Route &route,
                                            const QStringList &ids, const std::optional<Account> &account,
                                            const HttpRequest &req)
{
    try {
        Worker &worker = worker_for_this_thread(server);
        Request request{req, ids, account, worker};
        const Reply reply = route.handler(request);
        if (!reply.body) {
            HttpResponse res;
            res.status = reply.status;
            res.content_type.clear();
            return res;
        }
        return json_response(reply.status, *reply.body);
    } catch (const HttpError &e) {
        return error_response(e.status, e.detail);
    } catch (const RateLimited &e) {
        HttpResponse res = error_response(429, QString::fromUtf8(e.what()));
        res.add_header("Retry-After", QByteArray::number(e.retry_after_seconds()));
        return res;
    } catch (const BadCredentials &e) {
        return error_response(401, QString::fromUtf8(e.what()));
    } catch (const InvalidToken &e) {
        return error_response(401, QString::fromUtf8(e.what()));
    } catch (const AccountError &e) {
        return error_response(422, QString::fromUtf8(e.what()));
    } catch (const BackendError &e) {
        switch (e.kind) {
        case BackendError::Kind::NotFound:
            return error_response(404, e.text);
        case BackendError::Kind::Refused:
            if (!e.field.isEmpty()) {
                // A value out of bounds: the client's mistake, named like a shape
                // error, with the words a counter shows in database mode too.
                return json_response(
                    422, QJsonObject{{QStringLiteral("detail"),
                                      QJsonArray{QJsonObject{
                                          {QStringLiteral("loc"), QJsonArray{QStringLiteral("body"), e.field}},
                                          {QStringLiteral("msg"), e.text}}}},
                                     {QStringLiteral("kind"), QStringLiteral("refused")},
                                     {QStringLiteral("field"), e.field},
                                     {QStringLiteral("title"), e.title},
                                     {QStringLiteral("text"), e.text}});
            }
            [[fallthrough]];
        case BackendError::Kind::Conflict: {
            // "detail" for any client; the program shows title and text apart.
            QJsonObject body{{QStringLiteral("detail"),
                              e.title.isEmpty() ? e.text : e.title + QStringLiteral(": ") + e.text},
                             {QStringLiteral("kind"), e.kind == BackendError::Kind::Conflict
                                                          ? QStringLiteral("conflict")
                                                          : QStringLiteral("refused")},
                             {QStringLiteral("title"), e.title},
                             {QStringLiteral("text"), e.text}};
            if (!e.existing_id.isEmpty())
                body.insert(QStringLiteral("existing_id"), e.existing_id);
            return json_response(409, body);
        }
        case BackendError::Kind::Unknown:
            return json_response(503, QJsonObject{{QStringLiteral("detail"), e.text},
                                                  {QStringLiteral("kind"), QStringLiteral("unknown")},
                                                  {QStringLiteral("title"), e.title},
                                                  {QStringLiteral("text"), e.text}});
        default:
            return failed(req, e.text);
        }
    } catch (const std::exception &e) {
        return failed(req, QString::fromUtf8(e.what()));
    }
}

HttpResponse InventoryServer::Impl::serve_picture(const InventoryServer *server, const HttpRequest &req)
{
    // Segments are decoded one by one, so "..%2F" stays inside one name,
    // and only names recorded for a card are ever read.
    const QStringList segments = path_segments(req);
    try {
        const std::optional<PictureFile> picture =
            read_card_picture(worker_for_this_thread(server).backend.database(), config, segments[1]);
        if (!picture)
            return error_response(404, QStringLiteral("Not Found"));
        HttpResponse res;
        res.body = picture->bytes;
        res.content_type = picture->content_type.toLatin1();
        // A stored name never gets other bytes: a new upload gets a new name.
        res.add_header("Cache-Control", "public, max-age=31536000, immutable");
        res.add_header("X-Content-Type-Options", "nosniff");
        return res;
    } catch (const std::exception &e) {
        return failed(req, QString::fromUtf8(e.what()));
    }
}

InventoryServer::InventoryServer(ServerConfig config, const TlsFiles &tls)
    : m_config(std::move(config)), m_impl(std::make_unique<Impl>())
{
    QDir().mkpath(m_config.data_dir);
    {
        // Instances starting together take turns under one lock, and each
        // creates only what is missing: DDL on a table that is there would
        // lock it against the deals another instance is serving.
        Database db(m_config.database_url);
        const SchemaLock lock(db);
        init_db(db);
        if (!relations_exist(db, account_table_names()))
            create_account_tables(db);
        create_shared_tables(db);
        db.commit();
    }
    m_impl->config = m_config;
    m_impl->catalogue = std::make_shared<CatalogueClients>(ScrydexConfig::pokemon(m_config.common),
                                                           ScrydexConfig::one_piece(m_config.common));
    // Magic and Riftbound come from the server's own catalogue addresses, same key.
    for (auto [client, url] : {std::pair{&m_impl->catalogue->mtg, m_config.scrydex_mtg_base_url},
                               std::pair{&m_impl->catalogue->riftbound, m_config.scrydex_riftbound_base_url}}) {
        ScrydexConfig cfg = ScrydexConfig::pokemon(m_config.common);
        cfg.base_url = url;
        *client = std::make_unique<ScrydexClient>(cfg);
    }
    RouteTable &table = m_impl->table;
    table.set_default_body_limit(m_config.max_json_bytes);
    add_auth_routes(table);
    add_inventory_routes(table);
    add_sync_routes(table);
    add_session_routes(table);
    add_media_routes(table);
    add_deal_routes(table);
    add_customer_routes(table);
    // The few routes that carry more than a form's worth: batches, a crash
    // report (the program sends up to 1.9 million characters, escaped), and
    // a picture in its multipart envelope.
    for (const char *bulk : {"/v1/cards/bulk", "/v1/sync/sets/apply", "/v1/sync/cards/apply"})
        table.set_body_limit("POST", QLatin1String(bulk), m_config.max_body_bytes);
    table.set_body_limit("POST", QStringLiteral("/v1/email/crash-report"), kCrashReportBodyBytes);
    table.set_body_limit("POST", QStringLiteral("/v1/cards/{}/image"), m_config.max_image_bytes + 64 * 1024);

    TransportLimits limits = m_config.transport;
    limits.uncapped = [proxies = m_config.trusted_proxies](const QString &address) {
        return is_trusted_proxy(address, proxies);
    };
    m_impl->transport = std::make_unique<HttpTransport>(
        limits,
        [this](HttpRequest &req) { return m_impl->admit(this, req); },
        // The access log: no query values (search texts), no tokens.
        [](const HttpRequest &req, int status, qint64 ms) {
            log_line(QStringLiteral("[ACCESS] %1 %2 %3 %4ms")
                         .arg(QString::fromStdString(req.method), logged_path(req))
                         .arg(status)
                         .arg(ms));
        },
        tls.cert, tls.key);
}

InventoryServer::~InventoryServer()
{
    stop();
}

int InventoryServer::bind(const QString &host, int port, QString *error)
{
    return m_impl->transport->bind(host, port, error);
}

void InventoryServer::serve()
{
    m_impl->transport->serve();
}

void InventoryServer::stop()
{
    if (m_impl && m_impl->transport)
        m_impl->transport->stop();
}

bool InventoryServer::is_running() const
{
    return m_impl->transport->is_running();
}

int InventoryServer::open_connections() const
{
    return m_impl->transport->open_connections();
}

} // namespace torva::server
