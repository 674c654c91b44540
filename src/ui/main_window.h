#pragma once

#include "core/settings.h"
#include "core/records.h"
#include "ui/features/card_lists.h"
#include "ui/features/counter.h"
#include "ui/features/prices.h"
#include "ui/flows/flow_context.h"
#include "ui/prompter.h"

#include <QMainWindow>
#include <QPointer>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;

namespace torva {

class CardsPage;
class MyCardsPage;
class CardTileView;
class SessionPage;
class SettingsDialog;
class SetsPage;
class SyncPage;

// The settings file `path` could not be read and the user was told so at
// start-up: the window then only logs it.
void settings_problem_told(const QString &path);

// The program's one top-level window: it builds the features (the card
// lists, prices, the counter) and wires its bars, menus and tabs to them.
class MainWindow : public QMainWindow {
    Q_OBJECT
    // Shared with background reads that may finish after the window closed.
    std::shared_ptr<InventoryBackend> m_backend;
    std::shared_ptr<Prompter> m_prompter;
    std::unique_ptr<CallRunner> m_runner;
    InventoryEvents *m_events = nullptr;
    Settings m_settings;
    CardListsFeature m_lists;
    PricesFeature m_prices;
    CounterFeature m_counter;

public:
    MainWindow(std::unique_ptr<InventoryBackend> backend,
               std::shared_ptr<Prompter> prompter = std::make_shared<QtPrompter>(),
               std::unique_ptr<CallRunner> runner = std::make_unique<DirectCallRunner>(), QWidget *parent = nullptr);
    ~MainWindow() override;

    InventoryBackend &backend() { return *m_backend; }
    Prompter &prompter() { return *m_prompter; }
    CallRunner &runner() { return *m_runner; }
    // What the flows announce; the features reload their views from here.
    InventoryEvents *events() const { return m_events; }
    FlowContext flow_context(QWidget *parent = nullptr);

    // The features the window is made of.
    CardListsFeature &card_lists() { return m_lists; }
    PricesFeature &prices() { return m_prices; }
    CounterFeature &counter() { return m_counter; }

    // The settings in use; the Settings dialog changes and saves them.
    Settings &settings() { return m_settings; }
    void load_settings();
    void open_settings_dialog();
    // What OK in the Settings dialog does.
    void apply_settings_dialog(const SettingsDialog &dialog);

    // A card's picture in its own window, closed when the main window is
    // activated again; nullptr when none was opened.
    QWidget *show_card_image(const Card &card);
    // Tracks a window that closes when the main window is activated again.
    void close_on_activation(QWidget *window);

signals:
    // A card list finished rebuilding (tests and benchmarks wait on it).
    void card_list_loaded(const QString &which);

protected:
    bool eventFilter(QObject *obj, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void save_settings();
    void setup_ui();
    void setup_footer();
    void connect_card_view(CardTileView *view);
    QWidget *build_search_bar();
    QWidget *build_filter_bar();
    void build_options_menu();
    void on_price_page_clicked();
    void footer_show_progress(const QString &text, int maximum);
    void footer_update_progress(int value, const QString &text = QString());
    void footer_hide_progress(const QString &final_text = QStringLiteral("Ready"));

    // Built by setup_ui and setup_footer; the window only wires them.
    QLineEdit *m_search_name_edit = nullptr;
    QLineEdit *m_search_num_edit = nullptr;
    QLineEdit *m_search_set_edit = nullptr;
    QPushButton *m_search_button = nullptr;
    QPushButton *m_clear_button = nullptr;
    QList<QCheckBox *> m_game_checks;
    QCheckBox *m_stacking_check = nullptr;
    QComboBox *m_sort_combo = nullptr;
    QPushButton *m_price_page_button = nullptr;
    QComboBox *m_view_mode_combo = nullptr;
    QTabWidget *m_tabs = nullptr;
    MyCardsPage *m_my_cards_page = nullptr;
    CardsPage *m_cards_page = nullptr;
    SetsPage *m_sets_page = nullptr;
    SessionPage *m_session_page = nullptr;
    SyncPage *m_sync_page = nullptr;
    QLabel *m_status_label = nullptr;
    QProgressBar *m_footer_progress = nullptr;
    QList<QPointer<QWidget>> m_open_dialogs;
};

} // namespace torva
