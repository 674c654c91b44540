// Catalogue sync on the server's own inventory.

#include "server/routes.h"
#include "services/catalogue_sync.h"

namespace torva::server {

namespace {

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
            out.append(sync_set_row_to_json(row));
        return Reply{out};
    });
    table.add("POST", QStringLiteral("/v1/sync/sets/apply"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        QList<SyncSetRow> rows;
        for (const QJsonValue &v : b.list(QStringLiteral("sets"))) {
            FieldReader s = b.nested(v, QStringLiteral("sets"));
            const SyncSetRow row = refuse_unreadable([&] { return sync_set_row_from_json(s); });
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
            out.append(sync_card_row_to_json(row));
        return Reply{out};
    });
    table.add("POST", QStringLiteral("/v1/sync/cards/apply"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const bool reverse = b.boolean(QStringLiteral("generate_reverse_holo"), false);
        QList<SyncCardRow> rows;
        for (const QJsonValue &v : b.list(QStringLiteral("cards"))) {
            FieldReader c = b.nested(v, QStringLiteral("cards"));
            const SyncCardRow row = sync_card_row_from_json(c);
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
