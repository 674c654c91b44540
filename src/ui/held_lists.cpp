// Held (parked) buy/sell lists: the picker and its buttons; saving, fetching,
// deleting and loading a list back are counter flows.
#include "ui/dialogs/hold_picker_dialog.h"
#include "ui/main_window.h"

namespace torva {

void MainWindow::save_current_buy_sell_as_hold()
{
    m_counter->save_current_buy_sell_as_hold();
}

void MainWindow::delete_held_session(qint64 hold_id)
{
    m_counter->delete_held_session(this, hold_id);
}

void MainWindow::open_hold_picker_dialog()
{
    // Deleting closes the picker and shows it again freshly filled; a loop
    // rather than a nested dialog inside the button's handler.
    bool reopen = true;
    while (reopen) {
        reopen = false;
        const std::optional<QList<HeldSession>> holds = m_counter->list_holds(this);
        if (!holds)
            return;
        HoldPickerDialog dialog(*holds, this);

        // The selected hold, fetched again by its identifier. A hold another
        // counter deleted meanwhile just disappears from the refreshed list.
        auto fetch_selected = [&]() -> std::optional<HeldSession> {
            const std::optional<qint64> id = dialog.selected_hold_id();
            if (!id) {
                prompter().information(&dialog, QStringLiteral("No selection"),
                                       QStringLiteral("Select a held session first."));
                return std::nullopt;
            }
            bool failed = false;
            std::optional<HeldSession> hold;
            try {
                hold = call_backend(runner(), [&] { return backend().get_hold(*id); });
            } catch (const BackendError &e) {
                failed = true;
                if (e.remote)
                    report_backend_error(prompter(), &dialog, e, QStringLiteral("TORVA server"));
                else if (e.kind != BackendError::Kind::SignInRequired)
                    prompter().warning(&dialog, QStringLiteral("Error"),
                                       QStringLiteral("Failed to load held session:\n") + e.text);
            }
            if (!hold && !failed) {
                reopen = true;
                dialog.reject();
            }
            return hold;
        };

        connect(&dialog, &HoldPickerDialog::load_requested, &dialog, [&]() {
            const std::optional<HeldSession> hold = fetch_selected();
            if (!hold)
                return;
            load_held_session_into_buy_sell(*hold);
            dialog.accept();
        });
        connect(&dialog, &HoldPickerDialog::delete_requested, &dialog, [&]() {
            const std::optional<HeldSession> hold = fetch_selected();
            if (!hold || !hold->id)
                return;
            if (!prompter().question(&dialog, QStringLiteral("Delete Hold"),
                                     QStringLiteral("Delete held session '%1'?").arg(hold->name)))
                return;
            delete_held_session(*hold->id);
            reopen = true;
            dialog.reject();
        });
        prompter().exec_dialog(dialog);
    }
}

void MainWindow::load_held_session_into_buy_sell(const HeldSession &hold)
{
    m_counter->load_held_session(hold);
}

} // namespace torva
