// Deals and the session summary.
#include "ui/main_window.h"

#include "services/timing.h"

namespace torva {

// Hands the deal to m_counter, wrapped in timed() under this method's name; the rate, its label
// and any final-amount override pass through unchanged.
void MainWindow::_process_session_transaction(double rate, const QString &rate_label,
                                              std::optional<double> final_amount_override)
{
    timed(QStringLiteral("_process_session_transaction"),
          [&] { m_counter->process_session_transaction(rate, rate_label, final_amount_override); });
}

// Both forward to m_counter and return its answer as is.
bool MainWindow::confirm_close()
{
    return m_counter->confirm_close();
}

bool MainWindow::send_session_summary_email()
{
    return m_counter->send_session_summary_email();
}

} // namespace torva
