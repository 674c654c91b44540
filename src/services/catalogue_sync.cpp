/*
 * Turns catalogue JSON into rows for the sets and cards that the local database lacks, for each
 * supported game, and sends those rows to the SQL backend. LocalCatalogueSync is used in three
 * steps. fetch_sets or fetch_cards returns a callable that queries the catalogue. missing_sets or
 * missing_cards compares the fetched array with the ids already stored and produces rows.
 * apply_sets or apply_cards writes those rows. The free functions supply the per-game rules: id
 * prefixes, reverse-holo eligibility, starting prices and date parsing. The fetch helpers log each
 * failure with a game tag and rethrow it.
 */
#include "services/catalogue_sync.h"

#include "data/net/scrydex_client.h"
#include "services/one_piece_sync.h"
#include "services/sql_inventory_backend.h"

#include <QJsonValue>

#include <algorithm>
#include <limits>
#include <tuple>

namespace torva {

// Gives the key for each game, which sync_game_from_string reverses exactly.
QString to_string(SyncGame game)
{
    switch (game) {
    case SyncGame::Pokemon:
        return QStringLiteral("pokemon");
    case SyncGame::OnePiece:
        return QStringLiteral("one_piece");
    case SyncGame::Mtg:
        return QStringLiteral("mtg");
    case SyncGame::Riftbound:
        return QStringLiteral("riftbound");
    }
    // Reached only for a value outside the four enumerators, which falls back to the Pokemon key.
    return QStringLiteral("pokemon");
}

std::optional<SyncGame> sync_game_from_string(const QString &key)
{
    // Searches the four games in turn through to_string. Matching is exact and case-sensitive, so
    // "Pokemon" or " mtg" gives nullopt.
    for (SyncGame game : {SyncGame::Pokemon, SyncGame::OnePiece, SyncGame::Mtg, SyncGame::Riftbound})
        if (to_string(game) == key)
            return game;
    return std::nullopt;
}

QString game_label(SyncGame game)
{
    switch (game) {
    case SyncGame::Pokemon:
        return QStringLiteral("Pokémon");
    case SyncGame::OnePiece:
        return QStringLiteral("One Piece");
    case SyncGame::Mtg:
        return QStringLiteral("Magic");
    case SyncGame::Riftbound:
        return QStringLiteral("Riftbound");
    }
    // Reached only for a value outside the enumerators; the label is then empty.
    return QString();
}

// These games go through their own catalogue clients when present. Otherwise they must sync via
// the server, and the fetch, diff and apply dispatchers below branch on this.
bool server_only_game(SyncGame game)
{
    return game == SyncGame::Mtg || game == SyncGame::Riftbound;
}

// ---------------------------------------------------------------- rules

const QStringList &reverse_holo_eligible_rarities()
{
    // reverse_holo_eligible lowercases and trims the rarity before looking it up, so every entry
    // here must stay lowercase.
    static const QStringList rarities = {QStringLiteral("rare holo"), QStringLiteral("rare"),
                                         QStringLiteral("common"), QStringLiteral("uncommon")};
    return rarities;
}

// Reads the run of ASCII digits at the start of the part before the first '/'. For example, "
// 045/198" gives head "045" and the value 45. "TG12/TG30" gives head "TG12", which has no leading
// digit, so the result is nullopt.
std::optional<int> leading_card_number(const QString &number)
{
    const QString head = number.trimmed().section(QLatin1Char('/'), 0, 0);
    qsizetype digits = 0;
    while (digits < head.size() && head[digits] >= QLatin1Char('0') && head[digits] <= QLatin1Char('9'))
        ++digits;
    if (digits == 0)
        return std::nullopt;
    bool ok = false;
    const int value = head.left(digits).toInt(&ok);
    // Too many digits to be a card's place in a set: past any printed total.
    return ok ? value : std::numeric_limits<int>::max();
}

// A rarity outside the list is never eligible, and without a printed total every listed rarity is.
// Otherwise the card must sit inside the printed range. ("Rare", "201/198", 198) gives 201 > 198,
// so false. ("Common", "12/198", 198) gives true. An unreadable number such as "SV1" passes.
bool reverse_holo_eligible(const QString &rarity, const QString &number, std::optional<int> printed_total)
{
    if (!reverse_holo_eligible_rarities().contains(rarity.trimmed().toLower()))
        return false;
    if (!printed_total)
        return true;
    const std::optional<int> leading = leading_card_number(number);
    return !leading || *leading <= *printed_total;
}

// Matching is exact and case-sensitive after trimming. "Common" gets 0.1, but "common" falls
// through to 0.0, as does any rarity not named here.
double pokemon_initial_price(const QString &rarity)
{
    const QString r = rarity.trimmed();
    if (r == QLatin1String("Common") || r == QLatin1String("Uncommon"))
        return 0.1;
    if (r == QLatin1String("Rare Holo EX") || r == QLatin1String("Rare Holo V"))
        return 2.0;
    return 0.0;
}

// Tries the slash form first and then the dash form, so "2023/03/31" and "2023-03-31" both parse.
// Any other layout, including empty text, gives nullopt.
std::optional<QDate> parse_catalogue_date(const QString &text)
{
    for (const QString &format : {QStringLiteral("yyyy/MM/dd"), QStringLiteral("yyyy-MM-dd")}) {
        const QDate date = QDate::fromString(text.trimmed(), format);
        if (date.isValid())
            return date;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- compare

namespace {

// Numbers are rendered through their double value, so an id of 12 becomes "12" and 1.5 becomes
// "1.5". A missing key or any other JSON type gives an empty string, which callers treat as
// absent.
QString text_of(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return QString::number(value.toDouble());
    return QString();
}

// A string is trimmed and then parsed, and unparseable text such as "n/a" gives 0, as does a
// missing key or any other type. Callers cannot tell a real zero from an absent total.
int whole_of(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (value.isDouble())
        return value.toInt();
    if (value.isString())
        return value.toString().trimmed().toInt();
    return 0;
}

// Newest first; undated rows last; equal dates keep the catalogue's order.
void sort_newest_first(QList<SyncSetRow> &rows)
{
    // When both rows have dates, the later one sorts first. Otherwise a dated row sorts before an
    // undated one. Two undated rows compare equal, and stable_sort then keeps their catalogue
    // order.
    std::stable_sort(rows.begin(), rows.end(), [](const SyncSetRow &a, const SyncSetRow &b) {
        if (a.release_date && b.release_date)
            return *a.release_date > *b.release_date;
        return a.release_date.has_value() && !b.release_date.has_value();
    });
}

// The small and large picture of a catalogue card: the front image of an
// array (else its first entry), or the one image object given.
std::pair<std::optional<QString>, std::optional<QString>> card_images(const QJsonValue &images)
{
    // An array is searched separately for each size through first_front_image. An object supplies
    // its "small" and "large" strings directly, and any other shape leaves both sizes empty.
    if (images.isArray()) {
        const QJsonArray list = images.toArray();
        return {first_front_image(list, QStringLiteral("small")), first_front_image(list, QStringLiteral("large"))};
    }
    if (images.isObject()) {
        const QJsonObject object = images.toObject();
        const auto member = [&](const char *key) -> std::optional<QString> {
            const QJsonValue v = object.value(QLatin1String(key));
            return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
        };
        return {member("small"), member("large")};
    }
    return {};
}

// The id a variant's picture address carries: the path segment after "/onepiece/".
std::optional<QString> variant_image_id(const QJsonArray &images)
{
    // For each image, the first non-empty address among small, medium and large is used. An
    // address ending in "/onepiece/ABC/large.png" yields "ABC". Images without the marker, or with
    // nothing after it, are skipped.
    static const QString marker = QStringLiteral("/onepiece/");
    for (const QJsonValue &image : images) {
        const QJsonObject object = image.toObject();
        QString address;
        for (const char *key : {"small", "medium", "large"}) {
            address = object.value(QLatin1String(key)).toString();
            if (!address.isEmpty())
                break;
        }
        const qsizetype at = address.indexOf(marker);
        if (at < 0)
            continue;
        const QString id = address.mid(at + marker.size()).section(QLatin1Char('/'), 0, 0);
        if (!id.isEmpty())
            return id;
    }
    return std::nullopt;
}

} // namespace

// Compares raw catalogue ids with the stored ones, so Pokemon set ids carry no prefix.
// printedTotal comes only from "printed_total" and is 0 when that key is absent. The result is
// sorted newest first.
QList<SyncSetRow> diff_missing_sets_against_db(const QJsonArray &api_sets, const QSet<QString> &stored_set_ids,
                                               const LogSink &log)
{
    QList<SyncSetRow> rows;
    for (const QJsonValue &value : api_sets) {
        const QJsonObject exp = value.toObject();
        const QString sid = text_of(exp, QStringLiteral("id"));
        if (sid.isEmpty() || stored_set_ids.contains(sid))
            continue;
        const QString date_str = text_of(exp, QStringLiteral("release_date"));
        const std::optional<QDate> date = parse_catalogue_date(date_str);
        // The warning is logged before the tcgp filter below, so a dropped digital set with a bad
        // date still produces a warning.
        if (!date)
            log(QStringLiteral("[WARN] Could not parse release_date '%1' for set %2").arg(date_str, sid));
        // The catalogue's sets of the digital card game.
        if (sid.contains(QLatin1String("tcgp")))
            continue;
        SyncSetRow row;
        row.set_id = sid;
        row.name = ScrydexService::expansion_display_name(exp);
        row.series = text_of(exp, QStringLiteral("series"));
        row.release_date = date;
        row.total = whole_of(exp, QStringLiteral("total"));
        row.printedTotal = whole_of(exp, QStringLiteral("printed_total"));
        row.logo_url = text_of(exp, QStringLiteral("logo"));
        row.symbol_url = text_of(exp, QStringLiteral("symbol"));
        rows.append(row);
    }
    sort_newest_first(rows);
    log(QStringLiteral("[SYNC] Missing sets count: %1").arg(rows.size()));
    return rows;
}

// Ids are prefixed through prefixed_op_id before the lookup, so the stored One Piece set ids must
// hold the prefixed form. printedTotal simply copies total here.
QList<SyncSetRow> diff_missing_op_sets_against_db(const QJsonArray &api_sets, const QSet<QString> &stored_set_ids,
                                                  const LogSink &log)
{
    QList<SyncSetRow> rows;
    for (const QJsonValue &value : api_sets) {
        const QJsonObject exp = value.toObject();
        const QString sid = prefixed_op_id(text_of(exp, QStringLiteral("id")));
        if (sid.isEmpty() || stored_set_ids.contains(sid))
            continue;
        SyncSetRow row;
        row.set_id = sid;
        row.name = text_of(exp, QStringLiteral("name"));
        row.series = QStringLiteral("One Piece");
        row.release_date = parse_op_release_date(text_of(exp, QStringLiteral("release_date")));
        row.total = whole_of(exp, QStringLiteral("total"));
        row.printedTotal = row.total;
        row.logo_url = text_of(exp, QStringLiteral("logo"));
        row.symbol_url = text_of(exp, QStringLiteral("symbol"));
        rows.append(row);
    }
    sort_newest_first(rows);
    log(QStringLiteral("[SYNC-OP] Missing sets count: %1").arg(rows.size()));
    return rows;
}

// Card ids are compared raw against the stored ids of set_id. Every new card gets a starting price
// from its rarity, and the rows keep the catalogue's order.
QList<SyncCardRow> diff_missing_cards_against_db(const QString &set_id, const QJsonArray &api_cards,
                                                 const QSet<QString> &stored_card_ids, const LogSink &log)
{
    QList<SyncCardRow> rows;
    for (const QJsonValue &value : api_cards) {
        const QJsonObject card = value.toObject();
        const QString id = text_of(card, QStringLiteral("id"));
        if (id.isEmpty() || stored_card_ids.contains(id))
            continue;
        SyncCardRow row;
        row.id = id;
        row.name = text_of(card, QStringLiteral("name"));
        row.set_id = set_id;
        row.number = text_of(card, QStringLiteral("number"));
        row.rarity = text_of(card, QStringLiteral("rarity"));
        std::tie(row.image_small_url, row.image_large_url) = card_images(card.value(QStringLiteral("images")));
        row.initial_price = pokemon_initial_price(row.rarity);
        rows.append(row);
    }
    log(QStringLiteral("[SYNC] Missing cards in set %1: %2").arg(set_id).arg(rows.size()));
    return rows;
}

// Each catalogue card yields one row when it has no variants, or one row for each variant that is
// not a reprint. take rejects an id that is already stored or already produced in this call, so
// when two variants resolve to the same id only the first is kept.
QList<SyncCardRow> diff_missing_op_cards_against_db(const QString &set_id, const QJsonArray &api_cards,
                                                    const QSet<QString> &stored_card_ids, const LogSink &log)
{
    QList<SyncCardRow> rows;
    QSet<QString> produced;
    const auto take = [&](const QString &id) {
        if (stored_card_ids.contains(id) || produced.contains(id))
            return false;
        produced.insert(id);
        return true;
    };
    for (const QJsonValue &value : api_cards) {
        const QJsonObject card = value.toObject();
        const QString raw_id = text_of(card, QStringLiteral("id"));
        if (raw_id.isEmpty())
            continue;
        const QString base_rarity = text_of(card, QStringLiteral("rarity"));
        const QJsonArray base_images = card.value(QStringLiteral("images")).toArray();
        const std::optional<QString> base_small = first_front_image(base_images, QStringLiteral("small"));
        const std::optional<QString> base_large = first_front_image(base_images, QStringLiteral("large"));
        const double base_price = estimate_op_initial_price(base_rarity);
        const QJsonArray variants = card.value(QStringLiteral("variants")).toArray();

        SyncCardRow row;
        row.name = text_of(card, QStringLiteral("name"));
        row.set_id = set_id;
        row.number = text_of(card, QStringLiteral("number"));

        // A card without variants keeps the base rarity, images and estimated price under its own
        // prefixed id.
        if (variants.isEmpty()) {
            row.id = prefixed_op_id(raw_id);
            if (!take(row.id))
                continue;
            row.rarity = base_rarity;
            row.image_small_url = base_small;
            row.image_large_url = base_large;
            row.initial_price = base_price;
            rows.append(row);
            continue;
        }
        // idx counts every variant, reprints included. For raw id "X" with variants [A, "Reprint",
        // B] and no image ids, the fallback ids are "X__1" and "X__3".
        int idx = 0;
        for (const QJsonValue &variant_value : variants) {
            ++idx; // skipped variants keep their number
            const QJsonObject variant = variant_value.toObject();
            const QString name = text_of(variant, QStringLiteral("name")).trimmed();
            if (name.contains(QLatin1String("reprint"), Qt::CaseInsensitive))
                continue;
            const QJsonArray images = variant.value(QStringLiteral("images")).toArray();
            // Starts from the row's shared name, set and number, and fills in only the fields
            // specific to the variant.
            SyncCardRow variant_row = row;
            // Prefers the id carried in the variant's picture address. Only when there is none
            // does it build raw id plus position. Either way the id is then prefixed.
            variant_row.id = prefixed_op_id(
                variant_image_id(images).value_or(QStringLiteral("%1__%2").arg(raw_id).arg(idx)));
            if (!take(variant_row.id))
                continue;
            // Each image size falls back on its own to the base card's picture, so a variant can
            // mix its own small image with the base large one.
            variant_row.image_small_url = first_front_image(images, QStringLiteral("small"));
            if (!variant_row.image_small_url)
                variant_row.image_small_url = base_small;
            variant_row.image_large_url = first_front_image(images, QStringLiteral("large"));
            if (!variant_row.image_large_url)
                variant_row.image_large_url = base_large;
            variant_row.rarity = build_variant_rarity(base_rarity, name);
            // A market price on the variant wins. Otherwise the estimate from the base rarity is
            // used.
            variant_row.initial_price = get_variant_market_price(variant).value_or(base_price);
            rows.append(variant_row);
        }
    }
    log(QStringLiteral("[SYNC-OP] Missing cards in set %1: %2").arg(set_id).arg(rows.size()));
    return rows;
}

// Pokemon has no prefix, which is why its diffs compare raw ids.
QString catalogue_id_prefix(SyncGame game)
{
    switch (game) {
    case SyncGame::Pokemon:
        return QString();
    case SyncGame::OnePiece:
        return QStringLiteral("op_");
    case SyncGame::Mtg:
        return QStringLiteral("mtg_");
    case SyncGame::Riftbound:
        return QStringLiteral("rb_");
    }
    return QString();
}

namespace {
// An empty id stays empty, so the callers' isEmpty skip still applies, and an id that already has
// the prefix is not prefixed twice. For Mtg, "abc" becomes "mtg_abc" and "mtg_abc" stays as it is.
// For Pokemon, startsWith on the empty prefix is true, so raw is returned unchanged.
QString prefixed_id(SyncGame game, const QString &raw)
{
    const QString prefix = catalogue_id_prefix(game);
    return raw.isEmpty() || raw.startsWith(prefix) ? raw : prefix + raw;
}
QString sync_tag(SyncGame game)
{
    // Every game other than Mtg gets the Riftbound tag. It is only called for the two server-only
    // games.
    return game == SyncGame::Mtg ? QStringLiteral("[SYNC-MTG]") : QStringLiteral("[SYNC-RB]");
}
} // namespace

// printedTotal uses "printed_total" when the key exists and otherwise falls back to total. {total:
// 300} gives 300, and {total: 300, printed_total: "281"} gives 281. A present key that cannot be
// parsed gives 0, not total.
QList<SyncSetRow> diff_missing_tcg_sets_against_db(SyncGame game, const QJsonArray &api_sets,
                                                   const QSet<QString> &stored_set_ids, const LogSink &log)
{
    QList<SyncSetRow> rows;
    for (const QJsonValue &value : api_sets) {
        const QJsonObject exp = value.toObject();
        const QString sid = prefixed_id(game, text_of(exp, QStringLiteral("id")));
        if (sid.isEmpty() || stored_set_ids.contains(sid))
            continue;
        SyncSetRow row;
        row.set_id = sid;
        row.name = text_of(exp, QStringLiteral("name")).trimmed();
        row.series = game_label(game);
        row.release_date = parse_catalogue_date(text_of(exp, QStringLiteral("release_date")));
        row.total = whole_of(exp, QStringLiteral("total"));
        row.printedTotal = exp.contains(QStringLiteral("printed_total")) ? whole_of(exp, QStringLiteral("printed_total"))
                                                                         : row.total;
        row.logo_url = text_of(exp, QStringLiteral("logo"));
        row.symbol_url = text_of(exp, QStringLiteral("symbol"));
        rows.append(row);
    }
    sort_newest_first(rows);
    log(QStringLiteral("%1 Missing sets count: %2").arg(sync_tag(game)).arg(rows.size()));
    return rows;
}

// Ids are prefixed and also deduplicated within this call. Unlike the Pokemon path, no starting
// price is assigned here.
QList<SyncCardRow> diff_missing_tcg_cards_against_db(SyncGame game, const QString &set_id,
                                                     const QJsonArray &api_cards,
                                                     const QSet<QString> &stored_card_ids, const LogSink &log)
{
    QList<SyncCardRow> rows;
    QSet<QString> produced;
    for (const QJsonValue &value : api_cards) {
        const QJsonObject card = value.toObject();
        const QString id = prefixed_id(game, text_of(card, QStringLiteral("id")));
        if (id.isEmpty() || stored_card_ids.contains(id) || produced.contains(id))
            continue;
        produced.insert(id);
        SyncCardRow row;
        row.id = id;
        row.name = text_of(card, QStringLiteral("name"));
        row.set_id = set_id;
        row.number = text_of(card, QStringLiteral("number"));
        row.rarity = text_of(card, QStringLiteral("rarity"));
        std::tie(row.image_small_url, row.image_large_url) = card_images(card.value(QStringLiteral("images")));
        rows.append(row);
    }
    log(QStringLiteral("%1 Missing cards in set %2: %3").arg(sync_tag(game), set_id).arg(rows.size()));
    return rows;
}

// ---------------------------------------------------------------- local sync

CatalogueClients::CatalogueClients(const ScrydexConfig &pokemon_config, const ScrydexConfig &one_piece_config,
                                   const ScrydexClient::Sleeper &sleeper)
    : pokemon(std::make_unique<ScrydexClient>(pokemon_config, nullptr, sleeper)),
      one_piece(std::make_unique<ScrydexClient>(one_piece_config, nullptr, sleeper)),
      service(std::make_unique<ScrydexService>(*pokemon))
{
}

namespace {

// Each fetch helper logs the failure under its own game tag and then rethrows the same exception,
// so the caller still sees the failure.
QJsonArray fetch_op_sets(const ScrydexClient &client, const LogSink &log)
{
    try {
        return client.get_expansions(std::nullopt, QString::fromLatin1(scrydex_fields::ONE_PIECE_SETS),
                                     QStringLiteral("release_date"), 100);
    } catch (const std::exception &e) {
        log(QStringLiteral("[SCRYDEX-OP] get_expansions failed: ") + QString::fromUtf8(e.what()));
        throw;
    }
}

QJsonArray fetch_pokemon_cards(const ScrydexClient &client, const QString &set_id, const LogSink &log)
{
    try {
        return client.get_expansion_cards(set_id, std::nullopt, QString::fromLatin1(scrydex_fields::POKEMON_CARDS),
                                          QStringLiteral("expansion_sort_order"), 100);
    } catch (const std::exception &e) {
        log(QStringLiteral("[SCRYDEX] get_expansion_cards failed for %1: %2").arg(set_id, QString::fromUtf8(e.what())));
        throw;
    }
}

QJsonArray fetch_op_cards(const ScrydexClient &client, const QString &set_id, const LogSink &log)
{
    try {
        return client.get_expansion_cards(raw_op_id(set_id), std::nullopt,
                                          QString::fromLatin1(scrydex_fields::ONE_PIECE_CARDS),
                                          QStringLiteral("number"), 100);
    } catch (const std::exception &e) {
        log(QStringLiteral("[SCRYDEX-OP] get_expansion_cards failed for %1: %2")
                .arg(set_id, QString::fromUtf8(e.what())));
        throw;
    }
}

QJsonArray fetch_tcg_sets(const ScrydexClient &client, SyncGame game, const LogSink &log)
{
    try {
        return client.get_expansions(std::nullopt, std::nullopt, QStringLiteral("release_date"), 100);
    } catch (const std::exception &e) {
        log(QStringLiteral("[SCRYDEX-%1] get_expansions failed: %2")
                .arg(to_string(game).toUpper(), QString::fromUtf8(e.what())));
        throw;
    }
}

// Strips the game prefix from the stored set id before the query, the reverse of prefixed_id.
// "mtg_abc" is sent as "abc". An id without the prefix is sent as it is.
QJsonArray fetch_tcg_cards(const ScrydexClient &client, SyncGame game, const QString &set_id, const LogSink &log)
{
    const QString prefix = catalogue_id_prefix(game);
    const QString raw = set_id.startsWith(prefix) ? set_id.mid(prefix.size()) : set_id;
    try {
        return client.get_expansion_cards(raw, std::nullopt, std::nullopt, QStringLiteral("number"), 100);
    } catch (const std::exception &e) {
        log(QStringLiteral("[SCRYDEX-%1] get_expansion_cards failed for %2: %3")
                .arg(to_string(game).toUpper(), set_id, QString::fromUtf8(e.what())));
        throw;
    }
}

// Always throws ScrydexError, with the game's label in its message.
[[noreturn]] void server_only(SyncGame game)
{
    throw ScrydexError(QStringLiteral("%1 is synced through the inventory server; sign in (API mode) to sync it.")
                           .arg(game_label(game))
                           .toStdString());
}

} // namespace

// Only borrows its collaborators and leaves m_clients empty. tcg_client then returns nullptr, so
// Mtg and Riftbound fetches throw, and the backend and clients must outlive this object and every
// callable it returns.
LocalCatalogueSync::LocalCatalogueSync(SqlInventoryBackend &backend, ScrydexService &pokemon,
                                       const ScrydexClient &one_piece, LogSink log)
    : m_backend(backend), m_pokemon(pokemon), m_one_piece(one_piece), m_log(std::move(log))
{
}

// m_pokemon and m_one_piece are bound by dereferencing m_clients, so this relies on m_clients
// being declared before them. It also requires the clients pointer to be non-null.
LocalCatalogueSync::LocalCatalogueSync(SqlInventoryBackend &backend, std::shared_ptr<CatalogueClients> clients,
                                       LogSink log)
    : m_clients(std::move(clients)), m_backend(backend), m_pokemon(*m_clients->service),
      m_one_piece(*m_clients->one_piece), m_log(std::move(log))
{
}

QJsonArray LocalCatalogueSync::_fetch_all_sets_from_api() const
{
    return m_pokemon.get_all_expansions_cached();
}

// The card and One Piece set fetches print their failure and pass it on: an
// empty list would read as "nothing missing" on the Sync page.
QJsonArray LocalCatalogueSync::_fetch_all_op_sets_from_api() const
{
    return fetch_op_sets(m_one_piece, m_log);
}

QJsonArray LocalCatalogueSync::_fetch_cards_for_set_from_api(const QString &set_id) const
{
    return fetch_pokemon_cards(m_pokemon.client(), set_id, m_log);
}

QJsonArray LocalCatalogueSync::_fetch_op_cards_for_set_from_api(const QString &set_id) const
{
    return fetch_op_cards(m_one_piece, set_id, m_log);
}

// Returns null with the borrowing constructor, or when CatalogueClients holds no client for that
// game.
const ScrydexClient *LocalCatalogueSync::tcg_client(SyncGame game) const
{
    if (!m_clients)
        return nullptr;
    return game == SyncGame::Mtg ? m_clients->mtg.get() : m_clients->riftbound.get();
}

// The returned callable copies the log and holds m_clients when it exists, so it does not depend
// on this object. With the borrowing constructor keep is empty, and the referenced client or
// service must then outlive the callable.
CatalogueSync::Fetch LocalCatalogueSync::fetch_sets(SyncGame game) const
{
    if (server_only_game(game)) {
        if (const ScrydexClient *client = tcg_client(game))
            return [keep = m_clients, client, game, log = m_log] { return fetch_tcg_sets(*client, game, log); };
        // Throws only when invoked, so the server-only error appears wherever the fetch is run,
        // like any other fetch failure.
        return [game]() -> QJsonArray { server_only(game); };
    }
    // The task keeps the clients alive; it never touches this object.
    if (game == SyncGame::OnePiece)
        return [keep = m_clients, &client = m_one_piece, log = m_log] { return fetch_op_sets(client, log); };
    // Pokemon sets come from the service's cached expansion list, not from a fresh client query.
    return [keep = m_clients, &service = m_pokemon] { return service.get_all_expansions_cached(); };
}

CatalogueSync::Fetch LocalCatalogueSync::fetch_cards(SyncGame game, const QString &set_id) const
{
    if (server_only_game(game)) {
        if (const ScrydexClient *client = tcg_client(game))
            return [keep = m_clients, client, game, set_id, log = m_log] {
                return fetch_tcg_cards(*client, game, set_id, log);
            };
        return [game]() -> QJsonArray { server_only(game); };
    }
    if (game == SyncGame::OnePiece)
        return [keep = m_clients, &client = m_one_piece, set_id, log = m_log] {
            return fetch_op_cards(client, set_id, log);
        };
    // m_pokemon.client() is evaluated once here, and the callable keeps that reference.
    return [keep = m_clients, &client = m_pokemon.client(), set_id, log = m_log] {
        return fetch_pokemon_cards(client, set_id, log);
    };
}

// Reads the stored set ids at each call, so rows applied earlier are not reported again.
QList<SyncSetRow> LocalCatalogueSync::missing_sets(SyncGame game, const QJsonArray &fetched)
{
    const QSet<QString> stored = m_backend.all_set_ids();
    if (server_only_game(game))
        return diff_missing_tcg_sets_against_db(game, fetched, stored, m_log);
    return game == SyncGame::OnePiece ? diff_missing_op_sets_against_db(fetched, stored, m_log)
                                      : diff_missing_sets_against_db(fetched, stored, m_log);
}

QList<SyncCardRow> LocalCatalogueSync::missing_cards(SyncGame game, const QString &set_id, const QJsonArray &fetched)
{
    // Only cards already stored under set_id count as present, so the ids in fetched must match
    // the stored form for that set.
    const QSet<QString> stored = m_backend.card_ids_of_set(set_id);
    if (server_only_game(game))
        return diff_missing_tcg_cards_against_db(game, set_id, fetched, stored, m_log);
    return game == SyncGame::OnePiece ? diff_missing_op_cards_against_db(set_id, fetched, stored, m_log)
                                      : diff_missing_cards_against_db(set_id, fetched, stored, m_log);
}

int LocalCatalogueSync::apply_sets(SyncGame game, const QList<SyncSetRow> &rows)
{
    // The backend receives true only for One Piece, and the same call handles every game.
    return m_backend.apply_new_sets(rows, game == SyncGame::OnePiece, m_log);
}

// generate_reverse_holo applies only to Pokemon. One Piece and the server-only games always pass
// false for it, and One Piece alone sets the third argument.
CardApplyCounts LocalCatalogueSync::apply_cards(SyncGame game, const QList<SyncCardRow> &rows,
                                                bool generate_reverse_holo)
{
    if (game == SyncGame::OnePiece)
        return m_backend.apply_new_cards(rows, false, true, m_log);
    if (server_only_game(game)) // reverse-holo twins are a Pokemon print
        return m_backend.apply_new_cards(rows, false, false, m_log);
    return m_backend.apply_new_cards(rows, generate_reverse_holo, false, m_log);
}

} // namespace torva
