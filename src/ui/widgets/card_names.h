#pragma once

#include "core/records.h"

#include <QString>

namespace torva {

// How a card is named to people and screen readers: "Pikachu #25", or the
// name alone when it has no number.
inline QString card_title(const Card &card)
{
    const QString number = card.card_number.value_or(QString());
    return number.isEmpty() ? card.name : card.name + QStringLiteral(" #") + number;
}

} // namespace torva
