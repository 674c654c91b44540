#include "ui/dialogs/settings_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

namespace torva {

SettingsDialog::SettingsDialog(QWidget *parent, const Settings &settings) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Settings"));
    resize(350, 150);

    auto *outer = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    outer->addLayout(form);

    m_email = new QLineEdit(settings.string(QStringLiteral("email")), this);
    m_email->setObjectName(QStringLiteral("emailEdit"));
    form->addRow(QStringLiteral("Send summary to email:"), m_email);

    m_device = new QLineEdit(settings.string(QStringLiteral("device_name")), this);
    m_device->setObjectName(QStringLiteral("deviceNameEdit"));
    form->addRow(QStringLiteral("Device name:"), m_device);

    m_view_mode = new QComboBox(this);
    m_view_mode->setObjectName(QStringLiteral("viewModeCombo"));
    m_view_mode->addItems({QStringLiteral("Worker"), QStringLiteral("Customer")});
    form->addRow(QStringLiteral("View Mode: "), m_view_mode);

    m_theme = new QComboBox(this);
    m_theme->setObjectName(QStringLiteral("themeCombo"));
    m_theme->addItems({QStringLiteral("System"), QStringLiteral("Light"), QStringLiteral("Dark")});
    const QString stored = settings.string(QStringLiteral("theme"), QStringLiteral("system")).toLower();
    int index = 0;
    for (int i = 0; i < m_theme->count(); ++i)
        if (m_theme->itemText(i).toLower() == stored)
            index = i;
    m_theme->setCurrentIndex(index);
    form->addRow(QStringLiteral("Theme:"), m_theme);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    outer->addWidget(buttons);
}

QPair<QString, QString> SettingsDialog::get_values() const
{
    return {m_email->text().trimmed(), m_device->text().trimmed()};
}

QString SettingsDialog::get_theme() const
{
    const QString label = m_theme->currentText();
    if (label == QLatin1String("Light"))
        return QStringLiteral("light");
    if (label == QLatin1String("Dark"))
        return QStringLiteral("dark");
    return QStringLiteral("system");
}

QString SettingsDialog::check_show_mode() const
{
    return m_view_mode->currentText();
}

} // namespace torva
