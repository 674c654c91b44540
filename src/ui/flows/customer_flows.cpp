/*
 * Runs the customer dialogs against the backend. Each action shows a dialog or question through
 * the prompter and sends one call through call_backend, so the runner decides how the call is
 * made. A BackendError goes to report_backend_error, and every stored change emits
 * customers_changed. Saving and credit adjustment loop on the same dialog, so a refused entry can
 * be corrected without retyping. A credit adjustment whose outcome is unknown is kept in
 * m_unsettled, and resending the same change reuses its entry id. Ledger export reads every ledger
 * page and writes a CSV; the credit slip reads the first page and prints it or saves it as a PDF.
 */
#include "ui/flows/customer_flows.h"

#include "core/settings.h"
#include "services/customers.h"
#include "ui/dialogs/credit_adjust_dialog.h"
#include "ui/dialogs/customer_dialog.h"
#include "ui/dialogs/customer_pick_dialog.h"
#include "ui/models/deal_list_model.h"
#include "ui/print/credit_slip.h"
#include "ui/prompter.h"

#include <QDir>
#include <QFileInfo>
#include <QPrintDialog>
#include <QPrinter>
#include <QUuid>

#include <cmath>
#include <stdexcept>

namespace torva {

CustomerFlows::CustomerFlows(FlowContext ctx, const Settings &settings, QObject *parent)
    : QObject(parent), m_ctx(ctx), m_settings(settings)
{
}

// The name of this counter, sent with merge and credit requests. A setting that is empty or only
// spaces gives "Unknown device".
QString CustomerFlows::device_name() const
{
    const QString device = m_settings.string(QStringLiteral("device_name")).trimmed();
    return device.isEmpty() ? QStringLiteral("Unknown device") : device;
}

std::optional<Customer> CustomerFlows::create(QWidget *parent, const QString &name)
{
    // No original means save creates a customer rather than updating one. The form starts with
    // `name`, which may be empty.
    return save(std::nullopt, parent, name);
}

std::optional<Customer> CustomerFlows::edit(const Customer &customer)
{
    // An edit has no parent of its own: the dialog opens over the main window, and the name passed
    // is empty.
    return save(customer, m_ctx.window, QString());
}

std::optional<Customer> CustomerFlows::save(const std::optional<Customer> &original, QWidget *parent,
                                            const QString &name)
{
    // One dialog for every try: a refusal leaves what was typed in it.
    CustomerDialog dialog(original, parent ? parent : m_ctx.window, name);
    // Each pass shows the same dialog again. Cancelling it at any pass ends the flow with nullopt.
    for (;;) {
        if (!m_ctx.prompter.exec_dialog(dialog))
            return std::nullopt;
        const CustomerDraft draft = dialog.draft();
        try {
            // Updates when editing and creates otherwise. The lambda runs inside the runner, and
            // failures come back as BackendError.
            const Customer stored = call_backend(m_ctx.runner, [&] {
                return original ? m_ctx.backend.update_customer(original->id, draft)
                                : m_ctx.backend.create_customer(draft);
            });
            emit customers_changed();
            return stored;
        } catch (const BackendError &e) {
            // The duplicate e-mail offer is made only when the holder is another customer. If an
            // edit gets its own id back, the error falls through to the usual box.
            if (!e.existing_id.isEmpty() && (!original || e.existing_id != original->id)) {
                // Answer 0 (the first button) opens the holder. A negative answer ends the flow,
                // and any other answer returns to the form so the address can be changed.
                const int answer = m_ctx.prompter.choose(
                    &dialog, QStringLiteral("E-mail already used"),
                    QStringLiteral("Another customer has this e-mail address already."),
                    QStringLiteral("Open that customer's record, or change the e-mail address."),
                    QStringLiteral("Open that customer"), QStringLiteral("Change the e-mail"));
                if (answer == 0) {
                    // The draft is dropped and the holder is read afresh. The caller gets that
                    // customer rather than a new one, or nullopt if it cannot be read; reload has
                    // then shown the box.
                    const std::optional<Customer> existing = reload(e.existing_id);
                    if (existing)
                        emit open_requested(*existing);
                    return existing;
                }
                if (answer < 0)
                    return std::nullopt;
                continue;
            }
            // SignInRequired and a cancelled wait show nothing here, and they still end the flow
            // because they are not Refused.
            report_backend_error(m_ctx.prompter, &dialog, e, QStringLiteral("The customer was not saved:"));
            // A refusal can be put right in the form; anything else ends here.
            if (e.kind != BackendError::Kind::Refused)
                return std::nullopt;
        }
    }
}

// Reads once through the runner. Any BackendError is shown and becomes nullopt, so callers need no
// try.
std::optional<Customer> CustomerFlows::reload(const QString &id)
{
    try {
        return call_backend(m_ctx.runner, [&] { return m_ctx.backend.get_customer(id); });
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, m_ctx.window, e, QStringLiteral("Could not read the customer:"));
        return std::nullopt;
    }
}

std::optional<Customer> CustomerFlows::merge(const Customer &into)
{
    // The pick dialog gets into.id along with the title. A closed dialog, or no chosen customer,
    // ends the flow before the merge question.
    CustomerPickDialog pick(m_ctx, QStringLiteral("Merge into %1").arg(into.name), into.id, m_ctx.window);
    if (!m_ctx.prompter.exec_dialog(pick))
        return std::nullopt;
    const std::optional<Customer> from = pick.chosen();
    return from ? merge(into, *from) : std::nullopt;
}

std::optional<Customer> CustomerFlows::merge(const Customer &into, const Customer &from)
{
    QWidget *w = m_ctx.window;
    if (!m_ctx.prompter.question(w, QStringLiteral("Merge customers"),
                                 QStringLiteral("Merge %1 into %2? Their store credit and history move to %2.")
                                     .arg(from.name, into.name)))
        return std::nullopt;
    // The third field is left empty, and the device name is recorded with the merge.
    CustomerMerge request{into.id, from.id, QString(), device_name()};
    try {
        const Customer kept = call_backend(m_ctx.runner, [&] { return m_ctx.backend.merge_customers(request); });
        // Lists are told before the box so they can reload behind it. The box shows the kept
        // customer's balance as the backend returned it.
        emit customers_changed();
        m_ctx.prompter.information(w, QStringLiteral("Customers merged"),
                                   QStringLiteral("%1 now has %2 of store credit.")
                                       .arg(kept.name, signed_money(kept.balance)));
        return kept;
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, w, e, QStringLiteral("The customers were not merged:"));
        return std::nullopt;
    }
}

std::optional<AdjustmentOutcome> CustomerFlows::adjust_credit(const Customer &customer)
{
    QWidget *w = m_ctx.window;
    // One dialog serves every pass, so after a refusal or an unknown outcome it opens again with
    // the same amount and reason.
    CreditAdjustDialog dialog(customer, w);
    for (;;) {
        if (!m_ctx.prompter.exec_dialog(dialog))
            return std::nullopt;
        CreditAdjustment request;
        request.customer_id = customer.id;
        request.amount = dialog.amount();
        request.reason = dialog.reason();
        request.device_name = device_name();
        // A resend counts as the same change only for the same customer, an amount within half a
        // cent and the same reason. With 10.00 unsettled, 10.004 reuses its entry id, while 10.01
        // or a changed reason gets a fresh one.
        const bool same = m_unsettled && m_unsettled->customer_id == request.customer_id &&
                          std::abs(m_unsettled->amount - request.amount) < 0.005 &&
                          m_unsettled->reason == request.reason;
        request.entry_id = same ? m_unsettled->entry_id : QUuid::createUuid().toString(QUuid::WithoutBraces);
        try {
            const AdjustmentOutcome outcome =
                call_backend(m_ctx.runner, [&] { return m_ctx.backend.adjust_credit(request); });
            // Stored, or found already stored: nothing is left to retry.
            m_unsettled.reset();
            emit customers_changed();
            if (outcome.already_stored)
                m_ctx.prompter.information(w, QStringLiteral("Adjustment already saved"),
                                           QStringLiteral("This change of store credit was stored before the "
                                                          "connection was lost; it was not stored again."));
            return outcome;
        } catch (const BackendError &e) {
            // On an unknown outcome, including a cancelled wait, the exact request is remembered
            // and the dialog reopens. Resending it unchanged carries the same entry id.
            if (e.kind == BackendError::Kind::Unknown) {
                m_unsettled = Unsettled{request.customer_id, request.amount, request.reason, request.entry_id};
                m_ctx.prompter.warning(w, QStringLiteral("Adjustment outcome unknown"),
                                       QStringLiteral("The change of store credit may or may not be stored. Send "
                                                      "it again once the server answers: it is not stored twice."));
                continue;
            }
            // A sign-in that was not given keeps the pending entry id for the next try. Any other
            // definite failure forgets it.
            if (e.kind != BackendError::Kind::SignInRequired)
                m_unsettled.reset();
            report_backend_error(m_ctx.prompter, w, e, QStringLiteral("The store credit was not changed:"));
            // Only a refusal reopens the form. Other errors end the flow after their box, or
            // silently when none is shown.
            if (e.kind != BackendError::Kind::Refused)
                return std::nullopt;
        }
    }
}

QList<LedgerEntry> CustomerFlows::whole_ledger(const QString &customer_id)
{
    // Pages of 200 are read from page 1 until a page comes back empty or the count reaches the
    // reported total. With a total of 450, pages 1 to 3 bring 200, 200 and 50, and the loop stops
    // at 450.
    constexpr int kPerPage = 200;
    // The whole loop is one runner call, so one busy dialog or sign-in covers every page, and a
    // failure on any page throws to the caller.
    return call_backend(m_ctx.runner, [&] {
        QList<LedgerEntry> all;
        for (int page = 1;; ++page) {
            const LedgerPage p = m_ctx.backend.customer_ledger(customer_id, page, kPerPage);
            all += p.items;
            // The empty-page check ends the loop even when the reported total is never reached.
            if (p.items.isEmpty() || all.size() >= p.total)
                return all;
        }
    });
}

bool CustomerFlows::export_ledger(const Customer &customer)
{
    QWidget *w = m_ctx.window;
    // The suggested file name is the customer's name followed by " ledger.csv". A cancel or a
    // blank path returns false without a box.
    const std::optional<QString> chosen =
        m_ctx.prompter.save_file(w, QStringLiteral("Export Ledger"), QStringLiteral("%1 ledger.csv").arg(customer.name),
                                 QStringLiteral("CSV files (*.csv)"));
    if (!chosen || chosen->trimmed().isEmpty())
        return false;
    QString path = *chosen;
    // Only a name without a suffix gets .csv added, so "March" becomes "March.csv". Any suffix
    // that is given, even a different one, is kept.
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".csv");
    QList<LedgerEntry> entries;
    // The ledger is read in full before anything is written, so a failed read never touches the
    // chosen path.
    try {
        entries = whole_ledger(customer.id);
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, w, e, QStringLiteral("Could not read the ledger:"));
        return false;
    }
    try {
        write_ledger_csv(path, entries);
    } catch (const std::runtime_error &) {
        m_ctx.prompter.critical(w, QStringLiteral("Ledger not exported"),
                                QStringLiteral("The ledger could not be written to %1. Choose a folder you can "
                                               "write to and try again.")
                                    .arg(QDir::toNativeSeparators(path)));
        return false;
    }
    return true;
}

void CustomerFlows::credit_slip(const Customer &customer)
{
    QWidget *w = m_ctx.window;
    CreditSlip slip;
    slip.customer = customer;
    // The slip carries the time it was made, taken before the ledger read.
    slip.printed_at = QDateTime::currentDateTime();
    try {
        // Only the first page, of kCreditSlipEntries entries, goes on the slip.
        slip.entries = call_backend(m_ctx.runner, [&] {
            return m_ctx.backend.customer_ledger(customer.id, 1, kCreditSlipEntries).items;
        });
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, w, e, QStringLiteral("Could not read the ledger:"));
        return;
    }
    // Shop details and layout come from settings and are used both for printing and for the PDF.
    const ReceiptShop shop = receipt_shop_from(m_settings);
    const ReceiptLayout layout = receipt_layout_from(m_settings);
    const int choice = m_ctx.prompter.choose(w, QStringLiteral("Credit slip"),
                                             QStringLiteral("Print %1's credit slip, or save it as a PDF?").arg(customer.name),
                                             QStringLiteral("Store credit: %1").arg(signed_money(customer.balance)),
                                             QStringLiteral("Print…"), QStringLiteral("Save PDF…"));
    // Choice 0 prints and choice 1 saves a PDF. Anything else, such as a closed box, ends with
    // nothing done.
    if (choice == 0) {
        QPrinter printer(QPrinter::HighResolution);
        printer.setDocName(QStringLiteral("Credit slip %1").arg(customer.name));
        QPrintDialog dialog(&printer, w);
        dialog.setWindowTitle(QStringLiteral("Print Credit Slip"));
        // Page ranges are turned off in the print dialog.
        dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
        if (!m_ctx.prompter.exec_dialog(dialog))
            return;
        // A print counts as failed when rendering returns false or the printer is left in an error
        // state. Either way the box points to saving a PDF instead.
        if (!render_credit_slip(printer, slip, shop, layout) || printer.printerState() == QPrinter::Error)
            m_ctx.prompter.critical(w, QStringLiteral("Credit slip not printed"),
                                    QStringLiteral("The credit slip could not be printed. Check that the printer is "
                                                   "on and has paper, then try again, or save it as a PDF."));
        return;
    }
    if (choice != 1)
        return;
    const std::optional<QString> chosen =
        m_ctx.prompter.save_file(w, QStringLiteral("Save Credit Slip"),
                                 QStringLiteral("%1 credit.pdf").arg(customer.name), QStringLiteral("PDF files (*.pdf)"));
    if (!chosen || chosen->trimmed().isEmpty())
        return;
    QString path = *chosen;
    // As with the CSV, only a path without a suffix gets .pdf appended.
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".pdf");
    // save_credit_slip_pdf signals failure by its return value, not by throwing.
    if (!save_credit_slip_pdf(path, slip, shop, layout))
        m_ctx.prompter.critical(w, QStringLiteral("Credit slip not saved"),
                                QStringLiteral("The credit slip could not be written to %1. Choose a folder you can "
                                               "write to and try again.")
                                    .arg(QDir::toNativeSeparators(path)));
}

} // namespace torva
