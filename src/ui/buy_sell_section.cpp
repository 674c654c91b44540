// The buy/sell panel: lines, modes, totals and deals.
#include "ui/main_window.h"
#include "ui/pages/buy_sell_panel.h"

#include <QDockWidget>

namespace torva {

void MainWindow::setup_buy_sell_section()
{
    buy_sell_dock = new QDockWidget(QStringLiteral("Buy / Sell"), this);
    buy_sell_dock->setObjectName(QStringLiteral("buySellDock"));
    buy_sell_dock->setAllowedAreas(Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
    buy_sell_panel = new BuySellPanel(buy_sell_dock);
    buy_sell_dock->setWidget(buy_sell_panel);
    addDockWidget(Qt::RightDockWidgetArea, buy_sell_dock);
}


void MainWindow::add_card_to_buy_sell_list(const Card &, std::optional<double>, const QString &, const QString &,
                                           std::optional<int>, std::optional<QString>, std::optional<QString>)
{
}
void MainWindow::add_variant_bs(const Card &, const QString &) {}
void MainWindow::add_psa_bs(const Card &, int) {}
void MainWindow::remove_bs_list_item(QListWidgetItem *) {}
void MainWindow::toggle_buy_sell_mode() {}
void MainWindow::set_buy_sell_mode(const QString &) {}
void MainWindow::calculate_totals() {}
void MainWindow::clear_buy_sell_list() {}
void MainWindow::add_custom_buy_sell_item() {}
double MainWindow::_choose_price(std::optional<double>, std::optional<double>) const { return 0.0; }
double MainWindow::_get_buy_sell_total_price() const { return 0.0; }
int MainWindow::_get_buy_sell_total_cards() const { return 0; }
void MainWindow::on_member_deal_clicked() {}
void MainWindow::on_cash_deal_clicked() {}
void MainWindow::on_credit_deal_clicked() {}
void MainWindow::on_full_deal_clicked() {}
void MainWindow::on_custom_sell_clicked() {}
void MainWindow::on_custom_buy_clicked() {}
void MainWindow::sleep_sell() {}
void MainWindow::sleep_buy() {}
void MainWindow::send_current_sale_to_shopify() {}

} // namespace torva
