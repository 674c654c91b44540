#include "ui/modes/database_mode.h"

namespace torva {

void DatabaseMode::add_card(MainWindow &) {}
void DatabaseMode::edit_card(MainWindow &, const Card &) {}
void DatabaseMode::hold_card(MainWindow &, const Card &) {}
void DatabaseMode::delete_card(MainWindow &, const Card &) {}
void DatabaseMode::attach_image(MainWindow &, const Card &) {}
void DatabaseMode::handle_quantity_change(MainWindow &, const Card &, int) {}
void DatabaseMode::handle_price_change(MainWindow &, const Card &, double) {}

} // namespace torva
