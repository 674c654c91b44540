// The card details and price history dialog.
#include "ui/main_window.h"

namespace torva {

void MainWindow::show_card_details_dialog(const Card &) {}

} // namespace torva
