/*
 * Helpers that shape One Piece catalogue JSON into row values: they add or strip the "op_" id
 * prefix, read release dates, pick an image entry and a market price, compose a variant-specific
 * rarity and give a starting price by rarity. The functions are independent and share only the
 * prefix constant.
 */
#include "services/one_piece_sync.h"

#include "services/catalogue_sync.h"

#include <QJsonValue>

#include <cmath>

namespace torva {

namespace {
const QString kPrefix = QStringLiteral("op_");
}

QString prefixed_op_id(const QString &value)
{
    // Empty input stays empty, and an id that already has the prefix is not prefixed twice:
    // "OP01-001" becomes "op_OP01-001".
    if (value.isEmpty() || value.startsWith(kPrefix))
        return value;
    return kPrefix + value;
}

QString raw_op_id(const QString &value)
{
    // The prefix test is case-sensitive, so "OP_x" comes back unchanged.
    if (value.startsWith(kPrefix))
        return value.mid(kPrefix.size());
    return value;
}

std::optional<QDate> parse_op_release_date(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    return parse_catalogue_date(text);
}

std::optional<QString> first_front_image(const QJsonArray &images, const QString &size_key)
{
    if (images.isEmpty())
        return std::nullopt;
    // With no image typed "front" the first image is used; an entry that is not an object, or has
    // no string under size_key, yields no value.
    QJsonObject chosen = images.first().toObject();
    for (const QJsonValue &image : images) {
        const QJsonObject object = image.toObject();
        if (object.value(QStringLiteral("type")).toString() == QLatin1String("front")) {
            chosen = object;
            break;
        }
    }
    const QJsonValue value = chosen.value(size_key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<double> get_variant_market_price(const QJsonObject &variant)
{
    for (const QJsonValue &entry : variant.value(QStringLiteral("prices")).toArray()) {
        const QJsonValue market = entry.toObject().value(QStringLiteral("market"));
        // Entries are tried in order; the first finite number, or string that parses wholly as
        // one, wins.
        if (market.isDouble() && std::isfinite(market.toDouble()))
            return market.toDouble();
        if (market.isString()) {
            bool ok = false;
            const double value = market.toString().trimmed().toDouble(&ok);
            if (ok && std::isfinite(value))
                return value;
        }
    }
    return std::nullopt;
}

QString build_variant_rarity(const QString &base_rarity, const QString &variant_name)
{
    const QString base = base_rarity.trimmed();
    QString variant = variant_name.trimmed();
    if (variant.compare(QLatin1String("normal"), Qt::CaseInsensitive) == 0)
        variant = QStringLiteral("Base");
    if (variant.isEmpty())
        return base;
    if (base.isEmpty())
        return variant;
    // Traced: ("Super Rare", "normal") gives "Super Rare - Base"; ("Rare Foil", "foil") gives
    // "Rare Foil"; ("", "Parallel") gives "Parallel".
    if (base.toLower().contains(variant.toLower()))
        return base;
    return QStringLiteral("%1 - %2").arg(base, variant);
}

double estimate_op_initial_price(const QString &rarity)
{
    const QString r = rarity.trimmed();
    // Matching is exact and case-sensitive after trimming; any other rarity starts at 0.0.
    if (r == QLatin1String("Common") || r == QLatin1String("Uncommon"))
        return 0.1;
    if (r == QLatin1String("Rare"))
        return 0.5;
    return 0.0;
}

} // namespace torva
