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

} // namespace torva
