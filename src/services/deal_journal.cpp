/*
 * Records deals and returns in the deals and deal_lines tables and reads them back as JournalDeal
 * values. journal_deal numbers a resolved deal from the counter row, checks its customer and
 * store-credit part, stores the deal row, books the credit in the ledger and then stores the lines
 * in order. journal_return checks a return against the original deal and resolves its stock moves
 * while only reading, rolling back each read. It then opens one write transaction for the stock,
 * the guarded returned-quantity updates, the return deal with its prorated amounts and credit, and
 * its applied_deals row. Every reader selects kDealColumns and decodes the row with read_deal by
 * column index, so the two must stay in step.
 */
#include "services/deal_journal.h"

#include "core/money.h"
#include "data/db/card_list_query.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/price_history.h"
#include "data/db/schema.h"
#include "data/db/sql_values.h"
#include "services/customers.h"
#include "services/deal_processing.h"
#include "services/inventory_backend.h"

#include <QHash>
#include <QSet>
#include <QUuid>
#include <QSqlQuery>

#include <algorithm>
#include <cmath>

namespace torva {

namespace {

// Upper bound handed to page_limit, so a search never returns more than this many deals in one
// page whatever per_page asks.
constexpr int kMaxPerPage = 200;

// Column order is the contract with read_deal, which reads by index 0 to 17; adding or moving a
// column here means changing read_deal too. The subselects give the original deal's number for a
// return, the customer's current id and name after any merge, and the balance of the deal's latest
// ledger entry, chosen by the highest seq.
const QString kDealColumns = QStringLiteral(
    "d.id, d.number, d.kind, d.returns_deal_id, d.created_at, d.device_name, d.user_email, d.mode, d.rate_label, "
    "d.total_price, d.final_amount, d.paid_with, "
    "(SELECT o.number FROM deals o WHERE o.id = d.returns_deal_id), "
    // The customer as it is now: one merged away stands for the one it joined.
    "(SELECT COALESCE(c.merged_into, c.id) FROM customers c WHERE c.id = d.customer_id), "
    "(SELECT COALESCE(m.name, c.name) FROM customers c LEFT JOIN customers m ON m.id = c.merged_into "
    "WHERE c.id = d.customer_id), "
    "d.credit_amount, d.cash_amount, "
    "(SELECT e.balance_after FROM credit_ledger e WHERE e.deal_id = d.id ORDER BY e.seq DESC LIMIT 1)");

// Decodes one row selected with kDealColumns; NULL columns leave the optional fields empty. Lines
// are not read here; callers load them with read_lines when they need them.
JournalDeal read_deal(const QSqlQuery &q)
{
    JournalDeal d;
    d.id = q.value(0).toString();
    d.number = q.value(1).toLongLong();
    d.kind = q.value(2).toString();
    if (!q.value(3).isNull())
        d.returns_deal_id = q.value(3).toString();
    // A timestamp that cannot be read becomes a null QDateTime rather than failing the whole read.
    d.ts = Database::read_timestamp(q.value(4)).value_or(QDateTime());
    d.device_name = q.value(5).toString();
    d.user_email = q.value(6).toString();
    d.mode = deal_mode_from_string(q.value(7).toString());
    d.rate_label = q.value(8).toString();
    d.total_price = q.value(9).toDouble();
    d.final_amount = q.value(10).toDouble();
    d.paid_with = q.value(11).toString();
    if (!q.value(12).isNull())
        d.returns_number = q.value(12).toLongLong();
    d.customer_id = opt_string(q.value(13));
    d.customer_name = q.value(14).toString();
    d.credit_amount = q.value(15).toDouble();
    // Deals stored before payments were split were paid in cash alone.
    d.cash_amount = q.value(16).isNull() ? d.final_amount : q.value(16).toDouble();
    // Stays empty for a deal without a ledger entry, that is one with no credit part.
    d.credit_balance_after = opt_double(q.value(17));
    return d;
}

// Reads the lines of one deal in their stored position order, which is the order journal_deal and
// journal_return inserted them. NULL columns stay empty optionals, and restock is stored as an
// integer flag.
QList<JournalLine> read_lines(Database &db, const QString &deal_id)
{
    QSqlQuery q = db.exec(
        QStringLiteral("SELECT id, card_id, line_kind, psa_grade, variant_name, condition_label, condition_factor, "
                       "quantity, returned_quantity, unit_price, line_price, price_source, card_name, set_id, "
                       "card_number, returns_line_id, restock FROM deal_lines WHERE deal_id = ? ORDER BY position"),
        {deal_id});
    QList<JournalLine> lines;
    while (q.next()) {
        JournalLine l;
        l.line_id = q.value(0).toLongLong();
        if (!q.value(1).isNull())
            l.card_id = q.value(1).toString();
        l.line_kind = line_kind_from_string(q.value(2).toString());
        if (!q.value(3).isNull())
            l.psa_grade = q.value(3).toInt();
        if (!q.value(4).isNull())
            l.variant_name = q.value(4).toString();
        l.condition = q.value(5).toString();
        l.condition_factor = q.value(6).toDouble();
        l.quantity = q.value(7).toInt();
        l.returned_quantity = q.value(8).toInt();
        l.unit_price = q.value(9).toDouble();
        l.line_price = q.value(10).toDouble();
        l.price_source = q.value(11).toString();
        l.name = q.value(12).toString();
        if (!q.value(13).isNull())
            l.set_id = q.value(13).toString();
        if (!q.value(14).isNull())
            l.card_number = q.value(14).toString();
        if (!q.value(15).isNull())
            l.returns_line_id = q.value(15).toLongLong();
        l.restock = q.value(16).toInt() != 0;
        lines.append(l);
    }
    return lines;
}

double cents(double value)
{
    return round_half_even(value, 2);
}

// Writes only the deal's header row; lines, credit_balance_after and the ledger are stored
// separately. Empty optionals become NULL through opt_value.
void insert_journal_deal(Database &db, const JournalDeal &d)
{
    db.exec(QStringLiteral("INSERT INTO deals (id, number, kind, returns_deal_id, created_at, device_name, "
                           "user_email, mode, rate_label, total_price, final_amount, paid_with, customer_id, "
                           "credit_amount, cash_amount) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            {d.id, d.number, d.kind, opt_value(d.returns_deal_id), db.timestamp_value(d.ts), d.device_name,
             d.user_email, to_string(d.mode), d.rate_label, d.total_price, d.final_amount, d.paid_with,
             opt_value(d.customer_id), d.credit_amount, d.cash_amount});
}

// returned_quantity is always written as 0, whatever the line carries, so a new line starts fully
// returnable. The returned row id becomes the line's line_id, which returns later refer to through
// returns_line_id.
qint64 insert_journal_line(Database &db, const QString &deal_id, int position, const JournalLine &l)
{
    return insert_returning_id(
        db,
        QStringLiteral("INSERT INTO deal_lines (deal_id, position, card_id, line_kind, psa_grade, variant_name, "
                       "condition_label, condition_factor, quantity, returned_quantity, unit_price, line_price, "
                       "price_source, card_name, set_id, card_number, returns_line_id, restock) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?)"),
        {deal_id, position, opt_value(l.card_id), to_string(l.line_kind), opt_value(l.psa_grade),
         opt_value(l.variant_name), l.condition, l.condition_factor, l.quantity, l.unit_price, l.line_price,
         l.price_source, l.name, opt_value(l.set_id), opt_value(l.card_number), opt_value(l.returns_line_id),
         l.restock ? 1 : 0},
        QStringLiteral("deal line"));
}

// Yields the value before the increment: with next_number at 41 the update makes it 42 and 41 is
// returned.
qint64 next_deal_number(Database &db)
{
    // One counter row, locked by the update: numbers go up by one per deal
    // and a rolled-back deal gives its number back with everything else.
    const QString bump = QStringLiteral("UPDATE deal_counter SET next_number = next_number + 1 WHERE id = 1");
    // Zero rows affected means the counter row does not exist yet; ensure_deal_counter creates it
    // and the bump is run again.
    if (db.exec(bump).numRowsAffected() == 0) {
        ensure_deal_counter(db);
        db.exec(bump);
    }
    return db.scalar(QStringLiteral("SELECT next_number - 1 FROM deal_counter WHERE id = 1")).toLongLong();
}

// A written-off line leaves stock as it is; its history row says why.
void log_write_off(Database &db, const JournalLine &line, const QString &note)
{
    // A line without a card, such as a custom line, has no price history to write.
    if (!line.card_id)
        return;
    PriceHistoryEntry entry;
    entry.line_kind = line.line_kind;
    entry.psa_grade = line.psa_grade;
    entry.variant_name = line.variant_name;
    // Zero because a written-off line moves no stock; the row only records the event and the
    // prices at that moment.
    entry.qty_delta = 0;
    entry.source = QStringLiteral("Session");
    entry.note = note;
    // The prices are read from the card's current record of the line's kind. When no card, grade
    // or variant matches, the entry keeps its default prices.
    if (line.line_kind == LineKind::Raw) {
        if (const std::optional<Card> card = get_card(db, *line.card_id)) {
            entry.sticker_price = card->sticker_price;
            entry.current_price = card->current_value;
        }
    } else if (line.line_kind == LineKind::Psa) {
        for (const CardPSA &p : get_psa_entries(db, *line.card_id))
            if (line.psa_grade && p.grade == *line.psa_grade) {
                entry.sticker_price = p.sticker_price;
                entry.current_price = p.current_price;
            }
    } else if (line.line_kind == LineKind::Variant) {
        for (const CardVariant &v : get_variants(db, *line.card_id))
            if (line.variant_name && v.name == *line.variant_name) {
                entry.sticker_price = v.sticker_price;
                entry.current_price = v.current_price;
            }
    }
    log_card_price_history(db, *line.card_id, QStringLiteral("return"), entry);
}

// "cash", "credit" or "credit+cash", by the parts of the amount.
QString paid_with(double credit, double cash)
{
    // Exact comparison is sound because both parts were rounded to cents first. Credit 20 with
    // cash 0 gives "credit", and zero credit gives "cash" even when cash is zero too.
    if (credit == 0.0)
        return QStringLiteral("cash");
    return cash == 0.0 ? QStringLiteral("credit") : QStringLiteral("credit+cash");
}

// The customer a deal is made with, as stored and usable now.
Customer deal_customer(Database &db, const QString &id)
{
    // A merged customer is refused the same way as an unknown one, so deals are only ever booked
    // on a customer still in use.
    const std::optional<Customer> c = read_customer(db, id);
    if (!c || c->merged_into)
        throw DealRefused(QStringLiteral("Transaction not saved"),
                          QStringLiteral("There is no customer %1; choose the customer again.").arg(id),
                          QStringLiteral("customer_id"));
    return *c;
}

// A customer's credit moves with the deal's credit part: given on a buy,
// spent on a sale, and the other way for a return (whose parts are negative).
LedgerEntry book_credit(Database &db, const JournalDeal &deal, const QString &customer_id, const QString &reason,
                        bool allow_negative)
{
    LedgerWrite w;
    w.customer_id = customer_id;
    // Buy with credit 30 books +30 and Sell with credit 30 books -30. A return keeps its original
    // deal's mode but has a negative credit part, so returning a sale paid with 10 of credit books
    // +10 back.
    w.amount = deal.mode == DealMode::Buy ? deal.credit_amount : -deal.credit_amount;
    // A return is recognised first, so its entry kind does not depend on the mode it copied from
    // the original.
    w.kind = QString::fromLatin1(deal.is_return() ? LEDGER_RETURN
                                 : deal.mode == DealMode::Buy ? LEDGER_TRADE_IN
                                                              : LEDGER_SALE);
    w.deal_id = deal.id;
    w.user_email = deal.user_email;
    w.device_name = deal.device_name;
    w.reason = reason;
    w.allow_negative = allow_negative;
    return append_ledger_entry(db, w);
}

} // namespace

// Order matters: the number is taken first, the customer and credit checks may still refuse, then
// the deal row, its ledger entry and its lines are inserted. Each line's line_id is filled from
// its inserted row.
JournalDeal journal_deal(Database &db, const DealRequest &request, const ResolvedDeal &deal)
{
    const QDateTime now = Database::now_utc();
    // Only used where the request carries no settled total or amount override.
    const SessionTransaction record = make_transaction_record(deal, request.mode, request.rate, request.rate_label,
                                                              request.final_amount_override, QString());

    const qint64 number = next_deal_number(db);

    JournalDeal out;
    // A deal id sent with the request names the row, so the caller's id finds the stored deal;
    // otherwise a fresh UUID is made.
    out.id = request.deal_id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : request.deal_id;
    out.number = number;
    out.kind = QStringLiteral("deal");
    out.ts = now;
    out.device_name = request.device_name;
    out.user_email = request.user_email;
    out.mode = request.mode;
    out.rate_label = request.rate_label;
    // The server settled the amounts with the session record it keeps.
    out.total_price = cents(request.settled_total.value_or(record.total_price));
    out.final_amount = cents(request.final_amount_override.value_or(record.final_amount));
    if (request.customer_id) {
        const Customer customer = deal_customer(db, *request.customer_id);
        // The member rate is refused for a customer whose member flag is off.
        if (request.rate_label == QLatin1String(MEMBER_RATE) && !customer.member)
            throw DealRefused(QStringLiteral("Not a member"),
                              QStringLiteral("The member price is for members only, and this customer is not one."));
        out.customer_id = customer.id;
        out.customer_name = customer.name;
        out.credit_amount = cents(request.credit_amount.value_or(0.0));
        // Final amount 50 with credit 60 is refused here before anything about the deal is
        // inserted.
        if (out.credit_amount > out.final_amount)
            throw DealRefused(QStringLiteral("Transaction not saved"),
                              QStringLiteral("The store-credit part ($%1) is more than the deal's amount ($%2).")
                                  .arg(two_decimals(out.credit_amount), two_decimals(out.final_amount)),
                              QStringLiteral("payment.credit"));
    } else if (request.credit_amount.value_or(0.0) != 0.0) {
        // Without a customer only a zero or missing credit part passes.
        throw DealRefused(QStringLiteral("Transaction not saved"),
                          QStringLiteral("Store credit needs a customer: choose one first."),
                          QStringLiteral("customer_id"));
    }
    // The cash part is whatever the credit does not cover: final 50 with credit 20 gives cash 30.
    out.cash_amount = cents(out.final_amount - out.credit_amount);
    out.paid_with = paid_with(out.credit_amount, out.cash_amount);
    insert_journal_deal(db, out);
    // Booked after the deal row, with the deal number as reason and allow_negative false, so a
    // sale paid with more credit than the balance is refused by append_ledger_entry.
    if (out.customer_id && out.credit_amount != 0.0)
        out.credit_balance_after =
            book_credit(db, out, *out.customer_id, deal_number_text(out.number), false).balance_after;

    // Positions run from 0, the resolved card lines first and the custom lines after them, which
    // read_lines reproduces through ORDER BY position.
    int position = 0;
    for (const DealLine &line : deal.lines) {
        JournalLine l;
        l.line_kind = line.input.line_kind;
        if (line.card)
            l.card_id = line.card->id;
        l.psa_grade = line.input.psa_grade;
        l.variant_name = line.input.variant_name;
        l.condition = line.record.condition;
        l.condition_factor = line.input.condition_multiplier;
        l.quantity = line.record.quantity;
        l.unit_price = line.record.base_price;
        l.line_price = cents(line.record.line_price);
        l.price_source = line.record.price_source;
        l.name = line.record.name;
        l.set_id = line.record.set;
        l.card_number = line.record.number;
        l.line_id = insert_journal_line(db, out.id, position++, l);
        out.lines.append(l);
    }
    // Custom lines have no card; their name is also stored as variant_name.
    for (const SessionLine &custom : request.settled_custom_lines) {
        JournalLine l;
        l.line_kind = LineKind::Custom;
        l.variant_name = custom.name;
        l.condition = custom.condition;
        l.quantity = custom.quantity;
        l.unit_price = custom.base_price;
        l.line_price = cents(custom.line_price);
        l.price_source = custom.price_source;
        l.name = custom.name;
        l.line_id = insert_journal_line(db, out.id, position++, l);
        out.lines.append(l);
    }
    return out;
}

// The text is tried as a deal id first and only then as a deal number through parse_deal_number;
// nullopt when neither matches. The deal's lines are loaded as well.
std::optional<JournalDeal> find_journal_deal(Database &db, const QString &id_or_number)
{
    QSqlQuery q = db.exec(QStringLiteral("SELECT %1 FROM deals d WHERE d.id = ?").arg(kDealColumns), {id_or_number});
    if (!q.next()) {
        const std::optional<qint64> number = parse_deal_number(id_or_number);
        if (!number)
            return std::nullopt;
        q = db.exec(QStringLiteral("SELECT %1 FROM deals d WHERE d.number = ?").arg(kDealColumns), {*number});
        if (!q.next())
            return std::nullopt;
    }
    JournalDeal deal = read_deal(q);
    deal.lines = read_lines(db, deal.id);
    return deal;
}

// Filters are joined with AND; the search text matches when any one of number, amount or card name
// matches.
DealPage search_journal_deals(Database &db, const DealQuery &query)
{
    QStringList where;
    QVariantList binds;
    if (query.from) {
        where << QStringLiteral("d.created_at >= ?");
        binds << db.timestamp_value(query.from);
    }
    if (query.to) {
        where << QStringLiteral("d.created_at < ?");
        binds << db.timestamp_value(query.to);
    }
    if (query.customer_id) {
        // A customer merged into this one brought its deals along.
        where << QStringLiteral("(d.customer_id = ? OR d.customer_id IN "
                                "(SELECT m.id FROM customers m WHERE m.merged_into = ?))");
        binds << *query.customer_id << *query.customer_id;
    }
    const QString text = query.text.trimmed();
    if (!text.isEmpty()) {
        QStringList any;
        if (const std::optional<qint64> number = parse_deal_number(text)) {
            any << QStringLiteral("d.number = ?");
            binds << *number;
        }
        bool is_amount = false;
        // "$12.50" becomes 12.5 and matches a final amount or total of 12.50 or -12.50 within half
        // a cent. Text such as "42" can count as both a deal number and an amount.
        const double amount = QString(text).remove(QLatin1Char('$')).toDouble(&is_amount);
        if (is_amount) {
            // Either sign: a return's amounts are negative.
            any << QStringLiteral("ABS(d.final_amount - ?) < 0.005 OR ABS(d.final_amount + ?) < 0.005 "
                                  "OR ABS(d.total_price - ?) < 0.005 OR ABS(d.total_price + ?) < 0.005");
            binds << amount << amount << amount << amount;
        }
        // Card names are matched case-insensitively through ci_like and ci_pattern. The binds are
        // appended in the same order as their placeholders: number, the four amounts, then the
        // pattern.
        any << QStringLiteral("d.id IN (SELECT l.deal_id FROM deal_lines l WHERE %1)")
                   .arg(ci_like(db, QStringLiteral("l.card_name"), text));
        binds << ci_pattern(db, text);
        where << QStringLiteral("(%1)").arg(any.join(QStringLiteral(" OR ")));
    }
    const QString filter = where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));

    DealPage page;
    // The total counts every matching deal, before the page limit is applied.
    page.total = db.scalar(QStringLiteral("SELECT COUNT(*) FROM deals d") + filter, binds).toLongLong();
    // Newest first by deal number.
    QSqlQuery q = db.exec(QStringLiteral("SELECT %1 FROM deals d%2 ORDER BY d.number DESC%3")
                              .arg(kDealColumns, filter, page_limit(query.page, query.per_page, kMaxPerPage)),
                          binds);
    while (q.next())
        page.items.append(read_deal(q));
    // Lines are read only when asked for, one query per deal on the page.
    if (query.with_lines)
        for (JournalDeal &d : page.items)
            d.lines = read_lines(db, d.id);
    return page;
}

// Either stores a new return and answers with false, or finds the same return already stored and
// answers it with true. Reads run before the write transaction, each ended with rollback, so the
// write lock is held only for the writes.
ReturnOutcome journal_return(Database &db, const ReturnRequest &request)
{
    const auto refuse = [](const QString &text, const QString &field = QString()) {
        return DealRefused(QStringLiteral("Return not possible"), text, field);
    };
    // A return must carry its own id, which makes a repeated request recognisable, and at least
    // one line.
    if (request.return_id.trimmed().isEmpty())
        throw refuse(QStringLiteral("The return has no id."), QStringLiteral("return_id"));
    if (request.lines.isEmpty())
        throw refuse(QStringLiteral("Choose at least one line to return."), QStringLiteral("lines"));

    // Sent again after an unknown outcome: the stored return is the answer.
    if (std::optional<JournalDeal> stored = find_journal_deal(db, request.return_id);
        stored && stored->id == request.return_id) {
        // Ends the read that found the stored return; the check below then makes sure it returns
        // the deal now asked about.
        db.rollback();
        const std::optional<JournalDeal> original = find_journal_deal(db, request.deal_id);
        if (!stored->is_return() || !original || stored->returns_deal_id != original->id)
            throw refuse(QStringLiteral("The id %1 belongs to another deal.").arg(request.return_id),
                         QStringLiteral("return_id"));
        // The stored return, flagged as already applied, so a repeated request changes nothing.
        return {*stored, true};
    }
    const std::optional<JournalDeal> original = find_journal_deal(db, request.deal_id);
    // Ends the read before the checks and line resolution; nothing has been written yet.
    db.rollback();
    if (!original)
        throw BackendError::not_found(QStringLiteral("There is no deal %1.").arg(request.deal_id));
    if (original->is_return())
        throw refuse(QStringLiteral("%1 is a return; it cannot be returned itself.")
                         .arg(deal_number_text(original->number)));

    // The pointers refer into original->lines, which lives for the whole call, so they stay valid
    // while taken and the later loops use them.
    QHash<qint64, const JournalLine *> line_of;
    for (const JournalLine &l : original->lines)
        line_of.insert(l.line_id, &l);
    QSet<qint64> seen;
    QList<DealLineInput> stock_moves;
    QList<std::pair<const JournalLine *, ReturnLineRequest>> taken;
    for (int i = 0; i < request.lines.size(); ++i) {
        const ReturnLineRequest &r = request.lines.at(i);
        const QString field = QStringLiteral("lines[%1]").arg(i);
        const JournalLine *line = line_of.value(r.line_id);
        if (!line)
            throw refuse(QStringLiteral("Line %1 is not a line of %2.")
                             .arg(r.line_id)
                             .arg(deal_number_text(original->number)),
                         field + QStringLiteral(".line_id"));
        if (seen.contains(r.line_id))
            throw refuse(QStringLiteral("Line %1 is listed twice.").arg(r.line_id), field + QStringLiteral(".line_id"));
        seen.insert(r.line_id);
        // Each quantity must lie between 1 and what is left of the line as read. That read is not
        // locked; the guarded update further down is the check that counts.
        if (r.quantity < 1 || r.quantity > line->returnable())
            throw refuse(QStringLiteral("%1 of '%2' can be returned at most %3 more.")
                             .arg(deal_number_text(original->number), line->name)
                             .arg(line->returnable()),
                         field + QStringLiteral(".quantity"));
        taken.append({line, r});
        // Only lines asked to be restocked that have a card and are not custom move stock; the
        // others are written off after the return is stored.
        if (!r.restock || !line->card_id || line->line_kind == LineKind::Custom)
            continue;
        DealLineInput in;
        in.line_kind = line->line_kind;
        in.card_id = *line->card_id;
        in.psa_grade = line->psa_grade;
        in.variant_name = line->variant_name;
        in.condition_label = line->condition;
        in.condition_multiplier = line->condition_factor;
        in.price_source = line->price_source;
        in.quantity = r.quantity;
        // The stock goes back at the line's original unit price, not at any current price.
        in.base_price = line->unit_price;
        stock_moves.append(in);
    }

    ResolvedDeal moves;
    if (!stock_moves.isEmpty()) {
        // resolve_deal_lines yields fewer lines than asked when a card is gone, so a size mismatch
        // refuses the return before any write.
        moves = resolve_deal_lines(db, stock_moves);
        db.rollback();
        if (moves.lines.size() != stock_moves.size())
            throw refuse(QStringLiteral("A card of %1 is no longer stored, so it cannot go back into stock. Mark "
                                        "its line written off to return it.")
                             .arg(deal_number_text(original->number)));
    }

    // The stock moves the other way: a returned sale comes in, a returned
    // purchase goes out (refused as any sale when it is gone).
    const DealMode back = original->mode == DealMode::Sell ? DealMode::Buy : DealMode::Sell;
    // Used as the stock note and the ledger reason, and as the start of the write-off note.
    const QString note_label = QStringLiteral("Return of %1").arg(deal_number_text(original->number));
    // Everything after this point is written in this one transaction.
    db.begin_write();
    // apply_deal runs in the reverse mode, with the moves resolved above.
    if (!moves.lines.isEmpty())
        apply_deal(db, back, note_label, moves.lines, QStringLiteral("return"));

    // The authoritative check: raised only while it stays within the line,
    // under the row's lock, so a second counter's return waits and then fails.
    for (const auto &[line, r] : taken) {
        // With quantity 3 and 2 already returned, a request for 2 makes 4 > 3, so no row changes
        // and the return is refused.
        const int changed = db.exec(QStringLiteral("UPDATE deal_lines SET returned_quantity = returned_quantity + ? "
                                                   "WHERE id = ? AND deal_id = ? AND returned_quantity + ? <= quantity"),
                                    {r.quantity, line->line_id, original->id, r.quantity})
                                .numRowsAffected();
        if (changed != 1)
            throw DealRefused(QStringLiteral("Already returned"),
                              QStringLiteral("'%1' of %2 was returned meanwhile at another counter; nothing was "
                                             "changed. Open the deal again to see what is left.")
                                  .arg(line->name, deal_number_text(original->number)));
    }

    // A return keeps the original's mode, rate label and payment text; its amounts and line prices
    // are negative.
    JournalDeal ret;
    ret.id = request.return_id;
    ret.number = next_deal_number(db);
    ret.kind = QStringLiteral("return");
    ret.returns_deal_id = original->id;
    ret.returns_number = original->number;
    ret.ts = Database::now_utc();
    ret.device_name = request.device_name;
    ret.user_email = request.user_email;
    ret.mode = original->mode;
    ret.rate_label = original->rate_label;
    ret.paid_with = original->paid_with;
    double returned_total = 0.0;
    for (const auto &[line, r] : taken) {
        JournalLine l = *line;
        l.quantity = r.quantity;
        l.returned_quantity = 0;
        l.returns_line_id = line->line_id;
        l.restock = r.restock;
        // The line price is prorated by quantity: a line of 30.00 for 3 cards, returning 1, gives
        // -10.00.
        l.line_price = -cents(line->line_price * r.quantity / line->quantity);
        returned_total += l.line_price;
        ret.lines.append(l);
    }
    ret.total_price = cents(returned_total);

    // The money goes back in the deal's own proportion; the last return of a
    // deal takes what is left of it, so a deal and its returns net to zero.
    bool everything_back = true;
    // Counts each line's earlier returns plus this request; only when every line reaches its
    // quantity is this the deal's last return.
    for (const JournalLine &l : original->lines) {
        int now_returned = l.returned_quantity;
        for (const auto &[line, r] : taken)
            if (line->line_id == l.line_id)
                now_returned += r.quantity;
        everything_back = everything_back && now_returned >= l.quantity;
    }
    if (everything_back) {
        // Earlier returns' amounts are negative. With an original of 90 and an earlier return of
        // -30.01, this one takes -59.99 and the three sum to zero.
        const double earlier = db.scalar(QStringLiteral("SELECT COALESCE(SUM(final_amount), 0) FROM deals "
                                                        "WHERE returns_deal_id = ?"),
                                         {original->id})
                                   .toDouble();
        ret.final_amount = cents(-(original->final_amount + earlier));
    } else if (original->total_price != 0.0) {
        // A partial return takes the original's discount proportion: final 80 over total 100 with
        // returned lines of -25 gives -20. With a zero total the amount keeps its constructed
        // value.
        ret.final_amount = cents(original->final_amount * returned_total / original->total_price);
    }

    // The credit part goes back in the same proportion, the last return
    // taking exactly what is left of it.
    if (original->customer_id && original->credit_amount != 0.0) {
        // The reason is demanded only when the original had a credit part and going below zero is
        // allowed.
        if (request.allow_negative_credit && request.credit_reason.trimmed().isEmpty())
            throw refuse(QStringLiteral("Say why the customer's store credit may go below zero."),
                         QStringLiteral("credit_reason"));
        if (everything_back) {
            const double earlier = db.scalar(QStringLiteral("SELECT COALESCE(SUM(credit_amount), 0) FROM deals "
                                                            "WHERE returns_deal_id = ?"),
                                             {original->id})
                                       .toDouble();
            // Same closing rule as the final amount, applied to the credit part over the earlier
            // returns' credit.
            ret.credit_amount = cents(-(original->credit_amount + earlier));
        } else if (original->total_price != 0.0) {
            ret.credit_amount = cents(original->credit_amount * returned_total / original->total_price);
        }
    }
    ret.customer_id = original->customer_id;
    ret.customer_name = original->customer_name;
    // The cash part is whatever the returned credit does not cover, both negative for a return.
    ret.cash_amount = cents(ret.final_amount - ret.credit_amount);
    insert_journal_deal(db, ret);
    if (ret.customer_id && ret.credit_amount != 0.0) {
        QString reason = note_label;
        // The note label and the given reason are joined with " | " in the ledger entry.
        if (request.allow_negative_credit)
            reason += QStringLiteral(" | ") + request.credit_reason.trimmed();
        try {
            ret.credit_balance_after =
                book_credit(db, ret, *ret.customer_id, reason, request.allow_negative_credit).balance_after;
        } catch (const DealRefused &short_credit) {
            // The refusal keeps its title and adds how much credit the return would take back.
            throw DealRefused(short_credit.title,
                              short_credit.text +
                                  QStringLiteral(" Taking back $%1 of credit would leave it below zero; the return "
                                                 "can do so only with a reason.")
                                      .arg(two_decimals(std::abs(ret.credit_amount))));
        }
    }
    int position = 0;
    for (JournalLine &l : ret.lines) {
        // Lines are inserted after the return's deal row; written-off ones also get a price
        // history row with no stock change.
        l.line_id = insert_journal_line(db, ret.id, position++, l);
        if (!l.restock)
            log_write_off(db, l, note_label + QStringLiteral(" | written off"));
    }
    // The return's id counts as a deal applied, like any deal's.
    db.exec(QStringLiteral("INSERT INTO applied_deals (deal_id, applied_at) VALUES (?, ?)"),
            {ret.id, db.timestamp_value(ret.ts)});
    return {ret, false};
}

// Turns a stored deal into the session record shape, with the time in local time. A return's lines
// get negated quantities, while their prices are already negative as stored.
SessionTransaction session_record_of(const JournalDeal &deal)
{
    SessionTransaction t;
    t.timestamp = deal.ts.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    t.mode = deal.mode == DealMode::Sell ? QStringLiteral("Sell") : QStringLiteral("Buy");
    // A return's rate label names the deal it returns, or just "Return" when the number is
    // unknown.
    t.rate_label = !deal.is_return()     ? deal.rate_label
                   : deal.returns_number ? QStringLiteral("Return of %1").arg(deal_number_text(*deal.returns_number))
                                         : QStringLiteral("Return");
    t.total_price = deal.total_price;
    t.final_amount = deal.final_amount;
    t.id = deal.id;
    t.device = deal.device_name;
    for (const JournalLine &l : deal.lines) {
        SessionLine s;
        s.name = l.name;
        s.set = l.set_id;
        s.number = l.card_number;
        if (l.line_kind == LineKind::Psa && l.psa_grade)
            s.variant_or_psa = QStringLiteral("PSA %1").arg(*l.psa_grade);
        else if (l.line_kind == LineKind::Variant && l.variant_name)
            s.variant_or_psa = QStringLiteral("Variant: %1").arg(*l.variant_name);
        // A written-off return line says so in its condition text.
        s.condition = deal.is_return() && !l.restock ? QStringLiteral("%1, written off").arg(l.condition) : l.condition;
        s.price_source = l.price_source;
        s.base_price = l.unit_price;
        s.quantity = deal.is_return() ? -l.quantity : l.quantity;
        s.line_price = l.line_price;
        s.line_kind = l.line_kind;
        t.items.append(s);
    }
    return t;
}

// The returns of one deal, oldest first by number, each with its lines loaded.
QList<JournalDeal> returns_of_deal(Database &db, const QString &deal_id)
{
    QList<JournalDeal> out;
    QSqlQuery q = db.exec(
        QStringLiteral("SELECT %1 FROM deals d WHERE d.returns_deal_id = ? ORDER BY d.number").arg(kDealColumns),
        {deal_id});
    while (q.next())
        out.append(read_deal(q));
    for (JournalDeal &d : out)
        d.lines = read_lines(db, d.id);
    return out;
}

} // namespace torva
