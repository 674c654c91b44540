/*
 * Runs HTTP and HTTPS requests through libcurl. Each thread keeps one easy handle for all its
 * calls, and every handle attaches to one process-wide share handle that holds DNS answers and TLS
 * sessions. send() wraps the thread's handle in a Transfer, which resets its options on entry and
 * on exit. It sets options from the HttpRequest and routes the body through write_body into a
 * buffer or sink under a byte cap, and the headers through write_header. It then turns curl
 * failures into NetworkError or its subclasses. Cancellation comes from a thread-local flag that
 * CancelScope installs, and per-origin CA bundles live in a mutex-guarded map.
 */
#include "data/net/http_client.h"

#include "core/config.h"

#include <QHash>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <utility>

namespace torva {

namespace {

// Redirects followed per request; one more makes curl fail the transfer instead of returning the
// redirect.
constexpr long kMaxRedirects = 5;
// Caps only the connect phase: a 20000 ms request gets 10000 ms to connect, and a 3000 ms request
// keeps 3000.
constexpr int kMaxConnectTimeoutMs = 10000;

// DNS answers and TLS sessions only: libcurl cannot share one connection
// cache between threads that run transfers at the same time.
std::array<std::mutex, CURL_LOCK_DATA_LAST> g_share_locks;

// One mutex per kind of shared data, indexed by the curl_lock_data value. Shared and exclusive
// access are not told apart, so every access locks exclusively.
void share_lock(CURL *, curl_lock_data data, curl_lock_access, void *)
{
    g_share_locks[static_cast<size_t>(data)].lock();
}

void share_unlock(CURL *, curl_lock_data data, void *)
{
    g_share_locks[static_cast<size_t>(data)].unlock();
}

// Lives for the whole process on purpose: thread-local handles attached to it
// may be cleaned up after static destructors have run.
CURLSH *share_handle()
{
    // Built once even when threads race, through static local initialisation. If curl_share_init
    // fails, the null is kept and send() runs without sharing.
    static CURLSH *share = [] {
        curl_init_once();
        CURLSH *sh = curl_share_init();
        if (sh) {
            curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, share_lock);
            curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, share_unlock);
            curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        return sh;
    }();
    return share;
}

// Its destructor runs when the thread ends, closing that thread's handle and the connections it
// kept open.
struct ThreadHandle {
    CURL *easy = nullptr;
    ~ThreadHandle()
    {
        if (easy)
            curl_easy_cleanup(easy);
    }
};

// Creates the handle on first use in each thread. After a failed creation easy stays null, so the
// next call tries again.
CURL *thread_handle()
{
    thread_local ThreadHandle handle;
    if (!handle.easy) {
        curl_init_once();
        handle.easy = curl_easy_init();
        if (!handle.easy)
            throw NetworkError(CURLE_FAILED_INIT, "Could not create a curl handle");
    }
    return handle.easy;
}

// Everything one transfer hands to curl; options are reset afterwards so no
// pointer into this frame outlives it, while the connections stay open.
struct Transfer {
    CURL *easy;
    curl_slist *headers = nullptr;
    curl_mime *mime = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    // curl_easy_reset clears options left by the previous transfer but keeps the handle's live
    // connections and caches.
    explicit Transfer(CURL *h) : easy(h) { curl_easy_reset(easy); }
    ~Transfer()
    {
        // Reset comes before freeing, so the handle holds no pointer to a freed header list or
        // mime body.
        curl_easy_reset(easy);
        curl_slist_free_all(headers);
        curl_mime_free(mime);
    }
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;

    // On failure curl_slist_append returns null and leaves the old list intact. headers changes
    // only on success, so the destructor still frees everything built so far.
    void add_header(const QByteArray &line)
    {
        curl_slist *next = curl_slist_append(headers, line.constData());
        if (!next)
            throw NetworkError(CURLE_OUT_OF_MEMORY, "Could not add a request header");
        headers = next;
    }
};

// Where the decoded body goes, and how much of it is allowed.
struct BodyTarget {
    QByteArray *buffer = nullptr;
    const BodySink *sink = nullptr;
    // Clamped to at least 0 by send(). With 0, any body chunk sets too_large.
    qint64 limit = 0;
    qint64 received = 0;
    bool too_large = false;
    std::exception_ptr failure; // thrown by the sink; rethrown after the transfer
};

// Called for each decoded chunk. With limit 16777216, received 16777000 and a 300-byte chunk, 216
// bytes are left, which is less than 300, so the transfer stops before anything is stored.
size_t write_body(char *data, size_t size, size_t count, void *user)
{
    const size_t n = size * count;
    auto *target = static_cast<BodyTarget *>(user);
    // Returning less than n aborts the transfer; received never passes limit.
    if (static_cast<quint64>(target->limit - target->received) < n) {
        target->too_large = true;
        return 0;
    }
    target->received += static_cast<qint64>(n);
    // The sink is used when the std::function holds a target; otherwise bytes go to the response
    // buffer.
    try {
        if (*target->sink)
            (*target->sink)(data, static_cast<qsizetype>(n));
        else
            target->buffer->append(data, static_cast<qsizetype>(n));
    } catch (...) {
        // An exception must not unwind through curl's C frames, so it is stored, and returning 0
        // makes curl stop with a write error.
        target->failure = std::current_exception();
        return 0;
    }
    return n;
}

// Picks the largest unit that divides evenly: 16777216 gives "16 MiB", 2048 gives "2 KiB", 1536
// and 0 give "1536 bytes" and "0 bytes".
QString size_text(qint64 bytes)
{
    constexpr qint64 kib = 1024;
    if (bytes > 0 && bytes % (kib * kib) == 0)
        return QStringLiteral("%1 MiB").arg(bytes / (kib * kib));
    if (bytes > 0 && bytes % kib == 0)
        return QStringLiteral("%1 KiB").arg(bytes / kib);
    return QStringLiteral("%1 bytes").arg(bytes);
}

// curl calls this once per header line, including the status line and the blank line that ends the
// block. The blank line trims to empty and has no colon, so it is skipped, and so is a line with
// an empty name.
size_t write_header(char *data, size_t size, size_t count, void *user)
{
    const size_t n = size * count;
    try {
        auto *headers = static_cast<HeaderList *>(user);
        const QByteArray line = QByteArray(data, static_cast<qsizetype>(n)).trimmed();
        if (line.startsWith("HTTP/")) {
            headers->clear(); // a new response (redirect or 100 Continue) begins
        } else {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                headers->append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
    } catch (...) {
        // Returning 0 makes curl abort the transfer.
        return 0;
    }
    return n;
}

// curl refuses spaces and raw non-ASCII bytes in an address.
QByteArray encoded_url(const QString &url)
{
    const QByteArray bytes = url.toUtf8();
    const bool plain = std::all_of(bytes.begin(), bytes.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f;
    });
    if (plain)
        return bytes;
    return QUrl(url, QUrl::TolerantMode).toEncoded();
}

// Names compare case-insensitively, so "expect" in the request also counts as "Expect".
bool has_header(const HeaderList &headers, const QByteArray &name)
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

// "https://host:443": how trust_ca_for() names the servers it covers.
QString origin_of(const QString &url)
{
    const QUrl u(url, QUrl::TolerantMode);
    const QString scheme = u.scheme().toLower();
    const int port = u.port(scheme == QLatin1String("https") ? 443 : 80);
    return scheme + QStringLiteral("://") + u.host().toLower() + QLatin1Char(':') + QString::number(port);
}

// Guards g_trusted_ca; trust_ca_for() writes it and trusted_ca_for() reads it from any thread.
std::mutex g_trust_lock;
QHash<QString, QString> g_trusted_ca; // origin -> CA bundle

QString trusted_ca_for(const QString &url)
{
    std::lock_guard lock(g_trust_lock);
    // While no bundle is registered, the URL is not parsed at all.
    if (g_trusted_ca.isEmpty())
        return QString();
    return g_trusted_ca.value(origin_of(url));
}

// The flag of the innermost CancelScope on this thread; null outside any scope.
thread_local CancelFlag t_cancel;

// A null flag means the transfer cannot be cancelled.
bool raised(const CancelFlag &flag) { return flag && flag->load(); }

// libcurl asks this about once a second even while the peer is silent.
int stop_when_cancelled(void *flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<const std::atomic<bool> *>(flag)->load() ? 1 : 0;
}

const char *const kCancelledText = "The wait for the answer was cancelled";

} // namespace

// Keyed by origin, so every path on the same scheme, host and port uses the bundle; a second call
// for the origin replaces the first.
void trust_ca_for(const QString &base_url, const QString &ca_file)
{
    std::lock_guard lock(g_trust_lock);
    if (ca_file.isEmpty())
        g_trusted_ca.remove(origin_of(base_url));
    else
        g_trusted_ca.insert(origin_of(base_url), ca_file);
}

// The replaced flag is kept and put back by the destructor, so nested scopes unwind in order.
// While the inner scope lives, the outer flag is not consulted.
CancelScope::CancelScope(CancelFlag flag) : m_previous(std::exchange(t_cancel, std::move(flag))) {}

CancelScope::~CancelScope() { t_cancel = std::move(m_previous); }

void curl_init_once()
{
    static std::once_flag once;
    // call_once runs curl_global_init a single time even when threads race; its result is not
    // checked.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// With duplicate names, later headers are never returned.
QByteArray HttpResponse::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

NetworkError::NetworkError(int curl_code, const std::string &message)
    : std::runtime_error(message), m_curl_code(curl_code)
{
}

bool NetworkError::timed_out() const { return m_curl_code == CURLE_OPERATION_TIMEDOUT; }

bool NetworkError::cancelled() const { return m_curl_code == CURLE_ABORTED_BY_CALLBACK; }

// The message carries the URL with user info, query and fragment removed, and the limit in
// size_text form.
BodyTooLargeError::BodyTooLargeError(qint64 limit, const QString &url)
    : NetworkError(CURLE_FILESIZE_EXCEEDED,
                   QStringLiteral("The answer from %1 is larger than %2; the download was stopped")
                       .arg(redact_url(url), size_text(limit))
                       .toStdString()),
      m_limit(limit)
{
}

HttpStatusError::HttpStatusError(int status, const QString &url, const QByteArray &body)
    : std::runtime_error(QStringLiteral("HTTP %1 from %2").arg(status).arg(redact_url(url)).toStdString()),
      m_status(status), m_body(body)
{
}

// Redirect statuses and status 0 pass without throwing.
void raise_for_status(const HttpResponse &response)
{
    if (response.status >= 400)
        throw HttpStatusError(response.status, response.url, response.body);
}

// An address QUrl cannot parse, or a relative one, is cut at the first '?' and then the first '#':
// "/cards?key=a#top" gives "/cards".
QString redact_url(const QString &url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    if (!parsed.isValid() || parsed.isRelative())
        return url.section(QLatin1Char('?'), 0, 0).section(QLatin1Char('#'), 0, 0);
    return parsed.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

QString url_with_query(const QString &url, const QueryList &query)
{
    if (query.isEmpty())
        return url;
    QString base = url.section(QLatin1Char('#'), 0, 0);
    QString joined;
    for (const auto &[name, value] : query) {
        if (!joined.isEmpty())
            joined += QLatin1Char('&');
        joined += QString::fromLatin1(QUrl::toPercentEncoding(name)) + QLatin1Char('=') +
                  QString::fromLatin1(QUrl::toPercentEncoding(value));
    }
    if (!base.contains(QLatin1Char('?')))
        base += QLatin1Char('?');
    else if (!base.endsWith(QLatin1Char('?')) && !base.endsWith(QLatin1Char('&')))
        base += QLatin1Char('&');
    return base + joined;
}

// The default user agent is "TORVA/" followed by APP_VERSION.
HttpClient::HttpClient() : HttpClient(QByteArray("TORVA/") + APP_VERSION) {}

HttpClient::HttpClient(QByteArray user_agent) : m_user_agent(std::move(user_agent)) {}

// One instance per process, created on first call.
HttpClient &HttpClient::shared()
{
    static HttpClient client;
    return client;
}

HttpResponse HttpClient::send(const HttpRequest &request) const
{
    // The copied shared_ptr keeps the atomic alive while curl holds the raw pointer given as
    // XFERINFODATA.
    const CancelFlag cancel = t_cancel;
    // A flag raised before the call fails at once, with no connection made.
    if (raised(cancel))
        throw NetworkError(CURLE_ABORTED_BY_CALLBACK, kCancelledText);
    CURLSH *share = share_handle();
    // The Transfer's reset clears any options left on this thread's handle.
    Transfer t(thread_handle());
    CURL *h = t.easy;
    HttpResponse response;

    const QByteArray url = encoded_url(url_with_query(request.url, request.query));
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    if (share)
        curl_easy_setopt(h, CURLOPT_SHARE, share);
    // Stops libcurl from using signals, which multithreaded use requires.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // An empty string makes curl offer every encoding it supports and decode the answer, so
    // write_body and max_body_bytes see decoded bytes.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, m_user_agent.constData());
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The request's own bundle wins. Otherwise the bundle registered for request.url's origin is
    // used; the origins of redirect targets are not looked up.
    const QByteArray ca_file =
        (request.ca_file.isEmpty() ? trusted_ca_for(request.url) : request.ca_file).toLocal8Bit();
    if (!ca_file.isEmpty())
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.constData());
    // The progress callback is turned on only when a flag exists; NOPROGRESS 0 is what enables it.
    if (cancel) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stop_when_cancelled);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, cancel.get());
    }
    // A timeout of 0 or less sets neither limit and leaves curl's own defaults.
    if (request.timeout_ms > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::min(request.timeout_ms, kMaxConnectTimeoutMs)));
    }
    BodyTarget body;
    body.buffer = &response.body;
    body.sink = &request.body_sink;
    body.limit = std::max<qint64>(request.max_body_bytes, 0);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

    // Empty means GET; other names are upper-cased, so "put" is sent as "PUT".
    const QByteArray method = request.method.isEmpty() ? QByteArray("GET") : request.method.toUpper();
    // A multipart body takes precedence over request.body.
    if (!request.multipart.isEmpty()) {
        t.mime = curl_mime_init(h);
        if (!t.mime)
            throw NetworkError(CURLE_OUT_OF_MEMORY, "Could not build a multipart body");
        for (const auto &p : request.multipart) {
            curl_mimepart *part = curl_mime_addpart(t.mime);
            curl_mime_name(part, p.name.constData());
            curl_mime_data(part, p.data.constData(), static_cast<size_t>(p.data.size()));
            if (!p.filename.isEmpty())
                curl_mime_filename(part, p.filename.constData());
            if (!p.content_type.isEmpty())
                curl_mime_type(part, p.content_type.constData());
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, t.mime);
        // MIMEPOST sends POST; other methods such as PUT override only the verb.
        if (method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.constData());
    } else if (method == "HEAD") {
        // NOBODY makes a HEAD request and reads no body.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && request.body.isEmpty()) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "DELETE" && request.body.isEmpty()) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.constData());
    } else {
        // POST, PUT, PATCH always state a length, even when it is 0.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        // request.body is a const reference that outlives curl_easy_perform.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.constData());
        if (method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.constData());
    }

    // Servers here do not answer "100 Continue"; waiting for it costs a second.
    if (!has_header(request.headers, "Expect"))
        t.add_header("Expect:");
    // A header with an empty value becomes "Name:", which makes curl drop its own header of that
    // name.
    for (const auto &[name, value] : request.headers)
        t.add_header(value.isEmpty() ? name + ':' : name + ": " + value);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers);

    const CURLcode code = curl_easy_perform(h);
    char *effective = nullptr;
    // After followed redirects this is the last address asked.
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective ? QString::fromUtf8(effective) : request.url;
    // A sink exception or the size cap makes curl report a write error. They are checked first so
    // the real cause is what gets thrown.
    if (body.failure)
        std::rethrow_exception(body.failure);
    if (body.too_large)
        throw BodyTooLargeError(body.limit, response.url);
    // Only an abort while the flag is raised counts as cancellation, with a fixed message.
    if (code == CURLE_ABORTED_BY_CALLBACK && raised(cancel))
        throw NetworkError(code, kCancelledText);
    if (code != CURLE_OK) {
        // curl's error buffer is preferred because it names the specific failure; the generic code
        // text is the fallback.
        const std::string message = t.error[0] ? std::string(t.error) : std::string(curl_easy_strerror(code));
        throw NetworkError(static_cast<int>(code), message);
    }

    // The status of the last response; HTTP error statuses are returned, not thrown.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return response;
}

HttpResponse HttpClient::get(const QString &url, const QueryList &query, int timeout_ms) const
{
    HttpRequest request;
    request.url = url;
    request.query = query;
    request.timeout_ms = timeout_ms;
    return send(request);
}

HttpResponse HttpClient::get_ok(const QString &url, const QueryList &query, int timeout_ms) const
{
    HttpResponse response = get(url, query, timeout_ms);
    raise_for_status(response);
    return response;
}

} // namespace torva
