#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace torva {

inline const QString ON_HOLD_VARIANT = QStringLiteral("On Hold");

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
    QString line_kind = QStringLiteral("raw");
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
    QString line_kind = QStringLiteral("raw");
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
    QString mode;
    std::optional<QString> note;
    std::optional<QDateTime> created_at;
    std::optional<QDateTime> updated_at;
    QList<HeldSessionItem> items;
};

} // namespace torva
