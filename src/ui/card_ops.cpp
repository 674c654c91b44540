// Card operations of the main window: they find the card and hand over to the data mode.
#include "ui/main_window.h"

#include "core/log.h"
#include "ui/flow_helpers.h"
#include "ui/pages/card_list_pages.h"

#include <QListWidget>
#include <QTabWidget>

namespace torva {

namespace {

// The card list of the current tab, or nullptr on a tab without one.
QListWidget *visible_card_list(MainWindow &w)
{
    QWidget *page = w.tabs->currentWidget();
    if (page && page == w.cards_page)
        return w.all_cards_list;
    if (page && page == w.my_cards_page)
        return w.my_cards_list;
    return nullptr;
}

std::optional<QString> selected_card_id(MainWindow &w)
{
    QListWidget *list = visible_card_list(w);
    if (!list)
        return std::nullopt;
    QListWidgetItem *item = list->currentItem();
    if (!item)
        return std::nullopt;
    const QString id = item->data(Qt::UserRole).toString();
    if (id.isEmpty())
        return std::nullopt;
    return id;
}

// The selected card for a toolbar action, or nullopt after telling the user why not.
std::optional<Card> card_for_action(MainWindow &w)
{
    std::optional<Card> card;
    if (const std::optional<QString> id = selected_card_id(w)) {
        try {
            card = w.mode().get_card(*id);
            w.mode().end_read();
        } catch (const std::exception &e) {
            quiet_rollback(w.mode());
            w.prompter().critical(&w, QStringLiteral("DB Error"),
                                  QStringLiteral("Failed to load card:\n") + QString::fromStdString(e.what()));
            return std::nullopt;
        }
    }
    // A card deleted meanwhile by another counter is no selection either.
    if (!card)
        w.prompter().information(&w, QStringLiteral("Select"), QStringLiteral("Select a row first"));
    return card;
}

} // namespace

std::optional<Card> MainWindow::get_selected_card()
{
    const std::optional<QString> id = selected_card_id(*this);
    if (!id)
        return std::nullopt;
    try {
        std::optional<Card> card = mode().get_card(*id);
        mode().end_read();
        return card;
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[DB] Could not load card %1: %2").arg(*id, QString::fromStdString(e.what())));
        quiet_rollback(mode());
        return std::nullopt;
    }
}

void MainWindow::add_card()
{
    mode().add_card(*this);
}

void MainWindow::edit_card()
{
    if (const std::optional<Card> card = card_for_action(*this))
        mode().edit_card(*this, *card);
}

void MainWindow::delete_card()
{
    if (const std::optional<Card> card = card_for_action(*this))
        mode().delete_card(*this, *card);
}

void MainWindow::attach_image()
{
    if (const std::optional<Card> card = card_for_action(*this))
        mode().attach_image(*this, *card);
}

void MainWindow::hold_card(const Card &card)
{
    mode().hold_card(*this, card);
}

void MainWindow::handle_quantity_change(const Card &card, int new_quantity)
{
    mode().handle_quantity_change(*this, card, new_quantity);
}

void MainWindow::handle_price_change(const Card &card, double new_price)
{
    mode().handle_price_change(*this, card, new_price);
}

void MainWindow::edit_card_from_tile(const Card &card)
{
    // The editor works on the current row; a right-clicked tile need not be
    // it, so make the tile's row current first.
    QListWidget *list = visible_card_list(*this);
    if (!list)
        return;
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem *item = list->item(i);
        if (item->data(Qt::UserRole).toString() == card.id) {
            list->setCurrentItem(item);
            edit_card();
            return;
        }
    }
    log_line(QStringLiteral("[EDIT] Card %1 is no longer in the list").arg(card.id));
}

} // namespace torva
