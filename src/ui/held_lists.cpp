// Held (parked) buy/sell lists.
#include "ui/main_window.h"

namespace torva {

void MainWindow::save_current_buy_sell_as_hold() {}
void MainWindow::open_hold_picker_dialog() {}
void MainWindow::load_held_session_into_buy_sell(const HeldSession &) {}
void MainWindow::delete_held_session(qint64) {}

} // namespace torva
