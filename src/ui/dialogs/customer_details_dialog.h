#pragma once

#include "core/customer_records.h"
#include "ui/flows/flow_context.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QTableView;

namespace torva {

class CustomerFlows;
class DealListModel;
class LedgerModel;
class PageSteps;

// One customer: contact, membership, the store credit in large type, the
// ledger newest first a page at a time, and the customer's deals.
class CustomerDetailsDialog : public QDialog {
    Q_OBJECT
public:
    CustomerDetailsDialog(const FlowContext &context, CustomerFlows &flows, const Customer &customer,
                          QWidget *parent = nullptr);

    const Customer &customer() const { return m_customer; }
    // Reads the customer, its ledger page and its deals again.
    void reload();

    LedgerModel *ledger_model() const { return m_ledger; }
    DealListModel *deals_model() const { return m_deals; }
    QLabel *balance_label() const { return m_balance; }
    QPushButton *adjust_button() const { return m_adjust; }
    QPushButton *slip_button() const { return m_slip; }
    QPushButton *export_button() const { return m_export; }
    QPushButton *edit_button() const { return m_edit; }

    static constexpr int kPerPage = 50;

signals:
    // The user opened one of the customer's deals.
    void deal_opened(const QString &deal_id);

private:
    void show_customer();

    FlowContext m_ctx;
    CustomerFlows &m_flows;
    Customer m_customer;
    LedgerModel *m_ledger = nullptr;
    DealListModel *m_deals = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_contact = nullptr;
    QLabel *m_member = nullptr;
    QLabel *m_balance = nullptr;
    PageSteps *m_pages = nullptr;
    QPushButton *m_adjust = nullptr;
    QPushButton *m_slip = nullptr;
    QPushButton *m_export = nullptr;
    QPushButton *m_edit = nullptr;
};

} // namespace torva
