// Committing a deal, the session summary e-mail and the close question, on the local database.
#include "ui/modes/database_mode.h"

#include "core/log.h"
#include "data/db/sql_values.h"
#include "services/deal_processing.h"
#include "services/email_service.h"
#include "services/session_report.h"
#include "ui/flow_helpers.h"
#include "ui/main_window.h"
#include "ui/pages/session_page.h"
#include "ui/widgets/buy_sell_list_item_widget.h"
#include "ui/widgets/buy_sell_list_widget.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QListWidgetItem>

#include <chrono>
#include <memory>
#include <tuple>

namespace torva {

namespace {

// The lines of the buy/sell list as its items and widgets hold them.
QList<DealLineInput> read_list_lines(const BuySellListWidget &list)
{
    // Turns the buy/sell list into stored deals and ends a session on the local database.
    // process_session_transaction reads the list rows, resolves them against the database, commits
    // them, adds a record to the session page and then clears the list. send_session_summary_email
    // gathers the session totals and, when the database is reachable, the stock totals, then
    // builds the body and sends it over SMTP behind a modal progress dialog, timing each step with
    // StepClock. confirm_close asks first, runs the e-mail and, if it did not report success, lets
    // the user choose whether to close anyway. Failed database steps roll back so the shared
    // session stays usable.
    QList<DealLineInput> out;
    for (int row = 0; row < list.count(); ++row) {
        const QListWidgetItem *item = list.item(row);
        DealLineInput in;
        in.line_kind = item->data(bs_role::LineKind).toString();
        // An empty LineKind role is read as a plain raw line.
        if (in.line_kind.isEmpty())
            in.line_kind = QStringLiteral("raw");
        in.card_id = item->data(bs_role::CardId).toString();
        // When opt_double yields no value, the multiplier is 1.0.
        in.condition_multiplier = opt_double(item->data(bs_role::ConditionMultiplier)).value_or(1.0);
        in.condition_label = item->data(bs_role::ConditionLabel).toString();
        in.psa_grade = opt_int(item->data(bs_role::PsaGrade));
        in.variant_name = opt_string(item->data(bs_role::VariantName));
        in.price_source = item->data(bs_role::PriceSource).toString();
        // The row's widget holds the live quantity and base price; the item roles are only the
        // fallback for a row with no widget.
        if (const BuySellListItemWidget *line = list.line_at(row)) {
            in.quantity = line->get_quantity();
            in.base_price = line->base_price;
        } else {
            // Without a widget, a missing Quantity role gives QVariant::toInt()'s 0.
            in.quantity = item->data(bs_role::Quantity).toInt();
            in.base_price = item->data(bs_role::BasePrice).toDouble();
        }
        out.append(in);
    }
    return out;
}

// "[EMAIL] {what} in {t:.3f}s" for each step of the summary e-mail.
class StepClock {
public:
    // Returns the seconds since the previous lap, or since construction for the first lap, and
    // starts the next lap from now.
    double lap()
    {
        const auto now = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(now - m_last).count();
        m_last = now;
        return s;
    }
    void log_step(const QString &what)
    {
        // Example: a step that ends 0.0421 s after the previous one logs "[EMAIL] Settings read in
        // 0.042s".
        log_line(QStringLiteral("[EMAIL] %1 in %2s").arg(what, QString::number(lap(), 'f', 3)));
    }
    // Seconds since construction, unaffected by laps.
    double total() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count(); }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    // m_start is declared first, so it is already set when m_last copies it.
    std::chrono::steady_clock::time_point m_last = m_start;
};

} // namespace

void DatabaseMode::process_session_transaction(MainWindow &w, double rate, const QString &rate_label,
                                               std::optional<double> final_amount_override)
{
    BuySellListWidget *list = w.buy_sell_cards_list;
    if (!list || list->count() == 0) {
        w.prompter().information(&w, QStringLiteral("No items"),
                                 QStringLiteral("There are no cards in the Buy/Sell list."));
        return;
    }
    // Any mode other than exactly "buy" is treated as selling.
    const bool selling = w.buy_sell_mode != QLatin1String("buy");
    Database &db = *m_session;

    ResolvedDeal deal;
    try {
        // A throw while resolving is reported with the same text as a commit failure, after a
        // rollback.
        deal = resolve_deal_lines(db, read_list_lines(*list));
    } catch (const std::exception &e) {
        quiet_rollback(*this);
        w.prompter().critical(&w, QStringLiteral("DB Error"),
                              QStringLiteral("Failed to save transaction / quantities:\n") + error_text(e));
        return;
    }
    // No line resolved, so nothing was written and the read is only ended.
    if (deal.lines.isEmpty()) {
        end_read();
        w.prompter().warning(&w, QStringLiteral("Error"),
                             QStringLiteral("Could not resolve any cards for this transaction."));
        return;
    }

    try {
        // A DealRefused is shown with its own title and text and has no rollback here; any other
        // std::exception rolls back and is reported as a database error.
        commit_deal(db, selling, rate_label, deal.lines);
    } catch (const DealRefused &refused) {
        w.prompter().warning(&w, refused.title, refused.text);
        return;
    } catch (const std::exception &e) {
        quiet_rollback(*this);
        w.prompter().critical(&w, QStringLiteral("DB Error"),
                              QStringLiteral("Failed to save transaction / quantities:\n") + error_text(e));
        return;
    }

    // Local wall-clock time, in year-month-day hour:minute:second form.
    const QString timestamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    // The session page gets the record only after the commit succeeded, so a failed deal is never
    // added to it.
    w.session_page->add_transaction(
        make_transaction_record(deal, selling, rate, rate_label, final_amount_override, timestamp));
    w.refresh_views_after_data_change(true, false);
    // The list is cleared last; every earlier return leaves it filled, so the user can try again.
    w.clear_buy_sell_list();
}

bool DatabaseMode::send_session_summary_email(MainWindow &w)
{
    log_line(QStringLiteral("[EMAIL] ================= SESSION EMAIL START ================="));
    StepClock clock;
    // A blank device name falls back to "Unknown device", which also ends the subject line.
    const QString to = w.settings.string(QStringLiteral("email")).trimmed();
    QString device = w.settings.string(QStringLiteral("device_name")).trimmed();
    if (device.isEmpty())
        device = QStringLiteral("Unknown device");
    clock.log_step(QStringLiteral("Settings read"));
    if (to.isEmpty()) {
        w.prompter().warning(&w, QStringLiteral("No email configured"),
                             QStringLiteral("Please set an email address in Options → Settings first."));
        return false;
    }

    SummaryEmailContent content;
    content.device_name = device;
    std::tie(content.total_sales, content.total_purchases) = w.session_page->get_summary_totals();
    clock.log_step(QStringLiteral("Session totals computed"));
    // Nothing bought or sold: no mail is needed, and true is returned so confirm_close treats it
    // like a sent mail and closes.
    if (content.total_sales + content.total_purchases == 0.0) {
        w.prompter().information(&w, QStringLiteral("No email required"),
                                 QStringLiteral("Session details were empty."));
        return true;
    }

    // When ensure_db_session reports false, the mail still goes out, but with the session totals
    // only.
    const bool online = w.mode().ensure_db_session();
    clock.log_step(QStringLiteral("Database session checked"));
    if (!online) {
        w.prompter().warning(&w, QStringLiteral("Database offline"),
                             QStringLiteral("Database connection dropped. Session email will include only session "
                                            "totals."));
    } else {
        // A failure here ends the operation with the failure itself.
        content.inventory.base = base_stock_totals(*m_session);
    }

    QString body;
    std::unique_ptr<ProgressHandle> busy;
    try {
        // online is checked again because the offline path also runs this block.
        if (online) {
            content.inventory.graded = graded_stock_totals(*m_session);
            content.inventory.variants = variant_stock_totals(*m_session);
            content.inventory.rare = rare_card_totals(*m_session);
            // end_read closes the reads before the SMTP wait below.
            end_read();
            clock.log_step(QStringLiteral("Inventory snapshot computed"));
        }
        content.detailed_report = w.session_page->build_detailed_report();
        body = build_summary_email_body(content);
        clock.log_step(QStringLiteral("Email body built"));

        ProgressOptions options;
        options.title = QStringLiteral("Ending session");
        options.label =
            QStringLiteral("Preparing and sending session details...\nPlease do not close the application.");
        options.minimum = 0;
        // With minimum and maximum both 0, no step range is given; the dialog only shows that work
        // is under way.
        options.maximum = 0;
        options.application_modal = true;
        busy = w.prompter().progress(&w, options);
        // Lets the dialog paint before the send call below runs on this thread.
        QCoreApplication::processEvents();
        clock.log_step(QStringLiteral("Progress dialog shown"));
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[EMAIL] Inventory aggregation failed: ") + error_text(e));
        if (busy)
            busy->close();
        w.prompter().information(&w, QStringLiteral("Session email Failed"),
                                 QStringLiteral("Session details were not emailed successfully."));
        quiet_rollback(*this);
        return false;
    }

    const QString subject = QStringLiteral("Session Summary - ") + device;
    try {
        // busy was set, because the try above ran to its end.
        w.email_service->send_email_via_smtp(to, subject, body);
    } catch (const std::exception &e) {
        busy->close();
        clock.log_step(QStringLiteral("SMTP send failed"));
        log_line(QStringLiteral("[EMAIL] ERROR while sending email: ") + error_text(e));
        w.prompter().critical(&w, QStringLiteral("Email error"),
                              QStringLiteral("Failed to send session email:\n") + error_text(e));
        log_line(QStringLiteral("[EMAIL] ================= SESSION EMAIL FAILED ================="));
        return false;
    }
    clock.log_step(QStringLiteral("SMTP send done"));
    busy->close();
    w.prompter().information(&w, QStringLiteral("Session emailed"),
                             QStringLiteral("Session details were emailed successfully."));
    // Time since the StepClock was created near the start of this method.
    log_line(QStringLiteral("[EMAIL] Total email flow time: %1s").arg(QString::number(clock.total(), 'f', 3)));
    log_line(QStringLiteral("[EMAIL] ================= SESSION EMAIL SUCCESS ================="));
    return true;
}

bool DatabaseMode::confirm_close(MainWindow &w)
{
    // Declining keeps the window open and sends nothing.
    if (!w.prompter().question(&w, QStringLiteral("End session?"),
                               QStringLiteral("Do you wish to end the session and email the session details?")))
        return false;
    bool sent = false;
    try {
        // A throw from the send is logged, rolled back and treated as not sent.
        sent = w.send_session_summary_email();
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[CLOSE] send_session_summary_email crashed: ") + error_text(e));
        // The window may stay open: leave the session usable.
        quiet_rollback(*this);
    }
    if (sent)
        return true;
    // Any result other than true, including a throw, still lets the user close; answering no keeps
    // the window open.
    return w.prompter().question(&w, QStringLiteral("Email failed"),
                                 QStringLiteral("Failed to send the session email. Do you still want to close?"));
}

} // namespace torva
