// The main window's card-list loaders: one page of My Cards or Cards at a time.
#include "core/log.h"
#include "services/timing.h"
#include "ui/main_window.h"
#include "ui/pages/card_list_pages.h"
#include "ui/widgets/card_tile_view.h"
#include "ui/widgets/paging_bar.h"

#include <QCoreApplication>
#include <QLabel>
#include <QScrollBar>
#include <QTimer>
#include <cxxabi.h>
#include <typeinfo>

namespace torva {

namespace {

// Demangles the exception's dynamic type with the Itanium ABI call. If that fails, the raw mangled
// name is used. The returned buffer is malloc'ed, hence std::free, which does nothing on null.
QString type_name(const std::exception &e)
{
    int status = 0;
    char *demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : typeid(e).name());
    std::free(demangled);
    return name;
}

} // namespace

// The key for a list's filter state: trimmed search terms, the five game toggles and stacking.
// load_all_cards compares it with the last one to decide whether to keep the scroll position.
ListSignature MainWindow::current_signature(ListScope scope) const
{
    QString set = search_set_filter.trimmed();
    // My Cards on the database counts under the set term without its "?" marks.
    if (scope == ListScope::My && !m_backend->features().my_cards_set_marks_matter)
        set.remove(QLatin1Char('?'));
    return {scope,           search_name_filter.trimmed(), set,      search_num_filter.trimmed(), show_one_piece,
            show_pokemon_en, show_pokemon_other,           show_mtg, show_riftbound,              stacking_enabled};
}

// Logs the exception's type, message and BackendError line (0 for other types). A CallNotMade
// stops after logging. Otherwise the scope's model is cleared, the list shows the reason and the
// status bar keeps it. Only a rollback refreshes the backend.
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
    // A BackendError carries its own text. Any other exception falls back to what().
    const QString reason = failure ? failure->text : QString::fromStdString(e.what());
    const bool mine = scope == ListScope::My;
    CardTileView *list = mine ? my_cards_list : all_cards_list;
    (mine ? m_my_cards_model : m_all_cards_model).clear();
    const QString which = mine ? QStringLiteral("My Cards") : QStringLiteral("Cards");
    list->set_empty_text(QStringLiteral("The cards could not be loaded.\n%1\n\nSearch again or change the page "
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
    // Any search term or hidden game makes the empty page a search result. Only with no search and
    // all five games shown does the hint say the collection is empty, worded per scope.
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
    // A non-empty _read_problem is what tells clear_read_problem that a problem is on show.
    _read_problem = text;
    if (status_label) // else the footer starts with it
        status_label->setText(text);
}

void MainWindow::clear_read_problem()
{
    // Nothing was shown, so the status bar keeps whatever other text it has instead of being reset
    // to "Ready".
    if (_read_problem.isEmpty())
        return;
    _read_problem.clear();
    if (status_label)
        status_label->setText(QStringLiteral("Ready"));
}

void MainWindow::load_cards()
{
    // The timer wraps the try block, so the timing line is written whether loading worked or
    // failed. My Cards failures refresh the backend, Cards failures do not.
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
    // The block's destructor writes the summary when the scope ends, also when the backend call
    // throws. The "start" mark records the time since the block was made.
    auto block = perf_block(QStringLiteral("load_my_cards"));
    block.perf().mark(QStringLiteral("start"));

    const ListSignature sig = current_signature(ListScope::My);
    CardPageRequest req = my_list.request(list_filter, page_size, sig);
    req.process_events = true;
    const CardPage page = call_backend(*m_runner, [&] { return m_backend->load_card_page(req); });
    block.perf().mark(QStringLiteral("query"));
    my_list.take(page, sig);
    // Lets pending events run between storing the page and rendering it.
    QCoreApplication::processEvents();

    // An empty page gets the hint. A non-empty one clears any earlier hint or failure text.
    my_cards_list->set_empty_text(page.cards.isEmpty() ? empty_page_hint(ListScope::My) : QString());
    clear_read_problem();
    m_my_cards_model.set_page(page, stacking_enabled, _opened_stack_keys);
    block.perf().mark(QStringLiteral("render"));
    my_cards_page->paging->page_label()->setText(my_list.page_label(page_size));
    emit card_list_loaded(QStringLiteral("my"));
}

void MainWindow::load_all_cards()
{
    auto block = perf_block(QStringLiteral("load_all_cards"));
    block.perf().mark(QStringLiteral("start"));

    // Read before the new page replaces the model.
    const int old_scroll = all_cards_list->verticalScrollBar()->value();
    // The page on screen now; a page move has changed the index already.
    const int old_page = m_all_cards_model.page().page_index;
    const ListSignature sig = current_signature(ListScope::All);
    const bool same_filter = all_list.filter_sig == sig;

    const CardPageRequest req = all_list.request(list_filter, page_size, sig);
    const CardPage page = call_backend(*m_runner, [&] { return m_backend->load_card_page(req); });
    block.perf().mark(QStringLiteral("query"));
    all_list.take(page, sig);

    all_cards_list->set_empty_text(page.cards.isEmpty() ? empty_page_hint(ListScope::All) : QString());
    clear_read_problem();
    m_all_cards_model.set_page(page, stacking_enabled, _opened_stack_keys);
    block.perf().mark(QStringLiteral("render"));
    cards_page->paging->page_label()->setText(all_list.page_label(page_size));

    // Keep the reader's place when only the contents were refreshed.
    const bool keep = same_filter && old_page == current_page_all;
    QPointer<CardTileView> list = all_cards_list;
    // Deferred by a zero timer so it runs after the current events. The QPointer makes the lambda
    // do nothing if the view is gone by then.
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

void MainWindow::load_menu_relations(Card &card)
{
    try {
        // Filled in apart: the view may paint the card while the call runs.
        Card loaded = card;
        call_backend(*m_runner, [&] { m_backend->load_card_relations(loaded); });
        // Copied back only when the call succeeds. On a BackendError the card keeps what it had.
        card = loaded;
    } catch (const BackendError &e) {
        // The menu still opens with what the list knew; the window stays.
        report_backend_error(*m_prompter, this, e, QStringLiteral("Failed to load card:"));
    }
}

void MainWindow::connect_card_view(CardTileView *view)
{
    view->set_view_mode(view_value);
    view->set_relations_loader([this](Card &card) { load_menu_relations(card); });
    // Queued where the handler reloads the list: the view is still inside
    // its own event when it asks.
    const auto q = Qt::QueuedConnection;
    connect(view, &CardTileView::double_clicked, this, &MainWindow::open_card_image, q);
    connect(view, &CardTileView::quantity_changed, this, &MainWindow::handle_quantity_change, q);
    // add_requested and stack_open_requested use the default connection and run at once. The rest
    // are queued.
    connect(view, &CardTileView::add_requested, this, [this](const Card &card) { add_card_to_buy_sell_list(card); });
    connect(view, &CardTileView::details_requested, this, &MainWindow::show_card_details_dialog, q);
    connect(view, &CardTileView::price_requested, this, &MainWindow::do_update_price, q);
    connect(view, &CardTileView::edit_requested, this, &MainWindow::edit_card_from_tile, q);
    connect(view, &CardTileView::hold_requested, this, &MainWindow::hold_card, q);
    connect(view, &CardTileView::add_variant_requested, this, &MainWindow::add_variant_bs, q);
    connect(view, &CardTileView::add_psa_requested, this, &MainWindow::add_psa_bs, q);
    connect(view, &CardTileView::price_variants_requested, this, &MainWindow::do_update_price_variants, q);
    connect(view, &CardTileView::price_psa_requested, this, &MainWindow::do_update_price_psa, q);
    connect(view, &CardTileView::stack_open_requested, this, &MainWindow::_on_stack_open_requested);
    connect(view, &CardTileView::stack_open_committed, this, &MainWindow::_on_stack_open_committed, q);
}

} // namespace torva
