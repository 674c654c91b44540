/*
 * Turns a failed backend call into at most one box: the error's kind, and whether it came from the
 * remote side, choose between silence, a warning and a critical box.
 */
#include "ui/flows/flow_context.h"

#include "ui/prompter.h"

namespace torva {

void report_backend_error(Prompter &prompter, QWidget *parent, const BackendError &e, const QString &failed)
{
    // CallCancelled has kind Unknown, so it must be caught before the switch or it would get the
    // unknown-outcome box.
    if (dynamic_cast<const CallCancelled *>(&e))
        return; // the user chose to stop waiting
    switch (e.kind) {
    case BackendError::Kind::SignInRequired:
        return;
    case BackendError::Kind::Refused:
    case BackendError::Kind::Conflict:
        prompter.warning(parent, e.title, e.text);
        return;
    case BackendError::Kind::Unknown:
        prompter.warning(parent, QStringLiteral("Outcome unknown"), failed + QLatin1Char('\n') + e.text);
        return;
    case BackendError::Kind::NotFound:
    case BackendError::Kind::Failure:
        if (e.remote) {
            QString title = failed;
            // A remote failure uses `failed` without its colon as the title, so "Could not read
            // the ledger:" becomes "Could not read the ledger".
            if (title.endsWith(QLatin1Char(':')))
                title.chop(1);
            prompter.warning(parent, title, e.text);
            return;
        }
        prompter.critical(parent, QStringLiteral("DB Error"), failed + QLatin1Char('\n') + e.text);
        return;
    }
}

} // namespace torva
