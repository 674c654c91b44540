#pragma once

#include <QList>
#include <QWidget>

class QScrollArea;
class QVBoxLayout;

namespace torva {

class MainWindow;
class SetsWidget;

// The Sets tab: a caption above a scrolling column of set tiles. It reads
// through the window's data mode each time, never a session of its own, so
// a replaced connection is picked up.
class SetsPage : public QWidget {
    Q_OBJECT
public:
    // Builds the page and lists the sets once.
    explicit SetsPage(MainWindow *window, QWidget *parent = nullptr);

    QScrollArea *scroll_area() const { return m_scroll; }
    QVBoxLayout *tiles_layout() const { return m_tiles; }
    // The tiles in the order shown.
    QList<SetsWidget *> tiles() const;

    // Replaces the tiles with the current sets; keeps the old ones on failure.
    void load_sets();

private:
    MainWindow *m_window = nullptr;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_tiles = nullptr;
};

} // namespace torva
