/*
 * A modal form for an ad-hoc item given by name, unit price and quantity. OK and Cancel close the
 * dialog without any check, so an empty name or a zero price is accepted. get_values is read
 * afterward and returns the three fields as one tuple.
 */
#include "ui/dialogs/custom_buy_sell_dialog.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

namespace torva {

CustomBuySellDialog::CustomBuySellDialog(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Add Custom Item"));
    setModal(true);

    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;

    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("customNameEdit"));
    m_name->setAccessibleName(QStringLiteral("Name"));
    form->addRow(QStringLiteral("Name:"), m_name);

    m_price = new QDoubleSpinBox(this);
    m_price->setObjectName(QStringLiteral("customPriceSpin"));
    m_price->setAccessibleName(QStringLiteral("Price"));
    // Prices run from 0 to a million with two decimals; the "$" prefix is display only.
    m_price->setRange(0.0, 1000000.0);
    m_price->setDecimals(2);
    m_price->setPrefix(QStringLiteral("$"));
    m_price->setValue(0.0);
    form->addRow(QStringLiteral("Price:"), m_price);

    m_quantity = new QSpinBox(this);
    m_quantity->setObjectName(QStringLiteral("customQuantitySpin"));
    m_quantity->setAccessibleName(QStringLiteral("Quantity"));
    // Quantity starts at 1 and cannot go below it.
    m_quantity->setRange(1, 1000000);
    m_quantity->setValue(1);
    form->addRow(QStringLiteral("Quantity:"), m_quantity);

    layout->addLayout(form);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

std::tuple<QString, double, int> CustomBuySellDialog::get_values() const
{
    // Tuple order is name, price, quantity; only the name is trimmed.
    return {m_name->text().trimmed(), m_price->value(), m_quantity->value()};
}

} // namespace torva
