#include "ui/modes/database_mode.h"

#include "ui/main_window.h"

namespace torva {

void DatabaseMode::process_session_transaction(MainWindow &, double, const QString &, std::optional<double>) {}
bool DatabaseMode::send_session_summary_email(MainWindow &) { return true; }
bool DatabaseMode::confirm_close(MainWindow &w)
{
    return w.prompter().question(&w, QStringLiteral("End session?"),
                                 QStringLiteral("Do you wish to end the session and email the session details?"));
}

} // namespace torva
