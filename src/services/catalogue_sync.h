#pragma once

// Pulling new sets and cards from the card catalogue into the inventory, in
// three steps: fetch (network only, any thread), compare with what is stored
// (GUI thread) and apply the rows the user picked (GUI thread).

#include "core/sync_rows.h"
#include "data/net/scrydex_client.h"
#include "services/timing.h" // LogSink

#include <QDate>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace torva {

class SqlInventoryBackend;

// The games of the Sync page. Magic and Riftbound are synced by the
// inventory server only.
enum class SyncGame { Pokemon, OnePiece, Mtg, Riftbound };
QString to_string(SyncGame game); // "pokemon", "one_piece", "mtg", "riftbound"
std::optional<SyncGame> sync_game_from_string(const QString &key);
QString game_label(SyncGame game); // "Pokémon", "One Piece", "Magic", "Riftbound"
bool server_only_game(SyncGame game);

struct CardApplyCounts {
    int cards = 0;
    int reverse = 0;
};

// ---- rules shared by every importer of catalogue rows

// Compared with the lower-cased, trimmed rarity.
const QStringList &reverse_holo_eligible_rarities();
// The number a card number starts with: "87/160" and "87" give 87, "001"
// gives 1, "SVP001" none.
std::optional<int> leading_card_number(const QString &number);
// A reverse twin is made for these rarities, unless the card is numbered
// past the set's printed total (a secret rare).
bool reverse_holo_eligible(const QString &rarity, const QString &number, std::optional<int> printed_total);
double pokemon_initial_price(const QString &rarity);
// "2025/11/07" or "2025-11-07"; none otherwise.
std::optional<QDate> parse_catalogue_date(const QString &text);

// ---- compare: catalogue lists against the ids stored

QList<SyncSetRow> diff_missing_sets_against_db(const QJsonArray &api_sets, const QSet<QString> &stored_set_ids,
                                               const LogSink &log = log_line);
QList<SyncSetRow> diff_missing_op_sets_against_db(const QJsonArray &api_sets, const QSet<QString> &stored_set_ids,
                                                  const LogSink &log = log_line);
QList<SyncCardRow> diff_missing_cards_against_db(const QString &set_id, const QJsonArray &api_cards,
                                                 const QSet<QString> &stored_card_ids,
                                                 const LogSink &log = log_line);
QList<SyncCardRow> diff_missing_op_cards_against_db(const QString &set_id, const QJsonArray &api_cards,
                                                    const QSet<QString> &stored_card_ids,
                                                    const LogSink &log = log_line);

// Magic and Riftbound (synced by the inventory server from a catalogue
// address per game): sets under "mtg_" / "rb_" ids with the game as series,
// one card row per catalogue card under the same prefix, no price estimate.
QString catalogue_id_prefix(SyncGame game); // "", "op_", "mtg_", "rb_"
QList<SyncSetRow> diff_missing_tcg_sets_against_db(SyncGame game, const QJsonArray &api_sets,
                                                   const QSet<QString> &stored_set_ids,
                                                   const LogSink &log = log_line);
QList<SyncCardRow> diff_missing_tcg_cards_against_db(SyncGame game, const QString &set_id,
                                                     const QJsonArray &api_cards,
                                                     const QSet<QString> &stored_card_ids,
                                                     const LogSink &log = log_line);

// What the Sync page drives, whatever the data source. The fetches may run
// on a pool thread; everything else runs on the GUI thread. Failures of the
// compare and apply steps are BackendError.
class CatalogueSync {
public:
    virtual ~CatalogueSync() = default;

    // A fetch made now and run later on a pool thread. It owns what it
    // uses, so it may outlive this object; it throws on failure (the page
    // shows it).
    using Fetch = std::function<QJsonArray()>;
    virtual Fetch fetch_sets(SyncGame game) const = 0;
    virtual Fetch fetch_cards(SyncGame game, const QString &set_id) const = 0;

    virtual QList<SyncSetRow> missing_sets(SyncGame game, const QJsonArray &fetched) = 0;
    virtual QList<SyncCardRow> missing_cards(SyncGame game, const QString &set_id, const QJsonArray &fetched) = 0;
    virtual int apply_sets(SyncGame game, const QList<SyncSetRow> &rows) = 0;
    virtual CardApplyCounts apply_cards(SyncGame game, const QList<SyncCardRow> &rows, bool generate_reverse_holo) = 0;
};

// The program's catalogue clients, shared by the sync and its running fetches.
struct CatalogueClients {
    // sleeper: how the clients wait between attempts (tests record instead).
    CatalogueClients(const ScrydexConfig &pokemon_config, const ScrydexConfig &one_piece_config,
                     const ScrydexClient::Sleeper &sleeper = {});
    CatalogueClients(const CatalogueClients &) = delete;
    CatalogueClients &operator=(const CatalogueClients &) = delete;

    std::unique_ptr<ScrydexClient> pokemon;
    std::unique_ptr<ScrydexClient> one_piece;
    std::unique_ptr<ScrydexService> service; // over the Pokemon client
    // The inventory server's Magic and Riftbound catalogues; absent in the program.
    std::unique_ptr<ScrydexClient> mtg;
    std::unique_ptr<ScrydexClient> riftbound;
};

// The catalogue service against a local database: Pokemon and One Piece.
class LocalCatalogueSync : public CatalogueSync {
public:
    // The clients must outlive the sync and every fetch it made.
    LocalCatalogueSync(SqlInventoryBackend &backend, ScrydexService &pokemon, const ScrydexClient &one_piece,
                       LogSink log = log_line);
    // Shares the clients with the fetches, which may outlive the sync.
    LocalCatalogueSync(SqlInventoryBackend &backend, std::shared_ptr<CatalogueClients> clients,
                       LogSink log = log_line);

    QJsonArray _fetch_all_sets_from_api() const;
    QJsonArray _fetch_all_op_sets_from_api() const;
    QJsonArray _fetch_cards_for_set_from_api(const QString &set_id) const;
    QJsonArray _fetch_op_cards_for_set_from_api(const QString &set_id) const;

    Fetch fetch_sets(SyncGame game) const override;
    Fetch fetch_cards(SyncGame game, const QString &set_id) const override;
    QList<SyncSetRow> missing_sets(SyncGame game, const QJsonArray &fetched) override;
    QList<SyncCardRow> missing_cards(SyncGame game, const QString &set_id, const QJsonArray &fetched) override;
    int apply_sets(SyncGame game, const QList<SyncSetRow> &rows) override;
    CardApplyCounts apply_cards(SyncGame game, const QList<SyncCardRow> &rows, bool generate_reverse_holo) override;

private:
    // The Magic or Riftbound client, when this sync has one.
    const ScrydexClient *tcg_client(SyncGame game) const;

    std::shared_ptr<CatalogueClients> m_clients; // null when the caller owns them
    SqlInventoryBackend &m_backend;
    ScrydexService &m_pokemon;
    const ScrydexClient &m_one_piece;
    LogSink m_log;
};

} // namespace torva
