/*
 * Tests how a card list groups equal copies into one stack tile and how CardTileView and
 * CardTileDelegate show that stack and act on it. The Stack fixture builds a model of n copies
 * followed by one single card, feeds a CardTileView, and injects a clock that each test moves by
 * hand. The tests cover tile text and geometry, thumbnails loaded from cached files, and the
 * press-and-hold cycle. That cycle runs from NotPressed through Holding to Ready, driven by the
 * hold timer, with the progress ring driven by the tick timer and the clock. Past Ready come the
 * slide animation and the split between the open request and the later commit. initTestCase points
 * the paths at a temporary directory and caches a picture, and cleanup waits for loader threads so
 * that no picture crosses into the next test.
 */
#include "core/paths.h"
#include "ui/models/card_list_model.h"
#include "ui/widgets/card_style.h"
#include "ui/widgets/card_tile_delegate.h"
#include "ui/widgets/card_tile_view.h"
#include "ui/widgets/image_utils.h"
#include "ui/widgets/no_scroll_spinbox.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QVariantAnimation>

using namespace torva;
using HoldState = CardTileView::HoldState;

namespace {

// The id changes with index, while name, set and number stay equal; as previews_and_text shows,
// such copies become one stack row with copy 0 on top.
Card copy(int index, const QString &name = QStringLiteral("Pikachu"))
{
    Card card;
    card.id = QStringLiteral("base1-58-%1").arg(index);
    card.name = name;
    card.set_id = QStringLiteral("base1");
    card.card_number = QStringLiteral("58");
    card.quantity = 1;
    return card;
}

// Ids run from base1-58-0 to base1-58-(n-1); n of 0 gives an empty list.
QList<Card> copies(int n, const QString &name = QStringLiteral("Pikachu"))
{
    QList<Card> cards;
    for (int i = 0; i < n; ++i)
        cards << copy(i, name);
    return cards;
}

// A different name and number keep this card out of the stack, so it always follows the stack as
// its own row.
Card single(const QString &id)
{
    Card card;
    card.id = id;
    card.name = QStringLiteral("Raichu");
    card.set_id = QStringLiteral("base1");
    card.card_number = QStringLiteral("14");
    card.quantity = 1;
    // Cached in initTestCase: nothing is fetched.
    card.image_small_url = QStringLiteral("https://img.example/base1-14.png");
    return card;
}

// Builds the event by hand so a move can carry a chosen set of held buttons: moves report
// Qt::NoButton as the changed button, other types report the left button. A hover is therefore
// sent as a move with buttons set to Qt::NoButton. The global position is mapped from the local
// one.
void send_mouse(QWidget *target, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons = Qt::LeftButton)
{
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(pos), QPointF(target->mapToGlobal(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// A stacked list: the stack of `cards` first, then one single card.
struct Stack {
    CardListModel model{ListScope::All};
    CardTileView view;
    int now = 50'000; // the injected clock, ms since midnight

    explicit Stack(const QList<Card> &cards, const QSet<QString> &opened = {})
    {
        CardPage page;
        page.cards = cards;
        page.cards << single(QStringLiteral("base1-14"));
        // The keys in opened decide which stacks are listed expanded, with their copies as rows of
        // their own, as opened_copies_are_indented shows.
        model.set_page(page, true, opened);
        view.setObjectName(QStringLiteral("allCardsList"));
        view.setModel(&model);
        // The view reads time only through this lambda, so tests move time by assigning now
        // instead of waiting. The lambda captures this and is valid only while this Stack lives.
        view.set_clock([this] { return now; });
        // This size leaves room for the single card's cell to sit beside the stack, on the same
        // row.
        view.resize(1000, 800);
    }

    // Returns false if the window is not exposed in time; every caller wraps it in QVERIFY.
    bool show()
    {
        view.show();
        return QTest::qWaitForWindowExposed(&view);
    }

    QWidget *area() const { return view.viewport(); }
    QModelIndex index(int row) const { return model.index(row); }
    QRect rect(int row = 0) const { return view.visualRect(index(row)); }
    // The rectangles come from the stack row's visual rect, so they are in viewport coordinates,
    // like the mouse positions the tests send.
    StackTileGeometry geometry() const
    {
        return view.tile_delegate()->stack_geometry(model.row_at(0), rect(0), view.font());
    }
    // A point 100 px into the tile lies inside the picture, which starts at (20, 8) and is 160 x
    // 240.
    QPoint inside() const { return rect(0).topLeft() + QPoint(100, 100); }
    TileMotion motion() const { return view.motion_of(index(0)); }
    QString hint() const { return CardTileDelegate::hint_text(motion().ready); }
    QString key() const { return model.row_at(0).stack_key; }
    // This grab reflects what has been painted so far; thumbnails arrive later, so picture checks
    // wrap it in QTRY.
    QImage picture() const { return view.viewport()->grab().toImage(); }
};

QColor centre_of(const QImage &image, const QRect &rect)
{
    return image.pixelColor(rect.center());
}

} // namespace

class TestStackTile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void previews_and_text_data();
    void previews_and_text();
    void meta_line_data();
    void meta_line();
    void long_name_stays_in_the_text_block();
    void picture_without_address_says_no_image();
    void pictures_load_from_addresses();

    void geometry_at_rest();
    void fan_geometry_data();
    void fan_geometry();
    void opened_copies_are_indented();

    void release_after_hold_requests_open();
    void early_release_cancels_and_closes_fan_data();
    void early_release_cancels_and_closes_fan();
    void moving_cancels_data();
    void moving_cancels();
    void ring_follows_clock();
    void stack_has_no_controls_menu_or_drag();
    void double_click_data();
    void double_click();

    void slide_then_commit();
    void keyboard_opens_a_stack_data();
    void keyboard_opens_a_stack();
    void rebuilt_list_opens_without_slide();
    void fan_paints_over_the_next_cell();

private:
    QTemporaryDir tmp_;
};

// The thumbnail path is built from the card, so the single card made by single() later finds this
// yellow file and loads it without any network access.
void TestStackTile::initTestCase()
{
    QVERIFY(tmp_.isValid());
    init_paths(tmp_.path());
    QImage picture(160, 240, QImage::Format_RGB32);
    picture.fill(Qt::yellow);
    QVERIFY(picture.save(card_thumbnail_source(single(QStringLiteral("base1-14"))).path, "PNG"));
}

void TestStackTile::cleanup()
{
    // No picture of one test may arrive in the next.
    QTRY_COMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
    QCoreApplication::processEvents();
}

// A stack shows one preview fewer than its copies, capped at three: 2 gives 1, 4 gives 3, and 6
// gives 3.
void TestStackTile::previews_and_text_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("previews");
    QTest::newRow("two") << 2 << 1;
    QTest::newRow("four") << 4 << 3;
    QTest::newRow("six") << 6 << 3;
}

void TestStackTile::previews_and_text()
{
    QFETCH(int, count);
    QFETCH(int, previews);
    Stack s(copies(count));
    const CardRow &row = s.model.row_at(0);
    QCOMPARE(row.kind, CardRow::Kind::Stack);
    QCOMPARE(row.card.id, copy(0).id);
    QCOMPARE(CardTileDelegate::preview_count(row), previews);
    QCOMPARE(CardTileDelegate::count_text(row), QStringLiteral("%1 stacked").arg(count));
    QCOMPARE(s.hint(), QStringLiteral("Hold 1s, then release"));
    QCOMPARE(s.key(), CardListModel::stack_key(copy(0)));
    // The accessible text is the name, then "#" and the card number.
    QCOMPARE(s.model.data(s.index(0), Qt::AccessibleTextRole).toString(), QStringLiteral("Pikachu #58"));
}

void TestStackTile::meta_line_data()
{
    QTest::addColumn<bool>("with_set");
    QTest::addColumn<bool>("with_set_id");
    QTest::addColumn<bool>("with_number");
    QTest::addColumn<QString>("expected");
    QTest::newRow("set record") << true << true << true << "Base Set #58";
    QTest::newRow("set id stands in") << false << true << true << "base1 #58";
    // With neither set nor number the line keeps its separator: a space followed by "#".
    QTest::newRow("nothing known") << false << false << false << " #";
}

void TestStackTile::meta_line()
{
    QFETCH(bool, with_set);
    QFETCH(bool, with_set_id);
    QFETCH(bool, with_number);
    QFETCH(QString, expected);
    QList<Card> cards = copies(2);
    for (Card &card : cards) {
        if (with_set) {
            Set set;
            set.set_id = QStringLiteral("base1");
            set.set_name = QStringLiteral("Base Set");
            card.set = set;
        }
        // Clearing the optional fields makes the delegate fall back from set record to set id to
        // nothing.
        if (!with_set_id)
            card.set_id.reset();
        if (!with_number)
            card.card_number.reset();
    }
    Stack s(cards);
    QCOMPARE(tile_set_line(s.model.row_at(0).card), expected);
    // The lines sit inside the text block, top to bottom.
    const StackTileGeometry g = s.geometry();
    QVERIFY(g.text.contains(g.name));
    QVERIFY(g.text.contains(g.hint));
    // The order, top to bottom, is name, meta line, count, hint.
    QVERIFY(g.meta.top() > g.name.bottom() && g.count.top() > g.meta.bottom() && g.hint.top() > g.count.bottom());
}

// A name too wide for the text block is cut to less than two lines. The block stays 160 px wide
// and the cell keeps the size it has for a short name.
void TestStackTile::long_name_stays_in_the_text_block()
{
    const QString name = QStringLiteral("Pikachu with Grey Felt Hat Van Gogh Museum Promo");
    Stack s(copies(2, name));
    const StackTileGeometry g = s.geometry();
    const QFontMetrics metrics(tile_font(TileText::Name, s.view.font()));
    QVERIFY(metrics.horizontalAdvance(name) > g.name.width()); // it has to be cut
    QVERIFY(g.name.height() < 2 * metrics.height());
    QVERIFY(g.text.contains(g.name));
    QCOMPARE(g.text.width(), 160);
    QCOMPARE(s.rect(0).size(), QSize(200, 338));
}

void TestStackTile::picture_without_address_says_no_image()
{
    Stack s(copies(3));
    QVERIFY(s.show());
    const StackTileGeometry g = s.geometry();
    const QImage image = s.picture();
    // Nothing to fetch for a stack without small picture addresses: only the single card asks.
    QTRY_COMPARE(s.view.tile_delegate()->pending_thumbnails(), 0);
    // The one request comes from the single card; the three copies have no small-picture address.
    QCOMPARE(s.view.tile_delegate()->thumbnail_requests(), 1);
    // No placeholder and no preview edge: the frame shows through round the words.
    const QColor frame = card_colors().tile_bg;
    QCOMPARE(image.pixelColor(g.picture.topLeft() + QPoint(4, 4)), frame);
    QCOMPARE(image.pixelColor(g.picture.center().x(), g.picture.bottom() + 3), frame);
    // The words are there, in the middle of the picture's place.
    bool ink = false;
    // Scans the picture's middle row, 40 px in from each side, for any pixel that differs from the
    // frame colour, which would be the drawn words.
    for (int x = g.picture.left() + 40; x < g.picture.right() - 40; ++x)
        ink = ink || image.pixelColor(x, g.picture.center().y()) != frame;
    QVERIFY(ink);
}

void TestStackTile::pictures_load_from_addresses()
{
    // Cached pictures: the loaders read the files and never go out.
    QList<Card> cards = copies(3);
    const QList<QColor> colours{Qt::red, Qt::green};
    for (int i = 0; i < 2; ++i) {
        cards[i].image_small_url = QStringLiteral("https://img.example/%1.png").arg(i);
        QImage picture(160, 240, QImage::Format_RGB32);
        picture.fill(colours.at(i));
        QVERIFY(picture.save(card_thumbnail_source(cards[i]).path, "PNG"));
    }
    Stack s(cards);
    QVERIFY(s.show());
    const StackTileGeometry g = s.geometry();
    // Copy 0 is on top, so the picture's centre turns red once its file is loaded.
    QTRY_COMPARE(centre_of(s.picture(), g.picture), QColor(Qt::red));
    // The second card's edge shows under the top card, 2 px lower.
    QTRY_COMPARE(s.picture().pixelColor(g.picture.center().x(), g.picture.bottom() + 2), QColor(Qt::green));
}

// Worked layout for a 200 x 338 cell. The picture is inset (20, 8) and is 160 x 240. The text
// starts at 8 + 240 + 8 = 256 and is 338 - 256 - 8 = 74 tall. The ring sits 4 px in from the
// picture's corner. At peek 0 the fan has no width and preview i sits 2i px below the picture, so
// preview 1 is at (20, 10).
void TestStackTile::geometry_at_rest()
{
    Stack s(copies(4));
    QCOMPARE(s.rect(0).size(), QSize(200, 338));
    const StackTileGeometry g = s.geometry();
    const QPoint o = s.rect(0).topLeft();
    QCOMPARE(g.frame, QRect(o, QSize(200, 338)));
    QCOMPARE(g.picture, QRect(o + QPoint(20, 8), QSize(160, 240)));
    QCOMPARE(g.text, QRect(o + QPoint(20, 256), QSize(160, 74)));
    QCOMPARE(g.ring, QRect(o + QPoint(24, 12), QSize(34, 34)));
    QVERIFY(!s.motion().ring_shown);
    QCOMPARE(CardTileDelegate::fan_width(3, 0), 0);
    for (int i = 1; i <= 3; ++i)
        QCOMPARE(CardTileDelegate::preview_position(i, 0), QPoint(20, 8 + 2 * i));
}

// The fan is 18 px per preview times peek, floored: 3 x 18 x 1 = 54, 3 x 18 x 0.5 = 27, 3 x 18 x
// 0.3 = 16.2, giving 16. Preview i sits at x = 20 + floor(18 x i x peek), with y still 8 + 2i. For
// example, peek 0.3 and i = 2 give 20 + 10.8, so x is 30.
void TestStackTile::fan_geometry_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<qreal>("peek");
    QTest::addColumn<int>("fan");
    QTest::addColumn<QList<QPoint>>("positions");
    QTest::newRow("three fully out") << 6 << 1.0 << 54 << QList<QPoint>{{38, 10}, {56, 12}, {74, 14}};
    QTest::newRow("three half out") << 4 << 0.5 << 27 << QList<QPoint>{{29, 10}, {38, 12}, {47, 14}};
    QTest::newRow("floored") << 4 << 0.3 << 16 << QList<QPoint>{{25, 10}, {30, 12}, {36, 14}};
    QTest::newRow("one fully out") << 2 << 1.0 << 18 << QList<QPoint>{{38, 10}};
}

void TestStackTile::fan_geometry()
{
    QFETCH(int, count);
    QFETCH(qreal, peek);
    QFETCH(int, fan);
    QFETCH(QList<QPoint>, positions);
    Stack s(copies(count));
    const int previews = CardTileDelegate::preview_count(s.model.row_at(0));
    // The row's preview count must match the expected positions, or the loop below would check the
    // wrong number of previews.
    QCOMPARE(previews, positions.size());
    QCOMPARE(CardTileDelegate::fan_width(previews, peek), fan);
    for (int i = 0; i < positions.size(); ++i)
        QCOMPARE(CardTileDelegate::preview_position(i + 1, peek), positions.at(i));
    // The cell keeps its size; the fan spreads beyond it.
    QCOMPARE(s.rect(0).size(), QSize(200, 338));
}

// With the stack opened, its copies follow it as member rows. Each member cell is 40 px wider than
// a single card's cell, its tile starts 40 px in, and its frame starts a further 10 px in.
void TestStackTile::opened_copies_are_indented()
{
    QList<Card> cards = copies(3);
    Stack s(cards, {CardListModel::stack_key(cards.first())});
    QCOMPARE(s.model.rowCount(), 5); // the stack, its three copies, the single card
    QCOMPARE(s.model.row_at(1).kind, CardRow::Kind::StackMember);
    const QSize single = s.rect(4).size();
    QCOMPARE(s.rect(1).size(), single + QSize(40, 0));
    const CardTileGeometry member =
        s.view.tile_delegate()->card_geometry(s.model.row_at(1), s.rect(1), s.view.font());
    QCOMPARE(member.tile.left(), s.rect(1).left() + 40);
    QCOMPARE(member.frame.left(), s.rect(1).left() + 50);
}

// The full cycle. Press enters Holding, with the ring at 0, a 1000 ms single-shot hold timer, a 25
// ms tick and a 180 ms peek animation toward 1. The hold timer's timeout moves the state to Ready.
// Release then emits the open request with the stack key, stops the ring and ticks, and starts the
// slide. The commit signal comes only when the slide ends.
void TestStackTile::release_after_hold_requests_open()
{
    Stack s(copies(4));
    QVERIFY(s.show());
    QSignalSpy requested(&s.view, &CardTileView::stack_open_requested);
    QSignalSpy committed(&s.view, &CardTileView::stack_open_committed);
    QSignalSpy held(s.view.hold_timer(), &QTimer::timeout);

    QTest::mousePress(s.area(), Qt::LeftButton, {}, s.inside());
    QCOMPARE(s.view.hold_state(), HoldState::Holding);
    QCOMPARE(s.view.hold_row(), 0);
    QVERIFY(s.motion().ring_shown);
    QCOMPARE(s.motion().ring, qreal(0));
    QVERIFY(s.view.hold_timer()->isSingleShot());
    QCOMPARE(s.view.hold_timer()->interval(), 1000);
    QVERIFY(s.view.tick_timer()->isActive());
    QCOMPARE(s.view.tick_timer()->interval(), 25);
    QVariantAnimation *peek = s.view.peek_animation(0);
    QVERIFY(peek);
    QCOMPARE(peek->endValue().toReal(), qreal(1));
    QCOMPARE(peek->duration(), 180);
    QCOMPARE(peek->easingCurve().type(), QEasingCurve::OutCubic);
    QVERIFY(s.view.selectionModel()->selectedIndexes().isEmpty()); // a stack is held, not selected

    // This waits on the real 1 s hold timer; the injected clock does not drive the state.
    QVERIFY(held.wait(3000));
    QCOMPARE(s.view.hold_state(), HoldState::Ready);
    QCOMPARE(s.hint(), QStringLiteral("Release to open"));
    QTRY_COMPARE(s.motion().peek, qreal(1));
    QCOMPARE(requested.count(), 0);

    QTest::mouseRelease(s.area(), Qt::LeftButton, {}, s.inside());
    QCOMPARE(requested.count(), 1);
    QCOMPARE(requested.at(0).at(0).toString(), s.key());
    QVERIFY(!s.motion().ring_shown);
    QVERIFY(!s.view.tick_timer()->isActive());
    // The fan stays open for the slide; the commit comes when it has ended.
    QCOMPARE(s.motion().peek, qreal(1));
    QVERIFY(s.view.is_transitioning());
    QCOMPARE(committed.count(), 0);
    QVERIFY(committed.wait(3000));
    QCOMPARE(committed.at(0).at(0).toString(), s.key());
}

// Only the injected clock moves, so real time stays short of the hold timer's second.
void TestStackTile::early_release_cancels_and_closes_fan_data()
{
    QTest::addColumn<int>("held_ms"); // by the injected clock; the hold timer has not fired
    QTest::newRow("at once") << 0;
    QTest::newRow("0.9 s") << 900;
}

void TestStackTile::early_release_cancels_and_closes_fan()
{
    QFETCH(int, held_ms);
    Stack s(copies(3));
    QVERIFY(s.show());
    QSignalSpy requested(&s.view, &CardTileView::stack_open_requested);
    QTest::mousePress(s.area(), Qt::LeftButton, {}, s.inside());
    s.now += held_ms;
    QSignalSpy ticked(s.view.tick_timer(), &QTimer::timeout);
    QVERIFY(ticked.wait(2000));
    // One tick reads the clock, so 900 ms of hold gives a ring of 0.9.
    QCOMPARE(s.motion().ring, held_ms / 1000.0);
    QTest::mouseRelease(s.area(), Qt::LeftButton, {}, s.inside());

    // Releasing before Ready returns to NotPressed, stops both timers, hides and zeroes the ring,
    // sends the peek animation back to 0, and requests nothing.
    QCOMPARE(s.view.hold_state(), HoldState::NotPressed);
    QVERIFY(!s.view.hold_timer()->isActive());
    QVERIFY(!s.view.tick_timer()->isActive());
    QVERIFY(!s.motion().ring_shown);
    QCOMPARE(s.motion().ring, qreal(0));
    QCOMPARE(s.hint(), QStringLiteral("Hold 1s, then release"));
    QVariantAnimation *peek = s.view.peek_animation(0);
    QCOMPARE(peek->endValue().toReal(), qreal(0));
    QTRY_COMPARE(peek->state(), QAbstractAnimation::Stopped);
    QCOMPARE(s.motion().peek, qreal(0));
    QCOMPARE(requested.count(), 0);
}

void TestStackTile::moving_cancels_data()
{
    QTest::addColumn<int>("extra");
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("within the drag distance") << 0 << false;
    QTest::newRow("beyond the drag distance") << 1 << true;
}

void TestStackTile::moving_cancels()
{
    QFETCH(int, extra);
    QFETCH(bool, cancelled);
    Stack s(copies(3));
    QVERIFY(s.show());
    const QPoint start = s.inside();
    QTest::mousePress(s.area(), Qt::LeftButton, {}, start);
    // Split across both axes: the distance counted is the manhattan one.
    const int distance = QApplication::startDragDistance() + extra;
    // For a distance d the move is (d/2, d - d/2); for example, d = 11 gives (5, 6), whose parts
    // sum to 11. Moving exactly the drag distance keeps the hold, and one pixel more cancels it.
    send_mouse(s.area(), QEvent::MouseMove, start + QPoint(distance / 2, distance - distance / 2));
    QCOMPARE(s.view.hold_state(), cancelled ? HoldState::NotPressed : HoldState::Holding);
    QCOMPARE(s.view.hold_timer()->isActive(), !cancelled);
    QCOMPARE(s.motion().ring_shown, !cancelled);
    // A cancel reverses the peek animation toward 0.
    QCOMPARE(s.view.peek_animation(0)->endValue().toReal(), cancelled ? qreal(0) : qreal(1));

    QSignalSpy requested(&s.view, &CardTileView::stack_open_requested);
    // A release after a cancel, or without reaching Ready, requests nothing and leaves the state
    // at NotPressed.
    QTest::mouseRelease(s.area(), Qt::LeftButton, {}, start);
    QCOMPARE(requested.count(), 0);
    QCOMPARE(s.view.hold_state(), HoldState::NotPressed);
}

// The ring is (now - hold_start) / 1000, clamped to 0 to 1. Here 400 ms gives 0.4, a clock 1000 ms
// before the start gives 0, and 4000 ms gives 1.
void TestStackTile::ring_follows_clock()
{
    Stack s(copies(2));
    QVERIFY(s.show());
    s.now = 5'000;
    QTest::mousePress(s.area(), Qt::LeftButton, {}, s.inside());
    QCOMPARE(s.view.hold_start(), 5'000);

    QSignalSpy ticks(s.view.tick_timer(), &QTimer::timeout);
    s.now = 5'400;
    QVERIFY(ticks.wait(2000));
    QCOMPARE(s.motion().ring, qreal(0.4));

    // The clock went backwards (midnight): nothing held yet.
    s.now = 4'000;
    QVERIFY(ticks.wait(2000));
    QCOMPARE(s.motion().ring, qreal(0));

    s.now = 9'000;
    QVERIFY(ticks.wait(2000));
    QCOMPARE(s.motion().ring, qreal(1));
    // The ring follows the clock, the state follows the hold timer.
    QCOMPARE(s.view.hold_state(), HoldState::Holding);
    QTest::mouseRelease(s.area(), Qt::LeftButton, {}, s.inside());
}

// Hovering the stack raises it but brings no quantity controls. The stack has no context menu (the
// builder returns null) and no drag flag.
void TestStackTile::stack_has_no_controls_menu_or_drag()
{
    Stack s(copies(3));
    QVERIFY(s.show());
    send_mouse(s.area(), QEvent::MouseMove, s.inside(), Qt::NoButton);
    QCOMPARE(s.view.controls_row(), -1);
    QVERIFY(s.view.quantity_box()->isHidden());
    // The hover lift still runs.
    QVERIFY(s.motion().hovered);
    QVERIFY(!s.view.build_context_menu(s.index(0), nullptr));
    QVERIFY(!(s.model.flags(s.index(0)) & Qt::ItemIsDragEnabled));
    // The single card after it has them.
    send_mouse(s.area(), QEvent::MouseMove, s.rect(1).center(), Qt::NoButton);
    QCOMPARE(s.view.controls_row(), 1);
}

void TestStackTile::double_click_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("frame") << "frame";
    QTest::newRow("name") << "name";
    QTest::newRow("picture") << "picture";
}

// A double click anywhere on the tile emits double_clicked with the top copy's card. The presses
// inside the double click leave no hold behind.
void TestStackTile::double_click()
{
    QFETCH(QString, target);
    Stack s(copies(3));
    QVERIFY(s.show());
    const StackTileGeometry g = s.geometry();
    // The frame point at (5, 5) lies outside the picture and the text block, which both start 20
    // px in.
    const QPoint pos = target == QLatin1String("name")      ? g.name.center()
                       : target == QLatin1String("picture") ? g.picture.center()
                                                            : g.frame.topLeft() + QPoint(5, 5);
    QSignalSpy clicked(&s.view, &CardTileView::double_clicked);
    QTest::mouseDClick(s.area(), Qt::LeftButton, {}, pos);
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked.at(0).at(0).value<Card>().id, copy(0).id);
    // No hold is left running.
    QCOMPARE(s.view.hold_state(), HoldState::NotPressed);
    QVERIFY(!s.view.hold_timer()->isActive());
    QVERIFY(!s.motion().ring_shown);
}

// After an open the slide runs for 260 ms with OutCubic easing. For four copies it moves three
// cards, one slide offset each.
void TestStackTile::slide_then_commit()
{
    Stack s(copies(4));
    QVERIFY(s.show());
    QSignalSpy committed(&s.view, &CardTileView::stack_open_committed);
    QSignalSpy held(s.view.hold_timer(), &QTimer::timeout);
    QTest::mousePress(s.area(), Qt::LeftButton, {}, s.inside());
    QVERIFY(held.wait(3000));
    QTest::mouseRelease(s.area(), Qt::LeftButton, {}, s.inside());

    QVERIFY(s.view.is_transitioning());
    QVariantAnimation *slide = s.view.slide_animation();
    QVERIFY(slide);
    QCOMPARE(slide->duration(), 260);
    QCOMPARE(slide->easingCurve().type(), QEasingCurve::OutCubic);
    QCOMPARE(s.motion().slides.size(), 3);

    // Input waits for the slide.
    QTest::mousePress(s.area(), Qt::LeftButton, {}, s.inside());
    QCOMPARE(s.view.hold_state(), HoldState::NotPressed);
    QVERIFY(!s.view.hold_timer()->isActive());
    QTest::mouseRelease(s.area(), Qt::LeftButton, {}, s.inside());

    // Midway the cards are on their way down, toward where the opened copies will sit.
    QTRY_VERIFY(s.motion().slides.value(0).y() > 40);
    QVERIFY(committed.wait(3000));
    QCOMPARE(committed.count(), 1);
    QVERIFY(!s.view.is_transitioning());
    // After the commit the fan is closed again, with peek at 0.
    QCOMPARE(s.motion().peek, qreal(0));
}

void TestStackTile::keyboard_opens_a_stack_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Enter") << int(Qt::Key_Return);
    QTest::newRow("Space") << int(Qt::Key_Space);
}

// Enter or Space on a current stack row requests the open at once, with no hold, and starts the
// slide. On a single card the same key requests nothing.
void TestStackTile::keyboard_opens_a_stack()
{
    QFETCH(int, key);
    Stack s(copies(3));
    QVERIFY(s.show());
    QSignalSpy requested(&s.view, &CardTileView::stack_open_requested);
    QSignalSpy committed(&s.view, &CardTileView::stack_open_committed);
    // The view needs focus to receive the key clicks.
    s.view.setFocus(Qt::TabFocusReason);
    s.view.setCurrentIndex(s.index(0));
    QTest::keyClick(&s.view, Qt::Key(key));
    QCOMPARE(requested.count(), 1);
    QCOMPARE(requested.at(0).at(0).toString(), s.key());
    QVERIFY(s.view.is_transitioning());
    QVERIFY(committed.wait(3000));
    // On a single card the key does not open anything.
    s.view.setCurrentIndex(s.index(1));
    QTest::keyClick(&s.view, Qt::Key(key));
    QCOMPARE(requested.count(), 1);
}

void TestStackTile::rebuilt_list_opens_without_slide()
{
    Stack s(copies(3));
    QVERIFY(s.show());
    QSignalSpy committed(&s.view, &CardTileView::stack_open_committed);
    // The list is rebuilt open while the request is handled.
    const QString key = s.key();
    // The handler runs inside the release, because the connection is direct on the same thread. It
    // rebuilds the page with the requested stack opened, and the view then commits at once with no
    // slide, which is why committed already counts 1 right after the release.
    connect(&s.view, &CardTileView::stack_open_requested, &s.model, [&s, key](const QString &asked) {
        QCOMPARE(asked, key);
        s.model.set_page(s.model.page(), true, {asked});
    });
    QSignalSpy held(s.view.hold_timer(), &QTimer::timeout);
    QTest::mousePress(s.area(), Qt::LeftButton, {}, s.inside());
    QVERIFY(held.wait(3000));
    QTest::mouseRelease(s.area(), Qt::LeftButton, {}, s.inside());
    QCOMPARE(committed.count(), 1);
    QCOMPARE(committed.at(0).at(0).toString(), key);
    QVERIFY(!s.view.is_transitioning());
    QCOMPARE(s.model.row_at(1).kind, CardRow::Kind::StackMember);
}

// Copies 0 to 2 are red and copy 3 is blue; copy 3 is the deepest preview, preview 3. At peek 1
// that preview's x offset is 20 + 54 = 74, so it spans x 74 to 234 of the cell. The point at x 220
// and y 150 is outside the 200 px cell but on that card, while at peek 0 the card spans only x 20
// to 180.
void TestStackTile::fan_paints_over_the_next_cell()
{
    QList<Card> cards = copies(4);
    for (int i = 0; i < 4; ++i) {
        cards[i].image_small_url = QStringLiteral("https://img.example/fan%1.png").arg(i);
        QImage picture(160, 240, QImage::Format_RGB32);
        picture.fill(i == 3 ? Qt::blue : Qt::red);
        QVERIFY(picture.save(card_thumbnail_source(cards[i]).path, "PNG"));
    }
    Stack s(cards);
    QVERIFY(s.show());
    // The last preview card, spread out, reaches 54 px beyond the stack's cell.
    const QPoint beyond = s.rect(0).topLeft() + QPoint(200 + 20, 150);
    QVERIFY(!s.rect(0).contains(beyond));
    QTRY_COMPARE(s.view.tile_delegate()->pending_thumbnails(), 0);
    QVERIFY(s.picture().pixelColor(beyond) != QColor(Qt::blue));
    // Holding spreads the fan and paints the blue card over the next cell; releasing early folds
    // it back.
    QTest::mousePress(s.area(), Qt::LeftButton, {}, s.inside());
    QTRY_COMPARE(s.motion().peek, qreal(1));
    QTRY_COMPARE(s.picture().pixelColor(beyond), QColor(Qt::blue));
    QTest::mouseRelease(s.area(), Qt::LeftButton, {}, s.inside());
    QTRY_COMPARE(s.motion().peek, qreal(0));
    QTRY_VERIFY(s.picture().pixelColor(beyond) != QColor(Qt::blue));
}

QTEST_MAIN(TestStackTile)
#include "test_stack_tile.moc"
