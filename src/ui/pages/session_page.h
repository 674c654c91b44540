#pragma once

#include <QWidget>

class QTableWidget;

namespace torva {

// The Session tab: the session's transactions and the lines of the selected one.
class SessionPage : public QWidget {
    Q_OBJECT
public:
    explicit SessionPage(bool server_mode, QWidget *parent = nullptr);

    QTableWidget *transactions_table() const { return m_transactions; }
    QTableWidget *details_table() const { return m_details; }

private:
    QTableWidget *m_transactions = nullptr;
    QTableWidget *m_details = nullptr;
};

} // namespace torva
