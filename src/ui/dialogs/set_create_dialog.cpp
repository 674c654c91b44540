/*
 * Builds a modal form for a new set whose id is fixed, pre-filled from Defaults. The release date
 * and both totals sit behind check boxes that enable their field. get_data reads the widgets back
 * into a Set and leaves optional fields empty where their box is unticked or their text is blank.
 * The dialog keeps no other copy of the values, so get_data has to be called while its widgets
 * still exist.
 */
#include "ui/dialogs/set_create_dialog.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

namespace torva {

namespace {

// Upper bound for both total spin boxes; a larger default is clamped by QSpinBox to this.
constexpr int kMaxTotal = 1000000;

// A check box that enables the field beside it; both sit in one form row.
QWidget *optional_row(QWidget *parent, QCheckBox *box, QWidget *field)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(box);
    layout->addWidget(field, 1);
    // The start state is set before connecting, because toggled only reports later changes. When
    // unticked, the field is disabled but keeps its value.
    field->setEnabled(box->isChecked());
    QObject::connect(box, &QCheckBox::toggled, field, &QWidget::setEnabled);
    return row;
}

QSpinBox *total_box(QWidget *parent, const QString &name, std::optional<int> value)
{
    auto *spin = new QSpinBox(parent);
    spin->setRange(0, kMaxTotal);
    // An absent default shows 0. Whether the value counts is decided by the matching check box,
    // not by the number.
    spin->setValue(value.value_or(0));
    spin->setAccessibleName(name);
    return spin;
}

std::optional<QString> optional_text(const QLineEdit *edit)
{
    const QString text = edit->text().trimmed();
    // Whitespace-only text counts as empty, so "  " gives nullopt rather than an empty string.
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

} // namespace

SetCreateDialog::SetCreateDialog(QWidget *parent, const QString &set_id, const Defaults &defaults)
    : QDialog(parent), m_set_id(set_id)
{
    setWindowTitle(QStringLiteral("Create Set"));
    setModal(true);
    resize(520, 260);
    auto *form = new QFormLayout(this);

    // Shown read-only; get_data takes the id from m_set_id, not from this edit.
    auto *id_edit = new QLineEdit(set_id, this);
    id_edit->setReadOnly(true);
    id_edit->setObjectName(QStringLiteral("setIdEdit"));
    form->addRow(QStringLiteral("set_id *"), id_edit);

    m_set_name = new QLineEdit(defaults.set_name.value_or(QString()), this);
    m_set_name->setObjectName(QStringLiteral("setNameEdit"));
    form->addRow(QStringLiteral("set_name *"), m_set_name);
    m_series = new QLineEdit(defaults.series.value_or(QString()), this);
    m_series->setObjectName(QStringLiteral("seriesEdit"));
    form->addRow(QStringLiteral("series"), m_series);

    m_has_date = new QCheckBox(QStringLiteral("Has release date"), this);
    m_has_date->setChecked(defaults.release_date.has_value());
    // Without a default date the picker starts at today. The box is then unticked, so no date is
    // returned unless the user ticks it.
    m_date = new QDateEdit(defaults.release_date.value_or(QDate::currentDate()), this);
    m_date->setCalendarPopup(true);
    m_date->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    m_date->setAccessibleName(QStringLiteral("Release date"));
    form->addRow(QStringLiteral("release_date"), optional_row(this, m_has_date, m_date));

    m_has_total = new QCheckBox(QStringLiteral("Has total"), this);
    m_has_total->setChecked(defaults.total.has_value());
    m_total = total_box(this, QStringLiteral("Total"), defaults.total);
    form->addRow(QStringLiteral("total"), optional_row(this, m_has_total, m_total));

    m_has_printed = new QCheckBox(QStringLiteral("Has printed total"), this);
    m_has_printed->setChecked(defaults.total_printed.has_value());
    m_printed = total_box(this, QStringLiteral("Printed total"), defaults.total_printed);
    form->addRow(QStringLiteral("total_printed"), optional_row(this, m_has_printed, m_printed));

    m_logo = new QLineEdit(defaults.logo_url.value_or(QString()), this);
    form->addRow(QStringLiteral("logo_url"), m_logo);
    m_symbol = new QLineEdit(defaults.symbol_url.value_or(QString()), this);
    form->addRow(QStringLiteral("symbol_url"), m_symbol);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
    m_set_name->setFocus();
}

Set SetCreateDialog::get_data() const
{
    Set set;
    set.set_id = m_set_id;
    // The name is trimmed but never made optional: a blank name comes back as an empty string. The
    // asterisk in the label is not enforced here.
    set.set_name = m_set_name->text().trimmed();
    set.series = optional_text(m_series);
    if (m_has_date->isChecked())
        set.release_date = m_date->date();
    if (m_has_total->isChecked())
        set.total = m_total->value();
    if (m_has_printed->isChecked())
        set.total_printed = m_printed->value();
    set.logo_url = optional_text(m_logo);
    set.symbol_url = optional_text(m_symbol);
    return set;
}

} // namespace torva
