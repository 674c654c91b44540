#pragma once

// Market prices from the PriceCharting product API, in Australian dollars.
// Plain functions without state: any thread may call them, but a lookup
// blocks its thread for its whole query list.

#include "core/config.h"
#include "core/records.h"
#include "services/timing.h" // LogSink

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace torva {

inline constexpr double USD_TO_AUD_RATE = 1.45;
inline constexpr int PRICECHARTING_TIMEOUT_MS = 10000;
inline constexpr const char *PRICECHARTING_URL = defaults::PRICECHARTING_URL;

// A lookup that cannot start, such as one without a token.
class PriceLookupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Copies of the card attributes a lookup reads. Made on the GUI thread
// (reading a live card's set may query the database) and handed to
// background tasks instead of the record.
struct PriceFetchSnapshot {
    struct SetInfo {
        QString set_name;
        std::optional<int> total; // the set's total, secret rares included
    };

    QString name;
    std::optional<QString> card_number;
    std::optional<QString> rarity;
    std::optional<QString> set_id;
    std::optional<SetInfo> set;
};

PriceFetchSnapshot snapshot_card_for_price_fetch(const Card &card);

// Shared by whoever started a lookup and the lookup itself: once stopped,
// the lookup sends no further query. Copies share one flag.
class LookupStop {
public:
    void stop() const { m_flag->store(true); }
    bool stopped() const { return m_flag->load(); }

private:
    std::shared_ptr<std::atomic<bool>> m_flag = std::make_shared<std::atomic<bool>>(false);
};

// Where and how a lookup asks. from_config() reads the token and address of
// the running program; tests point it at a local peer.
struct PriceChartingOptions {
    QString token;
    QString url = QString::fromLatin1(PRICECHARTING_URL);
    int timeout_ms = PRICECHARTING_TIMEOUT_MS;
    LogSink log = log_line;
    LookupStop stop; // checked before each query

    static PriceChartingOptions from_config();
};

// The card's price in AUD: raw when variant is absent, graded for "PSA {n}",
// otherwise the named variant. Absent when no query found a usable price;
// network and answer problems are logged, not thrown. Throws
// PriceLookupError("Missing PriceCharting token.") before any request when
// the token is empty.
std::optional<double> fetch_card_price(const PriceFetchSnapshot &card,
                                       const std::optional<QString> &variant = std::nullopt);
std::optional<double> fetch_card_price(const PriceFetchSnapshot &card,
                                       const std::optional<QString> &variant,
                                       const PriceChartingOptions &options);

// What a page refresh does with one lookup.
enum class PriceFetchStatus { Error, NoPrice, Unchanged, Updated };
// "error", "no_price", "unchanged", "updated"
QString to_string(PriceFetchStatus status);

// (status, new price); the price is absent for Error and NoPrice.
std::pair<PriceFetchStatus, std::optional<double>>
classify_price_fetch_result(const std::optional<double> &old_price, const std::optional<double> &price,
                            const std::optional<QString> &error);

// amount * 1.45, rounded to cents (ties of the stored value to even).
double usd_to_aud(double amount_usd);

// Shop rounding of an AUD amount: above 5.00 up to the next whole dollar,
// otherwise to one decimal.
double round_shop_price(double amount_aud);

// A PriceCharting amount in US cents to the shop price in AUD.
double cents_to_shop_price(double cents);

// ---- Building blocks of a lookup, public for the tests ----

// Every query a lookup tries for this card and variant, in order.
QStringList _price_queries_for_card(const PriceFetchSnapshot &card, const std::optional<QString> &variant);

// (is One Piece, set code).
std::pair<bool, QString> _resolve_one_piece_set_code(const QString &set_id, const QString &set_name);
QString _normalize_one_piece_set_name(const QString &set_name);
QString _normalize_one_piece_variant_text(const std::optional<QString> &text);
QString _normalize_pokemon_variant_text(const std::optional<QString> &text);
// Foil Super Rares and Secret Rares are listed as the base product.
bool _one_piece_rarity_uses_standard_base_lookup(const QString &rarity);

// The ordered, de-duplicated One Piece queries. card_number is the padded
// number; psa_variant is the "PSA n" text of a graded lookup.
QStringList _build_one_piece_queries(const QString &card_name, const QString &set_code,
                                     const QString &card_number, const QString &set_name,
                                     const std::optional<QString> &psa_variant,
                                     const QString &explicit_variant_text,
                                     const QString &rarity_variant_text, bool standard_base);

QString _build_pokemon_query(const QString &card_name, const QString &card_number, const QString &set_id,
                             const QString &set_name, std::optional<int> set_total,
                             const std::optional<QString> &variant);

struct PriceChartingMatch {
    QJsonObject answer;
    QString query;
};

// Why no query gave a usable answer.
struct PriceChartingMiss {
    bool no_product = false; // the service answered that it knows no such product
    QString failure;         // the last request failure (unreachable, bad status, not JSON), token removed
};

// The first answer with status "success" and its query; absent when every
// query failed or the lookup was stopped before one was answered. Failures are logged and skipped; `miss` learns why.
std::optional<PriceChartingMatch> _fetch_pricecharting_json_for_queries(const QStringList &queries,
                                                                        const PriceChartingOptions &options,
                                                                        PriceChartingMiss *miss = nullptr);

// The answer fields tried for a PSA grade, or empty for grades outside 7..10.
QStringList psa_fallback_fields(int grade);

// The grade of a "PSA n" text; absent when the text is no PSA text or the
// second word is not a whole number.
std::optional<int> _psa_grade(const QString &variant);

// The shop price from a found product's answer, logging the field choice.
std::optional<double> _price_from_answer(const QJsonObject &answer, const std::optional<QString> &variant,
                                         const LogSink &log);

} // namespace torva
