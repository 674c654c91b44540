#pragma once

#include "core/customer_records.h"

#include <QDialog>

#include <optional>

class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace torva {

// "Add Customer" or "Edit Customer": the form alone, no backend calls, so
// the counter can add a customer in place as the Customers tab does.
class CustomerDialog : public QDialog {
    Q_OBJECT
public:
    // Without `customer` the form is empty (the name may be given, as typed
    // in a search that found nobody).
    explicit CustomerDialog(const std::optional<Customer> &customer = std::nullopt, QWidget *parent = nullptr,
                            const QString &name = QString());

    // The form as filled in: texts trimmed, optional ones absent when empty,
    // "member since" only for a member.
    CustomerDraft draft() const;

    // Empty when the form can be saved, else what is wrong with it.
    QString problem() const;

    QLineEdit *name_edit() const { return m_name; }
    QLineEdit *phone_edit() const { return m_phone; }
    QLineEdit *email_edit() const { return m_email; }
    QCheckBox *member_check() const { return m_member; }
    QDateEdit *member_since_edit() const { return m_since; }
    QPlainTextEdit *notes_edit() const { return m_notes; }
    QPushButton *ok_button() const { return m_ok; }

private:
    void check();

    QLineEdit *m_name = nullptr;
    QLineEdit *m_phone = nullptr;
    QLineEdit *m_email = nullptr;
    QCheckBox *m_member = nullptr;
    QDateEdit *m_since = nullptr;
    QPlainTextEdit *m_notes = nullptr;
    QLabel *m_problem = nullptr;
    QPushButton *m_ok = nullptr;
};

// Whether `text` looks like an e-mail address: one "@" with something
// before it and a dotted domain after it, no spaces.
bool plausible_email(const QString &text);

} // namespace torva
