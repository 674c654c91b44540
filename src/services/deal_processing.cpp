#include "services/deal_processing.h"

#include <QSet>

#include "core/log.h"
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

namespace torva {

DealRefused::DealRefused(QString title_, QString text_)
    : std::runtime_error(text_.toStdString()), title(std::move(title_)), text(std::move(text_))
{
}

QString deal_history_note(const QString &rate_label, const QString &condition_label, double base_price)
{
    return QStringLiteral("%1 | cond=%2 | base_price=%3")
        .arg(rate_label, condition_label, money2(base_price));
}

ResolvedDeal resolve_deal_lines(Database &db, const QList<DealLineInput> &inputs)
{
    return resolve_deal_lines(inputs, [&](const QString &id) { return get_card(db, id); });
}

ResolvedDeal resolve_deal_lines(const QList<DealLineInput> &inputs,
                                const std::function<std::optional<Card>(const QString &)> &card_of)
{
    ResolvedDeal deal;
    for (const DealLineInput &in : inputs) {
        DealLine line;
        line.input = in;
        const LineKind kind = line.input.line_kind;
        const bool custom = kind == LineKind::Custom;
        if (!custom) {
            if (in.card_id.isEmpty())
                continue;
            line.card = card_of(in.card_id);
            if (!line.card)
                continue;
        }
        if (in.quantity <= 0)
            continue;

        SessionLine &r = line.record;
        r.line_kind = kind;
        r.condition = in.condition_label;
        r.price_source = in.price_source;
        r.base_price = in.base_price;
        r.quantity = in.quantity;
        r.line_price = in.base_price * in.condition_multiplier * in.quantity;
        if (custom) {
            r.name = in.variant_name.value_or(QString());
        } else {
            r.name = line.card->name;
            r.set = line.card->set_id;
            r.number = line.card->card_number;
        }
        if (kind == LineKind::Psa && in.psa_grade)
            r.variant_or_psa = QStringLiteral("PSA %1").arg(*in.psa_grade);
        else if (kind == LineKind::Variant && in.variant_name && !in.variant_name->isEmpty())
            r.variant_or_psa = QStringLiteral("Variant: ") + *in.variant_name;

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
    t.final_amount = final_amount_override ? *final_amount_override : deal.total_price * rate;
    for (const DealLine &line : deal.lines)
        t.items.append(line.record);
    return t;
}

namespace {

struct CardStock {
    int quantity = 0;
    std::optional<double> sticker_price;
    std::optional<double> current_value;
};

// A card id with a grade or a variant name: one key for each graded or variant row.
QString row_key(const QString &card_id, const QString &part)
{
    return card_id + QChar(0x1f) + part;
}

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
    explicit DealRows(Database &db) : m_db(db), m_lock(db.is_postgres() ? QStringLiteral(" FOR UPDATE") : QString())
    {
    }

    // Locks the card rows in id order, so two deals never wait on each other crosswise.
    void lock_cards(QStringList ids)
    {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (const QString &id : ids) {
            QSqlQuery q = m_db.exec(
                QStringLiteral("SELECT quantity, sticker_price, current_value FROM cards WHERE id = ?") + m_lock, {id});
            if (!q.next())
                throw DatabaseError(QStringLiteral("Card '%1' no longer exists").arg(id));
            CardStock s;
            s.quantity = q.value(0).toInt(); // NULL counts 0
            s.sticker_price = opt_double(q.value(1));
            s.current_value = opt_double(q.value(2));
            m_cards.insert(id, s);
        }
    }

    CardStock &card(const QString &id) { return m_cards[id]; }

    void save_card_quantity(const QString &id) { update_card_quantity(m_db, id, m_cards.value(id).quantity); }

    // nullptr when the card has no row of that grade.
    CardPSA *psa(const QString &card_id, int grade)
    {
        const QString key = row_key(card_id, QString::number(grade));
        auto it = m_psa.find(key);
        if (it == m_psa.end()) {
            QSqlQuery q = m_db.exec(QStringLiteral("SELECT id, card_id, grade, quantity, current_price, sticker_price "
                                                   "FROM card_psa WHERE card_id = ? AND grade = ?")
                                        + m_lock,
                                    {card_id, grade});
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
        CardVariant row; // prices take the record's defaults, 0.0
        row.card_id = card_id;
        row.name = name;
        row.quantity = 0;
        insert_variant(m_db, row);
        return *(m_variants[row_key(card_id, name)] = row);
    }

    void save_variant_quantity(const CardVariant &row)
    {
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

} // namespace

void apply_deal(Database &db, DealMode mode, const QString &rate_label, const QList<DealLine> &lines)
{
    const bool selling = mode == DealMode::Sell;
    db.begin_write();
    DealRows rows(db);
    QStringList ids;
    for (const DealLine &line : lines) {
        if (line.is_stock() && line.card)
            ids.append(line.card->id);
    }
    rows.lock_cards(ids);

    const QString event = selling ? QStringLiteral("sell") : QStringLiteral("buy");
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
        entry.qty_delta = selling ? -qty : qty;
        entry.source = QStringLiteral("Session");
        entry.note = deal_history_note(rate_label, in.condition_label, in.base_price);

        CardStock &stock = rows.card(card.id);
        if (kind == LineKind::Raw) {
            const int on_hand = stock.quantity;
            if (selling && qty > on_hand)
                throw DealRefused(
                    QStringLiteral("Not enough quantity"),
                    QStringLiteral("You are trying to sell %1 copies of '%2' but only have %3 raw copies.")
                        .arg(QString::number(qty), card.name, QString::number(on_hand)));
            stock.quantity = selling ? on_hand - qty : on_hand + qty;
            rows.save_card_quantity(card.id);
            entry.line_kind = LineKind::Raw;
            entry.sticker_price = stock.sticker_price;
            entry.current_price = stock.current_value;
            log_card_price_history(db, card.id, event, entry);
        } else if (kind == LineKind::Psa && in.psa_grade) {
            const int grade = *in.psa_grade;
            CardPSA *row = rows.psa(card.id, grade);
            if (!row) {
                if (selling)
                    throw DealRefused(QStringLiteral("No PSA stock"),
                                      QStringLiteral("You have no PSA %1 record for '%2' to sell.")
                                          .arg(QString::number(grade), card.name));
                row = &rows.create_psa(card.id, grade, in.base_price);
            }
            const int on_hand = row->quantity.value_or(0);
            if (selling && qty > on_hand)
                throw DealRefused(QStringLiteral("Not enough PSA stock"),
                                  QStringLiteral("You are trying to sell %1x PSA %2 of '%3' but only have %4.")
                                      .arg(QString::number(qty), QString::number(grade), card.name,
                                           QString::number(on_hand)));
            row->quantity = selling ? on_hand - qty : on_hand + qty;
            if (!row->current_price || *row->current_price == 0.0)
                row->current_price = in.base_price;
            if (!row->sticker_price || *row->sticker_price == 0.0)
                row->sticker_price = in.base_price;
            rows.save_psa(*row);
            entry.line_kind = LineKind::Psa;
            entry.psa_grade = grade;
            entry.sticker_price = row->sticker_price;
            entry.current_price = row->current_price;
            log_card_price_history(db, card.id, event, entry);
        } else if (kind == LineKind::Variant && in.variant_name && !in.variant_name->isEmpty()) {
            const QString &name = *in.variant_name;
            CardVariant *row = rows.variant(card.id, name);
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
            row->quantity = selling ? on_hand - qty : on_hand + qty;
            rows.save_variant_quantity(*row);
            entry.line_kind = LineKind::Variant;
            entry.variant_name = name;
            if (!new_variants.contains(card.id + QChar(0x1f) + name)) {
                entry.sticker_price = row->sticker_price;
                entry.current_price = row->current_price;
            }
            log_card_price_history(db, card.id, event, entry);
        } else {
            // A graded line without a grade or a variant line without a name:
            // only the base stock moves, never below 0, and nothing is logged.
            stock.quantity = selling ? std::max(0, stock.quantity - qty) : stock.quantity + qty;
            rows.save_card_quantity(card.id);
        }
    }
}

void commit_deal(Database &db, DealMode mode, const QString &rate_label, const QList<DealLine> &lines)
{
    try {
        apply_deal(db, mode, rate_label, lines);
        db.commit();
    } catch (...) {
        try {
            db.rollback();
        } catch (const std::exception &) {
            // The original failure is the one to report.
        }
        throw;
    }
}

} // namespace torva
