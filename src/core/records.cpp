/*
 * Converts the record enums to and from their stored strings and derives stock figures from a
 * card's quantity, PSA entries and variants. Absent quantities count as 0 in every sum.
 */
#include "core/records.h"

namespace torva {

QString to_string(LineKind kind)
{
    switch (kind) {
    case LineKind::Raw:
        return QStringLiteral("raw");
    case LineKind::Psa:
        return QStringLiteral("psa");
    case LineKind::Variant:
        return QStringLiteral("variant");
    case LineKind::Custom:
        return QStringLiteral("custom");
    }
    // Reached only for a value outside the enum, which then reads as raw.
    return QStringLiteral("raw");
}

LineKind line_kind_from_string(const QString &text, LineKind fallback)
{
    // Matching is exact and case-sensitive, so "PSA" returns `fallback`.
    if (text == QLatin1String("raw"))
        return LineKind::Raw;
    if (text == QLatin1String("psa"))
        return LineKind::Psa;
    if (text == QLatin1String("variant"))
        return LineKind::Variant;
    if (text == QLatin1String("custom"))
        return LineKind::Custom;
    return fallback;
}

QString to_string(DealMode mode)
{
    return mode == DealMode::Buy ? QStringLiteral("buy") : QStringLiteral("sell");
}

DealMode deal_mode_from_string(const QString &text)
{
    return text == QLatin1String("buy") ? DealMode::Buy : DealMode::Sell;
}

QString to_string(ListScope scope)
{
    return scope == ListScope::My ? QStringLiteral("my") : QStringLiteral("all");
}

Game game_of_set_id(const QString &set_id)
{
    // Prefixes are tested before suffixes, so "op_x_jp" is One Piece; an id matching neither,
    // empty included, is Pokemon.
    if (set_id.startsWith(QLatin1String("op_")))
        return Game::OnePiece;
    if (set_id.startsWith(QLatin1String("mtg_")))
        return Game::Mtg;
    if (set_id.startsWith(QLatin1String("rb_")))
        return Game::Riftbound;
    for (const char *tail : {"_ja", "_jp", "_ch", "_ca"})
        if (set_id.endsWith(QLatin1String(tail)))
            return Game::PokemonOther;
    return Game::Pokemon;
}

int set_size(const Set &set)
{
    // A stored total wins even when it is 0; only a missing total falls back to total_printed.
    if (set.total)
        return *set.total;
    return set.total_printed.value_or(0);
}

int Card::graded_stock() const
{
    int sum = 0;
    for (const auto &p : psa_entries)
        sum += p.quantity.value_or(0);
    return sum;
}

int Card::variant_stock() const
{
    int sum = 0;
    for (const auto &v : variants)
        sum += v.quantity.value_or(0);
    return sum;
}

int Card::on_hold_stock() const
{
    // Only the first variant named exactly "On Hold" counts.
    for (const auto &v : variants)
        if (v.name == ON_HOLD_VARIANT)
            return v.quantity.value_or(0);
    return 0;
}

bool Card::in_stock() const
{
    // Unlike total_stock, a negative line cannot cancel a positive one here: any single line above
    // 0 makes the card in stock.
    if (plain_stock() > 0)
        return true;
    for (const auto &p : psa_entries)
        if (p.quantity.value_or(0) > 0)
            return true;
    for (const auto &v : variants)
        if (v.quantity.value_or(0) > 0)
            return true;
    return false;
}

} // namespace torva
