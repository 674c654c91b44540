#pragma once

#include "core/records.h"

#include <QDialog>
#include <QList>
#include <optional>

class QPushButton;
class QTableWidget;

namespace torva {

// The "Created" cell of a hold: UTC "yyyy-MM-dd HH:mm:ss", then "." and six
// digits of microseconds when there are any; empty without a time.
QString format_hold_time(const std::optional<QDateTime> &utc);

// Lists held sessions; the main window reacts to the two action signals
// while the dialog is open.
class HoldPickerDialog : public QDialog {
    Q_OBJECT
public:
    explicit HoldPickerDialog(const QList<HeldSession> &holds, QWidget *parent = nullptr);

    QTableWidget *table() const { return m_table; }
    QPushButton *load_button() const { return m_load_button; }
    QPushButton *delete_button() const { return m_delete_button; }
    QPushButton *close_button() const { return m_close_button; }

    // The identifier of the highlighted row; nullopt while no row is highlighted.
    std::optional<qint64> selected_hold_id() const;

signals:
    void load_requested();
    void delete_requested();

private:
    QTableWidget *m_table = nullptr;
    QPushButton *m_load_button = nullptr;
    QPushButton *m_delete_button = nullptr;
    QPushButton *m_close_button = nullptr;
};

} // namespace torva
