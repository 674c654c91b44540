/*
 * Implements the customer picker. Typing restarts a 250 ms single-shot timer, and its timeout runs
 * search_now. search_now asks the backend for up to 50 matches, drops the excluded customer, fills
 * the model and makes the first row current. OK is enabled only while a row is current, and
 * chosen() returns the customer on the current row.
 */
#include "ui/dialogs/customer_pick_dialog.h"

#include "ui/models/customer_list_model.h"
#include "ui/widgets/record_table.h"

#include <QDialogButtonBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace torva {

CustomerPickDialog::CustomerPickDialog(const FlowContext &context, const QString &title, const QString &excluded,
                                       QWidget *parent)
    : QDialog(parent), m_ctx(context), m_excluded(excluded)
{
    setObjectName(QStringLiteral("customerPickDialog"));
    setWindowTitle(title);
    setModal(true);
    resize(520, 380);
    auto *layout = new QVBoxLayout(this);
    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("customerPickSearch"));
    m_search->setPlaceholderText(QStringLiteral("Search customers by name, phone or e-mail"));
    m_search->setAccessibleName(QStringLiteral("Find a customer"));
    m_search->setClearButtonEnabled(true);
    layout->addWidget(m_search);
    m_model = new CustomerListModel(this);
    m_table = record_table(m_model, QStringLiteral("customerPickTable"), QStringLiteral("Customers"), this, 0);
    layout->addWidget(m_table, 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(QStringLiteral("customerPickOkButton"));
    m_ok->setEnabled(false);
    layout->addWidget(buttons);

    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setInterval(250);
    // Each keystroke restarts the timer, so a search runs only 250 ms after the last change.
    connect(m_search, &QLineEdit::textChanged, m_timer, qOverload<>(&QTimer::start));
    connect(m_timer, &QTimer::timeout, this, &CustomerPickDialog::search_now);
    connect(m_table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &index) { m_ok->setEnabled(index.isValid()); });
    // A double-click accepts at once; the double-clicked row is already current, so chosen() has a
    // customer.
    connect(m_table, &QTableView::doubleClicked, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (chosen())
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void CustomerPickDialog::search_now()
{
    // Stopping the timer keeps a pending timeout from searching a second time when search_now is
    // called directly.
    m_timer->stop();
    CustomerQuery q;
    q.text = m_search->text().trimmed();
    q.per_page = 50;
    CustomerPage page;
    try {
        page = call_backend(m_ctx.runner, [&] { return m_ctx.backend.search_customers(q); });
    } catch (const BackendError &e) {
        report_backend_error(m_ctx.prompter, this, e, QStringLiteral("Could not read the customers:"));
        return;
    }
    // The excluded customer is removed after the fetch, so the list can hold 49 rows even when the
    // backend returned 50.
    page.items.removeIf([this](const Customer &c) { return c.id == m_excluded; });
    m_model->set_customers(page.items);
    // OK is disabled here, and setting the first row current enables it again through
    // currentRowChanged; with no results it stays disabled.
    m_ok->setEnabled(false);
    if (!page.items.isEmpty())
        m_table->setCurrentIndex(m_model->index(0, 0));
}

std::optional<Customer> CustomerPickDialog::chosen() const
{
    const QModelIndex index = m_table->currentIndex();
    // With no current row there is no choice, which is why the OK handler does not accept then.
    if (!index.isValid())
        return std::nullopt;
    return m_model->customer_at(index.row());
}

} // namespace torva
