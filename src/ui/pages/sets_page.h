#pragma once

#include <QWidget>

class QScrollArea;
class QVBoxLayout;

namespace torva {

// The Sets tab: a caption above a scrolling column of set tiles.
class SetsPage : public QWidget {
    Q_OBJECT
public:
    explicit SetsPage(QWidget *parent = nullptr);

    QScrollArea *scroll_area() const { return m_scroll; }
    QVBoxLayout *tiles_layout() const { return m_tiles; }

private:
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_tiles = nullptr;
};

} // namespace torva
