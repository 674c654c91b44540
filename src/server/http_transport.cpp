/*
 * Serves HTTP/1.1 over plain TCP or TLS with Boost.Asio and Beast: one thread runs the io_context
 * and does all socket work, and a worker pool runs the admit and respond callbacks. Each accepted
 * socket becomes a Connection that loops through a fixed order: read the head, ask admit on a
 * worker, read the body within the limit admit chose when there is one, run respond on a worker,
 * write the answer, then read the next head or close. Impl holds what the connections share: the
 * limits, the callbacks, the connection map and the per-address counts, which only the I/O thread
 * changes. bind() must succeed before serve(), which runs until stop() posts begin_stop and the
 * work guard is released once every connection has left the map.
 */
#include "server/http_transport.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <QElapsedTimer>

#include <atomic>
#include <limits>
#include <mutex>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <sys/resource.h>

namespace torva::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The detail text is pasted into the JSON unescaped, so callers pass fixed text with no quotes or
// backslashes.
HttpResponse plain_error(int status, const char *detail)
{
    HttpResponse r;
    r.status = status;
    r.body = QByteArray("{\"detail\":\"") + detail + "\"}";
    return r;
}

// Room for many idle connections: the soft limit on open files is often
// 1,024, far below what the hard limit allows.
void raise_open_file_limit()
{
    rlimit lim{};
    // Only the soft limit moves, up to the hard one; any failure of either call leaves the limit
    // as it was and is not reported.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Lets Impl keep plain and TLS connections, which are different template types, in one map and
// shut them down alike.
class ConnectionBase {
public:
    virtual ~ConnectionBase() = default;
    // Called on the I/O thread when the transport stops.
    virtual void shut_down() = 0;
};

} // namespace

struct HttpTransport::Impl {
    TransportLimits limits;
    Admit admit;
    Log log;
    // Concurrency hint 1: the only thread that runs this context is the one inside serve().
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    // Set only when a certificate file was given; start_connection picks the TLS connection type
    // by whether this is set.
    std::optional<asio::ssl::context> tls;
    // Created at the start of serve() and joined and dropped at its end.
    std::unique_ptr<asio::thread_pool> workers;
    // Keeps io.run() from returning while nothing is pending; finish_if_done resets it once
    // stopping is set and no connection is left in the map.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::atomic<bool> running{false};
    // Set once by stop() and never cleared here, so calling serve() after stop() returns at once.
    std::atomic<bool> stopping{false};
    // Raised in start_connection and lowered when a connection's closure runs. It is atomic so
    // that open_connections() can read it from any thread.
    std::atomic<int> connection_count{0};

    // I/O thread only. A connection leaves this map a little after it is
    // gone (its destructor posts that), so entries are held weakly.
    std::map<ConnectionBase *, std::weak_ptr<ConnectionBase>> connections;
    // Open connections for each peer address. An entry is removed when it reaches zero, so the map
    // holds only addresses that have connections now.
    std::unordered_map<std::string, int> per_address;

    void accept();
    void start_connection(tcp::socket socket);
    // Runs from the post in a Connection's destructor. The map entry is erased only if it has
    // expired; if a new connection got the same pointer meanwhile, insert_or_assign gave it a live
    // entry, and that entry stays.
    void on_connection_closed(ConnectionBase *c, const std::string &address)
    {
        if (auto it = connections.find(c); it != connections.end() && it->second.expired())
            connections.erase(it);
        if (auto it = per_address.find(address); it != per_address.end() && --it->second <= 0)
            per_address.erase(it);
        --connection_count;
        finish_if_done();
    }
    // Releasing the guard lets io.run() return once the handlers already queued have run. This is
    // checked after each closure and once in begin_stop.
    void finish_if_done()
    {
        if (stopping && connections.empty())
            guard.reset();
    }
    void begin_stop()
    {
        beast::error_code ignored;
        // A pending async_accept completes with operation_aborted, and accept() does not arm
        // another one.
        acceptor.close(ignored);
        // Copy: shutting a connection down may remove it from the map.
        std::vector<std::shared_ptr<ConnectionBase>> open;
        // Entries whose connection is already destroyed but not yet erased fail to lock and are
        // skipped.
        for (const auto &[key, weak] : connections)
            if (std::shared_ptr<ConnectionBase> c = weak.lock())
                open.push_back(std::move(c));
        for (const std::shared_ptr<ConnectionBase> &c : open)
            c->shut_down();
        // Covers a stop with no connections open, where no closure would ever call this.
        finish_if_done();
    }
};

namespace {

// One per accepted socket. Every async handler holds a shared_ptr to the connection, so it lives
// until the last handler drops that pointer. States: Waiting for a handshake or head, Body,
// Working on a worker, Writing, Closed.
template <class Stream>
class Connection final : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(HttpTransport::Impl &owner, Stream stream, std::string address, std::string local_address,
               int local_port)
        : m_owner(owner), m_stream(std::move(stream)), m_address(std::move(address)),
          m_local_address(std::move(local_address)), m_local_port(local_port)
    {
    }

    // The address is moved into the posted task because the members go away once the destructor
    // ends.
    ~Connection() override
    {
        // The last reference may go on a worker thread; the books are kept
        // on the I/O thread.
        asio::post(m_owner.io, [owner = &m_owner, key = static_cast<ConnectionBase *>(this),
                                address = std::move(m_address)] { owner->on_connection_closed(key, address); });
    }

    // Must be called on a connection already owned by a shared_ptr, since weak_from_this needs
    // that ownership. Both branches leave an async operation pending, which keeps the object
    // alive.
    void start()
    {
        // A new connection may sit where a closed one did before its entry went.
        m_owner.connections.insert_or_assign(static_cast<ConnectionBase *>(this), this->weak_from_this());
        if constexpr (is_tls) {
            // One deadline is started for the handshake and the first head together. With the
            // default 10 s, a handshake that takes 4 s leaves 6 s for the head.
            lowest().expires_after(m_owner.limits.head_deadline);
            m_state = State::Waiting;
            m_stream.async_handshake(asio::ssl::stream_base::server,
                                     [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec)
                                             return self->close();
                                         // The handshake's deadline covers the first head too.
                                         self->read_head(std::nullopt);
                                     });
        } else {
            // A plain connection starts the head deadline now.
            read_head(m_owner.limits.head_deadline);
        }
    }

    void shut_down() override
    {
        // For Working or Writing, m_closing makes write() send Connection: close and makes
        // on_written() close instead of reading another head.
        m_closing = true;
        // A request being handled or answered finishes; one still arriving
        // (or none at all) is not waited for.
        if (m_state == State::Waiting || m_state == State::Body)
            close();
    }

private:
    static constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;
    enum class State { Waiting, Body, Working, Writing, Closed };

    // The tcp_stream under either stream type. Its expires_after gives every later async operation
    // one deadline, and a missed deadline arrives as beast::error::timeout.
    beast::tcp_stream &lowest() { return beast::get_lowest_layer(m_stream); }

    void close()
    {
        // Closed makes this idempotent. Closing the socket cancels pending operations, and their
        // handlers then find the state Closed.
        if (m_state == State::Closed)
            return;
        m_state = State::Closed;
        beast::error_code ignored;
        // A TLS close_notify could wait on the peer: the socket just closes.
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    // After an answer sent without reading the body: closing with unread
    // bytes would reset the connection and could lose the answer, so stop
    // sending and discard what still arrives, briefly.
    void close_after_draining()
    {
        // Sending is shut first so the peer sees the answer end. The 2 s deadline bounds the whole
        // drain.
        if (m_state == State::Closed)
            return;
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        lowest().expires_after(std::chrono::seconds(2));
        drain(0);
    }

    void drain(std::size_t so_far)
    {
        // so_far counts bytes before the latest read, so up to one more 16 KiB read may arrive.
        // For example, at 1,040,000 bytes one more read is made, and at 1,056,384 the connection
        // closes.
        if (so_far > 1024 * 1024)
            return close();
        // Only the first call allocates; later calls keep the same 16 KiB.
        m_drain.resize(16 * 1024);
        lowest().async_read_some(asio::buffer(m_drain),
                                 [self = this->shared_from_this(), so_far](beast::error_code ec, std::size_t n) {
                                     if (ec)
                                         return self->close();
                                     self->drain(so_far + n);
                                 });
    }

    // The whole head within `deadline`, counted from now (not per byte);
    // none: the deadline already running still holds.
    void read_head(std::optional<std::chrono::milliseconds> deadline)
    {
        if (m_closing)
            return close();
        m_state = State::Waiting;
        // Per-request state is reset. m_buffer is kept, so bytes already received past the
        // previous message (a pipelined request) are parsed as the next head.
        m_request = HttpRequest{};
        // A Beast parser reads one message only, so each request gets a fresh one.
        m_head.emplace();
        m_head->header_limit(static_cast<std::uint32_t>(m_owner.limits.max_head_bytes));
        // The route decides the body's limit once the head is read.
        m_head->body_limit((std::numeric_limits<std::uint64_t>::max)());
        if (deadline)
            lowest().expires_after(*deadline);
        http::async_read_header(m_stream, m_buffer, *m_head,
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_head(ec);
                                });
    }

    void on_head(beast::error_code ec)
    {
        // End of stream between requests, a deadline, a cancel from close(), or a connection
        // already closed: there is nobody to answer, so the connection just closes.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted
            || m_state == State::Closed)
            return close();
        if (ec) {
            // Unreadable or oversized head: say so once, then hang up.
            const bool too_big = ec == http::error::header_limit;
            return answer_and_close(too_big ? plain_error(431, "The request head is too large.")
                                            : plain_error(400, "The request could not be read."));
        }
        // Times the exchange from the parsed head to the written answer, for the log.
        m_clock.start();
        const auto &head = m_head->get();
        m_request = HttpRequest{};
        m_request.method = std::string(head.method_string());
        m_request.target = std::string(head.target());
        for (const auto &field : head)
            m_request.headers.append({QByteArray::fromStdString(std::string(field.name_string())).toLower(),
                                      QByteArray::fromStdString(std::string(field.value()))});
        m_request.remote_address = QString::fromStdString(m_address);
        m_request.local_address = QString::fromStdString(m_local_address);
        m_request.local_port = m_local_port;
        m_request.tls = is_tls;
        // m_served counts answered heads. With a limit of 1,000, request 1 gives 1 < 1000 and
        // stays open, while request 1,000 gives 1000 < 1000, which is false, so it goes out with
        // Connection: close.
        m_keep_alive = head.keep_alive() && ++m_served < m_owner.limits.max_requests_per_connection;

        const auto encoding = head[http::field::content_encoding];
        // Any Content-Encoding other than identity, in any case, is refused before admit sees the
        // head.
        if (!encoding.empty() && !beast::iequals(encoding, "identity"))
            return answer_and_close(plain_error(415, "Compressed request bodies are not taken."));
        // An absent Content-Length or a Content-Length of 0 counts as no body. Chunked counts as a
        // body even if it turns out empty.
        const bool has_body = m_head->chunked() || m_head->content_length().value_or(0) > 0;
        const bool expects_continue = beast::iequals(head[http::field::expect], "100-continue");
        // Working keeps shut_down from closing the connection while the worker has it.
        m_state = State::Working;
        // admit and respond run on a worker and may change m_request. The I/O thread does not
        // touch it while the state is Working, and every result comes back through back_on_io.
        asio::post(*m_owner.workers, [self = this->shared_from_this(), has_body, expects_continue] {
            // The head decides first: nothing of the body is read for a
            // request the service turns down.
            Admission admission = self->m_owner.admit(self->m_request);
            if (auto *answer = std::get_if<HttpResponse>(&admission)) {
                HttpResponse r = std::move(*answer);
                return self->back_on_io([self, r = std::move(r)]() mutable {
                    self->answer_and_close(std::move(r));
                });
            }
            Admitted admitted = std::move(std::get<Admitted>(admission));
            if (!has_body) {
                // With no body, respond runs right here on the same worker, with the head-only
                // request.
                HttpResponse r = admitted.respond(self->m_request);
                return self->back_on_io([self, r = std::move(r)]() mutable { self->write(std::move(r)); });
            }
            // Reading the body touches the stream, so it starts back on the I/O thread.
            self->back_on_io([self, admitted = std::move(admitted), expects_continue]() mutable {
                self->read_body(std::move(admitted), expects_continue);
            });
        });
    }

    // Posts to io: the only way worker code reaches the stream or the state.
    template <class F>
    void back_on_io(F &&f)
    {
        asio::post(m_owner.io, std::forward<F>(f));
    }

    void read_body(Admitted admitted, bool expects_continue)
    {
        if (m_state == State::Closed)
            return;
        const auto length = m_head->content_length();
        // A declared length over the limit gets 413 before any body byte is read; for example,
        // max_body 1000 with Content-Length 5000. A chunked body has no declared length, so
        // body_limit stops it while it is read.
        if (length && *length > static_cast<std::uint64_t>(admitted.max_body))
            return answer_and_close(too_large(admitted.max_body));
        m_state = State::Body;
        m_admitted = std::move(admitted);
        // Beast's converting constructor carries the parsed head into a string_body parser, which
        // goes on with the same message. m_head is left moved-from.
        m_body.emplace(std::move(*m_head));
        m_body->body_limit(static_cast<std::uint64_t>(m_admitted.max_body));
        // One deadline for the whole body, not per read.
        lowest().expires_after(m_owner.limits.body_deadline);
        if (expects_continue) {
            // The interim answer is sent only when the client asked for it and the route admitted
            // the request. Keeping it in a member keeps it alive until async_write ends.
            m_continue = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            http::async_write(m_stream, *m_continue,
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec)
                                      return self->close();
                                  self->read_rest_of_body();
                              });
            return;
        }
        read_rest_of_body();
    }

    void read_rest_of_body()
    {
        http::async_read(m_stream, m_buffer, *m_body,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->on_body(ec);
                         });
    }

    // Keeps plain_error's 413 status but names the limit in the body.
    static HttpResponse too_large(qint64 limit)
    {
        HttpResponse r = plain_error(413, "The request body is too large.");
        r.body = QByteArray("{\"detail\":\"The request body is too large: at most ") + QByteArray::number(limit)
                 + " bytes are taken here.\"}";
        return r;
    }

    void on_body(beast::error_code ec)
    {
        if (m_state == State::Closed)
            return;
        // The body passed the route's limit while it was read.
        if (ec == http::error::body_limit)
            return answer_and_close(too_large(m_admitted.max_body));
        if (ec)
            return close(); // cut, timed out or malformed: nobody is left to answer
        // The parser is dropped once its body has been copied out.
        m_request.body = QByteArray::fromStdString(m_body->get().body());
        m_body.reset();
        m_state = State::Working;
        asio::post(*m_owner.workers, [self = this->shared_from_this()] {
            HttpResponse r = self->m_admitted.respond(self->m_request);
            self->back_on_io([self, r = std::move(r)]() mutable { self->write(std::move(r)); });
        });
    }

    // m_unread_body makes on_written drain the input instead of closing at once. The "-" method
    // still lets on_written log an answer sent before any head was parsed.
    void answer_and_close(HttpResponse r)
    {
        m_keep_alive = false;
        m_unread_body = true;
        if (m_request.method.empty())
            m_request.method = "-";
        write(std::move(r));
    }

    void write(HttpResponse r)
    {
        if (m_state == State::Closed)
            return;
        if (m_closing)
            m_keep_alive = false;
        m_state = State::Writing;
        // The message is shared with the write handler, which keeps it alive until the write ends.
        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(11);
        res->result(static_cast<unsigned>(r.status));
        if (!r.content_type.isEmpty())
            res->set(http::field::content_type, r.content_type.toStdString());
        // Beast's set replaces a field of the same name, so a name repeated in r.headers keeps
        // only its last value.
        for (const auto &[name, value] : r.headers)
            res->set(name.toStdString(), value.toStdString());
        res->body() = r.body.toStdString();
        res->keep_alive(m_keep_alive);
        // Sets Content-Length from the body.
        res->prepare_payload();
        const int status = r.status;
        lowest().expires_after(m_owner.limits.write_deadline);
        http::async_write(m_stream, *res,
                          [self = this->shared_from_this(), res, status](beast::error_code ec, std::size_t) {
                              self->on_written(ec, status);
                          });
    }

    void on_written(beast::error_code ec, int status)
    {
        // The log callback is called here, on the I/O thread, after the answer was written or
        // failed. The time is 0 when no head was timed.
        if (m_owner.log && !m_request.method.empty())
            m_owner.log(m_request, status, m_clock.isValid() ? m_clock.elapsed() : 0);
        m_clock.invalidate();
        // Only answer_and_close sets m_unread_body, and it also clears keep-alive, so this path
        // always ends the connection.
        if (!ec && m_unread_body)
            return close_after_draining();
        if (ec || !m_keep_alive || m_closing)
            return close();
        // The idle deadline covers both the wait for the next head and the reading of it.
        read_head(m_owner.limits.idle_deadline);
    }

    HttpTransport::Impl &m_owner;
    Stream m_stream;
    std::string m_address;
    std::string m_local_address;
    int m_local_port = 0;
    beast::flat_buffer m_buffer;
    // Parses the head only; it is moved into m_body when a body follows.
    std::optional<http::request_parser<http::empty_body>> m_head;
    std::optional<http::request_parser<http::string_body>> m_body;
    std::shared_ptr<http::response<http::empty_body>> m_continue;
    HttpRequest m_request;
    Admitted m_admitted;
    QElapsedTimer m_clock;
    State m_state = State::Waiting;
    bool m_keep_alive = false;
    bool m_closing = false;
    bool m_unread_body = false;
    // Requests counted on this connection, for max_requests_per_connection.
    int m_served = 0;
    std::vector<char> m_drain;
};

} // namespace

void HttpTransport::Impl::accept()
{
    // The next accept is armed only after the current socket is handed on, so accepting runs one
    // socket at a time.
    acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
        // An error other than cancel can still arrive after begin_stop closed the acceptor;
        // is_open catches that too.
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            return;
        if (!ec) {
            start_connection(std::move(socket));
            return accept();
        }
        // Out of file descriptors, say: try again shortly rather than spin.
        auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
        timer->async_wait([this, timer](beast::error_code) {
            if (acceptor.is_open())
                accept();
        });
    });
}

void HttpTransport::Impl::start_connection(tcp::socket socket)
{
    beast::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    const tcp::endpoint local = socket.local_endpoint(ec);
    // A peer gone before its endpoints could be read is dropped unannounced; the socket closes
    // when it goes out of scope.
    if (ec)
        return;
    std::string address = peer.address().to_string();
    // Over a cap the connection is closed at once: it costs nothing to refuse.
    const bool capped = !limits.uncapped || !limits.uncapped(QString::fromStdString(address));
    // With no uncapped function set, every address is capped. With the default of 100, the 101st
    // concurrent connection from one address is closed at once.
    if (connection_count >= limits.max_connections
        || (capped && per_address[address] >= limits.max_connections_per_address)) {
        // The [] lookup above may have created a zero entry, which is removed again so that
        // refused addresses leave nothing behind.
        if (per_address[address] == 0)
            per_address.erase(address);
        socket.close(ec);
        return;
    }
    ++per_address[address];
    ++connection_count;
    // Turns off Nagle's algorithm, so small answers are sent without delay; a failure is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
        auto c = std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
            *this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), address,
            local.address().to_string(), local.port());
        // The local shared_ptr may go; the handshake or head read started by start() holds the
        // connection.
        c->start();
    } else {
        auto c = std::make_shared<Connection<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)),
                                                                 address, local.address().to_string(),
                                                                 local.port());
        c->start();
    }
}

HttpTransport::HttpTransport(TransportLimits limits, Admit admit, Log log, const QString &cert_file,
                             const QString &key_file)
    : m(std::make_unique<Impl>())
{
    m->limits = std::move(limits);
    m->admit = std::move(admit);
    m->log = std::move(log);
    if (!cert_file.isEmpty()) {
        m->tls.emplace(asio::ssl::context::tls_server);
        try {
            m->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
                                | asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
            // The OpenSSL call sets TLS 1.2 as the lowest protocol version, on top of the SSLv2
            // and SSLv3 options above.
            SSL_CTX_set_min_proto_version(m->tls->native_handle(), TLS1_2_VERSION);
            m->tls->use_certificate_chain_file(cert_file.toStdString());
            m->tls->use_private_key_file(key_file.toStdString(), asio::ssl::context::pem);
        } catch (const boost::system::system_error &) {
            // The system error's detail is dropped; only this message reaches the caller.
            throw std::runtime_error("the TLS certificate or key could not be loaded");
        }
    }
}

HttpTransport::~HttpTransport()
{
    // stop() only posts begin_stop to io; it does not wait for serve() to return.
    stop();
}

int HttpTransport::bind(const QString &host, int port, QString *error)
{
    beast::error_code ec;
    // A literal IP address is used as given. Anything else is resolved by name, and the first
    // result is taken.
    const asio::ip::address address = asio::ip::make_address(host.toStdString(), ec);
    tcp::endpoint endpoint;
    if (!ec) {
        endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolver(m->io);
        const auto results = resolver.resolve(host.toStdString(), std::to_string(port), ec);
        if (ec || results.empty()) {
            if (error)
                *error = QStringLiteral("cannot resolve %1").arg(host);
            return -1;
        }
        endpoint = results.begin()->endpoint();
    }
    // The acceptor is opened for the endpoint's protocol, IPv4 or IPv6.
    m->acceptor.open(endpoint.protocol(), ec);
    // Address reuse lets a restarted server bind past connections in
    // TIME_WAIT; it never lets two listeners share the port (no SO_REUSEPORT).
    if (!ec)
        m->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        m->acceptor.bind(endpoint, ec);
    // max_listen_connections asks for the system's largest backlog.
    if (!ec)
        m->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        if (error)
            *error = QString::fromStdString(ec.message());
        beast::error_code ignored;
        // Closing on failure lets a later bind() open the acceptor again.
        m->acceptor.close(ignored);
        return -1;
    }
    // With port 0 the system picks a port, and this reads it back.
    return m->acceptor.local_endpoint().port();
}

void HttpTransport::serve()
{
    // Without a successful bind(), or after stop(), this returns at once.
    if (!m->acceptor.is_open() || m->stopping)
        return;
    // The process's limit is changed, not just this transport's.
    raise_open_file_limit();
    // A worker_threads value below 1 is treated as 1.
    m->workers = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, m->limits.worker_threads)));
    m->guard.emplace(m->io.get_executor());
    m->running = true;
    // Runs on the calling thread, which becomes the I/O thread until run() returns.
    m->accept();
    m->io.run();
    // Every connection is closed; handlers still queued have nothing to answer.
    m->workers->join();
    m->workers.reset();
    m->running = false;
}

void HttpTransport::stop()
{
    // exchange makes a second call a no-op; posting to io is allowed from any thread.
    if (m->stopping.exchange(true))
        return;
    // Runs inside serve(), now or as soon as it starts.
    asio::post(m->io, [impl = m.get()] { impl->begin_stop(); });
}

bool HttpTransport::is_running() const
{
    // False as soon as stop() is called, even while serve() is still finishing.
    return m->running && !m->stopping;
}

int HttpTransport::open_connections() const
{
    // A connection still counts until its posted closure has run on the I/O thread, so this can
    // lag its closing.
    return m->connection_count;
}

} // namespace torva::server
