// Stacks of duplicate cards in the card lists: the switch, and opening a stack.
#include "core/log.h"
#include "ui/main_window.h"
#include "ui/pages/card_list_pages.h"
#include "ui/widgets/stacked_card_list_item_widget.h"

#include <QCheckBox>
#include <QListWidget>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <exception>

namespace torva {

namespace {

// Where the opened cards will sit: indented under the stack's row.
constexpr int kOpenedIndent = 40;
constexpr int kOpenedPictureLeft = 12;
constexpr int kOpenedPictureTop = 8;
constexpr int kOpenedRowPitch = 320;

} // namespace

void MainWindow::on_stacking_changed()
{
    stacking_enabled = stacking_check->isChecked();
    _opened_stack_keys.clear();
    _opening_stack_key.reset();
    // Counts were taken with the other grouping.
    _my_cards_count_sig.reset();
    _all_cards_count_sig.reset();
    _all_cards_filter_sig.reset();
    reload_current_tab_lists();
}

void MainWindow::_on_stack_open_requested(StackedCardListItemWidget *tile)
{
    if (!tile)
        return;
    QWidget *current = tabs->currentWidget();
    QListWidget *list = current == my_cards_page ? my_cards_list : current == cards_page ? all_cards_list : nullptr;
    if (!list)
        return;
    try {
        QListWidgetItem *row = nullptr;
        for (int i = 0; i < list->count() && !row; ++i) {
            if (list->itemWidget(list->item(i)) == tile)
                row = list->item(i);
        }
        if (!row) {
            emit tile->stack_open_committed(tile);
            return;
        }
        const QRect rect = list->visualItemRect(row);
        const QPoint corner = list->viewport()->mapToGlobal(rect.topLeft());
        const int count = std::min<int>(tile->preview_cards().size(), tile->cards().size() - 1);
        QList<QPoint> targets;
        for (int k = 0; k < count; ++k)
            targets.append({corner.x() + kOpenedIndent + kOpenedPictureLeft,
                            corner.y() + rect.height() + k * kOpenedRowPitch + kOpenedPictureTop});
        _opening_stack_key = stack_key_string(tile->stack_key());
        tile->animate_to_targets(targets);
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[STACK] open request failed: %1").arg(QString::fromUtf8(e.what())));
        emit tile->stack_open_committed(tile);
    }
}

void MainWindow::_on_stack_open_committed(StackedCardListItemWidget *tile)
{
    if (!tile)
        return;
    try {
        _opened_stack_keys.insert(stack_key_string(tile->stack_key()));
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[STACK] open failed: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    _opening_stack_key.reset();

    // The rebuild takes the tile away; it must not happen while the tile is
    // still inside its own signal.
    QWidget *current = tabs->currentWidget();
    const bool my = current == my_cards_page;
    if (!my && current != cards_page)
        return;
    QTimer::singleShot(0, this, [this, my] {
        if (my)
            load_cards();
        else
            load_cards_all();
    });
}

} // namespace torva
