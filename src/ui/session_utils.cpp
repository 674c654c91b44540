// Deals and the session summary.
#include "ui/main_window.h"

#include "services/timing.h"

namespace torva {

void MainWindow::_process_session_transaction(double rate, const QString &rate_label,
                                              std::optional<double> final_amount_override)
{
    timed(QStringLiteral("_process_session_transaction"),
          [&] { mode().process_session_transaction(*this, rate, rate_label, final_amount_override); });
}

bool MainWindow::send_session_summary_email()
{
    return mode().send_session_summary_email(*this);
}

} // namespace torva
