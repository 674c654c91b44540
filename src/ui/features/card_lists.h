#pragma once

#include "core/card_list.h"
#include "core/records.h"
#include "ui/controllers/card_list_controller.h"
#include "ui/flows/flow_context.h"
#include "ui/models/card_list_model.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace torva {

class CardTileView;
class CardsPage;
class MyCardsPage;
class SetsPage;

// My Cards and Cards: their pages, paging, the one filter both show, stacks,
// the selected card and what its toolbar and tiles do to it. The window
// builds the widgets and hands them over; what the lists want shown
// elsewhere (the status bar) leaves as signals.
class CardListsFeature : public QObject {
    Q_OBJECT
public:
    // The widgets the lists read and drive.
    struct Views {
        QTabWidget *tabs = nullptr;
        MyCardsPage *my_page = nullptr;
        CardsPage *all_page = nullptr;
        SetsPage *sets_page = nullptr;
        QLineEdit *name_edit = nullptr;
        QLineEdit *number_edit = nullptr;
        QLineEdit *set_edit = nullptr;
        QPushButton *search_button = nullptr;
        QPushButton *clear_button = nullptr;
        QList<QCheckBox *> game_checks; // One Piece, Pokemon EN, Pokemon other, Magic, Riftbound
        QComboBox *sort_combo = nullptr;
        QCheckBox *stacking_check = nullptr;
    };

    explicit CardListsFeature(FlowContext context, QObject *parent = nullptr);

    // Wires the widgets; the lists load nothing until asked.
    void attach(const Views &views);

    CardListModel &my_model() { return m_my_model; }
    CardListModel &all_model() { return m_all_model; }
    CardListController &my_list() { return m_my_model.paging(); }
    CardListController &all_list() { return m_all_model.paging(); }

    // What both lists show, held once (the window names these for tests).
    CardListFilter filter;
    int page_size = 25;
    QString view_mode;
    bool stacking_enabled = false;
    QSet<QString> opened_stack_keys;
    std::optional<QString> opening_stack_key;
    bool cards_tab_loaded = false;

    // Loading
    void load_my_cards();
    void load_all_cards();
    void reload_current_tab_lists();
    void refresh_after_change(bool refresh_my = true, bool refresh_all = true);
    void reload_my_cards_view_only();

    // Paging: a page move of one list, then its reload.
    void go_first(CardListController &list);
    void go_prev(CardListController &list);
    void go_next(CardListController &list);
    void go_last(CardListController &list);
    void change_page_size(const QString &text);

    // Controls
    void set_view_mode(const QString &mode);
    void focus_first_search_box();
    void search_cards();
    void clear_search_fields();
    void show_cards_for_set(const QString &set_id);

    // Stacks
    void stack_open_requested(const QString &stack_key);
    // The stack's copies are listed under it, from the page already read.
    void stack_open_committed(const QString &stack_key);

    // A failed read is told until a read works again.
    void show_read_problem(const QString &text);
    void clear_read_problem();
    const QString &read_problem() const { return m_read_problem; }

    // Cards
    std::optional<Card> selected_card();
    void add_card();
    void edit_card();
    void delete_card();
    void attach_image();
    void hold_card(const Card &card);
    void change_quantity(const Card &card, int new_quantity);
    void change_price(const Card &card, double new_price);
    // A tile's "Edit": makes the tile's row current, then edits it.
    void edit_card_from_tile(const Card &card);
    // Fills a card's graded and variant rows before its menu opens; a failed
    // read is told and the menu opens with what the list knew.
    void load_menu_relations(Card &card);

signals:
    // A list finished rebuilding: "my" or "all".
    void list_loaded(const QString &which);
    // The status text the lists want shown; empty when all is well again.
    void read_problem_changed(const QString &text);

private:
    void connect_view(CardTileView *view);
    void forget_open_stacks();
    void reload(const CardListController &list);
    void on_game_filters_changed(QCheckBox *changed);
    void on_sort_changed();
    void on_stacking_changed();
    void on_tab_changed(int index);
    ListSignature current_signature(ListScope scope) const;
    void report_load_failure(const std::exception &e, bool rollback, ListScope scope);
    QString empty_page_hint(ListScope scope) const;
    bool search_boxes_used() const;
    CardTileView *visible_list() const;
    std::optional<QString> selected_card_id() const;
    std::optional<Card> card_for_action();
    void load(ListScope scope);
    void read_my_page();
    void read_all_page();

    FlowContext m_context;
    CardListModel m_my_model{ListScope::My};
    CardListModel m_all_model{ListScope::All};
    Views m_views;
    QString m_read_problem;
};

} // namespace torva
