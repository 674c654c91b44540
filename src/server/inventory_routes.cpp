// Sets, cards, held lists, deals and stock figures.

#include "data/net/api_records.h"
#include "server/routes.h"

#include <httplib.h>

namespace torva::server {

namespace {

QJsonArray cards_json(const QList<Card> &cards)
{
    QJsonArray out;
    for (const Card &c : cards)
        out.append(to_json(c));
    return out;
}

CardDraft draft_of(const Card &card)
{
    CardDraft d;
    d.name = card.name;
    d.set_id = card.set_id;
    d.card_number = card.card_number.value_or(QString());
    d.quantity = card.plain_stock();
    d.current_value = card.current_value;
    d.sticker_price = card.sticker_price;
    for (const CardPSA &p : card.psa_entries)
        d.psa.append({p.grade, p.quantity.value_or(0), p.current_price.value_or(0.0), p.sticker_price.value_or(0.0)});
    for (const CardVariant &v : card.variants)
        d.variants.append({v.name, v.quantity.value_or(0), v.current_price.value_or(0.0), v.sticker_price.value_or(0.0)});
    return d;
}

// The editable fields of a card body; lines only when `with_lines`.
CardDraft draft_from(BodyReader &b, bool with_lines)
{
    CardDraft d;
    d.name = b.text(QStringLiteral("name")).trimmed();
    d.set_id = b.opt_text(QStringLiteral("set_id"));
    d.card_number = b.opt_text(QStringLiteral("card_number")).value_or(QString());
    d.quantity = b.opt_integer(QStringLiteral("quantity")).value_or(0);
    d.current_value = b.opt_number(QStringLiteral("current_value"));
    d.sticker_price = b.opt_number(QStringLiteral("sticker_price"));
    if (!with_lines)
        return d;
    for (const QJsonValue &v : b.list(QStringLiteral("psa_entries"), false)) {
        BodyReader line = b.nested(v, QStringLiteral("psa_entries"));
        d.psa.append({line.integer(QStringLiteral("grade")), line.opt_integer(QStringLiteral("quantity")).value_or(0),
                      line.opt_number(QStringLiteral("current_price")).value_or(0.0),
                      line.opt_number(QStringLiteral("sticker_price")).value_or(0.0)});
        b.merge_errors(line);
    }
    for (const QJsonValue &v : b.list(QStringLiteral("variants"), false)) {
        BodyReader line = b.nested(v, QStringLiteral("variants"));
        d.variants.append({line.text(QStringLiteral("name")), line.opt_integer(QStringLiteral("quantity")).value_or(0),
                           line.opt_number(QStringLiteral("current_price")).value_or(0.0),
                           line.opt_number(QStringLiteral("sticker_price")).value_or(0.0)});
        b.merge_errors(line);
    }
    return d;
}

} // namespace

void add_inventory_routes(RouteTable &table)
{
    // ---- sets
    table.add("GET", QStringLiteral("/v1/sets"), Access::Member, [](Request &r) {
        const QString game = r.query("game", QStringLiteral("all"));
        if (game != QLatin1String("all") && !sync_game_from_string(game))
            throw HttpError(422, QStringLiteral("Unknown game '%1'.").arg(game));
        QJsonArray out;
        for (const Set &s : r.worker.backend.sets_for_sync(game))
            out.append(to_json(s));
        return Reply{out};
    });
    table.add("GET", QStringLiteral("/v1/sets/stats"), Access::Member, [](Request &r) {
        QJsonArray out;
        for (const SetSummary &s : r.worker.backend.sets_overview())
            out.append(QJsonObject{{QStringLiteral("set_id"), s.set.set_id},
                                   {QStringLiteral("owned_count"), s.owned},
                                   {QStringLiteral("worth"), s.worth}});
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
        Set s;
        s.set_id = b.text(QStringLiteral("set_id")).trimmed();
        s.set_name = b.text(QStringLiteral("set_name")).trimmed();
        s.series = b.opt_text(QStringLiteral("series"));
        s.logo_url = b.opt_text(QStringLiteral("logo_url"));
        s.symbol_url = b.opt_text(QStringLiteral("symbol_url"));
        const std::optional<QString> date = b.opt_text(QStringLiteral("release_date"));
        s.total = b.opt_integer(QStringLiteral("total"));
        s.total_printed = b.opt_integer(QStringLiteral("total_printed"));
        b.finish();
        if (s.set_id.isEmpty() || s.set_name.isEmpty())
            throw HttpError(422, QStringLiteral("set_id and set_name are required."));
        s.release_date = iso_date(date);
        if (!r.worker.backend.create_set(s))
            throw HttpError(409, QStringLiteral("A set with id %1 exists already.").arg(s.set_id));
        return Reply{QJsonObject{{QStringLiteral("set_id"), s.set_id}}, 201};
    });
    table.add("GET", QStringLiteral("/v1/sets/{}/cards"), Access::Member,
        [](Request &r) { return Reply{cards_json(r.worker.backend.cards_of_set(r.ids[0]))}; });

    // ---- cards
    table.add("GET", QStringLiteral("/v1/cards"), Access::Member, [](Request &r) {
        CardPageRequest req;
        const QString scope = r.query("scope", QStringLiteral("all"));
        if (scope != QLatin1String("all") && scope != QLatin1String("mine"))
            throw HttpError(422, QStringLiteral("scope must be mine or all."));
        req.filter.in_stock_only = scope == QLatin1String("mine");
        req.filter.name_term = r.query("name");
        req.filter.set_term = r.query("set");
        req.filter.number_term = r.query("number");
        req.filter.show_one_piece = query_flag(r, "show_one_piece", true);
        req.filter.show_pokemon_en = query_flag(r, "show_pokemon_en", true);
        req.filter.show_pokemon_other = query_flag(r, "show_pokemon_other", true);
        req.filter.show_mtg = query_flag(r, "show_mtg", true);
        req.filter.show_riftbound = query_flag(r, "show_riftbound", true);
        req.filter.sort_mode = r.query("sort", QStringLiteral("price_desc"));
        if (!QStringList{QStringLiteral("alpha"), QStringLiteral("card_number"), QStringLiteral("price_desc")}.contains(
                req.filter.sort_mode))
            throw HttpError(422, QStringLiteral("sort must be alpha, card_number or price_desc."));
        req.page_index = query_int(r, "page", 0, 0, 10000000);
        req.page_size = query_int(r, "page_size", 25, 1, 500);
        req.want_count = query_flag(r, "include_total", false);
        // Without a count the page asked for is served as it is.
        req.known_count = (static_cast<qint64>(req.page_index) + 1) * req.page_size;
        const CardPage page = r.worker.backend.load_card_page(req);
        QJsonArray items;
        for (const Card &c : page.cards) {
            Card card = c;
            const CardStockBreakdown stock = page.stock.value(c.id);
            QJsonObject o = to_json(card);
            // The page's grouped stock, without reading every card's lines.
            o.insert(QStringLiteral("psa_qty"), stock.graded);
            o.insert(QStringLiteral("var_qty"), stock.variant - stock.on_hold);
            o.insert(QStringLiteral("hold_qty"), stock.on_hold);
            o.insert(QStringLiteral("total_qty"), c.plain_stock() + stock.graded + stock.variant);
            items.append(o);
        }
        QJsonObject out{{QStringLiteral("items"), items}, {QStringLiteral("page"), page.page_index}};
        if (page.matching_count)
            out.insert(QStringLiteral("total"), static_cast<double>(*page.matching_count));
        return Reply{out};
    });
    table.add("GET", QStringLiteral("/v1/cards/{}"), Access::Member,
        [](Request &r) { return Reply{to_json(card_or_404(r.worker, r.ids[0]))}; });
    table.add("POST", QStringLiteral("/v1/cards"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const CardDraft draft = draft_from(b, true);
        b.finish();
        if (draft.name.isEmpty())
            throw HttpError(422, QStringLiteral("A card needs a name."));
        const Card card = r.worker.backend.create_card(draft);
        return Reply{to_json(card), 201};
    });
    table.add("PUT", QStringLiteral("/v1/cards/{}"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const CardDraft after = draft_from(b, true);
        b.finish();
        if (after.name.isEmpty())
            throw HttpError(422, QStringLiteral("A card needs a name."));
        const Card shown = card_or_404(r.worker, r.ids[0]);
        r.worker.backend.save_card(shown, draft_of(shown), after);
        return Reply::none();
    });
    table.add("DELETE", QStringLiteral("/v1/cards/{}"), Access::Member, [](Request &r) {
        card_or_404(r.worker, r.ids[0]);
        r.worker.backend.delete_card(r.ids[0]);
        return Reply::none();
    });
    table.add("PATCH", QStringLiteral("/v1/cards/{}/quantity"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const int quantity = b.integer(QStringLiteral("quantity"));
        b.finish();
        if (quantity < 0)
            throw HttpError(422, QStringLiteral("quantity cannot be below 0."));
        const Card card = card_or_404(r.worker, r.ids[0]);
        r.worker.backend.set_quantity(card.id, card.plain_stock(), quantity);
        return Reply{to_json(card_or_404(r.worker, card.id))};
    });
    table.add("PATCH", QStringLiteral("/v1/cards/{}/price"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        const double value = b.number(QStringLiteral("current_value"));
        b.finish();
        const Card card = card_or_404(r.worker, r.ids[0]);
        r.worker.backend.set_price(card.id, card.current_value, value);
        return Reply::none();
    });
    table.add("POST", QStringLiteral("/v1/cards/{}/hold"), Access::Member, [](Request &r) {
        r.worker.backend.hold_one_copy(r.ids[0]);
        return Reply::none();
    });
    table.add("GET", QStringLiteral("/v1/cards/{}/price-history"), Access::Member, [](Request &r) {
        const QString kind_text = r.query("line_kind", QStringLiteral("raw"));
        if (!QStringList{QStringLiteral("raw"), QStringLiteral("psa"), QStringLiteral("variant")}.contains(kind_text))
            throw HttpError(422, QStringLiteral("line_kind must be raw, psa or variant."));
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
        const bool base = b.boolean(QStringLiteral("base"), true);
        const QJsonArray grades = b.list(QStringLiteral("psa_grades"), false);
        const bool variants = b.boolean(QStringLiteral("variants"), false);
        b.finish();
        const Card card = card_or_404(r.worker, r.ids[0]);
        const auto price = [](const std::optional<double> &v) { return v ? QJsonValue(*v) : QJsonValue(); };
        QJsonObject out;
        out.insert(QStringLiteral("base"), base ? price(r.worker.backend.price_lookup(card, std::nullopt)()) : QJsonValue());
        QJsonObject psa;
        for (const QJsonValue &g : grades) {
            const int grade = g.toInt(-1);
            if (grade < 1 || grade > 10)
                throw HttpError(422, QStringLiteral("psa_grades must hold grades from 1 to 10."));
            psa.insert(QString::number(grade),
                       price(r.worker.backend.price_lookup(card, QStringLiteral("PSA %1").arg(grade))()));
        }
        out.insert(QStringLiteral("psa"), psa);
        QJsonObject variant_prices;
        if (variants)
            for (const CardVariant &v : card.variants)
                if (v.name != ON_HOLD_VARIANT)
                    variant_prices.insert(v.name, price(r.worker.backend.price_lookup(card, v.name)()));
        out.insert(QStringLiteral("variants"), variant_prices);
        return Reply{out};
    });
    table.add("POST", QStringLiteral("/v1/cards/{}/apply-prices"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        PriceChanges changes;
        const std::optional<QString> note = b.opt_text(QStringLiteral("note"));
        const std::optional<double> current = b.opt_number(QStringLiteral("current_value"));
        const std::optional<double> sticker = b.opt_number(QStringLiteral("sticker_price"));
        if (current || sticker) {
            LinePrice raw;
            raw.current_price = current;
            raw.sticker_price = sticker;
            raw.log_history = true;
            raw.note = note;
            changes.lines.append(raw);
        }
        for (const QJsonValue &v : b.list(QStringLiteral("psa"), false)) {
            BodyReader line = b.nested(v, QStringLiteral("psa"));
            LinePrice p;
            p.kind = LineKind::Psa;
            p.psa_grade = line.integer(QStringLiteral("grade"));
            p.current_price = line.opt_number(QStringLiteral("current_price"));
            p.sticker_price = line.opt_number(QStringLiteral("sticker_price"));
            p.log_history = true;
            p.note = note;
            b.merge_errors(line);
            changes.lines.append(p);
        }
        for (const QJsonValue &v : b.list(QStringLiteral("variants"), false)) {
            BodyReader line = b.nested(v, QStringLiteral("variants"));
            LinePrice p;
            p.kind = LineKind::Variant;
            p.variant_name = line.text(QStringLiteral("name"));
            p.current_price = line.opt_number(QStringLiteral("current_price"));
            p.sticker_price = line.opt_number(QStringLiteral("sticker_price"));
            p.log_history = true;
            p.note = note;
            b.merge_errors(line);
            changes.lines.append(p);
        }
        b.finish();
        return Reply{to_json(r.worker.backend.apply_prices(r.ids[0], changes))};
    });
    table.add("POST", QStringLiteral("/v1/cards/bulk"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        QList<ImportCardRow> rows;
        for (const QJsonValue &v : b.list(QStringLiteral("cards"))) {
            BodyReader c = b.nested(v, QStringLiteral("cards"));
            ImportCardRow row;
            row.id = c.text(QStringLiteral("id")).trimmed();
            row.name = c.text(QStringLiteral("name")).trimmed();
            row.set_id = c.opt_text(QStringLiteral("set_id")).value_or(QString()).trimmed();
            row.uuid = c.opt_text(QStringLiteral("uuid"));
            row.card_number = c.opt_text(QStringLiteral("card_number"));
            row.condition = c.opt_text(QStringLiteral("condition"));
            row.edition = c.opt_text(QStringLiteral("edition"));
            row.location = c.opt_text(QStringLiteral("location"));
            row.rarity = c.opt_text(QStringLiteral("rarity"));
            row.image_small_url = c.opt_text(QStringLiteral("image_small_url"));
            row.image_large_url = c.opt_text(QStringLiteral("image_large_url"));
            row.notes = c.opt_text(QStringLiteral("notes"));
            row.quantity = c.opt_integer(QStringLiteral("quantity")).value_or(0);
            row.purchase_price = c.opt_number(QStringLiteral("purchase_price"));
            row.current_value = c.opt_number(QStringLiteral("current_value"));
            row.sticker_price = c.opt_number(QStringLiteral("sticker_price"));
            for (const char *key : {"created_at", "updated_at"}) {
                const std::optional<QString> text = c.opt_text(QLatin1String(key));
                if (!text)
                    continue;
                const std::optional<QDateTime> when = parse_import_datetime(*text);
                if (!when)
                    throw HttpError(422, QStringLiteral("%1 of card %2 is not a date-time.").arg(QLatin1String(key), row.id));
                (qstrcmp(key, "created_at") == 0 ? row.created_at : row.updated_at) = when;
            }
            b.merge_errors(c);
            if (row.id.isEmpty() || row.name.isEmpty())
                throw HttpError(422, QStringLiteral("Every card needs an id and a name."));
            rows.append(row);
        }
        b.finish();
        const BulkCreateResult result = r.worker.backend.bulk_create_cards(rows);
        return Reply{QJsonObject{{QStringLiteral("inserted"), result.inserted},
                                 {QStringLiteral("skipped_existing"), QJsonArray::fromStringList(result.skipped_existing)}}};
    });

    // ---- held lists
    table.add("GET", QStringLiteral("/v1/held-sessions"), Access::Member, [](Request &r) {
        QJsonArray out;
        for (const HeldSession &h : r.worker.backend.list_holds())
            out.append(to_json(h, false));
        return Reply{out};
    });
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
        HeldSession hold;
        hold.name = b.text(QStringLiteral("name")).trimmed();
        hold.mode = deal_mode_from_string(b.text(QStringLiteral("mode")));
        hold.note = b.opt_text(QStringLiteral("note"));
        for (const QJsonValue &v : b.list(QStringLiteral("items"), false)) {
            BodyReader i = b.nested(v, QStringLiteral("items"));
            HeldSessionItem item;
            item.card_id = i.opt_text(QStringLiteral("card_id"));
            item.card_name = i.opt_text(QStringLiteral("card_name"));
            item.set_id = i.opt_text(QStringLiteral("set_id"));
            item.card_number = i.opt_text(QStringLiteral("card_number"));
            item.line_kind = line_kind_from_string(i.opt_text(QStringLiteral("line_kind")).value_or(QString()));
            item.psa_grade = i.opt_integer(QStringLiteral("psa_grade"));
            item.variant_name = i.opt_text(QStringLiteral("variant_name"));
            item.quantity = i.opt_integer(QStringLiteral("quantity")).value_or(1);
            item.condition_label = i.opt_text(QStringLiteral("condition_label")).value_or(QStringLiteral("NM"));
            item.condition_multiplier = i.opt_number(QStringLiteral("condition_multiplier")).value_or(1.0);
            item.base_price = i.opt_number(QStringLiteral("base_price")).value_or(0.0);
            item.price_source_label = i.opt_text(QStringLiteral("price_source_label"));
            item.label_suffix = i.opt_text(QStringLiteral("label_suffix"));
            b.merge_errors(i);
            hold.items.append(item);
        }
        b.finish();
        if (hold.name.isEmpty())
            throw HttpError(422, QStringLiteral("A held list needs a name."));
        const qint64 id = r.worker.backend.save_hold(hold);
        return Reply{QJsonObject{{QStringLiteral("id"), static_cast<double>(id)}}, 201};
    });
    table.add("DELETE", QStringLiteral("/v1/held-sessions/{}"), Access::Member, [](Request &r) {
        bool ok = false;
        const qint64 id = r.ids[0].toLongLong(&ok);
        if (!ok || !r.worker.backend.delete_hold(id))
            throw HttpError(404, QStringLiteral("Held list not found."));
        return Reply::none();
    });

    // ---- deals
    table.add("POST", QStringLiteral("/v1/transactions/finalize"), Access::Member, [](Request &r) {
        BodyReader b = r.body();
        DealRequest deal;
        const QString mode = b.text(QStringLiteral("mode"));
        if (mode != QLatin1String("buy") && mode != QLatin1String("sell"))
            throw HttpError(422, QStringLiteral("mode must be buy or sell."));
        deal.mode = deal_mode_from_string(mode);
        deal.rate_label = b.opt_text(QStringLiteral("rate_label")).value_or(QString());
        deal.deal_id = b.opt_text(QStringLiteral("deal_id")).value_or(QString());
        for (const QJsonValue &v : b.list(QStringLiteral("lines"))) {
            BodyReader l = b.nested(v, QStringLiteral("lines"));
            DealLineInput line;
            const QString kind = l.text(QStringLiteral("line_kind"));
            if (!QStringList{QStringLiteral("raw"), QStringLiteral("psa"), QStringLiteral("variant")}.contains(kind))
                throw HttpError(422, QStringLiteral("line_kind must be raw, psa or variant."));
            line.line_kind = line_kind_from_string(kind);
            line.card_id = l.text(QStringLiteral("card_id"));
            line.psa_grade = l.opt_integer(QStringLiteral("psa_grade"));
            line.variant_name = l.opt_text(QStringLiteral("variant_name"));
            line.quantity = l.integer(QStringLiteral("quantity"));
            line.base_price = l.opt_number(QStringLiteral("base_price")).value_or(0.0);
            line.condition_label = l.opt_text(QStringLiteral("condition_label")).value_or(QString());
            b.merge_errors(l);
            if (line.quantity < 1)
                throw HttpError(422, QStringLiteral("Every line needs a quantity of at least 1."));
            deal.lines.append(line);
        }
        b.finish();
        const ResolvedDeal resolved = r.worker.backend.commit_deal(deal);
        return Reply{QJsonObject{{QStringLiteral("lines"), static_cast<int>(resolved.lines.size())},
                                 {QStringLiteral("already_stored"), resolved.already_stored}}};
    });

    // ---- stock figures
    table.add("GET", QStringLiteral("/v1/inventory/summary"), Access::Member, [](Request &r) {
        const InventorySnapshot s = r.worker.backend.inventory_snapshot();
        return Reply{QJsonObject{{QStringLiteral("raw_value"), s.base.value},
                                 {QStringLiteral("raw_qty"), static_cast<double>(s.base.quantity)},
                                 {QStringLiteral("psa_value"), s.graded.value},
                                 {QStringLiteral("psa_qty"), static_cast<double>(s.graded.quantity)},
                                 {QStringLiteral("variant_value"), s.variants.value},
                                 {QStringLiteral("variant_qty"), static_cast<double>(s.variants.quantity)},
                                 {QStringLiteral("rare_qty"), static_cast<double>(s.rare.quantity)},
                                 {QStringLiteral("rare_value"), s.rare.value}}};
    });
}

} // namespace torva::server
