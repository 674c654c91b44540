#pragma once

#include "core/customer_records.h"
#include "ui/flows/flow_context.h"

#include <QDialog>

#include <optional>

class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace torva {

class CustomerListModel;

// A small search for one customer (the other side of a merge): type, pick,
// OK. `excluded` (the customer the pick is for) is not offered.
class CustomerPickDialog : public QDialog {
    Q_OBJECT
public:
    CustomerPickDialog(const FlowContext &context, const QString &title, const QString &excluded,
                       QWidget *parent = nullptr);

    std::optional<Customer> chosen() const;

    QLineEdit *search_edit() const { return m_search; }
    QTableView *table() const { return m_table; }
    CustomerListModel *model() const { return m_model; }
    // Searches now rather than after the typing pause.
    void search_now();

private:
    FlowContext m_ctx;
    QString m_excluded;
    QLineEdit *m_search = nullptr;
    QTableView *m_table = nullptr;
    CustomerListModel *m_model = nullptr;
    QTimer *m_timer = nullptr;
    QPushButton *m_ok = nullptr;
};

} // namespace torva
