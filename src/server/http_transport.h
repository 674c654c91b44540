#pragma once

// The inventory server's HTTP/1.1 transport: event-driven, so thousands of
// idle or slow connections cost sockets and buffers, never a thread. Route
// handlers (blocking database work) run on a small pool of worker threads;
// reading and writing happen on one I/O thread.
//
// Every request has deadlines for its head and for its body (not per byte),
// a size limit the service chooses per route before the body is read, and
// the service may answer from the head alone (an unknown path, a missing
// sign-in) without reading the body at all.

#include "server/http_request.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace torva::server {

struct HttpResponse {
    int status = 200;
    QByteArray body;
    QByteArray content_type = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers; // besides type, length and connection

    void add_header(const QByteArray &name, const QByteArray &value) { headers.append({name, value}); }
};

// What the service makes of a request head: an answer sent at once (the
// body, if any, is never read and the connection closes), or the largest
// body it takes and what answers the whole request.
struct Admitted {
    qint64 max_body = 0;
    std::function<HttpResponse(const HttpRequest &)> respond;
};
using Admission = std::variant<HttpResponse, Admitted>;

struct TransportLimits {
    std::chrono::milliseconds head_deadline{10'000};     // TLS handshake, or waiting for and reading a head
    std::chrono::milliseconds idle_deadline{30'000};     // between requests on a kept-alive connection, head included
    std::chrono::milliseconds body_deadline{60'000};     // the whole body
    std::chrono::milliseconds write_deadline{60'000};    // the whole answer
    std::size_t max_head_bytes = 16 * 1024;
    int max_connections = 10'000;
    int max_connections_per_address = 100;
    int max_requests_per_connection = 1'000;
    int worker_threads = 8;
    // Proxies: every client behind one shares its address, so its connections are not capped.
    std::function<bool(const QString &address)> uncapped;
};

class HttpTransport {
public:
    // Both run on worker threads. `admit` sees the head (empty body) and may
    // fill in what the transport cannot know (the client behind a proxy);
    // `log` gets each finished exchange.
    using Admit = std::function<Admission(HttpRequest &)>;
    using Log = std::function<void(const HttpRequest &, int status, qint64 ms)>;

    // TLS when cert_file is not empty (PEM certificate chain and key; TLS 1.2
    // or newer). Throws std::runtime_error when they cannot be loaded.
    HttpTransport(TransportLimits limits, Admit admit, Log log, const QString &cert_file = QString(),
                  const QString &key_file = QString());
    ~HttpTransport();
    HttpTransport(const HttpTransport &) = delete;
    HttpTransport &operator=(const HttpTransport &) = delete;

    // Listens on host:port (0: any free port) without sharing the port with
    // another process; returns the port, or -1 with the reason in `error`.
    int bind(const QString &host, int port, QString *error = nullptr);
    // Serves until stop(): then closes idle and slow connections at once,
    // lets requests being handled finish, and returns.
    void serve();
    // Safe from any thread, before or during serve().
    void stop();
    bool is_running() const;
    // Connections open now; for tests and the benchmark.
    int open_connections() const;

    struct Impl; // the connections reach it; defined in the .cpp

private:
    std::unique_ptr<Impl> m;
};

} // namespace torva::server
