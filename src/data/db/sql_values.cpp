/*
 * Reads nullable query or model values into std::optional, treating null and invalid variants
 * alike, and builds the LIMIT/OFFSET clause for paged queries.
 */
#include "data/db/sql_values.h"

#include <algorithm>

namespace torva {

namespace {

bool absent(const QVariant &v)
{
    // A variant can be valid yet null, as a NULL column is, or invalid, as a missing role is. Both
    // count as absent.
    return v.isNull() || !v.isValid();
}

} // namespace

std::optional<QString> opt_string(const QVariant &v)
{
    if (absent(v))
        return std::nullopt;
    return v.toString();
}

std::optional<int> opt_int(const QVariant &v)
{
    if (absent(v))
        return std::nullopt;
    return v.toInt();
}

std::optional<qint64> opt_int64(const QVariant &v)
{
    if (absent(v))
        return std::nullopt;
    return v.toLongLong();
}

std::optional<double> opt_double(const QVariant &v)
{
    if (absent(v))
        return std::nullopt;
    return v.toDouble();
}

QString page_limit(int page, int per_page, int max_per_page)
{
    // per_page is clamped to 1..max_per_page, and a page below 1 is read as page 1. For example,
    // page 3 with per_page 50 and max 100 gives LIMIT 50 OFFSET 100. A per_page of 500 is cut to
    // 100, and page 0 gives OFFSET 0.
    const int limit = std::clamp(per_page, 1, max_per_page);
    // The offset is computed in 64 bits so that a large page number times the limit cannot
    // overflow int.
    const qint64 offset = static_cast<qint64>(std::max(page, 1) - 1) * limit;
    return QStringLiteral(" LIMIT %1 OFFSET %2").arg(limit).arg(offset);
}

} // namespace torva
