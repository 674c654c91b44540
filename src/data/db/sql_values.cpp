#include "data/db/sql_values.h"

namespace torva {

namespace {

bool absent(const QVariant &v)
{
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

} // namespace torva
