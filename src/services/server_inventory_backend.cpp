/*
 * Implements an inventory backend that sends every read and write to a TORVA server through a
 * shared TorvaApiClient. Most methods go through call(), which turns ApiError into BackendError;
 * answers that cannot be read become failures. Cards read back from the server go into m_cache
 * under m_cache_lock, and each write that changes a card server-side drops that entry. The deal
 * and return methods treat only a 4xx refusal as proof that nothing was stored. Catalogue sync
 * goes to ServerCatalogueSync, which holds its own reference to the same client.
 */
#include "services/server_inventory_backend.h"

#include "core/log.h"
#include "core/money.h"
#include "services/customers.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>

namespace torva {

namespace {

// Query parameters carry booleans as the texts "True" and "False", not as JSON booleans.
QString flag(bool on) { return on ? QStringLiteral("True") : QStringLiteral("False"); }


// An absent answer (no body) reads as an empty array. Qt's toArray also gives an empty array for a
// value that is not an array, so callers loop over nothing instead of failing.
QJsonArray array_of(const std::optional<QJsonValue> &answer)
{
    return answer ? answer->toArray() : QJsonArray();
}

// Same rule as array_of: an absent or non-object answer becomes an empty object, and later value()
// lookups fall back to their defaults.
QJsonObject object_of(const std::optional<QJsonValue> &answer)
{
    return answer ? answer->toObject() : QJsonObject();
}

// setTimeZone relabels the stored clock reading as UTC; it does not convert it. toLocalTime then
// shifts it. An absent input gives an invalid QDateTime.
QDateTime local_time_of(const std::optional<QDateTime> &utc)
{
    if (!utc)
        return {};
    QDateTime t = *utc;
    t.setTimeZone(QTimeZone::utc());
    return t.toLocalTime();
}

// Casting to qint64 before formatting keeps large ids whole. QString::number(1234567.0) would give
// "1.23457e+06", while the cast gives "1234567".
QString session_id_text(const QJsonValue &v)
{
    // A number on the wire; text from servers that name sessions otherwise.
    if (v.isDouble())
        return QString::number(static_cast<qint64>(v.toDouble()));
    // A value that is neither a number nor a string gives an empty id.
    return v.toString();
}

// Catalogue rows that the program cannot read fail the check that fetched them.
template <typename Read>
auto readable(Read &&read)
{
    // Only ApiFormatError is rewrapped, with the server's reason appended. BackendError and other
    // exceptions from `read` pass through unchanged.
    try {
        return read();
    } catch (const ApiFormatError &e) {
        throw BackendError::failure(QStringLiteral("The TORVA server sent a catalogue row the program cannot read: %1")
                                        .arg(QString::fromUtf8(e.what())));
    }
}

// The catalogue sync of server mode: the server fetches and compares; the
// program shows its rows and sends the chosen ones back.
class ServerCatalogueSync final : public CatalogueSync {
public:
    // Shares the client with the owning backend, so both use one session.
    explicit ServerCatalogueSync(std::shared_ptr<TorvaApiClient> api) : m_api(std::move(api)) {}

    // Returns a closure, not rows: the request runs only when the caller invokes it. The captured
    // shared_ptr keeps the client alive for as long as the closure exists.
    Fetch fetch_sets(SyncGame game) const override
    {
        return [api = m_api, game] {
            // A null set_id asks the server for missing sets instead of the cards of one set.
            return array_of(api->request("POST", QStringLiteral("/v1/sync/sets/check-missing"), {},
                                         catalogue_check_to_json({.game = to_string(game), .set_id = std::nullopt})));
        };
    }
    Fetch fetch_cards(SyncGame game, const QString &set_id) const override
    {
        return [api = m_api, game, set_id] {
            return array_of(api->request("POST", QStringLiteral("/v1/sync/cards/check-missing"), {},
                                         catalogue_check_to_json({.game = to_string(game), .set_id = set_id})));
        };
    }
    // The server has already compared, so every fetched row counts as missing. The game argument
    // is not read.
    QList<SyncSetRow> missing_sets(SyncGame, const QJsonArray &fetched) override
    {
        return readable([&] { return sync_set_rows_from_server(fetched); });
    }
    QList<SyncCardRow> missing_cards(SyncGame, const QString &set_id, const QJsonArray &fetched) override
    {
        return readable([&] { return sync_card_rows_from_server(fetched, set_id); });
    }
    // Only the inserted count is used from the server's summary.
    int apply_sets(SyncGame, const QList<SyncSetRow> &rows) override
    {
        return apply(QStringLiteral("/v1/sync/sets/apply"), sync_sets_to_json(rows)).inserted;
    }
    // A server that reports no reverse-holo count is read as having inserted none.
    CardApplyCounts apply_cards(SyncGame, const QList<SyncCardRow> &rows, bool generate_reverse_holo) override
    {
        const SyncApplied applied = apply(QStringLiteral("/v1/sync/cards/apply"),
                                          sync_cards_to_json({rows, generate_reverse_holo}));
        // Maps the server's counts into CardApplyCounts; an absent reverse_inserted becomes 0.
        return {applied.inserted, applied.reverse_inserted.value_or(0)};
    }

private:
    // Uses the client directly instead of call(), with two separate try blocks. Request errors map
    // through backend_error_of, and a summary that cannot be read becomes a plain failure carrying
    // the parser's reason.
    SyncApplied apply(const QString &path, const QJsonObject &body)
    {
        std::optional<QJsonValue> answer;
        try {
            answer = m_api->request("POST", path, {}, body);
        } catch (const ApiError &e) {
            throw backend_error_of(e);
        }
        try {
            return sync_applied_from_json(object_of(answer));
        } catch (const ApiFormatError &e) {
            throw BackendError::failure(QString::fromUtf8(e.what()));
        }
    }

    // Owned jointly with ServerInventoryBackend::m_api.
    std::shared_ptr<TorvaApiClient> m_api;
};

// What `read` gives, or nothing when the server has no such thing (404).
// An answer the program cannot read is a failure of the call.
template <typename F>
auto unless_missing(F &&read) -> std::optional<std::invoke_result_t<F>>
{
    // Relies on call() having mapped HTTP 404 to a NotFound BackendError. For example, get_card
    // for a deleted id gives a 404, then NotFound, then nullopt. Any other BackendError is
    // rethrown, and an unreadable answer becomes a failure.
    try {
        return read();
    } catch (const BackendError &e) {
        if (e.kind == BackendError::Kind::NotFound)
            return std::nullopt;
        throw;
    } catch (const ApiFormatError &e) {
        throw BackendError::failure(QString::fromUtf8(e.what()));
    }
}

// A picture uploaded to the server comes as a path on the server itself
// ("/images/<name>") unless the server was told its public address: it is
// read from where this counter reaches the server.
void resolve_server_pictures(Card &card, const QString &base_url)
{
    // Only paths with one leading slash are prefixed with the client's base address. With base B,
    // "/images/a.png" becomes B followed by "/images/a.png". Absolute URLs and protocol-relative
    // "//..." addresses are left as they are.
    for (std::optional<QString> *url : {&card.image_small_url, &card.image_large_url})
        if (*url && (*url)->startsWith(QLatin1Char('/')) && !(*url)->startsWith(QLatin1String("//")))
            *url = base_url + **url;
}

} // namespace

// ---------------------------------------------------------------- catalogue rows

namespace {

// A non-object row raises ApiFormatError; the callers' readable() wrapper reports it as a server
// failure.
QJsonObject row_object(const QJsonValue &v)
{
    if (!v.isObject())
        throw ApiFormatError("a row is not an object");
    return v.toObject();
}

} // namespace

// Rows are converted in order, and the first row that cannot be read aborts the whole list.
QList<SyncSetRow> sync_set_rows_from_server(const QJsonArray &rows)
{
    QList<SyncSetRow> out;
    for (const QJsonValue &v : rows)
        out.append(sync_set_row_from_json(row_object(v)));
    return out;
}

// Each card row is read against the set_id the caller asked about.
QList<SyncCardRow> sync_card_rows_from_server(const QJsonArray &rows, const QString &set_id)
{
    QList<SyncCardRow> out;
    for (const QJsonValue &v : rows)
        out.append(sync_card_row_from_json(row_object(v), set_id));
    return out;
}

// ---------------------------------------------------------------- crash reports

QString crash_report_text(const QStringList &attachments)
{
    // Each attachment becomes a header line with the file's name followed by its UTF-8 text. A
    // file that cannot be opened still contributes its header, with an empty body.
    QStringList pieces;
    for (const QString &path : attachments) {
        QFile file(path);
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        pieces << QStringLiteral("=== %1 ===\n").arg(QFileInfo(path).fileName()) + QString::fromUtf8(bytes);
    }
    // Pieces are separated by a blank line. The whole text is cut to 1,900,000 UTF-16 units, which
    // may end the last file mid-content.
    return pieces.join(QStringLiteral("\n\n")).left(1900000);
}

void send_crash_report_via_api(TorvaApiClient *api, const QString &subject, const QString &body,
                               const QStringList &attachments)
{
    // The check comes before crash_report_text, so no attachment is read when there is no session.
    if (!api || !api->has_session())
        throw std::runtime_error("Not signed in; crash report saved locally only");
    api->request("POST", QStringLiteral("/v1/email/crash-report"), {},
                 crash_report_to_json({subject, body, crash_report_text(attachments)}));
}

// ---------------------------------------------------------------- failures

BackendError backend_error_of(const ApiError &e)
{
    // Checks run in order: sign-in (an AuthRequired or any 401) first, then 404 as a remote
    // not-found. After that the answer body's "kind" decides. A 409 whose body says kind
    // "conflict" becomes a conflict with the server's title and text; a 422 with no kind becomes a
    // remote failure carrying e.detail.
    if (dynamic_cast<const AuthRequired *>(&e) || e.status == 401)
        return {BackendError::Kind::SignInRequired, e.detail};
    if (e.status == 404) {
        BackendError gone = BackendError::not_found(e.detail);
        gone.remote = true;
        return gone;
    }
    const QString kind = e.answer.value(QStringLiteral("kind")).toString();
    const QString title = e.answer.value(QStringLiteral("title")).toString();
    // When the answer has no "text", the error's own detail is used as the message.
    const QString text = e.answer.value(QStringLiteral("text")).toString(e.detail);
    if (kind == QLatin1String("conflict"))
        return BackendError::conflict(title, text);
    if (kind == QLatin1String("unknown"))
        return {BackendError::Kind::Unknown, text, title};
    if (kind == QLatin1String("refused")) {
        BackendError refused = BackendError::refused(title, text);
        // A refusal also keeps the field it concerns and any existing record id the server names.
        refused.field = e.answer.value(QStringLiteral("field")).toString();
        refused.existing_id = e.answer.value(QStringLiteral("existing_id")).toString();
        return refused;
    }
    // Anything else: the server's word, under the flow's own title.
    BackendError failure = BackendError::failure(e.detail);
    failure.remote = true;
    return failure;
}

// ---------------------------------------------------------------- backend

ServerInventoryBackend::ServerInventoryBackend(std::shared_ptr<TorvaApiClient> api)
    : m_api(std::move(api)), m_sync(std::make_unique<ServerCatalogueSync>(m_api))
{
}

ServerInventoryBackend::~ServerInventoryBackend() = default;

// The common funnel for requests: the client's ApiError is converted here, so callers see only
// BackendError. The few methods that need the raw status (create_set, commit_deal, return_deal,
// end_shared_session, catalogue apply) call m_api directly.
std::optional<QJsonValue> ServerInventoryBackend::call(const QByteArray &method, const QString &path,
                                                       const QueryList &query, const std::optional<QJsonValue> &body,
                                                       const MultipartList &multipart)
{
    try {
        return m_api->request(method, path, query, body, multipart);
    } catch (const ApiError &e) {
        throw backend_error_of(e);
    }
}

// Parses the card and fixes its picture addresses before taking the lock, so the cache lock is
// held only for the insert. The insert replaces any earlier copy with the same id, and the caller
// gets its own copy.
Card ServerInventoryBackend::remember(const QJsonObject &card_json)
{
    Card card;
    try {
        card = card_from_json(card_json);
        resolve_server_pictures(card, m_api->base_url());
    } catch (const ApiFormatError &e) {
        throw BackendError::failure(QStringLiteral("The TORVA server sent a card the program cannot read: %1")
                                        .arg(QString::fromUtf8(e.what())));
    }
    std::lock_guard lock(m_cache_lock);
    m_cache.insert(card.id, card);
    return card;
}

// Rejects an absent or non-object answer where a card is required, instead of parsing an empty
// object.
QJsonObject ServerInventoryBackend::card_answer(const std::optional<QJsonValue> &answer) const
{
    if (!answer || !answer->isObject())
        throw BackendError::failure(QStringLiteral("The TORVA server's answer holds no card."));
    return answer->toObject();
}

// Returns a copy taken under the lock; the caller never holds a reference into the cache.
std::optional<Card> ServerInventoryBackend::cached_card(const QString &card_id) const
{
    std::lock_guard lock(m_cache_lock);
    const auto it = m_cache.constFind(card_id);
    if (it == m_cache.constEnd())
        return std::nullopt;
    return *it;
}

BackendFeatures ServerInventoryBackend::features() const
{
    BackendFeatures f;
    f.shared_session = true;
    f.catalogue_on_server = true;
    f.my_cards_set_marks_matter = true;
    return f;
}

void ServerInventoryBackend::log_startup_report()
{
    log_line(QStringLiteral("[API] Using TORVA server at %1").arg(m_api->base_url()));
}

// AuthRequired must be caught before ApiError: backend_error_of treats it as a kind of ApiError,
// so the later handler would otherwise catch it first. Sign-in problems are thrown. Any other
// failure, such as an unreachable server or a 5xx, is logged and reported as offline (false).
bool ServerInventoryBackend::ensure_online()
{
    try {
        return m_api->belongs_to_shop();
    } catch (const AuthRequired &e) {
        throw backend_error_of(e);
    } catch (const ApiError &e) {
        if (e.status == 401)
            throw backend_error_of(e);
        log_line(QStringLiteral("[API] TORVA server unavailable: ") + e.detail);
        return false;
    }
}

// Unlike ensure_online, every request failure is thrown. Being signed in without shop membership
// is a remote failure.
void ServerInventoryBackend::require_online()
{
    bool member = false;
    try {
        member = m_api->belongs_to_shop();
    } catch (const ApiError &e) {
        throw backend_error_of(e);
    }
    if (!member) {
        BackendError refused = BackendError::failure(QStringLiteral("This account has no access to the shop's inventory."));
        refused.remote = true;
        throw refused;
    }
}

// ---- reads

CardPage ServerInventoryBackend::load_card_page(const CardPageRequest &r)
{
    const CardListFilter &f = r.filter;
    // As in database mode: a new count starts the list over at its first
    // page; otherwise a page past the known end shows the last one.
    const int page_index =
        r.want_count ? 0 : std::clamp(r.page_index, 0, std::max(0, page_count(r.known_count, r.page_size) - 1));
    const QueryList query{
        {QStringLiteral("scope"), f.in_stock_only ? QStringLiteral("mine") : QStringLiteral("all")},
        {QStringLiteral("name"), f.name_term},
        {QStringLiteral("set"), f.set_term},
        {QStringLiteral("number"), f.number_term},
        {QStringLiteral("show_one_piece"), flag(f.show_one_piece)},
        {QStringLiteral("show_pokemon_en"), flag(f.show_pokemon_en)},
        {QStringLiteral("show_pokemon_other"), flag(f.show_pokemon_other)},
        {QStringLiteral("show_mtg"), flag(f.show_mtg)},
        {QStringLiteral("show_riftbound"), flag(f.show_riftbound)},
        {QStringLiteral("sort"), f.sort_mode},
        {QStringLiteral("page"), QString::number(page_index)},
        {QStringLiteral("page_size"), QString::number(r.page_size)},
        {QStringLiteral("include_total"), flag(r.want_count)},
    };
    const QJsonObject answer = object_of(call("GET", QStringLiteral("/v1/cards"), query));
    CardPage page;
    // The server's page number wins over the requested one; the requested index is used only when
    // the answer has none.
    page.page_index = answer.value(QStringLiteral("page")).toInt(page_index);
    // matching_count stays unset unless a count was requested and the server sent "total". The
    // double is truncated to qint64.
    if (r.want_count && answer.contains(QStringLiteral("total")))
        page.matching_count = static_cast<qint64>(answer.value(QStringLiteral("total")).toDouble());
    for (const QJsonValue &v : answer.value(QStringLiteral("items")).toArray()) {
        const QJsonObject o = v.toObject();
        ApiCard api;
        try {
            // Cards that cannot be read fail the whole page, and no partial page is returned.
            api = api_card_from_json(o);
            resolve_server_pictures(api.card, m_api->base_url());
        } catch (const ApiFormatError &e) {
            throw BackendError::failure(QStringLiteral("The TORVA server sent a card the program cannot read: %1")
                                            .arg(QString::fromUtf8(e.what())));
        }
        // The second stock value counts held copies together with variant copies; the third counts
        // held copies alone.
        page.stock.insert(api.card.id, CardStockBreakdown{api.psa_qty, api.var_qty + api.hold_qty, api.hold_qty});
        page.cards.append(api.card);
        // A page card lacks its lines; the cache keeps a full copy when it has one.
        std::lock_guard lock(m_cache_lock);
        if (!m_cache.contains(api.card.id) || !api.card.psa_entries.isEmpty() || !api.card.variants.isEmpty())
            m_cache.insert(api.card.id, api.card);
    }
    return page;
}

std::optional<Card> ServerInventoryBackend::get_card(const QString &card_id)
{
    // A 404 gives an absent card. A found card also refreshes the cache through remember().
    return unless_missing([&] {
        return remember(card_answer(call("GET", QStringLiteral("/v1/cards/") + TorvaApiClient::path_id(card_id))));
    });
}

// Fills the graded and variant lines from a fresh server copy. The set is copied only when the
// card has none. A card the server no longer has is left unchanged.
void ServerInventoryBackend::load_card_relations(Card &card)
{
    const std::optional<Card> full = get_card(card.id);
    if (!full)
        return;
    card.psa_entries = full->psa_entries;
    card.variants = full->variants;
    if (!card.set)
        card.set = full->set;
}

QList<Card> ServerInventoryBackend::cards_of_set(const QString &set_id)
{
    QList<Card> cards;
    // Each element is cached through remember(). A non-object element becomes an empty object,
    // which card_from_json may reject as a failure.
    for (const QJsonValue &v :
         array_of(call("GET", QStringLiteral("/v1/sets/%1/cards").arg(TorvaApiClient::path_id(set_id)))))
        cards.append(remember(v.toObject()));
    return cards;
}

QList<SetSummary> ServerInventoryBackend::sets_overview()
{
    // Makes two requests: the set list first, then the per-set figures.
    const QList<Set> sets = sets_for_sync(QStringLiteral("all"));
    QHash<QString, std::pair<int, double>> stats;
    try {
        for (const QJsonValue &v : array_of(call("GET", QStringLiteral("/v1/sets/stats")))) {
            const SetSummary figures = set_stats_from_json(v.toObject());
            stats.insert(figures.set.set_id, {figures.owned, figures.worth});
        }
    } catch (const ApiFormatError &e) {
        throw BackendError::failure(QString::fromUtf8(e.what()));
    }
    QList<SetSummary> out;
    for (const Set &s : sets) {
        SetSummary summary;
        summary.set = s;
        const auto figures = stats.value(s.set_id);
        summary.owned = figures.first;
        summary.worth = figures.second;
        out.append(summary);
    }
    return out;
}

std::optional<qint64> ServerInventoryBackend::count_cards_in_set(const QString &)
{
    // Absent count: there is nothing to count locally in server mode.
    return std::nullopt; // the server pages a set itself
}

QList<CardPriceHistory> ServerInventoryBackend::price_history(const QString &card_id, LineKind kind,
                                                              std::optional<int> psa_grade,
                                                              const std::optional<QString> &variant_name)
{
    // Grade and variant filters are added to the query only when given.
    QueryList query{{QStringLiteral("line_kind"), to_string(kind)}};
    if (psa_grade)
        query.append({QStringLiteral("psa_grade"), QString::number(*psa_grade)});
    if (variant_name)
        query.append({QStringLiteral("variant_name"), *variant_name});
    QList<CardPriceHistory> rows;
    const QJsonArray answer =
        array_of(call("GET", QStringLiteral("/v1/cards/%1/price-history").arg(TorvaApiClient::path_id(card_id)), query));
    try {
        for (const QJsonValue &v : answer) {
            CardPriceHistory row = price_history_from_json(v.toObject());
            // Each row is stamped with the requested card id.
            row.card_id = card_id;
            rows.append(row);
        }
    } catch (const ApiFormatError &e) {
        throw BackendError::failure(QString::fromUtf8(e.what()));
    }
    return rows;
}

StockTotals ServerInventoryBackend::base_stock_totals()
{
    // Costs a full summary request; only its base totals are kept.
    return inventory_snapshot().base;
}

InventorySnapshot ServerInventoryBackend::inventory_snapshot()
{
    const QJsonObject answer = object_of(call("GET", QStringLiteral("/v1/inventory/summary")));
    try {
        return inventory_snapshot_from_json(answer);
    } catch (const ApiFormatError &e) {
        throw BackendError::failure(QString::fromUtf8(e.what()));
    }
}

// ---- card writes

Card ServerInventoryBackend::create_card(const CardDraft &draft)
{
    // A name of "  Pikachu " is stored as "Pikachu"; a name that is blank after trimming is
    // refused before any request.
    const QString name = draft.name.trimmed();
    if (name.isEmpty())
        throw BackendError::refused(QStringLiteral("Missing name"), QStringLiteral("Enter a card name."));
    CardDraft d = draft;
    d.name = name;
    // A set id that is blank after trimming is sent as absent instead of as an empty id.
    if (d.set_id) {
        d.set_id = d.set_id->trimmed();
        if (d.set_id->isEmpty())
            d.set_id.reset();
    }
    QJsonObject body = card_draft_to_json(d);
    // A new card's graded and variant lines travel only when it has some.
    if (d.psa.isEmpty())
        body.remove(QStringLiteral("psa_entries"));
    if (body.value(QStringLiteral("variants")).toArray().isEmpty())
        body.remove(QStringLiteral("variants"));
    const std::optional<QJsonValue> answer = call("POST", QStringLiteral("/v1/cards"), {}, body);
    // Only an answer object that carries an id is cached and returned as the server's card.
    if (answer && answer->isObject() && answer->toObject().contains(QStringLiteral("id")))
        return remember(answer->toObject());
    // Otherwise the card is built from the draft. It has no id and is not cached.
    Card card;
    card.name = d.name;
    card.set_id = d.set_id;
    card.card_number = d.card_number;
    card.quantity = d.quantity;
    card.current_value = d.current_value;
    card.sticker_price = d.sticker_price;
    return card;
}

void ServerInventoryBackend::save_card(const Card &shown, const CardDraft &before, const CardDraft &after)
{
    // The server receives the new draft, the card as shown and the draft it started from. The
    // cache entry is dropped only after the request succeeds, so the next read fetches the
    // server's result; a thrown error leaves the cache as it was.
    QJsonObject body = card_draft_to_json(after);
    // What the editor showed and started from: the server writes only what
    // changed, and refuses where another counter changed it meanwhile.
    body.insert(QStringLiteral("expected"), to_json(shown));
    body.insert(QStringLiteral("before"), card_draft_to_json(before));
    call("PUT", QStringLiteral("/v1/cards/") + TorvaApiClient::path_id(shown.id), {}, body);
    std::lock_guard lock(m_cache_lock);
    m_cache.remove(shown.id);
}

void ServerInventoryBackend::delete_card(const QString &card_id)
{
    // The cache entry is removed only after the server confirms the delete.
    call("DELETE", QStringLiteral("/v1/cards/") + TorvaApiClient::path_id(card_id));
    std::lock_guard lock(m_cache_lock);
    m_cache.remove(card_id);
}

QString ServerInventoryBackend::hold_one_copy(const QString &card_id)
{
    const std::optional<QJsonValue> answer =
        call("POST", QStringLiteral("/v1/cards/%1/hold").arg(TorvaApiClient::path_id(card_id)));
    // Prefers the name in the server's answer, which also refreshes the cache. Otherwise it uses
    // the cached name, and the id when neither is available.
    if (answer && answer->isObject())
        return remember(answer->toObject()).name;
    const std::optional<Card> cached = cached_card(card_id);
    return cached ? cached->name : card_id;
}

QuantityChange ServerInventoryBackend::set_quantity(const QString &card_id, int from, int to)
{
    // `from` is sent as the expected quantity so the server can refuse when stock changed
    // meanwhile. The returned card refreshes the cache.
    const Card card = remember(card_answer(
        call("PATCH", QStringLiteral("/v1/cards/%1/quantity").arg(TorvaApiClient::path_id(card_id)), {},
             quantity_change_to_json({.quantity = to, .expected = from}))));
    QuantityChange change;
    change.name = card.name;
    change.before = from;
    // The reported new quantity is the server's plain stock, which need not equal `to`.
    // other_stock adds graded and variant copies.
    change.after = card.plain_stock();
    change.other_stock = card.graded_stock() + card.variant_stock();
    return change;
}

QString ServerInventoryBackend::set_price(const QString &card_id, std::optional<double> from, double to)
{
    // Sends the old price as the expected value, with checked set, so a concurrent change is
    // refused.
    call("PATCH", QStringLiteral("/v1/cards/%1/price").arg(TorvaApiClient::path_id(card_id)), {},
         price_change_to_json({.current_value = to, .checked = true, .expected = from}));
    std::lock_guard lock(m_cache_lock);
    // Patches the cached copy in place instead of dropping it. An uncached card returns its id in
    // place of a name.
    const auto it = m_cache.find(card_id);
    if (it == m_cache.end())
        return card_id;
    it->current_value = to;
    return it->name;
}

void ServerInventoryBackend::attach_image(const Card &card, const QString &file_path)
{
    // The whole file is read into memory and sent as one multipart part named "file", with no JSON
    // body.
    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly))
        throw BackendError::failure(QStringLiteral("Could not read %1: %2").arg(file_path, file.errorString()));
    HttpRequest::Part part;
    part.name = "file";
    part.filename = QFileInfo(file_path).fileName().toUtf8();
    part.data = file.readAll();
    call("POST", QStringLiteral("/v1/cards/%1/image").arg(TorvaApiClient::path_id(card.id)), {}, std::nullopt, {part});
    std::lock_guard lock(m_cache_lock);
    // Dropped because the card's picture addresses change on the server.
    m_cache.remove(card.id);
}

// ---- prices

InventoryBackend::PriceLookup ServerInventoryBackend::price_lookup(const Card &card, const std::optional<QString> &line)
{
    // The server looks the price up; this thread only waits for it.
    PriceQuoteRequest request;
    // Only the base price is requested for the plain line. "PSA 10" yields grade 10 and requests
    // grades {10}. "PSA ten" fails toInt, so grade stays absent and the line is priced as a
    // variant named "PSA ten".
    request.base = !line.has_value();
    std::optional<int> grade;
    if (line && line->startsWith(QLatin1String("PSA "))) {
        bool ok = false;
        const int g = line->mid(4).toInt(&ok);
        if (ok) {
            grade = g;
            request.grades = {g};
        }
    }
    request.variants = line && !grade;
    // The closure holds its own client reference and copies of id, line, grade and request. It
    // never touches the backend or its cache, and both error kinds are converted inside it.
    return [api = m_api, id = card.id, line, grade, request]() -> std::optional<double> {
        PriceQuote quote;
        try {
            quote = price_quote_from_json(object_of(api->request(
                "POST", QStringLiteral("/v1/cards/%1/price-quote").arg(TorvaApiClient::path_id(id)), {},
                price_quote_request_to_json(request))));
        } catch (const ApiError &e) {
            throw backend_error_of(e);
        } catch (const ApiFormatError &e) {
            throw BackendError::failure(QString::fromUtf8(e.what()));
        }
        // The same request decides which part of the quote is read: base for no line, the grade's
        // entry for PSA, otherwise the variant named by the line.
        if (!line)
            return quote.base;
        if (grade)
            return quote.psa.value(*grade);
        return quote.variants.value(*line);
    };
}

PriceQuote ServerInventoryBackend::price_quote(const QString &card_id, const PriceQuoteRequest &request)
{
    // Same route as price_lookup, but it runs at once and returns the whole quote.
    const QJsonObject answer =
        object_of(call("POST", QStringLiteral("/v1/cards/%1/price-quote").arg(TorvaApiClient::path_id(card_id)), {},
                       price_quote_request_to_json(request)));
    try {
        return price_quote_from_json(answer);
    } catch (const ApiFormatError &e) {
        throw BackendError::failure(QString::fromUtf8(e.what()));
    }
}

Card ServerInventoryBackend::apply_prices(const QString &card_id, const PriceChanges &changes)
{
    const QJsonObject body = price_changes_to_json(changes);
    // The server answers with the updated card, which is cached and returned.
    return remember(card_answer(
        call("POST", QStringLiteral("/v1/cards/%1/apply-prices").arg(TorvaApiClient::path_id(card_id)), {}, body)));
}

int ServerInventoryBackend::save_market_prices(const QList<MarketPrice> &prices)
{
    int saved = 0;
    // Makes one PATCH per price, one after another. Any failure other than a 404 propagates and
    // ends the loop; prices patched before it stay stored on the server.
    for (const MarketPrice &p : prices) {
        // A market price replaces whatever is stored: nothing to check it against.
        const PriceChangeBody change{.current_value = p.current_value, .checked = false, .expected = std::nullopt};
        // A 404 yields nullopt here, so a deleted card is skipped instead of failing the batch.
        const auto patched = unless_missing([&] {
            return call("PATCH", QStringLiteral("/v1/cards/%1/price").arg(TorvaApiClient::path_id(p.card_id)), {},
                        price_change_to_json(change));
        });
        if (!patched)
            continue; // deleted meanwhile
        ++saved;
        std::lock_guard lock(m_cache_lock);
        // Only cards already cached are patched locally; nothing new is cached.
        if (const auto it = m_cache.find(p.card_id); it != m_cache.end())
            it->current_value = p.current_value;
    }
    return saved;
}

// ---- deals

ResolvedDeal ServerInventoryBackend::commit_deal(const DealRequest &deal)
{
    // Each line's card: its own copy, else the latest seen, else the server's.
    QHash<QString, Card> carried;
    // Only lines that carry both a card copy and an id are keyed. A later line with the same id
    // replaces the earlier copy.
    for (const DealLineInput &in : deal.lines)
        if (in.card && !in.card_id.isEmpty())
            carried.insert(in.card_id, *in.card);
    // Resolves each id from the lines' own copies first, then the cache, and only then asks the
    // server; the server request may throw.
    ResolvedDeal resolved = resolve_deal_lines(deal.lines, [&](const QString &id) -> std::optional<Card> {
        if (const auto it = carried.constFind(id); it != carried.constEnd())
            return *it;
        if (std::optional<Card> cached = cached_card(id))
            return cached;
        return get_card(id);
    });
    // Refuses before anything is sent when no line resolved to a card.
    if (resolved.lines.isEmpty())
        throw BackendError::refused(QStringLiteral("Error"), QStringLiteral("Could not resolve any cards for this transaction."));
    // JSON carries no NaN: the credit part is checked here as it would be stored.
    check_deal_credit(deal.customer_id, deal.credit_amount);

    DealBody body;
    body.mode = deal.mode;
    body.rate_label = deal.rate_label;
    body.deal_id = deal.deal_id;
    body.customer_id = deal.customer_id;
    body.credit = deal.credit_amount;
    DealRecordBody record;
    // Every resolved line goes into the stored record, but only stock lines go into body.lines for
    // stock changes.
    for (const DealLine &line : resolved.lines) {
        record.items.append(line.record);
        if (!line.is_stock())
            continue;
        const DealLineInput &in = line.input;
        DealStockLine stock{line.card->id, in.line_kind, in.psa_grade, in.variant_name,
                            in.quantity, in.base_price, in.condition_label};
        // A graded line without a grade, or a variant line with an absent or empty name, is sent
        // as a raw line.
        if ((stock.line_kind == LineKind::Psa && !stock.psa_grade) ||
            (stock.line_kind == LineKind::Variant && (!stock.variant_name || stock.variant_name->isEmpty())))
            stock.line_kind = LineKind::Raw;
        body.lines.append(stock);
    }
    // An override replaces the computed amount. Without one, a total of 50 at rate 0.65 gives
    // 32.5, stored as 32.50. Both amounts are rounded half-to-even to cents.
    const double final_amount =
        deal.final_amount_override ? *deal.final_amount_override : resolved.total_price * deal.rate;
    record.device_name = deal.device_name;
    record.total_price = round_half_even(resolved.total_price, 2);
    record.final_amount = round_half_even(final_amount, 2);
    body.record = record;

    std::optional<QJsonValue> answer;
    // Calls the client directly so the raw status can separate a refusal from an uncertain
    // outcome.
    try {
        answer = m_api->request("POST", QStringLiteral("/v1/transactions/finalize"), {}, deal_body_to_json(body));
    } catch (const ApiError &e) {
        // Only a refusal in the server's words (4xx) proves the deal was not
        // stored. No answer, a server failure (5xx) or an answer that cannot
        // be read may come after the commit: sending it again is safe, as the
        // deal keeps its identity.
        const bool refused = e.status >= 400 && e.status < 500;
        // The outcome is treated as unknown only when the deal has an id, the failure is not a
        // sign-in problem, and the status is not 4xx; 401 is 4xx and is a refusal. For example, a
        // 503 on a deal with an id becomes "could not confirm the deal ... (503: <detail>)".
        if (!refused && !deal.deal_id.isEmpty() && !dynamic_cast<const AuthRequired *>(&e)) {
            BackendError unknown = backend_error_of(e);
            // A server that already said kind "unknown" keeps its own text; any other mapping is
            // replaced by the outcome-unknown message.
            if (unknown.kind != BackendError::Kind::Unknown) {
                const QString what =
                    e.status == 0 ? QStringLiteral("The TORVA server did not answer while the deal was being saved")
                                  : QStringLiteral("The TORVA server could not confirm the deal");
                // Status 0 means no HTTP status came back, so only the detail is shown.
                const QString said = e.status == 0 ? e.detail : QStringLiteral("%1: %2").arg(e.status).arg(e.detail);
                unknown = BackendError(BackendError::Kind::Unknown,
                                       QStringLiteral("%1, so it may or may not be stored (%2). Press the deal button "
                                                      "again once the server is back: a deal already stored is not "
                                                      "stored twice.")
                                           .arg(what, said),
                                       QString());
            }
            if (unknown.title.isEmpty())
                unknown.title = QStringLiteral("Deal outcome unknown");
            throw unknown;
        }
        // Refusals, deals without an id and sign-in failures map as usual.
        throw backend_error_of(e);
    }
    // An absent answer reads as an empty object: not already stored, and no journal entry.
    const QJsonObject stored = object_of(answer);
    resolved.already_stored = stored.value(QStringLiteral("already_stored")).toBool();
    // The stored deal's id and number (a server before the journal sends none).
    if (stored.value(QStringLiteral("deal")).isObject()) {
        // A journal entry that cannot be read is only logged, because the deal itself is already
        // committed.
        try {
            resolved.journal = journal_deal_from_json(stored.value(QStringLiteral("deal")).toObject());
        } catch (const ApiFormatError &e) {
            log_line(QStringLiteral("[DEAL] The stored deal's number could not be read: ") + QString::fromUtf8(e.what()));
        }
    }
    // Every card on a resolved line is dropped from the cache, so the next read shows its new
    // stock.
    std::lock_guard lock(m_cache_lock);
    for (const DealLine &line : resolved.lines)
        if (line.card)
            m_cache.remove(line.card->id); // its stock moved
    return resolved;
}

// ---- catalogue

CatalogueSync &ServerInventoryBackend::catalogue_sync()
{
    // The reference is owned by this backend and lives as long as it does.
    return *m_sync;
}

QList<Set> ServerInventoryBackend::sets_for_sync(const QString &game)
{
    QList<Set> sets;
    // The game text goes into the query as it is; callers here pass "all".
    const QJsonArray answer = array_of(call("GET", QStringLiteral("/v1/sets"), {{QStringLiteral("game"), game}}));
    try {
        for (const QJsonValue &v : answer)
            if (std::optional<Set> s = set_from_json(v))
                sets.append(*s);
    } catch (const ApiFormatError &e) {
        throw BackendError::failure(QString::fromUtf8(e.what()));
    }
    return sets;
}

std::optional<Set> ServerInventoryBackend::find_set(const QString &set_id)
{
    // unless_missing wraps the optional Set in a second optional. value_or(nullopt) flattens it,
    // so a 404 and an answer read as no set both give nullopt.
    return unless_missing([&] {
               return set_from_json(
                   object_of(call("GET", QStringLiteral("/v1/sets/") + TorvaApiClient::path_id(set_id))));
           })
        .value_or(std::nullopt);
}

bool ServerInventoryBackend::create_set(const Set &set)
{
    try {
        // Calls the client directly so a 409 can become false instead of an error.
        m_api->request("POST", QStringLiteral("/v1/sets"), {}, new_set_to_json(set));
    } catch (const ApiError &e) {
        if (e.status == 409)
            return false;
        throw backend_error_of(e);
    }
    return true;
}

QStringList ServerInventoryBackend::missing_set_ids(const QStringList &set_ids)
{
    QSet<QString> stored;
    // Fetches every set once and checks membership locally. The output keeps the input's order,
    // and an id given twice is listed twice.
    for (const Set &s : sets_for_sync(QStringLiteral("all")))
        stored.insert(s.set_id);
    QStringList missing;
    for (const QString &id : set_ids)
        if (!stored.contains(id))
            missing.append(id);
    return missing;
}

QSet<QString> ServerInventoryBackend::existing_card_ids(const QStringList &)
{
    // The server skips stored ids itself and names them in its answer.
    return {};
}

// The server does its own skipping and reports the result; an unreadable report is a failure.
BulkCreateResult ServerInventoryBackend::bulk_create_cards(const QList<ImportCardRow> &rows)
{
    const QJsonObject answer = object_of(call("POST", QStringLiteral("/v1/cards/bulk"), {}, bulk_cards_to_json(rows)));
    try {
        return bulk_create_result_from_json(answer);
    } catch (const ApiFormatError &e) {
        throw BackendError::failure(QString::fromUtf8(e.what()));
    }
}

// ---- held lists

qint64 ServerInventoryBackend::save_hold(const HeldSession &hold)
{
    HeldSession named = hold;
    // Works on a copy. Items that have a card id but no name get the card's name, set and number,
    // taken from the cache before asking the server. A card not found leaves its item unchanged.
    for (HeldSessionItem &i : named.items) {
        // The list keeps what the card was called, as the database does.
        if (i.card_id && !i.card_id->isEmpty() && !i.card_name) {
            std::optional<Card> card = cached_card(*i.card_id);
            // A server error here throws before the list is posted.
            if (!card)
                card = get_card(*i.card_id);
            if (card) {
                i.card_name = card->name;
                i.set_id = card->set_id;
                i.card_number = card->card_number;
            }
        }
    }
    const QJsonObject answer =
        object_of(call("POST", QStringLiteral("/v1/held-sessions"), {}, held_session_body_to_json(named)));
    // An answer without "id" gives 0.
    return static_cast<qint64>(answer.value(QStringLiteral("id")).toDouble());
}

QList<HeldSession> ServerInventoryBackend::list_holds()
{
    QList<HeldSession> out;
    try {
        for (const QJsonValue &v : array_of(call("GET", QStringLiteral("/v1/held-sessions"))))
            out.append(held_session_from_json(v.toObject(), false));
    } catch (const ApiFormatError &e) {
        throw BackendError::failure(QString::fromUtf8(e.what()));
    }
    return out;
}

std::optional<HeldSession> ServerInventoryBackend::get_hold(qint64 id)
{
    return unless_missing([&] {
        return held_session_from_json(object_of(call("GET", QStringLiteral("/v1/held-sessions/%1").arg(id))), true);
    });
}

bool ServerInventoryBackend::delete_hold(qint64 id)
{
    // True whenever the server accepted the delete, even with an empty body. False only for a 404.
    return unless_missing([&] { return call("DELETE", QStringLiteral("/v1/held-sessions/%1").arg(id)); })
        .has_value();
}

// ---- the deal journal

DealPage ServerInventoryBackend::search_deals(const DealQuery &query)
{
    QueryList q{{QStringLiteral("page"), QString::number(query.page)},
                {QStringLiteral("per_page"), QString::number(query.per_page)}};
    // Time bounds are sent in UTC, ISO format.
    if (query.from)
        q.append({QStringLiteral("from"), query.from->toUTC().toString(Qt::ISODate)});
    if (query.to)
        q.append({QStringLiteral("to"), query.to->toUTC().toString(Qt::ISODate)});
    // The search text is trimmed, and a blank text is left out of the query.
    if (!query.text.trimmed().isEmpty())
        q.append({QStringLiteral("q"), query.text.trimmed()});
    if (query.customer_id)
        q.append({QStringLiteral("customer_id"), *query.customer_id});
    if (query.with_lines)
        q.append({QStringLiteral("lines"), QStringLiteral("True")});
    const QJsonObject answer = object_of(call("GET", QStringLiteral("/v1/deals"), q));
    DealPage page;
    try {
        for (const QJsonValue &v : answer.value(QStringLiteral("items")).toArray())
            page.items.append(journal_deal_from_json(v.toObject()));
    } catch (const ApiFormatError &e) {
        throw BackendError::failure(QString::fromUtf8(e.what()));
    }
    // Read after the items; a missing total gives 0.
    page.total = static_cast<qint64>(answer.value(QStringLiteral("total")).toDouble());
    return page;
}

namespace {

QString deal_path(const QString &id_or_number)
{
    // Trims before encoding, so surrounding spaces in a typed deal number do not reach the path.
    return QStringLiteral("/v1/deals/") + TorvaApiClient::path_id(id_or_number.trimmed());
}

} // namespace

JournalDeal ServerInventoryBackend::get_deal(const QString &id_or_number)
{
    const QJsonObject answer = object_of(call("GET", deal_path(id_or_number)));
    try {
        return journal_deal_from_json(answer);
    } catch (const ApiFormatError &e) {
        throw BackendError::failure(QString::fromUtf8(e.what()));
    }
}

QList<JournalDeal> ServerInventoryBackend::deal_returns(const QString &deal_id)
{
    // Requests the same deal as get_deal and reads only its "returns" array. A missing array gives
    // an empty list.
    const QJsonObject answer = object_of(call("GET", deal_path(deal_id)));
    QList<JournalDeal> out;
    try {
        for (const QJsonValue &v : answer.value(QStringLiteral("returns")).toArray())
            out.append(journal_deal_from_json(v.toObject()));
    } catch (const ApiFormatError &e) {
        throw BackendError::failure(QString::fromUtf8(e.what()));
    }
    return out;
}

ReturnOutcome ServerInventoryBackend::return_deal(const ReturnRequest &request)
{
    std::optional<QJsonValue> answer;
    try {
        answer = m_api->request("POST", deal_path(request.deal_id) + QStringLiteral("/returns"), {},
                                return_request_to_json(request));
    } catch (const ApiError &e) {
        // Only the server's refusal (4xx) proves nothing was stored; the
        // return keeps its id, so sending it again is safe.
        const bool refused = e.status >= 400 && e.status < 500;
        // A refusal (4xx) or sign-in failure maps as usual. Unlike commit_deal, there is no check
        // for an id here, and the replaced error always gets its title.
        if (refused || dynamic_cast<const AuthRequired *>(&e))
            throw backend_error_of(e);
        BackendError unknown = backend_error_of(e);
        // A server kind of "unknown" is kept with its own text and title; any other mapping is
        // replaced.
        if (unknown.kind != BackendError::Kind::Unknown)
            unknown = BackendError(BackendError::Kind::Unknown,
                                   QStringLiteral("The TORVA server did not confirm the return, so it may or may not "
                                                  "be stored (%1). Try again once the server answers: a return "
                                                  "already stored is not stored twice.")
                                       .arg(e.status == 0 ? e.detail
                                                          : QStringLiteral("%1: %2").arg(e.status).arg(e.detail)),
                                   QStringLiteral("Return outcome unknown"));
        throw unknown;
    }
    ReturnOutcome outcome;
    try {
        // A success answer that cannot be read is also reported as outcome unknown, because the
        // return may already be stored.
        outcome.deal = journal_deal_from_json(object_of(answer));
    } catch (const ApiFormatError &e) {
        throw BackendError(BackendError::Kind::Unknown,
                           QStringLiteral("The TORVA server's answer to the return could not be read (%1). Open the "
                                          "deal to see whether it was stored.")
                               .arg(QString::fromUtf8(e.what())),
                           QStringLiteral("Return outcome unknown"));
    }
    outcome.already_stored = object_of(answer).value(QStringLiteral("already_stored")).toBool();
    // Cards on the returned deal's lines are dropped from the cache, so their stock is read again.
    std::lock_guard lock(m_cache_lock);
    for (const JournalLine &line : outcome.deal.lines)
        if (line.card_id)
            m_cache.remove(*line.card_id); // its stock moved
    return outcome;
}

// ---- the shared session

SharedSessionState ServerInventoryBackend::current_shared_session()
{
    const QJsonObject o = object_of(call("GET", QStringLiteral("/v1/session/current")));
    SharedSessionState s;
    s.id = session_id_text(o.value(QStringLiteral("id")));
    const QString opened = o.value(QStringLiteral("opened_at")).toString();
    // A present but unparsable time leaves opened_at absent.
    if (!opened.isEmpty())
        s.opened_at = read_server_time(opened);
    s.opened_by = o.value(QStringLiteral("opened_by")).toString();
    const QJsonObject totals = o.value(QStringLiteral("totals")).toObject();
    // Missing totals read as zero.
    s.count = totals.value(QStringLiteral("count")).toInt();
    s.sales = totals.value(QStringLiteral("sales")).toDouble();
    s.purchases = totals.value(QStringLiteral("purchases")).toDouble();
    for (const QJsonValue &v : o.value(QStringLiteral("transactions")).toArray()) {
        const QJsonObject t = v.toObject();
        SessionTransaction record;
        record.id = session_id_text(t.value(QStringLiteral("id")));
        const std::optional<QDateTime> ts = read_server_time(t.value(QStringLiteral("ts")).toString());
        // Times are shown in local time as "yyyy-MM-dd hh:mm:ss"; an unparsable time gives an
        // empty text.
        record.timestamp = ts ? local_time_of(ts).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) : QString();
        record.device = t.value(QStringLiteral("device_name")).toString();
        // The device name falls back to the user's email when it is empty.
        if (record.device.isEmpty())
            record.device = t.value(QStringLiteral("user_email")).toString();
        record.mode = t.value(QStringLiteral("mode")).toString();
        record.rate_label = t.value(QStringLiteral("rate_label")).toString();
        record.total_price = t.value(QStringLiteral("total_price")).toDouble();
        record.final_amount = t.value(QStringLiteral("final_amount")).toDouble();
        for (const QJsonValue &i : t.value(QStringLiteral("items")).toArray())
            record.items.append(session_line_from_json(i.toObject()));
        s.transactions.append(record);
    }
    return s;
}

SharedSessionEnd ServerInventoryBackend::end_shared_session(const QString &session_id, bool send_summary,
                                                            const QString &email_to, const QString &device_name)
{
    SharedSessionEnd end;
    std::optional<QJsonValue> answer;
    try {
        answer = m_api->request("POST", QStringLiteral("/v1/session/%1/end").arg(TorvaApiClient::path_id(session_id)), {},
                                session_end_request_to_json({send_summary, email_to, device_name}));
    } catch (const ApiError &e) {
        // Ended, but the mail server refused the summary: the session is
        // over all the same, and the counter must not say otherwise.
        const QJsonObject detail = e.answer.value(QStringLiteral("detail")).toObject();
        if (detail.value(QStringLiteral("session_ended")).toBool()) {
            end.mail_error = detail.value(QStringLiteral("message")).toString();
            return end;
        }
        // Any other status except 409 is an error. A 409 means the session had already ended, and
        // the server's detail is kept.
        if (e.status != 409)
            throw backend_error_of(e);
        end.already_ended = true;
        end.detail = e.detail;
        return end;
    }
    // On success, the address the summary went to; empty when the server names none.
    end.emailed_to = object_of(answer).value(QStringLiteral("emailed_to")).toString();
    return end;
}

// A session time: "Z" or an offset honoured; no zone means UTC.
std::optional<QDateTime> read_server_time(const QString &text)
{
    // Empty or unparsable text gives nullopt.
    if (text.isEmpty())
        return std::nullopt;
    QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    // A text with no zone suffix keeps its clock reading, relabelled as UTC. A text ending in
    // "+10:00" is shifted back ten hours by toUTC.
    if (parsed.timeSpec() == Qt::LocalTime)
        parsed = QDateTime(parsed.date(), parsed.time(), QTimeZone::utc());
    return parsed.toUTC();
}

// ---- customers and store credit

namespace {

QString customer_path(const QString &id)
{
    // The id is trimmed before encoding, as in deal_path.
    return QStringLiteral("/v1/customers/") + TorvaApiClient::path_id(id.trimmed());
}

// An answer read by one of the shared readers; one it cannot read is a failure.
template <typename Read>
auto read_answer(Read &&read)
{
    // Rewraps unreadable answers as failures; errors from call() made before read_answer pass
    // through untouched.
    try {
        return read();
    } catch (const ApiFormatError &e) {
        throw BackendError::failure(QStringLiteral("The TORVA server sent an answer the program cannot read: %1")
                                        .arg(QString::fromUtf8(e.what())));
    }
}

} // namespace

CustomerPage ServerInventoryBackend::search_customers(const CustomerQuery &query)
{
    QueryList q{{QStringLiteral("page"), QString::number(query.page)},
                {QStringLiteral("per_page"), QString::number(query.per_page)}};
    if (!query.text.trimmed().isEmpty())
        q.append({QStringLiteral("q"), query.text.trimmed()});
    const QJsonObject answer = object_of(call("GET", QStringLiteral("/v1/customers"), q));
    CustomerPage page;
    // The lambda returns 0 only because read_answer needs a value to return; the 0 is discarded.
    read_answer([&] {
        for (const QJsonValue &v : answer.value(QStringLiteral("items")).toArray())
            page.items.append(customer_from_json(v.toObject()));
        return 0;
    });
    // A missing total gives 0.
    page.total = static_cast<qint64>(answer.value(QStringLiteral("total")).toDouble());
    return page;
}

Customer ServerInventoryBackend::get_customer(const QString &id)
{
    const QJsonObject answer = object_of(call("GET", customer_path(id)));
    return read_answer([&] { return customer_from_json(answer); });
}

Customer ServerInventoryBackend::create_customer(const CustomerDraft &draft)
{
    const QJsonObject answer =
        object_of(call("POST", QStringLiteral("/v1/customers"), {}, customer_draft_to_json(draft)));
    return read_answer([&] { return customer_from_json(answer); });
}

Customer ServerInventoryBackend::update_customer(const QString &id, const CustomerDraft &draft)
{
    const QJsonObject answer = object_of(call("PATCH", customer_path(id), {}, customer_draft_to_json(draft)));
    return read_answer([&] { return customer_from_json(answer); });
}

Customer ServerInventoryBackend::merge_customers(const CustomerMerge &merge)
{
    // The customer kept goes in the path; the one merged away and the device go in the body.
    const QJsonObject answer =
        object_of(call("POST", customer_path(merge.into_id) + QStringLiteral("/merge"), {},
                       QJsonObject{{QStringLiteral("from_id"), merge.from_id},
                                   {QStringLiteral("device_name"), merge.device_name}}));
    return read_answer([&] { return customer_from_json(answer); });
}

LedgerPage ServerInventoryBackend::customer_ledger(const QString &customer_id, int page, int per_page)
{
    const QJsonObject answer = object_of(call("GET", customer_path(customer_id) + QStringLiteral("/ledger"),
                                              {{QStringLiteral("page"), QString::number(page)},
                                               {QStringLiteral("per_page"), QString::number(per_page)}}));
    LedgerPage out;
    // The same pattern as search_customers: entries are read under read_answer, and the total
    // falls back to 0.
    read_answer([&] {
        for (const QJsonValue &v : answer.value(QStringLiteral("items")).toArray())
            out.items.append(ledger_entry_from_json(v.toObject()));
        return 0;
    });
    out.total = static_cast<qint64>(answer.value(QStringLiteral("total")).toDouble());
    return out;
}

AdjustmentOutcome ServerInventoryBackend::adjust_credit(const CreditAdjustment &adjustment)
{
    // Checked locally before any request, so a rejected adjustment never reaches the server.
    check_credit_adjustment(adjustment);
    // The entry keeps its id, so sending it again after no answer is safe.
    const QJsonObject entry = object_of(call("POST", customer_path(adjustment.customer_id) + QStringLiteral("/ledger"),
                                             {}, credit_adjustment_to_json(adjustment)));
    // Returns the stored entry together with the server's flag saying it was already stored. An
    // entry that cannot be read fails even when the server stored it.
    return {read_answer([&] { return ledger_entry_from_json(entry); }),
            entry.value(QStringLiteral("already_stored")).toBool()};
}

} // namespace torva
