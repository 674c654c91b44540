// The card details and price history dialog.
#include "ui/dialogs/card_details_dialog.h"
#include "ui/main_window.h"

#include <QComboBox>

namespace torva {

void MainWindow::show_card_details_dialog(const Card &card)
{
    // The dialog is owned here and destroyed when this method returns, after exec_dialog has run
    // it.
    const std::unique_ptr<CardDetailsDialog> dialog = make_card_details_dialog(card);
    prompter().exec_dialog(*dialog);
}

std::unique_ptr<CardDetailsDialog> MainWindow::make_card_details_dialog(const Card &card)
{
    // The first callback reads the price mode combo each time it is asked and answers false when
    // there is no combo. The second passes every chosen line on to the buy/sell list.
    return std::make_unique<CardDetailsDialog>(flow_context(), card,
                             [this] { return price_mode_combo && price_mode_combo->currentIndex() == 1; },
                             [this](const Card &c, double price, const QString &suffix, LineKind kind,
                                    std::optional<int> grade, std::optional<QString> variant, const QString &source) {
                                 add_card_to_buy_sell_list(c, price, suffix, kind, grade, variant, source);
                             },
                             this);
}

} // namespace torva
