#pragma once

#include "core/session_records.h"

#include <QList>
#include <QWidget>
#include <utility>

class QLabel;
class QPushButton;
class QTableWidget;

namespace torva {

// The Session tab: the session's transactions and the lines of the selected one.
class SessionPage : public QWidget {
    Q_OBJECT
public:
    explicit SessionPage(bool server_mode, QWidget *parent = nullptr);

    QTableWidget *transactions_table() const { return m_transactions; }
    QTableWidget *details_table() const { return m_details; }

    // Server mode: the shop's shared session, fixed when the page is built.
    const bool shared;
    // The session's transactions, oldest first.
    QList<SessionTransaction> _sessions;

    // Appends a committed deal, adds its row, selects it and shows its lines.
    void add_transaction(const SessionTransaction &record);
    // Fills the details table from record `index`; empties it when there is none.
    void show_session_details(int index);
    // (total sales, total purchases): final amounts of the "Sell" and "Buy" records.
    std::pair<double, double> get_summary_totals() const;
    // The transaction part of the summary e-mail.
    QString build_detailed_report() const;

    // ---- server mode
    // Shows the shared session as loaded: header, transactions in the
    // server's order; the selected one stays selected while it is listed.
    void load_shared(const SharedSessionState &state);
    QString shared_session_id;
    QLabel *header_label() const { return m_header; }
    QPushButton *end_button() const { return m_end; }

signals:
    void refresh_requested();
    void end_requested();

private:
    void append_transaction_row(const SessionTransaction &record);
    void on_selection_changed();

    QLabel *m_header = nullptr;
    QPushButton *m_refresh = nullptr;
    QPushButton *m_end = nullptr;
    QTableWidget *m_transactions = nullptr;
    QTableWidget *m_details = nullptr;
};

} // namespace torva
