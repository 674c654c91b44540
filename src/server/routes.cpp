/*
 * Holds the per-request helpers, the route table and the sign-in routes. The route table records
 * each route with its split path and its body limit. Handlers read query values through
 * Request::query, which refuses a NUL character. query_flag and query_int build on it and treat an
 * absent or empty value as the fallback. Every refusal is thrown as an HttpError carrying the
 * status to answer.
 */
#include "server/routes.h"

namespace torva::server {

bool Request::has_query(const char *name) const
{
    // True even for a parameter given with an empty value, which query() alone cannot tell apart
    // from an absent one.
    return http.query(name).has_value();
}

QString Request::query(const char *name, const QString &fallback) const
{
    const std::optional<QString> found = http.query(name);
    if (!found)
        return fallback;
    const QString &value = *found;
    // PostgreSQL refuses a NUL in any text; no stored text holds one.
    if (value.contains(QChar(0)))
        throw HttpError(422, QStringLiteral("Query parameter %1 must not contain the NUL character.").arg(QLatin1String(name)));
    return value;
}

BodyReader Request::body() const
{
    return BodyReader::parse(http.body);
}

void RouteTable::add(const char *method, const QString &pattern, Access access, Handler handler)
{
    // The pattern is kept as its non-empty segments, so "/a//b/" and "a/b" are the same pattern.
    // The route takes the default limit as it stands now, so set_default_body_limit affects only
    // routes added after it.
    m_routes.push_back({method, pattern.split(QLatin1Char('/'), Qt::SkipEmptyParts), access, std::move(handler),
                        m_default_body_limit});
}

void RouteTable::set_body_limit(const char *method, const QString &pattern, qint64 bytes)
{
    const QStringList segments = pattern.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (Route &route : m_routes) {
        // Compared segment by segment after the same split as add. The first route with this
        // method and pattern is the one changed.
        if (route.method == method && route.pattern == segments) {
            route.max_body = bytes;
            return;
        }
    }
    // A wrong method or pattern is a setup error, thrown while the table is built rather than on a
    // request.
    throw std::logic_error("no route " + std::string(method) + " " + pattern.toStdString());
}

bool query_flag(const Request &r, const char *name, bool fallback)
{
    const QString v = r.query(name);
    // An absent parameter and an empty one such as "?flag=" both give the fallback.
    if (v.isEmpty())
        return fallback;
    if (v == QLatin1String("True") || v == QLatin1String("true") || v == QLatin1String("1"))
        return true;
    if (v == QLatin1String("False") || v == QLatin1String("false") || v == QLatin1String("0"))
        return false;
    throw HttpError(422, QStringLiteral("Query parameter %1 must be True or False.").arg(QLatin1String(name)));
}

int query_int(const Request &r, const char *name, int fallback, int minimum, int maximum)
{
    const QString v = r.query(name);
    if (v.isEmpty())
        return fallback;
    bool ok = false;
    // toInt refuses a fraction or a number outside int, so "2.5" gives ok false and the 422 below.
    // With a range of 1 to 100, "0" and "101" are refused by the bounds check.
    const int n = v.toInt(&ok);
    if (!ok || n < minimum || n > maximum)
        throw HttpError(422, QStringLiteral("Query parameter %1 must be a whole number from %2 to %3.")
                                 .arg(QLatin1String(name))
                                 .arg(minimum)
                                 .arg(maximum));
    return n;
}

Card card_or_404(Worker &w, const QString &id)
{
    std::optional<Card> card = w.backend.get_card(id);
    if (!card)
        throw HttpError(404, QStringLiteral("Card not found."));
    return *card;
}

void add_auth_routes(RouteTable &table)
{
    table.add("GET", QStringLiteral("/health"), Access::Open,
        [](Request &) { return Reply{QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}}}; });

    // ---- sign-in
    table.add("POST", QStringLiteral("/auth/login"), Access::Open, [](Request &r) {
        BodyReader b = r.body();
        const QString email = b.text(QStringLiteral("email"));
        const QString password = b.text(QStringLiteral("password"));
        // Throws 422 before sign_in runs when either field was missing or of the wrong type.
        b.finish();
        const TokenPair pair =
            r.worker.accounts.sign_in(email, password, r.http.remote_address);
        return Reply{QJsonObject{{QStringLiteral("access_token"), pair.access_token},
                                 {QStringLiteral("refresh_token"), pair.refresh_token},
                                 {QStringLiteral("token_type"), QStringLiteral("bearer")}}};
    });
    table.add("POST", QStringLiteral("/auth/refresh"), Access::Open, [](Request &r) {
        BodyReader b = r.body();
        const QString token = b.text(QStringLiteral("refresh_token"));
        b.finish();
        const TokenPair pair = r.worker.accounts.refresh(token);
        return Reply{QJsonObject{{QStringLiteral("access_token"), pair.access_token},
                                 {QStringLiteral("refresh_token"), pair.refresh_token},
                                 {QStringLiteral("token_type"), QStringLiteral("bearer")}}};
    });
    table.add("GET", QStringLiteral("/me"), Access::SignedIn, [](Request &r) {
        return Reply{QJsonObject{{QStringLiteral("email"), r.account->email},
                                 {QStringLiteral("org_id"), r.account->member ? QJsonValue(QStringLiteral("shop"))
                                                                              : QJsonValue()}}};
    });
}

} // namespace torva::server
