#pragma once

#include <QString>

namespace torva {

class Database;

// The writes of the card details "Update Price from PriceCharting" flow.
// Each sets the market price and fills the sticker price only where it is
// empty (NULL or 0), touching no other column, so a quantity or sticker
// changed meanwhile at another counter is kept. None of them commits.

// cards.current_value, sticker_price when empty, updated_at.
void apply_card_market_price(Database &db, const QString &card_id, double price);

// The card's graded line of `grade`; a missing line is created with quantity 0.
void apply_graded_market_price(Database &db, const QString &card_id, int grade, double price);

// One variant line, by its row id.
void apply_variant_market_price(Database &db, qint64 variant_id, double price);

} // namespace torva
