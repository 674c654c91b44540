#include "data/db/price_updates.h"

#include "data/db/card_repository.h"
#include "data/db/database.h"

#include <QStringList>

namespace torva {

namespace {

// "UPDATE table SET a = ?, b = ? WHERE id = ?" over the given columns only.
bool update_columns(Database &db, const QString &table, QStringList columns, QVariantList binds,
                    const QVariant &id)
{
    if (columns.isEmpty())
        return true;
    QStringList sets;
    for (const QString &c : columns)
        sets << c + QStringLiteral(" = ?");
    binds << id;
    const QSqlQuery q =
        db.exec(QStringLiteral("UPDATE %1 SET %2 WHERE id = ?").arg(table, sets.join(QStringLiteral(", "))), binds);
    return q.numRowsAffected() > 0;
}

} // namespace

bool update_card_prices(Database &db, const QString &card_id, std::optional<double> current_value,
                        std::optional<double> sticker_price)
{
    QStringList columns;
    QVariantList binds;
    if (current_value) {
        columns << QStringLiteral("current_value");
        binds << *current_value;
    }
    if (sticker_price) {
        columns << QStringLiteral("sticker_price");
        binds << *sticker_price;
    }
    if (columns.isEmpty())
        return true;
    columns << QStringLiteral("updated_at");
    binds << db.timestamp_value(Database::now_utc());
    return update_columns(db, QStringLiteral("cards"), columns, binds, card_id);
}

void update_psa_prices(Database &db, qint64 psa_id, std::optional<double> current_price,
                       std::optional<double> sticker_price)
{
    QStringList columns;
    QVariantList binds;
    if (current_price) {
        columns << QStringLiteral("current_price");
        binds << *current_price;
    }
    if (sticker_price) {
        columns << QStringLiteral("sticker_price");
        binds << *sticker_price;
    }
    update_columns(db, QStringLiteral("card_psa"), columns, binds, psa_id);
}

void update_variant_prices(Database &db, qint64 variant_id, std::optional<double> current_price,
                           std::optional<double> sticker_price)
{
    QStringList columns;
    QVariantList binds;
    if (current_price) {
        columns << QStringLiteral("current_price");
        binds << *current_price;
    }
    if (sticker_price) {
        columns << QStringLiteral("sticker_price");
        binds << *sticker_price;
    }
    update_columns(db, QStringLiteral("card_variants"), columns, binds, variant_id);
}

CardPSA create_psa_line(Database &db, const QString &card_id, int grade, double current_price,
                        double sticker_price)
{
    CardPSA psa;
    psa.card_id = card_id;
    psa.grade = grade;
    psa.quantity = 0;
    psa.current_price = current_price;
    psa.sticker_price = sticker_price;
    insert_psa(db, psa);
    return psa;
}

QList<Card> cards_of_set(Database &db, const QString &set_id)
{
    QList<Card> out;
    QSqlQuery q = db.exec(
        QStringLiteral("SELECT %1 FROM cards WHERE set_id = ? ORDER BY name, id").arg(card_columns()), {set_id});
    while (q.next())
        out.append(read_card(q));
    return out;
}

} // namespace torva
