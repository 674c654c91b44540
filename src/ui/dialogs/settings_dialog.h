#pragma once

#include "core/settings.h"

#include <QDialog>
#include <QPair>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;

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

    // Writes the receipt rows into `settings`: "receipt_shop_name",
    // "receipt_shop_address", "receipt_footer", "receipt_layout" and
    // "receipt_offer".
    void store_receipt_settings(Settings &settings) const;

private:
    QLineEdit *m_email = nullptr;
    QLineEdit *m_device = nullptr;
    QComboBox *m_view_mode = nullptr;
    QComboBox *m_theme = nullptr;
    QLineEdit *m_shop_name = nullptr;
    QPlainTextEdit *m_shop_address = nullptr;
    QPlainTextEdit *m_footer = nullptr;
    QComboBox *m_receipt_layout = nullptr;
    QComboBox *m_receipt_offer = nullptr;
};

} // namespace torva
