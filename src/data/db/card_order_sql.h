#pragma once

#include <QString>

namespace torva {

// Sort expressions of the card lists. The indexes that serve the orders are
// built from the same text, so the planner recognises them.
// `p` is the column prefix ("c." in queries, "" in index definitions).
inline QString sql_name(bool postgres, const QString &p)
{
    // Byte order for names on both back ends, so the lists agree.
    return postgres ? p + QStringLiteral("name COLLATE \"C\"") : p + QStringLiteral("name");
}

inline QString sql_id(bool postgres, const QString &p)
{
    return postgres ? p + QStringLiteral("id COLLATE \"C\"") : p + QStringLiteral("id");
}

inline QString sql_price_order(const QString &p)
{
    return QStringLiteral("COALESCE(%1current_value, %1sticker_price, 0)").arg(p);
}

// The card number as a whole number when it is all digits, else 999999.
inline QString sql_numeric_card_number(bool postgres, const QString &p)
{
    if (postgres)
        return QStringLiteral("(CASE WHEN %1card_number ~ '^[0-9]+$' AND length(%1card_number) <= 18 "
                              "THEN CAST(%1card_number AS BIGINT) ELSE 999999 END)")
            .arg(p);
    return QStringLiteral("(CASE WHEN %1card_number <> '' AND %1card_number NOT GLOB '*[^0-9]*' "
                          "AND length(%1card_number) <= 18 THEN CAST(%1card_number AS INTEGER) ELSE 999999 END)")
        .arg(p);
}

} // namespace torva
