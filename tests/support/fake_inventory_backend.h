/*
 * Implements every InventoryBackend call against public containers the test fills and inspects.
 * Each call first goes through enter(), which appends "name argument" to calls. If the first
 * matching entry queued by fail_next matches, enter() removes it and throws it, after logging.
 * Writes record their inputs in the public lists and change the stored cards, holds, sets or
 * journal, so later reads see them. Deals get a journal number, can be deduplicated by deal id,
 * and can be made to store and then throw an Unknown outcome. Returns are built from the journal
 * lines of the original deal.
 */
#pragma once

// An in-memory InventoryBackend for flow tests: cards by id, held lists,
// canned market prices, a log of the calls made and failures to hand out.
// It keeps only what the flows read back; the stock rules live in the
// contract suite of the real backends.

#include "services/inventory_backend.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QStringList>

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>

namespace torva::test {

// Tests set up state by writing the public members directly, and read the recorded lists after the
// flow has run.
class FakeInventoryBackend : public InventoryBackend {
public:
    // Keyed by card id. Iteration follows key order, so load_card_page and similar reads return
    // cards sorted by id.
    QMap<QString, Card> cards;
    QMap<qint64, HeldSession> holds;
    QMap<QString, Set> sets;
    // The id the next save_hold assigns, counting up from 1.
    qint64 next_hold_id = 1;

    // Every call in order, as "name argument" ("get_card c1", "create_card Abra").
    QStringList calls;
    // The values of the writes, in order.
    QList<CardDraft> drafts;           // create_card's draft, save_card's `after`
    // Grows in step with shown_cards; save_card also appends its `after` draft to drafts.
    QList<CardDraft> befores;          // save_card's `before`
    QList<Card> shown_cards;           // save_card's shown card
    QList<QString> attached;           // attach_image's file paths
    QList<PriceChanges> price_changes; // apply_prices
    QList<QList<MarketPrice>> market_saves;
    QList<DealRequest> deals;
    QList<JournalDeal> journal;
    QList<ReturnRequest> return_requests;
    // Thrown once by the next return_deal, after the request has been recorded, then cleared.
    std::optional<BackendError> next_return_error;
    // The last journal line id handed out; commit_deal numbers lines across all deals from here.
    qint64 last_line_id = 0;
    // Holds as passed to save_hold, before an id is assigned.
    QList<HeldSession> saved_holds;

    // Market prices by "card id|line" ("c1|", "c1|PSA 9", "c1|Stamped").
    QHash<QString, double> prices;
    // Lookups that fail with this text, by the same key.
    QHash<QString, QString> lookup_failures;

    // Only ensure_online reads this.
    bool online = true;
    StockTotals base_totals;
    InventorySnapshot snapshot;
    // Identities of the deals applied; one sent again is not applied twice.
    QStringList applied_deal_ids;
    // The next deal is applied, then its commit's outcome is lost (Unknown).
    bool lose_next_deal_outcome = false;

    // The next call named `call` ("get_card", or with its argument: "get_card c2";
    // any call when empty) throws `error`.
    void fail_next(const BackendError &error, const QString &call = QString())
    {
        // Entries are matched in the order they were queued; see enter() for the matching rule.
        m_failures.push_back({call, error});
    }

    // For example, "c1" with no line gives "c1|", and "c1" with "PSA 9" gives "c1|PSA 9".
    static QString price_key(const QString &card_id, const std::optional<QString> &line)
    {
        return card_id + QLatin1Char('|') + line.value_or(QString());
    }

    // The calls whose name is `name`, with their arguments.
    QStringList calls_to(const QString &name) const
    {
        // An exact name or the name followed by a space matches, so calls_to("get_card") takes
        // "get_card c1" but not a longer name sharing the prefix.
        QStringList out;
        for (const QString &c : calls)
            if (c == name || c.startsWith(name + QLatin1Char(' ')))
                out << c;
        return out;
    }

    // Default features only.
    BackendFeatures features() const override { return {}; }
    void log_startup_report() override { enter(QStringLiteral("log_startup_report")); }
    void refresh() override { enter(QStringLiteral("refresh")); }
    bool ensure_online() override
    {
        enter(QStringLiteral("ensure_online"));
        return online;
    }

    // Ignores the request and returns every stored card on one page.
    CardPage load_card_page(const CardPageRequest &) override
    {
        enter(QStringLiteral("load_card_page"));
        CardPage page;
        page.cards = cards.values();
        return page;
    }
    // Returns a copy, so changing the result does not touch the stored card.
    std::optional<Card> get_card(const QString &card_id) override
    {
        enter(QStringLiteral("get_card"), card_id);
        const auto it = cards.constFind(card_id);
        return it == cards.constEnd() ? std::nullopt : std::optional<Card>(*it);
    }
    // Copies only the PSA entries and variants from the stored card with the same id; an unknown
    // id leaves the card unchanged.
    void load_card_relations(Card &card) override
    {
        enter(QStringLiteral("load_card_relations"), card.id);
        if (const auto it = cards.constFind(card.id); it != cards.constEnd()) {
            card.psa_entries = it->psa_entries;
            card.variants = it->variants;
        }
    }
    QList<Card> cards_of_set(const QString &set_id) override
    {
        enter(QStringLiteral("cards_of_set"), set_id);
        QList<Card> out;
        for (const Card &c : std::as_const(cards))
            if (c.set_id == set_id)
                out << c;
        return out;
    }
    QList<SetSummary> sets_overview() override
    {
        enter(QStringLiteral("sets_overview"));
        return {};
    }
    // Always answers with a count, which is zero for an unknown set.
    std::optional<qint64> count_cards_in_set(const QString &set_id) override
    {
        enter(QStringLiteral("count_cards_in_set"), set_id);
        return std::count_if(cards.cbegin(), cards.cend(), [&](const Card &c) { return c.set_id == set_id; });
    }
    QList<CardPriceHistory> price_history(const QString &card_id, LineKind, std::optional<int>,
                                          const std::optional<QString> &) override
    {
        enter(QStringLiteral("price_history"), card_id);
        return {};
    }
    StockTotals base_stock_totals() override
    {
        enter(QStringLiteral("base_stock_totals"));
        return base_totals;
    }
    InventorySnapshot inventory_snapshot() override
    {
        enter(QStringLiteral("inventory_snapshot"));
        return snapshot;
    }

    // Ids follow the current card count: with two cards stored, the new one is "new-3". Only the
    // fields copied here are kept from the draft.
    Card create_card(const CardDraft &draft) override
    {
        enter(QStringLiteral("create_card"), draft.name);
        drafts << draft;
        Card c;
        c.id = QStringLiteral("new-%1").arg(cards.size() + 1);
        c.name = draft.name;
        c.set_id = draft.set_id;
        c.card_number = draft.card_number;
        c.quantity = draft.quantity;
        c.current_value = draft.current_value;
        c.sticker_price = draft.sticker_price;
        cards.insert(c.id, c);
        return c;
    }
    // Records the arguments only; the stored card is not changed.
    void save_card(const Card &shown, const CardDraft &before, const CardDraft &after) override
    {
        enter(QStringLiteral("save_card"), shown.id);
        shown_cards << shown;
        befores << before;
        drafts << after;
    }
    // An unknown id is not an error here.
    void delete_card(const QString &card_id) override
    {
        enter(QStringLiteral("delete_card"), card_id);
        cards.remove(card_id);
    }
    // Does not change any quantity; it only checks the card exists (throwing not_found if not) and
    // returns its name.
    QString hold_one_copy(const QString &card_id) override
    {
        enter(QStringLiteral("hold_one_copy"), card_id);
        return stored(card_id).name;
    }
    // "set_quantity c1 3 0": the card, the quantity shown, the new one.
    QuantityChange set_quantity(const QString &card_id, int from, int to) override
    {
        enter(QStringLiteral("set_quantity"), QStringLiteral("%1 %2 %3").arg(card_id).arg(from).arg(to));
        Card &c = stored(card_id);
        // Built before the quantity is overwritten, so the change carries the stock as it was
        // before.
        const QuantityChange change{c.name, c.plain_stock(), to, c.graded_stock() + c.variant_stock()};
        c.quantity = to;
        return change;
    }
    // "set_price c1 3.5 2.5", "-" for a price shown empty.
    QString set_price(const QString &card_id, std::optional<double> from, double to) override
    {
        // For example, "set_price c1 - 2.5" when no price was shown.
        enter(QStringLiteral("set_price"),
              QStringLiteral("%1 %2 %3")
                  .arg(card_id, from ? QString::number(*from) : QStringLiteral("-"), QString::number(to)));
        Card &c = stored(card_id);
        c.current_value = to;
        return c.name;
    }
    void attach_image(const Card &card, const QString &file_path) override
    {
        enter(QStringLiteral("attach_image"), card.id);
        attached << file_path;
    }

    // Logged when it is made. The flows run it on a pool thread, so it holds
    // copies only: its answer may come after the test is gone.
    PriceLookup price_lookup(const Card &card, const std::optional<QString> &line) override
    {
        // The key is logged and both outcomes are read now; running the lookup later only replays
        // them. A recorded failure wins over a price.
        const QString key = price_key(card.id, line);
        enter(QStringLiteral("lookup"), key);
        const std::optional<QString> failure =
            lookup_failures.contains(key) ? std::optional<QString>(lookup_failures.value(key)) : std::nullopt;
        const std::optional<double> price =
            prices.contains(key) ? std::optional<double>(prices.value(key)) : std::nullopt;
        return [failure, price]() -> std::optional<double> {
            if (failure)
                throw std::runtime_error(failure->toStdString());
            return price;
        };
    }
    // Applies the current and sticker prices it is given, so the card the
    // flows pass on is the one stored.
    Card apply_prices(const QString &card_id, const PriceChanges &changes) override
    {
        enter(QStringLiteral("apply_prices"), card_id);
        price_changes << changes;
        Card &c = stored(card_id);
        for (const LinePrice &line : changes.lines) {
            // A current price replaces the stored one only when given. A sticker price is set when
            // given; otherwise, if sticker_when_unset is on and a current price is given, it
            // copies the current price, but only while the stored sticker is missing or zero. For
            // example, with sticker unset, current 4.0 and sticker_when_unset, the sticker becomes
            // 4.0.
            auto set = [&line](std::optional<double> &current, std::optional<double> &sticker) {
                if (line.current_price)
                    current = line.current_price;
                if (line.sticker_price)
                    sticker = line.sticker_price;
                else if (line.sticker_when_unset && line.current_price && sticker.value_or(0.0) == 0.0)
                    sticker = line.current_price;
            };
            // Raw lines change the card itself; PSA lines match entries by grade and variant lines
            // match by name.
            if (line.kind == LineKind::Raw)
                set(c.current_value, c.sticker_price);
            for (CardPSA &p : c.psa_entries)
                if (line.kind == LineKind::Psa && line.psa_grade == p.grade)
                    set(p.current_price, p.sticker_price);
            for (CardVariant &v : c.variants)
                if (line.kind == LineKind::Variant && line.variant_name == v.name)
                    set(v.current_price, v.sticker_price);
        }
        return c;
    }
    // Returns how many prices named a stored card; prices for unknown ids are kept in market_saves
    // but change nothing.
    int save_market_prices(const QList<MarketPrice> &market) override
    {
        enter(QStringLiteral("save_market_prices"), QString::number(market.size()));
        market_saves << market;
        int found = 0;
        for (const MarketPrice &p : market) {
            if (const auto it = cards.find(p.card_id); it != cards.end()) {
                it->current_value = p.current_value;
                ++found;
            }
        }
        return found;
    }

    ResolvedDeal commit_deal(const DealRequest &deal) override
    {
        deals << deal; // also when it fails: a retry is compared with it
        enter(QStringLiteral("commit_deal"), to_string(deal.mode));
        ResolvedDeal resolved;
        // A line gets its stored card unless it is Custom or the id is unknown, in which case its
        // name comes from variant_name. The line price is base × multiplier × quantity: 2.0, 0.9
        // and 3 give 5.4.
        for (const DealLineInput &in : deal.lines) {
            DealLine line;
            line.input = in;
            if (const auto it = cards.constFind(in.card_id); in.line_kind != LineKind::Custom && it != cards.constEnd())
                line.card = *it;
            line.record.name = line.card ? line.card->name : in.variant_name.value_or(QString());
            line.record.quantity = in.quantity;
            line.record.base_price = in.base_price;
            line.record.line_price = in.base_price * in.condition_multiplier * in.quantity;
            line.record.line_kind = in.line_kind;
            resolved.total_price += line.record.line_price;
            resolved.lines << line;
        }
        // A deal id already applied returns the resolved lines marked as already stored and writes
        // nothing. An empty id is never deduplicated.
        if (!deal.deal_id.isEmpty() && applied_deal_ids.contains(deal.deal_id)) {
            resolved.already_stored = true;
            return resolved;
        }
        if (!deal.deal_id.isEmpty())
            applied_deal_ids << deal.deal_id;
        JournalDeal kept;
        kept.id = deal.deal_id;
        kept.number = journal.size() + 1;
        kept.kind = QStringLiteral("deal");
        kept.ts = QDateTime::currentDateTimeUtc();
        kept.device_name = deal.device_name;
        kept.mode = deal.mode;
        kept.rate_label = deal.rate_label;
        kept.total_price = resolved.total_price;
        // Without an override, the final amount is the total times the rate.
        kept.final_amount = deal.final_amount_override.value_or(resolved.total_price * deal.rate);
        for (const DealLine &line : std::as_const(resolved.lines)) {
            JournalLine l;
            l.line_id = ++last_line_id;
            l.card_id = line.card ? std::optional<QString>(line.card->id) : std::nullopt;
            l.line_kind = line.input.line_kind;
            l.quantity = line.input.quantity;
            l.unit_price = line.input.base_price;
            l.line_price = line.record.line_price;
            l.name = line.record.name;
            kept.lines << l;
        }
        journal << kept;
        resolved.journal = kept;
        // The deal is journaled and its id recorded before the throw, so a retry with the same id
        // comes back as already stored. The flag is reset, so only one deal loses its outcome.
        if (std::exchange(lose_next_deal_outcome, false))
            throw BackendError(BackendError::Kind::Unknown, QStringLiteral("the connection was lost"),
                               QStringLiteral("Deal outcome unknown"));
        return resolved;
    }

    // The journal keeps what commit_deal stored; returns are recorded as
    // asked and answered from `next_return_error` or as applied.
    DealPage search_deals(const DealQuery &query) override
    {
        // The text is logged but not used for filtering; all journal entries come back newest
        // first.
        enter(QStringLiteral("search_deals"), query.text);
        DealPage page;
        for (auto it = journal.crbegin(); it != journal.crend(); ++it)
            page.items << *it;
        page.total = page.items.size();
        return page;
    }
    JournalDeal get_deal(const QString &id_or_number) override
    {
        enter(QStringLiteral("get_deal"), id_or_number);
        // Matches a deal by its id or, when parse_deal_number gives a value, by its journal
        // number. No match throws not_found.
        const std::optional<qint64> number = parse_deal_number(id_or_number);
        for (const JournalDeal &d : std::as_const(journal))
            if (d.id == id_or_number || (number && d.number == *number))
                return d;
        throw BackendError::not_found(QStringLiteral("There is no deal %1.").arg(id_or_number));
    }
    QList<JournalDeal> deal_returns(const QString &deal_id) override
    {
        enter(QStringLiteral("deal_returns"), deal_id);
        QList<JournalDeal> out;
        for (const JournalDeal &d : std::as_const(journal))
            if (d.returns_deal_id == deal_id)
                out << d;
        return out;
    }
    ReturnOutcome return_deal(const ReturnRequest &request) override
    {
        enter(QStringLiteral("return_deal"), request.deal_id);
        return_requests << request;
        // The queued error is cleared as it is thrown, so only one call fails this way.
        if (std::optional<BackendError> e = std::exchange(next_return_error, std::nullopt))
            throw *e;
        // A return id already in the journal comes back with true and changes nothing; a new
        // return comes back with false.
        for (const JournalDeal &d : std::as_const(journal))
            if (d.id == request.return_id)
                return {d, true};
        // An unknown original deal throws not_found here, before anything is journaled.
        JournalDeal original = get_deal(request.deal_id);
        JournalDeal ret;
        ret.id = request.return_id;
        ret.number = journal.size() + 1;
        ret.kind = QStringLiteral("return");
        ret.returns_deal_id = original.id;
        ret.mode = original.mode;
        // Each requested line id is looked up among the original deal's lines. Its returned
        // quantity grows, and the return line gets the share of the price for the quantity
        // returned, negated: a line of 3 priced 9.0, returning 1, gives -3.0. The max guards
        // against a zero quantity.
        for (const ReturnLineRequest &r : request.lines)
            for (JournalDeal &d : journal)
                for (JournalLine &l : d.lines)
                    if (d.id == original.id && l.line_id == r.line_id) {
                        l.returned_quantity += r.quantity;
                        JournalLine back = l;
                        back.quantity = r.quantity;
                        back.restock = r.restock;
                        back.line_price = -l.line_price * r.quantity / std::max(l.quantity, 1);
                        ret.total_price += back.line_price;
                        ret.lines << back;
                    }
        ret.final_amount = ret.total_price;
        journal << ret;
        return {ret, false};
    }

    // Stores a copy under the next id; the input is logged without it.
    qint64 save_hold(const HeldSession &hold) override
    {
        enter(QStringLiteral("save_hold"), hold.name);
        saved_holds << hold;
        HeldSession stored_hold = hold;
        stored_hold.id = next_hold_id++;
        holds.insert(*stored_hold.id, stored_hold);
        return *stored_hold.id;
    }
    // Items are left out, and prepending turns the id order around, so the highest id comes first.
    // get_hold still returns the items.
    QList<HeldSession> list_holds() override
    {
        enter(QStringLiteral("list_holds"));
        QList<HeldSession> out;
        for (HeldSession h : std::as_const(holds)) {
            h.items.clear();
            out.prepend(h);
        }
        return out;
    }
    std::optional<HeldSession> get_hold(qint64 id) override
    {
        enter(QStringLiteral("get_hold"), QString::number(id));
        const auto it = holds.constFind(id);
        return it == holds.constEnd() ? std::nullopt : std::optional<HeldSession>(*it);
    }
    bool delete_hold(qint64 id) override
    {
        enter(QStringLiteral("delete_hold"), QString::number(id));
        return holds.remove(id) > 0;
    }

    CatalogueSync &catalogue_sync() override { return m_no_catalogue; }
    // "all" gives every set and "one_piece" gives the ids starting with "op_". Any other game
    // gives the rest, since the two sides of the == are both booleans.
    QList<Set> sets_for_sync(const QString &game) override
    {
        enter(QStringLiteral("sets_for_sync"), game);
        QList<Set> out;
        for (const Set &s : sets)
            if (game == QLatin1String("all") || (game == QLatin1String("one_piece")) == s.set_id.startsWith(QLatin1String("op_")))
                out.append(s);
        return out;
    }
    std::optional<Set> find_set(const QString &set_id) override
    {
        enter(QStringLiteral("find_set"), set_id);
        return sets.contains(set_id) ? std::optional<Set>(sets.value(set_id)) : std::nullopt;
    }
    // An existing id returns false and keeps the stored set.
    bool create_set(const Set &set) override
    {
        enter(QStringLiteral("create_set"), set.set_id);
        if (sets.contains(set.set_id))
            return false;
        sets.insert(set.set_id, set);
        return true;
    }
    QStringList missing_set_ids(const QStringList &set_ids) override
    {
        enter(QStringLiteral("missing_set_ids"));
        QStringList out;
        for (const QString &id : set_ids)
            if (!sets.contains(id))
                out.append(id);
        return out;
    }
    QSet<QString> existing_card_ids(const QStringList &ids) override
    {
        enter(QStringLiteral("existing_card_ids"));
        QSet<QString> out;
        for (const QString &id : ids)
            if (cards.contains(id))
                out.insert(id);
        return out;
    }
    // Rows with an existing id are listed as skipped. New cards keep only the id, name and set id.
    BulkCreateResult bulk_create_cards(const QList<ImportCardRow> &rows) override
    {
        enter(QStringLiteral("bulk_create_cards"));
        BulkCreateResult result;
        for (const ImportCardRow &row : rows) {
            if (cards.contains(row.id)) {
                result.skipped_existing.append(row.id);
                continue;
            }
            Card card;
            card.id = row.id;
            card.name = row.name;
            card.set_id = row.set_id;
            cards.insert(card.id, card);
            ++result.inserted;
        }
        return result;
    }

private:
    // The flows tested against this fake never sync the catalogue.
    class NoCatalogue final : public CatalogueSync {
        [[noreturn]] static void refuse() { throw BackendError::failure(QStringLiteral("no catalogue here")); }

    public:
        // The fetch itself succeeds; the failure comes when the returned function is run. The
        // other calls fail at once.
        Fetch fetch_sets(SyncGame) const override { return [] () -> QJsonArray { refuse(); }; }
        Fetch fetch_cards(SyncGame, const QString &) const override { return [] () -> QJsonArray { refuse(); }; }
        QList<SyncSetRow> missing_sets(SyncGame, const QJsonArray &) override { refuse(); }
        QList<SyncCardRow> missing_cards(SyncGame, const QString &, const QJsonArray &) override { refuse(); }
        int apply_sets(SyncGame, const QList<SyncSetRow> &) override { refuse(); }
        CardApplyCounts apply_cards(SyncGame, const QList<SyncCardRow> &, bool) override { refuse(); }
    };
    NoCatalogue m_no_catalogue;

    // The call is logged before any queued failure is checked, so a failed call still shows in
    // calls. A null argument logs the bare name, while an empty but non-null one still adds the
    // space. An entry queued with an empty call matches anything; otherwise it must equal the name
    // or the full "name argument" text.
    void enter(const QString &name, const QString &argument = QString())
    {
        const QString call = argument.isNull() ? name : name + QLatin1Char(' ') + argument;
        calls << call;
        const auto it = std::find_if(m_failures.begin(), m_failures.end(), [&](const auto &f) {
            return f.first.isEmpty() || f.first == name || f.first == call;
        });
        if (it == m_failures.end())
            return;
        const BackendError error = it->second;
        m_failures.erase(it);
        throw error;
    }

    // Throws not_found for a missing card, so writes to a deleted card fail the way the flows
    // expect.
    Card &stored(const QString &card_id)
    {
        const auto it = cards.find(card_id);
        if (it == cards.end())
            throw BackendError::not_found(QStringLiteral("card %1 no longer exists").arg(card_id));
        return *it;
    }

    std::deque<std::pair<QString, BackendError>> m_failures;
};

} // namespace torva::test
