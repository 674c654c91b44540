/*
 * Lookup helpers for main-window widgets by object name. part<T> runs a typed findChild and stops
 * the whole program with qFatal on a miss. A macro stamps out one named accessor per widget, and
 * the win overloads let each accessor take the window as a reference, a raw pointer or a
 * unique_ptr. A namespace alias at the end shortens the calls for tests.
 */
#pragma once
// The main window's widgets as a user finds them: by object name. A name
// that is not there ends the test program with that name.
#include "ui/main_window.h"
#include "ui/pages/buy_sell_panel.h"
#include "ui/pages/card_list_pages.h"
#include "ui/pages/session_page.h"
#include "ui/pages/sets_page.h"
#include "ui/pages/sync_page.h"
#include "ui/widgets/buy_sell_list_view.h"
#include "ui/widgets/card_tile_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QtGlobal>

#include <memory>

namespace torva::test::ui {

// Overload resolution picks one of these from how the test holds the window, so every accessor
// takes a fixture's unique_ptr, a pointer or the window itself.
inline MainWindow &win(MainWindow &w) { return w; }
inline MainWindow &win(MainWindow *w) { return *w; }
inline MainWindow &win(const std::unique_ptr<MainWindow> &w) { return *w; }

template <typename T>
T *part(MainWindow &w, const char *name)
{
    // findChild searches all descendants, not just direct children, and also requires type T. A
    // widget with the right name but another class therefore counts as missing too.
    T *found = w.findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no %s in the main window", name);
    return found;
}

// The auto parameter makes each expansion a function template. For example, tabs(w) expands to
// part<QTabWidget>(win(w), "mainTabs"), and so works for any window form that win accepts.
#define TORVA_WINDOW_PART(fn, Type, name) \
    inline Type *fn(auto &&w) { return part<Type>(win(w), name); }

TORVA_WINDOW_PART(tabs, QTabWidget, "mainTabs")
TORVA_WINDOW_PART(my_cards_page, MyCardsPage, "myCardsPage")
TORVA_WINDOW_PART(cards_page, CardsPage, "cardsPage")
TORVA_WINDOW_PART(sets_page, SetsPage, "setsPage")
TORVA_WINDOW_PART(session_page, SessionPage, "sessionPage")
TORVA_WINDOW_PART(sync_page, SyncPage, "syncPage")
TORVA_WINDOW_PART(my_cards_list, CardTileView, "myCardsList")
TORVA_WINDOW_PART(all_cards_list, CardTileView, "allCardsList")
TORVA_WINDOW_PART(search_name_edit, QLineEdit, "searchNameEdit")
TORVA_WINDOW_PART(search_num_edit, QLineEdit, "searchNumberEdit")
TORVA_WINDOW_PART(search_set_edit, QLineEdit, "searchSetEdit")
TORVA_WINDOW_PART(search_button, QPushButton, "searchButton")
TORVA_WINDOW_PART(clear_button, QPushButton, "clearSearchButton")
TORVA_WINDOW_PART(one_piece_check, QCheckBox, "onePieceCheck")
TORVA_WINDOW_PART(pokemon_en_check, QCheckBox, "pokemonEnCheck")
TORVA_WINDOW_PART(pokemon_other_check, QCheckBox, "pokemonOtherCheck")
TORVA_WINDOW_PART(mtg_check, QCheckBox, "magicCheck")
TORVA_WINDOW_PART(riftbound_check, QCheckBox, "riftboundCheck")
TORVA_WINDOW_PART(stacking_check, QCheckBox, "stackingCheck")
TORVA_WINDOW_PART(sort_combo, QComboBox, "sortCombo")
TORVA_WINDOW_PART(view_mode_combo, QComboBox, "viewModeCombo")
TORVA_WINDOW_PART(price_page_button, QPushButton, "pricePageButton")
TORVA_WINDOW_PART(status_label, QLabel, "statusLabel")
TORVA_WINDOW_PART(footer_progress, QProgressBar, "footerProgress")
TORVA_WINDOW_PART(version_label, QLabel, "versionLabel")
TORVA_WINDOW_PART(buy_sell_dock, QDockWidget, "buySellDock")
TORVA_WINDOW_PART(buy_sell_panel, BuySellPanel, "buySellPanel")
TORVA_WINDOW_PART(buy_sell_cards_list, BuySellListView, "buySellList")
TORVA_WINDOW_PART(price_mode_combo, QComboBox, "priceModeCombo")
TORVA_WINDOW_PART(custom_amount_spin, QDoubleSpinBox, "customAmountSpin")

#undef TORVA_WINDOW_PART

} // namespace torva::test::ui

// Tests and benchmarks name the parts as ui::tabs(w), ui::status_label(w)...
namespace ui = torva::test::ui;
