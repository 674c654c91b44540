/*
 * Builds a modal dialog that lists the CSV rows that cannot be imported and lets the caller learn
 * the choice from the dialog's result. The constructor writes a summary with separate row and
 * problem counts and fills a read-only four-column table with at most kMostListed problems. Accept
 * ("Import Without These Rows") is enabled only when some rows remain importable, and reject ("Fix
 * the File") is the default. "Copy List" puts every problem on the clipboard through as_text,
 * including those the table leaves out.
 */
#include "ui/dialogs/import_problems_dialog.h"

#include "core/bounds.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace torva {

namespace {

// Makes a cell that can be selected but not edited. Its tooltip repeats the given text, so a cell
// that is narrowed or elided still shows that text on hover.
QTableWidgetItem *cell(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    item->setToolTip(text);
    return item;
}

} // namespace

ImportProblemsDialog::ImportProblemsDialog(QWidget *parent, const QList<ImportProblem> &problems, qsizetype importable)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Rows with problems"));
    setObjectName(QStringLiteral("importProblemsDialog"));
    setModal(true);
    resize(980, 480);
    auto *layout = new QVBoxLayout(this);

    // The summary counts rows through problem_row_count, while the note below and the table count
    // entries of `problems`.
    const qsizetype rows = problem_row_count(problems);
    QString text = QStringLiteral("%1 row(s) of the file cannot be imported as they are:").arg(bounds::grouped(rows));
    // With nothing importable, the sentence drops the offer to import the rest, matching the
    // import button disabled further down.
    if (importable > 0)
        text += QStringLiteral(" fix the file and preview it again, or import the other %1 row(s) without them.")
                    .arg(bounds::grouped(importable));
    else
        text += QStringLiteral(" fix the file and preview it again.");
    // For example, with 1500 problems the note names 1000 of 1500, and the table below gets only
    // 1000 rows.
    if (problems.size() > kMostListed)
        text += QStringLiteral("\nThe first %1 of %2 problems are listed; \"Copy List\" copies them all.")
                    .arg(bounds::grouped(kMostListed), bounds::grouped(problems.size()));
    m_summary = new QLabel(text, this);
    m_summary->setWordWrap(true);
    m_summary->setObjectName(QStringLiteral("importProblemsSummary"));
    layout->addWidget(m_summary);

    m_table = new QTableWidget(this);
    m_table->setObjectName(QStringLiteral("importProblemsTable"));
    m_table->setAccessibleName(QStringLiteral("Problems in the CSV file"));
    // Screen readers get the same summary the label shows.
    m_table->setAccessibleDescription(text);
    m_table->setColumnCount(4);
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("Line"), QStringLiteral("Column"), QStringLiteral("Value"), QStringLiteral("Problem")});
    m_table->verticalHeader()->setVisible(false);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The reasons are sentences: they wrap within the dialog.
    m_table->setWordWrap(true);
    m_table->setTextElideMode(Qt::ElideMiddle);
    // This caps the table at kMostListed rows: 30 problems give 30 rows, and 5000 give 1000. The
    // cast is safe because the result is at most kMostListed, an int.
    const int listed = static_cast<int>(std::min<qsizetype>(problems.size(), kMostListed));
    m_table->setRowCount(listed);
    for (int r = 0; r < listed; ++r) {
        const ImportProblem &p = problems[r];
        m_table->setItem(r, 0, cell(QString::number(p.line)));
        m_table->setItem(r, 1, cell(p.column));
        // A hostile field may be 100,000 characters; the cell shows its start.
        m_table->setItem(r, 2, cell(p.value.size() > 200 ? p.value.left(200) + QChar(0x2026) : p.value));
        m_table->setItem(r, 3, cell(p.reason));
    }
    // Only the first three columns fit their contents. The value column is then held to 220 px,
    // and the reason column stretches to take the rest.
    for (int c = 0; c < 3; ++c)
        m_table->resizeColumnToContents(c);
    m_table->setColumnWidth(2, std::min(m_table->columnWidth(2), 220));
    m_table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    // Rows grow to fit reasons that wrap onto several lines.
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    layout->addWidget(m_table, 1);

    auto *buttons = new QDialogButtonBox(this);
    m_import = buttons->addButton(QStringLiteral("Import Without These Rows"), QDialogButtonBox::AcceptRole);
    m_import->setObjectName(QStringLiteral("importWithoutProblemsButton"));
    // With importable at 0 the dialog can only be rejected or used to copy the list.
    m_import->setEnabled(importable > 0);
    m_fix = buttons->addButton(QStringLiteral("Fix the File"), QDialogButtonBox::RejectRole);
    m_fix->setObjectName(QStringLiteral("fixFileButton"));
    // Enter picks fixing the file, so a stray key press does not import a partial file.
    m_fix->setDefault(true);
    auto *copy = buttons->addButton(QStringLiteral("Copy List"), QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("copyProblemsButton"));
    copy->setAccessibleDescription(QStringLiteral("Copies every problem to the clipboard, one line each"));
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The lambda captures `problems` by value, so the full list is still there when the button is
    // clicked after the constructor returns.
    connect(copy, &QPushButton::clicked, this,
            [problems] { QGuiApplication::clipboard()->setText(as_text(problems)); });
}

// Writes a header line and then one line per problem. Tabs and newlines in the value become
// spaces, so each problem stays one line of four fields. The text ends with a newline, and an
// empty list yields only the header.
QString ImportProblemsDialog::as_text(const QList<ImportProblem> &problems)
{
    QStringList lines{QStringLiteral("Line\tColumn\tValue\tProblem")};
    for (const ImportProblem &p : problems) {
        QString value = p.value;
        value.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
        // The first arg fills %1 with the line number. The multi-argument arg then fills %2 to %4
        // in a single pass, so a "%" in a value or reason is not taken as a placeholder.
        lines << QStringLiteral("%1\t%2\t%3\t%4").arg(p.line).arg(p.column, value, p.reason);
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace torva
