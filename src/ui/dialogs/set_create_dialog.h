#pragma once

#include "core/records.h"

#include <QDialog>

#include <optional>

class QCheckBox;
class QDateEdit;
class QLineEdit;
class QSpinBox;

namespace torva {

// The form for one set that imported cards refer to but the inventory lacks.
class SetCreateDialog : public QDialog {
    Q_OBJECT
public:
    struct Defaults {
        std::optional<QString> set_name;
        std::optional<QString> series;
        std::optional<QDate> release_date;
        std::optional<int> total;
        std::optional<int> total_printed;
        std::optional<QString> logo_url;
        std::optional<QString> symbol_url;
    };

    SetCreateDialog(QWidget *parent, const QString &set_id, const Defaults &defaults = {});

    // The set as filled in: texts trimmed (optional ones absent when empty),
    // the date and totals only where their box is ticked.
    Set get_data() const;

    QLineEdit *set_name_edit() const { return m_set_name; }
    QCheckBox *has_release_date() const { return m_has_date; }
    QDateEdit *release_date_edit() const { return m_date; }
    QCheckBox *has_total() const { return m_has_total; }
    QSpinBox *total_edit() const { return m_total; }
    QCheckBox *has_total_printed() const { return m_has_printed; }
    QSpinBox *total_printed_edit() const { return m_printed; }

private:
    QString m_set_id;
    QLineEdit *m_set_name = nullptr;
    QLineEdit *m_series = nullptr;
    QCheckBox *m_has_date = nullptr;
    QDateEdit *m_date = nullptr;
    QCheckBox *m_has_total = nullptr;
    QSpinBox *m_total = nullptr;
    QCheckBox *m_has_printed = nullptr;
    QSpinBox *m_printed = nullptr;
    QLineEdit *m_logo = nullptr;
    QLineEdit *m_symbol = nullptr;
};

} // namespace torva
