#pragma once

#include "core/session_records.h"

#include <QWidget>

class QLabel;
class QPushButton;
class QTableView;

namespace torva {

class SessionLinesModel;
class SessionLogModel;

// The Session tab: the session's transactions and the lines of the selected one.
class SessionPage : public QWidget {
    Q_OBJECT
public:
    explicit SessionPage(bool server_mode, QWidget *parent = nullptr);

    QTableView *transactions_table() const { return m_transactions; }
    // The selected transaction's lines, a view on details().
    QTableView *details_table() const { return m_details; }
    SessionLinesModel *details() const { return m_lines; }

    // Server mode: the shop's shared session, fixed when the page is built.
    const bool shared;
    // The session's transactions. A record added here gets its row
    // selected and its lines shown.
    SessionLogModel *log() const { return m_log; }

    // Puts the deal journal's panel under the session's own lists.
    void add_deals_panel(QWidget *panel);

    // The selected transaction's row; -1 for none.
    int selected_row() const;
    // Shows the lines of record `row`; none when there is no such record.
    void show_session_details(int row);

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
    void select_row(int row);
    void on_selection_changed();

    QLabel *m_header = nullptr;
    QPushButton *m_refresh = nullptr;
    QPushButton *m_end = nullptr;
    SessionLogModel *m_log = nullptr;
    QTableView *m_transactions = nullptr;
    SessionLinesModel *m_lines = nullptr;
    QTableView *m_details = nullptr;
};

} // namespace torva
