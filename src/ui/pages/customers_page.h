#pragma once

#include "core/customer_records.h"
#include "ui/flows/flow_context.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QTableView;
class QTimer;

namespace torva {

class CustomerFlows;
class CustomerListModel;
class PageSteps;
class Settings;

// The Customers tab: a search as you type over names, phones and e-mails,
// the customers found a page at a time, and their records.
class CustomersPage : public QWidget {
    Q_OBJECT
public:
    CustomersPage(const FlowContext &context, const Settings &settings, QWidget *parent = nullptr);

    // Reads the current search again (keeps the page when it still exists).
    void reload();
    // Searches now rather than after the typing pause.
    void search_now();
    // The customer's window, until closed.
    void open_customer(const Customer &customer);

    CustomerFlows &flows() const { return *m_flows; }
    CustomerListModel *model() const { return m_model; }
    QTableView *table() const { return m_table; }
    QLineEdit *search_edit() const { return m_search; }
    QTimer *search_timer() const { return m_timer; }
    QLabel *page_label() const;

    static constexpr int kPerPage = 50;

signals:
    // The user opened a deal from a customer's window.
    void deal_opened(const QString &deal_id);

private:
    std::optional<Customer> current() const;
    // Shows the customer's row when it is on the page.
    void select(const QString &id);

    FlowContext m_ctx;
    CustomerFlows *m_flows = nullptr;
    CustomerListModel *m_model = nullptr;
    QTableView *m_table = nullptr;
    QLineEdit *m_search = nullptr;
    QTimer *m_timer = nullptr;
    PageSteps *m_pages = nullptr;
};

} // namespace torva
