// Deals, the session summary, the close question and held lists.
#include "ui/flows/counter_flows.h"

#include "services/deal_journal.h"
#include "services/deal_processing.h"
#include "ui/dialogs/receipt_dialog.h"

#include "core/bounds.h"
#include "core/log.h"
#include "core/money.h"
#include "core/settings.h"
#include "services/email_service.h"
#include "services/session_report.h"
#include "ui/prompter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace torva {

namespace {

// "[EMAIL] {what} in {t:.3f}s" for each step of the summary e-mail.
class StepClock {
public:
    // Returns the seconds since the previous lap, or since construction for the first one, and
    // restarts the lap from now, so each logged step shows only its own duration.
    double lap()
    {
        const auto now = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(now - m_last).count();
        m_last = now;
        return s;
    }
    // Formats the lap with three decimals, so a step of 0.25 seconds logs as "[EMAIL] Settings
    // read in 0.250s".
    void log_step(const QString &what)
    {
        log_line(QStringLiteral("[EMAIL] %1 in %2s").arg(what, QString::number(lap(), 'f', 3)));
    }
    // Measures from construction, not from the last lap, so it is the whole flow's time regardless
    // of how many steps were logged.
    double total() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count(); }

private:
    // m_start is declared before m_last, so it is initialised first; m_last can then copy it and
    // the first lap counts from the same instant as total().
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_last = m_start;
};

// What makes two attempts the same deal: the mode and every line as listed.
QString deal_signature(DealMode mode, const QList<BuySellLine> &lines)
{
    // The mode goes first, so the same lines sold and then bought give different signatures.
    QStringList parts{to_string(mode)};
    for (const BuySellLine &l : lines)
        parts << QStringList{l.card_id.value_or(QString()), to_string(l.kind),
                             l.psa_grade ? QString::number(*l.psa_grade) : QString(), l.variant_name.value_or(QString()),
                             QString::number(l.quantity), QString::number(l.base_price, 'g', 17), l.condition_label,
                             QString::number(l.condition_multiplier, 'g', 17)}
                     .join(QChar(0x1f));
    // Fields within a line are joined by one control character and lines by another, so a field's
    // text cannot be mistaken for a line boundary. Prices use 17 significant digits so two
    // different doubles never print the same.
    return parts.join(QChar(0x1e));
}

// Copies a buy/sell line into the request's line shape; the line's price_source_label becomes
// price_source.
DealLineInput deal_input(const BuySellLine &line)
{
    DealLineInput in;
    in.card = line.card;
    in.line_kind = line.kind;
    // A line without a card id is sent with an empty string rather than no value.
    in.card_id = line.card_id.value_or(QString());
    in.condition_multiplier = line.condition_multiplier;
    in.condition_label = line.condition_label;
    in.psa_grade = line.psa_grade;
    in.variant_name = line.variant_name;
    in.price_source = line.price_source_label;
    in.quantity = line.quantity;
    in.base_price = line.base_price;
    return in;
}

} // namespace

// ---------------------------------------------------------------- deals

void CounterFlows::process_session_transaction(double rate, const QString &rate_label,
                                               std::optional<double> final_amount_override)
{
    // All message boxes in this flow are parented to the main window.
    QWidget *w = m_ctx.window;
    const QList<BuySellLine> lines = m_view.buy_sell_lines();
    // An empty list is refused before any id is made or the backend is called, so m_unsettled is
    // left as it was.
    if (lines.isEmpty()) {
        m_ctx.prompter.information(w, QStringLiteral("No items"),
                                   QStringLiteral("There are no cards in the Buy/Sell list."));
        return;
    }
    DealRequest request;
    request.mode = m_view.deal_mode();
    request.rate_label = rate_label;
    for (const BuySellLine &line : lines)
        request.lines.append(deal_input(line));
    const QString signature = deal_signature(request.mode, lines);
    // A retry of an unknown outcome reuses the stored id only when the signature matches exactly;
    // changing any line, quantity or price, or the mode, makes it a new deal with a fresh UUID.
    request.deal_id = m_unsettled && m_unsettled->signature == signature
                          ? m_unsettled->deal_id
                          : QUuid::createUuid().toString(QUuid::WithoutBraces);
    request.rate = rate;
    request.final_amount_override = final_amount_override;
    request.device_name = device_name();
    // Read once here; it chooses both the error wording and where the stored deal is shown
    // afterwards.
    const bool shared = m_ctx.backend.features().shared_session;
    const std::optional<Customer> customer = m_view.deal_customer();
    if (customer) {
        // The sum is of unrated line totals; choose_credit applies the rate or the override
        // itself.
        double total = 0.0;
        for (const BuySellLine &line : lines)
            total += line.total_price();
        // A cancelled credit prompt stops the deal with nothing sent and the list kept.
        if (!choose_credit(request, *customer, total))
            return;
    }

    ResolvedDeal deal;
    try {
        deal = call_backend(m_ctx.runner, [&] { return m_ctx.backend.commit_deal(request); });
    } catch (const BackendError &e) {
        if (e.kind == BackendError::Kind::Unknown) {
            // The list stays; sending it again is safe.
            m_unsettled = UnsettledDeal{signature, request.deal_id};
            // A CallCancelled means the user stopped waiting, so it gets its own explanation; any
            // other unknown outcome shows the error's own title and text.
            if (dynamic_cast<const CallCancelled *>(&e))
                m_ctx.prompter.warning(w, QStringLiteral("Deal outcome unknown"),
                                       QStringLiteral("You stopped waiting for the TORVA server while the deal was "
                                                      "being saved, so it may or may not be stored. Press the deal "
                                                      "button again once the server answers: a deal already stored "
                                                      "is not stored twice."));
            else
                m_ctx.prompter.warning(w, e.title, e.text);
            return;
        }
        // Turned down: the next press is a new deal. A deal that was not sent
        // (no sign-in, another call under way) keeps what it had.
        if (e.kind != BackendError::Kind::SignInRequired)
            m_unsettled.reset();
        if (shared && (e.kind == BackendError::Kind::Refused || e.kind == BackendError::Kind::Conflict)) {
            // The server's refusal (short stock and the like), under the deal's own title.
            m_ctx.prompter.warning(w, QStringLiteral("Transaction not saved"), e.text);
            return;
        }
        // Errors not handled above go through report_backend_error, with a title that depends on
        // the mode.
        report_backend_error(m_ctx.prompter, w, e,
                             shared ? QStringLiteral("Transaction not saved")
                                    : QStringLiteral("Failed to save transaction / quantities:"));
        return;
    }
    // Cleared only after a stored deal, so an identical list entered later gets a new id rather
    // than matching this one.
    m_unsettled.reset();
    // The server recognised the reused id and did not store the deal again; the rest of the
    // success path still runs, so the list is cleared.
    if (deal.already_stored)
        m_ctx.prompter.information(w, QStringLiteral("Deal already saved"),
                                   QStringLiteral("This deal was stored before the connection was lost; it was not "
                                                  "stored again."));

    if (shared) {
        // The server stamped and recorded it; the tab shows its copy.
        reload_shared_session();
    } else if (deal.journal) {
        // As the journal keeps it: what a restarted program shows again.
        m_view.add_transaction(session_record_of(*deal.journal));
    } else {
        // Used only when the backend returned no journal copy: the local time of this machine, in
        // the format of the session log.
        const QString timestamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        m_view.add_transaction(
            make_transaction_record(deal, request.mode, rate, rate_label, final_amount_override, timestamp));
    }
    // Emitted after every stored deal in all three modes, before the list is cleared.
    emit m_ctx.events.stock_changed(true, false);
    // Only a deal that had a customer refreshes the customer; their balance may have changed
    // through credit.
    if (customer)
        m_view.deal_customer_changed();
    m_view.clear_buy_sell_list();
    // A receipt is offered only for a deal that was newly stored and came back with its journal
    // copy; a deal already stored is not offered one.
    if (deal.journal && !deal.already_stored)
        offer_receipt(w, m_ctx.prompter, m_settings, ReceiptDeal(*deal.journal));
}

bool CounterFlows::choose_credit(DealRequest &request, const Customer &customer, double total)
{
    request.customer_id = customer.id;
    // The amount the credit is measured against is the override when given, else total × rate,
    // passed through bounds::to_cents; e.g. total 40.00 at rate 0.5 gives 20.00.
    const double final_amount = bounds::to_cents(request.final_amount_override.value_or(total * request.rate));
    // Buying never prompts. Only the credit rate turns the whole amount into credit; any other buy
    // rate sends just the customer id.
    if (request.mode == DealMode::Buy) {
        // A credit trade-in pays all of it into the customer's balance; the
        // amount is sent as the deal's own so both sides book the same cents.
        if (request.rate_label == QLatin1String(CREDIT_RATE)) {
            request.final_amount_override = final_amount;
            request.credit_amount = final_amount;
        }
        return true;
    }
    // Credit usable is capped by both balance and deal; e.g. balance 12.50 on a 20.00 sale allows
    // 12.50, offered as the default.
    const double usable = std::min(customer.balance, final_amount);
    // A customer with no balance, or a deal of zero, skips the prompt and pays in cash.
    if (usable <= 0.0)
        return true;
    QWidget *w = m_ctx.window;
    const QString title = QStringLiteral("Pay with store credit");
    // Asks again after every invalid entry; it ends only on a valid amount, an empty entry or a
    // cancel.
    for (;;) {
        const std::optional<QString> typed = m_ctx.prompter.get_text(
            w, title,
            QStringLiteral("%1 has $%2 of store credit. The deal is $%3.\nStore credit to use (the rest is paid in "
                           "cash):")
                .arg(customer.name, two_decimals(customer.balance), two_decimals(final_amount)),
            two_decimals(usable));
        // Cancel aborts the whole deal, not just the credit.
        if (!typed)
            return false;
        // "$5.00" and " 5.00 " are both read as 5.00.
        const QString text = typed->trimmed().remove(QLatin1Char('$'));
        // An empty answer means no credit; the deal goes ahead in cash.
        if (text.isEmpty())
            return true;
        bool ok = false;
        const double amount = text.toDouble(&ok);
        // Accepts a finite, non-negative amount that to_cents leaves unchanged (whole cents), up
        // to the usable amount. The 1e-9 lets the default text, printed back from usable, pass
        // despite floating-point rounding; e.g. with usable 12.50, "12.5" passes, while "12.505"
        // and "13" are refused.
        if (ok && std::isfinite(amount) && amount >= 0.0 && bounds::to_cents(amount) == amount && amount <= usable + 1e-9) {
            // Zero is valid but leaves credit_amount unset, the same as paying all in cash.
            if (amount > 0.0)
                request.credit_amount = amount;
            return true;
        }
        m_ctx.prompter.warning(w, title,
                               QStringLiteral("Enter an amount from $0.00 to $%1, in dollars and cents.")
                                   .arg(two_decimals(usable)));
    }
}

void CounterFlows::load_todays_deals()
{
    // Server mode shows the shared session instead, so nothing is read here.
    if (m_ctx.backend.features().shared_session)
        return;
    DealQuery query;
    // From local midnight today, converted to UTC for the query.
    query.from = QDateTime(QDate::currentDate(), QTime(0, 0)).toUTC();
    // With 200 per page, 450 deals take three requests: 200, 400, then 450, which reaches the
    // total.
    query.per_page = 200;
    query.with_lines = true;
    QList<JournalDeal> today;
    try {
        for (;;) {
            const DealPage page = call_backend(m_ctx.runner, [&] { return m_ctx.backend.search_deals(query); });
            today += page.items;
            // An empty page also stops the loop, so a total that is never reached cannot loop
            // forever.
            if (page.items.isEmpty() || today.size() >= page.total)
                break;
            ++query.page;
        }
    } catch (const BackendError &e) {
        // The log starts empty; the deals stay in the journal.
        log_line(QStringLiteral("[SESSION] Today's deals could not be read: ") + e.text);
        return;
    }
    // Walks the collected deals from the last received to the first.
    for (auto it = today.crbegin(); it != today.crend(); ++it)
        m_view.add_transaction(session_record_of(*it));
}

void CounterFlows::record_return(const JournalDeal &ret)
{
    // In server mode the passed return is not used; the reload shows the server's copy.
    if (m_ctx.backend.features().shared_session)
        reload_shared_session();
    else
        m_view.add_transaction(session_record_of(ret));
}

// ---------------------------------------------------------------- session summary

bool CounterFlows::send_session_summary_email()
{
    QWidget *w = m_ctx.window;
    log_line(QStringLiteral("[EMAIL] ================= SESSION EMAIL START ================="));
    // The clock starts here, so the logged total includes the settings read and all later steps.
    StepClock clock;
    const QString to = m_settings.string(QStringLiteral("email")).trimmed();
    QString device = m_settings.string(QStringLiteral("device_name")).trimmed();
    // The same fallback as device_name(); it names the device in the e-mail and the subject.
    if (device.isEmpty())
        device = QStringLiteral("Unknown device");
    clock.log_step(QStringLiteral("Settings read"));
    // No address: a warning and false, which confirm_close avoids by asking first.
    if (to.isEmpty()) {
        m_ctx.prompter.warning(w, QStringLiteral("No email configured"),
                               QStringLiteral("Please set an email address in Options → Settings first."));
        return false;
    }

    SummaryEmailContent content;
    content.device_name = device;
    std::tie(content.total_sales, content.total_purchases) = m_view.session_totals();
    clock.log_step(QStringLiteral("Session totals computed"));
    // Counts as success: an empty session needs no e-mail, so closing can go on.
    if (content.total_sales + content.total_purchases == 0.0) {
        m_ctx.prompter.information(w, QStringLiteral("No email required"),
                                   QStringLiteral("Session details were empty."));
        return true;
    }

    // An offline database still sends an e-mail, with only the session totals.
    const bool online = m_ctx.backend.ensure_online();
    content.inventory_available = online;
    clock.log_step(QStringLiteral("Database session checked"));
    StockTotals base;
    if (!online)
        m_ctx.prompter.warning(w, QStringLiteral("Database offline"),
                               QStringLiteral("Database connection dropped. Session email will include only session "
                                              "totals."));
    else // a failure here ends the e-mail with the failure itself
        base = call_backend(m_ctx.runner, [&] { return m_ctx.backend.base_stock_totals(); });

    QString body;
    // Declared outside the try so the failure handler can close the progress box if it was already
    // opened.
    std::unique_ptr<ProgressHandle> busy;
    try {
        if (online) {
            content.inventory = call_backend(m_ctx.runner, [&] { return m_ctx.backend.inventory_snapshot(); });
            // The inventory snapshot's base is replaced with the totals read before the try.
            content.inventory.base = base;
            clock.log_step(QStringLiteral("Inventory snapshot computed"));
        }
        content.detailed_report = m_view.session_report();
        body = build_summary_email_body(content);
        clock.log_step(QStringLiteral("Email body built"));

        ProgressOptions options;
        options.title = QStringLiteral("Ending session");
        options.label =
            QStringLiteral("Preparing and sending session details...\nPlease do not close the application.");
        options.minimum = 0;
        options.maximum = 0;
        options.application_modal = true;
        // The box is opened only after the body is built, just before the send.
        busy = m_ctx.prompter.progress(w, options);
        // Lets the box paint before the send, which blocks this thread until it finishes.
        QCoreApplication::processEvents();
        clock.log_step(QStringLiteral("Progress dialog shown"));
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[EMAIL] Inventory aggregation failed: ") + QString::fromUtf8(e.what()));
        if (busy)
            busy->close();
        m_ctx.prompter.information(w, QStringLiteral("Session email Failed"),
                                   QStringLiteral("Session details were not emailed successfully."));
        return false;
    }

    const QString subject = QStringLiteral("Session Summary - ") + device;
    try {
        // The mail sender is asked for at send time, not kept from construction.
        m_email().send_email_via_smtp(to, subject, body);
    } catch (const std::exception &e) {
        // The progress box is closed before the error box so that one does not cover the other.
        busy->close();
        clock.log_step(QStringLiteral("SMTP send failed"));
        const QString error = QString::fromUtf8(e.what());
        log_line(QStringLiteral("[EMAIL] ERROR while sending email: ") + error);
        m_ctx.prompter.critical(w, QStringLiteral("Email error"), QStringLiteral("Failed to send session email:\n") + error);
        log_line(QStringLiteral("[EMAIL] ================= SESSION EMAIL FAILED ================="));
        return false;
    }
    clock.log_step(QStringLiteral("SMTP send done"));
    busy->close();
    m_ctx.prompter.information(w, QStringLiteral("Session emailed"),
                               QStringLiteral("Session details were emailed successfully."));
    // Logged only on success; the failure paths log their own end marker or none.
    log_line(QStringLiteral("[EMAIL] Total email flow time: %1s").arg(QString::number(clock.total(), 'f', 3)));
    log_line(QStringLiteral("[EMAIL] ================= SESSION EMAIL SUCCESS ================="));
    return true;
}

bool CounterFlows::confirm_close()
{
    // Server mode has its own three-way choice and does not ask this question.
    if (m_ctx.backend.features().shared_session)
        return confirm_close_shared();
    QWidget *w = m_ctx.window;
    // "No" keeps the window open.
    if (!m_ctx.prompter.question(w, QStringLiteral("End session?"),
                                 QStringLiteral("Do you wish to end the session and email the session details?")))
        return false;
    // No address: an empty session closes at once; otherwise one question decides.
    if (m_settings.string(QStringLiteral("email")).trimmed().isEmpty()) {
        // Nothing can be sent: one question, not a warning and then a failure.
        const auto [sales, purchases] = m_view.session_totals();
        if (sales + purchases == 0.0)
            return true;
        return m_ctx.prompter.question(w, QStringLiteral("No email configured"),
                                       QStringLiteral("No email address is set in Options → Settings, so the session "
                                                      "details cannot be emailed.\n\nClose anyway?"));
    }
    bool sent = false;
    try {
        // Also catches any std::exception that escapes the send flow, e.g. from the base totals
        // call made outside its own try; this is logged and treated as a failed send.
        sent = send_session_summary_email();
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[CLOSE] send_session_summary_email crashed: ") + QString::fromUtf8(e.what()));
    }
    // A failed send still lets the user close after confirming.
    if (sent)
        return true;
    return m_ctx.prompter.question(w, QStringLiteral("Email failed"),
                                   QStringLiteral("Failed to send the session email. Do you still want to close?"));
}

// ---------------------------------------------------------------- the shared session

QString CounterFlows::device_name() const
{
    // Trimmed, with a fixed text when blank, so the request and the e-mail never carry an empty
    // device name.
    const QString device = m_settings.string(QStringLiteral("device_name")).trimmed();
    return device.isEmpty() ? QStringLiteral("Unknown device") : device;
}

std::optional<SharedSessionState> CounterFlows::load_shared_session()
{
    try {
        // Any backend error is shown in a box here, so callers only need to check for nullopt.
        return call_backend(m_ctx.runner, [&] { return m_ctx.backend.current_shared_session(); });
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, m_ctx.window, e, QStringLiteral("Couldn't load the shared session"));
        return std::nullopt;
    }
}

bool CounterFlows::reload_shared_session()
{
    const std::optional<SharedSessionState> state = load_shared_session();
    // The load already showed the error, so the view is left unchanged.
    if (!state)
        return false;
    m_view.show_shared_session(*state);
    return true;
}

bool CounterFlows::end_shared_session(bool confirm)
{
    QWidget *w = m_ctx.window;
    const std::optional<SharedSessionState> state = load_shared_session();
    if (!state)
        return false;
    // The count from the freshly loaded state decides both the question's wording and whether an
    // e-mail is asked for.
    const int count = state->count;
    const QString address = m_settings.string(QStringLiteral("email")).trimmed();
    if (confirm) {
        // E.g. 3 transactions with an address set reads "…3 transaction(s) from all devices will
        // be emailed to" that address; with 0, or no address, the sentence just ends with a full
        // stop.
        QString text = QStringLiteral("End the shared session for everyone?\n\n%1 transaction(s) from all devices").arg(count);
        text += count > 0 && !address.isEmpty() ? QStringLiteral(" will be emailed to %1.").arg(address)
                                                : QStringLiteral(".");
        if (!m_ctx.prompter.question(w, QStringLiteral("End shared session"), text))
            return false;
    }
    // Transactions without an address cannot be ended, since their summary could not be sent; an
    // empty session can end with no address.
    if (count > 0 && address.isEmpty()) {
        m_ctx.prompter.warning(w, QStringLiteral("No email configured"),
                               QStringLiteral("Set an email address in Options → Settings so the session summary "
                                              "can be sent."));
        return false;
    }
    SharedSessionEnd end;
    try {
        // Asks the server to e-mail only when there are transactions, passing this device's name
        // and the session id as loaded.
        end = call_backend(
            m_ctx.runner,
            [&] { return m_ctx.backend.end_shared_session(state->id, count > 0, address, device_name()); },
            QStringLiteral("Ending the shared session and emailing the summary..."));
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, w, e, QStringLiteral("Session not ended"));
        return false;
    }
    // Checked in order: already ended, then a mail error (the session did end), then the
    // recipient, and otherwise the no-transactions case.
    if (end.already_ended)
        m_ctx.prompter.information(w, QStringLiteral("Session already ended"), end.detail);
    else if (!end.mail_error.isEmpty())
        m_ctx.prompter.warning(w, QStringLiteral("Session ended"), end.mail_error);
    else if (!end.emailed_to.isEmpty())
        m_ctx.prompter.information(w, QStringLiteral("Session ended"),
                                   QStringLiteral("The shared session summary was emailed to %1.").arg(end.emailed_to));
    else
        m_ctx.prompter.information(w, QStringLiteral("Session ended"),
                                   QStringLiteral("The shared session had no transactions; no email sent."));
    // Its result is not checked; the session was ended, so true is returned either way.
    reload_shared_session();
    return true;
}

bool CounterFlows::confirm_close_shared()
{
    QWidget *w = m_ctx.window;
    // The "&&" shows a literal ampersand on the Qt button. Index 0 is the first button, 1 the
    // second; anything else, such as closing the box, counts as neither.
    const int choice = m_ctx.prompter.choose(
        w, QStringLiteral("Close TORVA"), QStringLiteral("Are you the last one using TORVA for this session?"),
        QStringLiteral("End the shared session to email the summary of everyone's transactions. Otherwise leave it "
                       "open for the others; this only closes TORVA on this computer."),
        QStringLiteral("End session && email summary"), QStringLiteral("Leave session open"));
    // Leaving the session open closes only this window.
    if (choice == 1)
        return true;
    if (choice != 0)
        return false;
    // No second confirmation: the choice above already asked.
    if (end_shared_session(false))
        return true;
    // A failed end can still close this window, leaving the session open.
    return m_ctx.prompter.question(w, QStringLiteral("Session not ended"),
                                   QStringLiteral("The shared session wasn't ended. Close TORVA anyway? The session "
                                                  "stays open."));
}

// ---------------------------------------------------------------- held lists

void CounterFlows::save_current_buy_sell_as_hold()
{
    QWidget *w = m_ctx.window;
    const QList<BuySellLine> lines = m_view.buy_sell_lines();
    if (lines.isEmpty()) {
        m_ctx.prompter.information(w, QStringLiteral("No items"),
                                   QStringLiteral("There are no items in the Buy/Sell list to hold."));
        return;
    }
    // A cancelled or blank name saves nothing; the list stays.
    const std::optional<QString> answer =
        m_ctx.prompter.get_text(w, QStringLiteral("Hold Session"), QStringLiteral("Enter a name for this hold:"));
    const QString name = answer.value_or(QString()).trimmed();
    if (name.isEmpty())
        return;
    // The note is optional; cancelling it is the same as leaving it empty.
    const QString note = m_ctx.prompter.get_text(w, QStringLiteral("Hold Note"), QStringLiteral("Optional note:"))
                             .value_or(QString())
                             .trimmed();

    HeldSession hold;
    hold.name = name;
    hold.mode = m_view.deal_mode();
    if (!note.isEmpty())
        hold.note = note;
    for (const BuySellLine &line : lines) {
        HeldSessionItem held;
        // An empty card id is stored as none, the same as a line without a card.
        if (line.card_id && !line.card_id->isEmpty())
            held.card_id = line.card_id;
        held.line_kind = line.kind;
        held.psa_grade = line.psa_grade;
        held.variant_name = line.variant_name;
        // An empty variant name is stored as none rather than as an empty string.
        if (held.variant_name && held.variant_name->isEmpty())
            held.variant_name.reset();
        // A line with no condition label is held as "NM".
        held.condition_label = line.condition_label.isEmpty() ? QStringLiteral("NM") : line.condition_label;
        held.condition_multiplier = line.condition_multiplier;
        held.price_source_label = line.price_source_label;
        held.quantity = line.quantity;
        held.base_price = line.base_price;
        held.label_suffix = line.label_suffix;
        hold.items.append(held);
    }

    try {
        // The result is unused; only a thrown error matters.
        call_backend(m_ctx.runner, [&] { return m_ctx.backend.save_hold(hold); });
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, w, e, QStringLiteral("Failed to save hold:"));
        return;
    }
    m_ctx.prompter.information(w, QStringLiteral("Hold Saved"), QStringLiteral("Held session '%1' was saved.").arg(name));
}

std::optional<QList<HeldSession>> CounterFlows::list_holds(QWidget *parent)
{
    try {
        return call_backend(m_ctx.runner, [&] { return m_ctx.backend.list_holds(); });
    } catch (const BackendError &e) {
        // Server errors go through report_backend_error; local ones show a plain warning, except a
        // missing sign-in, which shows nothing here. Every failure returns nullopt.
        if (e.remote)
            report_backend_error(m_ctx.prompter, parent, e, QStringLiteral("TORVA server"));
        else if (e.kind != BackendError::Kind::SignInRequired)
            m_ctx.prompter.warning(parent, QStringLiteral("Error"),
                                   QStringLiteral("Failed to load held sessions:\n") + e.text);
        return std::nullopt;
    }
}

void CounterFlows::delete_held_session(QWidget *parent, qint64 id)
{
    try {
        // Failures are shown to the user but not returned; the caller cannot tell whether the hold
        // was deleted.
        call_backend(m_ctx.runner, [&] { return m_ctx.backend.delete_hold(id); });
    } catch (const BackendError &e) {
        // Without a parent, boxes go to the main window.
        if (e.remote)
            report_backend_error(m_ctx.prompter, parent ? parent : m_ctx.window, e,
                                 QStringLiteral("Failed to delete hold"));
        else if (e.kind != BackendError::Kind::SignInRequired)
            m_ctx.prompter.warning(parent ? parent : m_ctx.window, QStringLiteral("Error"),
                                   QStringLiteral("Failed to delete hold:\n") + e.text);
    }
}

void CounterFlows::load_held_session(const HeldSession &hold)
{
    QList<BuySellLine> lines;
    for (const HeldSessionItem &held : hold.items) {
        BuySellLine line;
        // An empty held id is treated like none: no card is fetched.
        const bool has_card_id = held.card_id && !held.card_id->isEmpty();
        if (has_card_id) {
            // The line keeps the held card id even when the card is gone.
            line.card_id = held.card_id;
            try {
                // One backend call per line with a card id, each in the foreground.
                line.card = call_backend(m_ctx.runner, [&] { return m_ctx.backend.get_card(*held.card_id); });
            } catch (const BackendError &e) {
                // The line still loads, without its card, like one whose card is gone.
                log_line(QStringLiteral("[ERROR] Could not load card %1 for a held line: %2").arg(*held.card_id, e.text));
            }
        }
        line.kind = held.line_kind;
        line.label_suffix = held.label_suffix.value_or(QString());
        line.base_price = held.base_price; // kept as parked, never re-priced
        line.psa_grade = held.psa_grade;
        // Custom lines show their held card name, where one was kept, in the variant name.
        line.variant_name =
            held.line_kind == LineKind::Custom && held.card_name ? held.card_name : held.variant_name;
        line.price_source_label = held.price_source_label.value_or(QString());
        // A quantity of zero or less loads as 1.
        line.quantity = held.quantity > 0 ? held.quantity : 1;
        line.condition_label = held.condition_label.isEmpty() ? QStringLiteral("NM") : held.condition_label;
        // A multiplier of zero or less loads as 1.0, the full price.
        line.condition_multiplier = held.condition_multiplier > 0.0 ? held.condition_multiplier : 1.0;
        lines.append(line);
    }
    // Replaces whatever is on the buy/sell list, and its mode, with the held one.
    m_view.show_buy_sell_lines(hold.mode, lines);
}

} // namespace torva
