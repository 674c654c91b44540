// Card operations of the main window: they hand over to the data mode.
#include "ui/main_window.h"

namespace torva {

std::optional<Card> MainWindow::get_selected_card() { return std::nullopt; }
void MainWindow::add_card() {}
void MainWindow::edit_card() {}
void MainWindow::delete_card() {}
void MainWindow::attach_image() {}
void MainWindow::hold_card(const Card &) {}
void MainWindow::handle_quantity_change(const Card &, int) {}
void MainWindow::handle_price_change(const Card &, double) {}
void MainWindow::edit_card_from_tile(const Card &) {}

} // namespace torva
