#include "ui/modes/database_mode.h"

namespace torva {

QList<CardPriceHistory> DatabaseMode::price_history(const QString &, const QString &, std::optional<int>,
                                                    const std::optional<QString> &)
{
    return {};
}
void DatabaseMode::update_all_prices_from_details(MainWindow &, QWidget *, const Card &, std::function<void()>) {}

} // namespace torva
