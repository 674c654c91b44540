#pragma once

#include <QListView>
#include <QPersistentModelIndex>

#include <functional>

namespace torva {

class BuySellLineDelegate;
class BuySellModel;

// The buy/sell list: a view on the lines' model, each line painted, the
// live controls only on the row the user is at. Accepts dropped card tiles.
class BuySellListView : public QListView {
    Q_OBJECT
public:
    explicit BuySellListView(QWidget *parent = nullptr);

    // Shows `model`, painted by `delegate` (which the view does not own).
    void set_lines(BuySellModel *model, BuySellLineDelegate *delegate);
    BuySellModel *lines_model() const { return m_model; }

    // A dropped card's id; true when a line was added for it.
    std::function<bool(const QString &)> on_card_dropped;

    // The row that has the live controls now; -1 for none.
    int editor_row() const { return m_editor.isValid() ? m_editor.row() : -1; }
    // Puts the live controls on `index` (and takes them off the row that had them).
    void show_editor(const QModelIndex &index);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;

private:
    BuySellModel *m_model = nullptr;
    BuySellLineDelegate *m_delegate = nullptr;
    QPersistentModelIndex m_editor;
};

} // namespace torva
