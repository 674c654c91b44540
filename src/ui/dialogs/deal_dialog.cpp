/*
 * Builds a read-only view of one deal: a form of its facts, a table of its lines, and, for a deal
 * that is not itself a return, a short table of the returns made from it. The buttons do no work
 * themselves. They only emit signals carrying the stored copy of the deal, or a return's id on a
 * double-click, and the caller acts on them.
 */
#include "ui/dialogs/deal_dialog.h"

#include "ui/models/deal_list_model.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace torva {

namespace {

// A read-only table of whole rows on `model`, its first column taking the room.
QTableView *make_table(QAbstractItemModel *model, const QString &object_name, QWidget *parent)
{
    auto *table = new QTableView(parent);
    table->setObjectName(object_name);
    // The table takes ownership of the model, so a model created with new is deleted together with
    // its table.
    model->setParent(table);
    table->setModel(model);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    return table;
}

} // namespace

DealDialog::DealDialog(const JournalDeal &deal, const QList<JournalDeal> &returns, QWidget *parent)
    : QDialog(parent), m_deal(deal)
{
    setObjectName(QStringLiteral("dealDialog"));
    // The title joins the deal number and its kind with an en dash.
    setWindowTitle(QStringLiteral("%1 \u2013 %2").arg(deal_number_text(deal.number), deal_kind_text(deal)));
    auto *layout = new QVBoxLayout(this);

    auto *form = new QFormLayout;
    // Each fact becomes a selectable label with an object name, added as a form row.
    auto add = [&](const QString &caption, const QString &value, const QString &name) {
        auto *label = new QLabel(value, this);
        label->setObjectName(name);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(caption, label);
    };
    add(QStringLiteral("Deal:"), deal_number_text(deal.number), QStringLiteral("dealNumber"));
    add(QStringLiteral("Kind:"), deal_kind_text(deal), QStringLiteral("dealKind"));
    add(QStringLiteral("When:"), journal_time_text(deal.ts), QStringLiteral("dealTime"));
    // A deal without a device name shows a dash.
    add(QStringLiteral("Counter:"), deal.device_name.isEmpty() ? QStringLiteral("\u2013") : deal.device_name,
        QStringLiteral("dealDevice"));
    // The "Signed in" row appears only when the deal carries an e-mail.
    if (!deal.user_email.isEmpty())
        add(QStringLiteral("Signed in:"), deal.user_email, QStringLiteral("dealAccount"));
    add(QStringLiteral("Rate:"), deal.rate_label, QStringLiteral("dealRate"));
    add(QStringLiteral("List total:"), signed_money(deal.total_price), QStringLiteral("dealTotal"));
    // The caption says "Refunded" for a return and "Amount" otherwise; the value is the deal's
    // final amount either way.
    add(deal.is_return() ? QStringLiteral("Refunded:") : QStringLiteral("Amount:"), signed_money(deal.final_amount),
        QStringLiteral("dealAmount"));
    layout->addLayout(form);

    m_lines = make_table(new DealLinesModel(deal), QStringLiteral("dealLines"), this);
    m_lines->setAccessibleName(QStringLiteral("Lines of %1").arg(deal_number_text(deal.number)));
    layout->addWidget(m_lines, 1);

    // Only a deal that is not a return gets the returns group; for a return m_returns stays null.
    if (!deal.is_return()) {
        auto *group = new QGroupBox(QStringLiteral("Returns from this deal"), this);
        auto *group_layout = new QVBoxLayout(group);
        // returns_model is captured by pointer below; it lives as long as m_returns, which owns
        // it.
        auto *returns_model = new DealReturnsModel(returns);
        m_returns = make_table(returns_model, QStringLiteral("dealReturns"), group);
        m_returns->setAccessibleName(QStringLiteral("Returns from %1").arg(deal_number_text(deal.number)));
        if (returns.isEmpty())
            group->setTitle(QStringLiteral("Returns from this deal: none"));
        // The row's return, as the model holds it: no id is read back from a cell.
        connect(m_returns, &QAbstractItemView::doubleClicked, this, [this, returns_model](const QModelIndex &index) {
            emit deal_requested(returns_model->return_at(index.row()).id);
        });
        // A few rows are enough; the deal's lines get the room.
        m_returns->setMaximumHeight(m_returns->horizontalHeader()->sizeHint().height()
                                    + 4 * m_returns->verticalHeader()->defaultSectionSize() + 2 * m_returns->frameWidth());
        group_layout->addWidget(m_returns);
        layout->addWidget(group);
    }

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    m_return_button = buttons->addButton(QStringLiteral("Return items\u2026"), QDialogButtonBox::ActionRole);
    m_return_button->setObjectName(QStringLiteral("returnItemsButton"));
    m_void_button = buttons->addButton(QStringLiteral("Void deal"), QDialogButtonBox::ActionRole);
    m_void_button->setObjectName(QStringLiteral("voidDealButton"));
    m_receipt_button = buttons->addButton(QStringLiteral("Receipt\u2026"), QDialogButtonBox::ActionRole);
    m_receipt_button->setObjectName(QStringLiteral("receiptButton"));
    // True as soon as any line still has a returnable quantity above zero.
    bool anything_left = false;
    for (const JournalLine &l : deal.lines)
        anything_left = anything_left || l.returnable() > 0;
    // Return and Void share one condition. When both are disabled, the tooltip names the reason: a
    // return can never be returned, and otherwise nothing is left to return.
    const bool returnable = !deal.is_return() && anything_left;
    m_return_button->setEnabled(returnable);
    m_void_button->setEnabled(returnable);
    const QString why = deal.is_return() ? QStringLiteral("A return cannot be returned.")
                                         : QStringLiteral("Everything of this deal has been returned.");
    if (!returnable) {
        m_return_button->setToolTip(why);
        m_void_button->setToolTip(why);
    }
    connect(m_return_button, &QPushButton::clicked, this, [this] { emit return_items_requested(m_deal); });
    connect(m_void_button, &QPushButton::clicked, this, [this] { emit void_requested(m_deal); });
    connect(m_receipt_button, &QPushButton::clicked, this, [this] { emit receipt_requested(m_deal); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Rows are resized after the table is filled, so wrapped cell text is fully visible.
    m_lines->resizeRowsToContents();
    resize(860, 560);
}

} // namespace torva
