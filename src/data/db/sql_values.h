#pragma once

#include <QString>
#include <QVariant>
#include <optional>

namespace torva {

// Nullable values read back from a QVariant: a column of a query row or a
// role of a list item alike. The value, or nullopt for a null or invalid
// variant. (Their way in, opt_value, is in card_repository.h.)
std::optional<QString> opt_string(const QVariant &v);
std::optional<int> opt_int(const QVariant &v);
std::optional<qint64> opt_int64(const QVariant &v);
std::optional<double> opt_double(const QVariant &v);

// " LIMIT n OFFSET m" for page `page` (from 1) of `per_page` rows, both
// taken within bounds (per_page 1 to `max_per_page`).
QString page_limit(int page, int per_page, int max_per_page);

} // namespace torva
