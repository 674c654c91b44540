#pragma once

#include "core/records.h"

#include <QString>

#include <optional>

namespace torva {

// How a card is named to people and screen readers: "Pikachu #25", or the
// name alone when it has no number.
inline QString card_title(const Card &card)
{
    const QString number = card.card_number.value_or(QString());
    return number.isEmpty() ? card.name : card.name + QStringLiteral(" #") + number;
}

// "$12.50", or "$ --" when there is no price.
inline QString money_text(const std::optional<double> &value)
{
    if (!value || *value == 0.0)
        return QStringLiteral("$ --");
    return QStringLiteral("$") + QString::number(*value, 'f', 2);
}

} // namespace torva
