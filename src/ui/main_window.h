#pragma once

#include "core/settings.h"
#include "core/card_list.h"
#include "core/records.h"
#include "services/background.h"
#include "services/email_service.h"
#include "ui/controllers/buy_sell_controller.h"
#include "ui/controllers/card_list_controller.h"
#include "ui/features/card_lists.h"
#include "ui/features/prices.h"
#include "ui/flows/counter_flows.h"
#include "ui/flows/flow_context.h"
#include "ui/models/card_list_model.h"
#include "ui/models/buy_sell_model.h"
#include "ui/prompter.h"

#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <memory>
#include <optional>

class QCheckBox;
class QDoubleSpinBox;
class QListWidgetItem;
class QComboBox;
class QDockWidget;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;

namespace torva {

class BuySellPanel;
class CardDetailsDialog;
class DealFlows;
class CardsPage;
class MyCardsPage;
class CardTileView;
class SessionPage;
class SettingsDialog;
class BuySellListView;
class EmailService;
class SetsPage;
class SyncPage;

class MainWindow;
// The card with its graded and variant rows, read fresh for a new buy/sell
// line; nullopt when it is gone or the read failed (reported).
std::optional<Card> load_line_card(MainWindow &w, const QString &card_id);

// The settings file `path` could not be read and the user was told so at
// start-up: the window then only logs it.
void settings_problem_told(const QString &path);

// The program's one top-level window; it owns all application state.
class MainWindow : public QMainWindow, public CounterView {
    Q_OBJECT
    // Built first: the flows' context and the card lists' state, which the
    // references below name.
    // Shared with background reads that may finish after the window closed.
    std::shared_ptr<InventoryBackend> m_backend;
    std::shared_ptr<Prompter> m_prompter;
    std::unique_ptr<CallRunner> m_runner;
    InventoryEvents *m_events = nullptr;
    CardListsFeature m_lists;
    PricesFeature m_prices;

public:
    MainWindow(std::unique_ptr<InventoryBackend> backend,
               std::shared_ptr<Prompter> prompter = std::make_shared<QtPrompter>(),
               std::unique_ptr<CallRunner> runner = std::make_unique<DirectCallRunner>(), QWidget *parent = nullptr);
    ~MainWindow() override;

    InventoryBackend &backend() { return *m_backend; }
    Prompter &prompter() { return *m_prompter; }
    CallRunner &runner() { return *m_runner; }
    // What the flows announce; the window reloads its lists from here.
    InventoryEvents *events() const { return m_events; }
    FlowContext flow_context(QWidget *parent = nullptr);

    // Settings
    Settings settings;
    void load_settings();
    void save_settings();
    void open_settings_dialog();
    // What OK in the Settings dialog does.
    void _apply_settings_dialog(const SettingsDialog &dialog);

    // What both card lists show (terms, games, order), held once by the
    // lists; the names the tests use.
    QString &search_name_filter = m_lists.filter.name_term;
    QString &search_set_filter = m_lists.filter.set_term;
    int &page_size = m_lists.page_size;
    bool &show_one_piece = m_lists.filter.show_one_piece;
    bool &show_pokemon_en = m_lists.filter.show_pokemon_en;
    bool &show_pokemon_other = m_lists.filter.show_pokemon_other;
    bool &show_mtg = m_lists.filter.show_mtg;
    bool &show_riftbound = m_lists.filter.show_riftbound;
    QString &sort_mode = m_lists.filter.sort_mode;
    QString &view_value = m_lists.view_mode;
    bool &stacking_enabled = m_lists.stacking_enabled;
    QSet<QString> &_opened_stack_keys = m_lists.opened_stack_keys;
    std::optional<QString> &_opening_stack_key = m_lists.opening_stack_key;
    // The pages of My Cards and of Cards, as the two views show them.
    CardListModel *my_cards_model() { return &m_lists.my_model(); }
    CardListModel *all_cards_model() { return &m_lists.all_model(); }
    // Paging and counting of My Cards and of Cards, kept by their models.
    int &current_page_my = m_lists.my_list().current_page;
    qint64 &total_cards_my = m_lists.my_list().total_cards;
    int &current_page_all = m_lists.all_list().current_page;
    qint64 &total_cards_all = m_lists.all_list().total_cards;
    bool &_cards_tab_loaded = m_lists.cards_tab_loaded;
    QList<QPointer<QWidget>> _open_dialogs;
    KeepAliveSet &_price_fetch_workers = m_prices.fetch_workers;
    bool &_price_page_active = m_prices.page_active;
    std::optional<ListSignature> &_my_cards_count_sig = m_lists.my_list().count_sig;
    std::optional<ListSignature> &_all_cards_count_sig = m_lists.all_list().count_sig;
    std::optional<ListSignature> &_all_cards_filter_sig = m_lists.all_list().filter_sig;

    // The card lists, as the program and its tests drive them.
    CardListsFeature &card_lists() { return m_lists; }
    void load_cards() { m_lists.load_my_cards(); }
    void load_cards_all() { m_lists.load_all_cards(); }
    void go_last_my() { m_lists.go_last(m_lists.my_list()); }
    void go_next_all() { m_lists.go_next(m_lists.all_list()); }
    void focus_first_search_box() { m_lists.focus_first_search_box(); }
    void search_cards() { m_lists.search_cards(); }

    // Footer
    void _footer_show_progress(const QString &text, int maximum);
    void _footer_update_progress(int value, const QString &text = QString());
    void _footer_hide_progress(const QString &final_text = QStringLiteral("Ready"));

    // Widgets other parts and tests reach
    QLineEdit *search_name_edit = nullptr;
    QLineEdit *search_num_edit = nullptr;
    QLineEdit *search_set_edit = nullptr;
    QPushButton *search_button = nullptr;
    QPushButton *clear_button = nullptr;
    QCheckBox *one_piece_check = nullptr;
    QCheckBox *pokemon_en_check = nullptr;
    QCheckBox *pokemon_other_check = nullptr;
    QCheckBox *mtg_check = nullptr;
    QCheckBox *riftbound_check = nullptr;
    QComboBox *sort_combo = nullptr;
    QPushButton *price_page_button = nullptr;
    QTabWidget *tabs = nullptr;
    MyCardsPage *my_cards_page = nullptr;
    CardsPage *cards_page = nullptr;
    SetsPage *sets_page = nullptr;
    SessionPage *session_page = nullptr;
    SyncPage *sync_page = nullptr;
    CardTileView *my_cards_list = nullptr;
    CardTileView *all_cards_list = nullptr;
    QComboBox *view_mode_combo = nullptr;
    QLabel *status_label = nullptr;
    QProgressBar *footer_progress = nullptr;
    QLabel *version_label = nullptr;
    QDockWidget *buy_sell_dock = nullptr;
    BuySellPanel *buy_sell_panel = nullptr;

    // Stacks
    QCheckBox *stacking_check = nullptr;
    void _on_stack_open_requested(const QString &stack_key) { m_lists.stack_open_requested(stack_key); }
    void _on_stack_open_committed(const QString &stack_key) { m_lists.stack_open_committed(stack_key); }

    // Sets
    void show_cards_for_set(const QString &set_id) { m_lists.show_cards_for_set(set_id); }

    // Card operations
    std::optional<Card> get_selected_card() { return m_lists.selected_card(); }
    void add_card() { m_lists.add_card(); }
    void edit_card() { m_lists.edit_card(); }
    void delete_card() { m_lists.delete_card(); }
    void attach_image() { m_lists.attach_image(); }
    void hold_card(const Card &card) { m_lists.hold_card(card); }
    void handle_quantity_change(const Card &card, int new_quantity) { m_lists.change_quantity(card, new_quantity); }
    void handle_price_change(const Card &card, double new_price) { m_lists.change_price(card, new_price); }

    // Price refreshes
    void do_update_price(const Card &card) { m_prices.do_update_price(card); }
    void do_update_price_psa(const Card &card) { m_prices.do_update_price_psa(card); }
    void do_update_price_variants(const Card &card) { m_prices.do_update_price_variants(card); }
    void update_prices_for_set(const Set &set) { m_prices.update_prices_for_set(set); }

    // Buy/sell panel and lines: the controller, and the names the rest of
    // the program uses for it.
    BuySellController buy_sell;
    DealMode &buy_sell_mode = buy_sell.mode;
    BuySellModel &buy_sell_model() { return buy_sell.model(); }
    BuySellListView *buy_sell_cards_list = nullptr;
    QComboBox *price_mode_combo = nullptr;
    QDoubleSpinBox *custom_amount_spin = nullptr;
    void add_card_to_buy_sell_list(const Card &card, std::optional<double> base_price = std::nullopt,
                                   const QString &label_suffix = QString(), LineKind line_kind = LineKind::Raw,
                                   std::optional<int> psa_grade = std::nullopt,
                                   std::optional<QString> variant_name = std::nullopt,
                                   std::optional<QString> price_source_label = std::nullopt)
    {
        buy_sell.add_card(card, base_price, label_suffix, line_kind, psa_grade, variant_name, price_source_label);
    }
    void add_variant_bs(const Card &card, const QString &variant_name) { buy_sell.add_variant(card, variant_name); }
    void add_psa_bs(const Card &card, int grade) { buy_sell.add_psa(card, grade); }
    void remove_bs_list_item(int row) { buy_sell.remove(row); }
    void toggle_buy_sell_mode() { buy_sell.toggle_mode(); }
    void set_buy_sell_mode(DealMode mode) { buy_sell.set_mode(mode); }
    QList<BuySellLine> buy_sell_lines() const override { return buy_sell.lines(); }
    void calculate_totals() { buy_sell.calculate_totals(); }
    void clear_buy_sell_list() override { buy_sell.clear(); }
    void add_custom_buy_sell_item() { buy_sell.add_custom(); }
    double _choose_price(std::optional<double> sticker, std::optional<double> current) const
    {
        return buy_sell.choose_price(sticker, current);
    }
    double _get_buy_sell_total_price() const { return buy_sell.total_price(); }
    int _get_buy_sell_total_cards() const { return buy_sell.total_cards(); }
    void on_member_deal_clicked() { buy_sell.member_deal(); }
    void on_cash_deal_clicked() { buy_sell.cash_deal(); }
    void on_credit_deal_clicked() { buy_sell.credit_deal(); }
    void on_full_deal_clicked();
    void on_custom_sell_clicked() { buy_sell.custom_sell(); }
    void on_custom_buy_clicked() { buy_sell.custom_buy(); }
    void sleep_sell() { buy_sell.sleep_sell(); }
    void sleep_buy() { buy_sell.sleep_buy(); }
    void send_current_sale_to_shopify();

    // Deals and the session (session_utils.cpp)
    void _process_session_transaction(double rate, const QString &rate_label,
                                      std::optional<double> final_amount_override = std::nullopt);
    bool send_session_summary_email();
    // The close question and the summary e-mail: true lets the window close.
    bool confirm_close();
    std::unique_ptr<EmailService> email_service;

    // Held lists (held_lists.cpp)
    void save_current_buy_sell_as_hold();
    void open_hold_picker_dialog();
    void load_held_session_into_buy_sell(const HeldSession &hold);
    void delete_held_session(qint64 hold_id);

    // Card details (card_details.cpp)
    void show_card_details_dialog(const Card &card);
    // The details window of a card, wired to this window's backend and buy/sell list.
    std::unique_ptr<CardDetailsDialog> make_card_details_dialog(const Card &card);

    // Pictures
    void open_card_image(const Card &card);
    void show_card_image(const Card &card);

    void on_price_page_clicked();

signals:
    // A card list finished rebuilding (tests and benchmarks wait on it).
    void card_list_loaded(const QString &which);

protected:
    bool eventFilter(QObject *obj, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void setup_ui();
    void setup_footer();
    void setup_buy_sell_section();
    void connect_card_view(CardTileView *view);
    QWidget *build_search_bar();
    QWidget *build_filter_bar();
    void build_options_menu();

    // CounterView
    DealMode deal_mode() const override { return buy_sell.mode; }
    void show_buy_sell_lines(DealMode mode, const QList<BuySellLine> &lines) override
    {
        buy_sell.show_lines(mode, lines);
    }
    void add_transaction(const SessionTransaction &record) override;
    std::pair<double, double> session_totals() const override;
    QString session_report() const override;
    void show_shared_session(const SharedSessionState &state) override;
    // Server mode: the shared session loaded again; in the background (every
    // 20 seconds, silent on failure) or in the foreground (a box on failure).
    void refresh_shared(bool background);
    bool _refreshing = false;
    std::unique_ptr<CounterFlows> m_counter;
    DealFlows *m_deals = nullptr;
};

} // namespace torva
