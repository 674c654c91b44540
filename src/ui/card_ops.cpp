// Card operations of the main window: they find the card and hand over to the card flows.
#include "ui/main_window.h"

#include "core/log.h"
#include "ui/flows/card_flows.h"
#include "ui/pages/card_list_pages.h"
#include "ui/widgets/card_tile_view.h"

#include <QTabWidget>

namespace torva {

namespace {

// The card list of the current tab, or nullptr on a tab without one.
CardTileView *visible_card_list(MainWindow &w)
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
    CardTileView *list = visible_card_list(w);
    if (!list)
        return std::nullopt;
    const QModelIndex current = list->currentIndex();
    if (!current.isValid())
        return std::nullopt;
    const QString id = current.data(CardListModel::CardIdRole).toString();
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
            card = call_backend(w.runner(), [&] { return w.backend().get_card(*id); });
        } catch (const BackendError &e) {
            report_backend_error(w.prompter(), &w, e, QStringLiteral("Failed to load card:"));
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
        return call_backend(runner(), [&] { return backend().get_card(*id); });
    } catch (const BackendError &e) {
        log_line(QStringLiteral("[DB] Could not load card %1: %2").arg(*id, e.text));
        return std::nullopt;
    }
}

void MainWindow::add_card()
{
    CardFlows(flow_context()).add_card();
}

void MainWindow::edit_card()
{
    if (const std::optional<Card> card = card_for_action(*this))
        CardFlows(flow_context()).edit_card(*card);
}

void MainWindow::delete_card()
{
    if (const std::optional<Card> card = card_for_action(*this))
        CardFlows(flow_context()).delete_card(*card);
}

void MainWindow::attach_image()
{
    if (const std::optional<Card> card = card_for_action(*this))
        CardFlows(flow_context()).attach_image(*card);
}

void MainWindow::hold_card(const Card &card)
{
    CardFlows(flow_context()).hold_card(card);
}

void MainWindow::handle_quantity_change(const Card &card, int new_quantity)
{
    CardFlows(flow_context()).handle_quantity_change(card, new_quantity);
}

void MainWindow::handle_price_change(const Card &card, double new_price)
{
    CardFlows(flow_context()).handle_price_change(card, new_price);
}

void MainWindow::edit_card_from_tile(const Card &card)
{
    // The editor works on the current row; a right-clicked tile need not be
    // it, so make the tile's row current first.
    CardTileView *list = visible_card_list(*this);
    if (!list)
        return;
    const QModelIndex row = list->card_model()->index_of_card(card.id);
    if (row.isValid()) {
        list->setCurrentIndex(row);
        edit_card();
        return;
    }
    log_line(QStringLiteral("[EDIT] Card %1 is no longer in the list").arg(card.id));
}

} // namespace torva
