// The card details and price history dialog.
#include "ui/dialogs/card_details_dialog.h"
#include "ui/main_window.h"

namespace torva {

void MainWindow::show_card_details_dialog(const Card &card)
{
    CardDetailsDialog dialog(*this, card, this);
    prompter().exec_dialog(dialog);
}

} // namespace torva
