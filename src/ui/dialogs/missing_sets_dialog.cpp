/*
 * Shows one editable table row per missing set id and turns the rows into Set records. The id
 * column is read-only, the name starts as the id, and the other columns start blank. sets() reads
 * every row with trimmed text, leaving optional fields absent when empty or unreadable. problems()
 * checks the same cells and returns one sentence per fault. accept() closes only when problems()
 * is empty; otherwise it shows the sentences in a red label and keeps the dialog open.
 */
#include "ui/dialogs/missing_sets_dialog.h"

#include "core/bounds.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace torva {

namespace {

// The headers are in Column order, eight entries for eight columns before ColumnCount, so a new
// column needs both updated.
const char *const kHeaders[] = {"Set ID", "Set name *", "Series", "Release date (yyyy-MM-dd)", "Total",
                                "Printed total", "Logo URL", "Symbol URL"};

// An empty cell gives an absent value rather than an empty string.
std::optional<QString> optional_text(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// Only the exact yyyy-MM-dd form parses. A date with a day that does not exist gives an invalid
// QDate, which becomes absent.
std::optional<QDate> date_of(const QString &text)
{
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    return date.isValid() ? std::optional<QDate>(date) : std::nullopt;
}

// For example, "12" gives 12, while "12a", "-1" and "1000001" all give no value, since they fail
// toInt or fall outside 0 to kMaxTotal.
std::optional<int> total_of(const QString &text)
{
    bool ok = false;
    const int total = text.toInt(&ok);
    return ok && total >= 0 && total <= MissingSetsDialog::kMaxTotal ? std::optional<int>(total) : std::nullopt;
}

} // namespace

MissingSetsDialog::MissingSetsDialog(QWidget *parent, const QStringList &set_ids, bool before_import) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Create Missing Sets"));
    setObjectName(QStringLiteral("missingSetsDialog"));
    setModal(true);
    resize(960, 420);
    auto *layout = new QVBoxLayout(this);

    QString intro = QStringLiteral("The CSV names %1 set(s) that are not stored yet. Give each a name, and what else "
                                   "you know of it; ")
                        .arg(set_ids.size());
    intro += before_import ? QStringLiteral("they are created together, then the cards are imported.")
                           : QStringLiteral("they are created together.");
    auto *label = new QLabel(intro, this);
    label->setWordWrap(true);
    layout->addWidget(label);

    // There is one row per id, and every column in the Column enum is created.
    m_table = new QTableWidget(static_cast<int>(set_ids.size()), ColumnCount, this);
    m_table->setObjectName(QStringLiteral("missingSetsFormTable"));
    m_table->setAccessibleName(QStringLiteral("Missing sets to create"));
    m_table->setAccessibleDescription(intro);
    QStringList headers;
    for (const char *h : kHeaders)
        headers << QString::fromLatin1(h);
    m_table->setHorizontalHeaderLabels(headers);
    m_table->verticalHeader()->setVisible(false);
    // Any edit trigger, including typing, starts editing a cell.
    m_table->setEditTriggers(QAbstractItemView::AllEditTriggers);
    for (int r = 0; r < set_ids.size(); ++r) {
        auto *id = new QTableWidgetItem(set_ids[r]);
        // The id cell lacks the editable flag, so the id the CSV named cannot be changed here.
        id->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        m_table->setItem(r, SetId, id);
        // The name starts as the id, as the single set form has it.
        m_table->setItem(r, Name, new QTableWidgetItem(set_ids[r]));
        for (int c = Series; c < ColumnCount; ++c)
            m_table->setItem(r, c, new QTableWidgetItem());
    }
    m_table->resizeColumnsToContents();
    // Blank editable columns would otherwise fit only their headers; they get at least 110 px.
    for (int c = Name; c < ColumnCount; ++c)
        m_table->setColumnWidth(c, std::max(m_table->columnWidth(c), 110));
    m_table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(m_table, 1);

    m_problems = new QLabel(this);
    m_problems->setObjectName(QStringLiteral("missingSetsProblems"));
    m_problems->setAccessibleName(QStringLiteral("Problems with the sets"));
    m_problems->setWordWrap(true);
    m_problems->setStyleSheet(QStringLiteral("color: #c0392b;"));
    m_problems->hide();
    layout->addWidget(m_problems);

    auto *buttons = new QDialogButtonBox(this);
    m_create = buttons->addButton(before_import ? QStringLiteral("Create Sets and Import") : QStringLiteral("Create Sets"),
                                  QDialogButtonBox::AcceptRole);
    m_create->setObjectName(QStringLiteral("createSetsButton"));
    m_create->setDefault(true);
    buttons->addButton(QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &MissingSetsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Cell text is trimmed, and a missing item reads as an empty string.
QString MissingSetsDialog::text(int row, Column column) const
{
    const QTableWidgetItem *item = m_table->item(row, column);
    return item ? item->text().trimmed() : QString();
}

// Invalid dates and totals come out absent, the same as empty ones; sets() does not reject them.
// accept() holds the dialog open until problems() is empty.
QList<Set> MissingSetsDialog::sets() const
{
    QList<Set> sets;
    for (int r = 0; r < m_table->rowCount(); ++r) {
        Set s;
        s.set_id = text(r, SetId);
        s.set_name = text(r, Name);
        s.series = optional_text(text(r, Series));
        s.release_date = date_of(text(r, ReleaseDate));
        s.total = total_of(text(r, Total));
        s.total_printed = total_of(text(r, PrintedTotal));
        s.logo_url = optional_text(text(r, LogoUrl));
        s.symbol_url = optional_text(text(r, SymbolUrl));
        sets << s;
    }
    return sets;
}

QStringList MissingSetsDialog::problems() const
{
    QStringList out;
    for (int r = 0; r < m_table->rowCount(); ++r) {
        // Every sentence for this row is prefixed with its set id.
        const QString which = QStringLiteral("Set '%1': ").arg(text(r, SetId));
        // add drops empty strings, which lets the text_problem results be passed straight in.
        const auto add = [&](const QString &problem) {
            if (!problem.isEmpty())
                out << which + problem;
        };
        // An empty name gets the required message; text_problem still checks its length below.
        if (text(r, Name).isEmpty())
            add(QStringLiteral("the name is required."));
        add(bounds::text_problem(QStringLiteral("the name"), text(r, Name), bounds::kMaxNameChars));
        add(bounds::text_problem(QStringLiteral("the series"), text(r, Series), bounds::kMaxNameChars));
        add(bounds::text_problem(QStringLiteral("the logo URL"), text(r, LogoUrl), bounds::kMaxUrlChars));
        add(bounds::text_problem(QStringLiteral("the symbol URL"), text(r, SymbolUrl), bounds::kMaxUrlChars));
        // An empty date is allowed; only a non-empty date must parse.
        if (const QString date = text(r, ReleaseDate); !date.isEmpty() && !date_of(date))
            add(QStringLiteral("the release date '%1' is not a date written as yyyy-MM-dd.").arg(date));
        // Both totals go through the same check, each with its own wording.
        for (const auto &[column, what] : {std::pair{Total, "total"}, std::pair{PrintedTotal, "printed total"}}) {
            if (const QString total = text(r, column); !total.isEmpty() && !total_of(total))
                add(QStringLiteral("the %1 '%2' is not a whole number from 0 to %3.")
                        .arg(QLatin1String(what), total, bounds::grouped(kMaxTotal)));
        }
    }
    return out;
}

// The check runs again on each press, and the label is replaced with the current list, so faults
// already fixed drop out of it.
void MissingSetsDialog::accept()
{
    const QStringList found = problems();
    if (found.isEmpty()) {
        QDialog::accept();
        return;
    }
    m_problems->setText(found.join(QLatin1Char('\n')));
    m_problems->show();
}

} // namespace torva
