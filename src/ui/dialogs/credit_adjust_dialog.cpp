/*
 * Collects one signed change to a customer's store credit together with a reason, showing the
 * balance taken from the Customer passed in. The dialog itself changes no balance. check() runs
 * once after construction and again after every edit to the amount or reason. It keeps OK enabled
 * only while both inputs are usable. After the dialog is accepted, the caller reads amount() and
 * reason().
 */
#include "ui/dialogs/credit_adjust_dialog.h"

#include "ui/models/deal_list_model.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cmath>

namespace torva {

CreditAdjustDialog::CreditAdjustDialog(const Customer &customer, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("creditAdjustDialog"));
    setWindowTitle(QStringLiteral("Adjust Credit"));
    setModal(true);
    auto *form = new QFormLayout(this);
    form->addRow(new QLabel(QStringLiteral("%1 has %2 of store credit.").arg(customer.name, signed_money(customer.balance)),
                            this));
    m_amount = new QDoubleSpinBox(this);
    m_amount->setObjectName(QStringLiteral("creditAmountSpin"));
    m_amount->setAccessibleName(QStringLiteral("Amount to add; negative to take away"));
    // Negative amounts take credit away; one adjustment is bounded to a million in either
    // direction.
    m_amount->setRange(-1'000'000.0, 1'000'000.0);
    m_amount->setDecimals(2);
    m_amount->setPrefix(QStringLiteral("$"));
    m_reason = new QLineEdit(this);
    m_reason->setObjectName(QStringLiteral("creditReasonEdit"));
    m_reason->setAccessibleName(QStringLiteral("Reason"));
    m_reason->setPlaceholderText(QStringLiteral("Why the credit changes"));
    form->addRow(QStringLiteral("&Amount (+/−)"), m_amount);
    form->addRow(QStringLiteral("&Reason *"), m_reason);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(QStringLiteral("creditOkButton"));
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_amount, &QDoubleSpinBox::valueChanged, this, &CreditAdjustDialog::check);
    connect(m_reason, &QLineEdit::textChanged, this, &CreditAdjustDialog::check);
    // The amount starts at 0 and the reason is empty, so OK begins disabled.
    check();
}

double CreditAdjustDialog::amount() const
{
    return m_amount->value();
}

QString CreditAdjustDialog::reason() const
{
    // Trimmed, so a reason of only spaces counts as empty.
    return m_reason->text().trimmed();
}

void CreditAdjustDialog::check()
{
    // With two decimals the smallest non-zero amount is 0.01, which passes the 0.005 test, while
    // 0.00 fails it. Both conditions must hold at once.
    m_ok->setEnabled(std::abs(amount()) >= 0.005 && !reason().isEmpty());
}

} // namespace torva
