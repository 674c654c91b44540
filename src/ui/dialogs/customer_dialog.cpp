/*
 * Implements the add/edit customer form. The form is prefilled from an existing customer's draft,
 * or from a bare name for a new one. problem() is the single validation rule. check() runs it
 * whenever the name or e-mail changes, to enable OK and show the message, and the OK handler runs
 * it again before accepting. draft() reads the widgets back into a CustomerDraft. No backend is
 * involved.
 */
#include "ui/dialogs/customer_dialog.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace torva {

namespace {

// Trims the text and turns an empty result into nullopt. For example, "  " gives nullopt and " 555
// " gives "555".
std::optional<QString> optional_text(const QString &text)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

// The edit starts with the value, or empty when the value is absent, and gets both an object name
// and an accessible name.
QLineEdit *line_edit(QWidget *parent, const QString &object_name, const QString &accessible,
                     const std::optional<QString> &value)
{
    auto *edit = new QLineEdit(value.value_or(QString()), parent);
    edit->setObjectName(object_name);
    edit->setAccessibleName(accessible);
    return edit;
}

} // namespace

bool plausible_email(const QString &text)
{
    static const QRegularExpression shape(QStringLiteral("^[^@\\s]+@[^@\\s.]+(\\.[^@\\s.]+)+$"));
    return shape.match(text).hasMatch();
}

CustomerDialog::CustomerDialog(const std::optional<Customer> &customer, QWidget *parent, const QString &name)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("customerDialog"));
    setWindowTitle(customer ? QStringLiteral("Edit Customer") : QStringLiteral("Add Customer"));
    setModal(true);
    resize(440, 360);
    // A new customer starts from the trimmed name alone, with no contact details, no membership
    // and no notes.
    const CustomerDraft start = customer ? customer->draft() : CustomerDraft{name.trimmed(), {}, {}, false, {}, {}};

    auto *outer = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    m_name = line_edit(this, QStringLiteral("customerNameEdit"), QStringLiteral("Name"), start.name);
    m_phone = line_edit(this, QStringLiteral("customerPhoneEdit"), QStringLiteral("Phone"), start.phone);
    m_email = line_edit(this, QStringLiteral("customerEmailEdit"), QStringLiteral("E-mail"), start.email);
    m_member = new QCheckBox(QStringLiteral("Member"), this);
    m_member->setObjectName(QStringLiteral("customerMemberCheck"));
    m_member->setChecked(start.member);
    // Without a stored date the edit shows today. It is enabled only for a member, and the toggled
    // connection below keeps it in step with the check box.
    m_since = new QDateEdit(start.member_since.value_or(QDate::currentDate()), this);
    m_since->setObjectName(QStringLiteral("customerMemberSinceEdit"));
    m_since->setAccessibleName(QStringLiteral("Member since"));
    m_since->setCalendarPopup(true);
    m_since->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    m_since->setEnabled(start.member);
    m_notes = new QPlainTextEdit(start.notes.value_or(QString()), this);
    m_notes->setObjectName(QStringLiteral("customerNotesEdit"));
    m_notes->setAccessibleName(QStringLiteral("Notes"));
    // Tab moves the focus on instead of typing a tab character into the notes.
    m_notes->setTabChangesFocus(true);
    form->addRow(QStringLiteral("&Name *"), m_name);
    form->addRow(QStringLiteral("&Phone"), m_phone);
    form->addRow(QStringLiteral("&E-mail"), m_email);
    form->addRow(QString(), m_member);
    form->addRow(QStringLiteral("Member &since"), m_since);
    form->addRow(QStringLiteral("N&otes"), m_notes);
    outer->addLayout(form);

    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("customerProblemLabel"));
    m_problem->setWordWrap(true);
    outer->addWidget(m_problem);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(QStringLiteral("customerOkButton"));
    outer->addWidget(buttons);

    // OK accepts only when problem() is empty, so the form cannot be accepted while invalid, even
    // if the button's enabled state is out of date.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (problem().isEmpty())
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_member, &QCheckBox::toggled, m_since, &QWidget::setEnabled);
    // Only the name and the e-mail affect problem(), so only their edits rerun check.
    connect(m_name, &QLineEdit::textChanged, this, &CustomerDialog::check);
    connect(m_email, &QLineEdit::textChanged, this, &CustomerDialog::check);
    // Sets OK and the message for the starting values; an empty name starts with OK disabled.
    check();
}

QString CustomerDialog::problem() const
{
    // The name is tested first, so a blank name is reported even when the e-mail is also wrong.
    if (m_name->text().trimmed().isEmpty())
        return QStringLiteral("Enter the customer's name.");
    const QString email = m_email->text().trimmed();
    if (!email.isEmpty() && !plausible_email(email))
        return QStringLiteral("The e-mail address does not look right (name@example.com).");
    return {};
}

void CustomerDialog::check()
{
    const QString text = problem();
    m_ok->setEnabled(text.isEmpty());
    // The blank name is plain from the disabled OK; a bad address needs saying.
    m_problem->setText(m_name->text().trimmed().isEmpty() ? QString() : text);
}

CustomerDraft CustomerDialog::draft() const
{
    CustomerDraft d;
    d.name = m_name->text().trimmed();
    d.phone = optional_text(m_phone->text());
    d.email = optional_text(m_email->text());
    d.member = m_member->isChecked();
    // member_since stays absent for a non-member, whatever date the disabled edit holds.
    if (d.member)
        d.member_since = m_since->date();
    d.notes = optional_text(m_notes->toPlainText());
    return d;
}

} // namespace torva
