#pragma once

#include <QWidget>

class QButtonGroup;
class QTabWidget;
class QTextEdit;

namespace torva {

// The Sync tab: game choice, the Sets / Cards / Bulk Import tabs and the log.
class SyncPage : public QWidget {
    Q_OBJECT
public:
    explicit SyncPage(bool server_mode, QWidget *parent = nullptr);

    QTabWidget *inner_tabs() const { return m_tabs; }
    QTextEdit *log_view() const { return m_log; }
    QButtonGroup *game_group() const { return m_games; }

private:
    QTabWidget *m_tabs = nullptr;
    QTextEdit *m_log = nullptr;
    QButtonGroup *m_games = nullptr;
};

} // namespace torva
