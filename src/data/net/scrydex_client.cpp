/*
 * Reads the card catalogue service. It builds a per-game ScrydexConfig from the program Config and
 * sends keyed GET requests through an HttpClient. A request is retried with waits on rate
 * limiting, error statuses, non-JSON answers and network failures. List endpoints go through
 * paged(), which walks numbered pages and calls _get() for each, and ScrydexService keeps the
 * expansion list for an hour under a mutex. Waits and time come from injectable functions, so
 * tests need no real sleeping or clock.
 */
#include "data/net/scrydex_client.h"

#include "core/config.h"

#include <QDateTime>
#include <QJsonParseError>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

namespace torva {

namespace {

// A page of 100 cards with all their variants stays far below this.
constexpr qint64 kMaxAnswerBytes = 64 * 1024 * 1024;

// A missing key becomes empty, which _headers() turns into no key header.
ScrydexConfig config_for(const QString &base_url, const Config &config)
{
    ScrydexConfig c;
    c.api_key = config.scrydex_api_key.value_or(QString());
    c.team_id = config.scrydex_team_id;
    c.base_url = base_url;
    c.timeout = 60;
    c.max_retries = 5;
    return c;
}

// The seconds a 429 asks for, when given as a plain number; the date form
// is not worth trusting against our own clock.
std::optional<int> retry_after_seconds(const QByteArray &value)
{
    // Only all-digit values count: "120" gives 120, a date gives nullopt, and digits too large for
    // int give INT_MAX.
    const QByteArray v = value.trimmed();
    if (v.isEmpty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool ok = false;
    const int seconds = v.toInt(&ok);
    return ok ? seconds : std::numeric_limits<int>::max();
}

} // namespace

ScrydexConfig ScrydexConfig::pokemon(const Config &config) { return config_for(config.scrydex_base_url, config); }

ScrydexConfig ScrydexConfig::one_piece(const Config &config)
{
    return config_for(config.scrydex_onepiece_base_url, config);
}

// A null http uses HttpClient::shared(); an empty sleeper really sleeps the calling thread.
ScrydexClient::ScrydexClient(ScrydexConfig config, const HttpClient *http, Sleeper sleeper)
    : m_config(std::move(config)), m_http(http ? http : &HttpClient::shared()), m_sleep(std::move(sleeper))
{
    if (!m_sleep)
        m_sleep = [](int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); };
}

HeaderList ScrydexClient::_headers() const
{
    HeaderList headers;
    // Without a key the service sees an anonymous caller, not an empty key.
    if (!m_config.api_key.isEmpty())
        headers.append({QByteArray("X-Api-Key"), m_config.api_key.toUtf8()});
    // The team header is always sent, even when team_id is empty.
    headers.append({QByteArray("X-Team-ID"), m_config.team_id.toUtf8()});
    headers.append({QByteArray("Accept"), QByteArray("application/json")});
    return headers;
}

int ScrydexClient::backoff_seconds(int attempt) const
{
    // With base 1.5, attempts 0 to 4 give 1, 1, 2, 3 and 5 seconds.
    const double wait = std::floor(std::pow(m_config.backoff_base, attempt));
    // Also catches NaN, which fails every comparison.
    if (!(wait >= 0))
        return 0;
    return wait >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(wait);
}

QJsonDocument ScrydexClient::_get(const QString &path, const QueryList &params) const
{
    HttpRequest request;
    request.url = m_config.base_url + path;
    request.query = params;
    request.headers = _headers();
    request.timeout_ms = m_config.timeout * 1000;
    request.max_body_bytes = kMaxAnswerBytes;

    // Stays empty when every attempt got 429, which leads to the generic message.
    std::optional<QString> last_error; // rate limiting alone is not an error
    // max_retries counts all attempts; 0 or less sends nothing and throws at once.
    for (int attempt = 0; attempt < m_config.max_retries; ++attempt) {
        try {
            const HttpResponse response = m_http->send(request);
            // A 429 uses up an attempt but waits only once, at least 1 second, and skips the
            // backoff sleep below.
            if (response.status == 429) {
                const int wait = retry_after_seconds(response.header("Retry-After")).value_or(backoff_seconds(attempt));
                m_sleep(std::max(1, wait));
                continue;
            }
            // Error statuses are retried like network failures.
            if (response.status >= 400) {
                last_error = QStringLiteral("Scrydex answered %1 for %2").arg(response.status).arg(path);
            } else {
                QJsonParseError parse;
                QJsonDocument doc = QJsonDocument::fromJson(response.body, &parse);
                if (parse.error == QJsonParseError::NoError)
                    return doc;
                last_error = QStringLiteral("The card catalogue sent an answer that is not JSON (%1)").arg(path);
            }
        } catch (const NetworkError &e) {
            last_error = QStringLiteral("Could not reach the card catalogue: ") + QString::fromUtf8(e.what());
        }
        m_sleep(std::max(1, backoff_seconds(attempt)));
    }
    throw ScrydexError(last_error.value_or(QStringLiteral("Scrydex request failed")).toStdString());
}

// Pages start at 1. With page_size 100 and 250 items, pages of 100, 100 and 50 arrive, and the
// short third page ends the loop.
QJsonArray ScrydexClient::paged(const QString &path, const std::optional<QString> &q,
                                const std::optional<QString> &select, const std::optional<QString> &order_by,
                                int page_size) const
{
    QJsonArray items;
    for (int page = 1;; ++page) {
        QueryList params{{QStringLiteral("page"), QString::number(page)},
                         {QStringLiteral("page_size"), QString::number(page_size)}};
        if (q)
            params.append({QStringLiteral("q"), *q});
        if (select)
            params.append({QStringLiteral("select"), *select});
        if (order_by)
            params.append({QStringLiteral("orderBy"), *order_by});

        // An answer without a "data" array reads as empty and ends the list.
        const QJsonArray data = _get(path, params).object().value(QLatin1String("data")).toArray();
        for (const QJsonValue &item : data)
            items.append(item);
        // An empty page ends the list even when the page size makes no sense.
        if (data.isEmpty() || data.size() < page_size)
            return items;
    }
}

QJsonArray ScrydexClient::get_expansions(const std::optional<QString> &q, const std::optional<QString> &select,
                                         const std::optional<QString> &order_by, int page_size) const
{
    return paged(QStringLiteral("/expansions"), q, select, order_by, page_size);
}

QJsonArray ScrydexClient::get_expansion_cards(const QString &expansion_id, const std::optional<QString> &q,
                                              const std::optional<QString> &select,
                                              const std::optional<QString> &order_by, int page_size) const
{
    return paged(QStringLiteral("/expansions/%1/cards").arg(expansion_id), q, select, order_by, page_size);
}

// The default clock reads wall time as seconds with millisecond precision.
ScrydexService::ScrydexService(const ScrydexClient &client, Clock clock)
    : m_client(client), m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
}

QJsonArray ScrydexService::get_all_expansions_cached(bool force)
{
    const double now = m_clock();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The limit is inclusive: a list exactly 3600 s old is still served.
        if (!force && m_cache && now - m_fetched_at <= expansions_cache_ttl_s)
            return *m_cache;
    }
    // Fetched without the lock: a slow catalogue must not stall readers of
    // a fresh list; two refreshes at once simply both fetch.
    QJsonArray fresh = m_client.get_expansions(std::nullopt, QString::fromLatin1(scrydex_fields::POKEMON_SETS),
                                               QStringLiteral("release_date"), 100);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cache = std::move(fresh);
    // Stamped with the time the fetch began, not when it ended.
    m_fetched_at = now;
    return *m_cache;
}

QString ScrydexService::expansion_display_name(const QJsonObject &exp)
{
    // The English translation's name wins; a missing one reads as empty and falls back to the
    // plain name, and both missing give an empty string.
    const QString english = exp.value(QLatin1String("translation"))
                                .toObject()
                                .value(QLatin1String("en"))
                                .toObject()
                                .value(QLatin1String("name"))
                                .toString()
                                .trimmed();
    if (!english.isEmpty())
        return english;
    return exp.value(QLatin1String("name")).toString().trimmed();
}

} // namespace torva
