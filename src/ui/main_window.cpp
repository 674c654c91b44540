/*
 * Assembles the main window: it owns the backend, prompter and call runner and hands them, with
 * the shared event object, to the card-list, price and counter features through FlowContext. The
 * constructor follows a set order: the runner learns its window, settings and theme load before
 * setup_ui builds the pages, the footer follows, then the counter attaches to the session page,
 * and only then is My Cards loaded. Feature signals drive the footer's status and progress, and
 * card view signals reach the counter and price features, mostly queued. Settings are read and
 * written at paths().settings_path, and closing is refused while a page price run is active or the
 * counter declines.
 */
#include "ui/main_window.h"

#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/flows/card_flows.h"
#include "ui/flows/price_refresh_flows.h"
#include "ui/pages/card_list_pages.h"
#include "ui/pages/customers_page.h"
#include "ui/pages/session_page.h"
#include "ui/pages/sets_page.h"
#include "ui/pages/sync_page.h"
#include "ui/widgets/card_image_window.h"
#include "ui/widgets/card_tile_view.h"
#include "ui/widgets/image_utils.h"
#include "ui/widgets/card_style.h"
#include "ui/widgets/paging_bar.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDockWidget>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace torva {

// Each feature takes references to the backend, prompter, runner and event object, so those must
// be built first; C++ builds members in their declaration order, not in the order of this list.
MainWindow::MainWindow(std::unique_ptr<InventoryBackend> backend, std::shared_ptr<Prompter> prompter,
                       std::unique_ptr<CallRunner> runner, QWidget *parent)
    : QMainWindow(parent),
      m_backend(std::move(backend)),
      m_prompter(std::move(prompter)),
      m_runner(std::move(runner)),
      m_events(new InventoryEvents(this)),
      m_lists(FlowContext{*m_backend, *m_prompter, *m_runner, *m_events, this}),
      m_prices(FlowContext{*m_backend, *m_prompter, *m_runner, *m_events, this}),
      m_counter(FlowContext{*m_backend, *m_prompter, *m_runner, *m_events, this}, m_settings)
{
    // 1. Title, size, event filter.
    setWindowTitle(QStringLiteral("Ravizur Iduv Edovoruru"));
    resize(1920, 1080);
    setWindowState(windowState() | Qt::WindowMaximized);
    installEventFilter(this);
    // Set before any call is made, so the runner has this window to place its dialogs over, such
    // as the server runner's busy and sign-in dialogs.
    m_runner->set_window(this);

    // 2.-4. The data source and its diagnostics.
    m_backend->log_startup_report();

    // 5. Let the loading window paint.
    QCoreApplication::processEvents();

    // 6. Settings and theme before any widget is built.
    load_settings();
    // Applied before setup_ui, so every widget is built under the chosen style; "system" is the
    // fallback when the settings hold no theme.
    apply_theme_setting(m_settings.string(QStringLiteral("theme"), QStringLiteral("system")));

    // 8. Layout and the first My Cards page.
    setup_ui();
    // 9. Footer.
    setup_footer();
    // 10. The counter: the buy/sell panel, the session and its deals.
    m_counter.attach(this, m_session_page, m_tabs, m_backend->features().shared_session);

    // Loaded last, once setup_ui has attached the lists to their pages and the counter is
    // attached.
    m_lists.load_my_cards();
}

MainWindow::~MainWindow() = default;

FlowContext MainWindow::flow_context(QWidget *parent)
{
    // A null parent falls back to the main window, so a flow's dialogs always have an owner.
    return FlowContext{*m_backend, *m_prompter, *m_runner, *m_events, parent ? parent : this};
}

// ---------------------------------------------------------------- settings

namespace {

// The path whose read problem the user has already been told about; load_settings stays silent for
// that path, so the same warning is not shown twice. Empty means none has been told.
QString g_settings_problem_told;

} // namespace

void settings_problem_told(const QString &path)
{
    g_settings_problem_told = path;
}

void MainWindow::load_settings()
{
    const QString path = paths().settings_path;
    QString error;
    m_settings = torva::load_settings(path, &error);
    // The warning appears only when reading failed and no earlier warning named this same path;
    // the file is left as it is, and save_settings asks before replacing it.
    if (!error.isEmpty() && path != g_settings_problem_told)
        prompter().warning(this, QStringLiteral("Settings not loaded"),
                           QStringLiteral("Could not read %1:\n%2\n\nThe defaults are in use. The file is left "
                                          "as it is.")
                               .arg(path, error));
}

void MainWindow::save_settings()
{
    const QString path = paths().settings_path;
    // A file that could not be read may hold what the user wants to keep:
    // it is replaced only when they say so.
    const QString problem = read_settings(path).error;
    // The file is read again at save time instead of trusting the result from start-up, so a file
    // repaired or broken in the meantime is judged as it is now; if the user declines, nothing is
    // written and the refusal is only logged.
    if (!problem.isEmpty()
        && !prompter().question(this, QStringLiteral("Replace settings file?"),
                                QStringLiteral("%1 could not be read (%2).\n\nReplace it with these settings? "
                                               "A copy is kept as %3.")
                                    .arg(path, problem, settings_backup_path(path)))) {
        log_line(QStringLiteral("Settings not saved: ") + path + QStringLiteral(" could not be read"));
        return;
    }
    // Reached with a readable file, or after the user agreed to replace an unreadable one.
    torva::save_settings(path, m_settings);
}

void MainWindow::open_settings_dialog()
{
    SettingsDialog dialog(this, m_settings);
    // The dialog's view-mode row mirrors the Options menu's choice.
    dialog.view_mode_combo()->setCurrentText(m_lists.view_mode);
    // A cancelled dialog changes nothing, not even the in-memory settings.
    if (dialog.exec() != QDialog::Accepted)
        return;
    apply_settings_dialog(dialog);
}

void MainWindow::apply_settings_dialog(const SettingsDialog &dialog)
{
    const auto [email, device] = dialog.get_values();
    m_settings.set(QStringLiteral("email"), email);
    m_settings.set(QStringLiteral("device_name"), device);
    dialog.store_receipt_settings(m_settings);
    // The old theme is read before the new one is stored, so that a change can be detected below.
    const QString old_theme = m_settings.string(QStringLiteral("theme"), QStringLiteral("system"));
    const QString new_theme = dialog.get_theme();
    m_settings.set(QStringLiteral("theme"), new_theme);
    // Saved before the view mode and theme are applied; a declined replace leaves the new values
    // in memory for this run only.
    save_settings();
    // Only the Options combo is set; its currentTextChanged connection carries the new mode to
    // m_lists.set_view_mode, which keeps the menu and the lists in step.
    if (dialog.check_show_mode() != m_lists.view_mode)
        m_view_mode_combo->setCurrentText(dialog.check_show_mode());
    if (old_theme != new_theme) {
        // Emptied first: the views lay out no tiles under a style half changed.
        m_lists.my_model().clear();
        m_lists.all_model().clear();
        // Then the window restyles, repaints both list backgrounds and reloads both lists, so the
        // tiles are laid out again under the finished theme.
        apply_theme_setting(new_theme);
        apply_card_list_background(m_cards_page->list);
        apply_card_list_background(m_my_cards_page->list);
        m_lists.load_my_cards();
        m_lists.load_all_cards();
    }
}

// ---------------------------------------------------------------- layout

QWidget *MainWindow::build_search_bar()
{
    auto *bar = new QWidget(this);
    auto *layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 0, 0, 0);
    // Each search box uses its placeholder text as its accessible name as well.
    auto edit = [bar, layout](const QString &placeholder, const QString &name) {
        auto *e = new QLineEdit(bar);
        e->setPlaceholderText(placeholder);
        e->setAccessibleName(placeholder);
        e->setObjectName(name);
        layout->addWidget(e);
        return e;
    };
    m_search_name_edit = edit(QStringLiteral("Search by Card Name"), QStringLiteral("searchNameEdit"));
    m_search_num_edit = edit(QStringLiteral("Search by Card #"), QStringLiteral("searchNumberEdit"));
    m_search_set_edit = edit(QStringLiteral("Search by Set (? for set ID)"), QStringLiteral("searchSetEdit"));
    m_search_button = new QPushButton(QStringLiteral("Search"), bar);
    m_search_button->setObjectName(QStringLiteral("searchButton"));
    m_clear_button = new QPushButton(QStringLiteral("Clear"), bar);
    m_clear_button->setObjectName(QStringLiteral("clearSearchButton"));
    layout->addWidget(m_search_button);
    layout->addWidget(m_clear_button);

    // Alt+S moves focus to the first search box from anywhere in the window.
    auto *shortcut = new QShortcut(QKeySequence(QStringLiteral("Alt+S")), this);
    connect(shortcut, &QShortcut::activated, &m_lists, &CardListsFeature::focus_first_search_box);
    return bar;
}

QWidget *MainWindow::build_filter_bar()
{
    auto *bar = new QWidget(this);
    auto *layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 0, 0, 0);
    auto check = [bar, layout](const QString &text, const QString &name) {
        auto *c = new QCheckBox(text, bar);
        c->setChecked(true);
        c->setObjectName(name);
        layout->addWidget(c);
        return c;
    };
    // Every game box starts checked, so all games show until one is unticked; this is the order in
    // which m_game_checks reaches the lists through attach.
    m_game_checks = {check(QStringLiteral("One Piece"), QStringLiteral("onePieceCheck")),
                     check(QStringLiteral("Pokemon (EN)"), QStringLiteral("pokemonEnCheck")),
                     check(QStringLiteral("Pokemon (OTHER)"), QStringLiteral("pokemonOtherCheck")),
                     check(QStringLiteral("Magic"), QStringLiteral("magicCheck")),
                     check(QStringLiteral("Riftbound"), QStringLiteral("riftboundCheck"))};

    // Same set, name and number shown as one stack; off until asked for.
    layout->addSpacing(20);
    m_stacking_check = new QCheckBox(QStringLiteral("Stack duplicates"), bar);
    m_stacking_check->setObjectName(QStringLiteral("stackingCheck"));
    m_stacking_check->setChecked(false);
    layout->addWidget(m_stacking_check);

    layout->addSpacing(20);
    auto *sort_label = new QLabel(QStringLiteral("Sort by:"), bar);
    layout->addWidget(sort_label);
    m_sort_combo = new QComboBox(bar);
    m_sort_combo->setObjectName(QStringLiteral("sortCombo"));
    m_sort_combo->addItem(QStringLiteral("Price High to Low"), QStringLiteral("price_desc"));
    m_sort_combo->addItem(QStringLiteral("Alphabetical"), QStringLiteral("alpha"));
    m_sort_combo->addItem(QStringLiteral("Card Number"), QStringLiteral("card_number"));
    // The combo starts on the sort mode the lists already hold, and the item data strings are the
    // values of that mode; a mode that matches no item gives index -1 and leaves the combo blank.
    m_sort_combo->setCurrentIndex(m_sort_combo->findData(m_lists.filter.sort_mode));
    sort_label->setBuddy(m_sort_combo);
    layout->addWidget(m_sort_combo);
    layout->addStretch(1);

    m_price_page_button = new QPushButton(QStringLiteral("Price Page"), bar);
    m_price_page_button->setObjectName(QStringLiteral("pricePageButton"));
    m_price_page_button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: gold; color: black; font-weight: bold; }"));
    m_price_page_button->setMinimumWidth(120);
    layout->addWidget(m_price_page_button);
    // The button only starts a run; its enabled state follows page_run_changed, wired in setup_ui.
    connect(m_price_page_button, &QPushButton::clicked, this, &MainWindow::on_price_page_clicked);
    return bar;
}

void MainWindow::build_options_menu()
{
    QMenu *options = menuBar()->addMenu(QStringLiteral("Options"));
    auto *row = new QWidget(options);
    auto *row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(10, 2, 10, 2);
    auto *label = new QLabel(QStringLiteral("View Mode:"), row);
    m_view_mode_combo = new QComboBox(row);
    m_view_mode_combo->setObjectName(QStringLiteral("viewModeCombo"));
    // The view mode is one of these two texts, and the first one, "Worker", is current when the
    // menu is built.
    m_view_mode_combo->addItems({QStringLiteral("Worker"), QStringLiteral("Customer")});
    label->setBuddy(m_view_mode_combo);
    row_layout->addWidget(label);
    row_layout->addWidget(m_view_mode_combo);
    auto *action = new QWidgetAction(options);
    action->setDefaultWidget(row);
    options->addAction(action);
    // addItems ran before this connect, so the first item's text never reached set_view_mode;
    // setup_ui copies it into m_lists.view_mode directly.
    connect(m_view_mode_combo, &QComboBox::currentTextChanged, &m_lists, &CardListsFeature::set_view_mode);

    QAction *settings_action = options->addAction(QStringLiteral("Settings..."));
    settings_action->setObjectName(QStringLiteral("settingsAction"));
    connect(settings_action, &QAction::triggered, this, &MainWindow::open_settings_dialog);
}

void MainWindow::setup_ui()
{
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->addWidget(build_search_bar());
    layout->addWidget(build_filter_bar());

    m_tabs = new QTabWidget(central);
    m_tabs->setObjectName(QStringLiteral("mainTabs"));
    m_my_cards_page = new MyCardsPage(m_lists.page_size, m_tabs);
    m_cards_page = new CardsPage(m_lists.page_size, m_tabs);
    // The Sets, Sync and Customers pages each get their own FlowContext, parented to the main
    // window.
    m_sets_page = new SetsPage(flow_context(), m_tabs);
    connect(m_sets_page, &SetsPage::set_prices_requested, &m_prices, &PricesFeature::update_prices_for_set);
    m_session_page = new SessionPage(m_backend->features().shared_session, m_tabs);
    m_sync_page = new SyncPage(flow_context(), m_backend->features().catalogue_on_server, m_tabs);
    connect(m_sync_page, &SyncPage::sets_added, m_sets_page, &SetsPage::load_sets);
    // Cards added by a sync refresh the lists through refresh_after_change; newly added sets
    // reload the Sets page.
    connect(m_sync_page, &SyncPage::cards_added, &m_lists, [this] { m_lists.refresh_after_change(); });
    m_my_cards_page->setObjectName(QStringLiteral("myCardsPage"));
    m_cards_page->setObjectName(QStringLiteral("cardsPage"));
    m_sets_page->setObjectName(QStringLiteral("setsPage"));
    m_session_page->setObjectName(QStringLiteral("sessionPage"));
    m_sync_page->setObjectName(QStringLiteral("syncPage"));
    m_tabs->addTab(m_my_cards_page, QStringLiteral("My Cards"));
    m_tabs->addTab(m_sets_page, QStringLiteral("Sets"));
    m_tabs->addTab(m_cards_page, QStringLiteral("Cards"));
    m_tabs->addTab(m_session_page, QStringLiteral("Session"));
    // Held only by its tab and the lambda below; it reloads each time its tab becomes current, not
    // when it is built.
    auto *customers_page = new CustomersPage(flow_context(), m_settings, m_tabs);
    connect(customers_page, &CustomersPage::deal_opened, &m_counter, &CounterFeature::open_deal);
    m_tabs->addTab(customers_page, QStringLiteral("Customers"));
    m_tabs->addTab(m_sync_page, QStringLiteral("Sync"));
    connect(m_tabs, &QTabWidget::currentChanged, customers_page, [this, customers_page] {
        if (m_tabs->currentWidget() == customers_page)
            customers_page->reload();
    });
    m_tabs->setCurrentIndex(0);
    layout->addWidget(m_tabs, 1);
    setCentralWidget(central);

    build_options_menu();
    // Needed because the view-mode combo's first text was set before its signal was connected.
    m_lists.view_mode = m_view_mode_combo->currentText();
    connect(&m_lists, &CardListsFeature::list_loaded, this, &MainWindow::card_list_loaded);
    connect(&m_lists, &CardListsFeature::read_problem_changed, this, [this](const QString &text) {
        // read_problem_changed can fire before setup_footer creates the label; in that case
        // setup_footer reads read_problem itself to get its first text.
        if (m_status_label) // else the footer starts with it
            m_status_label->setText(text.isEmpty() ? QStringLiteral("Ready") : text);
    });
    connect(&m_prices, &PricesFeature::progress_started, this, &MainWindow::footer_show_progress);
    connect(&m_prices, &PricesFeature::progress_moved, this, &MainWindow::footer_update_progress);
    connect(&m_prices, &PricesFeature::progress_finished, this, &MainWindow::footer_hide_progress);
    // The Price Page button stays off while a page price run is active; when the run ends, only
    // the list on the current tab is reloaded, and other tabs keep their old prices until they
    // load again.
    connect(&m_prices, &PricesFeature::page_run_changed, this, [this](bool active) {
        m_price_page_button->setEnabled(!active);
        if (active)
            return;
        // The refreshed prices are read again on the list shown.
        if (m_tabs->currentWidget() == m_my_cards_page)
            m_lists.load_my_cards();
        else if (m_tabs->currentWidget() == m_cards_page)
            m_lists.load_all_cards();
    });
    // attach receives every search, filter and page widget at once, so all of them must already
    // exist; the two bars and the options menu were built above.
    m_lists.attach({m_tabs, m_my_cards_page, m_cards_page, m_sets_page, m_search_name_edit, m_search_num_edit,
                    m_search_set_edit, m_search_button, m_clear_button, m_game_checks, m_sort_combo, m_stacking_check});
    // The sets load after attach, and both card views are wired last.
    m_sets_page->load_sets();
    connect_card_view(m_my_cards_page->list);
    connect_card_view(m_cards_page->list);
}

void MainWindow::setup_footer()
{
    const QString problem = m_lists.read_problem();
    // Starts with any read problem the lists already hold; otherwise it shows "Ready".
    m_status_label = new QLabel(problem.isEmpty() ? QStringLiteral("Ready") : problem, this);
    m_status_label->setObjectName(QStringLiteral("statusLabel"));
    m_footer_progress = new QProgressBar(this);
    m_footer_progress->setObjectName(QStringLiteral("footerProgress"));
    m_footer_progress->setAccessibleName(QStringLiteral("Progress"));
    m_footer_progress->setFixedSize(220, 14);
    m_footer_progress->setTextVisible(false);
    // Hidden until a price run calls footer_show_progress.
    m_footer_progress->hide();
    auto *version_label = new QLabel(QStringLiteral("TORVA v") + QString::fromLatin1(APP_VERSION), this);
    version_label->setObjectName(QStringLiteral("versionLabel"));
    version_label->setStyleSheet(QStringLiteral("color: grey;"));
    statusBar()->addWidget(m_status_label);
    statusBar()->addWidget(m_footer_progress);
    statusBar()->addPermanentWidget(version_label);
}

// ---------------------------------------------------------------- footer

void MainWindow::footer_show_progress(const QString &text, int maximum)
{
    m_status_label->setText(text);
    // The bar restarts at 0 for each run; with a maximum of 40, a later value of 10 shows it a
    // quarter full.
    m_footer_progress->setMaximum(maximum);
    m_footer_progress->setValue(0);
    m_footer_progress->show();
}

void MainWindow::footer_update_progress(int value, const QString &text)
{
    m_footer_progress->setValue(value);
    // A null text keeps the current status, while an empty but non-null text clears it.
    if (!text.isNull())
        m_status_label->setText(text);
}

void MainWindow::footer_hide_progress(const QString &final_text)
{
    m_footer_progress->hide();
    m_status_label->setText(final_text);
}

void MainWindow::connect_card_view(CardTileView *view)
{
    // The lists handle their own rows; what reaches the buy/sell list, the
    // details window, the prices and the picture is wired here. Queued where
    // the handler may reload the list: the view is still inside its event.
    const auto q = Qt::QueuedConnection;
    // add_requested is connected directly, not queued: by the rule above, adding a card does not
    // reload the list.
    BuySellController *counter = &m_counter.buy_sell();
    connect(view, &CardTileView::double_clicked, this, &MainWindow::show_card_image, q);
    connect(view, &CardTileView::add_requested, counter, [counter](const Card &card) { counter->add_card(card); });
    connect(view, &CardTileView::details_requested, this,
            [this](const Card &card) { m_counter.show_card_details_dialog(card); }, q);
    connect(view, &CardTileView::price_requested, &m_prices, &PricesFeature::do_update_price, q);
    connect(view, &CardTileView::add_variant_requested, counter, &BuySellController::add_variant, q);
    connect(view, &CardTileView::add_psa_requested, counter, &BuySellController::add_psa, q);
    connect(view, &CardTileView::price_variants_requested, &m_prices, &PricesFeature::do_update_price_variants, q);
    connect(view, &CardTileView::price_psa_requested, &m_prices, &PricesFeature::do_update_price_psa, q);
}

void MainWindow::on_price_page_clicked()
{
    QWidget *current = m_tabs->currentWidget();
    // Only the My Cards and Cards tabs have a card model; from any other tab refresh_page receives
    // nullptr.
    m_prices.refresh_page(current == m_my_cards_page ? &m_lists.my_model()
                          : current == m_cards_page  ? &m_lists.all_model()
                                                     : nullptr);
}

QWidget *MainWindow::show_card_image(const Card &card)
{
    // A picture not kept yet is fetched the way every call is made, so a
    // silent server shows the busy dialog instead of freezing the window.
    const PictureFetch fetch = [this](const Card &c) {
        // Returns false only when the user cancelled the wait; a failed download is logged and
        // still returns true, as a success does.
        try {
            call_backend(*m_runner, [&] {
                // The download runs inside the runner; a file still missing afterwards is raised
                // as a BackendError, so it takes the same logging path as a failed call.
                if (!QFileInfo::exists(ensure_card_images_downloaded(c).second))
                    throw BackendError::failure(QStringLiteral("The picture was not downloaded."));
            });
        } catch (const CallCancelled &) {
            return false;
        } catch (const BackendError &e) {
            log_line(QStringLiteral("[IMG] Could not download the picture: ") + e.text);
        }
        return true;
    };
    return torva::show_card_image(this, card, *m_prompter, m_open_dialogs, fetch);
}

void MainWindow::close_on_activation(QWidget *window)
{
    // Windows listed here are closed the next time the main window is activated or receives focus.
    m_open_dialogs.append(window);
}

// ---------------------------------------------------------------- events

bool MainWindow::eventFilter(QObject *obj, QEvent *event)
{
    if (obj == this && (event->type() == QEvent::WindowActivate || event->type() == QEvent::FocusIn)) {
        // Copied and cleared before any window closes, so a window added while they close is kept
        // for the next activation instead of changing the list being walked.
        const auto dialogs = m_open_dialogs;
        m_open_dialogs.clear();
        for (const QPointer<QWidget> &dialog : dialogs) {
            // QPointer becomes null once a window is destroyed, so windows already gone are
            // skipped.
            if (dialog)
                dialog->close();
        }
    }
    // The event always goes on to the base class; the closing pass never swallows it.
    return QMainWindow::eventFilter(obj, event);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Closing is refused while a page price run is active: the user must cancel the run or wait
    // for it to finish.
    if (m_prices.page_active) {
        m_prompter->information(this, QStringLiteral("Price update in progress"),
                                QStringLiteral("A price update is still running. Click Cancel in the price update "
                                               "dialog (or wait for it to finish) before closing."));
        event->ignore();
        return;
    }
    // The counter decides whether its open buy/sell work allows closing; a refusal ignores the
    // event and the window stays open.
    if (!m_counter.confirm_close()) {
        event->ignore();
        return;
    }
    event->accept();
}

} // namespace torva
