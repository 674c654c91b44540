/*
 * Builds a table with one row per deal line that still has copies to return, each row holding a
 * spin box capped at what is left and a written-off box. m_rows maps each table row back to its
 * index in m_deal.lines, and m_quantities and m_written_off run parallel to it. Every spin change
 * reruns update_total, which rebuilds chosen() to enable Return and show the list value. chosen
 * and chosen_total read the widgets when they are called, so they report whatever the dialog shows
 * at that moment.
 */
#include "ui/dialogs/return_dialog.h"

#include "ui/dialogs/deal_dialog.h"
#include "ui/models/deal_list_model.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace torva {

ReturnDialog::ReturnDialog(const JournalDeal &deal, QWidget *parent) : QDialog(parent), m_deal(deal)
{
    setObjectName(QStringLiteral("returnDialog"));
    setWindowTitle(QStringLiteral("Return items \u2013 %1").arg(deal_number_text(deal.number)));
    auto *layout = new QVBoxLayout(this);
    const bool sale = deal.mode == DealMode::Sell;
    layout->addWidget(new QLabel(
        sale ? QStringLiteral("Choose what the customer brings back. Returned cards go back into stock unless you "
                              "mark them written off (damaged, or not the card sold).")
             : QStringLiteral("Choose what goes back to the customer. The cards leave stock."),
        this));

    m_table = new QTableWidget(0, 5, this);
    m_table->setObjectName(QStringLiteral("returnLines"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Card"), QStringLiteral("Grade / variant"),
                                        QStringLiteral("Left"), QStringLiteral("Return"),
                                        QStringLiteral("Written off")});
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Lines with nothing left are skipped, so table rows and line indexes differ. m_rows,
    // m_quantities and m_written_off each gain one entry per inserted row, in the same order, and
    // chosen and chosen_total rely on that.
    for (int i = 0; i < deal.lines.size(); ++i) {
        const JournalLine &l = deal.lines.at(i);
        if (l.returnable() <= 0)
            continue;
        const int row = m_table->rowCount();
        m_table->insertRow(row);
        m_rows.append(i);
        m_table->setItem(row, 0, new QTableWidgetItem(l.name));
        m_table->setItem(row, 1, new QTableWidgetItem(journal_line_detail(l)));
        auto *left = new QTableWidgetItem(QString::number(l.returnable()));
        left->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        m_table->setItem(row, 2, left);
        auto *qty = new QSpinBox(m_table);
        qty->setRange(0, l.returnable());
        qty->setAccessibleName(QStringLiteral("Copies of %1 to return").arg(l.name));
        // valueChanged fires on every step, so the Return button and the total label follow each
        // change.
        connect(qty, &QSpinBox::valueChanged, this, &ReturnDialog::update_total);
        m_table->setCellWidget(row, 3, qty);
        m_quantities.append(qty);
        auto *off = new QCheckBox(m_table);
        off->setAccessibleName(QStringLiteral("%1 written off").arg(l.name));
        // A purchase going back leaves stock; there is nothing to write off.
        off->setEnabled(sale && l.line_kind != LineKind::Custom);
        m_table->setCellWidget(row, 4, off);
        m_written_off.append(off);
    }
    layout->addWidget(m_table, 1);

    m_total = new QLabel(this);
    m_total->setObjectName(QStringLiteral("returnTotal"));
    layout->addWidget(m_total);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setText(QStringLiteral("Return"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Called once by hand so that Return starts disabled and the label reads "Nothing chosen yet."
    // before any box is touched.
    update_total();
    resize(640, 380);
}

void ReturnDialog::choose_everything()
{
    for (QSpinBox *box : std::as_const(m_quantities))
        box->setValue(box->maximum());
}

QList<ReturnLineRequest> ReturnDialog::chosen() const
{
    QList<ReturnLineRequest> out;
    for (int row = 0; row < m_rows.size(); ++row) {
        const int qty = m_quantities.at(row)->value();
        if (qty > 0)
            out.append({m_deal.lines.at(m_rows.at(row)).line_id, qty, !m_written_off.at(row)->isChecked()});
    }
    return out;
}

double ReturnDialog::chosen_total() const
{
    double total = 0.0;
    for (int row = 0; row < m_rows.size(); ++row) {
        const JournalLine &l = m_deal.lines.at(m_rows.at(row));
        // The line's price is split per copy: a line of 3 priced 30.00 with 2 chosen adds 30.00 ×
        // 2 / 3 = 20.00. max(quantity, 1) keeps a zero quantity from dividing by zero.
        total += l.line_price * m_quantities.at(row)->value() / std::max(l.quantity, 1);
    }
    return total;
}

void ReturnDialog::update_total()
{
    const QList<ReturnLineRequest> lines = chosen();
    // Return is enabled only while at least one spin box is above zero.
    m_ok->setEnabled(!lines.isEmpty());
    m_total->setText(lines.isEmpty() ? QStringLiteral("Nothing chosen yet.")
                                     : QStringLiteral("List value returned: %1 (the deal's rate applies)")
                                           .arg(signed_money(chosen_total())));
}

} // namespace torva
