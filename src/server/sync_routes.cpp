// Catalogue sync on the server's own inventory.

#include "server/routes.h"
#include "services/catalogue_sync.h"

namespace torva::server {

namespace {

SyncGame game_of(const CatalogueCheckBody &check)
{
    const std::optional<SyncGame> game = sync_game_from_string(check.game);
    if (!game)
        throw HttpError(422, QStringLiteral("Unknown game '%1'.").arg(check.game));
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
        const CatalogueCheckBody check = catalogue_check_from_json(b, false);
        b.finish();
        const SyncGame game = game_of(check);
        CatalogueSync &sync = r.worker.backend.catalogue_sync();
        QJsonArray out;
        for (const SyncSetRow &row : sync.missing_sets(game, sync.fetch_sets(game)()))
            out.append(sync_set_row_to_json(row));
        return Reply{out};
    });
    table.add("POST", QStringLiteral("/v1/sync/sets/apply"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const QList<SyncSetRow> rows = refuse_unreadable([&] { return sync_sets_from_json(b); });
        b.finish();
        // The game decides the log tags only; One Piece ids carry their prefix.
        const int inserted = r.worker.backend.catalogue_sync().apply_sets(
            game_of_rows(rows.isEmpty() ? QString() : rows.first().set_id), rows);
        return Reply{sync_applied_to_json({.inserted = inserted, .reverse_inserted = std::nullopt})};
    });
    table.add("POST", QStringLiteral("/v1/sync/cards/check-missing"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const CatalogueCheckBody check = catalogue_check_from_json(b, true);
        b.finish();
        const SyncGame game = game_of(check);
        const QString set_id = check.set_id.value_or(QString());
        CatalogueSync &sync = r.worker.backend.catalogue_sync();
        QJsonArray out;
        for (const SyncCardRow &row : sync.missing_cards(game, set_id, sync.fetch_cards(game, set_id)()))
            out.append(sync_card_row_to_json(row));
        return Reply{out};
    });
    table.add("POST", QStringLiteral("/v1/sync/cards/apply"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const SyncCardsBody body = sync_cards_from_json(b);
        b.finish();
        const SyncGame game = game_of_rows(body.rows.isEmpty() ? QString() : body.rows.first().set_id);
        const CardApplyCounts counts =
            r.worker.backend.catalogue_sync().apply_cards(game, body.rows, body.generate_reverse_holo);
        return Reply{sync_applied_to_json({.inserted = counts.cards, .reverse_inserted = counts.reverse})};
    });
}

} // namespace torva::server
