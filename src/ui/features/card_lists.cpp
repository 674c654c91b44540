// My Cards and Cards: one page of each at a time, the filter they share,
// stacks, and the card operations their toolbar and tiles start.
#include "ui/features/card_lists.h"

#include "core/log.h"
#include "services/timing.h"
#include "ui/flows/card_flows.h"
#include "ui/pages/card_list_pages.h"
#include "ui/pages/sets_page.h"
#include "ui/prompter.h"
#include "ui/widgets/card_tile_view.h"
#include "ui/widgets/paging_bar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTimer>
#include <cxxabi.h>
#include <typeinfo>

#include <algorithm>
#include <exception>
#include <limits>

namespace torva {

namespace {

// Turns the exception's runtime type into a readable name for the log. When demangling fails
// (status not 0, or a null result), the mangled typeid name is used instead. __cxa_demangle
// allocates with malloc, hence free, which does nothing on null.
QString type_name(const std::exception &e)
{
    int status = 0;
    char *demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : typeid(e).name());
    std::free(demangled);
    return name;
}

} // namespace

// Only stores the context; nothing is connected until attach runs.
CardListsFeature::CardListsFeature(FlowContext context, QObject *parent) : QObject(parent), m_context(context) {}

// Must run once before any load: it sets the models on the views, and every other method reads
// m_views.
void CardListsFeature::attach(const Views &views)
{
    m_views = views;
    MyCardsPage *my = views.my_page;
    CardsPage *all = views.all_page;
    my->list->setModel(&m_my_model);
    all->list->setModel(&m_all_model);
    connect_view(my->list);
    connect_view(all->list);

    // What the flows changed reaches the lists from here: one card's new
    // prices or base quantity in place, anything else by a reload.
    InventoryEvents *events = &m_context.events;
    // The models follow the events themselves for in-place updates of single cards. The
    // connections below handle changes that need a fresh page.
    m_my_model.follow(events);
    m_all_model.follow(events);
    connect(events, &InventoryEvents::cards_changed, this, &CardListsFeature::load_my_cards);
    connect(events, &InventoryEvents::stock_changed, this,
            [this](bool mine, bool every) { refresh_after_change(mine, every); });
    connect(events, &InventoryEvents::my_cards_membership_changed, this,
            &CardListsFeature::reload_my_cards_view_only);
    connect(events, &InventoryEvents::set_prices_changed, this, [this](const QString &set_id) {
        // A set's new prices reload that set's cards only when Cards is the visible tab. Otherwise
        // nothing is reloaded until the next load.
        if (m_views.tabs->currentWidget() == m_views.all_page)
            show_cards_for_set(set_id);
    });

    connect(my->add_button, &QPushButton::clicked, this, &CardListsFeature::add_card);
    connect(my->edit_button, &QPushButton::clicked, this, &CardListsFeature::edit_card);
    connect(my->delete_button, &QPushButton::clicked, this, &CardListsFeature::delete_card);
    connect(my->attach_image_button, &QPushButton::clicked, this, &CardListsFeature::attach_image);

    // The controller is captured by reference, so each button acts on the object my_list() or
    // all_list() returns, not on a copy.
    const auto paging = [this](PagingBar *bar, CardListController &list) {
        connect(bar->first_button(), &QPushButton::clicked, this, [this, &list] { go_first(list); });
        connect(bar->prev_button(), &QPushButton::clicked, this, [this, &list] { go_prev(list); });
        connect(bar->next_button(), &QPushButton::clicked, this, [this, &list] { go_next(list); });
        connect(bar->last_button(), &QPushButton::clicked, this, [this, &list] { go_last(list); });
        // Both bars' size combos lead to change_page_size, which resets and reloads both lists
        // together.
        connect(bar->page_size_combo(), &QComboBox::textActivated, this, &CardListsFeature::change_page_size);
    };
    paging(my->paging, my_list());
    paging(all->paging, all_list());

    connect(views.search_button, &QPushButton::clicked, this, &CardListsFeature::search_cards);
    for (QLineEdit *e : {views.name_edit, views.number_edit, views.set_edit})
        connect(e, &QLineEdit::returnPressed, this, &CardListsFeature::search_cards);
    connect(views.clear_button, &QPushButton::clicked, this, &CardListsFeature::clear_search_fields);
    for (QCheckBox *c : views.game_checks)
        connect(c, &QCheckBox::toggled, this, [this, c] { on_game_filters_changed(c); });
    connect(views.stacking_check, &QCheckBox::toggled, this, &CardListsFeature::on_stacking_changed);
    connect(views.sort_combo, &QComboBox::currentIndexChanged, this, &CardListsFeature::on_sort_changed);
    connect(views.tabs, &QTabWidget::currentChanged, this, &CardListsFeature::on_tab_changed);
    connect(views.sets_page, &SetsPage::set_opened, this, &CardListsFeature::show_cards_for_set);
    connect(views.sets_page, &SetsPage::read_failed, this, &CardListsFeature::show_read_problem);
    connect(views.sets_page, &SetsPage::read_succeeded, this, &CardListsFeature::clear_read_problem);
}

void CardListsFeature::connect_view(CardTileView *view)
{
    // A view starts in the current view_mode; set_view_mode later updates both views.
    view->set_view_mode(view_mode);
    view->set_relations_loader([this](Card &card) { load_menu_relations(card); });
    // Queued where the handler reloads the list: the view is still inside
    // its own event when it asks.
    const auto q = Qt::QueuedConnection;
    connect(view, &CardTileView::quantity_changed, this, &CardListsFeature::change_quantity, q);
    connect(view, &CardTileView::edit_requested, this, &CardListsFeature::edit_card_from_tile, q);
    connect(view, &CardTileView::hold_requested, this, &CardListsFeature::hold_card, q);
    // Kept direct because stack_open_requested only records a key and reloads nothing.
    connect(view, &CardTileView::stack_open_requested, this, &CardListsFeature::stack_open_requested);
    connect(view, &CardTileView::stack_open_committed, this, &CardListsFeature::stack_open_committed, q);
}

// ---------------------------------------------------------------- loading

ListSignature CardListsFeature::current_signature(ListScope scope) const
{
    QString set = filter.set_term.trimmed();
    // My Cards on the database counts under the set term without its "?" marks.
    if (scope == ListScope::My && !m_context.backend.features().my_cards_set_marks_matter)
        set.remove(QLatin1Char('?'));
    // The signature gathers every input that decides which cards a page holds. read_all_page
    // compares it with the last one to decide whether to keep the scroll position.
    return {scope,
            filter.name_term.trimmed(),
            set,
            filter.number_term.trimmed(),
            filter.show_one_piece,
            filter.show_pokemon_en,
            filter.show_pokemon_other,
            filter.show_mtg,
            filter.show_riftbound,
            stacking_enabled};
}

void CardListsFeature::report_load_failure(const std::exception &e, bool rollback, ListScope scope)
{
    // Null for exceptions that are not BackendError. The logged line number is then 0, and the
    // reason comes from what().
    const auto *failure = dynamic_cast<const BackendError *>(&e);
    log_line(QStringLiteral("[ERROR] load_cards failed"));
    log_line(QStringLiteral("An error occurred: %1 – %2 - %3")
                 .arg(type_name(e), QString::fromStdString(e.what()), QString::number(failure ? failure->line : 0)));
    if (dynamic_cast<const CallNotMade *>(&e))
        return; // the list stays as it is until the call under way ends
    // Where the user looks: the list shows no stale cards but why there are
    // none, and the status bar says it until a load works again.
    const QString reason = failure ? failure->text : QString::fromStdString(e.what());
    const bool mine = scope == ListScope::My;
    CardTileView *list = mine ? m_views.my_page->list : m_views.all_page->list;
    (mine ? m_my_model : m_all_model).clear();
    const QString which = mine ? QStringLiteral("My Cards") : QStringLiteral("Cards");
    list->set_empty_text(QStringLiteral("The cards could not be loaded.\n%1\n\nSearch again or change the page "
                                        "to try again.")
                             .arg(reason));
    show_read_problem(QStringLiteral("%1 not loaded: %2").arg(which, reason));
    if (!rollback)
        return;
    // The backend ended its own unit of work; what is left is the next
    // read starting fresh.
    m_context.backend.refresh();
}

QString CardListsFeature::empty_page_hint(ListScope scope) const
{
    // A term counts as a search only if it has non-space text, and any unticked game also counts
    // as filtering.
    const bool searched = !filter.name_term.trimmed().isEmpty() || !filter.set_term.trimmed().isEmpty()
                          || !filter.number_term.trimmed().isEmpty();
    const bool games_hidden = !(filter.show_one_piece && filter.show_pokemon_en && filter.show_pokemon_other
                                && filter.show_mtg && filter.show_riftbound);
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

void CardListsFeature::show_read_problem(const QString &text)
{
    // Stored so clear_read_problem can skip the signal when nothing is shown. show_read_problem
    // emits every time, even when the text is the same.
    m_read_problem = text;
    emit read_problem_changed(text);
}

void CardListsFeature::clear_read_problem()
{
    if (m_read_problem.isEmpty())
        return;
    m_read_problem.clear();
    emit read_problem_changed(QString());
}

void CardListsFeature::load_my_cards()
{
    load(ListScope::My);
}

void CardListsFeature::load_all_cards()
{
    load(ListScope::All);
}

void CardListsFeature::load(ListScope scope)
{
    const bool mine = scope == ListScope::My;
    timed(mine ? QStringLiteral("load_cards") : QStringLiteral("load_cards_all"), [&] {
        try {
            // Each load starts from backend.refresh(), so the read does not build on state held
            // since the last one.
            m_context.backend.refresh();
            if (mine)
                read_my_page();
            else
                read_all_page();
        } catch (const std::exception &e) {
            // Only a failed My Cards read ends the backend's unit of work.
            report_load_failure(e, mine, scope);
        }
    });
}

void CardListsFeature::read_my_page()
{
    auto block = perf_block(QStringLiteral("load_my_cards"));
    block.perf().mark(QStringLiteral("start"));

    CardListController &list = my_list();
    const ListSignature sig = current_signature(ListScope::My);
    CardPageRequest req = list.request(filter, page_size, sig);
    req.process_events = true;
    const CardPage page = call_backend(m_context.runner, [&] { return m_context.backend.load_card_page(req); });
    block.perf().mark(QStringLiteral("query"));
    list.take(page, sig);
    // Lets pending events run between the read and the model update.
    QCoreApplication::processEvents();

    // A hint is set only for an empty page. Otherwise the text is cleared so an old hint or
    // failure message does not linger.
    m_views.my_page->list->set_empty_text(page.cards.isEmpty() ? empty_page_hint(ListScope::My) : QString());
    // A successful read removes any earlier failure from the status bar.
    clear_read_problem();
    m_my_model.set_page(page, stacking_enabled, opened_stack_keys);
    block.perf().mark(QStringLiteral("render"));
    m_views.my_page->paging->page_label()->setText(list.page_label(page_size));
    emit list_loaded(QStringLiteral("my"));
}

void CardListsFeature::read_all_page()
{
    auto block = perf_block(QStringLiteral("load_all_cards"));
    block.perf().mark(QStringLiteral("start"));

    CardListController &list = all_list();
    CardTileView *view = m_views.all_page->list;
    // The scroll position is taken before the read, because set_page replaces the rows under it.
    const int old_scroll = view->verticalScrollBar()->value();
    // The page on screen now; a page move has changed the index already.
    const int old_page = m_all_model.page().page_index;
    const ListSignature sig = current_signature(ListScope::All);
    // Compared with the signature of the last page taken, before take below records the new one.
    const bool same_filter = list.filter_sig == sig;

    const CardPageRequest req = list.request(filter, page_size, sig);
    const CardPage page = call_backend(m_context.runner, [&] { return m_context.backend.load_card_page(req); });
    block.perf().mark(QStringLiteral("query"));
    list.take(page, sig);

    view->set_empty_text(page.cards.isEmpty() ? empty_page_hint(ListScope::All) : QString());
    clear_read_problem();
    m_all_model.set_page(page, stacking_enabled, opened_stack_keys);
    block.perf().mark(QStringLiteral("render"));
    m_views.all_page->paging->page_label()->setText(list.page_label(page_size));

    // Keep the reader's place when only the contents were refreshed.
    const bool keep = same_filter && old_page == list.current_page;
    QPointer<CardTileView> guarded = view;
    // Deferred to the next event-loop turn so the view has laid out the new rows first. The
    // QPointer skips the call if the view is gone by then. A refresh on the same page with the
    // same filter returns to old_scroll; a page move or a filter change goes to the top.
    QTimer::singleShot(0, this, [guarded, keep, old_scroll] {
        if (!guarded)
            return;
        if (keep)
            guarded->verticalScrollBar()->setValue(old_scroll);
        else
            guarded->scrollToTop();
    });
    emit list_loaded(QStringLiteral("all"));
}

void CardListsFeature::reload(const CardListController &list)
{
    if (list.scope() == ListScope::My)
        load_my_cards();
    else
        load_all_cards();
}

void CardListsFeature::reload_current_tab_lists()
{
    QWidget *current = m_views.tabs->currentWidget();
    // Tabs other than these three reload nothing.
    if (current == m_views.my_page)
        load_my_cards();
    else if (current == m_views.all_page)
        load_all_cards();
    else if (current == m_views.sets_page)
        m_views.sets_page->load_sets();
}

bool CardListsFeature::search_boxes_used() const
{
    // Checks the raw box text, not the filter, so typed but unsearched terms count too.
    return !m_views.name_edit->text().isEmpty() || !m_views.number_edit->text().isEmpty()
           || !m_views.set_edit->text().isEmpty();
}

void CardListsFeature::refresh_after_change(bool refresh_my, bool refresh_all)
{
    // With text in the boxes, only the visible list reloads, through search_cards. That takes the
    // boxes' text into the filter and returns to the first page. A list on a hidden tab is not
    // reloaded here.
    if (search_boxes_used()) {
        QWidget *current = m_views.tabs->currentWidget();
        if ((current == m_views.my_page && refresh_my) || (current == m_views.all_page && refresh_all))
            search_cards();
        return;
    }
    if (refresh_my)
        load_my_cards();
    if (refresh_all)
        load_all_cards();
}

void CardListsFeature::reload_my_cards_view_only()
{
    // Refreshes before either path, although search_cards and load refresh again themselves.
    m_context.backend.refresh();
    if (search_boxes_used()) {
        if (m_views.tabs->currentWidget() == m_views.my_page)
            search_cards();
        return;
    }
    load_my_cards();
}

// ---------------------------------------------------------------- paging

void CardListsFeature::forget_open_stacks()
{
    // Opened stacks belong to the page on screen, so every page move, search or filter change
    // closes them.
    opened_stack_keys.clear();
    opening_stack_key.reset();
}

void CardListsFeature::go_first(CardListController &list)
{
    forget_open_stacks();
    list.first();
    reload(list);
}

void CardListsFeature::go_prev(CardListController &list)
{
    // On the first page Previous does nothing: no reload, and open stacks stay open.
    if (list.current_page <= 0)
        return;
    forget_open_stacks();
    list.previous();
    reload(list);
}

void CardListsFeature::go_next(CardListController &list)
{
    // On the last page for the current page size, Next does nothing in the same way.
    if (list.current_page >= list.last_page_index(page_size))
        return;
    forget_open_stacks();
    list.next(page_size);
    reload(list);
}

void CardListsFeature::go_last(CardListController &list)
{
    forget_open_stacks();
    list.last(page_size);
    reload(list);
}

void CardListsFeature::change_page_size(const QString &text)
{
    bool ok = false;
    const int size = text.toInt(&ok);
    // Combo text that is not a positive number is ignored.
    if (!ok || size <= 0)
        return;
    forget_open_stacks();
    page_size = size;
    // page_size is shared, so both lists go back to page 0 and both reload, whichever tab is
    // visible.
    my_list().current_page = 0;
    all_list().current_page = 0;
    load_my_cards();
    load_all_cards();
}

// ---------------------------------------------------------------- controls

void CardListsFeature::set_view_mode(const QString &mode)
{
    view_mode = mode;
    // Only the painting differs: the rows stay as they are.
    m_views.my_page->list->set_view_mode(mode);
    m_views.all_page->list->set_view_mode(mode);
}

void CardListsFeature::on_game_filters_changed(QCheckBox *changed)
{
    const auto read_boxes = [this] {
        const QList<QCheckBox *> &c = m_views.game_checks;
        // The order of game_checks must match these five fields, from index 0 to 4.
        filter.show_one_piece = c[0]->isChecked();
        filter.show_pokemon_en = c[1]->isChecked();
        filter.show_pokemon_other = c[2]->isChecked();
        filter.show_mtg = c[3]->isChecked();
        filter.show_riftbound = c[4]->isChecked();
    };
    read_boxes();
    if (!filter.show_one_piece && !filter.show_pokemon_en && !filter.show_pokemon_other && !filter.show_mtg
        && !filter.show_riftbound) {
        // At least one game always stays selected.
        const QSignalBlocker blocker(changed);
        changed->setChecked(true);
        read_boxes();
        return;
    }
    // A game change alters the counts, so both lists forget theirs, but only the visible tab
    // reloads now.
    my_list().forget_count();
    all_list().forget_count();
    reload_current_tab_lists();
}

void CardListsFeature::on_sort_changed()
{
    const QVariant data = m_views.sort_combo->currentData();
    // Falls back to "alpha" when the item has no data or empty data.
    filter.sort_mode = data.isValid() && !data.toString().isEmpty() ? data.toString() : QStringLiteral("alpha");
    my_list().forget_count();
    all_list().forget_count();
    reload_current_tab_lists();
}

void CardListsFeature::on_tab_changed(int index)
{
    // The Cards tab loads on its first visit only. Later visits show the page already loaded, and
    // show_cards_for_set sets the flag too.
    if (m_views.tabs->widget(index) == m_views.all_page && !cards_tab_loaded) {
        load_all_cards();
        cards_tab_loaded = true;
    }
}

void CardListsFeature::focus_first_search_box()
{
    m_views.name_edit->setFocus(Qt::ShortcutFocusReason);
    m_views.name_edit->selectAll();
}

void CardListsFeature::search_cards()
{
    forget_open_stacks();
    m_context.backend.refresh();
    filter.name_term = m_views.name_edit->text().trimmed();
    filter.number_term = m_views.number_edit->text().trimmed();
    filter.set_term = m_views.set_edit->text().trimmed();
    bool ok = false;
    // The page size comes from the Cards page's combo, even when searching My Cards.
    const int size = m_views.all_page->paging->page_size_combo()->currentText().toInt(&ok);
    if (ok && size > 0)
        page_size = size;
    // Only the visible tab is searched. The other list picks up the new filter on its next load.
    QWidget *current = m_views.tabs->currentWidget();
    if (current == m_views.all_page) {
        all_list().current_page = 0;
        load_all_cards();
    } else if (current == m_views.my_page) {
        my_list().current_page = 0;
        load_my_cards();
    }
}

// Clears the boxes and the filter but loads nothing, so the lists show the old results until the
// next search or load.
void CardListsFeature::clear_search_fields()
{
    forget_open_stacks();
    m_views.name_edit->clear();
    m_views.number_edit->clear();
    m_views.set_edit->clear();
    filter.name_term.clear();
    filter.number_term.clear();
    filter.set_term.clear();
}

void CardListsFeature::show_cards_for_set(const QString &set_id)
{
    // nullopt: the backend pages the set itself.
    std::optional<qint64> counted;
    try {
        // When counting fails, counted becomes 0 rather than nullopt, so the list pages locally.
        // Traces: nullopt gives a page size of 2000; 57 cards give 57; 0 cards clamp to 1.
        counted = call_backend(m_context.runner, [&] { return m_context.backend.count_cards_in_set(set_id); });
    } catch (const BackendError &e) {
        log_line(QStringLiteral("[ERROR] count_cards_in_set failed: ") + e.text);
        counted = 0;
    }
    const bool server = !counted;
    const qint64 count = counted.value_or(0);

    forget_open_stacks();
    all_list().current_page = 0;
    all_list().total_cards = count;
    // The whole set on one page; the server pages its own way.
    page_size = server ? 2000 : static_cast<int>(std::clamp<qint64>(count, 1, std::numeric_limits<int>::max()));
    // "?" makes the list match on the set id; the search boxes stay as typed.
    filter.set_term = QStringLiteral("?") + set_id;
    log_line(QStringLiteral("[INFO] Set filter: ") + filter.set_term);
    load_all_cards();

    // The list is loaded already: the first visit must not load it again.
    cards_tab_loaded = true;
    m_views.tabs->setCurrentWidget(m_views.all_page);
}

// ---------------------------------------------------------------- stacks

void CardListsFeature::on_stacking_changed()
{
    stacking_enabled = m_views.stacking_check->isChecked();
    forget_open_stacks();
    // Counts were taken with the other grouping.
    my_list().count_sig.reset();
    all_list().count_sig.reset();
    // filter_sig is reset as well, so read_all_page sees a new filter and scrolls Cards to the
    // top.
    all_list().filter_sig.reset();
    reload_current_tab_lists();
}

void CardListsFeature::stack_open_requested(const QString &stack_key)
{
    // The view slides the copies out; the stack opens when it commits.
    if (!visible_list())
        return;
    // Kept until the view commits or forget_open_stacks runs.
    opening_stack_key = stack_key;
}

void CardListsFeature::stack_open_committed(const QString &stack_key)
{
    // An empty key is only logged; opening_stack_key stays set.
    if (stack_key.isEmpty()) {
        log_line(QStringLiteral("[STACK] open failed: the stack has no key"));
        return;
    }
    opened_stack_keys.insert(stack_key);
    opening_stack_key.reset();

    // The page already read is grouped again with the stack open: nothing is
    // asked of the backend, and the rows keep the prices saved since.
    CardTileView *list = visible_list();
    if (!list)
        return;
    CardListModel *model = list->card_model();
    try {
        // If regrouping throws, the failure is only logged and the key stays in opened_stack_keys.
        model->set_page(model->page(), stacking_enabled, opened_stack_keys);
    } catch (const std::exception &e) {
        log_line(QStringLiteral("[STACK] open failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

// ---------------------------------------------------------------- cards

CardTileView *CardListsFeature::visible_list() const
{
    QWidget *page = m_views.tabs->currentWidget();
    // Null when Sets or any other tab is current; callers treat that as no selection.
    if (page && page == m_views.all_page)
        return m_views.all_page->list;
    if (page && page == m_views.my_page)
        return m_views.my_page->list;
    return nullptr;
}

std::optional<QString> CardListsFeature::selected_card_id() const
{
    CardTileView *list = visible_list();
    if (!list)
        return std::nullopt;
    const QModelIndex current = list->currentIndex();
    if (!current.isValid())
        return std::nullopt;
    // A row with an empty id counts as no selection.
    const QString id = current.data(CardListModel::CardIdRole).toString();
    if (id.isEmpty())
        return std::nullopt;
    return id;
}

std::optional<Card> CardListsFeature::selected_card()
{
    const std::optional<QString> id = selected_card_id();
    if (!id)
        return std::nullopt;
    try {
        // A failure is only logged here and returns nullopt, as for no selection. card_for_action
        // reports failures to the user instead.
        return call_backend(m_context.runner, [&] { return m_context.backend.get_card(*id); });
    } catch (const BackendError &e) {
        log_line(QStringLiteral("[DB] Could not load card %1: %2").arg(*id, e.text));
        return std::nullopt;
    }
}

// The selected card for a toolbar action, or nullopt after telling the user why not.
std::optional<Card> CardListsFeature::card_for_action()
{
    std::optional<Card> card;
    if (const std::optional<QString> id = selected_card_id()) {
        try {
            // A backend error shows an error box and stops. No id, or nullopt from get_card, falls
            // through to "Select a row first".
            card = call_backend(m_context.runner, [&] { return m_context.backend.get_card(*id); });
        } catch (const BackendError &e) {
            report_backend_error(m_context.prompter, m_context.window, e, QStringLiteral("Failed to load card:"));
            return std::nullopt;
        }
    }
    // A card deleted meanwhile by another counter is no selection either.
    if (!card)
        m_context.prompter.information(m_context.window, QStringLiteral("Select"),
                                       QStringLiteral("Select a row first"));
    return card;
}

void CardListsFeature::add_card()
{
    // Each action builds a fresh CardFlows over the shared context. Its results reach the lists
    // through the events connected in attach.
    CardFlows(m_context).add_card();
}

void CardListsFeature::edit_card()
{
    if (const std::optional<Card> card = card_for_action())
        CardFlows(m_context).edit_card(*card);
}

void CardListsFeature::delete_card()
{
    if (const std::optional<Card> card = card_for_action())
        CardFlows(m_context).delete_card(*card);
}

void CardListsFeature::attach_image()
{
    if (const std::optional<Card> card = card_for_action())
        CardFlows(m_context).attach_image(*card);
}

void CardListsFeature::hold_card(const Card &card)
{
    CardFlows(m_context).hold_card(card);
}

void CardListsFeature::change_quantity(const Card &card, int new_quantity)
{
    CardFlows(m_context).handle_quantity_change(card, new_quantity);
}

void CardListsFeature::change_price(const Card &card, double new_price)
{
    CardFlows(m_context).handle_price_change(card, new_price);
}

void CardListsFeature::edit_card_from_tile(const Card &card)
{
    // The editor works on the current row; a right-clicked tile need not be
    // it, so make the tile's row current first.
    CardTileView *list = visible_list();
    if (!list)
        return;
    // The row is looked up by card id in the view's own model.
    const QModelIndex row = list->card_model()->index_of_card(card.id);
    if (row.isValid()) {
        list->setCurrentIndex(row);
        // edit_card fetches the card again by the now-current row, so the editor works on the
        // stored card rather than the tile's copy.
        edit_card();
        return;
    }
    log_line(QStringLiteral("[EDIT] Card %1 is no longer in the list").arg(card.id));
}

void CardListsFeature::load_menu_relations(Card &card)
{
    try {
        // Filled in apart: the view may paint the card while the call runs.
        Card loaded = card;
        call_backend(m_context.runner, [&] { m_context.backend.load_card_relations(loaded); });
        // Copied back only on success; after a failure the card keeps what the list had.
        card = loaded;
    } catch (const BackendError &e) {
        // The menu still opens with what the list knew; the window stays.
        report_backend_error(m_context.prompter, m_context.window, e, QStringLiteral("Failed to load card:"));
    }
}

} // namespace torva
