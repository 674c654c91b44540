/*
 * Builds the window for one customer: header labels drawn from m_customer by show_customer, a tab
 * with the store-credit ledger paged through PageSteps, a tab with the customer's deals, and
 * action buttons that hand the work to CustomerFlows. reload is the only method here that reads
 * the backend. It fetches the customer, the current ledger page and up to 200 deals in one call,
 * then refills both models and the labels. The constructor runs it once, and every page change and
 * every successful credit adjustment runs it again; an edit only replaces m_customer and redraws
 * the labels.
 */
#include "ui/dialogs/customer_details_dialog.h"

#include "core/log.h"
#include "ui/flows/customer_flows.h"
#include "ui/models/customer_list_model.h"
#include "ui/models/deal_list_model.h"
#include "ui/widgets/record_table.h"

#include <QDialogButtonBox>
#include <QHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace torva {

namespace {

// A label whose text the user can select but not edit, given an object name so it can be found by
// name; the caller sets its text and font.
QLabel *fact(QWidget *parent, const QString &name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

CustomerDetailsDialog::CustomerDetailsDialog(const FlowContext &context, CustomerFlows &flows,
                                             const Customer &customer, QWidget *parent)
    : QDialog(parent), m_ctx(context), m_flows(flows), m_customer(customer)
{
    setObjectName(QStringLiteral("customerDetailsDialog"));
    resize(860, 600);
    auto *outer = new QVBoxLayout(this);

    auto *top = new QHBoxLayout;
    auto *facts = new QVBoxLayout;
    m_name = fact(this, QStringLiteral("customerNameLabel"));
    QFont name_font = m_name->font();
    // The name is drawn at 1.4 times the default point size and bold, and the balance below at 2.4
    // times, so the balance stands out most.
    name_font.setPointSizeF(name_font.pointSizeF() * 1.4);
    name_font.setBold(true);
    m_name->setFont(name_font);
    m_contact = fact(this, QStringLiteral("customerContactLabel"));
    m_member = fact(this, QStringLiteral("customerMemberLabel"));
    facts->addWidget(m_name);
    facts->addWidget(m_contact);
    facts->addWidget(m_member);
    top->addLayout(facts, 1);
    m_balance = fact(this, QStringLiteral("customerBalanceLabel"));
    QFont big = m_balance->font();
    big.setPointSizeF(big.pointSizeF() * 2.4);
    big.setBold(true);
    m_balance->setFont(big);
    m_balance->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    top->addWidget(m_balance);
    outer->addLayout(top);

    auto *tabs = new QTabWidget(this);
    auto *ledger_page = new QWidget(tabs);
    auto *ledger_layout = new QVBoxLayout(ledger_page);
    // Both models are parented to the dialog, so the accessors stay valid for the dialog's
    // lifetime.
    m_ledger = new LedgerModel(this);
    ledger_layout->addWidget(record_table(m_ledger, QStringLiteral("ledgerTable"), QStringLiteral("Store credit ledger"),
                                      ledger_page),
                             1);
    auto *paging = new QHBoxLayout;
    // PageSteps puts its controls into `paging` and pages by kPerPage entries; reload reads its
    // page() and hands it the total through show().
    m_pages = new PageSteps(paging, ledger_page, QStringLiteral("ledger"), QStringLiteral("entries"), kPerPage);
    paging->addStretch(1);
    ledger_layout->addLayout(paging);
    tabs->addTab(ledger_page, QStringLiteral("Store credit"));
    m_deals = new DealListModel(this);
    QTableView *deals = record_table(m_deals, QStringLiteral("customerDealsTable"), QStringLiteral("Deals"), tabs);
    tabs->addTab(deals, QStringLiteral("Deals"));
    outer->addWidget(tabs, 1);

    auto *buttons = new QDialogButtonBox(this);
    m_adjust = buttons->addButton(QStringLiteral("Adjust credit…"), QDialogButtonBox::ActionRole);
    m_adjust->setObjectName(QStringLiteral("adjustCreditButton"));
    m_slip = buttons->addButton(QStringLiteral("Credit slip…"), QDialogButtonBox::ActionRole);
    m_slip->setObjectName(QStringLiteral("creditSlipButton"));
    m_export = buttons->addButton(QStringLiteral("Export ledger…"), QDialogButtonBox::ActionRole);
    m_export->setObjectName(QStringLiteral("exportLedgerButton"));
    m_edit = buttons->addButton(QStringLiteral("Edit…"), QDialogButtonBox::ActionRole);
    m_edit->setObjectName(QStringLiteral("editCustomerDetailsButton"));
    QPushButton *close = buttons->addButton(QDialogButtonBox::Close);
    close->setObjectName(QStringLiteral("closeCustomerButton"));
    outer->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Every page step triggers a fresh backend read of the customer, the ledger page and the
    // deals.
    connect(m_pages, &PageSteps::page_changed, this, &CustomerDetailsDialog::reload);
    connect(m_adjust, &QPushButton::clicked, this, [this] {
        // Only an adjustment that adjust_credit reports as done moves back to the first page and
        // reads again; a cancelled or failed one changes nothing.
        if (m_flows.adjust_credit(m_customer)) {
            m_pages->set_page(1);
            reload();
        }
    });
    connect(m_slip, &QPushButton::clicked, this, [this] { m_flows.credit_slip(m_customer); });
    connect(m_export, &QPushButton::clicked, this, [this] { m_flows.export_ledger(m_customer); });
    connect(m_edit, &QPushButton::clicked, this, [this] {
        // A nullopt from edit leaves the dialog as it was; otherwise the dialog's copy is replaced
        // and the labels are redrawn without a backend read.
        if (const std::optional<Customer> changed = m_flows.edit(m_customer)) {
            m_customer = *changed;
            show_customer();
        }
    });
    // The deal id comes from the model's row, not from the text in a cell.
    connect(deals, &QTableView::doubleClicked, this,
            [this](const QModelIndex &index) { emit deal_opened(m_deals->deal_at(index).id); });

    // show_customer runs first so the labels show the customer that was passed in, even when
    // reload fails and returns early.
    show_customer();
    reload();
}

void CustomerDetailsDialog::show_customer()
{
    const Customer &c = m_customer;
    setWindowTitle(QStringLiteral("Customer – %1").arg(c.name));
    m_name->setText(c.name);
    QStringList contact;
    // Phone and e-mail are joined with " · " when both are present; with neither, a placeholder
    // text is shown instead.
    if (c.phone)
        contact << *c.phone;
    if (c.email)
        contact << *c.email;
    m_contact->setText(contact.isEmpty() ? QStringLiteral("No phone or e-mail") : contact.join(QStringLiteral(" · ")));
    // Three cases: not a member; a member with a date, shown in ISO form such as "Member since
    // 2020-03-01"; a member without a date.
    m_member->setText(!c.member ? QStringLiteral("Not a member")
                      : c.member_since ? QStringLiteral("Member since %1").arg(c.member_since->toString(Qt::ISODate))
                                       : QStringLiteral("Member"));
    m_balance->setText(signed_money(c.balance));
    m_balance->setAccessibleName(QStringLiteral("Store credit %1").arg(signed_money(c.balance)));
}

void CustomerDetailsDialog::reload()
{
    struct Read {
        Customer customer;
        LedgerPage ledger;
        DealPage deals;
    };
    Read read;
    try {
        // All three reads run in one call_backend. A BackendError from any of them is logged and
        // reported, and the method returns with m_customer and both models unchanged.
        read = call_backend(m_ctx.runner, [&] {
            Read r{m_ctx.backend.get_customer(m_customer.id), m_ctx.backend.customer_ledger(m_customer.id, m_pages->page(), kPerPage),
                   {}};
            DealQuery q;
            q.customer_id = m_customer.id;
            // Only the first 200 deals are fetched, so only those appear in the deals tab and in
            // the deal-number map built below.
            q.per_page = 200;
            r.deals = m_ctx.backend.search_deals(q);
            return r;
        });
    } catch (const BackendError &e) {
        log_line(QStringLiteral("[ERROR] customer not loaded: ") + e.text);
        report_backend_error(m_ctx.prompter, this, e, QStringLiteral("Could not read the customer:"));
        return;
    }
    m_customer = read.customer;
    // When show rejects this total, the read is repeated with the page m_pages now gives. This
    // pass then stops without touching the models.
    if (!m_pages->show(read.ledger.total)) {
        reload();
        return;
    }
    // Maps each fetched deal id to its display number for the ledger model. A deal outside the 200
    // fetched has no entry in this map.
    QHash<QString, QString> numbers;
    for (const JournalDeal &d : read.deals.items)
        numbers.insert(d.id, deal_number_text(d.number));
    m_ledger->set_entries(read.ledger.items, numbers);
    m_deals->set_deals(read.deals.items);
    // The labels are redrawn from the freshly read customer, so the balance matches the ledger
    // that was just loaded.
    show_customer();
}

} // namespace torva
