#pragma once

#include "ui/widgets/buy_sell_list_item_widget.h"

#include <QListWidget>
#include <optional>

namespace torva {

class MainWindow;

// The buy/sell list: accepts only dropped card tiles and appends each card.
class BuySellListWidget : public QListWidget {
    Q_OBJECT
public:
    explicit BuySellListWidget(MainWindow *window, QWidget *parent = nullptr);

    // The line widget of a row.
    BuySellListItemWidget *line_at(int row) const;
    MainWindow *main_window() const { return m_window; }

    // Appends a line wired to the main window (remove, totals, prompts). A
    // valid `card_id` goes into the item's card role. Does not recalculate.
    BuySellListItemWidget *append_line(std::optional<Card> card, const QVariant &card_id, const LineOptions &options);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    MainWindow *m_window;
};

// The card with its graded and variant rows, read fresh for a new line;
// nullopt when it is gone or the read failed (reported).
std::optional<Card> load_line_card(MainWindow &w, const QString &card_id);

} // namespace torva
