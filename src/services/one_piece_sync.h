#pragma once

// How One Piece catalogue cards become rows: one row per print variant,
// under "op_" ids, with a rarity that names the variant. Every importer of
// One Piece cards goes through these, so ids, rarities and prices agree.

#include <QDate>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace torva {

QString prefixed_op_id(const QString &value);
QString raw_op_id(const QString &value);
std::optional<QDate> parse_op_release_date(const QString &text);
// size_key of the first "front" image, else of the first image.
std::optional<QString> first_front_image(const QJsonArray &images, const QString &size_key);
// The first "market" price of the variant that reads as a number.
std::optional<double> get_variant_market_price(const QJsonObject &variant);
QString build_variant_rarity(const QString &base_rarity, const QString &variant_name);
double estimate_op_initial_price(const QString &rarity);

} // namespace torva
