// Sets, cards, held lists, deals and stock figures.

#include "core/log.h"
#include "data/net/api_records.h"
#include "data/db/database.h"
#include "server/routes.h"
#include "server/shared_sessions.h"


namespace torva::server {

namespace {

// custom_image_urls looks up the pictures for the whole list in one call. A card with no entry
// gets the empty string that QHash::value returns.
QJsonArray cards_json(Request &r, const QList<Card> &cards)
{
    const QHash<QString, QString> pictures = custom_image_urls(r, cards);
    QJsonArray out;
    for (const Card &c : cards)
        out.append(to_json(c, pictures.value(c.id)));
    return out;
}

QJsonObject card_json(Request &r, const Card &card)
{
    return to_json(card, custom_image_url(r, card));
}

// Turns a stored card back into the draft form, the "before" that PUT uses when the client sends
// none. Missing quantities and prices on graded and variant lines become 0.
CardDraft draft_of(const Card &card)
{
    CardDraft d;
    d.name = card.name;
    d.set_id = card.set_id;
    d.card_number = card.card_number.value_or(QString());
    // Only the plain stock; graded and variant copies are copied into their own lines below.
    d.quantity = card.plain_stock();
    d.current_value = card.current_value;
    d.sticker_price = card.sticker_price;
    for (const CardPSA &p : card.psa_entries)
        d.psa.append({p.grade, p.quantity.value_or(0), p.current_price.value_or(0.0), p.sticker_price.value_or(0.0)});
    for (const CardVariant &v : card.variants)
        d.variants.append({v.name, v.quantity.value_or(0), v.current_price.value_or(0.0), v.sticker_price.value_or(0.0)});
    return d;
}

// A card names a stored set or none: PostgreSQL's foreign key refuses any
// other, and SQLite has to answer the same.
void check_set(Worker &w, BodyReader &b, const std::optional<QString> &set_id)
{
    // An absent set_id is not checked. A set that is not stored is recorded on the body reader
    // under set_id, beside its other field errors; every caller runs b.finish() after this.
    if (set_id && !w.backend.find_set(*set_id))
        b.reject(QStringLiteral("set_id"), QStringLiteral("no set '%1' is stored").arg(*set_id));
}

} // namespace

void add_inventory_routes(RouteTable &table)
{
    // Shared by the stats route and by the POST check, so a set id can never take the word that
    // path uses.
    static const QString kSetStats = QStringLiteral("stats");
    // ---- sets
    table.add("GET", QStringLiteral("/v1/sets"), Access::Member, [](Request &r) {
        const QString game = r.query("game", QStringLiteral("all"));
        // "all" passes as it is; any other value must name a game that sync_game_from_string
        // knows, or the answer is 422.
        if (game != QLatin1String("all") && !sync_game_from_string(game))
            throw HttpError(422, QStringLiteral("Unknown game '%1'.").arg(game));
        QJsonArray out;
        for (const Set &s : r.worker.backend.sets_for_sync(game))
            out.append(to_json(s));
        return Reply{out};
    });
    table.add("GET", QStringLiteral("/v1/sets/") + kSetStats, Access::Member, [](Request &r) {
        QJsonArray out;
        for (const SetSummary &s : r.worker.backend.sets_overview())
            out.append(set_stats_to_json(s));
        return Reply{out};
    });
    table.add("GET", QStringLiteral("/v1/sets/{}"), Access::Member, [](Request &r) {
        const std::optional<Set> s = r.worker.backend.find_set(r.ids[0]);
        if (!s)
            throw HttpError(404, QStringLiteral("Set not found."));
        return Reply{to_json(*s)};
    });
    table.add("POST", QStringLiteral("/v1/sets"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        QString date_problem;
        // Date problems are returned apart from the reader's errors and are raised only after
        // b.finish(), so field errors are reported first.
        Set s = new_set_from_json(b, date_problem);
        // GET /v1/sets/stats answers the figures, so such a set could never be read back.
        if (s.set_id == kSetStats)
            b.reject(QStringLiteral("set_id"), QStringLiteral("\"%1\" is the name of the server's own path "
                                                              "/v1/sets/%1; choose another set id")
                                                   .arg(kSetStats));
        b.finish();
        if (s.set_id.isEmpty() || s.set_name.isEmpty())
            throw HttpError(422, QStringLiteral("set_id and set_name are required."));
        if (!date_problem.isEmpty())
            throw HttpError(422, date_problem);
        // create_set reports a set id that is already stored by returning false, which becomes
        // 409.
        if (!r.worker.backend.create_set(s))
            throw HttpError(409, QStringLiteral("A set with id %1 exists already.").arg(s.set_id));
        return Reply{QJsonObject{{QStringLiteral("set_id"), s.set_id}}, 201};
    });
    table.add("GET", QStringLiteral("/v1/sets/{}/cards"), Access::Member,
        [](Request &r) { return Reply{cards_json(r, r.worker.backend.cards_of_set(r.ids[0]))}; });

    // ---- cards
    table.add("GET", QStringLiteral("/v1/cards"), Access::Member, [](Request &r) {
        CardPageRequest req;
        const QString scope = r.query("scope", QStringLiteral("all"));
        if (scope != QLatin1String("all") && scope != QLatin1String("mine"))
            throw HttpError(422, QStringLiteral("scope must be mine or all."));
        // "mine" narrows the page to cards in stock; "all" lists every card.
        req.filter.in_stock_only = scope == QLatin1String("mine");
        req.filter.name_term = r.query("name");
        req.filter.set_term = r.query("set");
        req.filter.number_term = r.query("number");
        // Each game is shown unless its flag turns it off.
        req.filter.show_one_piece = query_flag(r, "show_one_piece", true);
        req.filter.show_pokemon_en = query_flag(r, "show_pokemon_en", true);
        req.filter.show_pokemon_other = query_flag(r, "show_pokemon_other", true);
        req.filter.show_mtg = query_flag(r, "show_mtg", true);
        req.filter.show_riftbound = query_flag(r, "show_riftbound", true);
        req.filter.sort_mode = r.query("sort", QStringLiteral("price_desc"));
        if (!QStringList{QStringLiteral("alpha"), QStringLiteral("card_number"), QStringLiteral("price_desc")}.contains(
                req.filter.sort_mode))
            throw HttpError(422, QStringLiteral("sort must be alpha, card_number or price_desc."));
        // query_int takes a default, then a lowest and a highest value: the page defaults to 0 and
        // lies between 0 and 10,000,000, and page_size defaults to 25 and lies between 1 and 500.
        req.page_index = query_int(r, "page", 0, 0, 10000000);
        req.page_size = query_int(r, "page_size", 25, 1, 500);
        req.want_count = query_flag(r, "include_total", false);
        // Without a count the page asked for is served as it is.
        req.known_count = (static_cast<qint64>(req.page_index) + 1) * req.page_size;
        // The count up to the end of the asked page: page 2 of 25 gives (2 + 1) × 25 = 75.
        CardPage page = r.worker.backend.load_card_page(req);
        // Counting starts the program's list over at page 0; a client asking
        // for a later page with the total gets that page (or the last one).
        if (req.want_count && req.page_index > 0 && page.matching_count) {
            // The second load passes the total the first one found as known_count and does not
            // count again. Since the second page carries no count, the first total is put back on
            // it.
            CardPageRequest again = req;
            again.want_count = false;
            again.known_count = *page.matching_count;
            const std::optional<qint64> total = page.matching_count;
            page = r.worker.backend.load_card_page(again);
            page.matching_count = total;
        }
        const QHash<QString, QString> pictures = custom_image_urls(r, page.cards);
        QJsonArray items;
        for (const Card &c : page.cards) {
            // A card without a grouped entry gets a default-constructed breakdown.
            const CardStockBreakdown stock = page.stock.value(c.id);
            QJsonObject o = to_json(c, pictures.value(c.id));
            // The page's grouped stock, without reading every card's lines.
            o.insert(QStringLiteral("psa_qty"), stock.graded);
            // Held copies are stored as a variant, so they are taken out of var_qty and shown as
            // hold_qty. total_qty adds all three kinds: plain 2, graded 1 and variant 5 with 2
            // held gives var_qty 3, hold_qty 2 and total_qty 8.
            o.insert(QStringLiteral("var_qty"), stock.variant - stock.on_hold);
            o.insert(QStringLiteral("hold_qty"), stock.on_hold);
            o.insert(QStringLiteral("total_qty"), c.plain_stock() + stock.graded + stock.variant);
            items.append(o);
        }
        QJsonObject out{{QStringLiteral("items"), items}, {QStringLiteral("page"), page.page_index}};
        // Written as a double because JSON numbers in Qt are doubles.
        if (page.matching_count)
            out.insert(QStringLiteral("total"), static_cast<double>(*page.matching_count));
        return Reply{out};
    });
    table.add("GET", QStringLiteral("/v1/cards/{}"), Access::Member,
        [](Request &r) { return Reply{card_json(r, card_or_404(r.worker, r.ids[0]))}; });
    table.add("POST", QStringLiteral("/v1/cards"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const CardDraft draft = card_draft_from_json(b);
        // The set is checked before finish(), so an unknown set is reported along with the body's
        // other field errors. An empty name is checked only after.
        check_set(r.worker, b, draft.set_id);
        b.finish();
        if (draft.name.isEmpty())
            throw HttpError(422, QStringLiteral("A card needs a name."));
        const Card card = r.worker.backend.create_card(draft);
        // Read back: create_card's copy has no graded or variant lines.
        return Reply{card_json(r, card_or_404(r.worker, card.id)), 201};
    });
    table.add("PUT", QStringLiteral("/v1/cards/{}"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const CardDraft after = card_draft_from_json(b);
        b.finish();
        if (after.name.isEmpty())
            throw HttpError(422, QStringLiteral("A card needs a name."));
        // An unknown card gets 404 only after the body has been read and checked.
        const Card stored = card_or_404(r.worker, r.ids[0]);
        // The program sends the card as its editor showed it ("expected")
        // and what the editor started from ("before"): then only what was
        // changed is written, and only where nobody changed it meanwhile.
        // Without them the body is the card as it is to be stored.
        Card shown = stored;
        // A malformed expected card is 422 with the "expected:" prefix.
        const QJsonValue expected = b.object().value(QStringLiteral("expected"));
        if (expected.isObject()) {
            try {
                shown = card_from_json(expected.toObject());
            } catch (const ApiFormatError &e) {
                throw HttpError(422, QStringLiteral("expected: %1").arg(QString::fromUtf8(e.what())));
            }
            // The stored id always wins, so the body can never point the write at a different
            // card.
            shown.id = stored.id;
        }
        // With neither expected nor before, both sides are the stored card, so save_card writes
        // every field where the body differs from it.
        CardDraft before = draft_of(shown);
        if (const QJsonValue v = b.object().value(QStringLiteral("before")); v.isObject()) {
            BodyReader earlier = b.nested(v, QStringLiteral("before"));
            before = card_draft_from_json(earlier);
            // Errors in the nested before object join the outer reader's errors, and finish()
            // reports them together.
            b.merge_errors(earlier);
            b.finish();
        }
        // Only a new set: a card may keep one that is not stored (old local data).
        if (after.set_id != before.set_id) {
            // The new set is checked against before's set, not the stored one.
            check_set(r.worker, b, after.set_id);
            b.finish();
        }
        r.worker.backend.save_card(shown, before, after);
        return Reply::none();
    });
    table.add("DELETE", QStringLiteral("/v1/cards/{}"), Access::Member, [](Request &r) {
        // Called only for its 404; the card itself is not needed.
        card_or_404(r.worker, r.ids[0]);
        // Read first: on PostgreSQL the delete takes the record along.
        const QHash<QString, QString> pictures = card_picture_names(r.worker.backend.database(), {r.ids[0]});
        // An optional is made only when a picture name is stored for the card; otherwise it is
        // nullopt.
        const std::optional<QString> picture =
            pictures.contains(r.ids[0]) ? std::optional<QString>(pictures.value(r.ids[0])) : std::nullopt;
        r.worker.backend.delete_card(r.ids[0]);
        // Only once the delete committed: a refused one keeps its picture.
        try {
            // A failure here is logged and does not change the answer, because the card is already
            // deleted.
            forget_deleted_card_picture(r.worker.backend.database(), r.worker.config, r.ids[0], picture);
        } catch (const std::exception &e) {
            // The card is gone all the same; a stray file is no reason to say otherwise.
            log_line(QStringLiteral("[SERVER] The picture of a deleted card stays stored: %1")
                         .arg(QString::fromUtf8(e.what())));
        }
        return Reply::none();
    });
    table.add("PATCH", QStringLiteral("/v1/cards/{}/quantity"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const QuantityChangeBody change = quantity_change_from_json(b);
        b.finish();
        // A negative quantity is refused before the card is looked up.
        if (change.quantity < 0)
            throw HttpError(422, QStringLiteral("quantity cannot be below 0."));
        const Card card = card_or_404(r.worker, r.ids[0]);
        // With the quantity the program showed, a change made meanwhile is
        // refused instead of overwritten.
        r.worker.backend.set_quantity(card.id, change.expected.value_or(card.plain_stock()), change.quantity);
        // Without an expected value the current stock is sent as expected, so no concurrent change
        // is checked. The answer is the card read back after the write.
        return Reply{card_json(r, card_or_404(r.worker, card.id))};
    });
    table.add("PATCH", QStringLiteral("/v1/cards/{}/price"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        // Checked against the price the program showed, when it sent one.
        const PriceChangeBody change = price_change_from_json(b);
        b.finish();
        const Card card = card_or_404(r.worker, r.ids[0]);
        // When checked is set, the client's expected price is used even if it is nullopt, which
        // means no price was shown. Otherwise the stored price is passed, and no change made
        // meanwhile is checked.
        const std::optional<double> shown = change.checked ? change.expected : card.current_value;
        r.worker.backend.set_price(card.id, shown, change.current_value);
        return Reply::none();
    });
    table.add("POST", QStringLiteral("/v1/cards/{}/hold"), Access::Member, [](Request &r) {
        // The answer is the card read back after one copy is held.
        r.worker.backend.hold_one_copy(r.ids[0]);
        return Reply{card_json(r, card_or_404(r.worker, r.ids[0]))};
    });
    table.add("GET", QStringLiteral("/v1/cards/{}/price-history"), Access::Member, [](Request &r) {
        const QString kind_text = r.query("line_kind", QStringLiteral("raw"));
        if (!QStringList{QStringLiteral("raw"), QStringLiteral("psa"), QStringLiteral("variant")}.contains(kind_text))
            throw HttpError(422, QStringLiteral("line_kind must be raw, psa or variant."));
        // psa_grade is read only when it is not empty, and must then lie between 1 and 10.
        // variant_name filters as soon as it is present, even when it is empty.
        std::optional<int> grade;
        if (!r.query("psa_grade").isEmpty())
            grade = query_int(r, "psa_grade", 0, 1, 10);
        std::optional<QString> variant;
        if (r.has_query("variant_name"))
            variant = r.query("variant_name");
        QJsonArray out;
        for (const CardPriceHistory &row :
             r.worker.backend.price_history(r.ids[0], line_kind_from_string(kind_text), grade, variant))
            out.append(to_json(row));
        return Reply{out};
    });
    table.add("POST", QStringLiteral("/v1/cards/{}/price-quote"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        QString problem;
        const PriceQuoteRequest request = price_quote_request_from_json(b, problem);
        b.finish();
        // An unknown card gets 404 before a quote problem gets 422.
        const Card card = card_or_404(r.worker, r.ids[0]);
        if (!problem.isEmpty())
            throw HttpError(422, problem);
        PriceQuote quote;
        // Each price_lookup returns a callable, which is called at once; one lookup is made per
        // line asked for.
        if (request.base)
            quote.base = r.worker.backend.price_lookup(card, std::nullopt)();
        for (const int grade : request.grades)
            quote.psa.insert(grade, r.worker.backend.price_lookup(card, QStringLiteral("PSA %1").arg(grade))());
        // The held-copies variant is never quoted.
        if (request.variants)
            for (const CardVariant &v : card.variants)
                if (v.name != ON_HOLD_VARIANT)
                    quote.variants.insert(v.name, r.worker.backend.price_lookup(card, v.name)());
        return Reply{price_quote_to_json(quote)};
    });
    table.add("POST", QStringLiteral("/v1/cards/{}/apply-prices"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const PriceChanges changes = price_changes_from_json(b);
        b.finish();
        // The answer is the card that apply_prices returns.
        return Reply{card_json(r, r.worker.backend.apply_prices(r.ids[0], changes))};
    });
    table.add("POST", QStringLiteral("/v1/cards/bulk"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        // The sets the rows name, checked in one read so each row can be told.
        QStringList named_sets;
        // The body is read once here to gather set ids, trimmed and without repeats, so one query
        // finds the missing ones. bulk_cards_from_json then reads the body again and asks about
        // each row's set.
        for (const QJsonValue &v : b.object().value(QStringLiteral("cards")).toArray())
            if (const QString s = v[QStringLiteral("set_id")].toString().trimmed(); !s.isEmpty() && !named_sets.contains(s))
                named_sets.append(s);
        const QStringList missing_sets = r.worker.backend.missing_set_ids(named_sets);
        const QList<ImportCardRow> rows =
            bulk_cards_from_json(b, [&](const QString &set_id) { return !missing_sets.contains(set_id); });
        b.finish();
        return Reply{bulk_create_result_to_json(r.worker.backend.bulk_create_cards(rows))};
    });

    // ---- held lists
    table.add("GET", QStringLiteral("/v1/held-sessions"), Access::Member, [](Request &r) {
        QJsonArray out;
        for (const HeldSession &h : r.worker.backend.list_holds())
            out.append(to_json(h, false));
        return Reply{out};
    });
    // An id that is not a number gets the same 404 as an unknown one.
    table.add("GET", QStringLiteral("/v1/held-sessions/{}"), Access::Member, [](Request &r) {
        bool ok = false;
        const qint64 id = r.ids[0].toLongLong(&ok);
        const std::optional<HeldSession> h = ok ? r.worker.backend.get_hold(id) : std::nullopt;
        if (!h)
            throw HttpError(404, QStringLiteral("Held list not found."));
        return Reply{to_json(*h, true)};
    });
    table.add("POST", QStringLiteral("/v1/held-sessions"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        // A line names a stored card or none (PostgreSQL's foreign key);
        // the cards are looked up in one read.
        QStringList named_cards;
        // Empty ids and ids containing NUL are left out of the lookup, so such lines count as
        // naming no stored card.
        for (const QJsonValue &v : b.object().value(QStringLiteral("items")).toArray())
            if (const QString id = v[QStringLiteral("card_id")].toString(); !id.isEmpty() && !id.contains(QChar(0)))
                named_cards.append(id);
        const QSet<QString> stored_cards = r.worker.backend.existing_card_ids(named_cards);
        const HeldSession hold =
            held_session_body_from_json(b, [&](const QString &id) { return stored_cards.contains(id); });
        b.finish();
        if (hold.name.isEmpty())
            throw HttpError(422, QStringLiteral("A held list needs a name."));
        // The new list's id is sent back with 201.
        const qint64 id = r.worker.backend.save_hold(hold);
        return Reply{QJsonObject{{QStringLiteral("id"), static_cast<double>(id)}}, 201};
    });
    table.add("DELETE", QStringLiteral("/v1/held-sessions/{}"), Access::Member, [](Request &r) {
        bool ok = false;
        const qint64 id = r.ids[0].toLongLong(&ok);
        // A non-numeric id and a list that is not stored both give 404.
        if (!ok || !r.worker.backend.delete_hold(id))
            throw HttpError(404, QStringLiteral("Held list not found."));
        return Reply::none();
    });

    // ---- stock figures
    table.add("GET", QStringLiteral("/v1/inventory/summary"), Access::Member, [](Request &r) {
        // One snapshot read gives the whole answer.
        return Reply{inventory_snapshot_to_json(r.worker.backend.inventory_snapshot())};
    });
}

} // namespace torva::server
