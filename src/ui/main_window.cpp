#include "ui/main_window.h"

#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "services/email_service.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/flows/card_flows.h"
#include "ui/flows/price_refresh_flows.h"
#include "ui/pages/buy_sell_panel.h"
#include "ui/pages/card_list_pages.h"
#include "ui/pages/session_page.h"
#include "ui/pages/sets_page.h"
#include "ui/flows/deal_flows.h"
#include "ui/pages/deals_panel.h"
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

MainWindow::MainWindow(std::unique_ptr<InventoryBackend> backend, std::shared_ptr<Prompter> prompter,
                       std::unique_ptr<CallRunner> runner, QWidget *parent)
    : QMainWindow(parent),
      m_backend(std::move(backend)),
      m_prompter(std::move(prompter)),
      m_runner(std::move(runner)),
      m_events(new InventoryEvents(this)),
      m_lists(FlowContext{*m_backend, *m_prompter, *m_runner, *m_events, this}),
      m_prices(FlowContext{*m_backend, *m_prompter, *m_runner, *m_events, this}),
      buy_sell(*m_prompter, [this](const QString &id) { return load_line_card(*this, id); }, this)
{
    // 1. Title, size, event filter.
    setWindowTitle(QStringLiteral("Ravizur Iduv Edovoruru"));
    resize(1920, 1080);
    setWindowState(windowState() | Qt::WindowMaximized);
    installEventFilter(this);
    m_runner->set_window(this);

    // 2.-4. The data source and its diagnostics.
    m_backend->log_startup_report();

    // 5. Let the loading window paint.
    QCoreApplication::processEvents();

    // 6. Settings and theme before any widget is built.
    load_settings();
    apply_theme_setting(settings.string(QStringLiteral("theme"), QStringLiteral("system")));

    // 8. Layout and the first My Cards page.
    setup_ui();
    // 9. Footer.
    setup_footer();
    // 10. The buy/sell panel.
    setup_buy_sell_section();

    // 11. The mail sender.
    email_service = std::make_unique<EmailService>(EmailService::from_config(config()));
    m_counter = std::make_unique<CounterFlows>(flow_context(), *this, settings,
                                               [this]() -> EmailService & { return *email_service; });

    // The deal journal on the Session tab: find a deal, return it, reprint it.
    m_deals = new DealFlows(flow_context(), settings, this);
    auto *deals_panel = new DealsPanel(flow_context(), session_page);
    deals_panel->setObjectName(QStringLiteral("dealsPanel"));
    session_page->add_deals_panel(deals_panel);
    connect(deals_panel, &DealsPanel::deal_opened, m_deals, &DealFlows::open_deal);
    connect(m_deals, &DealFlows::returned, this, [this](const JournalDeal &ret) { m_counter->record_return(ret); });
    connect(m_deals, &DealFlows::journal_changed, deals_panel, &DealsPanel::reload);
    connect(m_events, &InventoryEvents::stock_changed, deals_panel, [deals_panel] {
        if (deals_panel->isVisible())
            deals_panel->reload();
    });
    connect(tabs, &QTabWidget::currentChanged, deals_panel, [this, deals_panel] {
        if (tabs->currentWidget() == session_page)
            deals_panel->reload();
    });
    deals_panel->show_today();
    m_counter->load_todays_deals();

    if (m_backend->features().shared_session) {
        connect(session_page, &SessionPage::refresh_requested, this, [this] { refresh_shared(false); });
        connect(session_page, &SessionPage::end_requested, this, [this] { m_counter->end_shared_session(true); });
        auto *poll = new QTimer(this);
        poll->setInterval(20000);
        connect(poll, &QTimer::timeout, this, [this] { refresh_shared(true); });
        poll->start();
        refresh_shared(true);
    }

    load_cards();
}

MainWindow::~MainWindow() = default;

void MainWindow::show_shared_session(const SharedSessionState &state)
{
    session_page->load_shared(state);
}

void MainWindow::refresh_shared(bool background)
{
    if (!background) {
        m_counter->reload_shared_session();
        return;
    }
    if (_refreshing)
        return;
    _refreshing = true;
    // The call runs on a pool thread; what it read comes back here.
    auto loaded = std::make_shared<SharedSessionState>();
    std::shared_ptr<InventoryBackend> backend = m_backend;
    QPointer<MainWindow> self(this);
    run_in_background(
        std::function<QVariant()>([backend, loaded] {
            *loaded = backend->current_shared_session();
            return QVariant();
        }),
        [self, loaded](const QVariant &) {
            if (!self)
                return;
            self->_refreshing = false;
            self->show_shared_session(*loaded);
        },
        [self](const QString &, const QString &) {
            if (self)
                self->_refreshing = false;
        },
        &_price_fetch_workers);
}

FlowContext MainWindow::flow_context(QWidget *parent)
{
    return FlowContext{*m_backend, *m_prompter, *m_runner, *m_events, parent ? parent : this};
}

// ---------------------------------------------------------------- settings

namespace {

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
    settings = torva::load_settings(path, &error);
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
    if (!problem.isEmpty()
        && !prompter().question(this, QStringLiteral("Replace settings file?"),
                                QStringLiteral("%1 could not be read (%2).\n\nReplace it with these settings? "
                                               "A copy is kept as %3.")
                                    .arg(path, problem, settings_backup_path(path)))) {
        log_line(QStringLiteral("Settings not saved: ") + path + QStringLiteral(" could not be read"));
        return;
    }
    torva::save_settings(path, settings);
}

void MainWindow::open_settings_dialog()
{
    SettingsDialog dialog(this, settings);
    // The dialog's view-mode row mirrors the Options menu's choice.
    dialog.view_mode_combo()->setCurrentText(view_value);
    if (dialog.exec() != QDialog::Accepted)
        return;
    _apply_settings_dialog(dialog);
}

void MainWindow::_apply_settings_dialog(const SettingsDialog &dialog)
{
    const auto [email, device] = dialog.get_values();
    settings.set(QStringLiteral("email"), email);
    settings.set(QStringLiteral("device_name"), device);
    dialog.store_receipt_settings(settings);
    const QString old_theme = settings.string(QStringLiteral("theme"), QStringLiteral("system"));
    const QString new_theme = dialog.get_theme();
    settings.set(QStringLiteral("theme"), new_theme);
    save_settings();
    if (dialog.check_show_mode() != view_value)
        view_mode_combo->setCurrentText(dialog.check_show_mode());
    if (old_theme != new_theme) {
        // Emptied first: the views lay out no tiles under a style half changed.
        m_lists.my_model().clear();
        m_lists.all_model().clear();
        apply_theme_setting(new_theme);
        apply_card_list_background(all_cards_list);
        apply_card_list_background(my_cards_list);
        load_cards();
        load_cards_all();
    }
}

// ---------------------------------------------------------------- layout

QWidget *MainWindow::build_search_bar()
{
    auto *bar = new QWidget(this);
    auto *layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 0, 0, 0);
    auto edit = [bar, layout](const QString &placeholder, const QString &name) {
        auto *e = new QLineEdit(bar);
        e->setPlaceholderText(placeholder);
        e->setAccessibleName(placeholder);
        e->setObjectName(name);
        layout->addWidget(e);
        return e;
    };
    search_name_edit = edit(QStringLiteral("Search by Card Name"), QStringLiteral("searchNameEdit"));
    search_num_edit = edit(QStringLiteral("Search by Card #"), QStringLiteral("searchNumberEdit"));
    search_set_edit = edit(QStringLiteral("Search by Set (? for set ID)"), QStringLiteral("searchSetEdit"));
    search_button = new QPushButton(QStringLiteral("Search"), bar);
    search_button->setObjectName(QStringLiteral("searchButton"));
    clear_button = new QPushButton(QStringLiteral("Clear"), bar);
    clear_button->setObjectName(QStringLiteral("clearSearchButton"));
    layout->addWidget(search_button);
    layout->addWidget(clear_button);

    auto *shortcut = new QShortcut(QKeySequence(QStringLiteral("Alt+S")), this);
    connect(shortcut, &QShortcut::activated, this, &MainWindow::focus_first_search_box);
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
    one_piece_check = check(QStringLiteral("One Piece"), QStringLiteral("onePieceCheck"));
    pokemon_en_check = check(QStringLiteral("Pokemon (EN)"), QStringLiteral("pokemonEnCheck"));
    pokemon_other_check = check(QStringLiteral("Pokemon (OTHER)"), QStringLiteral("pokemonOtherCheck"));
    mtg_check = check(QStringLiteral("Magic"), QStringLiteral("magicCheck"));
    riftbound_check = check(QStringLiteral("Riftbound"), QStringLiteral("riftboundCheck"));

    // Same set, name and number shown as one stack; off until asked for.
    layout->addSpacing(20);
    stacking_check = new QCheckBox(QStringLiteral("Stack duplicates"), bar);
    stacking_check->setObjectName(QStringLiteral("stackingCheck"));
    stacking_check->setChecked(false);
    layout->addWidget(stacking_check);

    layout->addSpacing(20);
    auto *sort_label = new QLabel(QStringLiteral("Sort by:"), bar);
    layout->addWidget(sort_label);
    sort_combo = new QComboBox(bar);
    sort_combo->setObjectName(QStringLiteral("sortCombo"));
    sort_combo->addItem(QStringLiteral("Price High to Low"), QStringLiteral("price_desc"));
    sort_combo->addItem(QStringLiteral("Alphabetical"), QStringLiteral("alpha"));
    sort_combo->addItem(QStringLiteral("Card Number"), QStringLiteral("card_number"));
    sort_combo->setCurrentIndex(sort_combo->findData(sort_mode));
    sort_label->setBuddy(sort_combo);
    layout->addWidget(sort_combo);
    layout->addStretch(1);

    price_page_button = new QPushButton(QStringLiteral("Price Page"), bar);
    price_page_button->setObjectName(QStringLiteral("pricePageButton"));
    price_page_button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: gold; color: black; font-weight: bold; }"));
    price_page_button->setMinimumWidth(120);
    layout->addWidget(price_page_button);
    connect(price_page_button, &QPushButton::clicked, this, &MainWindow::on_price_page_clicked);
    return bar;
}

void MainWindow::build_options_menu()
{
    QMenu *options = menuBar()->addMenu(QStringLiteral("Options"));
    auto *row = new QWidget(options);
    auto *row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(10, 2, 10, 2);
    auto *label = new QLabel(QStringLiteral("View Mode:"), row);
    view_mode_combo = new QComboBox(row);
    view_mode_combo->setObjectName(QStringLiteral("viewModeCombo"));
    view_mode_combo->addItems({QStringLiteral("Worker"), QStringLiteral("Customer")});
    label->setBuddy(view_mode_combo);
    row_layout->addWidget(label);
    row_layout->addWidget(view_mode_combo);
    auto *action = new QWidgetAction(options);
    action->setDefaultWidget(row);
    options->addAction(action);
    connect(view_mode_combo, &QComboBox::currentTextChanged, &m_lists, &CardListsFeature::set_view_mode);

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

    tabs = new QTabWidget(central);
    tabs->setObjectName(QStringLiteral("mainTabs"));
    my_cards_page = new MyCardsPage(page_size, tabs);
    cards_page = new CardsPage(page_size, tabs);
    sets_page = new SetsPage(flow_context(), tabs);
    connect(sets_page, &SetsPage::set_prices_requested, this, &MainWindow::update_prices_for_set);
    session_page = new SessionPage(m_backend->features().shared_session, tabs);
    sync_page = new SyncPage(flow_context(), m_backend->features().catalogue_on_server, tabs);
    connect(sync_page, &SyncPage::sets_added, sets_page, &SetsPage::load_sets);
    connect(sync_page, &SyncPage::cards_added, &m_lists, [this] { m_lists.refresh_after_change(); });
    my_cards_list = my_cards_page->list;
    all_cards_list = cards_page->list;
    tabs->addTab(my_cards_page, QStringLiteral("My Cards"));
    tabs->addTab(sets_page, QStringLiteral("Sets"));
    tabs->addTab(cards_page, QStringLiteral("Cards"));
    tabs->addTab(session_page, QStringLiteral("Session"));
    tabs->addTab(sync_page, QStringLiteral("Sync"));
    tabs->setCurrentIndex(0);
    layout->addWidget(tabs, 1);
    setCentralWidget(central);

    build_options_menu();
    view_value = view_mode_combo->currentText();
    connect(&m_lists, &CardListsFeature::list_loaded, this, &MainWindow::card_list_loaded);
    connect(&m_lists, &CardListsFeature::read_problem_changed, this, [this](const QString &text) {
        if (status_label) // else the footer starts with it
            status_label->setText(text.isEmpty() ? QStringLiteral("Ready") : text);
    });
    connect(&m_prices, &PricesFeature::progress_started, this, &MainWindow::_footer_show_progress);
    connect(&m_prices, &PricesFeature::progress_moved, this, &MainWindow::_footer_update_progress);
    connect(&m_prices, &PricesFeature::progress_finished, this, &MainWindow::_footer_hide_progress);
    connect(&m_prices, &PricesFeature::page_run_changed, this, [this](bool active) {
        price_page_button->setEnabled(!active);
        if (active)
            return;
        // The refreshed prices are read again on the list shown.
        if (tabs->currentWidget() == my_cards_page)
            load_cards();
        else if (tabs->currentWidget() == cards_page)
            load_cards_all();
    });
    m_lists.attach({tabs, my_cards_page, cards_page, sets_page, search_name_edit, search_num_edit, search_set_edit,
                    search_button, clear_button,
                    {one_piece_check, pokemon_en_check, pokemon_other_check, mtg_check, riftbound_check}, sort_combo,
                    stacking_check});
    sets_page->load_sets();
    connect_card_view(my_cards_list);
    connect_card_view(all_cards_list);
}

void MainWindow::setup_footer()
{
    const QString problem = m_lists.read_problem();
    status_label = new QLabel(problem.isEmpty() ? QStringLiteral("Ready") : problem, this);
    status_label->setObjectName(QStringLiteral("statusLabel"));
    footer_progress = new QProgressBar(this);
    footer_progress->setObjectName(QStringLiteral("footerProgress"));
    footer_progress->setAccessibleName(QStringLiteral("Progress"));
    footer_progress->setFixedSize(220, 14);
    footer_progress->setTextVisible(false);
    footer_progress->hide();
    version_label = new QLabel(QStringLiteral("TORVA v") + QString::fromLatin1(APP_VERSION), this);
    version_label->setObjectName(QStringLiteral("versionLabel"));
    version_label->setStyleSheet(QStringLiteral("color: grey;"));
    statusBar()->addWidget(status_label);
    statusBar()->addWidget(footer_progress);
    statusBar()->addPermanentWidget(version_label);
}

// ---------------------------------------------------------------- footer

void MainWindow::_footer_show_progress(const QString &text, int maximum)
{
    status_label->setText(text);
    footer_progress->setMaximum(maximum);
    footer_progress->setValue(0);
    footer_progress->show();
}

void MainWindow::_footer_update_progress(int value, const QString &text)
{
    footer_progress->setValue(value);
    if (!text.isNull())
        status_label->setText(text);
}

void MainWindow::_footer_hide_progress(const QString &final_text)
{
    footer_progress->hide();
    status_label->setText(final_text);
}

void MainWindow::connect_card_view(CardTileView *view)
{
    // The lists handle their own rows; what reaches the buy/sell list, the
    // details window, the prices and the picture is wired here. Queued where
    // the handler may reload the list: the view is still inside its event.
    const auto q = Qt::QueuedConnection;
    connect(view, &CardTileView::double_clicked, this, &MainWindow::open_card_image, q);
    connect(view, &CardTileView::add_requested, this, [this](const Card &card) { add_card_to_buy_sell_list(card); });
    connect(view, &CardTileView::details_requested, this, &MainWindow::show_card_details_dialog, q);
    connect(view, &CardTileView::price_requested, this, &MainWindow::do_update_price, q);
    connect(view, &CardTileView::add_variant_requested, this, &MainWindow::add_variant_bs, q);
    connect(view, &CardTileView::add_psa_requested, this, &MainWindow::add_psa_bs, q);
    connect(view, &CardTileView::price_variants_requested, this, &MainWindow::do_update_price_variants, q);
    connect(view, &CardTileView::price_psa_requested, this, &MainWindow::do_update_price_psa, q);
}

void MainWindow::on_price_page_clicked()
{
    QWidget *current = tabs->currentWidget();
    m_prices.refresh_page(current == my_cards_page ? my_cards_model()
                          : current == cards_page  ? all_cards_model()
                                                   : nullptr);
}

void MainWindow::open_card_image(const Card &card)
{
    show_card_image(card);
}

void MainWindow::show_card_image(const Card &card)
{
    // A picture not kept yet is fetched the way every call is made, so a
    // silent server shows the busy dialog instead of freezing the window.
    const PictureFetch fetch = [this](const Card &c) {
        try {
            call_backend(*m_runner, [&] {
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
    torva::show_card_image(this, card, *m_prompter, _open_dialogs, fetch);
}

// ---------------------------------------------------------------- events

bool MainWindow::eventFilter(QObject *obj, QEvent *event)
{
    if (obj == this && (event->type() == QEvent::WindowActivate || event->type() == QEvent::FocusIn)) {
        const auto dialogs = _open_dialogs;
        _open_dialogs.clear();
        for (const QPointer<QWidget> &dialog : dialogs) {
            if (dialog)
                dialog->close();
        }
    }
    return QMainWindow::eventFilter(obj, event);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (_price_page_active) {
        m_prompter->information(this, QStringLiteral("Price update in progress"),
                                QStringLiteral("A price update is still running. Click Cancel in the price update "
                                               "dialog (or wait for it to finish) before closing."));
        event->ignore();
        return;
    }
    if (!confirm_close()) {
        event->ignore();
        return;
    }
    event->accept();
}

} // namespace torva
