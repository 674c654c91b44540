#pragma once

#include "services/deal_journal.h"
#include "ui/flows/flow_context.h"

#include <QWidget>

class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace torva {

class DealListModel;

// The deal journal on the Session tab: today's deals, or a search by
// number, card name or amount within dates. A scanned or typed receipt
// number opens its deal at once.
class DealsPanel : public QWidget {
    Q_OBJECT
public:
    explicit DealsPanel(const FlowContext &context, QWidget *parent = nullptr);

    // Reads the current search again (keeps the page when it still exists).
    void reload();
    // Back to today's deals, first page.
    void show_today();

    DealListModel *model() const { return m_model; }
    QTableView *table() const { return m_table; }
    QLineEdit *search_edit() const { return m_search; }
    QDateEdit *from_edit() const { return m_from; }
    QDateEdit *to_edit() const { return m_to; }
    QLabel *page_label() const { return m_page_label; }

    static constexpr int kPerPage = 50;

signals:
    // The user opened a deal (double-click, "Open…", or its number entered).
    void deal_opened(const QString &deal_id);

private:
    void search_from_first_page();
    void go_to(int page);
    void open_current();
    DealQuery query() const;

    FlowContext m_ctx;
    DealListModel *m_model = nullptr;
    QTableView *m_table = nullptr;
    QLineEdit *m_search = nullptr;
    QDateEdit *m_from = nullptr;
    QDateEdit *m_to = nullptr;
    QLabel *m_page_label = nullptr;
    QPushButton *m_prev = nullptr;
    QPushButton *m_next = nullptr;
    int m_page = 1;
    qint64 m_total = 0;
};

} // namespace torva
