/*
 * Implements the held-sessions picker and the helper that formats a hold's time. The constructor
 * fills a read-only table with one row per hold, with nothing selected at first. The Load and
 * Delete buttons only emit signals while the dialog stays open; the receiver then asks
 * selected_hold_id() which row is highlighted. That method reads the id back from the row's first
 * cell.
 */
#include "ui/dialogs/hold_picker_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace torva {

QString format_hold_time(const std::optional<QDateTime> &utc)
{
    // An absent or invalid time gives an empty cell.
    if (!utc || !utc->isValid())
        return QString();
    const QDateTime t = utc->toUTC();
    QString text = t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Our times carry milliseconds; written as microseconds.
    const int msec = t.time().msec();
    if (msec != 0)
        text += QStringLiteral(".%1").arg(msec * 1000, 6, 10, QLatin1Char('0'));
    return text;
}

HoldPickerDialog::HoldPickerDialog(const QList<HeldSession> &holds, QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Held Sessions"));
    setObjectName(QStringLiteral("holdPickerDialog"));
    setModal(true);
    resize(700, 400);

    // One row per hold and four columns; the loop below fills every cell.
    m_table = new QTableWidget(static_cast<int>(holds.size()), 4, this);
    m_table->setObjectName(QStringLiteral("holdTable"));
    m_table->setAccessibleName(QStringLiteral("Held sessions"));
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("ID"), QStringLiteral("Name"), QStringLiteral("Mode"), QStringLiteral("Created")});
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->setVisible(false);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    for (int row = 0; row < holds.size(); ++row) {
        const HeldSession &h = holds[row];
        // A hold without an id gets an empty first cell, so selected_hold_id returns nullopt for
        // that row.
        const QStringList cells = {h.id ? QString::number(*h.id) : QString(), h.name, to_string(h.mode),
                                   format_hold_time(h.updated_at)};
        for (int col = 0; col < cells.size(); ++col)
            m_table->setItem(row, col, new QTableWidgetItem(cells[col]));
    }
    // Nothing is chosen until the user picks a row.
    m_table->clearSelection();
    // Clearing the current item as well as the selection leaves no row marked at the start.
    m_table->setCurrentItem(nullptr);

    m_load_button = new QPushButton(QStringLiteral("Load Selected"), this);
    m_load_button->setObjectName(QStringLiteral("loadHoldButton"));
    m_delete_button = new QPushButton(QStringLiteral("Delete Selected"), this);
    m_delete_button->setObjectName(QStringLiteral("deleteHoldButton"));
    m_close_button = new QPushButton(QStringLiteral("Close"), this);
    m_close_button->setObjectName(QStringLiteral("closeHoldButton"));
    // Enter in the table must not press a button behind the user's back.
    for (QPushButton *b : {m_load_button, m_delete_button, m_close_button})
        b->setAutoDefault(false);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_load_button);
    buttons->addWidget(m_delete_button);
    buttons->addStretch(1);
    buttons->addWidget(m_close_button);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_table);
    layout->addLayout(buttons);

    // Load and Delete leave the dialog open; only Close ends it, as a rejection.
    connect(m_load_button, &QPushButton::clicked, this, &HoldPickerDialog::load_requested);
    connect(m_delete_button, &QPushButton::clicked, this, &HoldPickerDialog::delete_requested);
    connect(m_close_button, &QPushButton::clicked, this, &QDialog::reject);
}

std::optional<qint64> HoldPickerDialog::selected_hold_id() const
{
    // The highlighted row, not the current one: focus alone makes the first
    // row current without anyone choosing it.
    const QModelIndexList rows = m_table->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    // Single selection allows at most one selected row, so the first one is the one the user
    // chose.
    const QTableWidgetItem *cell = m_table->item(rows.first().row(), 0);
    bool ok = false;
    // A missing cell or text that is not a number, such as an empty id, gives nullopt.
    const qint64 id = cell ? cell->text().toLongLong(&ok) : 0;
    if (!ok)
        return std::nullopt;
    return id;
}

} // namespace torva
