#pragma once

#include "core/records.h"
#include "ui/flows/flow_context.h"

#include <QList>
#include <QWidget>

class QScrollArea;
class QVBoxLayout;

namespace torva {

class SetsWidget;

// The Sets tab: a caption above a scrolling column of set tiles. It reads
// through the program's data mode each time, never a session of its own, so
// a replaced connection is picked up.
class SetsPage : public QWidget {
    Q_OBJECT
public:
    // Builds the page; `load_sets` lists the sets.
    explicit SetsPage(const FlowContext &context, QWidget *parent = nullptr);

    QScrollArea *scroll_area() const { return m_scroll; }
    QVBoxLayout *tiles_layout() const { return m_tiles; }
    // The tiles in the order shown.
    QList<SetsWidget *> tiles() const;

    // Replaces the tiles with the current sets; keeps the old ones on failure.
    void load_sets();

signals:
    // A set's tile was clicked: show its cards.
    void set_opened(const QString &set_id);
    // "Update Prices" on a set's tile.
    void set_prices_requested(const torva::Set &set);
    // The sets could not be read (and why), or were read again.
    void read_failed(const QString &text);
    void read_succeeded();

private:
    FlowContext m_context;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_tiles = nullptr;
};

} // namespace torva
