/*
 * Builds the read-only record tables and the pager row under them. PageSteps keeps the current
 * page and the last row count it was given. Its buttons call step, which clamps the page and emits
 * page_changed; the owner then reads that page and passes the row count to show. show refreshes
 * the label and the buttons, or, when the page has fallen past the end, moves to the last page and
 * returns false so the owner reads again.
 */
#include "ui/widgets/record_table.h"

#include <QBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include <algorithm>

namespace torva {

QTableView *record_table(QAbstractItemModel *model, const QString &object_name, const QString &accessible_name,
                         QWidget *parent, int stretch_column)
{
    auto *table = new QTableView(parent);
    table->setObjectName(object_name);
    table->setAccessibleName(accessible_name);
    table->setModel(model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    // Columns as wide as what they hold; the spare width goes to one of them.
    QHeaderView *header = table->horizontalHeader();
    // Set for every column first; the per-column Stretch below has to come after it, since this
    // call would replace it.
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    if (stretch_column < 0)
        header->setStretchLastSection(true);
    else
        header->setSectionResizeMode(stretch_column, QHeaderView::Stretch);
    return table;
}

PageSteps::PageSteps(QBoxLayout *row, QWidget *parent, const QString &prefix, const QString &noun, int per_page)
    : QObject(parent), m_noun(noun), m_per_page(std::max(1, per_page))
{
    m_prev = new QPushButton(QStringLiteral("Previous"), parent);
    m_prev->setObjectName(prefix + QStringLiteral("Previous"));
    m_next = new QPushButton(QStringLiteral("Next"), parent);
    m_next->setObjectName(prefix + QStringLiteral("Next"));
    m_label = new QLabel(parent);
    m_label->setObjectName(prefix + QStringLiteral("PageLabel"));
    row->addWidget(m_prev);
    row->addWidget(m_label);
    row->addWidget(m_next);
    connect(m_prev, &QPushButton::clicked, this, [this] { step(-1); });
    connect(m_next, &QPushButton::clicked, this, [this] { step(1); });
    // With no rows yet this shows "Page 1 / 1 (0 …)" with both buttons disabled.
    show(0);
}

int PageSteps::last(qint64 total) const
{
    // Ceiling division: 212 rows at 50 a page give (212 + 49) / 50 = 5. Zero rows give 0, which is
    // lifted to 1.
    return std::max<int>(1, static_cast<int>((total + m_per_page - 1) / m_per_page));
}

void PageSteps::step(int delta)
{
    // Clamped against the count from the last show, so "Next" on page 5 of 5 stays at 5 and emits
    // nothing. The label is not updated here; it waits for the owner's show.
    const int wanted = std::clamp(m_page + delta, 1, last(m_total));
    if (wanted == m_page)
        return;
    m_page = wanted;
    emit page_changed();
}

bool PageSteps::show(qint64 total)
{
    m_total = total;
    const int end = last(total);
    // For example, on page 5 with the total dropped to 180, end is 4: the page becomes 4 and the
    // label keeps its old text until the owner calls show again.
    if (m_page > end) {
        m_page = end;
        return false;
    }
    m_label->setText(QStringLiteral("Page %1 / %2 (%3 %4)").arg(m_page).arg(end).arg(total).arg(m_noun));
    m_prev->setEnabled(m_page > 1);
    m_next->setEnabled(m_page < end);
    return true;
}

} // namespace torva
