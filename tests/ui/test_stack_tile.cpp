#include "core/paths.h"
#include "ui/widgets/card_style.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/image_utils.h"
#include "ui/widgets/stacked_card_list_item_widget.h"

#include <QApplication>
#include <QBuffer>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace torva;
using HoldState = StackedCardListItemWidget::HoldState;

namespace {

Card copy(int index, const QString &name = QStringLiteral("Pikachu"))
{
    Card card;
    card.id = QStringLiteral("base1-58-%1").arg(index);
    card.name = name;
    card.set_id = QStringLiteral("base1");
    card.card_number = QStringLiteral("58");
    return card;
}

QList<Card> copies(int n)
{
    QList<Card> cards;
    for (int i = 0; i < n; ++i)
        cards << copy(i);
    return cards;
}

QColor centre_colour(const QLabel *label)
{
    const QImage image = label->pixmap().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

void send_mouse(QWidget *target, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons = Qt::LeftButton)
{
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(pos), QPointF(target->mapToGlobal(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

} // namespace

class TestStackTile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void stack_key();
    void previews_and_text_data();
    void previews_and_text();
    void meta_line_data();
    void meta_line();
    void long_name_stays_in_the_text_block_data();
    void long_name_stays_in_the_text_block();
    void picture_without_address_says_no_image();
    void pictures_load_from_addresses();

    void geometry_at_rest();
    void fan_geometry_data();
    void fan_geometry();
    void layers_bottom_up();

    void release_after_hold_requests_open();
    void early_release_cancels_and_closes_fan();
    void moving_cancels_data();
    void moving_cancels();
    void ring_follows_clock();
    void ring_progress_clamps_data();
    void ring_progress_clamps();
    void double_click_data();
    void double_click();

    void animate_without_targets_commits_at_once();
    void animate_slides_then_commits();

private:
    QTemporaryDir tmp_;
};

void TestStackTile::initTestCase()
{
    QVERIFY(tmp_.isValid());
    init_paths(tmp_.path());
}

void TestStackTile::cleanup()
{
    // No picture of one test may arrive in the next.
    QTRY_COMPARE(active_thumbnail_loaders(), 0);
}

void TestStackTile::stack_key()
{
    Card bare;
    bare.name = QStringLiteral("Energy");
    QCOMPARE(stack_key_of(bare), (QStringList{"", "Energy", ""}));
    QCOMPARE(stack_key_of(copy(0)), (QStringList{"base1", "Pikachu", "58"}));
    // Parts cannot run into each other.
    Card a = copy(0), b = copy(0);
    a.name = QStringLiteral("Pika");
    a.card_number = QStringLiteral("chu58");
    b.name = QStringLiteral("Pikachu");
    b.card_number = QStringLiteral("58");
    QVERIFY(stack_key_string_of(a) != stack_key_string_of(b));
    QCOMPARE(stack_key_string_of(copy(0)), stack_key_string_of(copy(7)));
}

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
    StackedCardListItemWidget tile(copies(count));
    QCOMPARE(tile.cards().size(), count);
    QCOMPARE(tile.primary_card().id, copy(0).id);
    QCOMPARE(tile.preview_cards().size(), previews);
    for (int i = 0; i < previews; ++i)
        QCOMPARE(tile.preview_cards().at(i)->card().id, copy(i + 1).id);
    QCOMPARE(tile.count_label()->text(), QStringLiteral("%1 stacked").arg(count));
    QCOMPARE(tile.accessibleName(), QStringLiteral("Pikachu #58, %1 stacked").arg(count));
    QCOMPARE(tile.name_label()->text(), QStringLiteral("Pikachu"));
    QCOMPARE(tile.name_label()->objectName(), QStringLiteral("cardName"));
    QCOMPARE(tile.count_label()->objectName(), QStringLiteral("cardMeta"));
    QCOMPARE(tile.hint_label()->text(), QStringLiteral("Hold 1s, then release"));
    QCOMPARE(tile.hint_label()->objectName(), QStringLiteral("cardMetaFaint"));
    QCOMPARE(tile.stack_key(), (QStringList{"base1", "Pikachu", "58"}));
}

void TestStackTile::meta_line_data()
{
    QTest::addColumn<bool>("with_set");
    QTest::addColumn<bool>("with_set_id");
    QTest::addColumn<bool>("with_number");
    QTest::addColumn<QString>("expected");
    QTest::newRow("set record") << true << true << true << "Base Set #58";
    QTest::newRow("set id stands in") << false << true << true << "base1 #58";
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
        if (!with_set_id)
            card.set_id.reset();
        if (!with_number)
            card.card_number.reset();
    }
    StackedCardListItemWidget tile(cards);
    QCOMPARE(tile.meta_label()->text(), expected);
    QCOMPARE(tile.meta_label()->objectName(), QStringLiteral("cardMeta"));
    QVERIFY(tile.meta_label()->wordWrap());
}

void TestStackTile::long_name_stays_in_the_text_block_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("cut");
    QTest::newRow("short") << "Pikachu" << false;
    QTest::newRow("long") << "Pikachu with Grey Felt Hat Van Gogh Museum Promo" << true;
}

void TestStackTile::long_name_stays_in_the_text_block()
{
    QFETCH(QString, name);
    QFETCH(bool, cut);
    StackedCardListItemWidget tile({copy(0, name), copy(1, name)});
    tile.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tile));
    auto *label = qobject_cast<ElidedLabel *>(tile.name_label());
    QVERIFY(label);
    QCOMPARE(label->text(), name);
    QCOMPARE(label->toolTip(), name);
    const QString shown = label->displayed_text();
    QCOMPARE(shown != name, cut);
    QCOMPARE(shown.endsWith(QChar(0x2026)), cut);
    QVERIFY(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width());
    // One line, inside the text block under the picture.
    QVERIFY(label->height() < 2 * label->fontMetrics().height());
    QVERIFY(tile.text_block()->rect().contains(label->geometry()));
    QCOMPARE(tile.text_block()->width(), StackedCardListItemWidget::kPictureWidth);
}

void TestStackTile::picture_without_address_says_no_image()
{
    StackedCardListItemWidget tile(copies(3));
    QCOMPARE(tile.image_label()->text(), QStringLiteral("No image"));
    QVERIFY(tile.image_label()->pixmap().isNull());
    for (PreviewCard *preview : tile.preview_cards()) {
        QVERIFY(preview->pixmap().isNull());
        QVERIFY(preview->text().isEmpty());
    }
    QCOMPARE(active_thumbnail_loaders(), 0);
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
    StackedCardListItemWidget tile(cards);
    QCOMPARE(tile.image_label()->property("image_url").toString(), *cards[0].image_small_url);
    QVERIFY(!tile.image_label()->pixmap().isNull());
    QTRY_COMPARE(centre_colour(tile.image_label()), QColor(Qt::red));
    QTRY_COMPARE(centre_colour(tile.preview_cards().at(0)), QColor(Qt::green));
    // The third card has no address: its preview stays empty.
    QVERIFY(tile.preview_cards().at(1)->pixmap().isNull());
}

void TestStackTile::geometry_at_rest()
{
    StackedCardListItemWidget tile(copies(4));
    QCOMPARE(tile.sizeHint(), QSize(200, 338));
    QCOMPARE(tile.minimumSizeHint(), QSize(200, 338));
    QCOMPARE(tile.minimumHeight(), 338);
    QCOMPARE(tile.maximumHeight(), 338);
    QCOMPARE(tile.size(), QSize(200, 338));
    QCOMPARE(tile.fan_width(), 0);
    QCOMPARE(tile.tile_frame()->geometry(), QRect(0, 0, 200, 338));
    QCOMPARE(tile.tile_frame()->objectName(), QStringLiteral("cardTile"));
    QVERIFY(qobject_cast<QGraphicsDropShadowEffect *>(tile.tile_frame()->graphicsEffect()));
    QCOMPARE(tile.image_label()->geometry(), QRect(20, 8, 160, 240));
    QCOMPARE(tile.text_block()->geometry(), QRect(20, 256, 160, 74));
    QCOMPARE(tile.ring()->geometry(), QRect(24, 12, 34, 34));
    QVERIFY(tile.ring()->isHidden());
    for (int i = 0; i < 3; ++i)
        QCOMPARE(tile.preview_cards().at(i)->geometry(), QRect(20, 10 + 2 * i, 160, 240));
}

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
    StackedCardListItemWidget tile(copies(count));
    tile.set_peek(peek);
    QCOMPARE(tile.fan_width(), fan);
    QCOMPARE(tile.sizeHint(), QSize(200 + fan, 338));
    QCOMPARE(tile.minimumSizeHint(), QSize(200 + fan, 338));
    QCOMPARE(tile.minimumWidth(), 200 + fan);
    QCOMPARE(tile.width(), 200 + fan);
    for (int i = 0; i < positions.size(); ++i)
        QCOMPARE(tile.preview_cards().at(i)->pos(), positions.at(i));
    // The frame stays the size of a card.
    QCOMPARE(tile.tile_frame()->size(), QSize(200, 338));

    tile.set_peek(0);
    QCOMPARE(tile.minimumWidth(), 200);
    QCOMPARE(tile.width(), 200);
    QCOMPARE(tile.preview_cards().at(0)->pos(), QPoint(20, 10));
}

void TestStackTile::layers_bottom_up()
{
    StackedCardListItemWidget tile(copies(4));
    QList<QWidget *> layers;
    for (QObject *child : tile.children())
        if (auto *widget = qobject_cast<QWidget *>(child))
            layers << widget;
    const QList<QWidget *> expected{tile.tile_frame(),         tile.preview_cards().at(2), tile.preview_cards().at(1),
                                    tile.preview_cards().at(0), tile.image_label(),         tile.text_block(),
                                    tile.ring()};
    QCOMPARE(layers, expected);
    QVERIFY(!tile.text_block()->autoFillBackground());
}

void TestStackTile::release_after_hold_requests_open()
{
    StackedCardListItemWidget tile(copies(4));
    QSignalSpy requested(&tile, &StackedCardListItemWidget::stack_open_requested);
    QSignalSpy committed(&tile, &StackedCardListItemWidget::stack_open_committed);
    QSignalSpy held(tile.hold_timer(), &QTimer::timeout);

    QTest::mousePress(&tile, Qt::LeftButton, {}, QPoint(100, 100));
    QCOMPARE(tile.hold_state(), HoldState::Holding);
    QVERIFY(!tile.ring()->isHidden());
    QCOMPARE(tile.ring()->progress(), qreal(0));
    QVERIFY(tile.hold_timer()->isSingleShot());
    QCOMPARE(tile.hold_timer()->interval(), 1000);
    QVERIFY(tile.tick_timer()->isActive());
    QCOMPARE(tile.tick_timer()->interval(), 25);
    QCOMPARE(tile.peek_animation()->endValue().toReal(), qreal(1));
    QCOMPARE(tile.peek_animation()->duration(), 180);
    QCOMPARE(tile.peek_animation()->easingCurve().type(), QEasingCurve::OutCubic);

    QVERIFY(held.wait(3000));
    QCOMPARE(tile.hold_state(), HoldState::Ready);
    QCOMPARE(tile.hint_label()->text(), QStringLiteral("Release to open"));
    QTRY_COMPARE(tile.peek(), qreal(1));
    QCOMPARE(tile.width(), 254);
    QCOMPARE(requested.count(), 0);

    QTest::mouseRelease(&tile, Qt::LeftButton, {}, QPoint(100, 100));
    QCOMPARE(requested.count(), 1);
    QCOMPARE(requested.at(0).at(0).value<StackedCardListItemWidget *>(), &tile);
    QVERIFY(tile.ring()->isHidden());
    QVERIFY(!tile.tick_timer()->isActive());
    // The fan stays open for the slide; committing is up to the list.
    QCOMPARE(tile.peek(), qreal(1));
    QVERIFY(tile.peek_animation()->state() != QAbstractAnimation::Running);
    QCOMPARE(committed.count(), 0);
}

void TestStackTile::early_release_cancels_and_closes_fan()
{
    StackedCardListItemWidget tile(copies(3));
    QSignalSpy requested(&tile, &StackedCardListItemWidget::stack_open_requested);
    QTest::mousePress(&tile, Qt::LeftButton, {}, QPoint(100, 100));
    QSignalSpy closed(tile.peek_animation(), &QAbstractAnimation::finished);
    QTest::mouseRelease(&tile, Qt::LeftButton, {}, QPoint(100, 100));

    QCOMPARE(tile.hold_state(), HoldState::NotPressed);
    QVERIFY(!tile.hold_timer()->isActive());
    QVERIFY(!tile.tick_timer()->isActive());
    QVERIFY(tile.ring()->isHidden());
    QCOMPARE(tile.ring()->progress(), qreal(0));
    QCOMPARE(tile.hint_label()->text(), QStringLiteral("Hold 1s, then release"));
    QCOMPARE(tile.peek_animation()->endValue().toReal(), qreal(0));
    QVERIFY(closed.wait(2000));
    QCOMPARE(tile.peek(), qreal(0));
    QCOMPARE(tile.width(), 200);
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
    StackedCardListItemWidget tile(copies(3));
    const QPoint start(100, 100);
    QTest::mousePress(&tile, Qt::LeftButton, {}, start);
    // Split across both axes: the distance counted is the manhattan one.
    const int distance = QApplication::startDragDistance() + extra;
    send_mouse(&tile, QEvent::MouseMove, start + QPoint(distance / 2, distance - distance / 2));
    QCOMPARE(tile.hold_state(), cancelled ? HoldState::NotPressed : HoldState::Holding);
    QCOMPARE(tile.hold_timer()->isActive(), !cancelled);
    QCOMPARE(tile.ring()->isHidden(), cancelled);
    QCOMPARE(tile.peek_animation()->endValue().toReal(), cancelled ? qreal(0) : qreal(1));

    QSignalSpy requested(&tile, &StackedCardListItemWidget::stack_open_requested);
    QTest::mouseRelease(&tile, Qt::LeftButton, {}, start);
    QCOMPARE(requested.count(), 0);
    QCOMPARE(tile.hold_state(), HoldState::NotPressed);
}

void TestStackTile::ring_follows_clock()
{
    StackedCardListItemWidget tile(copies(2));
    int now = 5'000;
    tile.set_clock([&now] { return now; });
    QTest::mousePress(&tile, Qt::LeftButton, {}, QPoint(50, 50));
    QCOMPARE(tile.hold_start(), 5'000);

    QSignalSpy ticks(tile.tick_timer(), &QTimer::timeout);
    now = 5'400;
    QVERIFY(ticks.wait(2000));
    QCOMPARE(tile.ring()->progress(), qreal(0.4));

    // The clock went backwards (midnight): nothing held yet.
    now = 4'000;
    QVERIFY(ticks.wait(2000));
    QCOMPARE(tile.ring()->progress(), qreal(0));

    now = 9'000;
    QVERIFY(ticks.wait(2000));
    QCOMPARE(tile.ring()->progress(), qreal(1));
    // The ring follows the clock, the state follows the hold timer.
    QCOMPARE(tile.hold_state(), HoldState::Holding);
    QTest::mouseRelease(&tile, Qt::LeftButton, {}, QPoint(50, 50));
}

void TestStackTile::ring_progress_clamps_data()
{
    QTest::addColumn<qreal>("value");
    QTest::addColumn<qreal>("expected");
    QTest::newRow("below") << qreal(-0.5) << qreal(0);
    QTest::newRow("inside") << qreal(0.25) << qreal(0.25);
    QTest::newRow("above") << qreal(1.7) << qreal(1);
}

void TestStackTile::ring_progress_clamps()
{
    QFETCH(qreal, value);
    QFETCH(qreal, expected);
    HoldProgressRing ring;
    ring.resize(34, 34);
    ring.set_progress(value);
    QCOMPARE(ring.progress(), expected);

    // The arc starts at twelve o'clock and runs clockwise.
    QImage image(34, 34, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    ring.render(&image);
    const auto is_arc = [](QColor c) { return c.blue() > 200 && c.red() < 120 && c.alpha() > 200; };
    QCOMPARE(is_arc(image.pixelColor(17, 4)), expected > 0); // top
    QCOMPARE(is_arc(image.pixelColor(30, 17)), expected >= 0.25); // right
    QCOMPARE(is_arc(image.pixelColor(4, 17)), expected >= 1); // left
}

void TestStackTile::double_click_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("tile") << "tile";
    QTest::newRow("name") << "name";
    QTest::newRow("picture") << "picture";
}

void TestStackTile::double_click()
{
    QFETCH(QString, target);
    StackedCardListItemWidget tile(copies(3));
    QWidget *receiver = target == QLatin1String("name")      ? static_cast<QWidget *>(tile.name_label())
                        : target == QLatin1String("picture") ? static_cast<QWidget *>(tile.image_label())
                                                             : static_cast<QWidget *>(&tile);
    QSignalSpy clicked(&tile, &StackedCardListItemWidget::double_clicked);
    send_mouse(receiver, QEvent::MouseButtonDblClick, QPoint(5, 5));
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked.at(0).at(0).value<Card>().id, copy(0).id);
    QCOMPARE(tile.hold_state(), HoldState::NotPressed);
    QVERIFY(!tile.hold_timer()->isActive());
    QVERIFY(tile.ring()->isHidden());
}

void TestStackTile::animate_without_targets_commits_at_once()
{
    StackedCardListItemWidget tile(copies(3));
    QSignalSpy committed(&tile, &StackedCardListItemWidget::stack_open_committed);
    tile.animate_to_targets({});
    QCOMPARE(committed.count(), 1);
    QCOMPARE(committed.at(0).at(0).value<StackedCardListItemWidget *>(), &tile);
    QVERIFY(!tile.is_transitioning());
}

void TestStackTile::animate_slides_then_commits()
{
    StackedCardListItemWidget tile(copies(4));
    tile.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tile));
    QTest::mousePress(&tile, Qt::LeftButton, {}, QPoint(100, 100));
    QSignalSpy committed(&tile, &StackedCardListItemWidget::stack_open_committed);

    const QList<QPoint> targets{tile.mapToGlobal(QPoint(52, 400)), tile.mapToGlobal(QPoint(52, 720))};
    const QPoint third = tile.preview_cards().at(2)->pos();
    tile.animate_to_targets(targets);
    QVERIFY(tile.is_transitioning());
    QCOMPARE(committed.count(), 0);
    // The hold is over.
    QVERIFY(!tile.hold_timer()->isActive());
    QVERIFY(!tile.tick_timer()->isActive());
    QVERIFY(tile.ring()->isHidden());
    QCOMPARE(tile.slide_animation()->duration(), 260);
    QCOMPARE(tile.slide_animation()->animationCount(), 2);

    // Input waits for the slide.
    QTest::mouseRelease(&tile, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mousePress(&tile, Qt::LeftButton, {}, QPoint(100, 100));
    QCOMPARE(tile.hold_state(), HoldState::NotPressed);
    QVERIFY(!tile.hold_timer()->isActive());

    QVERIFY(committed.wait(3000));
    QCOMPARE(committed.count(), 1);
    QVERIFY(!tile.is_transitioning());
    QCOMPARE(tile.preview_cards().at(0)->pos(), QPoint(52, 400));
    QCOMPARE(tile.preview_cards().at(1)->pos(), QPoint(52, 720));
    QCOMPARE(tile.preview_cards().at(2)->pos(), third);
}

QTEST_MAIN(TestStackTile)
#include "test_stack_tile.moc"
