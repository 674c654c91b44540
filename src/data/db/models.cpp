#include "data/db/models.h"

namespace torva {

int Card::graded_stock() const
{
    int sum = 0;
    for (const auto &p : psa_entries)
        sum += p.quantity.value_or(0);
    return sum;
}

int Card::variant_stock() const
{
    int sum = 0;
    for (const auto &v : variants)
        sum += v.quantity.value_or(0);
    return sum;
}

int Card::on_hold_stock() const
{
    for (const auto &v : variants)
        if (v.name == ON_HOLD_VARIANT)
            return v.quantity.value_or(0);
    return 0;
}

bool Card::in_stock() const
{
    if (plain_stock() > 0)
        return true;
    for (const auto &p : psa_entries)
        if (p.quantity.value_or(0) > 0)
            return true;
    for (const auto &v : variants)
        if (v.quantity.value_or(0) > 0)
            return true;
    return false;
}

} // namespace torva
