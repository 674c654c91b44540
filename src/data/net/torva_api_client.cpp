/*
 * Talks to the TORVA server through an HttpClient. Each sign-in or refresh answer gives an access
 * token, kept only in memory, and a refresh token, which is also written to a private file; the
 * constructor reads that file back, so a session outlasts the process. request() attaches the
 * access token. When the token is missing, or a call answers 401, it goes through _fresh_token()
 * and _refresh() to rotate the pair, then retries once. m_tokens_lock guards the two token strings
 * for one copy at a time, and m_refresh_lock keeps sign-in and refresh one at a time.
 */
#include "data/net/torva_api_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torva {

namespace {

// Message of the AuthRequired thrown when no refresh token is left or the server refuses it.
const QString kSessionExpired = QStringLiteral("Session expired; please log in again");

// QJsonDocument holds only objects and arrays; a one-element array carries
// any other value through it.
QByteArray json_text(const QJsonValue &value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // A scalar such as the number 5 comes out as the text [5], and mid() drops the first and last
    // bytes to leave 5; a string keeps its quotes, so it stays a JSON string literal.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

// Counterpart of json_text: brackets are put around the text so bare scalars like 42 parse too.
// Exactly one element must come out: an empty body gives [], and text like 1,2 gives two elements,
// so both return nullopt, as any syntax error does.
std::optional<QJsonValue> parse_json(const QByteArray &text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson("[" + text + "]", &error);
    if (error.error != QJsonParseError::NoError || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().at(0);
}

// For an object answer, the refusal text is its "detail" member: as plain text when it is a
// string, as compact JSON otherwise, so a list of field errors stays readable. Any other body,
// JSON or not, is shown raw.
QString error_detail(const QByteArray &body)
{
    const std::optional<QJsonValue> parsed = parse_json(body);
    if (parsed && parsed->isObject() && parsed->toObject().contains(QStringLiteral("detail"))) {
        const QJsonValue detail = parsed->toObject().value(QStringLiteral("detail"));
        return detail.isString() ? detail.toString() : QString::fromUtf8(json_text(detail));
    }
    return QString::fromUtf8(body);
}

// strerror's text for an errno value, decoded from the locale's 8-bit encoding.
QString errno_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Written beside the target and renamed over it, so a crash leaves the old
// file or the new one, never half of one; owner-only from the first byte.
void write_private_file(const QString &path, const QByteArray &data)
{
    // mkpath also succeeds when the folder exists already, so only a real failure to create it
    // throws.
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        throw TokenFileError(path, QStringLiteral("cannot create the folder %1").arg(dir));
    const QString tmp = path + QStringLiteral(".tmp");
    const QByteArray tmp_name = QFile::encodeName(tmp);
    // O_NOFOLLOW refuses to open through a symbolic link at the .tmp name, and 0600 gives read and
    // write to the owner alone when the file is created.
    const int fd = ::open(tmp_name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw TokenFileError(path, errno_text(errno));
    // Each failure after the open closes the descriptor and removes the partly written .tmp before
    // throwing, so no stray copy of the token stays behind.
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(tmp_name.constData());
        throw TokenFileError(path, errno_text(error));
    };
    // A left-over .tmp keeps its old mode through O_CREAT.
    if (::fchmod(fd, 0600) != 0)
        fail(errno);
    // write() may take fewer bytes than asked, so the loop goes on from done until all of data is
    // written; an interrupted call (EINTR) simply tries again.
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        done += n;
    }
    // fsync puts the bytes on disk before the rename makes them the token file.
    if (::fsync(fd) != 0)
        fail(errno);
    // The descriptor is released even when close() fails, so this path unlinks and throws by hand
    // instead of using fail, which would close it a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(tmp_name.constData());
        throw TokenFileError(path, errno_text(error));
    }
    // rename replaces the target in one step because the .tmp lies in the same folder, and so on
    // the same filesystem.
    if (::rename(tmp_name.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        ::unlink(tmp_name.constData());
        throw TokenFileError(path, errno_text(error));
    }
}

} // namespace

// what() reads "status: detail", for example "0: Could not reach TORVA server: ..." for a call
// that got no answer.
ApiError::ApiError(int status_, const QString &detail_, QJsonObject answer_)
    : std::runtime_error(QStringLiteral("%1: %2").arg(status_).arg(detail_).toStdString()), status(status_),
      detail(detail_), answer(std::move(answer_))
{
}

TokenFileError::TokenFileError(const QString &path_, const QString &reason_)
    : std::runtime_error(QStringLiteral("Could not save the sign-in to %1: %2").arg(path_, reason_).toStdString()),
      path(path_), reason(reason_)
{
}

// timeout_seconds becomes whole milliseconds, cut toward zero: 30.0 gives 30000. A null http falls
// back to HttpClient::shared().
TorvaApiClient::TorvaApiClient(QString base_url, QString token_path, double timeout_seconds, const HttpClient *http,
                               QString ca_file)
    : m_base_url(std::move(base_url)), m_token_path(std::move(token_path)), m_ca_file(std::move(ca_file)),
      m_timeout_ms(static_cast<int>(timeout_seconds * 1000.0)), m_http(http ? http : &HttpClient::shared())
{
    while (m_base_url.endsWith(QLatin1Char('/')))
        m_base_url.chop(1);
    // Only the refresh token comes back from disk; the access token starts empty, so the first
    // request() renews it before sending.
    load_token_file();
}

// A missing, unreadable, non-object or token-less file leaves the client without a session instead
// of throwing.
void TorvaApiClient::load_token_file()
{
    QFile file(m_token_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject())
        return;
    const QString token = doc.object().value(QStringLiteral("refresh_token")).toString();
    if (token.isEmpty())
        return;
    std::lock_guard lock(m_tokens_lock);
    m_refresh_token = token;
}

QString TorvaApiClient::access_token() const
{
    std::lock_guard lock(m_tokens_lock);
    return m_access_token;
}

QString TorvaApiClient::refresh_token() const
{
    std::lock_guard lock(m_tokens_lock);
    return m_refresh_token;
}

// A session means a refresh token is held; the access token may still be empty or expired.
bool TorvaApiClient::has_session() const
{
    return !refresh_token().isEmpty();
}

// Memory is updated first and the lock dropped before the disk write, so a TokenFileError still
// leaves the new pair usable in this run. Only the refresh token goes to the file, as
// {"refresh_token": ...}.
void TorvaApiClient::store_tokens(const QString &access, const QString &refresh)
{
    {
        std::lock_guard lock(m_tokens_lock);
        m_access_token = access;
        m_refresh_token = refresh;
    }
    write_private_file(m_token_path, json_text(QJsonObject{{QStringLiteral("refresh_token"), refresh}}));
}

namespace {
// Both tokens of a sign-in or refresh answer; an answer without them is a
// failed call, never an empty session.
std::pair<QString, QString> tokens_of(const std::optional<QJsonValue> &answer)
{
    // A missing or non-object answer reads as an empty object and so ends in the throw below.
    const QJsonObject tokens = answer ? answer->toObject() : QJsonObject();
    const QString access = tokens.value(QStringLiteral("access_token")).toString();
    const QString refresh = tokens.value(QStringLiteral("refresh_token")).toString();
    if (access.isEmpty() || refresh.isEmpty())
        throw ApiError(200, QStringLiteral("The TORVA server's sign-in answer holds no tokens."));
    return {access, refresh};
}
} // namespace

// Sent without an Authorization header. The new pair is stored under m_refresh_lock, so it cannot
// interleave with a refresh that is storing its own pair.
void TorvaApiClient::login(const QString &email, const QString &password)
{
    const std::optional<QJsonValue> answer =
        _send("POST", QStringLiteral("/auth/login"), QString(), {},
              QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
    const auto [access, refresh] = tokens_of(answer);
    std::lock_guard refresh_lock(m_refresh_lock);
    store_tokens(access, refresh);
}

// Ends the session on this side only: both tokens are cleared and the file removed, and nothing is
// sent to the server. A failed removal is ignored.
void TorvaApiClient::logout()
{
    {
        std::lock_guard lock(m_tokens_lock);
        m_access_token.clear();
        m_refresh_token.clear();
    }
    QFile::remove(m_token_path);
}

// A multipart list wins over a JSON body, and only a JSON body adds a Content-Type header. m_sent
// is counted before the send, so failed round trips count too.
std::optional<QJsonValue> TorvaApiClient::_send(const QByteArray &method, const QString &path, const QString &token,
                                                const QueryList &query, const std::optional<QJsonValue> &body,
                                                const MultipartList &multipart, const HeaderList &headers) const
{
    HttpRequest req;
    req.method = method;
    req.url = m_base_url + path;
    req.query = query;
    req.timeout_ms = m_timeout_ms;
    req.ca_file = m_ca_file;
    req.headers = headers;
    if (!token.isEmpty())
        req.headers.append({QByteArrayLiteral("Authorization"), "Bearer " + token.toUtf8()});
    if (!multipart.isEmpty()) {
        req.multipart = multipart;
    } else if (body) {
        req.body = json_text(*body);
        req.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
    }

    HttpResponse res;
    ++m_sent;
    try {
        res = m_http->send(req);
    } catch (const NetworkError &e) {
        throw ApiError(0, QStringLiteral("Could not reach TORVA server: %1").arg(QString::fromUtf8(e.what())));
    }
    // 204 is always empty; 400 and above throw, keeping an object body as answer; below that, a
    // blank body is empty and anything else must parse as JSON.
    if (res.status == 204)
        return std::nullopt;
    if (res.status >= 400) {
        const std::optional<QJsonValue> parsed = parse_json(res.body);
        throw ApiError(res.status, error_detail(res.body),
                       parsed && parsed->isObject() ? parsed->toObject() : QJsonObject());
    }
    if (res.body.trimmed().isEmpty())
        return std::nullopt;
    std::optional<QJsonValue> parsed = parse_json(res.body);
    if (!parsed)
        throw ApiError(res.status, QStringLiteral("TORVA server answered with text that is not JSON"));
    return parsed;
}

// Without an access token, one is fetched first. A 401 on the first try marks the token as stale,
// so the call is repeated once with a token other than the one just sent. A second 401 reaches the
// caller as ApiError, and other errors propagate at once.
std::optional<QJsonValue> TorvaApiClient::request(const QByteArray &method, const QString &path,
                                                  const QueryList &query, const std::optional<QJsonValue> &body,
                                                  const MultipartList &multipart)
{
    QString token = access_token();
    if (token.isEmpty())
        token = _fresh_token(QString());
    try {
        return _send(method, path, token, query, body, multipart);
    } catch (const ApiError &e) {
        if (e.status != 401)
            throw;
    }
    return _send(method, path, _fresh_token(token), query, body, multipart);
}

// Example: two threads both get 401 with token A. The first refreshes to B; the second then finds
// B, which differs from A, and returns it without spending the new refresh token. With stale
// empty, any token held is taken.
QString TorvaApiClient::_fresh_token(const QString &stale)
{
    std::lock_guard lock(m_refresh_lock);
    // Another call may have renewed it while this one waited for the lock.
    const QString current = access_token();
    if (!current.isEmpty() && current != stale)
        return current;
    if (!_refresh())
        throw AuthRequired(kSessionExpired);
    return access_token();
}

// m_refresh_lock is recursive because _fresh_token already holds it when calling here. A 401 means
// the refresh token is dead, so the session is dropped locally and false returned; other failures
// propagate with the session kept.
bool TorvaApiClient::_refresh()
{
    std::lock_guard lock(m_refresh_lock);
    const QString refresh = refresh_token();
    if (refresh.isEmpty())
        return false;
    std::optional<QJsonValue> answer;
    try {
        answer = _send("POST", QStringLiteral("/auth/refresh"), QString(), {},
                       QJsonObject{{QStringLiteral("refresh_token"), refresh}});
    } catch (const ApiError &e) {
        if (e.status != 401)
            throw;
        logout();
        return false;
    }
    const auto [access, refresh_token] = tokens_of(answer);
    store_tokens(access, refresh_token);
    return true;
}

// A 204 or blank answer becomes a null QJsonValue.
QJsonValue TorvaApiClient::me()
{
    return request("GET", QStringLiteral("/me")).value_or(QJsonValue());
}

bool TorvaApiClient::belongs_to_shop()
{
    // A non-object answer or a missing org_id reads as undefined, and an explicit null also counts
    // as no shop.
    const QJsonValue org = me().toObject().value(QStringLiteral("org_id"));
    return !org.isNull() && !org.isUndefined();
}

bool TorvaApiClient::has_inventory_access()
{
    // ApiError, AuthRequired included, turns into false; other exception types pass through.
    try {
        return belongs_to_shop();
    } catch (const ApiError &) {
        return false;
    }
}

// QUrl::toPercentEncoding keeps only unreserved characters, so "a/b c" becomes "a%2Fb%20c" and
// cannot add path segments.
QString TorvaApiClient::path_id(const QString &id)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

} // namespace torva
