#pragma once

// The program's client of its own inventory server: sign-in, a refresh
// token kept on disk between runs, and requests that renew the short-lived
// access token by themselves. Safe to call from several threads at once.

#include "data/net/http_client.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace torva {

// A request the server refused, or that got no answer (status 0).
class ApiError : public std::runtime_error {
public:
    ApiError(int status, const QString &detail, QJsonObject answer = {});
    int status;
    QString detail;
    QJsonObject answer; // the error answer as sent, when it was an object
};

// The session is gone; the user has to sign in again.
class AuthRequired : public ApiError {
public:
    explicit AuthRequired(const QString &detail) : ApiError(401, detail) {}
};

// The token file could not be written; the tokens are still held in memory.
class TokenFileError : public std::runtime_error {
public:
    TokenFileError(const QString &path, const QString &reason);
    QString path;
    QString reason;
};

using MultipartList = QList<HttpRequest::Part>;

class TorvaApiClient {
public:
    // `http` null: the shared client. A missing or unusable token file just
    // means no session. `ca_file`: the CA bundle that vouches for a server
    // with a private certificate, for every call; empty: the system's.
    TorvaApiClient(QString base_url, QString token_path, double timeout_seconds = 30.0,
                   const HttpClient *http = nullptr, QString ca_file = QString());

    const QString &base_url() const { return m_base_url; }
    const QString &token_path() const { return m_token_path; }
    const QString &ca_file() const { return m_ca_file; }

    bool has_session() const;
    // Throws ApiError (401 for wrong credentials) or TokenFileError.
    void login(const QString &email, const QString &password);
    void logout();

    // The decoded answer; nothing for 204 or an empty body. Throws ApiError,
    // AuthRequired when no session can be had.
    std::optional<QJsonValue> request(const QByteArray &method, const QString &path, const QueryList &query = {},
                                      const std::optional<QJsonValue> &body = std::nullopt,
                                      const MultipartList &multipart = {});

    QJsonValue me();
    // Whether the signed-in account belongs to the shop (its "org_id" is set).
    // Throws as request() does.
    bool belongs_to_shop();
    // belongs_to_shop(), false on any failure.
    bool has_inventory_access();

    // One id as a single path segment: everything but letters, digits and
    // "_.-~" percent-encoded as UTF-8.
    static QString path_id(const QString &id);

    // One round trip, no token handling. An empty `token` sends no Authorization.
    std::optional<QJsonValue> _send(const QByteArray &method, const QString &path, const QString &token,
                                    const QueryList &query = {}, const std::optional<QJsonValue> &body = std::nullopt,
                                    const MultipartList &multipart = {}, const HeaderList &headers = {}) const;
    // An access token other than `stale`, refreshing when needed; throws AuthRequired.
    QString _fresh_token(const QString &stale);
    // False when there is no session (any more).
    bool _refresh();

    // Round trips made so far, sign-in and refreshes included.
    qint64 requests_sent() const { return m_sent.load(); }

private:
    QString access_token() const;
    QString refresh_token() const;
    void store_tokens(const QString &access, const QString &refresh);
    void load_token_file();

    QString m_base_url;
    QString m_token_path;
    QString m_ca_file;
    int m_timeout_ms;
    const HttpClient *m_http;

    // Guards the two token values only; held for no longer than a copy.
    mutable std::mutex m_tokens_lock;
    QString m_access_token;
    QString m_refresh_token;
    // One refresh at a time: a refresh token is good for one use only.
    std::recursive_mutex m_refresh_lock;
    mutable std::atomic<qint64> m_sent{0};
};

} // namespace torva
