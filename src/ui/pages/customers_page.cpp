/*
 * Shows the customer search tab: a search field that queries the backend after a typing pause or
 * on Enter, a table holding one page of results, page steps, and buttons that hand creating,
 * editing, merging and opening customers to CustomerFlows. Every path that may change the data
 * ends in reload, which builds the query from the trimmed search text and the current page, then
 * restores the selected customer by id. search_now resets to page 1 before reloading, while page
 * changes reload in place. open_customer runs the details dialog modally and relays its
 * deal_opened signal.
 */
#include "ui/pages/customers_page.h"

#include "core/log.h"
#include "ui/dialogs/customer_details_dialog.h"
#include "ui/flows/customer_flows.h"
#include "ui/models/customer_list_model.h"
#include "ui/prompter.h"
#include "ui/widgets/record_table.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace torva {

namespace {

// Long enough that a name typed at speed costs one search.
constexpr int kTypingPauseMs = 250;

} // namespace

CustomersPage::CustomersPage(const FlowContext &context, const Settings &settings, QWidget *parent)
    : QWidget(parent), m_ctx(context)
{
    setObjectName(QStringLiteral("customersPage"));
    // The flows get the same context and settings, and the page owns them as their parent.
    m_flows = new CustomerFlows(context, settings, this);
    auto *layout = new QVBoxLayout(this);

    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("customerSearchEdit"));
    m_search->setPlaceholderText(QStringLiteral("Search customers by name, phone or e-mail"));
    m_search->setAccessibleName(QStringLiteral("Find a customer"));
    m_search->setClearButtonEnabled(true);
    layout->addWidget(m_search);

    m_model = new CustomerListModel(this);
    m_table = record_table(m_model, QStringLiteral("customersTable"), QStringLiteral("Customers"), this, 0);
    layout->addWidget(m_table, 1);

    auto *bar = new QHBoxLayout;
    m_pages = new PageSteps(bar, this, QStringLiteral("customers"), QStringLiteral("customers"), kPerPage);
    bar->addStretch(1);
    const auto button = [&](const QString &text, const QString &name) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(name);
        bar->addWidget(b);
        return b;
    };
    QPushButton *add = button(QStringLiteral("Add…"), QStringLiteral("addCustomerButton"));
    QPushButton *edit = button(QStringLiteral("Edit…"), QStringLiteral("editCustomerButton"));
    QPushButton *merge = button(QStringLiteral("Merge…"), QStringLiteral("mergeCustomerButton"));
    QPushButton *open = button(QStringLiteral("Open…"), QStringLiteral("openCustomerButton"));
    layout->addLayout(bar);

    // Each keystroke restarts the single-shot timer, so a search runs only once the typing has
    // paused for kTypingPauseMs; Enter and the timeout both end in search_now.
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setInterval(kTypingPauseMs);
    connect(m_search, &QLineEdit::textChanged, m_timer, qOverload<>(&QTimer::start));
    connect(m_search, &QLineEdit::returnPressed, this, &CustomersPage::search_now);
    connect(m_timer, &QTimer::timeout, this, &CustomersPage::search_now);
    // A page step reloads without going back to page 1.
    connect(m_pages, &PageSteps::page_changed, this, &CustomersPage::reload);
    connect(add, &QPushButton::clicked, this, [this] {
        // A search that found nobody is usually the new customer's name.
        const QString typed = m_model->rowCount() == 0 ? m_search->text().trimmed() : QString();
        // After a customer is created, the list is read again and the new row is selected if it
        // falls on the current page.
        if (const std::optional<Customer> c = m_flows->create(this, typed)) {
            reload();
            select(c->id);
        }
    });
    connect(edit, &QPushButton::clicked, this, [this] {
        if (const std::optional<Customer> c = current()) {
            // Edit and merge reload only when the flow reports success; a cancelled flow leaves
            // the table as it is.
            if (m_flows->edit(*c)) {
                reload();
                select(c->id);
            }
        }
    });
    connect(merge, &QPushButton::clicked, this, [this] {
        if (const std::optional<Customer> c = current()) {
            if (m_flows->merge(*c)) {
                reload();
                select(c->id);
            }
        }
    });
    connect(open, &QPushButton::clicked, this, [this] {
        if (const std::optional<Customer> c = current())
            open_customer(*c);
    });
    // A double-click opens the customer of the clicked row directly, without going through
    // current().
    connect(m_table, &QTableView::doubleClicked, this,
            [this](const QModelIndex &index) { open_customer(m_model->customer_at(index.row())); });
    // CustomerFlows can ask for the same details window through its open_requested signal.
    connect(m_flows, &CustomerFlows::open_requested, this, &CustomersPage::open_customer);
}

QLabel *CustomersPage::page_label() const
{
    return m_pages->label();
}

std::optional<Customer> CustomersPage::current() const
{
    const QModelIndex index = m_table->currentIndex();
    // With no current row, edit, merge and open all do nothing.
    if (!index.isValid())
        return std::nullopt;
    return m_model->customer_at(index.row());
}

void CustomersPage::select(const QString &id)
{
    const int row = m_model->row_of(id);
    // A negative row, as for an empty id or a customer not on this page, leaves the current index
    // unchanged.
    if (row >= 0)
        m_table->setCurrentIndex(m_model->index(row, 0));
}

void CustomersPage::search_now()
{
    // Stopping the timer keeps a pending timeout from running the same search a second time.
    m_timer->stop();
    m_pages->set_page(1);
    reload();
}

void CustomersPage::reload()
{
    CustomerQuery q;
    q.text = m_search->text().trimmed();
    q.page = m_pages->page();
    q.per_page = kPerPage;
    CustomerPage page;
    try {
        page = call_backend(m_ctx.runner, [&] { return m_ctx.backend.search_customers(q); });
    } catch (const BackendError &e) {
        log_line(QStringLiteral("[ERROR] customers not loaded: ") + e.text);
        // CallNotMade errors are only logged; any other backend error is also shown to the user.
        // Either way the table keeps its previous rows.
        if (!dynamic_cast<const CallNotMade *>(&e))
            report_backend_error(m_ctx.prompter, m_ctx.window, e, QStringLiteral("Could not read the customers:"));
        return;
    }
    // When show returns false, the search runs again with the page m_pages reports after show.
    if (!m_pages->show(page.total)) {
        reload();
        return;
    }
    // The id is read before set_customers replaces the rows, because the current index points into
    // the old rows.
    const QString kept = current() ? current()->id : QString();
    m_model->set_customers(page.items);
    m_table->resizeColumnsToContents();
    select(kept);
}

void CustomersPage::open_customer(const Customer &customer)
{
    // The dialog lives on the stack for the modal run, so the deal_opened connection ends when it
    // closes.
    CustomerDetailsDialog dialog(m_ctx, *m_flows, customer, m_ctx.window);
    connect(&dialog, &CustomerDetailsDialog::deal_opened, this, &CustomersPage::deal_opened);
    m_ctx.prompter.exec_dialog(dialog);
    // Credit or details may have changed meanwhile.
    reload();
}

} // namespace torva
