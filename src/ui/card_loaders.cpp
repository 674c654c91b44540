// The main window's card-list loaders: one page of My Cards or Cards at a time.
#include "core/log.h"
#include "services/timing.h"
#include "ui/main_window.h"
#include "ui/pages/card_list_pages.h"
#include "ui/widgets/card_list_item_widget.h"
#include "ui/widgets/card_names.h"
#include "ui/widgets/paging_bar.h"
#include "ui/widgets/stacked_card_list_item_widget.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QListWidget>
#include <QScrollBar>
#include <QTimer>
#include <cxxabi.h>
#include <typeinfo>

namespace torva {

namespace {

// Items of a stack carry its key here.
constexpr int kStackKeyRole = Qt::UserRole + 11;
constexpr int kOpenedStackIndent = 40;

QString type_name(const std::exception &e)
{
    int status = 0;
    char *demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : typeid(e).name());
    std::free(demangled);
    return name;
}

// Rebuilds a list with painting and signals off, whatever happens inside.
class ListRebuild {
public:
    explicit ListRebuild(QListWidget *list) : m_list(list), m_signals(list)
    {
        m_list->setUpdatesEnabled(false);
    }
    ~ListRebuild()
    {
        m_list->setUpdatesEnabled(true);
        m_list->viewport()->update();
    }

private:
    QListWidget *m_list;
    QSignalBlocker m_signals;
};

// Screen readers see the list's items, not the tiles placed over them:
// each item carries its card's name and stock.
void name_tile_item(QListWidgetItem *item, const Card &card, const CardStockBreakdown &stock)
{
    item->setData(Qt::AccessibleTextRole, card_title(card));
    QString stock_text = QStringLiteral("Base quantity %1").arg(card.plain_stock());
    if (stock.graded > 0)
        stock_text += QStringLiteral(", graded %1").arg(stock.graded);
    if (stock.variant > 0)
        stock_text += QStringLiteral(", variants %1").arg(stock.variant);
    if (card.current_value)
        stock_text += QStringLiteral(", price $%1").arg(QString::number(*card.current_value, 'f', 2));
    item->setData(Qt::AccessibleDescriptionRole, stock_text);
}

} // namespace

ListSignature MainWindow::current_signature(ListScope scope) const
{
    QString set = search_set_filter.trimmed();
    // My Cards on the database counts under the set term without its "?" marks.
    if (scope == ListScope::My && !m_backend->features().my_cards_set_marks_matter)
        set.remove(QLatin1Char('?'));
    return {scope,           search_name_filter.trimmed(), set,      search_num_filter.trimmed(), show_one_piece,
            show_pokemon_en, show_pokemon_other,           show_mtg, show_riftbound,              stacking_enabled};
}

CardListFilter MainWindow::current_filter(bool in_stock_only) const
{
    CardListFilter f;
    f.name_term = search_name_filter;
    f.set_term = search_set_filter;
    f.number_term = search_num_filter;
    f.show_one_piece = show_one_piece;
    f.show_pokemon_en = show_pokemon_en;
    f.show_pokemon_other = show_pokemon_other;
    f.show_mtg = show_mtg;
    f.show_riftbound = show_riftbound;
    f.sort_mode = sort_mode;
    f.in_stock_only = in_stock_only;
    return f;
}

void MainWindow::report_load_failure(const std::exception &e, bool rollback, ListScope scope)
{
    int line = 0;
    if (const auto *failure = dynamic_cast<const BackendError *>(&e))
        line = failure->line;
    log_line(QStringLiteral("[ERROR] load_cards failed"));
    log_line(QStringLiteral("An error occurred: %1 – %2 - %3")
                 .arg(type_name(e), QString::fromStdString(e.what()), QString::number(line)));
    if (dynamic_cast<const CallNotMade *>(&e))
        return; // the list stays as it is until the call under way ends
    // Where the user looks: the list shows no stale cards but why there are
    // none, and the status bar says it until a load works again.
    const auto *failure = dynamic_cast<const BackendError *>(&e);
    const QString reason = failure ? failure->text : QString::fromStdString(e.what());
    const bool mine = scope == ListScope::My;
    QListWidget *list = mine ? my_cards_list : all_cards_list;
    {
        ListRebuild rebuild(list);
        list->clear();
    }
    const QString which = mine ? QStringLiteral("My Cards") : QStringLiteral("Cards");
    set_empty_list_text(list, QStringLiteral("The cards could not be loaded.\n%1\n\nSearch again or change the page "
                                          "to try again.")
                               .arg(reason));
    show_read_problem(QStringLiteral("%1 not loaded: %2").arg(which, reason));
    if (!rollback)
        return;
    // The backend ended its own unit of work; what is left is the next
    // read starting fresh.
    m_backend->refresh();
}

QString MainWindow::empty_page_hint(ListScope scope) const
{
    const bool searched = !search_name_filter.trimmed().isEmpty() || !search_set_filter.trimmed().isEmpty()
                          || !search_num_filter.trimmed().isEmpty();
    const bool games_hidden = !(show_one_piece && show_pokemon_en && show_pokemon_other && show_mtg && show_riftbound);
    if (searched || games_hidden)
        return QStringLiteral("No cards match the search.\n\nClear the search boxes or show more games in the "
                              "filters.");
    if (scope == ListScope::My)
        return QStringLiteral("No cards in stock yet.\n\nAdd a card with \"Add\" above, import a CSV file "
                              "(Sync → Bulk Import), or sync a set from the catalogue (Sync → Sets) and set its "
                              "quantities on the Cards tab.");
    return QStringLiteral("No cards yet.\n\nAdd a card (My Cards → Add), import a CSV file (Sync → Bulk Import), "
                          "or sync a set from the catalogue (Sync → Sets).");
}

void MainWindow::show_read_problem(const QString &text)
{
    _read_problem = text;
    if (status_label) // else the footer starts with it
        status_label->setText(text);
}

void MainWindow::clear_read_problem()
{
    if (_read_problem.isEmpty())
        return;
    _read_problem.clear();
    if (status_label)
        status_label->setText(QStringLiteral("Ready"));
}

void MainWindow::load_cards()
{
    timed(QStringLiteral("load_cards"), [this] {
        try {
            refresh_db_state();
            load_my_cards();
        } catch (const std::exception &e) {
            report_load_failure(e, true, ListScope::My);
        }
    });
}

void MainWindow::load_cards_all()
{
    timed(QStringLiteral("load_cards_all"), [this] {
        try {
            refresh_db_state();
            load_all_cards();
        } catch (const std::exception &e) {
            report_load_failure(e, false, ListScope::All);
        }
    });
}

void MainWindow::load_my_cards()
{
    auto block = perf_block(QStringLiteral("load_my_cards"));
    block.perf().mark(QStringLiteral("start"));

    const ListSignature sig = current_signature(ListScope::My);
    CardPageRequest req = my_list.request(current_filter(true), page_size, sig);
    req.process_events = true;
    const CardPage page = call_backend(*m_runner, [&] { return m_backend->load_card_page(req); });
    block.perf().mark(QStringLiteral("query"));
    my_list.take(page, sig);
    QCoreApplication::processEvents();

    set_empty_list_text(my_cards_list, page.cards.isEmpty() ? empty_page_hint(ListScope::My) : QString());
    clear_read_problem();
    _render_grouped_list(my_cards_list, page);
    block.perf().mark(QStringLiteral("render"));
    my_cards_page->paging->page_label()->setText(my_list.page_label(page_size));
    emit card_list_loaded(QStringLiteral("my"));
}

void MainWindow::load_all_cards()
{
    auto block = perf_block(QStringLiteral("load_all_cards"));
    block.perf().mark(QStringLiteral("start"));

    const int old_scroll = all_cards_list->verticalScrollBar()->value();
    const int old_page = current_page_all;
    const ListSignature sig = current_signature(ListScope::All);
    const bool same_filter = all_list.filter_sig == sig;

    const CardPageRequest req = all_list.request(current_filter(false), page_size, sig);
    const CardPage page = call_backend(*m_runner, [&] { return m_backend->load_card_page(req); });
    block.perf().mark(QStringLiteral("query"));
    all_list.take(page, sig);

    set_empty_list_text(all_cards_list, page.cards.isEmpty() ? empty_page_hint(ListScope::All) : QString());
    clear_read_problem();
    _render_grouped_list(all_cards_list, page);
    block.perf().mark(QStringLiteral("render"));
    cards_page->paging->page_label()->setText(all_list.page_label(page_size));

    // Keep the reader's place when only the contents were refreshed.
    const bool keep = same_filter && old_page == current_page_all;
    QPointer<QListWidget> list = all_cards_list;
    QTimer::singleShot(0, this, [list, keep, old_scroll] {
        if (!list)
            return;
        if (keep)
            list->verticalScrollBar()->setValue(old_scroll);
        else
            list->scrollToTop();
    });
    emit card_list_loaded(QStringLiteral("all"));
}

void MainWindow::_render_grouped_list(QListWidget *list, const CardPage &page)
{
    // Groups in the order of their first card, cards in page order.
    QList<QList<Card>> groups;
    QHash<QString, qsizetype> group_of_key;
    for (const Card &card : page.cards) {
        if (!stacking_enabled) {
            groups.append({card});
            continue;
        }
        const QString key = stack_key_string_of(card);
        const auto it = group_of_key.constFind(key);
        if (it != group_of_key.constEnd()) {
            groups[*it].append(card);
        } else {
            group_of_key.insert(key, groups.size());
            groups.append({card});
        }
    }

    ListRebuild rebuild(list);
    list->clear();
    for (const QList<Card> &group : groups) {
        const Card &primary = group.front();
        if (group.size() == 1) {
            // Built inside the viewport: reparenting later costs a second polish.
            QWidget *tile = _build_single_card_widget(primary, page.stock.value(primary.id), list->viewport());
            auto *item = new QListWidgetItem(list);
            item->setData(Qt::UserRole, primary.id);
            name_tile_item(item, primary, page.stock.value(primary.id));
            item->setSizeHint(tile->minimumSizeHint());
            list->setItemWidget(item, tile);
            continue;
        }

        const QStringList key = stack_key_of(primary);
        const bool opened = _opened_stack_keys.contains(stack_key_string(key));
        auto *stack = new StackedCardListItemWidget(group, list->viewport());
        connect(stack, &StackedCardListItemWidget::double_clicked, this, &MainWindow::open_card_image);
        connect(stack, &StackedCardListItemWidget::stack_open_requested, this, &MainWindow::_on_stack_open_requested);
        connect(stack, &StackedCardListItemWidget::stack_open_committed, this,
                &MainWindow::_on_stack_open_committed);
        auto *stack_item = new QListWidgetItem(list);
        stack_item->setData(Qt::UserRole, primary.id);
        stack_item->setData(kStackKeyRole, key);
        stack_item->setData(Qt::AccessibleTextRole, card_title(primary));
        stack_item->setData(Qt::AccessibleDescriptionRole,
                            QStringLiteral("Stack of %1 cards, %2").arg(group.size()).arg(opened ? "open" : "closed"));
        stack_item->setSizeHint(opened ? stack->sizeHint() : stack->minimumSizeHint());
        list->setItemWidget(stack_item, stack);
        if (!opened)
            continue;

        // An opened stack lists every copy, the top one included, indented under it.
        for (const Card &card : group) {
            auto *holder = new QWidget(list->viewport());
            auto *holder_layout = new QHBoxLayout(holder);
            holder_layout->setContentsMargins(kOpenedStackIndent, 0, 0, 0);
            holder_layout->setSpacing(0);
            holder_layout->addWidget(_build_single_card_widget(card, page.stock.value(card.id), holder));
            auto *item = new QListWidgetItem(list);
            item->setData(Qt::UserRole, card.id);
            item->setData(kStackKeyRole, key);
            name_tile_item(item, card, page.stock.value(card.id));
            item->setSizeHint(holder->minimumSizeHint());
            list->setItemWidget(item, holder);
        }
    }
}

QWidget *MainWindow::_build_single_card_widget(const Card &card, const CardStockBreakdown &stock, QWidget *parent)
{
    const int variant = stock.variant - stock.on_hold;
    const int total = card.plain_stock() + stock.graded + variant + stock.on_hold;
    auto *tile = new CardListItemWidget(card, parent, [this](const Card &c) { add_card_to_buy_sell_list(c); }, stock.graded, variant, stock.on_hold, total, view_value);
    tile->set_relations_loader([this](Card &c) {
        try {
            // Filled in apart: the tile may paint its card while the call runs.
            Card loaded = c;
            call_backend(*m_runner, [&] { m_backend->load_card_relations(loaded); });
            c = loaded;
        } catch (const BackendError &e) {
            // The menu still opens with what the tile knew; the window stays.
            report_backend_error(*m_prompter, this, e, QStringLiteral("Failed to load card:"));
        }
    });
    connect_card_tile(tile);
    connect(m_events, &InventoryEvents::base_quantity_saved, tile, [tile](const QString &card_id, int quantity) {
        if (card_id == tile->card().id)
            tile->take_saved_quantity(quantity);
    });
    // New prices of this card, from whichever flow saved them.
    connect(m_events, &InventoryEvents::card_prices_changed, tile, [tile](const Card &changed) {
        if (changed.id != tile->card().id)
            return;
        tile->card().current_value = changed.current_value;
        tile->card().sticker_price = changed.sticker_price;
        tile->update_price_labels_from_card();
    });
    return tile;
}

void MainWindow::connect_card_tile(CardListItemWidget *tile)
{
    // Queued: most handlers reload the list, which deletes the tile that is
    // still inside its own signal.
    const auto q = Qt::QueuedConnection;
    connect(tile, &CardListItemWidget::double_clicked, this, &MainWindow::open_card_image, q);
    connect(tile, &CardListItemWidget::quantity_changed_signal, this, &MainWindow::handle_quantity_change, q);
    connect(tile, &CardListItemWidget::details_requested, this, &MainWindow::show_card_details_dialog, q);
    connect(tile, &CardListItemWidget::price_requested, this, &MainWindow::do_update_price, q);
    connect(tile, &CardListItemWidget::edit_requested, this, &MainWindow::edit_card_from_tile, q);
    connect(tile, &CardListItemWidget::hold_requested, this, &MainWindow::hold_card, q);
    connect(tile, &CardListItemWidget::add_variant_requested, this, &MainWindow::add_variant_bs, q);
    connect(tile, &CardListItemWidget::add_psa_requested, this, &MainWindow::add_psa_bs, q);
    connect(tile, &CardListItemWidget::price_variants_requested, this, &MainWindow::do_update_price_variants, q);
    connect(tile, &CardListItemWidget::price_psa_requested, this, &MainWindow::do_update_price_psa, q);
}

} // namespace torva
