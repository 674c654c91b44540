#pragma once

// The card catalogue service: one base address per game, keyed requests,
// paged lists. The clients are safe to call from several threads at once;
// the waits between attempts block only the calling thread.

#include "data/net/http_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace torva {

struct Config;

struct ScrydexConfig {
    QString api_key; // empty: no key header is sent
    QString team_id;
    QString base_url;
    int timeout = 60; // seconds per request
    int max_retries = 5; // attempts in all, the first one included
    double backoff_base = 1.5;

    // The Pokemon and One Piece clients of the running program.
    static ScrydexConfig pokemon(const Config &config);
    static ScrydexConfig one_piece(const Config &config);
};

// A request that failed on every attempt. The text never carries the key.
class ScrydexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ScrydexClient {
public:
    // How the client waits between attempts; tests record instead of sleeping.
    using Sleeper = std::function<void(int seconds)>;

    explicit ScrydexClient(ScrydexConfig config, const HttpClient *http = nullptr, Sleeper sleeper = {});

    const ScrydexConfig &config() const { return m_config; }

    HeaderList _headers() const;
    // One GET of base_url + path with retries; the decoded JSON answer.
    QJsonDocument _get(const QString &path, const QueryList &params = {}) const;

    QJsonArray get_expansions(const std::optional<QString> &q = std::nullopt,
                              const std::optional<QString> &select = std::nullopt,
                              const std::optional<QString> &order_by = std::nullopt, int page_size = 100) const;
    QJsonArray get_expansion_cards(const QString &expansion_id, const std::optional<QString> &q = std::nullopt,
                                   const std::optional<QString> &select = std::nullopt,
                                   const std::optional<QString> &order_by = std::nullopt,
                                   int page_size = 100) const;

    // The whole-second wait after a failed attempt n: floor(backoff_base^n).
    int backoff_seconds(int attempt) const;

private:
    QJsonArray paged(const QString &path, const std::optional<QString> &q, const std::optional<QString> &select,
                     const std::optional<QString> &order_by, int page_size) const;

    ScrydexConfig m_config;
    const HttpClient *m_http;
    Sleeper m_sleep;
};

// The Pokemon client plus the hour-long cache of its expansion list.
class ScrydexService {
public:
    using Clock = std::function<double()>; // wall-clock seconds

    explicit ScrydexService(const ScrydexClient &client, Clock clock = {});

    static constexpr int expansions_cache_ttl_s = 3600;

    // The full expansion list, fetched again when forced, when none is
    // cached, or when the cached one is over an hour old. A failed fetch
    // keeps the previous list and throws.
    QJsonArray get_all_expansions_cached(bool force = false);
    static QString expansion_display_name(const QJsonObject &exp);

    const ScrydexClient &client() const { return m_client; }

private:
    const ScrydexClient &m_client;
    Clock m_clock;
    std::mutex m_mutex;
    std::optional<QJsonArray> m_cache;
    double m_fetched_at = 0;
};

// The select lists and orders the program asks for.
namespace scrydex_fields {
inline constexpr const char *POKEMON_SETS =
    "id,name,translation,series,total,printed_total,release_date,language_code,logo,symbol";
inline constexpr const char *POKEMON_CARDS = "id,name,number,rarity,images,expansion,language_code,expansion_sort_order";
inline constexpr const char *ONE_PIECE_SETS = "id,name,type,code,total,release_date,logo,symbol,language,language_code";
inline constexpr const char *ONE_PIECE_CARDS = "id,name,number,printed_number,rarity,rarity_code,images,expansion,"
                                              "language,language_code,type,attribute,cost,power,colors,subtypes,"
                                              "variants";
} // namespace scrydex_fields

} // namespace torva
