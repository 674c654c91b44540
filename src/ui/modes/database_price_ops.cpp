#include "ui/modes/database_mode.h"

namespace torva {

void DatabaseMode::do_update_price(MainWindow &, const Card &) {}
void DatabaseMode::do_update_price_psa(MainWindow &, const Card &) {}
void DatabaseMode::do_update_price_variants(MainWindow &, const Card &) {}
void DatabaseMode::update_prices_for_set(MainWindow &, const Set &) {}
std::function<std::optional<double>()> DatabaseMode::base_price_lookup(const Card &)
{
    return [] { return std::optional<double>(); };
}
void DatabaseMode::save_page_price(const Card &, double) {}

} // namespace torva
