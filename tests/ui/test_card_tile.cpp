#include "core/bounds.h"
#include "core/paths.h"
#include "ui/widgets/card_list_item_widget.h"
#include "ui/widgets/card_style.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/no_scroll_spinbox.h"

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QSpinBox>
#include <QTest>
#include <QWheelEvent>

#include <limits>
#include <memory>

using namespace torva;

namespace {

Card sample_card()
{
    Card card;
    card.id = QStringLiteral("sv1-4");
    card.name = QStringLiteral("Charizard");
    card.set_id = QStringLiteral("sv1");
    card.card_number = QStringLiteral("4");
    card.quantity = 2;
    card.current_value = 12.5;
    card.sticker_price = 15.0;
    return card;
}

CardVariant variant(const QString &name, int qty)
{
    CardVariant v;
    v.name = name;
    v.quantity = qty;
    return v;
}

CardPSA graded(int grade, int qty)
{
    CardPSA p;
    p.grade = grade;
    p.quantity = qty;
    return p;
}

QStringList action_texts(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions())
        texts << action->text();
    return texts;
}

QAction *find_action(const QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Puts the platform's look back even when a check fails half-way.
struct ThemeReset {
    ~ThemeReset() { apply_theme_setting(QStringLiteral("system")); }
};

} // namespace

class TestCardTile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void price_texts_data();
    void price_texts();
    void price_labels_follow_card();
    void view_mode_data();
    void view_mode();
    void set_line_data();
    void set_line();
    void accessible_names_data();
    void accessible_names();
    void long_name_is_cut_inside_the_tile_data();
    void long_name_is_cut_inside_the_tile();

    void stock_line_and_quantity_change();
    void typed_quantity_is_saved_once_data();
    void typed_quantity_is_saved_once();
    void building_emits_nothing();
    void large_quantity_not_clipped();
    void scanner_burst_stays_within_bounds();
    void wheel_leaves_quantity();

    void mime_payload();
    void context_menu_data();
    void context_menu();
    void context_menu_actions_data();
    void context_menu_actions();
    void context_menu_reads_relations();

    void double_click_data();
    void double_click();
    void add_button_calls_callback();

    void hover_lift_data();
    void hover_lift();
    void enter_and_leave_drive_lift();
    void dark_mode_tile();

private:
    QTemporaryDir tmp_;
};

void TestCardTile::initTestCase()
{
    QVERIFY(tmp_.isValid());
    qputenv("TORVA_BASE_DIR", tmp_.path().toUtf8());
    init_paths(tmp_.path());
}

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
    CardListItemWidget tile(card);
    QCOMPARE(tile.price_badge()->text(), badge);
    QCOMPARE(tile.sticker_label()->text(), sticker_text);
}

void TestCardTile::price_labels_follow_card()
{
    CardListItemWidget tile(sample_card());
    tile.card().current_value = 7.25;
    tile.card().sticker_price = std::nullopt;
    tile.update_price_labels_from_card();
    QCOMPARE(tile.price_badge()->text(), QStringLiteral("Current: $7.25"));
    QCOMPARE(tile.sticker_label()->text(), QStringLiteral("Sticker: $ --"));
}

void TestCardTile::view_mode_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("badge_hidden");
    QTest::newRow("worker") << "Worker" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("customer") << "Customer" << true;
}

void TestCardTile::view_mode()
{
    QFETCH(QString, mode);
    QFETCH(bool, badge_hidden);

    CardListItemWidget tile(sample_card(), nullptr, {}, 0, 0, 0, 2, mode);
    tile.show();
    QCOMPARE(tile.price_badge()->isHidden(), badge_hidden);
    QVERIFY(!tile.sticker_label()->isHidden());
    QVERIFY(tile.sticker_label()->isVisible());
}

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
        set.set_id = set_id.value_or(QString());
        set.set_name = QStringLiteral("Base Set");
        card.set = set;
    }
    CardListItemWidget tile(card);
    QCOMPARE(tile.set_label()->text(), expected);
    QCOMPARE(tile.set_label()->objectName(), QStringLiteral("cardMeta"));
}

void TestCardTile::accessible_names_data()
{
    QTest::addColumn<std::optional<QString>>("number");
    QTest::addColumn<QString>("title");
    QTest::newRow("with number") << std::optional<QString>(QStringLiteral("4")) << "Charizard #4";
    QTest::newRow("without number") << std::optional<QString>() << "Charizard";
}

void TestCardTile::accessible_names()
{
    QFETCH(std::optional<QString>, number);
    QFETCH(QString, title);
    Card card = sample_card();
    card.card_number = number;
    CardListItemWidget tile(card);
    QCOMPARE(tile.accessibleName(), title);
    QCOMPARE(tile.image_label()->accessibleName(), QStringLiteral("Charizard"));
    QCOMPARE(tile.quantity_box()->accessibleName(), QStringLiteral("Base quantity of Charizard"));
    QCOMPARE(tile.add_button()->text(), QStringLiteral("Add to List"));
    QCOMPARE(tile.add_button()->accessibleName(), QStringLiteral("Add %1 to list").arg(title));
    const std::unique_ptr<QMenu> menu(tile.build_context_menu(nullptr));
    QCOMPARE(menu->accessibleName(), QStringLiteral("Actions for %1").arg(title));
    // Every control a person can reach says what it is.
    QList<QWidget *> controls;
    for (QAbstractButton *b : tile.findChildren<QAbstractButton *>())
        controls << b;
    for (QAbstractSpinBox *b : tile.findChildren<QAbstractSpinBox *>())
        controls << b;
    QCOMPARE(controls.size(), 2);
    for (const QWidget *w : std::as_const(controls))
        QVERIFY2(!w->accessibleName().isEmpty(), w->metaObject()->className());
    QCOMPARE(tile.image_label()->size(), QSize(160, 240));
}

void TestCardTile::long_name_is_cut_inside_the_tile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("cut");
    QTest::newRow("short") << "Charizard" << false;
    QTest::newRow("long") << "Charizard & Braixen-GX Tag Team Alternate Art Secret" << true;
    QTest::newRow("one long word") << "Mewtwoandmewtwoandmewtwoandmewtwoandmewtwo" << true;
}

void TestCardTile::long_name_is_cut_inside_the_tile()
{
    QFETCH(QString, name);
    QFETCH(bool, cut);
    Card card = sample_card();
    card.name = name;
    CardListItemWidget tile(card);
    // The list gives each tile its smallest size.
    tile.resize(tile.minimumSizeHint());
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
    // One line between the picture and the set line.
    QVERIFY(label->height() < 2 * label->fontMetrics().height());
    QVERIFY(label->geometry().top() > tile.image_label()->geometry().bottom());
    QVERIFY(label->geometry().bottom() < tile.set_label()->geometry().top());
    // A long name does not widen the tile.
    const CardListItemWidget plain(sample_card());
    QCOMPARE(tile.minimumSizeHint(), plain.minimumSizeHint());
}

void TestCardTile::stock_line_and_quantity_change()
{
    CardListItemWidget tile(sample_card(), nullptr, {}, 1, 2, 1, 6);
    QCOMPARE(tile.inventory_label()->text(), QStringLiteral("Base: 2 | PSA: 1 | H: 1 | V: 2 | Total: 6"));

    QSignalSpy spy(&tile, &CardListItemWidget::quantity_changed_signal);
    tile.quantity_box()->setValue(3);
    // Shown at once, saved after the pause.
    QCOMPARE(tile.inventory_label()->text(), QStringLiteral("Base: 3 | PSA: 1 | H: 1 | V: 2 | Total: 7"));
    QCOMPARE(spy.count(), 0);
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<Card>().id, QStringLiteral("sv1-4"));
    // The card carries the quantity the change starts from.
    QCOMPARE(spy.at(0).at(0).value<Card>().quantity, std::optional<int>(2));
    QCOMPARE(spy.at(0).at(1).toInt(), 3);
    QCOMPARE(tile.card().quantity, std::optional<int>(3));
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
    QWidget host;
    auto *tile = new CardListItemWidget(sample_card(), &host, {}, 1, 0, 0, 3);
    auto *other = new QLineEdit(&host);
    auto *layout = new QVBoxLayout(&host);
    layout->addWidget(tile);
    layout->addWidget(other);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QSignalSpy spy(tile, &CardListItemWidget::quantity_changed_signal);

    QSpinBox *box = tile->quantity_box();
    box->setFocus();
    QTRY_VERIFY(box->hasFocus());
    box->selectAll();
    QTest::keyClicks(box, QStringLiteral("12"));
    QCOMPARE(box->value(), 12);
    QCOMPARE(spy.count(), 0); // no save per keystroke
    if (finish == QLatin1String("enter"))
        QTest::keyClick(box, Qt::Key_Return);
    else if (finish == QLatin1String("focus"))
        other->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
    QCOMPARE(spy.at(0).at(0).value<Card>().quantity, std::optional<int>(2));
    QCOMPARE(spy.at(0).at(1).toInt(), 12);
}

void TestCardTile::building_emits_nothing()
{
    // Had the change handler run while building, it would have replaced the
    // loader's total with its own sum (2+1+2+1) and written quantity back.
    Card card = sample_card();
    card.quantity = std::nullopt;
    CardListItemWidget absent(card, nullptr, {}, 1, 2, 1, 9);
    QCOMPARE(absent.quantity_box()->value(), 0);
    QCOMPARE(absent.card().quantity, std::optional<int>());

    CardListItemWidget tile(sample_card(), nullptr, {}, 1, 2, 1, 9);
    QCOMPARE(tile.inventory_label()->text(), QStringLiteral("Base: 2 | PSA: 1 | H: 1 | V: 2 | Total: 9"));
}

void TestCardTile::large_quantity_not_clipped()
{
    Card card = sample_card();
    card.quantity = 500;
    CardListItemWidget tile(card, nullptr, {}, 0, 0, 0, 500);
    QCOMPARE(tile.quantity_box()->value(), 500);
    // The editor's bound; a count stored above it (from before the bound) shows as it is.
    QCOMPARE(tile.quantity_box()->maximum(), torva::bounds::kMaxCopies);
    QCOMPARE(tile.quantity_box()->minimum(), 0);
    card.quantity = 20'000;
    CardListItemWidget legacy(card, nullptr, {}, 0, 0, 0, 20'000);
    QCOMPARE(legacy.quantity_box()->value(), 20'000);
}

void TestCardTile::scanner_burst_stays_within_bounds()
{
    // A barcode scanner types an EAN-13 and Enter into the focused box.
    QWidget host;
    auto *tile = new CardListItemWidget(sample_card(), &host, {}, 0, 0, 0, 2);
    (new QVBoxLayout(&host))->addWidget(tile);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QSignalSpy spy(tile, &CardListItemWidget::quantity_changed_signal);
    QSpinBox *box = tile->quantity_box();
    box->setFocus();
    QTRY_VERIFY(box->hasFocus());
    QTest::keyClicks(box, QStringLiteral("4006381333931"));
    QTest::keyClick(box, Qt::Key_Return);
    QTRY_COMPARE(spy.count(), 1);
    const int asked = spy.at(0).at(1).toInt();
    QVERIFY2(asked >= 0 && asked <= torva::bounds::kMaxCopies, qPrintable(QString::number(asked)));
}

void TestCardTile::wheel_leaves_quantity()
{
    CardListItemWidget tile(sample_card());
    tile.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tile));
    NoScrollSpinBox *box = tile.quantity_box();
    box->setFocus();

    const QPointF pos = box->rect().center();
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
    QCOMPARE(plain.value(), 3);

    QSignalSpy spy(&tile, &CardListItemWidget::quantity_changed_signal);
    QWheelEvent event = wheel_up();
    QApplication::sendEvent(box, &event);
    QCOMPARE(box->value(), 2);
    QCOMPARE(spy.count(), 0);
}

void TestCardTile::mime_payload()
{
    Card card = sample_card();
    card.id = QStringLiteral("déjà-7");
    std::unique_ptr<QMimeData> mime(CardListItemWidget::make_card_mime(card));
    QCOMPARE(mime->formats(), QStringList{QStringLiteral("application/x-card-id")});
    QCOMPARE(QString::fromLatin1(CARD_MIME_TYPE), QStringLiteral("application/x-card-id"));
    QCOMPARE(mime->data(QStringLiteral("application/x-card-id")), QByteArray("d\xc3\xa9j\xc3\xa0-7"));
}

void TestCardTile::context_menu_data()
{
    QTest::addColumn<QList<CardVariant>>("variants");
    QTest::addColumn<QList<CardPSA>>("psa");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("variant_entries");
    QTest::addColumn<QStringList>("psa_entries");

    const QStringList head{"View Details", "Price", "Edit", "Hold"};
    const QStringList tail{"Price Variants", "Price PSA's"};

    QTest::newRow("plain") << QList<CardVariant>{} << QList<CardPSA>{} << head + tail << QStringList{}
                           << QStringList{};
    QTest::newRow("variants") << QList<CardVariant>{variant("Reverse Holo", 2), variant("On Hold", 1)}
                              << QList<CardPSA>{} << head + QStringList{"Add Variant"} + tail
                              << QStringList{"Reverse Holo (qty 2)", "On Hold (qty 1)"} << QStringList{};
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
    CardListItemWidget tile(card);
    std::unique_ptr<QMenu> menu(tile.build_context_menu(nullptr));
    QCOMPARE(action_texts(menu.get()), entries);

    QAction *add_variant = find_action(menu.get(), QStringLiteral("Add Variant"));
    QCOMPARE(add_variant ? action_texts(add_variant->menu()) : QStringList{}, variant_entries);
    QAction *add_psa = find_action(menu.get(), QStringLiteral("Add PSA"));
    QCOMPARE(add_psa ? action_texts(add_psa->menu()) : QStringList{}, psa_entries);
}

void TestCardTile::context_menu_actions_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QByteArray>("signal");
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

    CardListItemWidget tile(sample_card());
    std::unique_ptr<QMenu> menu(tile.build_context_menu(nullptr));
    QSignalSpy spy(&tile, signal.constData());
    QVERIFY(spy.isValid());
    QAction *action = find_action(menu.get(), entry);
    QVERIFY(action);
    action->trigger();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<Card>().id, QStringLiteral("sv1-4"));
}

void TestCardTile::context_menu_reads_relations()
{
    // The tile's own rows are stale; the loader's rows are what the menu shows.
    Card card = sample_card();
    card.variants = {variant("Old", 5)};
    CardListItemWidget tile(card);
    int loads = 0;
    tile.set_relations_loader([&loads](Card &c) {
        ++loads;
        c.variants = {variant("Reverse Holo", 3)};
        c.psa_entries = {graded(10, 1)};
    });

    std::unique_ptr<QMenu> menu(tile.build_context_menu(nullptr));
    QCOMPARE(loads, 1);
    QAction *add_variant = find_action(menu.get(), QStringLiteral("Add Variant"));
    QVERIFY(add_variant);
    QCOMPARE(action_texts(add_variant->menu()), QStringList{"Reverse Holo (qty 3)"});

    QSignalSpy variant_spy(&tile, &CardListItemWidget::add_variant_requested);
    add_variant->menu()->actions().first()->trigger();
    QCOMPARE(variant_spy.count(), 1);
    QCOMPARE(variant_spy.at(0).at(1).toString(), QStringLiteral("Reverse Holo"));

    QAction *add_psa = find_action(menu.get(), QStringLiteral("Add PSA"));
    QVERIFY(add_psa);
    QSignalSpy psa_spy(&tile, &CardListItemWidget::add_psa_requested);
    add_psa->menu()->actions().first()->trigger();
    QCOMPARE(psa_spy.count(), 1);
    QCOMPARE(psa_spy.at(0).at(0).value<Card>().id, QStringLiteral("sv1-4"));
    QCOMPARE(psa_spy.at(0).at(1).toInt(), 10);
}

void TestCardTile::double_click_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("emitted");
    QTest::newRow("name") << "name" << true;
    QTest::newRow("picture") << "picture" << true;
    QTest::newRow("frame") << "frame" << true;
    QTest::newRow("tile margin") << "tile" << true;
    QTest::newRow("add button") << "button" << false;
    QTest::newRow("quantity box") << "box" << false;
    QTest::newRow("quantity editor") << "editor" << false;
}

void TestCardTile::double_click()
{
    QFETCH(QString, target);
    QFETCH(bool, emitted);

    CardListItemWidget tile(sample_card());
    tile.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tile));

    QWidget *widget = nullptr;
    QPoint pos;
    if (target == QLatin1String("name")) {
        widget = tile.name_label();
    } else if (target == QLatin1String("picture")) {
        widget = tile.image_label();
    } else if (target == QLatin1String("frame")) {
        widget = tile.tile_frame();
        pos = QPoint(3, 3); // inside the frame's margin, on no child
    } else if (target == QLatin1String("tile")) {
        widget = &tile;
        pos = QPoint(2, 2); // the outer margin around the frame
    } else if (target == QLatin1String("button")) {
        widget = tile.add_button();
    } else if (target == QLatin1String("box")) {
        widget = tile.quantity_box();
    } else {
        widget = tile.quantity_box()->findChild<QLineEdit *>();
    }
    QVERIFY(widget);

    QSignalSpy spy(&tile, &CardListItemWidget::double_clicked);
    QTest::mouseDClick(widget, Qt::LeftButton, Qt::NoModifier, pos);
    QCOMPARE(spy.count(), emitted ? 1 : 0);
    if (emitted)
        QCOMPARE(spy.at(0).at(0).value<Card>().id, QStringLiteral("sv1-4"));
}

void TestCardTile::add_button_calls_callback()
{
    QStringList added;
    CardListItemWidget tile(sample_card(), nullptr, [&added](const Card &c) { added << c.id; });
    tile.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tile));
    QTest::mouseClick(tile.add_button(), Qt::LeftButton);
    QCOMPARE(added, QStringList{"sv1-4"});

    // Without a callback the button does nothing harmful.
    CardListItemWidget bare(sample_card());
    bare.add_button()->click();
}

void TestCardTile::hover_lift_data()
{
    QTest::addColumn<QList<bool>>("moves");
    QTest::addColumn<qreal>("blur");
    QTest::addColumn<QPointF>("offset");
    QTest::addColumn<bool>("hover_alpha");
    QTest::newRow("in") << QList<bool>{true} << qreal(30) << QPointF(0, 10) << true;
    QTest::newRow("in then out") << QList<bool>{true, false} << qreal(18) << QPointF(0, 4) << false;
    QTest::newRow("out in out in") << QList<bool>{false, true, false, true} << qreal(30) << QPointF(0, 10) << true;
}

void TestCardTile::hover_lift()
{
    QFETCH(QList<bool>, moves);
    QFETCH(qreal, blur);
    QFETCH(QPointF, offset);
    QFETCH(bool, hover_alpha);

    CardListItemWidget tile(sample_card());
    QGraphicsDropShadowEffect *shadow = tile.hover_shadow();
    QVERIFY(shadow);
    QCOMPARE(tile.tile_frame()->graphicsEffect(), shadow);
    QCOMPARE(shadow->blurRadius(), qreal(18));
    QCOMPARE(shadow->offset(), QPointF(0, 4));
    QCOMPARE(shadow->color().alpha(), card_colors().shadow_alpha);
    QCOMPARE(tile.hover_blur_animation()->duration(), 150);
    QCOMPARE(tile.hover_offset_animation()->easingCurve().type(), QEasingCurve::OutCubic);

    QSignalSpy blur_done(tile.hover_blur_animation(), &QPropertyAnimation::finished);
    QSignalSpy offset_done(tile.hover_offset_animation(), &QPropertyAnimation::finished);
    for (bool hovered : moves)
        tile.animate_lift(hovered);
    // Interrupted runs are stopped, so only the last one finishes.
    QVERIFY(blur_done.wait(2000));
    QTRY_COMPARE(offset_done.count(), 1);
    QCOMPARE(blur_done.count(), 1);

    QCOMPARE(shadow->blurRadius(), blur);
    QCOMPARE(shadow->offset(), offset);
    const CardColors &colors = card_colors();
    QCOMPARE(shadow->color().alpha(), hover_alpha ? colors.shadow_hover_alpha : colors.shadow_alpha);
}

void TestCardTile::enter_and_leave_drive_lift()
{
    CardListItemWidget tile(sample_card());
    tile.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tile));
    QGraphicsDropShadowEffect *shadow = tile.hover_shadow();
    const CardColors &colors = card_colors();

    const QPointF inside(5, 5);
    QEnterEvent enter(inside, inside, tile.mapToGlobal(inside));
    QApplication::sendEvent(&tile, &enter);
    QCOMPARE(shadow->color().alpha(), colors.shadow_hover_alpha);
    QCOMPARE(tile.hover_blur_animation()->endValue().toReal(), qreal(30));

    QSignalSpy blur_done(tile.hover_blur_animation(), &QPropertyAnimation::finished);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&tile, &leave);
    QCOMPARE(shadow->color().alpha(), colors.shadow_alpha);
    QVERIFY(blur_done.wait(2000));
    QCOMPARE(shadow->blurRadius(), qreal(18));
}

void TestCardTile::dark_mode_tile()
{
    ThemeReset reset;
    const QColor dark_bg = dark_card_colors().tile_bg;
    const QColor light_bg = light_card_colors().tile_bg;
    QVERIFY(dark_bg != light_bg);

    // The tile's look is fixed when it is built; render it and read a pixel
    // inside the rounded frame.
    auto frame_colour = [](CardListItemWidget &tile) {
        tile.resize(tile.sizeHint());
        const QImage image = tile.tile_frame()->grab().toImage();
        return image.pixelColor(image.width() / 2, 4);
    };
    apply_theme_setting(QStringLiteral("light"));
    {
        CardListItemWidget tile(sample_card());
        QCOMPARE(frame_colour(tile), light_bg);
        QCOMPARE(tile.name_label()->palette().color(QPalette::WindowText), light_card_colors().name);
    }

    apply_theme_setting(QStringLiteral("dark"));
    QVERIFY(is_dark_mode());
    CardListItemWidget tile(sample_card());
    QCOMPARE(frame_colour(tile), dark_bg);
    QCOMPARE(tile.name_label()->palette().color(QPalette::WindowText), dark_card_colors().name);
    QCOMPARE(tile.price_badge()->palette().color(QPalette::WindowText), dark_card_colors().badge_text);
    QCOMPARE(tile.hover_shadow()->color().alpha(), dark_card_colors().shadow_alpha);
}

QTEST_MAIN(TestCardTile)
#include "test_card_tile.moc"
