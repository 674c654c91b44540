#include "ui/pages/sets_page.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace torva {

SetsPage::SetsPage(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Sets Page"), this));
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("setsScrollArea"));
    m_scroll->setWidgetResizable(true);
    auto *content = new QWidget(m_scroll);
    m_tiles = new QVBoxLayout(content);
    m_tiles->setSpacing(2);
    m_tiles->addStretch(1);
    m_scroll->setWidget(content);
    layout->addWidget(m_scroll, 1);
}

} // namespace torva
