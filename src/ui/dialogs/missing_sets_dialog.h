#pragma once

#include "core/records.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QTableWidget;

namespace torva {

// The sets that imported cards name but the inventory lacks, in one table:
// a row per set with what the set form asks, all filled in and created
// together, or none when cancelled.
class MissingSetsDialog : public QDialog {
    Q_OBJECT
public:
    enum Column { SetId, Name, Series, ReleaseDate, Total, PrintedTotal, LogoUrl, SymbolUrl, ColumnCount };
    // The most a total may say, as on the single set form.
    static constexpr int kMaxTotal = 1000000;

    // `before_import`: the cards are imported once the sets are made.
    MissingSetsDialog(QWidget *parent, const QStringList &set_ids, bool before_import);

    QTableWidget *table() const { return m_table; }
    QPushButton *create_button() const { return m_create; }
    QLabel *problems_label() const { return m_problems; }

    // The sets as filled in: texts trimmed, optional ones absent when empty.
    QList<Set> sets() const;
    // What keeps the sets from being made, one sentence each; empty when none.
    QStringList problems() const;

public slots:
    // Closes only when every set can be made; otherwise says why.
    void accept() override;

private:
    QString text(int row, Column column) const;

    QTableWidget *m_table = nullptr;
    QLabel *m_problems = nullptr;
    QPushButton *m_create = nullptr;
};

} // namespace torva
