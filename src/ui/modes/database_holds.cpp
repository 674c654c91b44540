#include "ui/modes/database_mode.h"

namespace torva {

void DatabaseMode::save_current_buy_sell_as_hold(MainWindow &) {}
QList<HeldSession> DatabaseMode::list_holds() { return {}; }
std::optional<HeldSession> DatabaseMode::get_hold(qint64) { return std::nullopt; }
void DatabaseMode::delete_held_session(MainWindow &, qint64) {}

} // namespace torva
