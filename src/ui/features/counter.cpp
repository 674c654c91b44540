/*
 * Runs the shop counter: it builds the Buy / Sell dock, wires its buttons to BuySellController,
 * and hands deals, holds, shared sessions and e-mail to CounterFlows. It also picks the deal's
 * customer through a delayed search that fills a completer, and puts the deal journal on the
 * Session tab through DealFlows. m_panel, m_session_page and m_deals are set only in attach, so
 * attach must run before the methods that use them. In a shared session, a timer re-reads the
 * shared state off the UI thread.
 */
#include "ui/features/counter.h"

#include "core/config.h"
#include "core/log.h"
#include "core/money.h"
#include "core/settings.h"
#include "services/email_service.h"
#include "services/timing.h"
#include "ui/dialogs/card_details_dialog.h"
#include "ui/dialogs/hold_picker_dialog.h"
#include "ui/flows/customer_flows.h"
#include "ui/flows/deal_flows.h"
#include "ui/models/session_log_model.h"
#include "ui/pages/buy_sell_panel.h"
#include "ui/pages/deals_panel.h"
#include "ui/pages/session_page.h"
#include "ui/prompter.h"

#include <QAbstractItemView>
#include <QAbstractProxyModel>
#include <QComboBox>
#include <QCompleter>
#include <QDockWidget>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTimer>

namespace torva {

// m_buy_sell looks up line cards through load_line_card, so a failed read is logged and reported
// once and the controller just gets no card.
CounterFeature::CounterFeature(FlowContext context, const Settings &settings, QObject *parent)
    : QObject(parent),
      m_context(context),
      m_settings(settings),
      m_buy_sell(context.prompter, [this](const QString &id) { return load_line_card(id); }, this),
      m_email(std::make_unique<EmailService>(EmailService::from_config(config())))
{
    // The flows get a getter rather than the service, so each send dereferences m_email at that
    // moment and uses whatever set_email_service last installed.
    m_flows = std::make_unique<CounterFlows>(context, *this, m_settings,
                                             [this]() -> EmailService & { return *m_email; });
}

CounterFeature::~CounterFeature() = default;

// Later e-mails from CounterFlows go through the new service, because their getter reads m_email
// at call time.
void CounterFeature::set_email_service(std::unique_ptr<EmailService> service)
{
    m_email = std::move(service);
}

// Only BackendError is caught and turned into nullopt after a log line and a message; any other
// exception reaches the caller.
std::optional<Card> CounterFeature::load_line_card(const QString &card_id)
{
    try {
        return call_backend(m_context.runner, [&] { return m_context.backend.get_card(card_id); });
    } catch (const BackendError &e) {
        log_line(QStringLiteral("[ERROR] Failed to load card %1: %2").arg(card_id, e.text));
        report_backend_error(m_context.prompter, m_context.window, e, QStringLiteral("Failed to load card:"));
        return std::nullopt;
    }
}

// Builds the dock on the window's right side, connects its buttons, sets up the customer search
// and the deals journal, and starts shared-session polling when asked.
void CounterFeature::attach(QMainWindow *window, SessionPage *session_page, QTabWidget *tabs, bool shared_session)
{
    m_session_page = session_page;
    auto *dock = new QDockWidget(QStringLiteral("Buy / Sell"), window);
    dock->setObjectName(QStringLiteral("buySellDock"));
    dock->setAllowedAreas(Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
    m_panel = new BuySellPanel(dock);
    m_panel->setObjectName(QStringLiteral("buySellPanel"));
    dock->setWidget(m_panel);
    window->addDockWidget(Qt::RightDockWidgetArea, dock);
    m_buy_sell.attach(m_panel, window);

    BuySellPanel *p = m_panel;
    BuySellController *c = &m_buy_sell;
    connect(p->mode_button, &QPushButton::clicked, c, &BuySellController::toggle_mode);
    connect(p->clear_button, &QPushButton::clicked, c, &BuySellController::clear);
    connect(p->hold_button, &QPushButton::clicked, this, &CounterFeature::save_current_buy_sell_as_hold);
    connect(p->open_held_button, &QPushButton::clicked, this, &CounterFeature::open_hold_picker_dialog);
    connect(p->custom_line_button, &QPushButton::clicked, c, &BuySellController::add_custom);
    connect(p->full_button, &QPushButton::clicked, this, &CounterFeature::full_deal);
    connect(p->member_button, &QPushButton::clicked, c, &BuySellController::member_deal);
    connect(p->cash_button, &QPushButton::clicked, c, &BuySellController::cash_deal);
    connect(p->credit_button, &QPushButton::clicked, c, &BuySellController::credit_deal);
    connect(p->custom_sell_button, &QPushButton::clicked, c, &BuySellController::custom_sell);
    connect(p->custom_buy_button, &QPushButton::clicked, c, &BuySellController::custom_buy);
    // A change of price mode recomputes the totals at once.
    connect(p->price_mode_combo, &QComboBox::currentIndexChanged, c, &BuySellController::calculate_totals);
    // Every deal the controller settles passes through process_session_transaction, which times it
    // before handing it to the flows.
    connect(c, &BuySellController::deal_requested, this, &CounterFeature::process_session_transaction);

    // The customer: matches appear as the name, phone or e-mail is typed.
    m_match_model = new QStandardItemModel(this);
    m_completer = new QCompleter(m_match_model, p);
    // The backend has already filtered the matches, so the popup shows every row of the model
    // instead of filtering it against the typed text again.
    m_completer->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    m_completer->setCaseSensitivity(Qt::CaseInsensitive);
    m_customer_typing = new QTimer(this);
    m_customer_typing->setSingleShot(true);
    // Each user edit restarts this single-shot timer, so a search runs only after typing has
    // paused for 250 ms.
    m_customer_typing->setInterval(250);
    // textEdited fires on user edits only, not on setText, so show_customer writing a chosen name
    // starts no search.
    connect(p->customer_edit, &QLineEdit::textEdited, m_customer_typing, qOverload<>(&QTimer::start));
    connect(m_customer_typing, &QTimer::timeout, this, [this] { search_customers(m_panel->customer_edit->text()); });
    connect(m_completer, qOverload<const QModelIndex &>(&QCompleter::activated), this,
            &CounterFeature::customer_activated);
    connect(p->customer_edit, &QLineEdit::returnPressed, this, [this] {
        if (m_completer->popup()->isVisible())
            return; // the popup's own Enter picks its row
        // Enter picks the one match; the text typed stays when there is none.
        m_customer_typing->stop();
        search_customers(m_panel->customer_edit->text());
        // With two or more matches, or none, nothing is chosen and the typed text stays.
        if (m_matches.size() == 1)
            choose_customer(m_matches.first());
    });
    // The popup only offers; the field keeps what was typed until a customer
    // is picked (a line edit's own completer would write each highlighted
    // row into it, which starts a new search).
    m_completer->setWidget(p->customer_edit);
    // New customer prefills the dialog from the search field, and Clear drops the chosen customer.
    connect(p->new_customer_button, &QPushButton::clicked, this, &CounterFeature::add_customer_in_place);
    connect(p->clear_customer_button, &QPushButton::clicked, this, &CounterFeature::clear_customer);
    // Shows the empty state ("No customer chosen"), so the clear button starts disabled.
    show_customer();

    // The deal journal on the Session tab: find a deal, return it, reprint it.
    m_deals = new DealFlows(m_context, m_settings, this);
    // The journal panel lives on the session page; DealFlows opens a deal from it, and each return
    // is also recorded in the current session through m_flows.
    auto *deals_panel = new DealsPanel(m_context, session_page);
    deals_panel->setObjectName(QStringLiteral("dealsPanel"));
    session_page->add_deals_panel(deals_panel);
    connect(deals_panel, &DealsPanel::deal_opened, m_deals, &DealFlows::open_deal);
    connect(m_deals, &DealFlows::returned, this, [this](const JournalDeal &ret) { m_flows->record_return(ret); });
    connect(m_deals, &DealFlows::journal_changed, deals_panel, &DealsPanel::reload);
    // Stock changes reload the journal only while it is visible; a hidden journal catches up when
    // the Session tab becomes current.
    connect(&m_context.events, &InventoryEvents::stock_changed, deals_panel, [deals_panel] {
        if (deals_panel->isVisible())
            deals_panel->reload();
    });
    connect(tabs, &QTabWidget::currentChanged, deals_panel, [tabs, session_page, deals_panel] {
        if (tabs->currentWidget() == session_page)
            deals_panel->reload();
    });
    deals_panel->show_today();
    m_flows->load_todays_deals();

    // In a shared session, Refresh reloads in the foreground, End ends it, and a 20-second timer
    // plus one read straight away refresh it in the background.
    if (shared_session) {
        connect(session_page, &SessionPage::refresh_requested, this, [this] { refresh_shared(false); });
        connect(session_page, &SessionPage::end_requested, this, [this] { m_flows->end_shared_session(true); });
        auto *poll = new QTimer(this);
        poll->setInterval(20000);
        connect(poll, &QTimer::timeout, this, [this] { refresh_shared(true); });
        poll->start();
        refresh_shared(true);
    }
}

// A foreground refresh reloads through the flows at once. A background one is skipped while
// another is still in flight, so polls that overlap a slow read are dropped.
void CounterFeature::refresh_shared(bool background)
{
    if (!background) {
        m_flows->reload_shared_session();
        return;
    }
    if (m_refreshing)
        return;
    m_refreshing = true;
    // The call runs on a pool thread; what it read comes back here.
    auto loaded = std::make_shared<SharedSessionState>();
    InventoryBackend *backend = &m_context.backend;
    // If the feature is destroyed before the read finishes, both callbacks find self null and do
    // nothing.
    QPointer<CounterFeature> self(this);
    run_in_background(
        std::function<QVariant()>([backend, loaded] {
            *loaded = backend->current_shared_session();
            return QVariant();
        }),
        [self, loaded](const QVariant &) {
            if (!self)
                return;
            self->m_refreshing = false;
            self->show_shared_session(*loaded);
        },
        [self](const QString &, const QString &) {
            if (self)
                self->m_refreshing = false;
        },
        &m_refresh_workers);
}

void CounterFeature::full_deal()
{
    // Only in Sell mode; in any other mode the button does nothing.
    if (m_buy_sell.mode != DealMode::Sell)
        return;
    m_buy_sell.full_deal();
}

void CounterFeature::process_session_transaction(double rate, const QString &rate_label,
                                                 std::optional<double> final_amount_override)
{
    timed(QStringLiteral("_process_session_transaction"),
          [&] { m_flows->process_session_transaction(rate, rate_label, final_amount_override); });
}

bool CounterFeature::send_session_summary_email()
{
    return m_flows->send_session_summary_email();
}

bool CounterFeature::confirm_close()
{
    return m_flows->confirm_close();
}

void CounterFeature::open_deal(const QString &id_or_number)
{
    m_deals->open_deal(id_or_number);
}

// ---------------------------------------------------------------- the customer

void CounterFeature::search_customers(const QString &text)
{
    // The old matches and rows are cleared first, so an empty or failed search leaves no stale
    // rows. m_matches and the model's rows stay in the same order, which customer_activated relies
    // on.
    const QString wanted = text.trimmed();
    m_matches.clear();
    m_match_model->clear();
    if (wanted.isEmpty())
        return;
    CustomerQuery query;
    query.text = wanted;
    // At most 12 matches are asked for.
    query.per_page = 12;
    try {
        m_matches = call_backend(m_context.runner, [&] { return m_context.backend.search_customers(query); }).items;
    } catch (const BackendError &e) {
        // Typing goes on; a search that failed only shows no matches.
        log_line(QStringLiteral("[CUSTOMERS] Search failed: ") + e.text);
        return;
    }
    for (const Customer &c : std::as_const(m_matches)) {
        QStringList parts{c.name};
        // Each row shows the name, then the phone and e-mail only when they are present and not
        // empty, joined by a middle dot.
        if (c.phone && !c.phone->isEmpty())
            parts.append(*c.phone);
        if (c.email && !c.email->isEmpty())
            parts.append(*c.email);
        m_match_model->appendRow(new QStandardItem(parts.join(QStringLiteral(" \u00b7 "))));
    }
    // The popup opens only while the field still has focus, so a search that finishes after the
    // user moved on does not pop up.
    if (!m_matches.isEmpty() && m_panel->customer_edit->hasFocus())
        m_completer->complete();
}

void CounterFeature::customer_activated(const QModelIndex &index)
{
    const auto *proxy = qobject_cast<const QAbstractProxyModel *>(index.model());
    // The popup may hand over a proxy index, so it is mapped back to a model row; the bounds check
    // ignores a row that no longer has a match.
    const int row = proxy ? proxy->mapToSource(index).row() : index.row();
    if (row >= 0 && row < m_matches.size())
        choose_customer(m_matches[row]);
}

void CounterFeature::choose_customer(const Customer &customer)
{
    m_customer = customer;
    show_customer();
}

void CounterFeature::clear_customer()
{
    m_customer.reset();
    if (m_panel)
        m_panel->customer_edit->clear();
    show_customer();
}

// Prefills the new customer with the typed text only when no customer is chosen; otherwise the
// field holds the chosen customer's name, which show_customer wrote.
void CounterFeature::add_customer_in_place()
{
    // What was typed and found nobody is most likely the new name.
    const QString typed = m_customer ? QString() : m_panel->customer_edit->text().trimmed();
    CustomerFlows flows(m_context, m_settings);
    if (const std::optional<Customer> added = flows.create(m_context.window, typed))
        choose_customer(*added);
}

// Re-reads the chosen customer after a deal, e.g. to show the new store credit. A NotFound error
// drops them, while any other error keeps the copy already held.
void CounterFeature::deal_customer_changed()
{
    if (!m_customer)
        return;
    try {
        m_customer = call_backend(m_context.runner, [&] { return m_context.backend.get_customer(m_customer->id); });
    } catch (const BackendError &e) {
        // Merged or gone on another counter: the deal goes on without them.
        log_line(QStringLiteral("[CUSTOMERS] The deal's customer could not be read again: ") + e.text);
        if (e.kind == BackendError::Kind::NotFound)
            m_customer.reset();
    }
    show_customer();
}

// Does nothing before attach. Member deals are allowed when no customer is chosen and otherwise
// only for a member. Unlike clear_customer, the no-customer branch leaves the search field's text
// as it is.
void CounterFeature::show_customer()
{
    if (!m_panel)
        return;
    QLabel *label = m_panel->customer_label;
    m_panel->clear_customer_button->setEnabled(m_customer.has_value());
    if (!m_customer) {
        label->setText(QStringLiteral("No customer chosen"));
        m_buy_sell.set_member_allowed(true);
        return;
    }
    const Customer &c = *m_customer;
    m_panel->customer_edit->setText(c.name);
    // A member with a known start date reads "Member since" plus the locale's short date; without
    // the date it reads just "Member".
    const QString member = c.member ? (c.member_since ? QStringLiteral("Member since %1")
                                                            .arg(QLocale().toString(*c.member_since, QLocale::ShortFormat))
                                                      : QStringLiteral("Member"))
                                    : QStringLiteral("Not a member");
    // For example a balance of 12.5 shows as "Store credit $12.50", assuming two_decimals rounds
    // to two places.
    label->setText(QStringLiteral("%1 \u00b7 %2 \u00b7 Store credit $%3").arg(c.name, member, two_decimals(c.balance)));
    m_buy_sell.set_member_allowed(c.member);
}

// ---------------------------------------------------------------- held lists

void CounterFeature::save_current_buy_sell_as_hold()
{
    m_flows->save_current_buy_sell_as_hold();
}

void CounterFeature::delete_held_session(qint64 hold_id)
{
    m_flows->delete_held_session(m_context.window, hold_id);
}

// Delete and a hold that has vanished both set reopen and reject the dialog, so the loop lists the
// holds again in a fresh picker. Load, or closing the picker, ends the loop.
void CounterFeature::open_hold_picker_dialog()
{
    Prompter &prompter = m_context.prompter;
    // Deleting closes the picker and shows it again freshly filled; a loop
    // rather than a nested dialog inside the button's handler.
    bool reopen = true;
    while (reopen) {
        reopen = false;
        const std::optional<QList<HeldSession>> holds = m_flows->list_holds(m_context.window);
        if (!holds)
            return;
        HoldPickerDialog dialog(*holds, m_context.window);

        // The selected hold, fetched again by its identifier. A hold another
        // counter deleted meanwhile just disappears from the refreshed list.
        auto fetch_selected = [&]() -> std::optional<HeldSession> {
            const std::optional<qint64> id = dialog.selected_hold_id();
            if (!id) {
                prompter.information(&dialog, QStringLiteral("No selection"),
                                     QStringLiteral("Select a held session first."));
                return std::nullopt;
            }
            bool failed = false;
            std::optional<HeldSession> hold;
            try {
                hold = call_backend(m_context.runner, [&] { return m_context.backend.get_hold(*id); });
            } catch (const BackendError &e) {
                failed = true;
                if (e.remote)
                    report_backend_error(prompter, &dialog, e, QStringLiteral("TORVA server"));
                else if (e.kind != BackendError::Kind::SignInRequired)
                    prompter.warning(&dialog, QStringLiteral("Error"),
                                     QStringLiteral("Failed to load held session:\n") + e.text);
            }
            if (!hold && !failed) {
                reopen = true;
                dialog.reject();
            }
            return hold;
        };

        // The lambdas capture dialog and reopen by reference; they are only called during
        // exec_dialog, while both are alive.
        connect(&dialog, &HoldPickerDialog::load_requested, &dialog, [&]() {
            const std::optional<HeldSession> hold = fetch_selected();
            if (!hold)
                return;
            m_flows->load_held_session(*hold);
            dialog.accept();
        });
        connect(&dialog, &HoldPickerDialog::delete_requested, &dialog, [&]() {
            const std::optional<HeldSession> hold = fetch_selected();
            // A hold without an identifier cannot be deleted, so the request is ignored.
            if (!hold || !hold->id)
                return;
            if (!prompter.question(&dialog, QStringLiteral("Delete Hold"),
                                   QStringLiteral("Delete held session '%1'?").arg(hold->name)))
                return;
            delete_held_session(*hold->id);
            reopen = true;
            dialog.reject();
        });
        // Once the dialog closes, the loop tests reopen to decide whether to fill a new picker.
        prompter.exec_dialog(dialog);
    }
}

// ---------------------------------------------------------------- card details

std::unique_ptr<CardDetailsDialog> CounterFeature::make_card_details_dialog(const Card &card, QWidget *parent)
{
    // The price-mode test runs whenever the dialog asks, and gives false before attach. Without a
    // parent, the dialog belongs to the main window.
    auto dialog = std::make_unique<CardDetailsDialog>(
        m_context, card, [this] { return m_panel && m_panel->price_mode_combo->currentIndex() == 1; },
        parent ? parent : m_context.window);
    // Lines the dialog requests go straight into the buy/sell list with all their details.
    connect(dialog.get(), &CardDetailsDialog::line_requested, &m_buy_sell,
            [this](const Card &c, double price, const QString &suffix, LineKind kind, std::optional<int> grade,
                   std::optional<QString> variant,
                   const QString &source) { m_buy_sell.add_card(c, price, suffix, kind, grade, variant, source); });
    return dialog;
}

void CounterFeature::show_card_details_dialog(const Card &card, QWidget *parent)
{
    // The dialog is destroyed as soon as exec returns, together with its connection to m_buy_sell.
    const std::unique_ptr<CardDetailsDialog> dialog = make_card_details_dialog(card, parent);
    m_context.prompter.exec_dialog(*dialog);
}

// ---------------------------------------------------------------- the session's log

void CounterFeature::add_transaction(const SessionTransaction &record)
{
    // Needs attach to have set m_session_page; the page's log holds the session's transactions.
    m_session_page->log()->add(record);
}

// Returns the session log's summary_totals as they are.
std::pair<double, double> CounterFeature::session_totals() const
{
    return m_session_page->log()->summary_totals();
}

QString CounterFeature::session_report() const
{
    return m_session_page->log()->detailed_report();
}

void CounterFeature::show_shared_session(const SharedSessionState &state)
{
    // Called by the background refresh after it returns, to load what it read into the session
    // page.
    m_session_page->load_shared(state);
}

} // namespace torva
