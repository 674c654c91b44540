/*
 * Exercises MainWindow and its card lists against a SQLite database seeded in a fresh base
 * directory. Fixture writes optional settings, seeds cards and then opens the window. Tests drive
 * the window through the ui:: widget accessors or the card_lists() controller, then read back
 * model rows, paging state and prompter records. A QSignalSpy on card_list_loaded tells whether a
 * list was read again. Message boxes go through a ScriptedPrompter that answers from a queue and
 * records each box. Some tests change process-wide state, the told settings path and the theme,
 * and set it back before they return.
 */
#include "core/paths.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "support/scripted_prompter.h"
#include "support/stdout_capture.h"
#include "ui/app.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/loading_screen.h"
#include "ui/main_window.h"
#include "support/window_fixture.h"
#include "support/window_parts.h"
#include "ui/pages/card_list_pages.h"
#include "ui/widgets/card_tile_view.h"
#include "ui/pages/session_page.h"
#include "ui/widgets/paging_bar.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace torva;
using torva::test::ScriptedPrompter;

namespace {

// A fresh base directory with a SQLite database holding `in_stock` cards in
// stock and `catalogue_only` cards without stock.
struct Fixture : torva::test::WindowFixture {
    // Settings are written before seeding and opening, so the window reads them in its
    // constructor; a failed write is ignored and leaves the defaults. Card i gets a zero-padded id
    // and name, so i = 7 gives "base1-007" and "Card 007", and its card number is 8. The first
    // in_stock cards have quantity 1 and the rest have 0.
    explicit Fixture(int in_stock = 0, int catalogue_only = 0, const QByteArray &settings = QByteArray())
    {
        if (!settings.isEmpty()) {
            QFile f(paths().settings_path);
            if (f.open(QIODevice::WriteOnly))
                f.write(settings);
        }
        // All in_stock + catalogue_only cards go into one set, so every fixture card shares the
        // set and none share a number.
        seed([&](Database &db) {
            for (int i = 0; i < in_stock + catalogue_only; ++i) {
                Card c;
                c.id = QStringLiteral("base1-%1").arg(i, 3, 10, QLatin1Char('0'));
                c.name = QStringLiteral("Card %1").arg(i, 3, 10, QLatin1Char('0'));
                c.set_id = QStringLiteral("base1");
                c.card_number = QString::number(i + 1);
                c.quantity = i < in_stock ? 1 : 0;
                insert_card(db, c);
            }
        });
        // The window opens only after seeding, so its first load already sees the cards.
        open();
    }
};

// Adds `n` copies of one card (same set, name and number) that sort before
// the fixture's own cards; the first `in_stock` of them are in stock.
void add_copies(const QString &url, int n, int in_stock)
{
    // Opens its own Database on the fixture's URL and commits at the end. The window has already
    // loaded by then, so each caller reloads or regroups before it checks rows. The copies differ
    // only in id and stock.
    Database db(url);
    for (int i = 0; i < n; ++i) {
        Card c;
        c.id = QStringLiteral("dup-%1").arg(i);
        c.name = QStringLiteral("Abra");
        c.set_id = QStringLiteral("base1");
        c.card_number = QStringLiteral("43");
        c.quantity = i < in_stock ? 1 : 0;
        insert_card(db, c);
    }
    db.commit();
}

// The stack key of add_copies' cards.
QString abra_key()
{
    Card abra;
    abra.name = QStringLiteral("Abra");
    abra.set_id = QStringLiteral("base1");
    abra.card_number = QStringLiteral("43");
    return CardListModel::stack_key(abra);
}

// Reads CardIdRole for each row. A stack row reports its first copy's id, so "dup-0" appears twice
// once that stack is open: once for the stack and once for its first member.
QStringList row_ids(CardTileView *list)
{
    QStringList ids;
    for (int i = 0; i < list->model()->rowCount(); ++i)
        ids << list->model()->index(i, 0).data(CardListModel::CardIdRole).toString();
    return ids;
}

// Each row's kind: "S" a single card, "K" a stack, "M" a copy of an opened stack.
QStringList row_kinds(CardTileView *list)
{
    // Maps each row's RowKindRole to a letter so a whole list can be compared with one
    // QStringList.
    QStringList kinds;
    for (int i = 0; i < list->model()->rowCount(); ++i) {
        switch (CardRow::Kind(list->model()->index(i, 0).data(CardListModel::RowKindRole).toInt())) {
        case CardRow::Kind::Single:
            kinds << QStringLiteral("S");
            break;
        case CardRow::Kind::Stack:
            kinds << QStringLiteral("K");
            break;
        case CardRow::Kind::StackMember:
            kinds << QStringLiteral("M");
            break;
        }
    }
    return kinds;
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    // An empty list says why, and what to do, in one place per list; a
    // filled list says nothing.
    void empty_lists_say_what_to_do_data()
    {
        // my_hint and all_hint are prefixes of the text each list shows when it is empty. An empty
        // hint means that list must have rows and show no text.
        QTest::addColumn<int>("in_stock");
        QTest::addColumn<int>("catalogue_only");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("my_hint");  // empty: none shown
        QTest::addColumn<QString>("all_hint");
        QTest::newRow("first start") << 0 << 0 << "" << "No cards in stock yet." << "No cards yet.";
        // With only catalogue cards, My Cards is empty while the Cards list has both cards.
        QTest::newRow("catalogue without stock") << 0 << 2 << "" << "No cards in stock yet." << "";
        QTest::newRow("cards in stock") << 1 << 1 << "" << "" << "";
        // "zzz" matches no card name, so both lists are empty even though the database holds
        // cards.
        QTest::newRow("nothing matches") << 1 << 1 << "zzz" << "No cards match the search." << "No cards match the search.";
    }
    void empty_lists_say_what_to_do()
    {
        QFETCH(int, in_stock);
        QFETCH(int, catalogue_only);
        QFETCH(QString, search);
        QFETCH(QString, my_hint);
        QFETCH(QString, all_hint);
        Fixture f(in_stock, catalogue_only);
        MainWindow &w = *f.window;
        // The search is applied before load_all_cards, so the Cards list is read with the same
        // term.
        if (!search.isEmpty()) {
            ui::search_name_edit(w)->setText(search);
            ui::search_button(w)->click();
        }
        // The Cards tab is not loaded until it is shown, so it is loaded here by hand.
        w.card_lists().load_all_cards();
        // Runs the same checks on both lists, each paired with its expected hint.
        for (const auto &[list, hint] : {std::pair{ui::my_cards_list(w), my_hint}, std::pair{ui::all_cards_list(w), all_hint}}) {
            const QString shown = list->empty_text();
            if (hint.isEmpty()) {
                QCOMPARE(shown, QString());
                QVERIFY(list->model()->rowCount() > 0);
                continue;
            }
            QCOMPARE(list->model()->rowCount(), 0);
            // Only the start of the text is compared, because the hint is followed by guidance.
            QVERIFY2(shown.startsWith(hint), qPrintable(shown));
            if (!search.isEmpty())
                continue;
            // Each way in is named where to find it.
            for (const char *way : {"Bulk Import", "Sync → Sets", "Add"})
                QVERIFY2(shown.contains(QString::fromUtf8(way)), qPrintable(shown));
        }
        // Only the one label per list, whatever the list said before.
        QCOMPARE(ui::my_cards_list(w)->viewport()->findChildren<QLabel *>(QStringLiteral("myCardsListEmptyText")).size(),
                 my_hint.isEmpty() ? 0 : 1);
        // An empty list shows text inside the list and opens no box; the status line stays
        // "Ready".
        QCOMPARE(f.prompter->records.size(), 0);
        QCOMPARE(ui::status_label(w)->text(), QStringLiteral("Ready"));
    }

    // A screen reader reaches each painted tile as a named child of its list.
    void tiles_are_named_children_of_the_list()
    {
        // Three cards are in stock and one is catalogue-only, so My Cards has three tiles and
        // Cards has four. The accessible child count must equal the row count on both.
        Fixture f(3, 1);
        MainWindow &w = *f.window;
        w.card_lists().load_all_cards();
        for (CardTileView *list : {ui::my_cards_list(w), ui::all_cards_list(w)}) {
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(list);
            QVERIFY(iface);
            QCOMPARE(iface->childCount(), list->model()->rowCount());
            QVERIFY(list->model()->rowCount() >= 3);
            for (int i = 0; i < iface->childCount(); ++i) {
                QAccessibleInterface *child = iface->child(i);
                const QString id = list->model()->index(i, 0).data(CardListModel::CardIdRole).toString();
                // Takes everything after the first '-' of the id. For "base1-002" that gives 2, so
                // the expected name is "Card 002 #3". Its quantity is 1 because cards 0 to 2 are
                // the ones in stock.
                const int n = id.section(QLatin1Char('-'), 1).toInt();
                QCOMPARE(child->text(QAccessible::Name), QStringLiteral("Card %1 #%2").arg(n, 3, 10, QLatin1Char('0')).arg(n + 1));
                QCOMPARE(child->text(QAccessible::Description), QStringLiteral("Base quantity %1").arg(n < 3 ? 1 : 0));
            }
        }
    }

    // A settings file that cannot be read, with no data source in the
    // environment: one box names the file and the error and offers to start
    // with the defaults, keeping the file.
    void unreadable_settings_at_start_data()
    {
        // answer is what the prompter returns for the box. Nothing is queued for the invalid
        // QVariant, which stands for the box being closed; only answer 0 starts the program.
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<bool>("starts");
        QTest::newRow("start with defaults") << QVariant(0) << true;
        QTest::newRow("quit") << QVariant(1) << false;
        QTest::newRow("box closed") << QVariant() << false;
    }
    void unreadable_settings_at_start()
    {
        QFETCH(QVariant, answer);
        QFETCH(bool, starts);
        torva::test::ScriptedPrompter prompter;
        if (answer.isValid())
            prompter.answers.enqueue(answer);
        const QString path = QStringLiteral("/shop/settings.json");
        const QString error = QStringLiteral("unterminated object at offset 31");
        // Called directly with a made-up path and error, so no window or file is involved; one box
        // is shown whatever the answer.
        QCOMPARE(start_despite_unreadable_settings(prompter, path, error), starts);
        QCOMPARE(prompter.records.size(), 1);
        QCOMPARE(prompter.records[0].title, QStringLiteral("Settings not loaded"));
        QVERIFY(prompter.records[0].text.contains(path));
        QVERIFY(prompter.records[0].text.contains(error));
        QVERIFY(prompter.records[0].text.contains(QStringLiteral("kept as it is")));

        // Told once: the window that then starts does not ask again.
        if (!starts)
            return;
        // Truncated JSON, so reading the settings file fails.
        const QByteArray broken("{\"email\": ");
        // Clears the remembered path so the first window below asks. Each Fixture has its own base
        // directory, so the second Fixture's constructor asks again too.
        settings_problem_told(QString()); // nothing told yet
        {
            Fixture f(0, 0, broken);
            QCOMPARE(f.prompter->titles(), QStringList{"Settings not loaded"});
        }
        {
            Fixture f(0, 0, broken);
            // Marks this fixture's own path as told, so load_settings shows no further box. The
            // last line of the block clears it again for later tests.
            settings_problem_told(paths().settings_path);
            f.window->load_settings();
            QCOMPARE(f.prompter->titles(), QStringList{"Settings not loaded"}); // from the constructor only
            settings_problem_told(QString());
        }
    }

    // The loading window stays on top: while a box is open it steps aside,
    // so the box is never hidden behind it, and comes back after.
    void loading_window_steps_aside_for_a_box()
    {
        // The loading screen is shown and exposed before the box opens, so its visibility can be
        // checked while the box is up.
        LoadingScreen splash;
        splash.show();
        QVERIFY(QTest::qWaitForWindowExposed(&splash));
        bool hidden_while_open = false;
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Settings not loaded"), QStringLiteral("..."));
        // A zero-delay timer runs inside box.exec()'s event loop. QTRY_VERIFY waits until the box
        // is shown, then records whether the loading screen has stepped aside before the box is
        // closed.
        QTimer::singleShot(0, &box, [&] {
            QTRY_VERIFY(box.isVisible());
            hidden_while_open = !splash.isVisible();
            box.accept();
        });
        box.exec();
        QVERIFY(hidden_while_open);
        QVERIFY(splash.isVisible());
        // Once the window is up, a later box leaves it closed.
        splash.finish();
        QMessageBox later(QMessageBox::Warning, QStringLiteral("Later"), QStringLiteral("..."));
        QTimer::singleShot(0, &later, [&] { later.accept(); });
        later.exec();
        QVERIFY(!splash.isVisible());
    }

    // The view mode changes how both lists paint their tiles; their rows
    // are not read again.
    void view_mode_reaches_both_lists()
    {
        // Two in-stock cards. Both lists start in "Worker" mode, and the combo change reaches the
        // controller and both views at once.
        Fixture f(2);
        MainWindow &w = *f.window;
        w.card_lists().load_all_cards();
        QCOMPARE(ui::my_cards_list(w)->view_mode(), QStringLiteral("Worker"));
        QCOMPARE(ui::all_cards_list(w)->view_mode(), QStringLiteral("Worker"));
        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        ui::view_mode_combo(w)->setCurrentText(QStringLiteral("Customer"));
        QCOMPARE(w.card_lists().view_mode, QStringLiteral("Customer"));
        QCOMPARE(ui::my_cards_list(w)->view_mode(), QStringLiteral("Customer"));
        QCOMPARE(ui::all_cards_list(w)->view_mode(), QStringLiteral("Customer"));
        // In "Customer" mode the tile delegate hides the price badge.
        QVERIFY(!ui::my_cards_list(w)->tile_delegate()->shows_price_badge());
        // No card_list_loaded and an unchanged row count show that only the painting changed.
        QCOMPARE(loads.count(), 0);
        QCOMPARE(w.card_lists().my_model().rowCount(), 2);
    }

    // "Add to List" on a tile puts its card on the buy/sell list; a drag
    // from the view carries the card's id.
    void tile_adds_its_card_to_the_buy_sell_list()
    {
        // Emits add_requested as the tile would. QTRY_COMPARE gives the buy/sell list time in case
        // the line arrives through the event loop.
        Fixture f(2);
        MainWindow &w = *f.window;
        const QModelIndex row = w.card_lists().my_model().index_of_card(QStringLiteral("base1-001"));
        QVERIFY(row.isValid());
        emit ui::my_cards_list(w)->add_requested(w.card_lists().my_model().card_at(row));
        QTRY_COMPARE(w.counter().buy_sell().lines().size(), 1);
        QCOMPARE(w.counter().buy_sell().lines()[0].card_id, std::optional<QString>(QStringLiteral("base1-001")));
        // mimeData returns a new object that the caller owns, hence the unique_ptr. Its payload
        // under CARD_MIME_TYPE is the bare card id.
        std::unique_ptr<QMimeData> mime(w.card_lists().my_model().mimeData({row}));
        QCOMPARE(mime->data(QString::fromLatin1(CARD_MIME_TYPE)), QByteArray("base1-001"));
    }

    void layout_and_initial_state()
    {
        // A Fixture with no cards shows the defaults: sort by price descending, 25 per page,
        // Worker mode, selling, stacking off, every game box checked and the buy/sell dock on the
        // right.
        Fixture f;
        MainWindow &w = *f.window;
        QCOMPARE(w.windowTitle(), QStringLiteral("Ravizur Iduv Edovoruru"));
        QStringList tabs;
        for (int i = 0; i < ui::tabs(w)->count(); ++i)
            tabs << ui::tabs(w)->tabText(i);
        QCOMPARE(tabs, (QStringList{"My Cards", "Sets", "Cards", "Session", "Customers", "Sync"}));
        QCOMPARE(ui::tabs(w)->currentIndex(), 0);
        QCOMPARE(ui::search_name_edit(w)->placeholderText(), QStringLiteral("Search by Card Name"));
        QCOMPARE(ui::search_num_edit(w)->placeholderText(), QStringLiteral("Search by Card #"));
        QCOMPARE(ui::search_set_edit(w)->placeholderText(), QStringLiteral("Search by Set (? for set ID)"));
        QCOMPARE(ui::sort_combo(w)->currentData().toString(), QStringLiteral("price_desc"));
        QCOMPARE(w.card_lists().filter.sort_mode, QStringLiteral("price_desc"));
        QCOMPARE(w.card_lists().page_size, 25);
        QCOMPARE(w.card_lists().view_mode, QStringLiteral("Worker"));
        QCOMPARE(w.counter().buy_sell().mode, DealMode::Sell);
        QVERIFY(!w.card_lists().stacking_enabled);
        QCOMPARE(ui::status_label(w)->text(), QStringLiteral("Ready"));
        QVERIFY(ui::footer_progress(w)->isHidden());
        QCOMPARE(ui::version_label(w)->text(), QStringLiteral("TORVA v1.7.0"));
        QCOMPARE(ui::my_cards_page(w)->paging->page_label()->text(), QStringLiteral("Page 1 / 1"));
        QCOMPARE(ui::my_cards_page(w)->paging->page_size_combo()->currentText(), QStringLiteral("25"));
        QVERIFY(ui::price_page_button(w)->minimumWidth() >= 120);
        QCOMPARE(ui::buy_sell_dock(w)->windowTitle(), QStringLiteral("Buy / Sell"));
        QCOMPARE(ui::buy_sell_dock(w)->allowedAreas(), Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
        QCOMPARE(w.dockWidgetArea(ui::buy_sell_dock(w)), Qt::RightDockWidgetArea);
        for (QCheckBox *box : {ui::one_piece_check(w), ui::pokemon_en_check(w), ui::pokemon_other_check(w), ui::mtg_check(w),
                               ui::riftbound_check(w)})
            QVERIFY(box->isChecked());
    }

    void footer_progress()
    {
        // The prices emitter's signals drive the footer directly, so emitting them shows how the
        // bar follows each step.
        Fixture f;
        MainWindow &w = *f.window;
        // progress_started shows the bar with the given maximum at 0 and puts its text on the
        // status line.
        emit w.prices().progress_started(QStringLiteral("Pricing..."), 10);
        QVERIFY(!ui::footer_progress(w)->isHidden());
        QCOMPARE(ui::footer_progress(w)->maximum(), 10);
        QCOMPARE(ui::footer_progress(w)->value(), 0);
        // A move with empty text keeps the previous status text; a move with text replaces it.
        emit w.prices().progress_moved(3, QString());
        QCOMPARE(ui::status_label(w)->text(), QStringLiteral("Pricing..."));
        emit w.prices().progress_moved(4, QStringLiteral("4 of 10"));
        QCOMPARE(ui::footer_progress(w)->value(), 4);
        QCOMPARE(ui::status_label(w)->text(), QStringLiteral("4 of 10"));
        // progress_finished hides the bar and sets the final status text.
        emit w.prices().progress_finished(QStringLiteral("Ready"));
        QVERIFY(ui::footer_progress(w)->isHidden());
        QCOMPARE(ui::status_label(w)->text(), QStringLiteral("Ready"));
    }

    void paging_rules()
    {
        // 26 in-stock cards at 25 per page give two pages: page index 0 with 25 rows and index 1
        // with 1 row. The label counts from 1.
        Fixture f(26);
        MainWindow &w = *f.window;
        QCOMPARE(w.card_lists().my_list().total_cards, 26);
        QCOMPARE(w.card_lists().my_model().rowCount(), 25);
        QCOMPARE(ui::my_cards_page(w)->paging->page_label()->text(), QStringLiteral("Page 1 / 2"));

        // Prev on the first page does nothing and keeps open stacks open.
        w.card_lists().opened_stack_keys.insert(QStringLiteral("k"));
        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        // Prev on the first page neither reloads nor clears opened_stack_keys.
        ui::my_cards_page(w)->paging->prev_button()->click();
        QCOMPARE(loads.count(), 0);
        QVERIFY(w.card_lists().opened_stack_keys.contains(QStringLiteral("k")));

        // Going to the last page reloads and clears every open stack key, since stacks on another
        // page are not shown.
        ui::my_cards_page(w)->paging->last_button()->click();
        QCOMPARE(w.card_lists().my_list().current_page, 1);
        QCOMPARE(w.card_lists().my_model().rowCount(), 1);
        QCOMPARE(ui::my_cards_page(w)->paging->page_label()->text(), QStringLiteral("Page 2 / 2"));
        QVERIFY(w.card_lists().opened_stack_keys.isEmpty());

        // Next on the last page does nothing.
        w.card_lists().opened_stack_keys.insert(QStringLiteral("k"));
        loads.clear();
        ui::my_cards_page(w)->paging->next_button()->click();
        QCOMPARE(loads.count(), 0);
        QCOMPARE(w.card_lists().my_list().current_page, 1);
        QVERIFY(w.card_lists().opened_stack_keys.contains(QStringLiteral("k")));

        // Prev, Next and First each change the page here, giving three loads after the clear; each
        // load carries "my" as its first argument.
        ui::my_cards_page(w)->paging->prev_button()->click();
        QCOMPARE(w.card_lists().my_list().current_page, 0);
        ui::my_cards_page(w)->paging->next_button()->click();
        QCOMPARE(w.card_lists().my_list().current_page, 1);
        ui::my_cards_page(w)->paging->first_button()->click();
        QCOMPARE(w.card_lists().my_list().current_page, 0);
        // Only the list whose bar was used reloads.
        QCOMPARE(loads.count(), 3);
        for (const auto &args : loads)
            QCOMPARE(args.at(0).toString(), QStringLiteral("my"));
    }

    void last_page_index_data()
    {
        // Each row gives the matching card count, the page size and the expected zero-based index
        // of the last page. For 401 cards at 200 per page, pages 0 and 1 hold 200 each and page 2
        // holds the last card. No cards still has page 0.
        QTest::addColumn<int>("matching");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("last");
        QTest::newRow("none") << 0 << 25 << 0;
        QTest::newRow("one page exactly") << 25 << 25 << 0;
        QTest::newRow("one over") << 26 << 25 << 1;
        QTest::newRow("big page") << 401 << 200 << 2;
    }

    void last_page_index()
    {
        QFETCH(int, matching);
        QFETCH(int, size);
        QFETCH(int, last);
        // A controller built on its own; only total_cards is set before the call.
        CardListController list(ListScope::All);
        list.total_cards = matching;
        QCOMPARE(list.last_page_index(size), last);
    }

    void change_page_size_reloads_both_lists_at_page_zero()
    {
        // 60 cards at 25 per page hold 25, 25 and 10, so Last goes to page index 2.
        Fixture f(60);
        MainWindow &w = *f.window;
        ui::my_cards_page(w)->paging->last_button()->click();
        QCOMPARE(w.card_lists().my_list().current_page, 2);
        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        QComboBox *box = ui::my_cards_page(w)->paging->page_size_combo();
        // setCurrentText alone does not emit textActivated, which comes only from user choice, so
        // the test emits it by hand.
        box->setCurrentText(QStringLiteral("50"));
        emit box->textActivated(QStringLiteral("50"));
        // The page size is shared by both lists. Both return to page 0 and reload, My Cards first,
        // and each now holds 50 of its 60 cards.
        QCOMPARE(w.card_lists().page_size, 50);
        QCOMPARE(w.card_lists().my_list().current_page, 0);
        QCOMPARE(w.card_lists().all_list().current_page, 0);
        QCOMPARE(w.card_lists().my_model().rowCount(), 50);
        QCOMPARE(w.card_lists().all_model().rowCount(), 50);
        QCOMPARE(loads.count(), 2);
        QCOMPARE(loads.at(0).at(0).toString(), QStringLiteral("my"));
        QCOMPARE(loads.at(1).at(0).toString(), QStringLiteral("all"));
        // The other box keeps showing its own text.
        QCOMPARE(ui::cards_page(w)->paging->page_size_combo()->currentText(), QStringLiteral("25"));
    }

    void last_game_box_cannot_be_unchecked()
    {
        // Unchecking the other four boxes leaves Riftbound as the only game shown. Unchecking it
        // too is undone at once, and no list reloads.
        Fixture f(3);
        MainWindow &w = *f.window;
        for (QCheckBox *box : {ui::one_piece_check(w), ui::pokemon_en_check(w), ui::pokemon_other_check(w), ui::mtg_check(w)})
            box->setChecked(false);
        QVERIFY(!w.card_lists().filter.show_mtg);
        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        ui::riftbound_check(w)->setChecked(false);
        QVERIFY(ui::riftbound_check(w)->isChecked());
        QVERIFY(w.card_lists().filter.show_riftbound);
        QCOMPARE(loads.count(), 0);
    }

    void game_filter_reloads_current_tab_and_resets_pages()
    {
        // 30 in-stock cards put go_last on page index 1. Changing a game filter reloads only the
        // shown list, once, back at page 0.
        Fixture f(30);
        MainWindow &w = *f.window;
        w.card_lists().go_last(w.card_lists().my_list());
        QCOMPARE(w.card_lists().my_list().current_page, 1);
        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        ui::pokemon_en_check(w)->setChecked(false);
        QVERIFY(!w.card_lists().filter.show_pokemon_en);
        QCOMPARE(w.card_lists().my_list().current_page, 0);
        QCOMPARE(loads.count(), 1);
        QCOMPARE(w.card_lists().my_list().total_cards, 0); // every fixture card is Pokemon (EN)
        QCOMPARE(ui::my_cards_page(w)->paging->page_label()->text(), QStringLiteral("Page 1 / 1"));
    }

    void sort_on_session_tab_reloads_nothing()
    {
        // With the Session tab shown, a new sort order is stored and both lists go back to page 0
        // without loading. The cleared count_sig means My Cards is counted afresh when it is next
        // loaded.
        Fixture f(30);
        MainWindow &w = *f.window;
        w.card_lists().go_last(w.card_lists().my_list());
        ui::tabs(w)->setCurrentWidget(ui::session_page(w));
        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        ui::sort_combo(w)->setCurrentIndex(ui::sort_combo(w)->findData(QStringLiteral("alpha")));
        QCOMPARE(w.card_lists().filter.sort_mode, QStringLiteral("alpha"));
        QCOMPARE(loads.count(), 0);
        QCOMPARE(w.card_lists().my_list().current_page, 0);
        QCOMPARE(w.card_lists().all_list().current_page, 0);
        QVERIFY(!w.card_lists().my_list().count_sig.has_value());
    }

    void cards_tab_loads_once()
    {
        // Two in-stock and three catalogue cards: the Cards list holds all five. It loads only the
        // first time its tab is shown, and returning to the tab later does not reload it.
        Fixture f(2, 3);
        MainWindow &w = *f.window;
        QVERIFY(!w.card_lists().cards_tab_loaded);
        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        ui::tabs(w)->setCurrentWidget(ui::cards_page(w));
        QCOMPARE(loads.count(), 1);
        QVERIFY(w.card_lists().cards_tab_loaded);
        QCOMPARE(w.card_lists().all_model().rowCount(), 5);
        ui::tabs(w)->setCurrentWidget(ui::my_cards_page(w));
        ui::tabs(w)->setCurrentWidget(ui::cards_page(w));
        QCOMPARE(loads.count(), 1);
    }

    void close_refused_during_price_refresh()
    {
        Fixture f;
        MainWindow &w = *f.window;
        w.show();
        // Set by hand as if a price update were running. close() is refused and one information
        // box explains why.
        w.prices().page_active = true;
        QVERIFY(!w.close());
        QVERIFY(w.isVisible());
        QCOMPARE(f.prompter->records.size(), 1);
        QCOMPARE(f.prompter->records[0].kind, QStringLiteral("information"));
        QCOMPARE(f.prompter->records[0].title, QStringLiteral("Price update in progress"));
        QCOMPARE(f.prompter->records[0].text,
                 QStringLiteral("A price update is still running. Click Cancel in the price update dialog (or wait "
                                "for it to finish) before closing."));
    }

    void close_asks_to_end_session_data()
    {
        // Answers in order, then whether the window closed and the boxes shown.
        QTest::addColumn<QVariantList>("answers");
        // answers are queued for the prompter in order; titles lists every box shown, in order.
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QStringList>("titles");
        // Answering No to "End session?" keeps the window open and shows no other box.
        QTest::newRow("no keeps the window") << QVariantList{false} << false << QStringList{"End session?"};
        // No summary address is set and nothing was sold or bought: nothing
        // to send, nothing more to ask.
        QTest::newRow("no address, empty session") << QVariantList{true} << true << QStringList{"End session?"};
    }

    void close_asks_to_end_session()
    {
        QFETCH(QVariantList, answers);
        QFETCH(bool, closed);
        QFETCH(QStringList, titles);
        Fixture f;
        MainWindow &w = *f.window;
        w.show();
        for (const QVariant &a : answers)
            f.prompter->answers.enqueue(a);
        QCOMPARE(w.close(), closed);
        QCOMPARE(w.isVisible(), !closed);
        QCOMPARE(f.prompter->titles(), titles);
        // Both rows ask the same first question, so only its text is compared.
        QCOMPARE(f.prompter->records[0].text,
                 QStringLiteral("Do you wish to end the session and email the session details?"));
    }

    void cards_list_keeps_scroll_only_for_the_same_page()
    {
        // 60 catalogue cards in a window of known size, so the Cards list has enough rows to
        // scroll. QTRY_VERIFY waits until layout gives the scroll bar its range.
        Fixture f(0, 60);
        MainWindow &w = *f.window;
        w.showNormal();
        w.resize(900, 700);
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        ui::tabs(w)->setCurrentWidget(ui::cards_page(w));
        QScrollBar *bar = ui::all_cards_list(w)->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 200);
        bar->setValue(200);

        // Same terms, same page: the reader keeps their place.
        w.card_lists().load_all_cards();
        QTRY_COMPARE(bar->value(), 200);

        // Another page starts at the top.
        w.card_lists().go_next(w.card_lists().all_list());
        QTRY_COMPARE(bar->value(), 0);
        QCOMPARE(w.card_lists().all_list().current_page, 1);
    }

    void activation_closes_image_windows()
    {
        Fixture f;
        MainWindow &w = *f.window;
        // A top-level window deleted on close. QPointer becomes null once the deferred delete has
        // run, which is why QTRY_VERIFY waits for it.
        auto *image_window = new QWidget(nullptr, Qt::Window);
        image_window->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<QWidget> watch = image_window;
        image_window->show();
        // Registers the window so the main window closes it on its next activation. The activation
        // is sent directly as an event instead of raising a real window.
        w.close_on_activation(image_window);
        QEvent activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(&w, &activate);
        QTRY_VERIFY(watch.isNull());
    }

    void search_on_other_tab_reloads_nothing()
    {
        // Five in-stock cards. Searching while the Session tab is shown stores the trimmed term
        // but reloads nothing, so My Cards still shows all five.
        Fixture f(5);
        MainWindow &w = *f.window;
        ui::tabs(w)->setCurrentWidget(ui::session_page(w));
        ui::search_name_edit(w)->setText(QStringLiteral("  Card 001 "));
        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        ui::search_button(w)->click();
        QCOMPARE(w.card_lists().filter.name_term, QStringLiteral("Card 001"));
        QCOMPARE(loads.count(), 0);
        QCOMPARE(w.card_lists().my_model().rowCount(), 5);

        ui::tabs(w)->setCurrentWidget(ui::my_cards_page(w));
        // Running the search once My Cards is shown applies the stored term; only "Card 001"
        // matches among cards 000 to 004.
        w.card_lists().search_cards();
        QCOMPARE(w.card_lists().my_model().rowCount(), 1);

        // Clear empties the boxes but keeps the results shown.
        ui::clear_button(w)->click();
        QVERIFY(ui::search_name_edit(w)->text().isEmpty());
        QVERIFY(w.card_lists().filter.name_term.isEmpty());
        QCOMPARE(w.card_lists().my_model().rowCount(), 1);
    }

    void alt_s_focuses_name_box()
    {
        Fixture f;
        MainWindow &w = *f.window;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        ui::search_name_edit(w)->setText(QStringLiteral("pika"));
        // The existing text is selected, so typing replaces it.
        w.card_lists().focus_first_search_box();
        QCOMPARE(ui::search_name_edit(w)->selectedText(), QStringLiteral("pika"));
    }

    void settings_dialog_presets_data()
    {
        // settings is the raw file content and theme_label is the text the theme combo must show.
        // A capitalised value still matches, while an unknown value falls back to "System".
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("theme_label");
        QTest::newRow("capitalised Dark") << QByteArray("{\"theme\": \"Dark\"}") << "Dark";
        QTest::newRow("unknown theme") << QByteArray("{\"theme\": \"blue\"}") << "System";
        QTest::newRow("light") << QByteArray("{\"theme\": \"light\"}") << "Light";
    }

    void settings_dialog_presets()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, theme_label);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("s.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(settings);
        file.close();
        // The dialog is built from the settings file alone, without a window.
        SettingsDialog dialog(nullptr, load_settings(path));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Settings"));
        QCOMPARE(dialog.findChild<QComboBox *>(QStringLiteral("themeCombo"))->currentText(), theme_label);
    }

    void confirming_settings_saves_and_keeps_unknown_keys()
    {
        // The file holds a key the program does not use, "custom". Confirming the dialog must keep
        // it and data_source, and store the trimmed e-mail.
        Fixture f(2, 0, "{\"data_source\": \"db\", \"theme\": \"system\", \"custom\": [1]}");
        MainWindow &w = *f.window;
        SettingsDialog dialog(&w, w.settings());
        dialog.findChild<QLineEdit *>(QStringLiteral("emailEdit"))->setText(QStringLiteral("  boss@shop.test "));
        dialog.findChild<QLineEdit *>(QStringLiteral("deviceNameEdit"))->setText(QStringLiteral("Counter 2"));
        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        w.apply_settings_dialog(dialog);
        // Same theme: saved, nothing rebuilt.
        QCOMPARE(loads.count(), 0);
        const Settings saved = load_settings(paths().settings_path);
        QCOMPARE(saved.string(QStringLiteral("email")), QStringLiteral("boss@shop.test"));
        QCOMPARE(saved.string(QStringLiteral("device_name")), QStringLiteral("Counter 2"));
        QCOMPARE(saved.string(QStringLiteral("data_source")), QStringLiteral("db"));
        QVERIFY(saved.value(QStringLiteral("custom")).isArray());
    }

    void unreadable_settings_are_reported_and_kept_data()
    {
        QTest::addColumn<bool>("replace"); // the answer to "Replace settings file?"
        QTest::newRow("No keeps the file") << false;
        QTest::newRow("Yes replaces it, keeping a backup") << true;
    }

    // The fixture is built inside a StdoutCapture, so the startup line about the broken file is
    // captured. Records are cleared afterwards, so only the question from the Settings dialog is
    // counted.
    void unreadable_settings_are_reported_and_kept()
    {
        QFETCH(bool, replace);
        const QByteArray broken("{\"data_source\": \"db\", \"email\": ");
        torva::test::StdoutCapture out;
        Fixture f(0, 0, broken);
        const QString printed = out.finish();
        MainWindow &w = *f.window;
        const QString path = paths().settings_path;
        const QString backup = path + QStringLiteral(".bak");

        // At start: a line on standard output and a box, both naming the file.
        QVERIFY2(printed.contains(QStringLiteral("Failed to load settings: ") + path + QStringLiteral(": ")),
                 qPrintable(printed));
        QCOMPARE(f.prompter->records.size(), 1);
        QCOMPARE(f.prompter->records[0].kind, QStringLiteral("warning"));
        QCOMPARE(f.prompter->records[0].title, QStringLiteral("Settings not loaded"));
        QVERIFY(f.prompter->records[0].text.contains(path));

        // OK in the Settings dialog asks before the file is replaced.
        f.prompter->records.clear();
        // The answer to "Replace settings file?" is queued before the dialog is confirmed.
        f.prompter->answers.enqueue(replace);
        SettingsDialog dialog(&w, w.settings());
        dialog.findChild<QLineEdit *>(QStringLiteral("emailEdit"))->setText(QStringLiteral("boss@shop.test"));
        w.apply_settings_dialog(dialog);
        QCOMPARE(f.prompter->records.size(), 1);
        QCOMPARE(f.prompter->records[0].kind, QStringLiteral("question"));
        QCOMPARE(f.prompter->records[0].title, QStringLiteral("Replace settings file?"));
        QVERIFY(f.prompter->records[0].text.contains(path));
        // The choice holds for this run either way.
        QCOMPARE(w.settings().string(QStringLiteral("email")), QStringLiteral("boss@shop.test"));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Read before branching; only the No case compares it, because Yes has rewritten the file.
        const QByteArray now = file.readAll();
        if (replace) {
            // Yes writes the new settings and keeps the old bytes, unchanged, in path + ".bak". No
            // leaves the file byte for byte and writes no backup.
            QCOMPARE(load_settings(path).string(QStringLiteral("email")), QStringLiteral("boss@shop.test"));
            QFile kept(backup);
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), broken);
        } else {
            QCOMPARE(now, broken);
            QVERIFY(!QFile::exists(backup));
        }
    }

    void changing_theme_rebuilds_both_lists()
    {
        // Two in-stock cards. A new theme rebuilds both lists, giving two loads, and is stored in
        // lower case although the combo shows "Dark".
        Fixture f(2);
        MainWindow &w = *f.window;
        SettingsDialog dialog(&w, w.settings());
        dialog.findChild<QComboBox *>(QStringLiteral("themeCombo"))->setCurrentText(QStringLiteral("Dark"));
        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        w.apply_settings_dialog(dialog);
        QCOMPARE(loads.count(), 2);
        QCOMPARE(w.settings().string(QStringLiteral("theme")), QStringLiteral("dark"));
        QCOMPARE(ui::my_cards_list(w)->palette().color(QPalette::Base), QColor(QStringLiteral("#1c1d20")));
        // Back to the platform's look for the other tests.
        SettingsDialog back(&w, w.settings());
        back.findChild<QComboBox *>(QStringLiteral("themeCombo"))->setCurrentText(QStringLiteral("System"));
        w.apply_settings_dialog(back);
        QCOMPARE(ui::my_cards_list(w)->palette().color(QPalette::Base), QColor(QStringLiteral("#f1f2f5")));
    }

    void stacking_groups_copies_into_one_tile()
    {
        // Two fixture cards plus three in-stock copies: five rows before stacking. load_my_cards
        // is needed because the window loaded before the copies were added.
        Fixture f(2);
        add_copies(f.url, 3, 3);
        MainWindow &w = *f.window;
        w.card_lists().load_my_cards();
        QCOMPARE(w.card_lists().my_model().rowCount(), 5);

        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        // Turning stacking on reloads once. The three copies collapse into one closed stack at the
        // top, whose row reports dup-0's id, followed by the two single cards.
        ui::stacking_check(w)->setChecked(true);
        QVERIFY(w.card_lists().stacking_enabled);
        QCOMPARE(loads.count(), 1);
        QCOMPARE(row_ids(ui::my_cards_list(w)), (QStringList{"dup-0", "base1-000", "base1-001"}));
        QCOMPARE(row_kinds(ui::my_cards_list(w)), (QStringList{"K", "S", "S"}));
        const CardRow &stack = w.card_lists().my_model().row_at(0);
        QCOMPARE(stack.stack_cards.size(), 3);
        QVERIFY(!stack.stack_open);
        QCOMPARE(stack.stack_key, abra_key());
        QCOMPARE(w.card_lists().my_model().index(0).data(Qt::AccessibleDescriptionRole).toString(),
                 QStringLiteral("Stack of 3 cards, closed"));
        // Single cards stay plain tiles without a key.
        QVERIFY(!w.card_lists().my_model().index(1).data(CardListModel::StackKeyRole).isValid());
    }

    void committed_open_lists_every_copy_indented_data()
    {
        QTest::addColumn<bool>("cards_tab");
        QTest::newRow("my cards") << false;
        QTest::newRow("cards") << true;
    }

    void committed_open_lists_every_copy_indented()
    {
        // On My Cards the copies are in stock. For the Cards tab they are catalogue-only, and that
        // list also holds base1-002, so its closed list has four rows.
        QFETCH(bool, cards_tab);
        Fixture f(2, 1);
        add_copies(f.url, 3, cards_tab ? 0 : 3);
        MainWindow &w = *f.window;
        ui::stacking_check(w)->setChecked(true);
        if (cards_tab)
            ui::tabs(w)->setCurrentWidget(ui::cards_page(w));
        CardTileView *list = cards_tab ? ui::all_cards_list(w) : ui::my_cards_list(w);
        const QStringList closed = cards_tab ? QStringList{"dup-0", "base1-000", "base1-001", "base1-002"}
                                             : QStringList{"dup-0", "base1-000", "base1-001"};
        QCOMPARE(row_ids(list), closed);

        CardListModel *model = cards_tab ? &w.card_lists().all_model() : &w.card_lists().my_model();
        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        QSignalSpy resets(model, &QAbstractItemModel::modelReset);
        // The query count is reset just before opening the stack, so any database read during the
        // open would show.
        f.session().reset_query_count();
        // Opening regroups the rows already read: one model reset, no load signal and no query.
        // The key is kept as open, and no open is left pending.
        w.card_lists().stack_open_committed(abra_key());
        QVERIFY(w.card_lists().opened_stack_keys.contains(abra_key()));
        QVERIFY(!w.card_lists().opening_stack_key);
        // Grouped again from the page already read: no reload, no query.
        QCOMPARE(loads.count(), 0);
        QCOMPARE(resets.count(), 1);
        QCOMPARE(f.session().query_count(), 0);

        // The open stack keeps its own row first and lists its three copies under it as members.
        // For example, on My Cards the list goes from dup-0, base1-000, base1-001 to dup-0, dup-0,
        // dup-1, dup-2, base1-000, base1-001.
        QStringList opened = closed;
        opened.insert(1, QStringLiteral("dup-0"));
        opened.insert(2, QStringLiteral("dup-1"));
        opened.insert(3, QStringLiteral("dup-2"));
        QCOMPARE(row_ids(list), opened);
        QStringList kinds{"K", "M", "M", "M"};
        while (kinds.size() < opened.size())
            kinds << QStringLiteral("S");
        QCOMPARE(row_kinds(list), kinds);
        QVERIFY(model->row_at(0).stack_open);
        QCOMPARE(model->index(0).data(Qt::AccessibleDescriptionRole).toString(),
                 QStringLiteral("Stack of 3 cards, open"));
        // The stack row and its three members carry the stack key; the first single after them,
        // row 4, has none.
        for (int row = 0; row < 4; ++row)
            QCOMPARE(model->index(row).data(CardListModel::StackKeyRole).toString(), abra_key());
        QVERIFY(!model->index(4).data(CardListModel::StackKeyRole).isValid());

        // A data reload keeps the stack open.
        if (cards_tab)
            w.card_lists().load_all_cards();
        else
            w.card_lists().load_my_cards();
        QCOMPARE(row_ids(list), opened);
    }

    void open_request_notes_the_stack_being_opened()
    {
        // Two fixture cards plus three in-stock copies, stacked into one closed stack and two
        // singles.
        Fixture f(2);
        add_copies(f.url, 3, 3);
        MainWindow &w = *f.window;
        ui::stacking_check(w)->setChecked(true);
        // The view asks when the hold is released, and commits once the
        // copies have slid out.
        emit ui::my_cards_list(w)->stack_open_requested(abra_key());
        QCOMPARE(w.card_lists().opening_stack_key, std::optional<QString>(abra_key()));
        QCOMPARE(row_ids(ui::my_cards_list(w)), (QStringList{"dup-0", "base1-000", "base1-001"}));
        emit ui::my_cards_list(w)->stack_open_committed(abra_key());
        // Grouped again once the view is out of its own signal.
        QCOMPARE(row_ids(ui::my_cards_list(w)), (QStringList{"dup-0", "base1-000", "base1-001"}));
        // QTRY waits for the deferred regroup, which clears opening_stack_key and opens the stack.
        QTRY_VERIFY(!w.card_lists().opening_stack_key);
        QCOMPARE(row_ids(ui::my_cards_list(w)), (QStringList{"dup-0", "dup-0", "dup-1", "dup-2", "base1-000", "base1-001"}));
    }

    // Holding a stack on the screen until it is ready, then letting go,
    // lists its copies under it.
    void holding_a_stack_opens_it()
    {
        Fixture f(2);
        add_copies(f.url, 3, 3);
        MainWindow &w = *f.window;
        ui::stacking_check(w)->setChecked(true);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        CardTileView *view = ui::my_cards_list(w);
        // Presses on the centre of row 0, the stack tile. The spy on the view's hold timer shows
        // when the hold has lasted long enough.
        const QPoint centre = view->visualRect(w.card_lists().my_model().index(0)).center();
        QSignalSpy held(view->hold_timer(), &QTimer::timeout);
        QSignalSpy committed(view, &CardTileView::stack_open_committed);

        QTest::mousePress(view->viewport(), Qt::LeftButton, {}, centre);
        QVERIFY(held.wait(3000));
        // Releasing after the timer fired sends the open request. The commit signal follows once
        // the view has finished its own step, and the rows open after that.
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, centre);
        QCOMPARE(w.card_lists().opening_stack_key, std::optional<QString>(abra_key()));
        QVERIFY(committed.wait(3000));
        QTRY_COMPARE(row_kinds(view), (QStringList{"K", "M", "M", "M", "S", "S"}));
        QCOMPARE(row_ids(view), (QStringList{"dup-0", "dup-0", "dup-1", "dup-2", "base1-000", "base1-001"}));
        QVERIFY(!w.card_lists().opening_stack_key);
    }

    void open_request_outside_the_lists()
    {
        // One fixture card plus two in-stock copies: one stack and one single.
        Fixture f(1);
        add_copies(f.url, 2, 2);
        MainWindow &w = *f.window;
        ui::stacking_check(w)->setChecked(true);

        // A stack without a key stays closed.
        torva::test::StdoutCapture out;
        // An empty key opens nothing; a "[STACK] open failed" line goes to standard output
        // instead.
        w.card_lists().stack_open_committed(QString());
        QVERIFY(out.finish().contains(QStringLiteral("[STACK] open failed")));
        QVERIFY(w.card_lists().opened_stack_keys.isEmpty());
        QCOMPARE(row_kinds(ui::my_cards_list(w)), (QStringList{"K", "S"}));

        // On a tab without a card list no request is noted and no list
        // changes; the stack is open when its list is next loaded.
        ui::tabs(w)->setCurrentWidget(ui::session_page(w));
        // On the Session tab a request is not noted. A commit changes no rows yet, but it keeps
        // the key, so the next load_my_cards shows the stack open.
        w.card_lists().stack_open_requested(abra_key());
        QVERIFY(!w.card_lists().opening_stack_key);
        w.card_lists().stack_open_committed(abra_key());
        QCOMPARE(row_kinds(ui::my_cards_list(w)), (QStringList{"K", "S"}));
        w.card_lists().load_my_cards();
        QCOMPARE(row_kinds(ui::my_cards_list(w)), (QStringList{"K", "M", "M", "S"}));
    }

    void paging_closes_open_stacks()
    {
        // 30 fixture cards plus three copies. The first page reads 25 cards, and its three copies
        // collapse into one stack row, giving 23 rows; opening the stack adds three member rows,
        // for 26.
        Fixture f(30);
        add_copies(f.url, 3, 3);
        MainWindow &w = *f.window;
        ui::stacking_check(w)->setChecked(true);
        QCOMPARE(w.card_lists().my_model().rowCount(), 23);
        w.card_lists().stack_open_committed(abra_key());
        QCOMPARE(w.card_lists().my_model().rowCount(), 26);

        // Changing page clears the open keys, so coming back shows the stack closed again, with
        // base1-000 right after it.
        ui::my_cards_page(w)->paging->next_button()->click();
        QCOMPARE(w.card_lists().my_list().current_page, 1);
        QVERIFY(w.card_lists().opened_stack_keys.isEmpty());
        ui::my_cards_page(w)->paging->prev_button()->click();
        QCOMPARE(w.card_lists().my_model().rowCount(), 23);
        QCOMPARE(w.card_lists().my_model().row_at(0).kind, CardRow::Kind::Stack);
        QVERIFY(!w.card_lists().my_model().row_at(0).stack_open);
        QCOMPARE(ui::my_cards_list(w)->model()->index(1, 0).data(CardListModel::CardIdRole).toString(), QStringLiteral("base1-000"));
    }

    void stacking_off_resets_and_shows_single_tiles()
    {
        // Visiting the Cards tab gives its list a filter_sig before returning to My Cards. Open
        // and opening keys are then set by hand, so turning stacking off must clear both.
        Fixture f(2);
        add_copies(f.url, 3, 3);
        MainWindow &w = *f.window;
        ui::stacking_check(w)->setChecked(true);
        ui::tabs(w)->setCurrentWidget(ui::cards_page(w));
        ui::tabs(w)->setCurrentWidget(ui::my_cards_page(w));
        QVERIFY(w.card_lists().all_list().filter_sig);
        w.card_lists().opened_stack_keys.insert(abra_key());
        w.card_lists().opening_stack_key = abra_key();

        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        // Turning stacking off reloads only My Cards, whose new count_sig records stacking off.
        // The Cards list loses count_sig and filter_sig, so it is counted afresh when next loaded.
        ui::stacking_check(w)->setChecked(false);
        QVERIFY(!w.card_lists().stacking_enabled);
        QVERIFY(w.card_lists().opened_stack_keys.isEmpty());
        QVERIFY(!w.card_lists().opening_stack_key);
        // Only the shown list reloads; the other is counted afresh when next loaded.
        QCOMPARE(loads.count(), 1);
        QVERIFY(!w.card_lists().all_list().count_sig);
        QVERIFY(!w.card_lists().all_list().filter_sig);
        QVERIFY(w.card_lists().my_list().count_sig);
        QVERIFY(!w.card_lists().my_list().count_sig->stacking);
        // Without stacking, all five cards are single rows with no stack key.
        QCOMPARE(w.card_lists().my_model().rowCount(), 5);
        QCOMPARE(row_kinds(ui::my_cards_list(w)), QStringList(5, QStringLiteral("S")));
        for (int i = 0; i < w.card_lists().my_model().rowCount(); ++i)
            QVERIFY(!w.card_lists().my_model().index(i).data(CardListModel::StackKeyRole).isValid());
    }
};

// QTEST_MAIN supplies main(), creating the application object and running every private slot as a
// test.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
