/*
 * Narrow UPDATE and DELETE statements on the cards, card_psa and card_variants tables, each sent
 * through Database::exec with positional binds. Because exec opens a transaction when none is
 * open, these writes join the caller's transaction and stay uncommitted until that flow commits.
 * The card writers return whether numRowsAffected was above zero, and the graded and variant
 * writers return nothing.
 */
#include "data/db/card_stock.h"

#include "data/db/card_repository.h"
#include "data/db/database.h"

#include <QUuid>

namespace torva {

QString new_manual_card_id()
{
    // The UUID text is appended without braces, giving "manual-" followed by the 36-character
    // hyphenated form.
    return MANUAL_CARD_ID_PREFIX + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

namespace {

// The current UTC time in the form the connected driver binds: formatted text on SQLite and a
// QDateTime on PostgreSQL, as timestamp_value decides.
QVariant now_value(const Database &db)
{
    return db.timestamp_value(Database::now_utc());
}

} // namespace

bool update_card_quantity(Database &db, const QString &card_id, std::optional<int> quantity)
{
    // A nullopt quantity binds a typed NULL and clears the column; it does not leave the stored
    // value alone.
    QSqlQuery q = db.exec(QStringLiteral("UPDATE cards SET quantity = ?, updated_at = ? WHERE id = ?"),
                          {opt_value(quantity), now_value(db), card_id});
    return q.numRowsAffected() > 0;
}

bool update_card_current_value(Database &db, const QString &card_id, std::optional<double> value)
{
    QSqlQuery q = db.exec(QStringLiteral("UPDATE cards SET current_value = ?, updated_at = ? WHERE id = ?"),
                          {opt_value(value), now_value(db), card_id});
    return q.numRowsAffected() > 0;
}

bool update_card_base_fields(Database &db, const Card &card)
{
    QSqlQuery q = db.exec(QStringLiteral("UPDATE cards SET name = ?, set_id = ?, card_number = ?, quantity = ?, "
                                         "current_value = ?, sticker_price = ?, updated_at = ? WHERE id = ?"),
                          {card.name, opt_value(card.set_id), opt_value(card.card_number), opt_value(card.quantity),
                           opt_value(card.current_value), opt_value(card.sticker_price), now_value(db), card.id});
    return q.numRowsAffected() > 0;
}

bool take_one_base_copy(Database &db, const QString &card_id)
{
    // The guard sits in the statement, so two counters holding the last copy
    // at once cannot both take it.
    QSqlQuery q = db.exec(QStringLiteral("UPDATE cards SET quantity = quantity - 1, updated_at = ? "
                                         "WHERE id = ? AND quantity >= 1"),
                          {now_value(db), card_id});
    return q.numRowsAffected() > 0;
}

void update_psa(Database &db, const CardPSA &psa)
{
    // The id goes through opt_value, so an unset id binds NULL, and "id = NULL" matches no row, so
    // nothing is updated.
    db.exec(QStringLiteral("UPDATE card_psa SET quantity = ?, current_price = ?, sticker_price = ? WHERE id = ?"),
            {opt_value(psa.quantity), opt_value(psa.current_price), opt_value(psa.sticker_price),
             opt_value(psa.id)});
}

void delete_psa(Database &db, qint64 psa_id)
{
    db.exec(QStringLiteral("DELETE FROM card_psa WHERE id = ?"), {psa_id});
}

void update_variant(Database &db, const CardVariant &variant)
{
    // A nullopt price clears that column too, because every listed column is written on each call.
    db.exec(QStringLiteral("UPDATE card_variants SET name = ?, quantity = ?, current_price = ?, sticker_price = ? "
                           "WHERE id = ?"),
            {variant.name, opt_value(variant.quantity), opt_value(variant.current_price),
             opt_value(variant.sticker_price), opt_value(variant.id)});
}

void delete_variant(Database &db, qint64 variant_id)
{
    db.exec(QStringLiteral("DELETE FROM card_variants WHERE id = ?"), {variant_id});
}

void add_variant_copies(Database &db, qint64 variant_id, int delta, std::optional<double> current_price,
                        std::optional<double> sticker_price)
{
    // COALESCE starts a NULL quantity from 0, so a NULL quantity with delta 3 gives 3. Both prices
    // are overwritten even when nullopt is passed, which sets them to NULL.
    db.exec(QStringLiteral("UPDATE card_variants SET quantity = COALESCE(quantity, 0) + ?, current_price = ?, "
                           "sticker_price = ? WHERE id = ?"),
            {delta, opt_value(current_price), opt_value(sticker_price), variant_id});
}

} // namespace torva
