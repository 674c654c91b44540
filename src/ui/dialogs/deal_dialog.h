#pragma once

#include "services/deal_journal.h"
#include "ui/models/deal_detail_models.h"

#include <QDialog>
#include <QList>

class QLabel;
class QPushButton;
class QTableView;

namespace torva {

// One stored deal: who, when and where, its lines with what was returned of
// them, and the returns made from it. It shows what it is given and tells
// what the user chose; the caller does the work.
class DealDialog : public QDialog {
    Q_OBJECT
public:
    DealDialog(const JournalDeal &deal, const QList<JournalDeal> &returns, QWidget *parent = nullptr);

    const JournalDeal &deal() const { return m_deal; }
    // The deal's lines, a view on a DealLinesModel.
    QTableView *lines_table() const { return m_lines; }
    // The returns made from the deal, a view on a DealReturnsModel; none
    // for a return.
    QTableView *returns_table() const { return m_returns; }
    QPushButton *return_button() const { return m_return_button; }
    QPushButton *void_button() const { return m_void_button; }
    QPushButton *receipt_button() const { return m_receipt_button; }

signals:
    void return_items_requested(const torva::JournalDeal &deal);
    void void_requested(const torva::JournalDeal &deal);
    void receipt_requested(const torva::JournalDeal &deal);
    // A return listed here was double-clicked.
    void deal_requested(const QString &deal_id);

private:
    JournalDeal m_deal;
    QTableView *m_lines = nullptr;
    QTableView *m_returns = nullptr;
    QPushButton *m_return_button = nullptr;
    QPushButton *m_void_button = nullptr;
    QPushButton *m_receipt_button = nullptr;
};

} // namespace torva
