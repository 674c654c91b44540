// Catalogue sync on the server's own inventory.

#include "server/routes.h"
#include "services/catalogue_sync.h"

namespace torva::server {

namespace {

QJsonObject sync_set_json(const SyncSetRow &r)
{
    return {{QStringLiteral("set_id"), r.set_id},
            {QStringLiteral("name"), r.name},
            {QStringLiteral("series"), r.series},
            {QStringLiteral("release_date"),
             r.release_date ? QJsonValue(r.release_date->toString(Qt::ISODate)) : QJsonValue()},
            {QStringLiteral("total"), r.total},
            {QStringLiteral("printed_total"), r.printedTotal},
            {QStringLiteral("logo_url"), r.logo_url},
            {QStringLiteral("symbol_url"), r.symbol_url}};
}

QJsonObject sync_card_json(const SyncCardRow &r)
{
    return {{QStringLiteral("id"), r.id},
            {QStringLiteral("name"), r.name},
            {QStringLiteral("set_id"), r.set_id},
            {QStringLiteral("number"), r.number},
            {QStringLiteral("rarity"), r.rarity},
            {QStringLiteral("image_small_url"), r.image_small_url ? QJsonValue(*r.image_small_url) : QJsonValue()},
            {QStringLiteral("image_large_url"), r.image_large_url ? QJsonValue(*r.image_large_url) : QJsonValue()},
            {QStringLiteral("initial_price"), r.initial_price}};
}

SyncGame game_of(BodyReader &b)
{
    const QString key = b.text(QStringLiteral("game"));
    b.finish();
    const std::optional<SyncGame> game = sync_game_from_string(key);
    if (!game)
        throw HttpError(422, QStringLiteral("Unknown game '%1'.").arg(key));
    return *game;
}

// The apply calls carry no game: the rows' set ids tell it, as stored ids
// carry the game's prefix ("op_", "mtg_", "rb_"). It picks the log tags and
// whether reverse-holo twins can be made (Pokemon only).
SyncGame game_of_rows(const QString &set_id)
{
    for (SyncGame game : {SyncGame::OnePiece, SyncGame::Mtg, SyncGame::Riftbound})
        if (set_id.startsWith(catalogue_id_prefix(game)))
            return game;
    return SyncGame::Pokemon;
}

} // namespace

void add_sync_routes(RouteTable &table)
{
    // ---- catalogue sync
    table.add("POST", QStringLiteral("/v1/sync/sets/check-missing"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const SyncGame game = game_of(b);
        CatalogueSync &sync = r.worker.backend.catalogue_sync();
        QJsonArray out;
        for (const SyncSetRow &row : sync.missing_sets(game, sync.fetch_sets(game)()))
            out.append(sync_set_json(row));
        return Reply{out};
    });
    table.add("POST", QStringLiteral("/v1/sync/sets/apply"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        QList<SyncSetRow> rows;
        for (const QJsonValue &v : b.list(QStringLiteral("sets"))) {
            BodyReader s = b.nested(v, QStringLiteral("sets"));
            SyncSetRow row;
            row.set_id = s.text(QStringLiteral("set_id"));
            row.name = s.opt_text(QStringLiteral("name")).value_or(QString());
            row.series = s.opt_text(QStringLiteral("series")).value_or(QString());
            row.release_date = iso_date(s.opt_text(QStringLiteral("release_date")));
            row.total = s.opt_integer(QStringLiteral("total")).value_or(0);
            row.printedTotal = s.opt_integer(QStringLiteral("printed_total")).value_or(0);
            row.logo_url = s.opt_text(QStringLiteral("logo_url")).value_or(QString());
            row.symbol_url = s.opt_text(QStringLiteral("symbol_url")).value_or(QString());
            b.merge_errors(s);
            rows.append(row);
        }
        b.finish();
        // The game decides the log tags only; One Piece ids carry their prefix.
        const int inserted = r.worker.backend.catalogue_sync().apply_sets(
            game_of_rows(rows.isEmpty() ? QString() : rows.first().set_id), rows);
        return Reply{QJsonObject{{QStringLiteral("inserted"), inserted}}};
    });
    table.add("POST", QStringLiteral("/v1/sync/cards/check-missing"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const QString set_id = b.text(QStringLiteral("set_id"));
        const SyncGame game = game_of(b);
        CatalogueSync &sync = r.worker.backend.catalogue_sync();
        QJsonArray out;
        for (const SyncCardRow &row : sync.missing_cards(game, set_id, sync.fetch_cards(game, set_id)()))
            out.append(sync_card_json(row));
        return Reply{out};
    });
    table.add("POST", QStringLiteral("/v1/sync/cards/apply"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const bool reverse = b.boolean(QStringLiteral("generate_reverse_holo"), false);
        QList<SyncCardRow> rows;
        for (const QJsonValue &v : b.list(QStringLiteral("cards"))) {
            BodyReader c = b.nested(v, QStringLiteral("cards"));
            SyncCardRow row;
            row.id = c.text(QStringLiteral("id"));
            row.name = c.opt_text(QStringLiteral("name")).value_or(QString());
            row.set_id = c.text(QStringLiteral("set_id"));
            row.number = c.opt_text(QStringLiteral("number")).value_or(QString());
            row.rarity = c.opt_text(QStringLiteral("rarity")).value_or(QString());
            row.image_small_url = c.opt_text(QStringLiteral("image_small_url"));
            row.image_large_url = c.opt_text(QStringLiteral("image_large_url"));
            row.initial_price = c.opt_number(QStringLiteral("initial_price")).value_or(0.0);
            b.merge_errors(c);
            rows.append(row);
        }
        b.finish();
        const SyncGame game = game_of_rows(rows.isEmpty() ? QString() : rows.first().set_id);
        const CardApplyCounts counts = r.worker.backend.catalogue_sync().apply_cards(game, rows, reverse);
        return Reply{QJsonObject{{QStringLiteral("inserted"), counts.cards},
                                 {QStringLiteral("reverse_inserted"), counts.reverse}}};
    });
}

} // namespace torva::server
