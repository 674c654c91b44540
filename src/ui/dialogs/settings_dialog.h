#pragma once

#include "core/settings.h"

#include <QDialog>
#include <QPair>

class QComboBox;
class QLineEdit;

namespace torva {

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(QWidget *parent, const Settings &settings);

    // Trimmed (e-mail address, device name).
    QPair<QString, QString> get_values() const;
    // "system", "light" or "dark".
    QString get_theme() const;
    QString check_show_mode() const;

    QComboBox *view_mode_combo() const { return m_view_mode; }

private:
    QLineEdit *m_email = nullptr;
    QLineEdit *m_device = nullptr;
    QComboBox *m_view_mode = nullptr;
    QComboBox *m_theme = nullptr;
};

} // namespace torva
