#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <optional>

namespace torva {

inline const QString ON_HOLD_VARIANT = QStringLiteral("On Hold");

// The kinds of a stock line: plain copies, a PSA grade, a named variant, or
// (buy/sell lists only) a line that is no stock at all. Stored and sent as
// "raw", "psa", "variant", "custom".
enum class LineKind { Raw, Psa, Variant, Custom };
QString to_string(LineKind kind);
// Unknown or empty text reads as `fallback`.
LineKind line_kind_from_string(const QString &text, LineKind fallback = LineKind::Raw);

// The counter's direction; stored and sent as "sell" and "buy".
enum class DealMode { Sell, Buy };
QString to_string(DealMode mode);
// Only "buy" is buying; anything else sells, as the mode button shows it.
DealMode deal_mode_from_string(const QString &text);

// The two card lists: My Cards (stock only) and Cards (the whole catalogue).
enum class ListScope { My, All };
QString to_string(ListScope scope); // "my", "all"

// The game of a set or card, judged by its set identifier.
enum class Game { Pokemon, PokemonOther, OnePiece, Mtg, Riftbound };
Game game_of_set_id(const QString &set_id);

// Plain value records of the stored data. Nullable columns stay optional:
// NULL and 0 / "" mean different things to the flows.

struct Set {
    std::optional<qint64> id;
    QString set_id;
    QString set_name;
    std::optional<QString> series;
    std::optional<QDate> release_date;
    std::optional<int> total;
    std::optional<int> total_printed;
    std::optional<QString> logo_url;
    std::optional<QString> symbol_url;
};

struct CardPSA {
    std::optional<qint64> id;
    QString card_id;
    int grade = 0;
    std::optional<int> quantity = 0;
    std::optional<double> current_price = 0.0;
    std::optional<double> sticker_price = 0.0;
};

struct CardVariant {
    std::optional<qint64> id;
    QString card_id;
    QString name;
    std::optional<int> quantity = 0;
    std::optional<double> current_price = 0.0;
    std::optional<double> sticker_price = 0.0;
};

struct Card {
    QString id;
    QString uuid; // filled on insert when empty
    QString name;
    std::optional<QString> set_id;
    std::optional<QString> card_number;
    std::optional<QString> condition;
    std::optional<QString> edition;
    std::optional<int> quantity = 0;
    std::optional<double> purchase_price;
    std::optional<double> current_value;
    std::optional<double> sticker_price;
    std::optional<QString> location;
    std::optional<QString> rarity;
    std::optional<QString> image_small_url;
    std::optional<QString> image_large_url;
    std::optional<QString> notes;
    std::optional<QDateTime> created_at;
    std::optional<QDateTime> updated_at;

    // Server cards only: the picture cache name when the shop replaced the picture.
    std::optional<QString> image_cache_key;

    // Relations, filled by the loaders that need them.
    std::optional<Set> set;
    QList<CardPSA> psa_entries;
    QList<CardVariant> variants;

    int plain_stock() const { return quantity.value_or(0); }
    int graded_stock() const;
    int variant_stock() const; // "On Hold" included
    int on_hold_stock() const;
    int total_stock() const { return plain_stock() + graded_stock() + variant_stock(); }
    bool in_stock() const;
};

struct CardPriceHistory {
    std::optional<qint64> id;
    QString card_id;
    std::optional<QDateTime> ts_utc;
    QString event_type;
    LineKind line_kind = LineKind::Raw;
    std::optional<int> psa_grade;
    std::optional<QString> variant_name;
    std::optional<double> unit_sticker_price;
    std::optional<double> unit_current_price;
    int qty_delta = 0;
    std::optional<QString> source;
    std::optional<QString> note;
};

struct HeldSessionItem {
    std::optional<qint64> id;
    std::optional<qint64> held_session_id;
    std::optional<QString> card_id;
    std::optional<QString> card_name;
    std::optional<QString> set_id;
    std::optional<QString> card_number;
    LineKind line_kind = LineKind::Raw;
    std::optional<int> psa_grade;
    std::optional<QString> variant_name;
    int quantity = 1;
    QString condition_label = QStringLiteral("NM");
    double condition_multiplier = 1.0;
    double base_price = 0.0;
    std::optional<QString> price_source_label;
    std::optional<QString> label_suffix;
};

struct HeldSession {
    std::optional<qint64> id;
    QString name;
    DealMode mode = DealMode::Sell;
    std::optional<QString> note;
    std::optional<QDateTime> created_at;
    std::optional<QDateTime> updated_at;
    QList<HeldSessionItem> items;
};

// A set with the shop's stock figures for it.
struct SetSummary {
    Set set;
    int owned = 0;      // cards of the set with base stock above 0
    double worth = 0.0; // sum of current value x base stock over those cards
};

// The set's card count as printed on the tile: total, else total_printed, else 0.
int set_size(const Set &set);

} // namespace torva

// Records travel in queued signals and item data.
Q_DECLARE_METATYPE(torva::Card)
Q_DECLARE_METATYPE(torva::Set)
