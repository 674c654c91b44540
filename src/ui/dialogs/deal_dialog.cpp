#include "ui/dialogs/deal_dialog.h"

#include "ui/models/deal_list_model.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace torva {

QString journal_line_detail(const JournalLine &line)
{
    if (line.line_kind == LineKind::Psa && line.psa_grade)
        return QStringLiteral("PSA %1").arg(*line.psa_grade);
    if (line.line_kind == LineKind::Variant && line.variant_name)
        return *line.variant_name;
    return QString();
}

namespace {

QTableWidget *make_table(const QStringList &headers, const QString &object_name, QWidget *parent)
{
    auto *table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setObjectName(object_name);
    table->setHorizontalHeaderLabels(headers);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    return table;
}

void put(QTableWidget *table, int row, int column, const QString &text, bool number = false)
{
    auto *item = new QTableWidgetItem(text);
    if (number)
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    table->setItem(row, column, item);
}

QString when(const QDateTime &utc)
{
    return QLocale().toString(utc.toLocalTime(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

} // namespace

DealDialog::DealDialog(const JournalDeal &deal, const QList<JournalDeal> &returns, QWidget *parent)
    : QDialog(parent), m_deal(deal)
{
    setObjectName(QStringLiteral("dealDialog"));
    setWindowTitle(QStringLiteral("%1 \u2013 %2").arg(deal_number_text(deal.number), deal_kind_text(deal)));
    auto *layout = new QVBoxLayout(this);

    auto *form = new QFormLayout;
    auto add = [&](const QString &caption, const QString &value, const QString &name) {
        auto *label = new QLabel(value, this);
        label->setObjectName(name);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(caption, label);
    };
    add(QStringLiteral("Deal:"), deal_number_text(deal.number), QStringLiteral("dealNumber"));
    add(QStringLiteral("Kind:"), deal_kind_text(deal), QStringLiteral("dealKind"));
    add(QStringLiteral("When:"), when(deal.ts), QStringLiteral("dealTime"));
    add(QStringLiteral("Counter:"), deal.device_name.isEmpty() ? QStringLiteral("\u2013") : deal.device_name,
        QStringLiteral("dealDevice"));
    if (!deal.user_email.isEmpty())
        add(QStringLiteral("Signed in:"), deal.user_email, QStringLiteral("dealAccount"));
    add(QStringLiteral("Rate:"), deal.rate_label, QStringLiteral("dealRate"));
    add(QStringLiteral("List total:"), signed_money(deal.total_price), QStringLiteral("dealTotal"));
    add(deal.is_return() ? QStringLiteral("Refunded:") : QStringLiteral("Amount:"), signed_money(deal.final_amount),
        QStringLiteral("dealAmount"));
    layout->addLayout(form);

    const QStringList headers{QStringLiteral("Card"),     QStringLiteral("Set / No."), QStringLiteral("Grade / variant"),
                              QStringLiteral("Condition"), QStringLiteral("Qty"),      QStringLiteral("Returned"),
                              QStringLiteral("Unit"),      QStringLiteral("Line")};
    m_lines = make_table(headers, QStringLiteral("dealLines"), this);
    m_lines->setAccessibleName(QStringLiteral("Lines of %1").arg(deal_number_text(deal.number)));
    m_lines->setRowCount(static_cast<int>(deal.lines.size()));
    int row = 0;
    for (const JournalLine &l : deal.lines) {
        QString where = l.set_id.value_or(QString());
        if (l.card_number && !l.card_number->isEmpty())
            where += QStringLiteral(" #") + *l.card_number;
        put(m_lines, row, 0, l.name);
        put(m_lines, row, 1, where.trimmed());
        put(m_lines, row, 2, journal_line_detail(l));
        put(m_lines, row, 3, deal.is_return() && !l.restock ? QStringLiteral("%1, written off").arg(l.condition) : l.condition);
        put(m_lines, row, 4, QString::number(l.quantity), true);
        put(m_lines, row, 5, deal.is_return() ? QString() : QString::number(l.returned_quantity), true);
        put(m_lines, row, 6, signed_money(l.unit_price), true);
        put(m_lines, row, 7, signed_money(l.line_price), true);
        ++row;
    }
    layout->addWidget(m_lines, 1);

    if (!deal.is_return()) {
        auto *group = new QGroupBox(QStringLiteral("Returns from this deal"), this);
        auto *group_layout = new QVBoxLayout(group);
        m_returns = make_table({QStringLiteral("Return"), QStringLiteral("When"), QStringLiteral("Counter"),
                                QStringLiteral("Refunded")},
                               QStringLiteral("dealReturns"), group);
        m_returns->setAccessibleName(QStringLiteral("Returns from %1").arg(deal_number_text(deal.number)));
        m_returns->setRowCount(static_cast<int>(returns.size()));
        row = 0;
        for (const JournalDeal &r : returns) {
            put(m_returns, row, 0, deal_number_text(r.number));
            put(m_returns, row, 1, when(r.ts));
            put(m_returns, row, 2, r.device_name);
            put(m_returns, row, 3, signed_money(r.final_amount), true);
            ++row;
        }
        if (returns.isEmpty())
            group->setTitle(QStringLiteral("Returns from this deal: none"));
        // The rows are the returns given, in order.
        connect(m_returns, &QTableWidget::cellDoubleClicked, this,
                [this, returns](int r, int) { emit deal_requested(returns.at(r).id); });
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
    bool anything_left = false;
    for (const JournalLine &l : deal.lines)
        anything_left = anything_left || l.returnable() > 0;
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
    m_lines->resizeRowsToContents();
    resize(860, 560);
}

} // namespace torva
