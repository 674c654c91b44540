#pragma once

#include "core/records.h"

#include <QList>
#include <QString>
#include <optional>

namespace torva {

class Database;

// Narrow price writes of the refresh flows: each touches only the columns
// it is given (an absent value leaves its column as stored). None of them
// commits; the calling flow owns the transaction.

// cards.current_value / sticker_price, and updated_at moved to now. False
// when there is no such card.
bool update_card_prices(Database &db, const QString &card_id, std::optional<double> current_value,
                        std::optional<double> sticker_price);

// One graded row (card_psa.id).
void update_psa_prices(Database &db, qint64 psa_id, std::optional<double> current_price,
                       std::optional<double> sticker_price);

// One variant row (card_variants.id).
void update_variant_prices(Database &db, qint64 variant_id, std::optional<double> current_price,
                           std::optional<double> sticker_price);

// A new graded line with quantity 0 and both prices; returns it with its id.
CardPSA create_psa_line(Database &db, const QString &card_id, int grade, double current_price,
                        double sticker_price);

// Cards whose set_id is exactly set_id, ordered by name (then id).
QList<Card> cards_of_set(Database &db, const QString &set_id);

} // namespace torva
