#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace torva {

using QueryList = QList<QPair<QString, QString>>;
using HeaderList = QList<QPair<QByteArray, QByteArray>>;

inline constexpr int kDefaultHttpTimeoutMs = 20000;
// Decoded bytes an answer may carry unless the request says otherwise.
inline constexpr qint64 kDefaultMaxBodyBytes = 16 * 1024 * 1024;

// Takes the body piece by piece as it arrives; an exception it throws ends
// the transfer and comes out of HttpClient::send.
using BodySink = std::function<void(const char *data, qsizetype size)>;

struct HttpRequest {
    struct Part {
        QByteArray name;
        QByteArray filename;     // empty: a plain form field
        QByteArray content_type; // empty: let curl choose
        QByteArray data;
    };

    QByteArray method = "GET";
    QString url;
    QueryList query;    // URL-encoded and appended to url
    HeaderList headers; // an empty value removes a header curl would add
    QByteArray body;
    int timeout_ms = kDefaultHttpTimeoutMs;
    QList<Part> multipart; // when not empty, sent as multipart/form-data instead of body
    // Counted after decoding (gzip, deflate), so a small compressed answer
    // cannot grow past it; a longer body fails with BodyTooLargeError.
    qint64 max_body_bytes = kDefaultMaxBodyBytes;
    BodySink body_sink; // when set, the body goes here and HttpResponse::body stays empty
    // A CA bundle to verify the peer with: a server whose certificate comes
    // from a private CA. Empty: the one trust_ca_for() gave the address's
    // origin, else the system's.
    QString ca_file;
};

struct HttpResponse {
    int status = 0;
    QByteArray body;
    HeaderList headers; // of the last response when redirects were followed
    QString url;        // the address finally answered, after redirects

    // First header with this name, compared case-insensitively; empty when absent.
    QByteArray header(const QByteArray &name) const;
    bool ok() const { return status > 0 && status < 400; }
};

// The request did not get an answer: refused, timed out, TLS failure, ...
class NetworkError : public std::runtime_error {
public:
    NetworkError(int curl_code, const std::string &message);
    int curl_code() const { return m_curl_code; }
    bool timed_out() const;
    // Stopped through the CancelFlag of a CancelScope.
    bool cancelled() const;

private:
    int m_curl_code;
};

// The decoded body grew past HttpRequest::max_body_bytes; the transfer was
// stopped there. The message names the address without its query.
class BodyTooLargeError : public NetworkError {
public:
    BodyTooLargeError(qint64 limit, const QString &url);
    qint64 limit() const { return m_limit; }

private:
    qint64 m_limit;
};

// An answer with status >= 400; only raised on request (raise_for_status).
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(int status, const QString &url, const QByteArray &body);
    int status() const { return m_status; }
    const QByteArray &body() const { return m_body; }

private:
    int m_status;
    QByteArray m_body;
};

// Throws HttpStatusError when the status is 400 or more. The message names
// the address without its query, which may carry keys.
void raise_for_status(const HttpResponse &response);

// The address without user info, query or fragment, safe to print.
QString redact_url(const QString &url);

// Requests to the origin (scheme, host and port) of `base_url` that name no
// CA bundle of their own are checked against `ca_file`: the pictures a
// server with a private CA serves are fetched like its calls. An empty
// `ca_file` forgets the origin. Process-wide; safe from any thread.
void trust_ca_for(const QString &base_url, const QString &ca_file);

// Raised by one thread to stop the transfers another thread makes inside a
// CancelScope for it: the transfer under way ends within about a second,
// later ones at once, each with a NetworkError whose cancelled() is true.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Ties `flag` to the transfers this thread makes until the scope ends.
class CancelScope {
public:
    explicit CancelScope(CancelFlag flag);
    ~CancelScope();
    CancelScope(const CancelScope &) = delete;
    CancelScope &operator=(const CancelScope &) = delete;

private:
    CancelFlag m_previous;
};

// libcurl's process-wide set-up, done once for every part of the program
// that uses curl; call it before making a handle.
void curl_init_once();

// One client for every outside service. Thread-safe: each thread reuses its
// own curl handle (and so its keep-alive connections); DNS answers and TLS
// sessions are shared between threads. TLS peers are always verified.
class HttpClient {
public:
    HttpClient();
    explicit HttpClient(QByteArray user_agent);

    // Returns any answer, errors included; throws NetworkError when none came,
    // BodyTooLargeError past max_body_bytes, or whatever body_sink threw.
    HttpResponse send(const HttpRequest &request) const;
    HttpResponse get(const QString &url, const QueryList &query = {},
                     int timeout_ms = kDefaultHttpTimeoutMs) const;
    // get() followed by raise_for_status().
    HttpResponse get_ok(const QString &url, const QueryList &query = {},
                        int timeout_ms = kDefaultHttpTimeoutMs) const;

    static HttpClient &shared();

private:
    QByteArray m_user_agent;
};

// url with the query appended, every name and value percent-encoded as UTF-8.
QString url_with_query(const QString &url, const QueryList &query);

} // namespace torva
