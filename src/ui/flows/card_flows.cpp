// Card operations: each write is one backend call.
#include "ui/flows/card_flows.h"

#include "core/bounds.h"
#include "core/log.h"
#include "core/money.h"
#include "ui/dialogs/card_dialog.h"
#include "ui/prompter.h"

#include <cstdlib>

namespace torva {

// A dialog opened with no card makes a new one; a cancelled dialog writes nothing, and a failed
// save is reported with no refresh sent.
void CardFlows::add_card()
{
    CardDialog dialog(m_ctx.window, std::nullopt);
    if (!m_ctx.prompter.exec_dialog(dialog))
        return;
    const CardDraft draft = dialog.draft();
    try {
        call_backend(m_ctx.runner, [&] { return m_ctx.backend.create_card(draft); });
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, m_ctx.window, e, QStringLiteral("Failed to save card:"));
        return;
    }
    emit m_ctx.events.cards_changed();
}

// The backend gets the card, the draft as the dialog opened and the edited draft, so it can tell
// what changed; on a Conflict the views are still refreshed to show the stored values.
void CardFlows::edit_card(const Card &card)
{
    CardDialog dialog(m_ctx.window, card);
    if (!m_ctx.prompter.exec_dialog(dialog))
        return;
    const CardDraft draft = dialog.draft();
    try {
        call_backend(m_ctx.runner, [&] { m_ctx.backend.save_card(card, dialog.initial_draft(), draft); });
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, m_ctx.window, e, QStringLiteral("Failed to save card:"));
        if (e.kind == BackendError::Kind::Conflict)
            emit m_ctx.events.stock_changed(true, true);
        return;
    }
    emit m_ctx.events.stock_changed(true, true);
}

// A Refused error shows the backend's own title and text, a NotFound is logged and shown as a
// plain failure, and any other kind goes through report_backend_error.
void CardFlows::hold_card(const Card &card)
{
    const QString failed = QStringLiteral("Failed to put card on hold:");
    QString name;
    try {
        name = call_backend(m_ctx.runner, [&] { return m_ctx.backend.hold_one_copy(card.id); });
    } catch (const BackendError &e) {
        switch (e.kind) {
        case BackendError::Kind::Refused:
            m_ctx.prompter.warning(nullptr, e.title, e.text);
            break;
        case BackendError::Kind::NotFound:
            log_line(QStringLiteral("Failed to hold: ") + e.text);
            m_ctx.prompter.warning(nullptr, QStringLiteral("Error"), failed);
            break;
        default:
            report_backend_error(m_ctx.prompter, m_ctx.window, e, failed);
        }
        return;
    }
    log_line(QStringLiteral("Card %1 put on hold").arg(name));
    emit m_ctx.events.stock_changed(true, true);
}

void CardFlows::delete_card(const Card &card)
{
    // Nothing is deleted unless the user confirms.
    if (!m_ctx.prompter.question(m_ctx.window, QStringLiteral("Confirm"), QStringLiteral("Delete %1?").arg(card.name)))
        return;
    try {
        call_backend(m_ctx.runner, [&] { m_ctx.backend.delete_card(card.id); });
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, m_ctx.window, e, QStringLiteral("Failed to delete card:"));
        return;
    }
    emit m_ctx.events.cards_changed();
}

void CardFlows::attach_image(const Card &card)
{
    const std::optional<QString> chosen = m_ctx.prompter.open_file(
        m_ctx.window, QStringLiteral("Select image"), QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp)"));
    // A cancelled or empty choice writes nothing.
    if (!chosen || chosen->isEmpty())
        return;
    try {
        call_backend(m_ctx.runner, [&] { m_ctx.backend.attach_image(card, *chosen); });
    } catch (const BackendError &e) {
        if (e.remote) // the server's word under the flow's title
            report_backend_error(m_ctx.prompter, m_ctx.window, e, QStringLiteral("Failed to attach image"));
        else if (e.kind != BackendError::Kind::SignInRequired)
            m_ctx.prompter.warning(m_ctx.window, QStringLiteral("Error"),
                                   QStringLiteral("Failed to attach image: ") + e.text);
        return;
    }
    emit m_ctx.events.cards_changed();
}

void CardFlows::handle_quantity_change(const Card &card, int new_quantity)
{
    // A card with no stored quantity counts as 0; the difference is taken in qint64 so that
    // subtracting two far-apart ints cannot overflow.
    const int from = card.quantity.value_or(0);
    // A slip of the keyboard, or a scanner typing into the box, must not
    // move many copies unasked.
    if (std::abs(qint64(new_quantity) - from) > kQuietQuantityStep
        && !m_ctx.prompter.question(m_ctx.window, QStringLiteral("Change quantity?"),
                                    QStringLiteral("Set the base quantity of '%1' from %2 to %3?")
                                        .arg(card.name, bounds::grouped(from), bounds::grouped(new_quantity)))) {
        log_line(QStringLiteral("Quantity of %1 kept at %2").arg(card.name).arg(from));
        // The tile shows the stored value again.
        emit m_ctx.events.stock_changed(true, true);
        return;
    }
    QuantityChange change;
    try {
        change = call_backend(m_ctx.runner, [&] {
            return m_ctx.backend.set_quantity(card.id, from, new_quantity);
        });
    } catch (const BackendError &e) {
        // A local NotFound is only logged; a Conflict warns and reloads; any other error is
        // logged, reported and reloaded, so the tile never keeps an unsaved number.
        if (e.kind == BackendError::Kind::NotFound && !e.remote) {
            log_line(QStringLiteral("Card with id=%1 not found in DB").arg(card.id));
        } else if (e.kind == BackendError::Kind::Conflict) {
            // Tell, and show the stored value instead of the stale one.
            m_ctx.prompter.warning(m_ctx.window, e.title, e.text);
            emit m_ctx.events.stock_changed(true, true);
        } else {
            log_line(QStringLiteral("Error saving quantity: ") + e.text);
            report_backend_error(m_ctx.prompter, m_ctx.window, e, QStringLiteral("Failed to save quantity:"));
            emit m_ctx.events.stock_changed(true, true);
        }
        return;
    }
    log_line(QStringLiteral("Saved new quantity for %1: %2").arg(change.name).arg(new_quantity));
    // For the check below: before 0, other stock 0, after 3 gives false against true, so
    // membership changes; before 2, after 5 stays true and nothing is sent.
    emit m_ctx.events.base_quantity_saved(card.id, new_quantity);
    // The card enters or leaves My Cards only when its whole stock crosses zero.
    if ((change.before + change.other_stock > 0) != (change.after + change.other_stock > 0))
        emit m_ctx.events.my_cards_membership_changed();
}

void CardFlows::handle_price_change(const Card &card, double new_price)
{
    QString name;
    try {
        // The price the tile last showed goes along as the expected old value, so a price changed
        // elsewhere meanwhile comes back as a Conflict.
        name = call_backend(m_ctx.runner, [&] { return m_ctx.backend.set_price(card.id, card.current_value, new_price); });
    } catch (const BackendError &e) {
        if (e.kind == BackendError::Kind::NotFound && !e.remote) {
            log_line(QStringLiteral("Card with id=%1 not found in DB").arg(card.id));
        } else if (e.kind == BackendError::Kind::Conflict) {
            m_ctx.prompter.warning(m_ctx.window, e.title, e.text);
            emit m_ctx.events.stock_changed(true, true);
        } else {
            // A local error other than NotFound or Conflict is only logged, with no box and no
            // reload.
            log_line(QStringLiteral("Error saving price: ") + e.text);
            // The server's word is shown, and the tile shows the stored price again.
            if (e.remote) {
                report_backend_error(m_ctx.prompter, m_ctx.window, e, QStringLiteral("Failed to save price"));
                emit m_ctx.events.stock_changed(true, false);
            }
        }
        return;
    }
    // Only a successful save reaches this log line; no refresh event is sent for it.
    log_line(QStringLiteral("Saved new price for %1: %2").arg(name, console_number(new_price)));
}

} // namespace torva
