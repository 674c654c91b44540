/*
 * Shows one table row per StickerPriceRow, in the given order: an Apply check, the variant name,
 * the found price as text, and a sticker spin box as the cell widget. Rows with a found price
 * start checked, with the spin enabled and set to that price; rows without one start unchecked and
 * disabled. The buttons toggle every check or copy the shown current price into the spins of
 * checked rows. get_results reads every row back, checked or not, and pairs each with the name
 * kept in m_names.
 */
#include "ui/dialogs/sticker_price_picker_dialog.h"

#include <QAbstractItemView>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace torva {

namespace {
// Column indexes shared by construction and the readers; sticker_box and get_results expect the
// spin box in StickerCol.
enum Column { ApplyCol = 0, NameCol = 1, CurrentCol = 2, StickerCol = 3 };
} // namespace

StickerPricePickerDialog::StickerPricePickerDialog(QWidget *parent, const QList<StickerPriceRow> &rows)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("stickerPricePickerDialog"));
    setWindowTitle(QStringLiteral("Update Sticker Prices (Variants)"));
    resize(650, 420);

    auto *layout = new QVBoxLayout(this);
    m_table = new QTableWidget(static_cast<int>(rows.size()), 4, this);
    m_table->setObjectName(QStringLiteral("variantPriceTable"));
    m_table->setAccessibleName(QStringLiteral("Variant sticker prices"));
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("Apply"), QStringLiteral("Variant"), QStringLiteral("New Current"),
         QStringLiteral("New Sticker")});
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // None of the items here carries ItemIsEditable, so these triggers start no text edit. The
    // Apply check toggles through its user-checkable flag instead.
    m_table->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked);
    m_table->verticalHeader()->setVisible(false);

    for (int r = 0; r < rows.size(); ++r) {
        const StickerPriceRow &row = rows.at(r);
        // Names are kept by row index, and get_results takes each name from here rather than from
        // the name item.
        m_names.append(row.name);

        auto *apply = new QTableWidgetItem;
        apply->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        apply->setCheckState(row.new_current ? Qt::Checked : Qt::Unchecked);
        apply->setData(Qt::AccessibleTextRole, QStringLiteral("Apply %1").arg(row.name));
        m_table->setItem(r, ApplyCol, apply);

        auto *name = new QTableWidgetItem(row.name);
        name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        m_table->setItem(r, NameCol, name);

        auto *current = new QTableWidgetItem(
            row.new_current ? QStringLiteral("$") + QString::number(*row.new_current, 'f', 2) : QStringLiteral("—"));
        current->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        m_table->setItem(r, CurrentCol, current);

        auto *spin = new QDoubleSpinBox(m_table);
        spin->setObjectName(QStringLiteral("stickerSpin%1").arg(r));
        spin->setAccessibleName(QStringLiteral("New sticker for %1").arg(row.name));
        spin->setDecimals(2);
        spin->setRange(0.0, 1000000.00);
        // Start value: the found price, else the old sticker when it is non-zero, else 0. With no
        // found price and an old sticker of 4.00, the spin shows 4.00 but stays disabled.
        double start = 0.0;
        if (row.new_current)
            start = *row.new_current;
        else if (row.current_sticker && *row.current_sticker != 0.0)
            start = *row.current_sticker;
        spin->setValue(start);
        // Only rows with a found price can be edited. A disabled spin still reports its value to
        // get_results.
        spin->setEnabled(row.new_current.has_value());
        m_table->setCellWidget(r, StickerCol, spin);
    }
    m_table->resizeColumnsToContents();
    layout->addWidget(m_table, 1);

    auto *buttons = new QHBoxLayout;
    auto *all = new QPushButton(QStringLiteral("Select all"), this);
    all->setObjectName(QStringLiteral("selectAllButton"));
    auto *none = new QPushButton(QStringLiteral("Select none"), this);
    none->setObjectName(QStringLiteral("selectNoneButton"));
    auto *copy = new QPushButton(QStringLiteral("Set sticker = new current (selected)"), this);
    copy->setObjectName(QStringLiteral("setStickerButton"));
    auto *ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // Enter in the dialog does not press these; only OK is the default button.
    for (QPushButton *b : {all, none, copy})
        b->setAutoDefault(false);
    buttons->addWidget(all);
    buttons->addWidget(none);
    buttons->addWidget(copy);
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    connect(all, &QPushButton::clicked, this, &StickerPricePickerDialog::select_all);
    connect(none, &QPushButton::clicked, this, &StickerPricePickerDialog::select_none);
    connect(copy, &QPushButton::clicked, this, &StickerPricePickerDialog::set_sticker_to_new_current);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

QDoubleSpinBox *StickerPricePickerDialog::sticker_box(int row) const
{
    return qobject_cast<QDoubleSpinBox *>(m_table->cellWidget(row, StickerCol));
}

void StickerPricePickerDialog::set_all_checked(bool checked)
{
    for (int r = 0; r < m_table->rowCount(); ++r)
        m_table->item(r, ApplyCol)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void StickerPricePickerDialog::select_all()
{
    set_all_checked(true);
}

void StickerPricePickerDialog::select_none()
{
    set_all_checked(false);
}

void StickerPricePickerDialog::set_sticker_to_new_current()
{
    for (int r = 0; r < m_table->rowCount(); ++r) {
        if (m_table->item(r, ApplyCol)->checkState() != Qt::Checked)
            continue;
        QString text = m_table->item(r, CurrentCol)->text();
        text.remove(QLatin1Char('$'));
        bool ok = false;
        const double value = text.trimmed().toDouble(&ok);
        if (ok)
            sticker_box(r)->setValue(value);
    }
}

QList<StickerPriceChoice> StickerPricePickerDialog::get_results() const
{
    QList<StickerPriceChoice> out;
    for (int r = 0; r < m_table->rowCount(); ++r) {
        StickerPriceChoice choice;
        // value(r) gives an empty string for an index out of range. Names and rows are added in
        // the same loop, so their indexes match.
        choice.name = m_names.value(r);
        choice.apply = m_table->item(r, ApplyCol)->checkState() == Qt::Checked;
        // Reported for unchecked rows too; callers decide by the apply flag.
        choice.new_sticker = sticker_box(r)->value();
        out.append(choice);
    }
    return out;
}

} // namespace torva
