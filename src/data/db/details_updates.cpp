#include "data/db/details_updates.h"

#include "data/db/database.h"

namespace torva {

void apply_card_market_price(Database &db, const QString &card_id, double price)
{
    db.exec(QStringLiteral("UPDATE cards SET current_value = ?, "
                           "sticker_price = CASE WHEN sticker_price IS NULL OR sticker_price = 0 "
                           "THEN ? ELSE sticker_price END, "
                           "updated_at = ? WHERE id = ?"),
            {price, price, db.timestamp_value(Database::now_utc()), card_id});
}

void apply_graded_market_price(Database &db, const QString &card_id, int grade, double price)
{
    // One statement for both cases: a line another counter created meanwhile
    // is updated instead of breaking the unique (card_id, grade) key.
    db.exec(QStringLiteral("INSERT INTO card_psa (card_id, grade, quantity, current_price, sticker_price) "
                           "VALUES (?, ?, 0, ?, ?) "
                           "ON CONFLICT (card_id, grade) DO UPDATE SET current_price = excluded.current_price, "
                           "sticker_price = CASE WHEN card_psa.sticker_price IS NULL OR card_psa.sticker_price = 0 "
                           "THEN excluded.current_price ELSE card_psa.sticker_price END"),
            {card_id, grade, price, price});
}

void apply_variant_market_price(Database &db, qint64 variant_id, double price)
{
    db.exec(QStringLiteral("UPDATE card_variants SET current_price = ?, "
                           "sticker_price = CASE WHEN sticker_price IS NULL OR sticker_price = 0 "
                           "THEN ? ELSE sticker_price END WHERE id = ?"),
            {price, price, variant_id});
}

} // namespace torva
