// Deals and the session summary.
#include "ui/main_window.h"

namespace torva {

void MainWindow::_process_session_transaction(double, const QString &, std::optional<double>) {}
bool MainWindow::send_session_summary_email() { return true; }

} // namespace torva
