/*
 * Builds the paging bar's controls in one row: four navigation buttons around a page label, then a
 * labelled page size box, with a stretch pushing them all to the left. It wires no signals; the
 * owner reaches each control through the header's accessors and drives them.
 */
#include "ui/widgets/paging_bar.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace torva {

PagingBar::PagingBar(int page_size, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    // Zero margins let the bar sit flush inside whatever layout holds it.
    layout->setContentsMargins(0, 0, 0, 0);
    m_first = new QPushButton(QStringLiteral("⏮ First"), this);
    m_prev = new QPushButton(QStringLiteral("◀ Prev"), this);
    // Placeholder text until the owner writes the real page count.
    m_label = new QLabel(QStringLiteral("Page 1 / 1"), this);
    m_next = new QPushButton(QStringLiteral("Next ▶"), this);
    m_last = new QPushButton(QStringLiteral("Last ⏭"), this);
    auto *size_label = new QLabel(QStringLiteral("Page size:"), this);
    m_size = new QComboBox(this);
    m_size->addItems({QStringLiteral("25"), QStringLiteral("50"), QStringLiteral("100"), QStringLiteral("200")});
    // On this non-editable box a page_size that is not 25, 50, 100 or 200 matches no item and
    // leaves the first item, 25, selected.
    m_size->setCurrentText(QString::number(page_size));
    m_size->setAccessibleName(QStringLiteral("Page size"));
    size_label->setBuddy(m_size);

    // Fixed object names let the controls be found by name whatever their visible text.
    m_first->setObjectName(QStringLiteral("firstPageButton"));
    m_prev->setObjectName(QStringLiteral("prevPageButton"));
    m_label->setObjectName(QStringLiteral("pageLabel"));
    m_next->setObjectName(QStringLiteral("nextPageButton"));
    m_last->setObjectName(QStringLiteral("lastPageButton"));
    m_size->setObjectName(QStringLiteral("pageSizeCombo"));

    layout->addWidget(m_first);
    layout->addWidget(m_prev);
    layout->addWidget(m_label);
    layout->addWidget(m_next);
    layout->addWidget(m_last);
    layout->addWidget(size_label);
    layout->addWidget(m_size);
    layout->addStretch(1);
}

} // namespace torva
