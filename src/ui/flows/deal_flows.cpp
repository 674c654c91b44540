/*
 * Opens stored deals and runs returns and voids against the backend. open_deal loads a deal with
 * its returns and shows DealDialog, then reloads the deal after a stored return or moves to a deal
 * the dialog asks for. return_items builds a ReturnRequest from the ReturnDialog choices. While an
 * outcome is unknown it keeps the return id in m_unsettled, so an identical retry reuses it, and
 * it may ask once for a reason to take store credit below zero. A stored return emits
 * stock_changed, returned and journal_changed and offers a receipt that names the returned deal.
 */
#include "ui/flows/deal_flows.h"

#include "core/log.h"
#include "core/settings.h"
#include "ui/dialogs/deal_dialog.h"
#include "ui/dialogs/receipt_dialog.h"
#include "ui/dialogs/return_dialog.h"
#include "ui/models/deal_list_model.h"
#include "ui/prompter.h"

#include <QPointer>
#include <QUuid>

namespace torva {

namespace {

// Reduces the chosen lines to (line id, quantity, restock) in their given order. Two requests
// count as the same return only when these lists are equal, so a changed quantity, restock flag or
// order gives a new return id.
QList<std::tuple<qint64, int, bool>> signature(const QList<ReturnLineRequest> &lines)
{
    QList<std::tuple<qint64, int, bool>> out;
    for (const ReturnLineRequest &l : lines)
        out.append({l.line_id, l.quantity, l.restock});
    return out;
}

} // namespace

DealFlows::DealFlows(FlowContext ctx, const Settings &settings, QObject *parent)
    : QObject(parent), m_ctx(ctx), m_settings(settings)
{
}

QString DealFlows::device_name() const
{
    const QString device = m_settings.string(QStringLiteral("device_name")).trimmed();
    return device.isEmpty() ? QStringLiteral("Unknown device") : device;
}

ReceiptDeal DealFlows::receipt_of(const JournalDeal &deal)
{
    // A sale, or a return that names no deal it returns, goes on the receipt as it is.
    if (!deal.is_return() || !deal.returns_deal_id)
        return ReceiptDeal(deal);
    // A number already carried on the return saves a backend call.
    if (deal.returns_number)
        return ReceiptDeal(deal, deal.returns_number);
    // Otherwise the returned deal is read only for its number.
    try {
        const JournalDeal original =
            call_backend(m_ctx.runner, [&] { return m_ctx.backend.get_deal(*deal.returns_deal_id); });
        return ReceiptDeal(deal, original.number);
    } catch (const BackendError &e) {
        // The receipt still prints, without the returned deal's number.
        log_line(QStringLiteral("[DEAL] The returned deal could not be read for the receipt: ") + e.text);
        return ReceiptDeal(deal);
    }
}

void DealFlows::show_receipt(const JournalDeal &deal)
{
    ReceiptDialog dialog(receipt_of(deal), receipt_shop_from(m_settings), receipt_layout_from(m_settings),
                         m_ctx.prompter, m_ctx.window);
    // The dialog's result is not used.
    m_ctx.prompter.exec_dialog(dialog);
}

std::optional<DealFlows::Opened> DealFlows::load(const QString &id_or_number)
{
    try {
        // Both reads share one runner call. deal_returns is only asked for a deal that is not
        // itself a return; a return gets an empty list.
        return call_backend(m_ctx.runner, [&] {
            Opened opened{m_ctx.backend.get_deal(id_or_number), {}};
            opened.returns = opened.deal.is_return() ? QList<JournalDeal>{}
                                                     : m_ctx.backend.deal_returns(opened.deal.id);
            return opened;
        });
    } catch (const BackendError &e) {
        // An unknown id or number gets its own box naming the trimmed input. Every other failure
        // goes through the usual report.
        if (e.kind == BackendError::Kind::NotFound) {
            m_ctx.prompter.warning(m_ctx.window, QStringLiteral("No such deal"),
                                   QStringLiteral("There is no deal %1.").arg(id_or_number.trimmed()));
            return std::nullopt;
        }
        report_backend_error(m_ctx.prompter, m_ctx.window, e, QStringLiteral("Could not read the deal:"));
        return std::nullopt;
    }
}

void DealFlows::open_deal(const QString &id_or_number)
{
    // `next` holds what to open on the next pass. It is cleared before each dialog, so closing the
    // dialog any other way ends the loop.
    QString next = id_or_number;
    // A return or a void reopens the deal so it shows what is left.
    while (!next.isEmpty()) {
        const std::optional<Opened> opened = load(next);
        if (!opened)
            return;
        next.clear();
        DealDialog dialog(opened->deal, opened->returns, m_ctx.window);
        // Runs the return or void while the dialog is still open. Only a stored outcome sets
        // `next` to this deal's id and closes the dialog, so the loop reopens the deal read
        // afresh. A cancelled or failed return leaves the dialog open.
        const auto act = [&](bool everything) {
            if (return_items(opened->deal, everything)) {
                next = opened->deal.id;
                dialog.accept();
            }
        };
        // The connections use the dialog as their context, so they end with it on each pass. The
        // lambdas capture `next` and the dialog by reference, and both stay alive until exec
        // returns.
        connect(&dialog, &DealDialog::return_items_requested, &dialog, [&] { act(false); });
        connect(&dialog, &DealDialog::void_requested, &dialog, [&] { act(true); });
        connect(&dialog, &DealDialog::receipt_requested, this, &DealFlows::show_receipt);
        // A linked deal replaces this one; its id is opened on the next pass.
        connect(&dialog, &DealDialog::deal_requested, &dialog, [&](const QString &id) {
            next = id;
            dialog.accept();
        });
        m_ctx.prompter.exec_dialog(dialog);
    }
}

QString DealFlows::ask_credit_reason(const QString &refusal)
{
    QWidget *w = m_ctx.window;
    const QString title = QStringLiteral("Not enough store credit");
    // A declined question returns an empty string, which return_items takes as no permission.
    if (!m_ctx.prompter.question(w, title,
                                 refusal + QStringLiteral("\n\nTake the credit back anyway? The customer's balance "
                                                          "goes below zero and the reason is kept with the return.")))
        return QString();
    // Asks until a reason with non-space text is given, and returns it trimmed. Cancelling the
    // text box also returns empty.
    for (;;) {
        const std::optional<QString> reason =
            m_ctx.prompter.get_text(w, title, QStringLiteral("Reason for taking the balance below zero:"), QString());
        if (!reason)
            return QString();
        if (!reason->trimmed().isEmpty())
            return reason->trimmed();
        m_ctx.prompter.warning(w, title, QStringLiteral("Enter a reason, or cancel the return."));
    }
}

std::optional<ReturnOutcome> DealFlows::return_items(const JournalDeal &deal, bool everything)
{
    QWidget *w = m_ctx.window;
    ReturnDialog dialog(deal, w);
    // A void selects every line and skips the return dialog. The question names the deal number,
    // whether stock comes back (a sale) or goes out (other modes), and the amount.
    if (everything) {
        dialog.choose_everything();
        const bool sale = deal.mode == DealMode::Sell;
        if (!m_ctx.prompter.question(w, QStringLiteral("Void deal"),
                                     QStringLiteral("Void %1? Every card of it %2 and %3 goes back.")
                                         .arg(deal_number_text(deal.number),
                                              sale ? QStringLiteral("goes back into stock")
                                                   : QStringLiteral("leaves stock"),
                                              signed_money(deal.final_amount))))
            return std::nullopt;
    }
    // Taking back a trade-in's credit the customer has spent since: only
    // when the user says so and gives a reason.
    QString credit_reason;
    // Set after the credit question, so the next pass resends the same choices with the reason
    // instead of reopening the dialog.
    bool retry_with_reason = false;
    for (;;) {
        // The dialog opens on every pass of an ordinary return except a retry with a reason. A
        // void never shows it.
        if (!retry_with_reason && !everything && !m_ctx.prompter.exec_dialog(dialog))
            return std::nullopt;
        retry_with_reason = false;
        ReturnRequest request;
        request.deal_id = deal.id;
        request.lines = dialog.chosen();
        request.device_name = device_name();
        // Permission for negative credit is tied to having a reason: no reason, no permission.
        request.allow_negative_credit = !credit_reason.isEmpty();
        request.credit_reason = credit_reason;
        const auto sig = signature(request.lines);
        // The pending return id is reused only for the same deal and the same line signature.
        // Anything else is a new return with a fresh id.
        request.return_id = m_unsettled && m_unsettled->deal_id == deal.id && m_unsettled->lines == sig
                                ? m_unsettled->return_id
                                : QUuid::createUuid().toString(QUuid::WithoutBraces);
        try {
            const ReturnOutcome outcome =
                call_backend(m_ctx.runner, [&] { return m_ctx.backend.return_deal(request); });
            m_unsettled.reset();
            // Both stock lists are reported changed even when the return was already stored.
            emit m_ctx.events.stock_changed(true, true);
            if (outcome.already_stored) {
                m_ctx.prompter.information(w, QStringLiteral("Return already saved"),
                                           QStringLiteral("This return was stored before the connection was lost; "
                                                          "it was not stored again."));
            } else {
                // returned is emitted only for a newly stored return, before journal_changed, and
                // only then is a receipt offered.
                emit returned(outcome.deal);
            }
            emit journal_changed();
            if (!outcome.already_stored)
                offer_receipt(w, m_ctx.prompter, m_settings, receipt_of(outcome.deal));
            return outcome;
        } catch (const BackendError &e) {
            // Unknown and Failure are the errors where the server may be out of reach. After the
            // box, a void ends on any error, and an ordinary return ends unless the error is one
            // of these two; then the dialog reopens with its choices.
            const bool unreachable = e.kind == BackendError::Kind::Unknown || e.kind == BackendError::Kind::Failure;
            if (e.kind == BackendError::Kind::Unknown) {
                // Remembers this exact request so a resend reuses its return id.
                m_unsettled = Unsettled{deal.id, sig, request.return_id};
                // A cancelled wait gets a fixed message. Other unknown outcomes show the error's
                // own title, or a default one, and its text.
                if (dynamic_cast<const CallCancelled *>(&e))
                    m_ctx.prompter.warning(w, QStringLiteral("Return outcome unknown"),
                                           QStringLiteral("You stopped waiting for the TORVA server while the return "
                                                          "was being saved, so it may or may not be stored. Return "
                                                          "again once the server answers: a return already stored is "
                                                          "not stored twice."));
                else
                    m_ctx.prompter.warning(w, e.title.isEmpty() ? QStringLiteral("Return outcome unknown") : e.title,
                                           e.text);
            } else if (credit_reason.isEmpty()
                       && (e.kind == BackendError::Kind::Refused || e.kind == BackendError::Kind::Conflict)
                       && e.text.contains(QLatin1String("Not enough store credit"))) {
                // Taken only for a Refused or Conflict whose text mentions not enough store
                // credit, and only before any reason was given. The pending id is dropped because
                // the resent request carries the reason.
                m_unsettled.reset();
                credit_reason = ask_credit_reason(e.text);
                if (credit_reason.isEmpty())
                    return std::nullopt;
                retry_with_reason = true;
                continue;
            } else {
                // A sign-in that was not given keeps the pending id; every other failure drops it.
                if (e.kind != BackendError::Kind::SignInRequired)
                    m_unsettled.reset();
                report_backend_error(m_ctx.prompter, w, e, QStringLiteral("The return was not saved:"));
            }
            // Unreachable: the same choices wait for another try.
            if (!unreachable || everything)
                return std::nullopt;
        }
    }
}

} // namespace torva
