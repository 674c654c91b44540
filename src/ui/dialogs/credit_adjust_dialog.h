#pragma once

#include "core/customer_records.h"

#include <QDialog>

class QDoubleSpinBox;
class QLineEdit;
class QPushButton;

namespace torva {

// "Adjust Credit": an amount to add (or, negative, to take away) and the
// reason, which the ledger keeps. OK waits for a non-zero amount and a reason.
class CreditAdjustDialog : public QDialog {
    Q_OBJECT
public:
    explicit CreditAdjustDialog(const Customer &customer, QWidget *parent = nullptr);

    double amount() const;
    QString reason() const;

    QDoubleSpinBox *amount_spin() const { return m_amount; }
    QLineEdit *reason_edit() const { return m_reason; }
    QPushButton *ok_button() const { return m_ok; }

private:
    void check();

    QDoubleSpinBox *m_amount = nullptr;
    QLineEdit *m_reason = nullptr;
    QPushButton *m_ok = nullptr;
};

} // namespace torva
