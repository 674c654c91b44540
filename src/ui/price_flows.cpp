// Price refresh flows of the main window.
#include "ui/main_window.h"

namespace torva {

void MainWindow::do_update_price(const Card &) {}
void MainWindow::do_update_price_psa(const Card &) {}
void MainWindow::do_update_price_variants(const Card &) {}
void MainWindow::update_prices_for_set(const Set &) {}
void MainWindow::on_price_page_clicked() {}
void MainWindow::_price_page_fetch_next(const std::shared_ptr<PricePageRun> &) {}
void MainWindow::_price_page_handle_result(const std::shared_ptr<PricePageRun> &, const Card &, std::optional<double>,
                                           std::optional<QString>, double)
{
}
void MainWindow::_price_page_finish(const std::shared_ptr<PricePageRun> &, bool) {}

} // namespace torva
