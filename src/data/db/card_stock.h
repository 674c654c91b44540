#pragma once

#include "core/records.h"

#include <QString>
#include <optional>

namespace torva {

class Database;

// Narrow writes for the card editor and the tile edits: each touches only the
// columns it names, so a change made meanwhile by another counter to the
// other columns survives. None of them commits.

// Identifier of a card added by hand: "manual-" and a new random UUID.
// Catalogue identifiers never carry that prefix.
QString new_manual_card_id();
inline const QString MANUAL_CARD_ID_PREFIX = QStringLiteral("manual-");

// One column of the card plus updated_at; false when no card has that id.
bool update_card_quantity(Database &db, const QString &card_id, std::optional<int> quantity);
bool update_card_current_value(Database &db, const QString &card_id, std::optional<double> value);

// The columns the card editor shows: name, set_id, card_number, quantity,
// current_value and sticker_price, plus updated_at. False when the card is gone.
bool update_card_base_fields(Database &db, const Card &card);

// Lowers the base quantity by one when at least one copy is there. False
// when there was none (or the card is gone); nothing is changed then.
bool take_one_base_copy(Database &db, const QString &card_id);

// Quantity and prices of a graded row, by its id.
void update_psa(Database &db, const CardPSA &psa);
void delete_psa(Database &db, qint64 psa_id);

// Name, quantity and prices of a variant row, by its id.
void update_variant(Database &db, const CardVariant &variant);
void delete_variant(Database &db, qint64 variant_id);

// Adds `delta` copies to a variant row (a NULL quantity counts as 0) and sets its prices.
void add_variant_copies(Database &db, qint64 variant_id, int delta, std::optional<double> current_price,
                        std::optional<double> sticker_price);

} // namespace torva
