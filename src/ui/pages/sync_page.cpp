#include "ui/pages/sync_page.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace torva {

SyncPage::SyncPage(bool server_mode, QWidget *parent) : QWidget(parent)
{
    setStyleSheet(QStringLiteral("QTabWidget::pane { border: 1px solid palette(mid); }"
                                 "QPushButton { padding: 4px 10px; }"
                                 "QGroupBox { font-weight: bold; margin-top: 8px; }"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);

    auto *games = new QHBoxLayout;
    games->addWidget(new QLabel(QStringLiteral("Game:"), this));
    m_games = new QButtonGroup(this);
    m_games->setExclusive(true);
    const QStringList labels = {QStringLiteral("Pokémon"), QStringLiteral("One Piece"), QStringLiteral("Magic"),
                                QStringLiteral("Riftbound")};
    for (int i = 0; i < labels.size(); ++i) {
        auto *radio = new QRadioButton(labels[i], this);
        m_games->addButton(radio, i);
        if (i == 0)
            radio->setChecked(true);
        if (i >= 2 && !server_mode) {
            radio->setEnabled(false);
            radio->setToolTip(QStringLiteral("Sign in (API mode) to sync this game"));
        }
        games->addWidget(radio);
    }
    games->addStretch(1);
    layout->addLayout(games);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("syncTabs"));
    m_tabs->addTab(new QWidget(m_tabs), QStringLiteral("Sets"));
    m_tabs->addTab(new QWidget(m_tabs), QStringLiteral("Cards"));
    m_tabs->addTab(new QWidget(m_tabs), QStringLiteral("Bulk Import"));
    layout->addWidget(m_tabs, 1);

    auto *log_header = new QLabel(QStringLiteral("Log:"), this);
    QFont bold = log_header->font();
    bold.setBold(true);
    if (bold.pointSizeF() > 0)
        bold.setPointSizeF(bold.pointSizeF() + 2);
    log_header->setFont(bold);
    layout->addWidget(log_header);
    m_log = new QTextEdit(this);
    m_log->setObjectName(QStringLiteral("syncLog"));
    m_log->setAccessibleName(QStringLiteral("Sync log"));
    m_log->setReadOnly(true);
    m_log->setMaximumHeight(160);
    layout->addWidget(m_log);
}

} // namespace torva
