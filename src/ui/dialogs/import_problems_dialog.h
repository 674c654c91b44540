#pragma once

#include "services/csv_import.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QTableWidget;

namespace torva {

// The rows of a CSV file that cannot be imported as they are, each fault
// with its line, column and value. Accepting imports the other rows
// without them; rejecting leaves the file to be fixed.
class ImportProblemsDialog : public QDialog {
    Q_OBJECT
public:
    // A file of faults would make a table too slow to open; the rest are
    // counted and can be copied with the others.
    static constexpr int kMostListed = 1000;

    // `importable`: the rows that would be imported without these.
    ImportProblemsDialog(QWidget *parent, const QList<ImportProblem> &problems, qsizetype importable);

    QLabel *summary() const { return m_summary; }
    QTableWidget *table() const { return m_table; }
    QPushButton *import_button() const { return m_import; }
    QPushButton *fix_button() const { return m_fix; }

    // Every problem as a tab-separated line (line, column, value, problem),
    // under a header line, for a spreadsheet beside the file.
    static QString as_text(const QList<ImportProblem> &problems);

private:
    QLabel *m_summary = nullptr;
    QTableWidget *m_table = nullptr;
    QPushButton *m_import = nullptr;
    QPushButton *m_fix = nullptr;
};

} // namespace torva
