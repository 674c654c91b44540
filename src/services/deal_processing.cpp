/*
 * Turns a counter's buy or sell list into stock changes and checks the records counters send.
 * resolve_deal_lines loads each line's card and prices it. make_transaction_record builds the
 * session record from that, and settle_session_record recomputes a record a counter sent.
 * apply_deal opens a write transaction and locks the card rows first. It reads each graded or
 * variant row once through DealRows, moves stock line by line and queues one history row per
 * change. commit_deal wraps apply_deal with commit or rollback.
 */
#include "services/deal_processing.h"

#include <QSet>

#include "core/bounds.h"
#include "core/log.h"
#include "core/money.h"
#include "data/db/card_repository.h"
#include "data/db/card_stock.h"
#include "data/db/database.h"
#include "data/db/price_history.h"
#include "data/db/price_updates.h"
#include "data/db/sql_values.h"
#include "services/session_report.h"

#include <QHash>
#include <QSqlQuery>

#include <algorithm>
#include <cmath>

namespace torva {

namespace {

// The title of every refusal raised over a bound or over a record that does not add up.
const QString kNotSaved = QStringLiteral("Transaction not saved");

} // namespace

// The text also becomes what(), so code that catches it as a std::runtime_error still gets the
// message.
DealRefused::DealRefused(QString title_, QString text_, QString field_)
    : std::runtime_error(text_.toStdString()), title(std::move(title_)), text(std::move(text_)),
      field(std::move(field_))
{
}

QString deal_history_note(const QString &rate_label, const QString &condition_label, double base_price)
{
    // Per the header's format, ("Cash 60%", "NM", 12.5) gives "Cash 60% | cond=NM |
    // base_price=12.50".
    return QStringLiteral("%1 | cond=%2 | base_price=%3")
        .arg(rate_label, condition_label, money2(base_price));
}

ResolvedDeal resolve_deal_lines(Database &db, const QList<DealLineInput> &inputs)
{
    // Each line calls get_card for its own id, so a card listed twice is read twice.
    return resolve_deal_lines(inputs, [&](const QString &id) { return get_card(db, id); });
}

ResolvedDeal resolve_deal_lines(const QList<DealLineInput> &inputs,
                                const std::function<std::optional<Card>(const QString &)> &card_of)
{
    ResolvedDeal deal;
    // The index counts every input, dropped ones included, so line.index is the line's place in
    // the list given, e.g. 2 for the third input even when the second was dropped; refusals name
    // "lines[2].quantity" from it.
    int index = -1;
    for (const DealLineInput &in : inputs) {
        ++index;
        DealLine line;
        line.index = index;
        line.input = in;
        const LineKind kind = line.input.line_kind;
        const bool custom = kind == LineKind::Custom;
        // Custom lines never look up a card; a stock line with an empty id or a card that is gone
        // is skipped silently.
        if (!custom) {
            if (in.card_id.isEmpty())
                continue;
            line.card = card_of(in.card_id);
            if (!line.card)
                continue;
        }
        // Any line, custom or not, with zero or negative copies is left out.
        if (in.quantity <= 0)
            continue;

        SessionLine &r = line.record;
        r.line_kind = kind;
        r.condition = in.condition_label;
        r.price_source = in.price_source;
        r.base_price = in.base_price;
        r.quantity = in.quantity;
        // Uses the input's own multiplier, not the label's factor, and keeps the result unrounded:
        // 10.0 × 0.85 × 3 = 25.5.
        r.line_price = in.base_price * in.condition_multiplier * in.quantity;
        if (custom) {
            // A custom line takes its name from variant_name, or an empty name when there is none.
            r.name = in.variant_name.value_or(QString());
        } else {
            r.name = line.card->name;
            r.set = line.card->set_id;
            r.number = line.card->card_number;
        }
        // The text is set only for a PSA line with a grade or a variant line with a non-empty
        // name; other lines keep the record's default.
        if (kind == LineKind::Psa && in.psa_grade)
            r.variant_or_psa = QStringLiteral("PSA %1").arg(*in.psa_grade);
        else if (kind == LineKind::Variant && in.variant_name && !in.variant_name->isEmpty())
            r.variant_or_psa = QStringLiteral("Variant: ") + *in.variant_name;

        // The total is the sum of the unrounded line prices.
        deal.total_price += r.line_price;
        deal.lines.append(std::move(line));
    }
    return deal;
}

SessionTransaction make_transaction_record(const ResolvedDeal &deal, DealMode mode, double rate,
                                           const QString &rate_label, std::optional<double> final_amount_override,
                                           const QString &timestamp)
{
    const bool selling = mode == DealMode::Sell;
    SessionTransaction t;
    t.timestamp = timestamp;
    t.mode = selling ? QStringLiteral("Sell") : QStringLiteral("Buy");
    t.rate_label = rate_label;
    t.total_price = deal.total_price;
    // An override is taken as given even when a rate is passed; otherwise total 25.5 at Cash 0.6
    // gives 15.3, still unrounded.
    t.final_amount = final_amount_override ? *final_amount_override : deal.total_price * rate;
    for (const DealLine &line : deal.lines)
        t.items.append(line.record);
    return t;
}

namespace {

// The in-memory copy of one locked card row; quantity is 64-bit so buys can be summed without
// overflow.
struct CardStock {
    qint64 quantity = 0;
    std::optional<double> sticker_price;
    std::optional<double> current_value;
};

// A card id with a grade or a variant name: one key for each graded or variant row.
QString row_key(const QString &card_id, const QString &part)
{
    // U+001F joins the two parts, so an id and a name that contain no such character never
    // collide; apply_deal builds the same key for new_variants.
    return card_id + QChar(0x1f) + part;
}

// "None" stands for an absent grade or variant in the log line.
QString or_none(const std::optional<int> &v)
{
    return v ? QString::number(*v) : QStringLiteral("None");
}

QString or_none(const std::optional<QString> &v)
{
    return v ? *v : QStringLiteral("None");
}

// Every stock row the deal has read, locked for the rest of the transaction
// and followed in memory from then on.
class DealRows {
public:
    // The lock clause is added only on PostgreSQL; on other databases the selects carry no row
    // lock clause.
    explicit DealRows(Database &db) : m_db(db), m_lock(db.is_postgres() ? QStringLiteral(" FOR UPDATE") : QString())
    {
    }

    // Locks the card rows in id order, so two deals never wait on each other crosswise.
    void lock_cards(QStringList ids)
    {
        // Sorting and dropping duplicates locks each card once, in one order for every deal.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (const QString &id : ids) {
            QSqlQuery q = m_db.exec(
                QStringLiteral("SELECT quantity, sticker_price, current_value FROM cards WHERE id = ?") + m_lock, {id});
            // A card that vanished since the lines were resolved is a database error, not a
            // DealRefused.
            if (!q.next())
                throw DatabaseError(QStringLiteral("Card '%1' no longer exists").arg(id));
            CardStock s;
            s.quantity = q.value(0).toLongLong(); // NULL counts 0
            s.sticker_price = opt_double(q.value(1));
            s.current_value = opt_double(q.value(2));
            m_cards.insert(id, s);
        }
    }

    // operator[] inserts an empty CardStock for an id that was never locked; apply_deal asks only
    // for ids it passed to lock_cards.
    CardStock &card(const QString &id) { return m_cards[id]; }

    void save_card_quantity(const QString &id)
    {
        // Writes the in-memory quantity back, narrowed to int.
        update_card_quantity(m_db, id, static_cast<int>(m_cards.value(id).quantity));
    }

    // nullptr when the card has no row of that grade.
    CardPSA *psa(const QString &card_id, int grade)
    {
        // Grade 9 of card "c1" keys as "c1", U+001F, "9".
        const QString key = row_key(card_id, QString::number(grade));
        auto it = m_psa.find(key);
        if (it == m_psa.end()) {
            QSqlQuery q = m_db.exec(QStringLiteral("SELECT id, card_id, grade, quantity, current_price, sticker_price "
                                                   "FROM card_psa WHERE card_id = ? AND grade = ?")
                                        + m_lock,
                                    {card_id, grade});
            // A missing row is cached as nullopt too, so later lines of the same grade do not
            // query again.
            std::optional<CardPSA> row;
            if (q.next())
                row = read_psa(q);
            it = m_psa.insert(key, row);
        }
        return it->has_value() ? &**it : nullptr;
    }

    CardPSA &create_psa(const QString &card_id, int grade, double price)
    {
        const QString key = row_key(card_id, QString::number(grade));
        // The new row takes the price as both its current and sticker price and replaces the
        // cached nullopt.
        return *(m_psa[key] = create_psa_line(m_db, card_id, grade, price, price));
    }

    void save_psa(const CardPSA &row) { update_psa(m_db, row); }

    CardVariant *variant(const QString &card_id, const QString &name)
    {
        const QString key = row_key(card_id, name);
        auto it = m_variants.find(key);
        if (it == m_variants.end()) {
            QSqlQuery q = m_db.exec(QStringLiteral("SELECT id, card_id, name, quantity, current_price, sticker_price "
                                                   "FROM card_variants WHERE card_id = ? AND name = ?")
                                        + m_lock,
                                    {card_id, name});
            std::optional<CardVariant> row;
            if (q.next())
                row = read_variant(q);
            it = m_variants.insert(key, row);
        }
        return it->has_value() ? &**it : nullptr;
    }

    CardVariant &create_variant(const QString &card_id, const QString &name)
    {
        // Starts at zero copies; apply_deal adds the bought count after this.
        CardVariant row; // prices take the record's defaults, 0.0
        row.card_id = card_id;
        row.name = name;
        row.quantity = 0;
        insert_variant(m_db, row);
        return *(m_variants[row_key(card_id, name)] = row);
    }

    void save_variant_quantity(const CardVariant &row)
    {
        // Only the quantity is written, unlike save_psa, which passes the whole row to update_psa.
        m_db.exec(QStringLiteral("UPDATE card_variants SET quantity = ? WHERE id = ?"),
                  {opt_value(row.quantity), opt_value(row.id)});
    }

private:
    Database &m_db;
    QString m_lock;
    QHash<QString, CardStock> m_cards;
    QHash<QString, std::optional<CardPSA>> m_psa;
    QHash<QString, std::optional<CardVariant>> m_variants;
};

// What a buy leaves on a stock line, added in 64 bits: past the bounds the
// whole deal is refused before anything is written.
qint64 bought(qint64 on_hand, int quantity, const DealLine &line, const QString &what)
{
    // Summed in 64 bits, so 5 on hand plus 3 bought gives 8 even near the int limit; past
    // kMaxCopies the refusal names lines[index].quantity.
    const qint64 after = on_hand + quantity;
    if (after > bounds::kMaxCopies)
        throw DealRefused(kNotSaved,
                          QStringLiteral("Buying %1 of %2 would make %3 copies; a stock line holds at most %4.")
                              .arg(bounds::grouped(quantity), what, bounds::grouped(after),
                                   bounds::grouped(bounds::kMaxCopies)),
                          QStringLiteral("lines[%1].quantity").arg(line.index));
    return after;
}

} // namespace

void apply_deal(Database &db, DealMode mode, const QString &rate_label, const QList<DealLine> &lines,
                const QString &event_type)
{
    const bool selling = mode == DealMode::Sell;
    // The transaction stays open on return and on throw; commit or rollback is the caller's.
    db.begin_write();
    DealRows rows(db);
    // All card rows are locked before any line is applied, so lock order never depends on line
    // order.
    QStringList ids;
    for (const DealLine &line : lines) {
        if (line.is_stock() && line.card)
            ids.append(line.card->id);
    }
    rows.lock_cards(ids);

    // An explicit event_type wins; otherwise the mode picks "sell" or "buy".
    const QString event = !event_type.isEmpty() ? event_type : selling ? QStringLiteral("sell") : QStringLiteral("buy");
    // Variant lines this deal created: they have no prices yet to record.
    QSet<QString> new_variants;
    for (const DealLine &line : lines) {
        if (!line.is_stock() || !line.card)
            continue;
        const Card &card = *line.card;
        const DealLineInput &in = line.input;
        const int qty = in.quantity;
        const LineKind kind = in.line_kind;
        log_line(QStringLiteral("[PST] Details | Name: %1 | Type: %2 PSA? %3 Variant? %4 | qty: %5")
                     .arg(card.name, to_string(kind), or_none(in.psa_grade), or_none(in.variant_name), QString::number(qty)));

        PriceHistoryEntry entry;
        // Sales record a negative change, e.g. −3 for three copies sold.
        entry.qty_delta = selling ? -qty : qty;
        entry.source = QStringLiteral("Session");
        entry.note = deal_history_note(rate_label, in.condition_label, in.base_price);

        CardStock &stock = rows.card(card.id);
        if (kind == LineKind::Raw) {
            const qint64 on_hand = stock.quantity;
            // Selling more raw copies than are on hand refuses the whole deal; earlier lines'
            // writes are undone by the caller's rollback.
            if (selling && qty > on_hand)
                throw DealRefused(
                    QStringLiteral("Not enough quantity"),
                    QStringLiteral("You are trying to sell %1 copies of '%2' but only have %3 raw copies.")
                        .arg(QString::number(qty), card.name, QString::number(on_hand)));
            // Later lines on the same card see this reduced or raised count, because the row is
            // not read again.
            stock.quantity = selling ? on_hand - qty : bought(on_hand, qty, line, QStringLiteral("'%1'").arg(card.name));
            rows.save_card_quantity(card.id);
            entry.line_kind = LineKind::Raw;
            entry.sticker_price = stock.sticker_price;
            entry.current_price = stock.current_value;
            log_card_price_history(db, card.id, event, entry);
        } else if (kind == LineKind::Psa && in.psa_grade) {
            const int grade = *in.psa_grade;
            CardPSA *row = rows.psa(card.id, grade);
            // A sale needs an existing graded row; a buy creates one, priced at the base price in
            // cents.
            if (!row) {
                if (selling)
                    throw DealRefused(QStringLiteral("No PSA stock"),
                                      QStringLiteral("You have no PSA %1 record for '%2' to sell.")
                                          .arg(QString::number(grade), card.name));
                row = &rows.create_psa(card.id, grade, bounds::to_cents(in.base_price));
            }
            // A row with no quantity counts as 0 on hand.
            const int on_hand = row->quantity.value_or(0);
            if (selling && qty > on_hand)
                throw DealRefused(QStringLiteral("Not enough PSA stock"),
                                  QStringLiteral("You are trying to sell %1x PSA %2 of '%3' but only have %4.")
                                      .arg(QString::number(qty), QString::number(grade), card.name,
                                           QString::number(on_hand)));
            row->quantity = static_cast<int>(
                selling ? on_hand - qty
                        : bought(on_hand, qty, line, QStringLiteral("PSA %1 of '%2'").arg(grade).arg(card.name)));
            // A price that is missing or zero is filled from this deal's base price, e.g. 12.499
            // gives the to_cents value of 12.499; existing prices are kept.
            if (!row->current_price || *row->current_price == 0.0)
                row->current_price = bounds::to_cents(in.base_price);
            if (!row->sticker_price || *row->sticker_price == 0.0)
                row->sticker_price = bounds::to_cents(in.base_price);
            // Saved before the history row, so the entry carries the prices just written.
            rows.save_psa(*row);
            entry.line_kind = LineKind::Psa;
            entry.psa_grade = grade;
            entry.sticker_price = row->sticker_price;
            entry.current_price = row->current_price;
            log_card_price_history(db, card.id, event, entry);
        } else if (kind == LineKind::Variant && in.variant_name && !in.variant_name->isEmpty()) {
            const QString &name = *in.variant_name;
            CardVariant *row = rows.variant(card.id, name);
            // As with graded rows, a sale needs an existing variant row and a buy creates one.
            if (!row) {
                if (selling)
                    throw DealRefused(QStringLiteral("No variant stock"),
                                      QStringLiteral("You have no variant '%1' for '%2' to sell.")
                                          .arg(name, card.name));
                row = &rows.create_variant(card.id, name);
                new_variants.insert(card.id + QChar(0x1f) + name);
            }
            const int on_hand = row->quantity.value_or(0);
            if (selling && qty > on_hand)
                throw DealRefused(QStringLiteral("Not enough variant stock"),
                                  QStringLiteral("You are trying to sell %1x '%2' for '%3' but only have %4.")
                                      .arg(QString::number(qty), name, card.name, QString::number(on_hand)));
            row->quantity = static_cast<int>(
                selling ? on_hand - qty : bought(on_hand, qty, line, QStringLiteral("'%1' of '%2'").arg(name, card.name)));
            rows.save_variant_quantity(*row);
            entry.line_kind = LineKind::Variant;
            entry.variant_name = name;
            // A variant created by this deal has only the default prices, so its history entry
            // carries none.
            if (!new_variants.contains(card.id + QChar(0x1f) + name)) {
                entry.sticker_price = row->sticker_price;
                entry.current_price = row->current_price;
            }
            log_card_price_history(db, card.id, event, entry);
        } else {
            // A graded line without a grade or a variant line without a name:
            // only the base stock moves, never below 0, and nothing is logged.
            stock.quantity = selling ? std::max<qint64>(0, stock.quantity - qty)
                                     : bought(stock.quantity, qty, line, QStringLiteral("'%1'").arg(card.name));
            rows.save_card_quantity(card.id);
        }
    }
}

void commit_deal(Database &db, DealMode mode, const QString &rate_label, const QList<DealLine> &lines)
{
    // Any exception, DealRefused included, leads to rollback and is rethrown.
    try {
        apply_deal(db, mode, rate_label, lines);
        db.commit();
    } catch (...) {
        try {
            // A rollback that fails is swallowed so the first error reaches the caller.
            db.rollback();
        } catch (const std::exception &) {
            // The original failure is the one to report.
        }
        throw;
    }
}

namespace {

struct Rate {
    const char *label;
    double rate;
};

// The four fixed rates; the custom labels are absent, so deal_rate gives nullopt for them.
constexpr Rate kRates[] = {{FULL_RATE, 1.0}, {MEMBER_RATE, 0.95}, {CASH_RATE, 0.6}, {CREDIT_RATE, 0.7}};

// A counter rounds its totals to the cent before sending them.
bool more_than_a_cent_apart(double sent, double made)
{
    // Counts a sum of up to 0.01, plus 1e-9 for floating error, as equal: 10.00 against 10.005
    // passes, 10.00 against 10.02 does not. A NaN compares false, so the negation reports it as
    // apart.
    return !(std::fabs(sent - made) <= 0.01 + 1e-9); // NaN is apart
}

QString money(double value)
{
    return QStringLiteral("$") + two_decimals(value);
}

[[noreturn]] void refuse_record(const QString &field, const QString &text)
{
    throw DealRefused(kNotSaved, text, field);
}

void check_record_text(const QString &field, const QString &what, const QString &text, int max_chars)
{
    if (const QString problem = bounds::text_problem(what, text, max_chars); !problem.isEmpty())
        refuse_record(field, problem);
}

} // namespace

QString DealCondition::menu_text() const
{
    // 0.95 gives "LP 95%"; qRound turns a factor like 0.85 into 85.
    return QStringLiteral("%1 %2%").arg(label).arg(qRound(factor * 100.0));
}

const QList<DealCondition> &deal_conditions()
{
    // Built once, on the first call, and shared by every caller.
    static const QList<DealCondition> list{
        {QStringLiteral("NM"), 1.0},  {QStringLiteral("LP"), 0.95}, {QStringLiteral("MP"), 0.85},
        {QStringLiteral("HP"), 0.65}, {QStringLiteral("DMG"), 0.4}, {QStringLiteral("P"), 0.2},
    };
    return list;
}

std::optional<double> condition_factor(const QString &condition_label)
{
    // Exact, case-sensitive match; "Bulk", an empty label or "nm" gives nullopt.
    for (const DealCondition &c : deal_conditions())
        if (condition_label == c.label)
            return c.factor;
    return std::nullopt;
}

std::optional<double> deal_rate(const QString &rate_label)
{
    for (const Rate &r : kRates)
        if (rate_label == QLatin1String(r.label))
            return r.rate;
    return std::nullopt;
}

double known_deal_rate(const char *rate_label)
{
    // An unknown label falls back to 1.0.
    return deal_rate(QLatin1String(rate_label)).value_or(1.0);
}

bool is_custom_amount_label(const QString &rate_label)
{
    return rate_label == QLatin1String(CUSTOM_SELL_RATE) || rate_label == QLatin1String(CUSTOM_BUY_RATE);
}

void settle_session_record(SessionTransaction &record, const QList<DealLineInput> &stock_lines,
                           const QString &rate_label)
{
    const std::optional<double> rate = deal_rate(rate_label);
    // The echoed label is cut to kMaxLabelChars so a long value cannot swell the message.
    if (!rate && !is_custom_amount_label(rate_label))
        refuse_record(QStringLiteral("rate_label"),
                      QStringLiteral("'%1' is not one of the shop's deal rates (Full 100%, Member 95%, Cash 60%, "
                                     "Credit 70%, Custom Sell $, Custom Buy $).")
                          .arg(rate_label.left(bounds::kMaxLabelChars)));
    // Card lines are matched to stock_lines by order only, so their counts must agree first.
    const qsizetype card_lines = std::count_if(record.items.cbegin(), record.items.cend(),
                                               [](const SessionLine &l) { return l.line_kind != LineKind::Custom; });
    if (card_lines != stock_lines.size())
        refuse_record(QStringLiteral("record.items"),
                      QStringLiteral("The record lists %1 card lines but the deal has %2.")
                          .arg(card_lines)
                          .arg(stock_lines.size()));

    double total = 0.0;
    qsizetype next_stock = 0;
    // Each line is checked and then rewritten in place, so on return the record holds the shop's
    // own figures.
    for (qsizetype i = 0; i < record.items.size(); ++i) {
        SessionLine &item = record.items[i];
        const QString field = QStringLiteral("record.items[%1].").arg(i);
        const QString which = QStringLiteral("Line %1 of the record").arg(i + 1);
        // Every text field is checked against its bounds before any number is looked at.
        check_record_text(field + QStringLiteral("name"), which + QStringLiteral(": the name"), item.name,
                          bounds::kMaxNameChars);
        check_record_text(field + QStringLiteral("set"), which + QStringLiteral(": the set"),
                          item.set.value_or(QString()), bounds::kMaxIdChars);
        check_record_text(field + QStringLiteral("number"), which + QStringLiteral(": the number"),
                          item.number.value_or(QString()), bounds::kMaxLabelChars);
        check_record_text(field + QStringLiteral("variant_or_psa"), which + QStringLiteral(": the variant"),
                          item.variant_or_psa, bounds::kMaxNameChars);
        check_record_text(field + QStringLiteral("condition"), which + QStringLiteral(": the condition"),
                          item.condition, bounds::kMaxLabelChars);
        check_record_text(field + QStringLiteral("price_source"), which + QStringLiteral(": the price source"),
                          item.price_source, bounds::kMaxLabelChars);

        if (item.line_kind != LineKind::Custom) {
            // The card lines are the deal's own, whose stock moved.
            const DealLineInput &line = stock_lines[next_stock++];
            // Copies must match exactly; the base price may differ by a cent and is then replaced
            // by the deal's.
            if (item.quantity != line.quantity)
                refuse_record(field + QStringLiteral("quantity"),
                              QStringLiteral("%1 has %2 copies; the deal's line has %3.")
                                  .arg(which, bounds::grouped(item.quantity), bounds::grouped(line.quantity)));
            if (more_than_a_cent_apart(item.base_price, line.base_price))
                refuse_record(field + QStringLiteral("base_price"),
                              QStringLiteral("%1 has the base price %2; the deal's line has %3.")
                                  .arg(which, money(item.base_price), money(line.base_price)));
            item.base_price = line.base_price;
        } else {
            // Custom lines have no deal line to match, so their quantity and price are held only
            // to the bounds.
            if (const QString problem = bounds::deal_quantity_problem(which + QStringLiteral(": the quantity"),
                                                                      item.quantity, true);
                !problem.isEmpty())
                refuse_record(field + QStringLiteral("quantity"), problem);
            if (const QString problem = bounds::price_problem(which + QStringLiteral(": the price"), item.base_price);
                !problem.isEmpty())
                refuse_record(field + QStringLiteral("base_price"), problem);
        }

        const double units = item.base_price * item.quantity;
        double factor = 1.0;
        // A known label fixes the factor; the sent line price must then match it.
        if (const std::optional<double> f = condition_factor(item.condition)) {
            factor = *f;
        } else {
            // "Bulk" (or no label): the line kept the factor it had; the
            // one its price was made with.
            double nearest = std::fabs(units - item.line_price);
            for (const DealCondition &c : deal_conditions()) {
                const double distance = std::fabs(units * c.factor - item.line_price);
                if (distance < nearest) {
                    nearest = distance;
                    factor = c.factor;
                }
            }
        }
        // Line prices stay unrounded; only the total and final amount are rounded.
        const double line_price = units * factor;
        if (more_than_a_cent_apart(item.line_price, line_price))
            refuse_record(field + QStringLiteral("line_price"),
                          QStringLiteral("%1 costs %2, but %3 x %4 in %5 condition makes %6.")
                              .arg(which, money(item.line_price), bounds::grouped(item.quantity),
                                   money(item.base_price), item.condition.isEmpty() ? QStringLiteral("no") : item.condition,
                                   money(line_price)));
        item.line_price = line_price;
        total += line_price;
    }

    // Compared against the unrounded sum, then stored rounded half to even at two decimals.
    if (more_than_a_cent_apart(record.total_price, total))
        refuse_record(QStringLiteral("record.total_price"),
                      QStringLiteral("The record's total %1 is not the sum of its lines, %2.")
                          .arg(money(record.total_price), money(total)));
    record.total_price = round_half_even(total, 2);
    if (rate) {
        // Uses the unrounded total: 25.5 at Cash 0.6 must be sent as 15.30 within a cent.
        const double final_amount = total * *rate;
        if (more_than_a_cent_apart(record.final_amount, final_amount))
            refuse_record(QStringLiteral("record.final_amount"),
                          QStringLiteral("The record's final amount %1 is not %2 of %3, %4.")
                              .arg(money(record.final_amount), rate_label, money(total), money(final_amount)));
        record.final_amount = round_half_even(final_amount, 2);
    } else {
        // A custom amount has no rate to check it against, so it only needs to be within price
        // bounds, and is kept in cents.
        if (const QString problem = bounds::price_problem(QStringLiteral("The custom amount"), record.final_amount);
            !problem.isEmpty())
            refuse_record(QStringLiteral("record.final_amount"), problem);
        record.final_amount = bounds::to_cents(record.final_amount);
    }
}

} // namespace torva
