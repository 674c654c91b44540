#include "server/inventory_server.h"

#include "core/log.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "data/net/api_records.h"
#include "server/routes.h"
#include "server/shared_sessions.h"
#include "services/catalogue_sync.h"
#include "services/sql_inventory_backend.h"

#include <httplib.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>

#include <functional>
#include <map>
#include <mutex>

namespace torva::server {

namespace {

QStringList path_segments(const std::string &target)
{
    std::string path = target.substr(0, target.find('?'));
    QStringList out;
    for (const QByteArray &raw : QByteArray::fromStdString(path).split('/'))
        if (!raw.isEmpty())
            out.append(QString::fromUtf8(QByteArray::fromPercentEncoding(raw)));
    return out;
}

// The path for the log as the client sent it, still percent-encoded, with
// control bytes encoded too: a decoded "%0A" would let a client write log
// lines of its own.
QString logged_path(const httplib::Request &req)
{
    const QByteArray path = QByteArray::fromStdString(req.target.substr(0, req.target.find('?')));
    return QString::fromLatin1(path.toPercentEncoding("/%!$&'()*+,;=:@"));
}

} // namespace

struct InventoryServer::Impl {
    ServerConfig config;
    RouteTable table;
    std::shared_ptr<CatalogueClients> catalogue;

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

    void dispatch(const InventoryServer *server, const httplib::Request &req, httplib::Response &res);
    void serve_picture(const InventoryServer *server, const httplib::Request &req, httplib::Response &res);
};

namespace {

void send_json(httplib::Response &res, int status, const QJsonValue &value)
{
    res.status = status;
    QByteArray bytes;
    if (value.isObject())
        bytes = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray())
        bytes = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else // a bare value: wrap it the way JSON texts allow
        bytes = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    res.set_content(bytes.toStdString(), "application/json");
}

void send_error(httplib::Response &res, int status, const QJsonValue &detail)
{
    send_json(res, status, QJsonObject{{QStringLiteral("detail"), detail}});
}

QElapsedTimer &request_clock()
{
    thread_local QElapsedTimer clock;
    return clock;
}

QString bearer_token(const httplib::Request &req)
{
    const std::string header = req.get_header_value("Authorization");
    static const std::string prefix = "Bearer ";
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0)
        return QString();
    return QString::fromStdString(header.substr(prefix.size())).trimmed();
}

} // namespace

void InventoryServer::Impl::dispatch(const InventoryServer *server, const httplib::Request &req,
                                     httplib::Response &res)
{
    const QStringList segments = path_segments(req.target);
    const Route *match = nullptr;
    bool path_known = false;
    QStringList ids;
    for (const Route &route : table.routes()) {
        if (route.pattern.size() != segments.size())
            continue;
        QStringList found;
        bool same = true;
        for (qsizetype i = 0; i < segments.size() && same; ++i) {
            if (route.pattern[i] == QLatin1String("{}"))
                found.append(segments[i]);
            else
                same = route.pattern[i] == segments[i];
        }
        if (!same)
            continue;
        path_known = true;
        if (route.method == req.method) {
            match = &route;
            ids = found;
            break;
        }
    }
    if (!match) {
        send_error(res, path_known ? 405 : 404, path_known ? QStringLiteral("Method Not Allowed") : QStringLiteral("Not Found"));
        return;
    }
    try {
        Worker &worker = worker_for_this_thread(server);
        // No stored key holds a NUL, and PostgreSQL refuses one in any text.
        for (const QString &id : std::as_const(ids))
            if (id.contains(QChar(0)))
                throw HttpError(404, QStringLiteral("Not Found"));
        HttpRequest http;
        http.method = req.method;
        http.target = req.target;
        http.body = QByteArray::fromStdString(req.body);
        for (const auto &[k, v] : req.headers)
            http.headers.append({QByteArray::fromStdString(k).toLower(), QByteArray::fromStdString(v)});
        http.remote_address = QString::fromStdString(req.remote_addr);
        http.local_address = QString::fromStdString(req.local_addr);
        http.local_port = req.local_port;
        http.tls = req.ssl != nullptr;
        Request request{http, ids, std::nullopt, worker};
        if (match->access != Access::Open) {
            request.account = worker.accounts.authenticate(bearer_token(req));
            if (!request.account) {
                res.set_header("WWW-Authenticate", "Bearer");
                send_error(res, 401, QStringLiteral("Not signed in, or the sign-in has expired."));
                return;
            }
            if (match->access == Access::Member && !request.account->member) {
                send_error(res, 403, QStringLiteral("This account is not a member of the shop."));
                return;
            }
        }
        const Reply reply = match->handler(request);
        if (!reply.body) {
            res.status = reply.status;
            return;
        }
        send_json(res, reply.status, *reply.body);
    } catch (const HttpError &e) {
        send_error(res, e.status, e.detail);
    } catch (const RateLimited &e) {
        res.set_header("Retry-After", std::to_string(e.retry_after_seconds()));
        send_error(res, 429, QString::fromUtf8(e.what()));
    } catch (const BadCredentials &e) {
        send_error(res, 401, QString::fromUtf8(e.what()));
    } catch (const InvalidToken &e) {
        send_error(res, 401, QString::fromUtf8(e.what()));
    } catch (const AccountError &e) {
        send_error(res, 422, QString::fromUtf8(e.what()));
    } catch (const BackendError &e) {
        switch (e.kind) {
        case BackendError::Kind::NotFound:
            send_error(res, 404, e.text);
            break;
        case BackendError::Kind::Refused:
            if (!e.field.isEmpty()) {
                // A value out of bounds: the client's mistake, named like a shape error.
                send_error(res, 422, QJsonArray{QJsonObject{{QStringLiteral("loc"), QJsonArray{QStringLiteral("body"), e.field}},
                                                            {QStringLiteral("msg"), e.text}}});
                break;
            }
            [[fallthrough]];
        case BackendError::Kind::Conflict:
            // "detail" for any client; the program shows title and text apart.
            send_json(res, 409,
                      QJsonObject{{QStringLiteral("detail"),
                                   e.title.isEmpty() ? e.text : e.title + QStringLiteral(": ") + e.text},
                                  {QStringLiteral("kind"), e.kind == BackendError::Kind::Conflict
                                                               ? QStringLiteral("conflict")
                                                               : QStringLiteral("refused")},
                                  {QStringLiteral("title"), e.title},
                                  {QStringLiteral("text"), e.text}});
            break;
        case BackendError::Kind::Unknown:
            send_json(res, 503, QJsonObject{{QStringLiteral("detail"), e.text},
                                            {QStringLiteral("kind"), QStringLiteral("unknown")},
                                            {QStringLiteral("title"), e.title},
                                            {QStringLiteral("text"), e.text}});
            break;
        default:
            // Storage details stay in the server's log.
            log_line(QStringLiteral("[SERVER] %1 %2 failed: %3")
                         .arg(QString::fromStdString(req.method), logged_path(req), e.text));
            send_error(res, 500, QStringLiteral("The server could not complete the request; it has been logged."));
        }
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[SERVER] %1 %2 failed: %3")
                     .arg(QString::fromStdString(req.method), logged_path(req), QString::fromUtf8(e.what())));
        send_error(res, 500, QStringLiteral("The server could not complete the request; it has been logged."));
    }
}

void InventoryServer::Impl::serve_picture(const InventoryServer *server, const httplib::Request &req,
                                          httplib::Response &res)
{
    // Segments are decoded one by one, so "..%2F" stays inside one name,
    // and only names recorded for a card are ever read.
    const QStringList segments = path_segments(req.target);
    try {
        std::optional<PictureFile> picture;
        if (segments.size() == 2)
            picture = read_card_picture(worker_for_this_thread(server).backend.database(), config, segments[1]);
        if (!picture) {
            send_error(res, 404, QStringLiteral("Not Found"));
            return;
        }
        // A stored name never gets other bytes: a new upload gets a new name.
        res.set_header("Cache-Control", "public, max-age=31536000, immutable");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(picture->bytes.toStdString(), picture->content_type.toStdString());
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[SERVER] GET %1 failed: %2")
                     .arg(logged_path(req), QString::fromUtf8(e.what())));
        send_error(res, 500, QStringLiteral("The server could not complete the request; it has been logged."));
    }
}

InventoryServer::InventoryServer(ServerConfig config, const TlsFiles &tls)
    : m_config(std::move(config)), m_impl(std::make_unique<Impl>())
{
    QDir().mkpath(m_config.data_dir);
    {
        Database db(m_config.database_url);
        init_db(db);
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
    add_auth_routes(m_impl->table);
    add_inventory_routes(m_impl->table);
    add_sync_routes(m_impl->table);
    add_session_routes(m_impl->table);
    add_media_routes(m_impl->table);

    if (!tls.cert.isEmpty())
        m_http = std::make_unique<httplib::SSLServer>(tls.cert.toLocal8Bit().constData(),
                                                      tls.key.toLocal8Bit().constData());
    else
        m_http = std::make_unique<httplib::Server>();
    if (!m_http->is_valid())
        throw std::runtime_error("the TLS certificate or key could not be loaded");
    m_http->set_tcp_nodelay(true);
    m_http->set_payload_max_length(static_cast<size_t>(m_config.max_body_bytes));
    const auto handler = [this](const httplib::Request &req, httplib::Response &res) {
        m_impl->dispatch(this, req, res);
    };
    // Pictures are files, not JSON: served here, ahead of the routes.
    m_http->Get("/images/.*", [this](const httplib::Request &req, httplib::Response &res) {
        m_impl->serve_picture(this, req, res);
    });
    for (const char *pattern : {".*"}) {
        m_http->Get(pattern, handler);
        m_http->Post(pattern, handler);
        m_http->Put(pattern, handler);
        m_http->Patch(pattern, handler);
        m_http->Delete(pattern, handler);
    }
    // The access log: no query values (search texts), no tokens. The logger
    // runs on the thread that handled the request, after it.
    m_http->set_pre_routing_handler([](const httplib::Request &, httplib::Response &) {
        request_clock().start();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    m_http->set_logger([](const httplib::Request &req, const httplib::Response &res) {
        const qint64 ms = request_clock().isValid() ? request_clock().elapsed() : 0;
        log_line(QStringLiteral("[ACCESS] %1 %2 %3 %4ms")
                     .arg(QString::fromStdString(req.method), logged_path(req))
                     .arg(res.status)
                     .arg(ms));
    });
    m_http->set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty())
            send_error(res, res.status,
                       res.status == 413 ? QStringLiteral("The request body is too large.")
                                         : QStringLiteral("The request could not be handled (HTTP %1).").arg(res.status));
    });
}

InventoryServer::~InventoryServer()
{
    stop();
}

int InventoryServer::bind(const QString &host, int port)
{
    const std::string h = host.toStdString();
    if (port == 0)
        return m_http->bind_to_any_port(h);
    return m_http->bind_to_port(h, port) ? port : -1;
}

void InventoryServer::serve()
{
    m_http->listen_after_bind();
}

void InventoryServer::stop()
{
    if (m_http)
        m_http->stop();
}

bool InventoryServer::is_running() const
{
    return m_http && m_http->is_running();
}

} // namespace torva::server
