// Stacks of duplicate cards in the card lists: the switch, and opening a stack.
#include "core/log.h"
#include "ui/main_window.h"
#include "ui/pages/card_list_pages.h"

#include <QCheckBox>
#include <QTabWidget>

#include <exception>

namespace torva {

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

void MainWindow::_on_stack_open_requested(const QString &stack_key)
{
    // The view slides the copies out; the stack opens when it commits.
    QWidget *current = tabs->currentWidget();
    if (current != my_cards_page && current != cards_page)
        return;
    _opening_stack_key = stack_key;
}

void MainWindow::_on_stack_open_committed(const QString &stack_key)
{
    if (stack_key.isEmpty()) {
        log_line(QStringLiteral("[STACK] open failed: the stack has no key"));
        return;
    }
    _opened_stack_keys.insert(stack_key);
    _opening_stack_key.reset();

    // The page already read is grouped again with the stack open: nothing is
    // asked of the backend, and the rows keep the prices saved since.
    QWidget *current = tabs->currentWidget();
    CardListModel *model = current == my_cards_page ? &m_my_cards_model
                           : current == cards_page  ? &m_all_cards_model
                                                    : nullptr;
    if (!model)
        return;
    try {
        model->set_page(model->page(), stacking_enabled, _opened_stack_keys);
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[STACK] open failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

} // namespace torva
