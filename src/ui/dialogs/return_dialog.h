#pragma once

#include "services/deal_journal.h"

#include <QDialog>
#include <QList>

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace torva {

// "Return items…": how many of each line of a deal come back (at most what
// is left of it) and which are written off instead of going back into stock.
class ReturnDialog : public QDialog {
    Q_OBJECT
public:
    explicit ReturnDialog(const JournalDeal &deal, QWidget *parent = nullptr);

    // Every line with all of what is left, as "Void deal" takes it.
    void choose_everything();

    // The lines chosen, with a quantity of at least 1.
    QList<ReturnLineRequest> chosen() const;
    // The money that goes back for the lines chosen, before the deal's rate.
    double chosen_total() const;

    QTableWidget *table() const { return m_table; }
    QSpinBox *quantity_box(int row) const { return m_quantities.at(row); }
    QCheckBox *written_off_box(int row) const { return m_written_off.at(row); }
    QPushButton *ok_button() const { return m_ok; }

private:
    void update_total();

    JournalDeal m_deal;
    QTableWidget *m_table = nullptr;
    QList<QSpinBox *> m_quantities;
    QList<QCheckBox *> m_written_off;
    QList<int> m_rows; // line index of each table row
    QLabel *m_total = nullptr;
    QPushButton *m_ok = nullptr;
};

} // namespace torva
