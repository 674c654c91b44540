/*
 * Writes price columns of cards, graded rows and variant rows, creates graded lines and reads a
 * set's cards. ColumnUpdate gathers "column = ?" fragments and their values side by side, so the
 * SET list and its binds stay in the same order. run then adds the row id as the last bind.
 * update_card_prices adds updated_at only after checking that some price was given, so a call with
 * no prices touches no row and still reports true.
 */
#include "data/db/price_updates.h"

#include "data/db/card_repository.h"
#include "data/db/database.h"

#include <QStringList>

namespace torva {

namespace {

// "UPDATE table SET a = ?, b = ? WHERE id = ?" over the columns given a value only.
class ColumnUpdate {
public:
    // Each call adds one fragment and one bind, which keeps m_sets and m_binds the same length and
    // in matching order.
    void set(const QString &column, const QVariant &value)
    {
        m_sets << column + QStringLiteral(" = ?");
        m_binds << value;
    }
    // An absent value adds nothing, so that column keeps its stored value.
    void set_if_given(const QString &column, std::optional<double> value)
    {
        if (value)
            set(column, *value);
    }
    bool is_empty() const { return m_sets.isEmpty(); }

    // True when nothing was to change or a row was changed.
    bool run(Database &db, const QString &table, const QVariant &id) const
    {
        // With no columns there is no valid UPDATE to build, so the call counts as done without
        // touching the database.
        if (is_empty())
            return true;
        // The id is bound after every SET value, matching the final ? of "WHERE id = ?". For
        // example, two prices give the binds (current, sticker, id).
        const QSqlQuery q = db.exec(
            QStringLiteral("UPDATE %1 SET %2 WHERE id = ?").arg(table, m_sets.join(QStringLiteral(", "))),
            QVariantList(m_binds) << id);
        // Zero affected rows means no row has that id, and the result is false.
        return q.numRowsAffected() > 0;
    }

private:
    QStringList m_sets;
    QVariantList m_binds;
};

// A graded or variant row: both carry current_price and sticker_price.
void update_line_prices(Database &db, const QString &table, qint64 id, std::optional<double> current_price,
                        std::optional<double> sticker_price)
{
    // The result of run is not passed back, so a missing graded or variant row goes unreported.
    ColumnUpdate update;
    update.set_if_given(QStringLiteral("current_price"), current_price);
    update.set_if_given(QStringLiteral("sticker_price"), sticker_price);
    update.run(db, table, id);
}

} // namespace

bool update_card_prices(Database &db, const QString &card_id, std::optional<double> current_value,
                        std::optional<double> sticker_price)
{
    ColumnUpdate update;
    update.set_if_given(QStringLiteral("current_value"), current_value);
    update.set_if_given(QStringLiteral("sticker_price"), sticker_price);
    // This is checked before updated_at is added. Otherwise a call with no prices would still move
    // the card's timestamp.
    if (update.is_empty())
        return true;
    update.set(QStringLiteral("updated_at"), db.timestamp_value(Database::now_utc()));
    return update.run(db, QStringLiteral("cards"), card_id);
}

void update_psa_prices(Database &db, qint64 psa_id, std::optional<double> current_price,
                       std::optional<double> sticker_price)
{
    update_line_prices(db, QStringLiteral("card_psa"), psa_id, current_price, sticker_price);
}

void update_variant_prices(Database &db, qint64 variant_id, std::optional<double> current_price,
                           std::optional<double> sticker_price)
{
    update_line_prices(db, QStringLiteral("card_variants"), variant_id, current_price, sticker_price);
}

CardPSA create_psa_line(Database &db, const QString &card_id, int grade, double current_price,
                        double sticker_price)
{
    CardPSA psa;
    psa.card_id = card_id;
    psa.grade = grade;
    // A new line starts with no stock; only its two prices are set.
    psa.quantity = 0;
    psa.current_price = current_price;
    psa.sticker_price = sticker_price;
    insert_psa(db, psa);
    return psa;
}

QList<Card> cards_of_set(Database &db, const QString &set_id)
{
    QList<Card> out;
    // card_columns and read_card both come from the card repository, so the select list and the
    // row reader match column for column.
    QSqlQuery q = db.exec(
        QStringLiteral("SELECT %1 FROM cards WHERE set_id = ? ORDER BY name, id").arg(card_columns()), {set_id});
    while (q.next())
        out.append(read_card(q));
    return out;
}

} // namespace torva
