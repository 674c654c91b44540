// Held (parked) buy/sell lists: the picker and loading a hold back, shared by
// both data modes; saving, listing, fetching and deleting go through mode().
#include "core/log.h"
#include "ui/dialogs/hold_picker_dialog.h"
#include "ui/flow_helpers.h"
#include "ui/main_window.h"
#include "ui/widgets/buy_sell_list_item_widget.h"
#include "ui/widgets/buy_sell_list_widget.h"


namespace torva {

void MainWindow::save_current_buy_sell_as_hold()
{
    mode().save_current_buy_sell_as_hold(*this);
}

void MainWindow::delete_held_session(qint64 hold_id)
{
    mode().delete_held_session(*this, hold_id);
}

void MainWindow::open_hold_picker_dialog()
{
    // Deleting closes the picker and shows it again freshly filled; a loop
    // rather than a nested dialog inside the button's handler.
    bool reopen = true;
    while (reopen) {
        reopen = false;
        QList<HeldSession> holds;
        try {
            holds = mode().list_holds();
        } catch (const std::exception &e) {
            prompter().warning(this, QStringLiteral("Error"),
                               QStringLiteral("Failed to load held sessions:\n") + error_text(e));
            return;
        }
        HoldPickerDialog dialog(holds, this);

        // The selected hold, fetched again by its identifier. A hold another
        // counter deleted meanwhile just disappears from the refreshed list.
        auto fetch_selected = [&]() -> std::optional<HeldSession> {
            const std::optional<qint64> id = dialog.selected_hold_id();
            if (!id) {
                prompter().information(&dialog, QStringLiteral("No selection"),
                                       QStringLiteral("Select a held session first."));
                return std::nullopt;
            }
            std::optional<HeldSession> hold;
            try {
                hold = mode().get_hold(*id);
            } catch (const std::exception &e) {
                prompter().warning(&dialog, QStringLiteral("Error"),
                                   QStringLiteral("Failed to load held session:\n") + error_text(e));
                return std::nullopt;
            }
            if (!hold) {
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
    set_buy_sell_mode(hold.mode);
    clear_buy_sell_list();
    if (!buy_sell_cards_list)
        return;

    for (const HeldSessionItem &held : hold.items) {
        std::optional<Card> card;
        const bool has_card_id = held.card_id && !held.card_id->isEmpty();
        if (has_card_id) {
            try {
                card = mode().get_card(*held.card_id);
            } catch (const std::exception &e) {
                // The line still loads, without its card, like one whose card is gone.
                log_line(QStringLiteral("[ERROR] Could not load card %1 for a held line: %2")
                             .arg(*held.card_id, error_text(e)));
                quiet_rollback(mode());
            }
        }

        const QString kind = held.line_kind.isEmpty() ? QStringLiteral("raw") : held.line_kind;
        LineOptions options;
        options.label_suffix = held.label_suffix.value_or(QString());
        options.base_price = held.base_price; // kept as parked, never re-priced
        options.line_kind = kind;
        options.psa_grade = held.psa_grade;
        options.variant_name = kind == QLatin1String("custom") && held.card_name ? held.card_name : held.variant_name;
        options.price_source_label = held.price_source_label.value_or(QString());

        // The item keeps the held card id even when the card is gone.
        BuySellListItemWidget *line = buy_sell_cards_list->append_line(
            card, has_card_id ? QVariant(*held.card_id) : QVariant(), options);
        line->quantity = held.quantity > 0 ? held.quantity : 1;
        line->condition_label = held.condition_label.isEmpty() ? QStringLiteral("NM") : held.condition_label;
        line->condition_multiplier = held.condition_multiplier > 0.0 ? held.condition_multiplier : 1.0;
        line->apply_change();
    }
    try {
        mode().end_read();
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[DB] ") + error_text(e));
    }
    calculate_totals();
}

} // namespace torva
