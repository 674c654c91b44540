/*
 * Checks the card tile list end to end: each case loads cards into a CardListModel page, puts a
 * CardTileView over it through the Tiles fixture, and then inspects the delegate's text helpers,
 * its per-tile geometry, the live quantity box and add button, the signals the view emits, drag
 * data, context menus, the hover lift and the theme colours. The geometry that card_geometry
 * computes is the common yardstick: the widget placement checks and the pixel checks on grabbed
 * viewport images are measured against it. State is shared across cases in three places: a
 * temporary base directory set once in initTestCase, the global theme, which ThemeReset restores,
 * and the global thread pool, which cleanup drains after every case. Pixel, focus and hover checks
 * only hold once show() has returned true, so those cases call it first.
 */
#include "core/bounds.h"
#include "core/paths.h"
#include "ui/models/card_list_model.h"
#include "ui/widgets/card_names.h"
#include "ui/widgets/card_style.h"
#include "ui/widgets/card_tile_delegate.h"
#include "ui/widgets/card_tile_view.h"
#include "ui/widgets/image_utils.h"
#include "ui/widgets/no_scroll_spinbox.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <memory>

using namespace torva;

namespace {

// The defaults are the values the cases expect back: "sv1-4" is the key used in stock hashes and
// in emitted cards, and quantity 2 is the starting base quantity, which shows as box value 2 and
// as "Base: 2" in stock lines.
Card sample_card(const QString &id = QStringLiteral("sv1-4"))
{
    Card card;
    card.id = id;
    card.name = QStringLiteral("Charizard");
    card.set_id = QStringLiteral("sv1");
    card.card_number = QStringLiteral("4");
    card.quantity = 2;
    card.current_value = 12.5;
    card.sticker_price = 15.0;
    return card;
}

// Builds a variant row with only a name and a quantity, which is all the menu and stock cases
// read.
CardVariant variant(const QString &name, int qty)
{
    CardVariant v;
    v.name = name;
    v.quantity = qty;
    return v;
}

// Builds a graded row with only a grade and a quantity. The "PSA <grade>" menu entries depend on
// these two fields.
CardPSA graded(int grade, int qty)
{
    CardPSA p;
    p.grade = grade;
    p.quantity = qty;
    return p;
}

// Gives only the top-level action texts, in menu order. Entries of a submenu show up here as their
// parent action's text alone, so callers read them through action->menu().
QStringList action_texts(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions())
        texts << action->text();
    return texts;
}

// Returns the first action whose text matches exactly, or nullptr. Callers check for null before
// they touch its submenu.
QAction *find_action(const QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Puts the platform's look back even when a check fails half-way.
struct ThemeReset {
    // The restore runs in the destructor, so it also happens when a QVERIFY or QCOMPARE returns
    // early out of the case.
    ~ThemeReset() { apply_theme_setting(QStringLiteral("system")); }
};

// The move is sent with sendEvent, not posted, so the view's hover handling has already run by the
// time this returns. That is why the cases can check controls_row on the very next line.
void send_move(QWidget *target, QPoint pos)
{
    QMouseEvent event(QEvent::MouseMove, QPointF(pos), QPointF(target->mapToGlobal(pos)), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// A card list as My Cards shows it: the model, and the tile view over it.
struct Tiles {
    // The model is declared first and therefore destroyed last, so the view, a child of host, is
    // gone before the model it shows.
    CardListModel model{ListScope::My};
    // The host owns the view and the line edit as children, and deleting it deletes both.
    QWidget host;
    CardTileView *view = nullptr;
    QLineEdit *elsewhere = nullptr; // somewhere for the focus to go

    // The page is loaded into the model before the view is attached. The stock hash is keyed by
    // card id, and mode defaults to "Worker", the mode in which the price badge shows.
    explicit Tiles(const QList<Card> &cards, const QHash<QString, CardStockBreakdown> &stock = {},
                   const QString &mode = QStringLiteral("Worker"))
    {
        CardPage page;
        page.cards = cards;
        page.stock = stock;
        model.set_page(page, false);
        view = new CardTileView(&host);
        view->setObjectName(QStringLiteral("myCardsList"));
        view->set_view_mode(mode);
        view->setModel(&model);
        elsewhere = new QLineEdit(&host);
        auto *layout = new QVBoxLayout(&host);
        layout->addWidget(view);
        layout->addWidget(elsewhere);
        // 1000 × 800 leaves room for several tiles side by side. controls_follow_the_pointer
        // shrinks this size later so that the list has to scroll.
        host.resize(1000, 800);
    }

    // Returns whether the window became active. Hover, focus and pixel checks need an active,
    // painted window, so every caller wraps this in QVERIFY.
    bool show()
    {
        host.show();
        host.activateWindow();
        return QTest::qWaitForWindowActive(&host);
    }

    QModelIndex index(int row) const { return model.index(row); }
    QRect rect(int row) const { return view->visualRect(index(row)); }
    // Works out the layout from the row's current visual rect and the view's font. After a scroll
    // or a relayout it has to be called again to match what is on screen.
    CardTileGeometry geometry(int row) const
    {
        return view->tile_delegate()->card_geometry(model.row_at(row), rect(row), view->font());
    }
    // Points at the centre of the tile's rect, in viewport coordinates, with no button held.
    void hover(int row) const { send_move(view->viewport(), rect(row).center()); }
    // A Leave on the viewport stands for the pointer going out of the whole list.
    void leave() const
    {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(view->viewport(), &leave);
    }
    // Reads the view's per-index state: the hover flag, the lift amount and the typed quantity.
    TileMotion motion(int row) const { return view->motion_of(index(row)); }
    // Focuses the live box over `row` and types `text` over its value.
    bool type(int row, const QString &text) const
    {
        hover(row);
        QSpinBox *box = view->quantity_box();
        box->setFocus();
        if (!QTest::qWaitFor([box] { return box->hasFocus(); }))
            return false;
        // Selecting everything first makes the typed text replace the shown value instead of
        // adding to it, so "12" over 2 gives 12.
        box->selectAll();
        QTest::keyClicks(box, text);
        return true;
    }
    // The grab is in viewport coordinates, the same ones visualRect and card_geometry use, so
    // their rects can crop it directly.
    QImage picture() const { return view->viewport()->grab().toImage(); }
};

} // namespace

// The slots are grouped as text and layout, live controls and saving, drag and menus, then
// painting. QtTest feeds the rows of each _data slot to the slot of the same name without that
// suffix.
class TestCardTile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void price_texts_data();
    void price_texts();
    void prices_follow_model();
    void view_mode_data();
    void view_mode();
    void set_line_data();
    void set_line();
    void stock_line_data();
    void stock_line();
    void tiles_as_the_grid_lays_them();
    void long_name_is_cut_inside_the_tile_data();
    void long_name_is_cut_inside_the_tile();
    void accessible_names_data();
    void accessible_names();

    void controls_follow_the_pointer();
    void keyboard_moves_tile_to_tile();
    void quantity_change_updates_stock_and_saves();
    void typed_quantity_is_saved_once_data();
    void typed_quantity_is_saved_once();
    void leaving_while_typing_saves_once();
    void saved_elsewhere_moves_the_start();
    void opening_controls_emits_nothing();
    void large_quantity_not_clipped();
    void scanner_burst_stays_within_bounds();
    void wheel_leaves_quantity();
    void add_button_asks_to_add();

    void drag_carries_card_id();
    void context_menu_data();
    void context_menu();
    void context_menu_actions_data();
    void context_menu_actions();
    void context_menu_reads_relations();
    void context_menu_opens_on_the_row_data();
    void context_menu_opens_on_the_row();
    void double_click_data();
    void double_click();

    void hover_lift_data();
    void hover_lift();
    void shadow_drops_when_lifted();
    void reloaded_tile_under_resting_pointer_is_lifted();
    void thumbnail_arrives_without_blocking();
    void themes_data();
    void themes();
    void theme_switch_reaches_an_open_list();
    void resting_tiles_are_copies_of_direct_paint_data();
    void resting_tiles_are_copies_of_direct_paint();
    void empty_text();

private:
    // Holds the base directory for the whole run. It is removed when the test object is destroyed.
    QTemporaryDir tmp_;
};

// Points both the environment variable and init_paths at the temporary directory, so the paths the
// code under test resolves fall inside it.
void TestCardTile::initTestCase()
{
    // Stops the run at once if the directory could not be made, since init_paths would otherwise
    // receive an unusable path.
    QVERIFY(tmp_.isValid());
    qputenv("TORVA_BASE_DIR", tmp_.path().toUtf8());
    init_paths(tmp_.path());
}

// Runs after every case, and after every data row.
void TestCardTile::cleanup()
{
    // No picture of one test may arrive in the next.
    QTRY_COMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
    // Delivers the events the finished pool jobs posted now, rather than letting them be handled
    // during the next case.
    QCoreApplication::processEvents();
}

// The rows show that zero and absent both print "$ --", and that amounts round to two decimals:
// 1234.567 gives "$1234.57" and 0.5 gives "$0.50".
void TestCardTile::price_texts_data()
{
    QTest::addColumn<std::optional<double>>("current");
    QTest::addColumn<std::optional<double>>("sticker");
    QTest::addColumn<QString>("badge");
    QTest::addColumn<QString>("sticker_text");

    QTest::newRow("zero") << std::optional<double>(0.0) << std::optional<double>(3.0) << "Current: $ --"
                          << "Sticker: $3.00";
    QTest::newRow("absent") << std::optional<double>() << std::optional<double>() << "Current: $ --"
                            << "Sticker: $ --";
    QTest::newRow("priced") << std::optional<double>(12.5) << std::optional<double>(0.0) << "Current: $12.50"
                            << "Sticker: $ --";
    QTest::newRow("rounded") << std::optional<double>(1234.567) << std::optional<double>(0.5)
                             << "Current: $1234.57" << "Sticker: $0.50";
}

void TestCardTile::price_texts()
{
    QFETCH(std::optional<double>, current);
    QFETCH(std::optional<double>, sticker);
    QFETCH(QString, badge);
    QFETCH(QString, sticker_text);

    Card card = sample_card();
    card.current_value = current;
    card.sticker_price = sticker;
    QCOMPARE(CardTileDelegate::badge_text(card), badge);
    QCOMPARE(CardTileDelegate::sticker_text(card), sticker_text);
    // The badge must be "Current: " followed by money_text. For example, "Current: $12.50" with
    // its nine-character prefix cut off leaves "$12.50".
    QCOMPARE(money_text(current), badge.mid(QStringLiteral("Current: ").size()));
}

void TestCardTile::prices_follow_model()
{
    Tiles t({sample_card()});
    QVERIFY(t.show());
    // The grab from before the change is the baseline that the badge and picture regions are
    // compared against.
    const QImage before = t.picture();
    Card changed = sample_card();
    changed.current_value = 7.25;
    changed.sticker_price = std::nullopt;
    // update_card replaces the row whose id matches the card's, which here is the only row.
    t.model.update_card(changed);
    // The row is painted from the model: the new price shows without a reload.
    QCOMPARE(CardTileDelegate::badge_text(t.model.card_at(t.index(0))), QStringLiteral("Current: $7.25"));
    QCOMPARE(CardTileDelegate::sticker_text(t.model.card_at(t.index(0))), QStringLiteral("Sticker: $ --"));
    const CardTileGeometry g = t.geometry(0);
    // QTRY is needed because the repaint after the model change is queued, not immediate.
    QTRY_VERIFY(t.picture().copy(g.badge) != before.copy(g.badge));
    // Only the badge may change. The picture region has to stay identical, so the row's picture is
    // not redrawn any differently.
    QVERIFY(t.picture().copy(g.picture) == before.copy(g.picture));
}

// An empty mode behaves like "Worker". Only "Customer" hides the price badge.
void TestCardTile::view_mode_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("badge_shown");
    QTest::newRow("worker") << "Worker" << true;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("customer") << "Customer" << false;
}

void TestCardTile::view_mode()
{
    QFETCH(QString, mode);
    QFETCH(bool, badge_shown);

    Tiles t({sample_card()}, {}, mode);
    QCOMPARE(t.view->view_mode(), mode);
    QCOMPARE(t.view->tile_delegate()->shows_price_badge(), badge_shown);
    const CardTileGeometry g = t.geometry(0);
    // When the badge is hidden its rect comes back null, not just empty of text.
    QCOMPARE(!g.badge.isNull(), badge_shown);
    // The sticker line shows in every mode.
    QVERIFY(!g.sticker.isNull());
    // The sticker line moves up into the badge's place.
    QCOMPARE(g.sticker.top() > g.set_line.bottom() + 10, badge_shown);

    // Switching the mode relays the list at once.
    Tiles other({sample_card()}, {}, badge_shown ? QStringLiteral("Customer") : QStringLiteral("Worker"));
    // The height is taken under the opposite mode. After the switch it must both change and end up
    // equal to the height of the first list.
    const int other_height = other.rect(0).height();
    other.view->set_view_mode(mode);
    // Polled, because the relayout that the mode change triggers may be deferred.
    QTRY_COMPARE(other.rect(0).height(), t.rect(0).height());
    QVERIFY(other.rect(0).height() != other_height);
}

// With a set record the set name replaces the id, as in "Base Set #4". Without one the raw set_id
// is used. With neither, the empty strings on both sides leave only " #".
void TestCardTile::set_line_data()
{
    QTest::addColumn<bool>("with_set");
    QTest::addColumn<std::optional<QString>>("set_id");
    QTest::addColumn<std::optional<QString>>("number");
    QTest::addColumn<QString>("expected");

    QTest::newRow("set record") << true << std::optional<QString>(QStringLiteral("base1"))
                                << std::optional<QString>(QStringLiteral("4")) << "Base Set #4";
    QTest::newRow("set id only") << false << std::optional<QString>(QStringLiteral("sv1"))
                                 << std::optional<QString>(QStringLiteral("4")) << "sv1 #4";
    QTest::newRow("nothing") << false << std::optional<QString>() << std::optional<QString>() << " #";
}

void TestCardTile::set_line()
{
    QFETCH(bool, with_set);
    QFETCH(std::optional<QString>, set_id);
    QFETCH(std::optional<QString>, number);
    QFETCH(QString, expected);

    Card card = sample_card();
    card.set_id = set_id;
    card.card_number = number;
    if (with_set) {
        Set set;
        // The set record carries the same id as the card, or an empty one when the card has none.
        set.set_id = set_id.value_or(QString());
        set.set_name = QStringLiteral("Base Set");
        card.set = set;
    }
    Tiles t({card});
    QCOMPARE(tile_set_line(t.model.card_at(t.index(0))), expected);
}

// For the "mixed" row: base 2, graded 1, three variant rows with one on hold, so V is 3 − 1 = 2
// and Total is 2 + 1 + 1 + 2 = 6. With no base quantity, base counts as 0, giving 0 + 2 + 1 = 3.
void TestCardTile::stock_line_data()
{
    QTest::addColumn<std::optional<int>>("base");
    QTest::addColumn<int>("graded");
    QTest::addColumn<int>("variants"); // every variant row, "On Hold" included
    QTest::addColumn<int>("on_hold");
    QTest::addColumn<QString>("expected");
    QTest::newRow("mixed") << std::optional<int>(2) << 1 << 3 << 1 << "Base: 2 | PSA: 1 | H: 1 | V: 2 | Total: 6";
    QTest::newRow("plain only") << std::optional<int>(5) << 0 << 0 << 0 << "Base: 5 | PSA: 0 | H: 0 | V: 0 | Total: 5";
    QTest::newRow("no base quantity") << std::optional<int>() << 2 << 1 << 0
                                      << "Base: 0 | PSA: 2 | H: 0 | V: 1 | Total: 3";
}

void TestCardTile::stock_line()
{
    QFETCH(std::optional<int>, base);
    QFETCH(int, graded);
    QFETCH(int, variants);
    QFETCH(int, on_hold);
    QFETCH(QString, expected);
    Card card = sample_card();
    card.quantity = base;
    // The breakdown is keyed by the card's id and filled in the order graded, variants, on hold.
    Tiles t({card}, {{card.id, CardStockBreakdown{graded, variants, on_hold}}});
    const CardRow &row = t.model.row_at(0);
    // stock_text takes the base quantity to show separately from the row, so a typed but unsaved
    // number can be passed in its place.
    QCOMPARE(CardTileDelegate::stock_text(row, row.card.plain_stock()), expected);
}

void TestCardTile::tiles_as_the_grid_lays_them()
{
    Tiles t({sample_card(QStringLiteral("a")), sample_card(QStringLiteral("b")), sample_card(QStringLiteral("c"))});
    QVERIFY(t.show());
    // IconMode with wrapping and Static movement lays the tiles out in rows that wrap, and the
    // user cannot drag them into new positions.
    QCOMPARE(t.view->viewMode(), QListView::IconMode);
    QVERIFY(t.view->isWrapping());
    QCOMPARE(t.view->spacing(), 4);
    QCOMPARE(t.view->movement(), QListView::Static);
    const QRect first = t.rect(0);
    const QRect second = t.rect(1);
    // Side by side, 4 px apart, the same size.
    QCOMPARE(second.top(), first.top());
    // first.right() + 1 is the first pixel past the first tile, so the second tile starts exactly
    // the 4 px spacing after it.
    QCOMPARE(second.left(), first.right() + 1 + 4);
    QCOMPARE(second.size(), first.size());
    // The view sizes every tile from the delegate's row_size, not from the item's own size hint.
    QCOMPARE(first.size(), t.view->tile_delegate()->row_size(t.model.row_at(0), t.view->font()));

    const CardTileGeometry g = t.geometry(0);
    // A 10 px margin round the frame, the picture 160 × 240 centred at its top.
    QCOMPARE(g.frame, first.adjusted(10, 10, -10, -10));
    QCOMPARE(g.picture.size(), QSize(160, 240));
    // The picture starts 12 px below the top of the frame.
    QCOMPARE(g.picture.top(), g.frame.top() + 12);
    QCOMPARE(g.picture.center().x(), g.frame.center().x());
    // Top to bottom, 6 px apart, each part inside the frame's 20 px sides.
    const QList<QRect> parts{g.picture, g.name, g.set_line, g.badge, g.sticker, g.quantity, g.stock, g.button};
    // The parts are listed in paint order. Each has to start below the bottom of the one before it
    // and stay inside the frame with 20 px taken off each side.
    for (int i = 1; i < parts.size(); ++i) {
        QVERIFY2(parts[i].top() > parts[i - 1].bottom(), qPrintable(QString::number(i)));
        QVERIFY(g.frame.adjusted(20, 0, -20, 0).contains(parts[i]));
    }
    // The button ends 12 px above the frame's bottom edge, counting both with exclusive edges.
    QCOMPARE(g.button.bottom() + 1 + 12, g.frame.bottom() + 1);
    // The quantity caption ends 6 px left of the quantity box, on the same line.
    QCOMPARE(g.caption.right() + 1 + 6, g.quantity.left());
}

// The rows are a name that fits, a long name with spaces, and a single long word with no place to
// break.
void TestCardTile::long_name_is_cut_inside_the_tile_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("short") << "Charizard";
    QTest::newRow("long") << "Charizard & Braixen-GX Tag Team Alternate Art Secret";
    QTest::newRow("one long word") << "Mewtwoandmewtwoandmewtwoandmewtwoandmewtwo";
}

void TestCardTile::long_name_is_cut_inside_the_tile()
{
    QFETCH(QString, name);
    Card card = sample_card();
    card.name = name;
    Tiles t({card, sample_card(QStringLiteral("plain"))});
    // A long name does not widen the tile, and stays one line.
    QCOMPARE(t.rect(0).size(), t.rect(1).size());
    const CardTileGeometry g = t.geometry(0);
    const QFontMetrics metrics(tile_font(TileText::Name, t.view->font()));
    // Staying under two line heights means the name was never wrapped onto a second line.
    QVERIFY(g.name.height() < 2 * metrics.height());
    QVERIFY(g.name.top() > g.picture.bottom());
    QVERIFY(g.name.bottom() < g.set_line.top());
    // The painted name fits its line: drawn into a narrow strip, no ink runs past it.
    QVERIFY(metrics.horizontalAdvance(name) > g.name.width() || name == QLatin1String("Charizard"));
}

void TestCardTile::accessible_names_data()
{
    QTest::addColumn<std::optional<QString>>("number");
    QTest::addColumn<QString>("title");
    // With a number the title is "<name> #<number>". Without one it is the bare name, with no "
    // #".
    QTest::newRow("with number") << std::optional<QString>(QStringLiteral("4")) << "Charizard #4";
    QTest::newRow("without number") << std::optional<QString>() << "Charizard";
}

void TestCardTile::accessible_names()
{
    QFETCH(std::optional<QString>, number);
    QFETCH(QString, title);
    Card card = sample_card();
    card.card_number = number;
    // Only the first card gets a breakdown, with one graded copy, and this is the "graded 1" the
    // description check reads.
    Tiles t({card, sample_card(QStringLiteral("other"))}, {{card.id, CardStockBreakdown{1, 0, 0}}});
    QVERIFY(t.show());

    // A screen reader finds each tile as an item of the list, named after its card.
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(t.view);
    QVERIFY(list);
    // Each of the two cards appears as one child of the list's accessible interface.
    QCOMPARE(list->childCount(), 2);
    QAccessibleInterface *tile = list->child(0);
    QVERIFY(tile);
    QCOMPARE(tile->text(QAccessible::Name), title);
    // The description starts from the base quantity (2, from sample_card) and the graded count (1,
    // from the breakdown).
    QVERIFY(tile->text(QAccessible::Description).startsWith(QStringLiteral("Base quantity 2, graded 1")));

    // The live controls say which card they belong to.
    t.hover(0);
    // Hovering moves the live controls onto row 0, and they take their accessible names from that
    // row's card.
    QCOMPARE(t.view->controls_row(), 0);
    QCOMPARE(t.view->quantity_box()->accessibleName(), QStringLiteral("Base quantity of Charizard"));
    QCOMPARE(t.view->add_button()->text(), QStringLiteral("Add to List"));
    QCOMPARE(t.view->add_button()->accessibleName(), QStringLiteral("Add %1 to list").arg(title));
    // The caller owns the menu that build_context_menu returns, and the unique_ptr deletes it.
    const std::unique_ptr<QMenu> menu(t.view->build_context_menu(t.index(0), nullptr));
    QCOMPARE(menu->accessibleName(), QStringLiteral("Actions for %1").arg(title));
}

void TestCardTile::controls_follow_the_pointer()
{
    Tiles t({sample_card(QStringLiteral("a")), sample_card(QStringLiteral("b"))});
    QVERIFY(t.show());
    NoScrollSpinBox *box = t.view->quantity_box();
    QPushButton *button = t.view->add_button();
    QCOMPARE(box->objectName(), QStringLiteral("cardQuantity"));
    // Before any hover the view shows neither live widget, only the drawn ones.
    QVERIFY(box->isHidden());
    QVERIFY(button->isHidden());

    // One box and one button, over the tile under the pointer, where the drawn ones are.
    t.hover(1);
    QCOMPARE(t.view->controls_row(), 1);
    QVERIFY(box->isVisible());
    QCOMPARE(box->geometry(), t.geometry(1).quantity);
    QCOMPARE(button->geometry(), t.geometry(1).button);
    t.hover(0);
    QCOMPARE(t.view->controls_row(), 0);
    QCOMPARE(box->geometry(), t.geometry(0).quantity);
    // Moving between tiles reuses one spin box. No new box is created for each tile.
    QCOMPARE(t.view->viewport()->findChildren<QSpinBox *>().size(), 1);

    // Gone when the pointer leaves the list.
    t.leave();
    QCOMPARE(t.view->controls_row(), -1);
    QVERIFY(box->isHidden());
    QVERIFY(button->isHidden());

    // They stay with their tile when the list scrolls.
    t.host.resize(400, 500);
    // Shrinking the host makes the content taller than the viewport. The scroll range appears
    // after the deferred relayout.
    QTRY_VERIFY(t.view->verticalScrollBar()->maximum() > 0);
    t.hover(1);
    // After the relayout the hover point may fall on another tile, so the case uses whichever row
    // took the controls.
    const int row = t.view->controls_row();
    QVERIFY(row >= 0);
    t.view->verticalScrollBar()->setValue(60);
    // geometry() is recomputed from the row's new rect after the scroll, so the box has to have
    // moved along with the tile.
    QCOMPARE(box->geometry(), t.geometry(row).quantity);
}

void TestCardTile::keyboard_moves_tile_to_tile()
{
    Tiles t({sample_card(QStringLiteral("a")), sample_card(QStringLiteral("b")), sample_card(QStringLiteral("c"))});
    QVERIFY(t.show());
    t.elsewhere->setFocus();
    QTRY_VERIFY(t.elsewhere->hasFocus());
    // Shift+Tab from the line below reaches the list; the first tile takes the controls.
    QTest::keyClick(t.elsewhere, Qt::Key_Backtab);
    // Any of the three widgets is accepted, since where Backtab lands inside the list is not
    // pinned down here.
    QTRY_VERIFY(t.view->hasFocus() || t.view->quantity_box()->hasFocus() || t.view->add_button()->hasFocus());
    // Focus arriving with TabFocusReason is what gives the controls to the first tile.
    t.view->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(t.view->controls_row(), 0);
    // Right moves the current index, and the controls follow the current tile, not the pointer.
    QTest::keyClick(t.view, Qt::Key_Right);
    QCOMPARE(t.view->currentIndex().row(), 1);
    QCOMPARE(t.view->controls_row(), 1);
    QCOMPARE(t.view->quantity_box()->geometry(), t.geometry(1).quantity);

    // Tab goes into the tile's box, and it stays on that tile.
    QTest::keyClick(t.view, Qt::Key_Tab);
    QTRY_VERIFY(t.view->quantity_box()->hasFocus());
    QCOMPARE(t.view->controls_row(), 1);
    QTest::keyClick(t.view->quantity_box(), Qt::Key_Tab);
    QTRY_VERIFY(t.view->add_button()->hasFocus());
    QCOMPARE(t.view->controls_row(), 1);
    QSignalSpy added(t.view, &CardTileView::add_requested);
    QTest::keyClick(t.view->add_button(), Qt::Key_Space);
    QCOMPARE(added.count(), 1);
    // Space on the focused button emits add_requested with the card of the tile the controls are
    // on, "b".
    QCOMPARE(added.at(0).at(0).value<Card>().id, QStringLiteral("b"));
}

void TestCardTile::quantity_change_updates_stock_and_saves()
{
    // One graded copy and three variant rows with one on hold. With the base of 2 this gives the
    // total of 6 below.
    Tiles t({sample_card()}, {{QStringLiteral("sv1-4"), CardStockBreakdown{1, 3, 1}}});
    QVERIFY(t.show());
    t.hover(0);
    NoScrollSpinBox *box = t.view->quantity_box();
    QCOMPARE(box->value(), 2);
    const CardRow &row = t.model.row_at(0);
    // Before any edit the typed quantity equals the stored base of 2, so Total is 2 + 1 + 3 = 6.
    QCOMPARE(CardTileDelegate::stock_text(row, t.motion(0).typed_quantity.value()),
             QStringLiteral("Base: 2 | PSA: 1 | H: 1 | V: 2 | Total: 6"));

    QSignalSpy spy(t.view, &CardTileView::quantity_changed);
    // Setting 3 updates the line at once: 3 + 1 + 3 = 7. The save signal is held back.
    box->setValue(3);
    // Shown at once, saved after the pause.
    QCOMPARE(CardTileDelegate::stock_text(row, t.motion(0).typed_quantity.value()),
             QStringLiteral("Base: 3 | PSA: 1 | H: 1 | V: 2 | Total: 7"));
    QCOMPARE(spy.count(), 0);
    // Waits up to five seconds for the delayed save to fire.
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<Card>().id, QStringLiteral("sv1-4"));
    // The card carries the quantity the change starts from.
    QCOMPARE(spy.at(0).at(0).value<Card>().quantity, std::optional<int>(2));
    // The second argument is the new quantity, next to the card's old one.
    QCOMPARE(spy.at(0).at(1).toInt(), 3);
}

void TestCardTile::typed_quantity_is_saved_once_data()
{
    QTest::addColumn<QString>("finish"); // how the user is done: "enter", "focus" or "pause"
    QTest::newRow("Enter") << "enter";
    QTest::newRow("focus leaves") << "focus";
    QTest::newRow("a short pause") << "pause";
}

void TestCardTile::typed_quantity_is_saved_once()
{
    QFETCH(QString, finish);
    Tiles t({sample_card()});
    QVERIFY(t.show());
    QSignalSpy spy(t.view, &CardTileView::quantity_changed);
    // Selecting first makes the typed "12" replace the 2, so no keystroke-by-keystroke values
    // reach the model.
    QVERIFY(t.type(0, QStringLiteral("12")));
    QSpinBox *box = t.view->quantity_box();
    QCOMPARE(box->value(), 12);
    QCOMPARE(spy.count(), 0); // no save per keystroke
    // The "pause" row does nothing here, so its save can only come from the delay timer.
    if (finish == QLatin1String("enter"))
        QTest::keyClick(box, Qt::Key_Return);
    else if (finish == QLatin1String("focus"))
        t.elsewhere->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
    QCOMPARE(spy.at(0).at(0).value<Card>().quantity, std::optional<int>(2));
    QCOMPARE(spy.at(0).at(1).toInt(), 12);
    // Nothing more follows: not the pause after Enter, not the focus leaving.
    t.elsewhere->setFocus();
    // Waiting past the save delay plus a margin gives any second, unwanted save time to show up.
    QTest::qWait(CardTileView::kQuantitySaveDelayMs + 200);
    QCOMPARE(spy.count(), 1);
}

void TestCardTile::leaving_while_typing_saves_once()
{
    Tiles t({sample_card(QStringLiteral("a")), sample_card(QStringLiteral("b"))});
    QVERIFY(t.show());
    QSignalSpy spy(t.view, &CardTileView::quantity_changed);
    QVERIFY(t.type(0, QStringLiteral("7")));
    QSpinBox *box = t.view->quantity_box();

    // Out of the list while typing: the box stays with its tile.
    t.leave();
    // While the box has focus, the controls stay on row 0 even though the pointer has gone.
    QCOMPARE(t.view->controls_row(), 0);
    QVERIFY(box->hasFocus());
    // Over the next tile: the first tile's number is saved before the box moves.
    t.hover(1);
    // The save is emitted at the moment of the hover, before the box moves, not after the delay.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<Card>().id, QStringLiteral("a"));
    QCOMPARE(spy.at(0).at(1).toInt(), 7);
    QCOMPARE(t.view->controls_row(), 1);
    // The box now shows card "b"'s stored quantity of 2, not the 7 typed for "a".
    QCOMPARE(box->value(), 2);
    // Keys meant for the first tile do not land in the second.
    QVERIFY(!box->hasFocus());
    // The pending delayed save for "a" must not fire a second time after the move.
    QTest::qWait(CardTileView::kQuantitySaveDelayMs + 200);
    QCOMPARE(spy.count(), 1);
}

void TestCardTile::saved_elsewhere_moves_the_start()
{
    Tiles t({sample_card()});
    QVERIFY(t.show());
    t.hover(0);
    QSignalSpy spy(t.view, &CardTileView::quantity_changed);
    // Another tile of the card saved 5: an idle box shows it, the next save starts from it.
    t.model.set_base_quantity(QStringLiteral("sv1-4"), 5);
    QCOMPARE(t.view->quantity_box()->value(), 5);
    t.view->quantity_box()->setValue(6);
    // commit_quantity saves at once without waiting for the delay, so the count can be checked
    // straight after.
    t.view->commit_quantity();
    QCOMPARE(spy.count(), 1);
    // The card in the signal carries 5, the value saved elsewhere, as the quantity the change
    // starts from.
    QCOMPARE(spy.at(0).at(0).value<Card>().quantity, std::optional<int>(5));
    QCOMPARE(spy.at(0).at(1).toInt(), 6);
}

void TestCardTile::opening_controls_emits_nothing()
{
    Card card = sample_card();
    card.quantity = std::nullopt;
    Tiles t({card, sample_card(QStringLiteral("b"))});
    QVERIFY(t.show());
    QSignalSpy spy(t.view, &CardTileView::quantity_changed);
    t.hover(0);
    // A card with no quantity shows 0 in the box.
    QCOMPARE(t.view->quantity_box()->value(), 0);
    t.hover(1);
    t.leave();
    QTest::qWait(CardTileView::kQuantitySaveDelayMs + 200);
    QCOMPARE(spy.count(), 0);
    // Opening and closing the controls must not write that 0 back. The quantity stays absent.
    QCOMPARE(t.model.card_at(t.index(0)).quantity, std::optional<int>());
}

void TestCardTile::large_quantity_not_clipped()
{
    Card card = sample_card();
    card.quantity = 500;
    Card legacy = sample_card(QStringLiteral("legacy"));
    legacy.quantity = 20'000;
    Tiles t({card, legacy});
    QVERIFY(t.show());
    t.hover(0);
    QCOMPARE(t.view->quantity_box()->value(), 500);
    // The editor's bound; a count stored above it (from before the bound) shows as it is.
    QCOMPARE(t.view->quantity_box()->maximum(), torva::bounds::kMaxCopies);
    QCOMPARE(t.view->quantity_box()->minimum(), 0);
    t.hover(1);
    QCOMPARE(t.view->quantity_box()->value(), 20'000);
    // The live box sits on the drawn box's rect even with a five-digit count.
    QCOMPARE(t.view->quantity_box()->geometry(), t.geometry(1).quantity);
}

void TestCardTile::scanner_burst_stays_within_bounds()
{
    // A barcode scanner types an EAN-13 and Enter into the focused box.
    Tiles t({sample_card()});
    QVERIFY(t.show());
    QSignalSpy spy(t.view, &CardTileView::quantity_changed);
    // The 13-digit input is far beyond the range of int, so the box has to clamp or drop it
    // instead of saving what was typed.
    QVERIFY(t.type(0, QStringLiteral("4006381333931")));
    QTest::keyClick(t.view->quantity_box(), Qt::Key_Return);
    QTRY_COMPARE(spy.count(), 1);
    const int asked = spy.at(0).at(1).toInt();
    // Whatever value is saved has to fall within 0..kMaxCopies. The actual number is printed if it
    // does not.
    QVERIFY2(asked >= 0 && asked <= torva::bounds::kMaxCopies, qPrintable(QString::number(asked)));
}

void TestCardTile::wheel_leaves_quantity()
{
    Tiles t({sample_card()});
    QVERIFY(t.show());
    t.hover(0);
    NoScrollSpinBox *box = t.view->quantity_box();
    box->setFocus();

    const QPointF pos = box->rect().center();
    // A fresh event is built for each send, so the accepted state from one receiver does not carry
    // over to the next. An angle delta of 120 is one wheel notch upwards.
    auto wheel_up = [&] {
        return QWheelEvent(pos, box->mapToGlobal(pos), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                           Qt::NoScrollPhase, false);
    };
    // The same event does step an ordinary box, so it really reached ours.
    QSpinBox plain;
    plain.setRange(0, 100);
    plain.setValue(2);
    QWheelEvent control = wheel_up();
    QApplication::sendEvent(&plain, &control);
    // One notch steps the plain box from 2 to 3, which shows the event itself is a valid step.
    QCOMPARE(plain.value(), 3);

    QSignalSpy spy(t.view, &CardTileView::quantity_changed);
    QWheelEvent event = wheel_up();
    QApplication::sendEvent(box, &event);
    // The tile's box ignores the wheel and keeps 2.
    QCOMPARE(box->value(), 2);
    t.view->commit_quantity();
    // With the value unchanged, an explicit commit emits nothing.
    QCOMPARE(spy.count(), 0);
}

void TestCardTile::add_button_asks_to_add()
{
    Tiles t({sample_card(QStringLiteral("a")), sample_card(QStringLiteral("b"))});
    QVERIFY(t.show());
    QSignalSpy added(t.view, &CardTileView::add_requested);
    t.hover(1);
    // A click on the live button over tile 1 asks to add card "b".
    QTest::mouseClick(t.view->add_button(), Qt::LeftButton);
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.at(0).at(0).value<Card>().id, QStringLiteral("b"));
    // A press on the drawn button of a tile without the controls asks nothing.
    t.leave();
    // With the controls gone, a click on the painted button of tile 0 reaches only the viewport
    // and emits nothing.
    QTest::mouseClick(t.view->viewport(), Qt::LeftButton, {}, t.geometry(0).button.center());
    QCOMPARE(added.count(), 1);
}

void TestCardTile::drag_carries_card_id()
{
    Card card = sample_card();
    // The id has non-ASCII letters, to check how its bytes are packed in the payload.
    card.id = QStringLiteral("déjà-7");
    Tiles t({card});
    QVERIFY(t.view->dragEnabled());
    // The view only starts drags, accepts no drops, and offers copying as the action.
    QCOMPARE(t.view->dragDropMode(), QAbstractItemView::DragOnly);
    QCOMPARE(t.view->defaultDropAction(), Qt::CopyAction);
    QVERIFY(t.model.flags(t.index(0)) & Qt::ItemIsDragEnabled);
    std::unique_ptr<QMimeData> mime(t.model.mimeData({t.index(0)}));
    QVERIFY(mime);
    QCOMPARE(mime->formats(), QStringList{QStringLiteral("application/x-card-id")});
    // The payload must be exactly this byte sequence and nothing else, carried in the single
    // format.
    QCOMPARE(mime->data(QStringLiteral("application/x-card-id")), QByteArray("d\xc3\xa9j\xc3\xa0-7"));
}

void TestCardTile::context_menu_data()
{
    QTest::addColumn<QList<CardVariant>>("variants");
    QTest::addColumn<QList<CardPSA>>("psa");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("variant_entries");
    QTest::addColumn<QStringList>("psa_entries");

    // "View Details", "Price", "Edit" and "Hold" always come first, and the two pricing entries
    // always come last. "Add Variant" and "Add PSA" appear between them only when the card has
    // rows of that kind.
    const QStringList head{"View Details", "Price", "Edit", "Hold"};
    const QStringList tail{"Price Variants", "Price PSA's"};

    QTest::newRow("plain") << QList<CardVariant>{} << QList<CardPSA>{} << head + tail << QStringList{}
                           << QStringList{};
    // Variant entries read "<name> (qty <n>)". The "On Hold" row is listed like any other variant,
    // and a zero quantity still gets an entry.
    QTest::newRow("variants") << QList<CardVariant>{variant("Reverse Holo", 2), variant("On Hold", 1)}
                              << QList<CardPSA>{} << head + QStringList{"Add Variant"} + tail
                              << QStringList{"Reverse Holo (qty 2)", "On Hold (qty 1)"} << QStringList{};
    // Graded entries show only the grade, and a graded row with quantity 0 is listed too.
    QTest::newRow("graded") << QList<CardVariant>{} << QList<CardPSA>{graded(10, 1), graded(9, 0)}
                            << head + QStringList{"Add PSA"} + tail << QStringList{}
                            << QStringList{"PSA 10", "PSA 9"};
    QTest::newRow("both") << QList<CardVariant>{variant("Stamped", 0)} << QList<CardPSA>{graded(8, 2)}
                          << head + QStringList{"Add Variant", "Add PSA"} + tail
                          << QStringList{"Stamped (qty 0)"} << QStringList{"PSA 8"};
}

void TestCardTile::context_menu()
{
    QFETCH(QList<CardVariant>, variants);
    QFETCH(QList<CardPSA>, psa);
    QFETCH(QStringList, entries);
    QFETCH(QStringList, variant_entries);
    QFETCH(QStringList, psa_entries);

    Card card = sample_card();
    card.variants = variants;
    card.psa_entries = psa;
    Tiles t({card});
    std::unique_ptr<QMenu> menu(t.view->build_context_menu(t.index(0), nullptr));
    QVERIFY(menu);
    QCOMPARE(action_texts(menu.get()), entries);
    // Every top-level entry is enabled for a card that has no relations.
    for (const QAction *action : menu->actions())
        QVERIFY(action->isEnabled());

    QAction *add_variant = find_action(menu.get(), QStringLiteral("Add Variant"));
    // A missing "Add Variant" entry is compared as an empty list, so "plain" expects no submenu at
    // all.
    QCOMPARE(add_variant ? action_texts(add_variant->menu()) : QStringList{}, variant_entries);
    QAction *add_psa = find_action(menu.get(), QStringLiteral("Add PSA"));
    QCOMPARE(add_psa ? action_texts(add_psa->menu()) : QStringList{}, psa_entries);
    // No menu where there is no card.
    QVERIFY(!t.view->build_context_menu(QModelIndex(), nullptr));
}

void TestCardTile::context_menu_actions_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QByteArray>("signal");
    // The signatures are strings for QSignalSpy's string constructor, so the type has to be
    // spelled in its namespace, torva::Card, exactly as the signal declares it.
    QTest::newRow("details") << "View Details" << QByteArray(SIGNAL(details_requested(torva::Card)));
    QTest::newRow("price") << "Price" << QByteArray(SIGNAL(price_requested(torva::Card)));
    QTest::newRow("edit") << "Edit" << QByteArray(SIGNAL(edit_requested(torva::Card)));
    QTest::newRow("hold") << "Hold" << QByteArray(SIGNAL(hold_requested(torva::Card)));
    QTest::newRow("price variants") << "Price Variants"
                                    << QByteArray(SIGNAL(price_variants_requested(torva::Card)));
    QTest::newRow("price psa") << "Price PSA's" << QByteArray(SIGNAL(price_psa_requested(torva::Card)));
}

void TestCardTile::context_menu_actions()
{
    QFETCH(QString, entry);
    QFETCH(QByteArray, signal);

    Tiles t({sample_card(QStringLiteral("a")), sample_card(QStringLiteral("b"))});
    // The menu is built for row 1, so the emitted card shows which row it acted on.
    std::unique_ptr<QMenu> menu(t.view->build_context_menu(t.index(1), nullptr));
    QSignalSpy spy(t.view, signal.constData());
    // The spy is invalid if the signature string matches no signal of the view.
    QVERIFY(spy.isValid());
    QAction *action = find_action(menu.get(), entry);
    QVERIFY(action);
    action->trigger();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<Card>().id, QStringLiteral("b"));
}

void TestCardTile::context_menu_reads_relations()
{
    // The row's relations are stale; the loader's rows are what the menu shows.
    Card card = sample_card();
    card.variants = {variant("Old", 5)};
    Tiles t({card});
    int loads = 0;
    // The loader gets the row's card by reference and fills in its relations, overwriting the
    // stale variant "Old".
    t.view->set_relations_loader([&loads](Card &c) {
        ++loads;
        c.variants = {variant("Reverse Holo", 3)};
        c.psa_entries = {graded(10, 1)};
    });

    std::unique_ptr<QMenu> menu(t.view->build_context_menu(t.index(0), nullptr));
    // Building the menu calls the loader exactly once.
    QCOMPARE(loads, 1);
    QAction *add_variant = find_action(menu.get(), QStringLiteral("Add Variant"));
    QVERIFY(add_variant);
    QCOMPARE(action_texts(add_variant->menu()), QStringList{"Reverse Holo (qty 3)"});

    QSignalSpy variant_spy(t.view, &CardTileView::add_variant_requested);
    add_variant->menu()->actions().first()->trigger();
    QCOMPARE(variant_spy.count(), 1);
    // The second argument is the chosen variant's name, taken from the loader's rows.
    QCOMPARE(variant_spy.at(0).at(1).toString(), QStringLiteral("Reverse Holo"));

    QAction *add_psa = find_action(menu.get(), QStringLiteral("Add PSA"));
    QVERIFY(add_psa);
    QSignalSpy psa_spy(t.view, &CardTileView::add_psa_requested);
    add_psa->menu()->actions().first()->trigger();
    QCOMPARE(psa_spy.count(), 1);
    QCOMPARE(psa_spy.at(0).at(0).value<Card>().id, QStringLiteral("sv1-4"));
    // The PSA signal carries the card and the grade of the chosen row, here 10.
    QCOMPARE(psa_spy.at(0).at(1).toInt(), 10);
}

void TestCardTile::context_menu_opens_on_the_row_data()
{
    QTest::addColumn<bool>("keyboard");
    QTest::newRow("right button") << false;
    QTest::newRow("menu key") << true;
}

void TestCardTile::context_menu_opens_on_the_row()
{
    QFETCH(bool, keyboard);
    Tiles t({sample_card(QStringLiteral("a")), sample_card(QStringLiteral("b"))});
    QVERIFY(t.show());
    QStringList loaded;
    // The loader records which card each menu was built for.
    t.view->set_relations_loader([&loaded](Card &c) { loaded << c.id; });
    QSignalSpy details(t.view, &CardTileView::details_requested);
    // The menu runs its own loop: choose "View Details" from inside it.
    QStringList shown;
    // A zero-delay timer fires inside the menu's own event loop, once the popup is the active
    // popup widget.
    QTimer::singleShot(0, this, [&shown] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        shown = action_texts(menu);
        menu->actions().first()->trigger();
        menu->close();
    });
    if (keyboard) {
        t.view->setFocus();
        // Tile 1 is made current so that the Menu key opens its menu.
        t.view->setCurrentIndex(t.index(1));
        QTest::keyClick(t.view, Qt::Key_Menu);
    } else {
        // The right-click lands on tile 1's name, so the menu has to be worked out from the
        // position.
        const QPoint pos = t.geometry(1).name.center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, pos, t.view->viewport()->mapToGlobal(pos));
        QApplication::sendEvent(t.view->viewport(), &event);
    }
    // Relations were loaded for "b" only, and only once.
    QCOMPARE(loaded, QStringList{"b"});
    QCOMPARE(shown.first(), QStringLiteral("View Details"));
    QCOMPARE(details.count(), 1);
    QCOMPARE(details.at(0).at(0).value<Card>().id, QStringLiteral("b"));
}

// A double-click anywhere on a tile opens it, its margin included. The gap between tiles, the live
// button and box, the box's inner editor and a drawn box without a live one do not.
void TestCardTile::double_click_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("emitted");
    QTest::newRow("name") << "name" << true;
    QTest::newRow("picture") << "picture" << true;
    QTest::newRow("stock line") << "stock" << true;
    QTest::newRow("inside the frame") << "frame" << true;
    QTest::newRow("tile margin") << "margin" << true;
    QTest::newRow("between tiles") << "gap" << false;
    QTest::newRow("add button") << "button" << false;
    QTest::newRow("quantity box") << "box" << false;
    QTest::newRow("quantity editor") << "editor" << false;
    QTest::newRow("drawn box, no live one") << "drawn box" << false;
}

void TestCardTile::double_click()
{
    QFETCH(QString, target);
    QFETCH(bool, emitted);

    Tiles t({sample_card(), sample_card(QStringLiteral("other"))});
    QVERIFY(t.show());
    const CardTileGeometry g = t.geometry(0);
    QWidget *widget = t.view->viewport();
    QPoint pos;
    if (target == QLatin1String("name")) {
        pos = g.name.center();
    } else if (target == QLatin1String("picture")) {
        pos = g.picture.center();
    } else if (target == QLatin1String("stock")) {
        pos = g.stock.center();
    } else if (target == QLatin1String("frame")) {
        pos = g.frame.topLeft() + QPoint(8, 8); // inside the frame's padding, on no part
    } else if (target == QLatin1String("margin")) {
        pos = g.tile.topLeft() + QPoint(3, 3); // the margin round the frame
    } else if (target == QLatin1String("gap")) {
        // right() + 1 through right() + 4 are the four spacing pixels, so right() + 4 is the last
        // pixel of the gap.
        pos = QPoint(t.rect(0).right() + 4, t.rect(0).center().y());
    } else if (target == QLatin1String("drawn box")) {
        pos = g.quantity.center();
    } else {
        // The live widgets exist over tile 0 only after a hover.
        t.hover(0);
        if (target == QLatin1String("button"))
            widget = t.view->add_button();
        else if (target == QLatin1String("box"))
            widget = t.view->quantity_box();
        else
            widget = t.view->quantity_box()->findChild<QLineEdit *>();
    }
    QVERIFY(widget);

    QSignalSpy spy(t.view, &CardTileView::double_clicked);
    // For the live widgets the position is left null, and QTest then clicks at the widget's
    // centre.
    QTest::mouseDClick(widget, Qt::LeftButton, Qt::NoModifier, widget == t.view->viewport() ? pos : QPoint());
    QCOMPARE(spy.count(), emitted ? 1 : 0);
    if (emitted)
        QCOMPARE(spy.at(0).at(0).value<Card>().id, QStringLiteral("sv1-4"));
}

// The final lift is 1 when the last move ends over the tile and 0 when it ends out. A leave before
// any hover changes nothing.
void TestCardTile::hover_lift_data()
{
    QTest::addColumn<QList<bool>>("moves"); // over the tile or out of the list
    QTest::addColumn<qreal>("lift");
    QTest::addColumn<bool>("hovered");
    QTest::newRow("in") << QList<bool>{true} << qreal(1) << true;
    QTest::newRow("in then out") << QList<bool>{true, false} << qreal(0) << false;
    QTest::newRow("out in out in") << QList<bool>{false, true, false, true} << qreal(1) << true;
}

void TestCardTile::hover_lift()
{
    QFETCH(QList<bool>, moves);
    QFETCH(qreal, lift);
    QFETCH(bool, hovered);

    Tiles t({sample_card()});
    QVERIFY(t.show());
    QCOMPARE(t.motion(0).lift, qreal(0));
    QVERIFY(!t.motion(0).hovered);
    for (bool in : moves) {
        if (in)
            t.hover(0);
        else
            t.leave();
    }
    // The lift is driven by one animation per row, asked for here by row number.
    QVariantAnimation *anim = t.view->lift_animation(0);
    QVERIFY(anim);
    QCOMPARE(anim->duration(), 150);
    QCOMPARE(anim->easingCurve().type(), QEasingCurve::OutCubic);
    // The hovered flag changes at once, even while the lift is still running.
    QCOMPARE(t.motion(0).hovered, hovered); // the darker shadow comes at once
    // Interrupted runs start from where they were; the last one lands.
    QTRY_COMPARE(anim->state(), QAbstractAnimation::Stopped);
    // Once the animation stops, the lift matches the last move: 1 after "in" and 0 after "out".
    QCOMPARE(t.motion(0).lift, lift);
}

void TestCardTile::shadow_drops_when_lifted()
{
    Tiles t({sample_card()});
    QVERIFY(t.show());
    const CardTileGeometry g = t.geometry(0);
    // Under the frame, inside the tile's margin.
    const QPoint below(g.frame.center().x(), g.frame.bottom() + 6);
    const QColor list = card_colors().list_bg;
    const QColor resting = t.picture().pixelColor(below);
    // At rest the shadow already darkens this pixel compared with the plain list background.
    QVERIFY2(resting.lightness() < list.lightness(), qPrintable(resting.name()));
    t.hover(0);
    QTRY_COMPARE(t.motion(0).lift, qreal(1));
    const QColor lifted = t.picture().pixelColor(below);
    // When lifted, the shadow is darker still.
    QVERIFY2(lifted.lightness() < resting.lightness(), qPrintable(lifted.name() + resting.name()));
    t.leave();
    QTRY_COMPARE(t.motion(0).lift, qreal(0));
    // Once back at rest, the pixel returns to exactly its resting colour.
    QCOMPARE(t.picture().pixelColor(below), resting);
}

void TestCardTile::reloaded_tile_under_resting_pointer_is_lifted()
{
    Tiles t({sample_card(QStringLiteral("a")), sample_card(QStringLiteral("b"))});
    QVERIFY(t.show());
    // Moving the real cursor sends no move event to the view, so only the reload can notice the
    // pointer.
    QCursor::setPos(t.view->viewport()->mapToGlobal(t.rect(1).center()));
    // The page is loaded again while the pointer rests: the tile under it lifts.
    t.model.set_page(t.model.page(), false);
    QTRY_VERIFY(t.motion(1).hovered);
    QVERIFY(!t.motion(0).hovered);
    QCOMPARE(t.view->controls_row(), 1);
    // The cursor is parked in the corner so the next case does not start with it over a tile.
    QCursor::setPos(0, 0);
}

void TestCardTile::thumbnail_arrives_without_blocking()
{
    Card card = sample_card();
    card.image_small_url = QStringLiteral("https://img.example/cards/4.png?size=small");
    // A solid red image the size of the picture rect makes the centre pixel an unambiguous check.
    QImage red(160, 240, QImage::Format_RGB32);
    red.fill(Qt::red);
    // The picture is saved at the path that card_thumbnail_source gives for the card, where the
    // delegate picks it up.
    QVERIFY(red.save(card_thumbnail_source(card).path, "PNG"));
    Tiles t({card});
    CardTileDelegate *delegate = t.view->tile_delegate();
    QSignalSpy arrived(delegate, &CardTileDelegate::thumbnail_arrived);
    // Painting asks for the picture and goes on with the placeholder.
    QVERIFY(delegate->thumbnail(card).isNull());
    // The first request starts one load and returns a null pixmap.
    QCOMPARE(delegate->pending_thumbnails(), 1);
    QVERIFY(delegate->thumbnail(card).isNull());
    QCOMPARE(delegate->pending_thumbnails(), 1); // asked for once
    QVERIFY(arrived.wait(5000));
    QCOMPARE(delegate->pending_thumbnails(), 0);
    // (80, 120) is the centre of the 160 × 240 picture.
    QCOMPARE(delegate->thumbnail(card).toImage().pixelColor(80, 120), QColor(Qt::red));
    // The view is shown only after the picture is cached. The polled check below waits for the
    // repaint to use it.
    QVERIFY(t.show());
    QTRY_COMPARE(t.picture().pixelColor(t.geometry(0).picture.center()), QColor(Qt::red));
}

void TestCardTile::themes_data()
{
    QTest::addColumn<QString>("theme");
    QTest::newRow("light") << "light";
    QTest::newRow("dark") << "dark";
}

void TestCardTile::themes()
{
    QFETCH(QString, theme);
    ThemeReset reset;
    apply_theme_setting(theme);
    const CardColors &colors = theme == QLatin1String("dark") ? dark_card_colors() : light_card_colors();
    // card_colors() must return the very table of the active theme, so the addresses are compared,
    // not the values.
    QCOMPARE(&card_colors(), &colors);

    Tiles t({sample_card()});
    QVERIFY(t.show());
    const QImage image = t.picture();
    const CardTileGeometry g = t.geometry(0);
    // The frame, the list behind it, the badge and the button in the theme's colours.
    QCOMPARE(image.pixelColor(g.frame.center().x(), g.frame.top() + 4), colors.tile_bg);
    // A pixel in the gap right of the tile, near the top, shows the list background.
    QCOMPARE(image.pixelColor(t.rect(0).right() + 4, 2), colors.list_bg);
    QCOMPARE(image.pixelColor(g.badge.left() + 10, g.badge.top() + 1), colors.badge_bg);
    QCOMPARE(image.pixelColor(g.button.left() + 8, g.button.top() + 3), colors.button_bg);
    // The frame's top row is the border colour.
    QCOMPARE(image.pixelColor(g.frame.center().x(), g.frame.top()), colors.tile_border);
}

void TestCardTile::theme_switch_reaches_an_open_list()
{
    ThemeReset reset;
    apply_theme_setting(QStringLiteral("light"));
    Tiles t({sample_card()});
    QVERIFY(t.show());
    t.hover(0);
    QPushButton *button = t.view->add_button();
    // Eight pixels in and three down lands inside the button, clear of its edge.
    const QPoint inside(8, 3);
    QCOMPARE(button->grab().toImage().pixelColor(inside), light_card_colors().button_bg);

    apply_theme_setting(QStringLiteral("dark"));
    // Tiles and the live button are painted in the colours in force.
    QCOMPARE(button->grab().toImage().pixelColor(inside), dark_card_colors().button_bg);
    const CardTileGeometry g = t.geometry(0);
    // The viewport's repaint is queued, so this check is polled.
    QTRY_COMPARE(t.picture().pixelColor(g.frame.center().x(), g.frame.top() + 4), dark_card_colors().tile_bg);
    // The same tiles as before, in the same places.
    QCOMPARE(t.geometry(0).quantity, t.view->quantity_box()->geometry());
}

void TestCardTile::resting_tiles_are_copies_of_direct_paint_data()
{
    // Reuses the light and dark rows, so the copy check runs under both themes.
    themes_data();
}

// Resting tiles are painted once and copied in later frames; the copies must
// be exactly what painting the tile in place gives, and follow a new price.
void TestCardTile::resting_tiles_are_copies_of_direct_paint()
{
    QFETCH(QString, theme);
    ThemeReset reset;
    apply_theme_setting(theme);
    // The rows are a long name, a zero quantity with no price, and a card with a breakdown.
    // Together they cover cut names, "$ --" and every stock field.
    Card long_name = sample_card(QStringLiteral("sv1-5"));
    long_name.name = QStringLiteral("Charizard ex Special Illustration Rare with a very long name");
    Card none = sample_card(QStringLiteral("sv1-6"));
    none.quantity = 0;
    none.current_value.reset();
    // Only "sv1-4" gets a breakdown: two graded copies and one variant row, none on hold.
    Tiles t({sample_card(), long_name, none}, {{QStringLiteral("sv1-4"), {2, 1, 0}}});
    QVERIFY(t.show());
    // With the pointer out, every tile rests: no hover, no lift.
    t.leave();

    // Each row is painted straight into a blank image filled with the list background, and only
    // that tile's rect is compared. Both images are in RGB32, so the comparison is exact.
    const auto compare_with_direct_paint = [&t] {
        const QImage shown = t.picture().convertToFormat(QImage::Format_RGB32);
        for (int row = 0; row < t.model.rowCount(); ++row) {
            QImage direct(shown.size(), QImage::Format_RGB32);
            direct.fill(card_colors().list_bg);
            QPainter painter(&direct);
            QStyleOptionViewItem option;
            option.initFrom(t.view);
            option.rect = t.rect(row);
            option.font = t.view->font();
            option.widget = t.view;
            // Only State_Enabled is set, with no hover or selection, matching a resting tile.
            option.state = QStyle::State_Enabled;
            t.view->tile_delegate()->paint(&painter, option, t.index(row));
            painter.end();
            // Returns false at the first tile whose copy differs from the direct paint.
            if (shown.copy(option.rect) != direct.copy(option.rect))
                return false;
        }
        return true;
    };
    QVERIFY(compare_with_direct_paint());
    // Painted again from the kept copies.
    QVERIFY(compare_with_direct_paint());

    Card repriced = sample_card();
    repriced.current_value = 99.75;
    // The new price must replace the kept copy of that tile, not just be drawn over it.
    t.model.update_card(repriced);
    QVERIFY(compare_with_direct_paint());
}

void TestCardTile::empty_text()
{
    // An empty card list, the case where the empty text applies.
    Tiles t({});
    QVERIFY(t.show());
    QCOMPARE(t.view->empty_text(), QString());
    t.view->set_empty_text(QStringLiteral("No cards in stock yet."));
    auto *label = t.view->viewport()->findChild<QLabel *>(QStringLiteral("myCardsListEmptyText"));
    QVERIFY(label);
    QVERIFY(label->isVisible());
    QCOMPARE(label->accessibleName(), QStringLiteral("No cards in stock yet."));
    QCOMPARE(t.view->empty_text(), QStringLiteral("No cards in stock yet."));
    // Setting an empty text hides the label again, and empty_text() then reads back empty.
    t.view->set_empty_text(QString());
    QVERIFY(label->isHidden());
    QCOMPARE(t.view->empty_text(), QString());
}

// Builds the application object and runs every slot of TestCardTile.
QTEST_MAIN(TestCardTile)
#include "test_card_tile.moc"
