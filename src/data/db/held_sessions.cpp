#include "data/db/held_sessions.h"

#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/sql_values.h"

#include <QSqlQuery>

namespace torva {

namespace {

const QString kRowName = QStringLiteral("a held session row");
const QString kHoldColumns = QStringLiteral("id, name, mode, note, created_at, updated_at");
const QString kItemColumns =
    QStringLiteral("id, held_session_id, card_id, card_name, set_id, card_number, line_kind, psa_grade, "
                   "variant_name, quantity, condition_label, condition_multiplier, base_price, "
                   "price_source_label, label_suffix");

// Text columns the data model keeps as text: absent is written as "", not
// NULL. (A null QString would bind as NULL too.)
QVariant text_value(const std::optional<QString> &v)
{
    return v && !v->isNull() ? QVariant(*v) : QVariant(QStringLiteral(""));
}

HeldSession read_hold(const QSqlQuery &q)
{
    HeldSession h;
    h.id = q.value(0).toLongLong();
    h.name = q.value(1).toString();
    h.mode = deal_mode_from_string(q.value(2).toString());
    h.note = opt_string(q.value(3));
    h.created_at = Database::read_timestamp(q.value(4));
    h.updated_at = Database::read_timestamp(q.value(5));
    return h;
}

HeldSessionItem read_item(const QSqlQuery &q)
{
    HeldSessionItem it;
    it.id = q.value(0).toLongLong();
    it.held_session_id = q.value(1).toLongLong();
    it.card_id = opt_string(q.value(2));
    it.card_name = opt_string(q.value(3));
    it.set_id = opt_string(q.value(4));
    it.card_number = opt_string(q.value(5));
    it.line_kind = line_kind_from_string(q.value(6).toString());
    it.psa_grade = opt_int(q.value(7));
    it.variant_name = opt_string(q.value(8));
    it.quantity = q.value(9).toInt();
    it.condition_label = q.value(10).toString();
    it.condition_multiplier = q.value(11).toDouble();
    it.base_price = q.value(12).toDouble();
    it.price_source_label = opt_string(q.value(13));
    it.label_suffix = opt_string(q.value(14));
    return it;
}

} // namespace

void insert_held_session(Database &db, HeldSession &hold)
{
    const QDateTime now = Database::now_utc();
    if (!hold.created_at)
        hold.created_at = now;
    if (!hold.updated_at)
        hold.updated_at = now;
    hold.id = insert_returning_id(db,
                                  QStringLiteral("INSERT INTO held_sessions (name, mode, note, created_at, updated_at) "
                                                 "VALUES (?, ?, ?, ?, ?)"),
                                  {hold.name, to_string(hold.mode), opt_value(hold.note), db.timestamp_value(hold.created_at),
                                   db.timestamp_value(hold.updated_at)},
                                  kRowName);
    for (HeldSessionItem &it : hold.items) {
        it.held_session_id = hold.id;
        if (it.condition_label.isEmpty())
            it.condition_label = QStringLiteral("NM");
        it.id = insert_returning_id(
            db,
            QStringLiteral("INSERT INTO held_session_items (held_session_id, card_id, card_name, set_id, "
                           "card_number, line_kind, psa_grade, variant_name, quantity, condition_label, "
                           "condition_multiplier, base_price, price_source_label, label_suffix) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            {*hold.id, opt_value(it.card_id), opt_value(it.card_name), opt_value(it.set_id),
             opt_value(it.card_number), to_string(it.line_kind), opt_value(it.psa_grade), opt_value(it.variant_name),
             it.quantity, it.condition_label, it.condition_multiplier, it.base_price,
             text_value(it.price_source_label), text_value(it.label_suffix)},
            kRowName);
    }
}

QList<HeldSession> list_held_sessions(Database &db)
{
    QSqlQuery q = db.exec(QStringLiteral("SELECT %1 FROM held_sessions ORDER BY updated_at DESC, id DESC")
                              .arg(kHoldColumns));
    QList<HeldSession> out;
    while (q.next())
        out.append(read_hold(q));
    return out;
}

std::optional<HeldSession> get_held_session(Database &db, qint64 id)
{
    std::optional<HeldSession> hold;
    {
        QSqlQuery q = db.exec(QStringLiteral("SELECT %1 FROM held_sessions WHERE id = ?").arg(kHoldColumns), {id});
        if (!q.next())
            return std::nullopt;
        hold = read_hold(q);
    }
    // Lines come back in the order they were parked: ids grow with each insert.
    QSqlQuery q = db.exec(
        QStringLiteral("SELECT %1 FROM held_session_items WHERE held_session_id = ? ORDER BY id").arg(kItemColumns),
        {id});
    while (q.next())
        hold->items.append(read_item(q));
    return hold;
}

bool delete_held_session(Database &db, qint64 id)
{
    const QVariant found = db.scalar(QStringLiteral("SELECT id FROM held_sessions WHERE id = ?"), {id});
    if (!found.isValid())
        return false;
    db.exec(QStringLiteral("DELETE FROM held_session_items WHERE held_session_id = ?"), {id});
    db.exec(QStringLiteral("DELETE FROM held_sessions WHERE id = ?"), {id});
    return true;
}

} // namespace torva
