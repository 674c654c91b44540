/*
 * Tests the Sets page and its SetsWidget tiles: texts, layout, a cached logo, worth formatting
 * under a foreign locale, shading and hover, and the menu and click signals. Page tests build a
 * Fixture that seeds a SQLite database through a fill function and opens the main window on it.
 * They then read tiles through the ui:: helpers, change the database behind the window with a
 * second connection, and check reloads, a failed load, and that clicking a tile opens the Cards
 * tab filtered to that set. make_set, add_cards and three_sets supply the shared data.
 */
#include "core/paths.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "support/scripted_prompter.h"
#include "ui/main_window.h"
#include "support/window_fixture.h"
#include "support/window_parts.h"
#include "ui/pages/card_list_pages.h"
#include "ui/pages/sets_page.h"
#include "ui/widgets/image_utils.h"
#include "ui/widgets/sets_widget.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEnterEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <memory>

using namespace torva;
using torva::test::ScriptedPrompter;

namespace {

// Names the set "Set " + id. The total defaults to 3, which is the size the tiles show, e.g. "1 /
// 3 owned".
Set make_set(const QString &id, std::optional<QDate> released, std::optional<int> total = 3)
{
    Set s;
    s.set_id = id;
    s.set_name = QStringLiteral("Set ") + id;
    s.release_date = released;
    s.total = total;
    return s;
}

// Inserts `count` cards with ids and numbers from 1, e.g. "sv2-1", "sv2-2", each with the same
// quantity and value; a count of 0 inserts nothing.
void add_cards(Database &db, const QString &set_id, int count, int quantity, double value)
{
    for (int i = 1; i <= count; ++i) {
        Card c;
        c.id = QStringLiteral("%1-%2").arg(set_id).arg(i);
        c.name = QStringLiteral("%1 card %2").arg(set_id).arg(i);
        c.set_id = set_id;
        c.card_number = QString::number(i);
        c.quantity = quantity;
        c.current_value = value;
        insert_card(db, c);
    }
}

// Three sets, newest first: sv2 (2 cards in stock), sv1 (1 of 3 in stock), old (no cards).
void three_sets(Database &db)
{
    Set sv1 = make_set(QStringLiteral("sv1"), QDate(2023, 3, 31));
    Set sv2 = make_set(QStringLiteral("sv2"), QDate(2023, 6, 9));
    Set old = make_set(QStringLiteral("old"), QDate(1999, 1, 9), 102);
    insert_set(db, sv1);
    insert_set(db, sv2);
    insert_set(db, old);
    add_cards(db, QStringLiteral("sv1"), 1, 2, 10.0);
    // Two more sv1 cards, one with quantity 0 and one with quantity left at its default, bring sv1
    // to 3 cards. The page test still expects "1 / 3 owned", so only sv1-1 counts as owned.
    Card catalogue;
    catalogue.id = QStringLiteral("sv1-9");
    catalogue.name = QStringLiteral("sv1 catalogue");
    catalogue.set_id = QStringLiteral("sv1");
    catalogue.quantity = 0;
    insert_card(db, catalogue);
    Card other;
    other.id = QStringLiteral("sv1-8");
    other.name = QStringLiteral("sv1 catalogue 2");
    other.set_id = QStringLiteral("sv1");
    insert_card(db, other);
    // Worth sums quantity times value: sv2 is 2 × 1 × 1000.25 = 2000.50, shown "Worth: $2,000.50",
    // and sv1 is 2 × 10.0 = 20.00.
    add_cards(db, QStringLiteral("sv2"), 2, 1, 1000.25);
}

// A base directory with a SQLite database filled by `fill`, and the main window on it.
struct Fixture : torva::test::WindowFixture {
    // seed(fill) runs before open(), so the tiles read right after construction come from the
    // seeded data. Passing a different fill replaces three_sets.
    explicit Fixture(const std::function<void(Database &)> &fill = three_sets)
    {
        seed(fill);
        open();
    }

    // Tile names in page order, from each tile's accessible name, which tile_layout_and_logo shows
    // to be "Set " + id.
    QStringList tile_names() const
    {
        QStringList out;
        for (SetsWidget *tile : ui::sets_page(window)->tiles())
            out << tile->accessibleName();
        return out;
    }

    // Sorted so the comparison does not depend on the order the card list shows.
    QStringList all_card_ids() const
    {
        QStringList out = window->card_lists().all_model().card_ids();
        out.sort();
        return out;
    }
};

// The same mapping as in the dialog test: an invalid QVariant means absent, and 0 is a value.
std::optional<int> opt_int(const QVariant &v)
{
    return v.isValid() ? std::optional<int>(v.toInt()) : std::nullopt;
}

// Allows 1 per channel for rounding in alpha blending; alpha itself is not compared.
bool near(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) <= 1 && qAbs(qGreen(a) - qGreen(b)) <= 1 && qAbs(qBlue(a) - qBlue(b)) <= 1;
}

} // namespace

class TestSetsPage : public QObject {
    Q_OBJECT
private slots:
    // Rows trace the size rule: the total if present, else the printed total, else 0. The bar
    // maximum is at least 1 and its value is capped at the maximum, so owning 7 of 5 gives a bar
    // at 5 but the text "7 / 5 owned".
    void tile_texts_data()
    {
        QTest::addColumn<QString>("series");
        QTest::addColumn<QDate>("released");
        QTest::addColumn<QVariant>("total");
        QTest::addColumn<QVariant>("printed");
        QTest::addColumn<int>("owned");
        QTest::addColumn<QString>("details");
        QTest::addColumn<int>("bar_maximum");
        QTest::addColumn<int>("bar_value");
        QTest::addColumn<QString>("owned_text");

        QTest::newRow("series, date and total")
            << QStringLiteral("Scarlet & Violet") << QDate(2023, 3, 31) << QVariant(198) << QVariant(258) << 12
            << QStringLiteral("Scarlet & Violet · Released 2023-03-31 · 198 cards") << 198 << 12
            << QStringLiteral("12 / 198 owned");
        QTest::newRow("no total: printed") << QString() << QDate(1999, 1, 9) << QVariant() << QVariant(102) << 0
                                           << QStringLiteral("Released 1999-01-09 · 102 cards") << 102 << 0
                                           << QStringLiteral("0 / 102 owned");
        QTest::newRow("series only, no sizes") << QStringLiteral("Base") << QDate() << QVariant() << QVariant() << 0
                                               << QStringLiteral("Base · 0 cards") << 1 << 0
                                               << QStringLiteral("0 / 0 owned");
        QTest::newRow("zero total and printed") << QString() << QDate() << QVariant(0) << QVariant(0) << 0
                                                << QStringLiteral("0 cards") << 1 << 0 << QStringLiteral("0 / 0 owned");
        QTest::newRow("owned over size") << QString() << QDate() << QVariant(5) << QVariant() << 7
                                         << QStringLiteral("5 cards") << 5 << 5 << QStringLiteral("7 / 5 owned");
    }
    // A null series leaves set.series unset, and the details line joins only the parts present
    // with " · ", e.g. "Base · 0 cards" with no date.
    void tile_texts()
    {
        QFETCH(QString, series);
        QFETCH(QDate, released);
        QFETCH(QVariant, total);
        QFETCH(QVariant, printed);
        QFETCH(int, owned);
        Set set = make_set(QStringLiteral("sv1"), released.isValid() ? std::optional<QDate>(released) : std::nullopt,
                           opt_int(total));
        set.total_printed = opt_int(printed);
        if (!series.isNull())
            set.series = series;

        SetsWidget tile(set, owned, 0.0);
        QTEST(tile.details_label()->text(), "details");
        QTEST(tile.owned_bar()->maximum(), "bar_maximum");
        QTEST(tile.owned_bar()->value(), "bar_value");
        QTEST(tile.owned_label()->text(), "owned_text");
        QCOMPARE(tile.name_label()->text(), QStringLiteral("Set sv1"));
        QCOMPARE(tile.worth_label()->text(), QStringLiteral("Worth: $0.00"));
    }

    void tile_layout_and_logo()
    {
        // init_paths points the thumbnail cache at the temporary directory, and the image saved at
        // address_thumbnail_source(address).path is where the tile finds its logo.
        QTemporaryDir dir;
        init_paths(dir.path());
        // A cached logo: shown without any network.
        const QString address = QStringLiteral("https://images.example.invalid/sv1/logo.png");
        QImage logo(400, 100, QImage::Format_RGB32);
        logo.fill(Qt::red);
        QVERIFY(logo.save(address_thumbnail_source(address).path));

        Set set = make_set(QStringLiteral("sv1"), QDate(2023, 3, 31));
        set.logo_url = address;
        SetsWidget tile(set, 1, 12.5);
        QCOMPARE(tile.accessibleName(), QStringLiteral("Set sv1"));
        QVERIFY(tile.minimumHeight() >= 96);
        QVERIFY(!tile.owned_bar()->accessibleName().isEmpty());
        QVERIFY(!tile.owned_bar()->isTextVisible());
        QCOMPARE(tile.owned_bar()->height(), 10);
        const QFont standard = QApplication::font();
        QVERIFY(tile.name_label()->font().bold());
        QCOMPARE(tile.name_label()->font().pointSizeF(), standard.pointSizeF() + 3);
        QVERIFY(tile.worth_label()->font().bold());
        QVERIFY(tile.details_label()->styleSheet().contains(QStringLiteral("palette(mid)")));
        auto *row = qobject_cast<QHBoxLayout *>(tile.layout());
        QVERIFY(row);
        QCOMPARE(row->contentsMargins(), QMargins(10, 8, 10, 8));
        QCOMPARE(row->spacing(), 14);

        QCOMPARE(tile.logo_label()->size(), SetsWidget::LOGO_SIZE);
        // The logo loads asynchronously; QTRY_COMPARE waits until no thumbnail loaders remain
        // before the pixmap is read.
        QTRY_COMPARE(active_thumbnail_loaders(), 0);
        const QPixmap shown = tile.logo_label()->pixmap();
        QCOMPARE(shown.size(), QSize(120, 30)); // aspect kept inside 120x80
        // (60, 15) is the centre of the 120x30 pixmap.
        QCOMPARE(shown.toImage().pixelColor(60, 15), QColor(Qt::red));
    }

    // Expected strings use comma groups and a point before two decimals. Rounding to two places
    // can add a group (999.999 to "1,000.00"), and -0.001 gives "0.00" with no minus sign.
    void worth_format_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << QStringLiteral("0.00");
        QTest::newRow("under a thousand") << 999.5 << QStringLiteral("999.50");
        QTest::newRow("one group") << 1234.5 << QStringLiteral("1,234.50");
        QTest::newRow("rounds down") << 1234567.891 << QStringLiteral("1,234,567.89");
        QTest::newRow("rounding adds a group") << 999.999 << QStringLiteral("1,000.00");
        QTest::newRow("exact groups") << 100000000.0 << QStringLiteral("100,000,000.00");
        QTest::newRow("negative") << -1234.5 << QStringLiteral("-1,234.50");
        QTest::newRow("negative rounding to zero") << -0.001 << QStringLiteral("0.00");
    }
    void worth_format()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        // A locale with other separators must not leak into the figure.
        const QLocale previous;
        // The German default would group as "1.234,50"; both the free function and the tile's
        // label must still give "1,234.50".
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QString formatted = format_thousands(value);
        const QString label = SetsWidget(make_set(QStringLiteral("x"), std::nullopt), 0, value).worth_label()->text();
        // The default is restored before the QCOMPAREs, since a failing comparison returns from
        // the function and would leave German in place for later tests.
        QLocale::setDefault(previous);
        QCOMPARE(formatted, text);
        QCOMPARE(label, QStringLiteral("Worth: $") + text);
    }

    void shading_and_hover()
    {
        // A white, auto-filled host gives the tiles a known background to measure against.
        QWidget host;
        QPalette pal = host.palette();
        pal.setColor(QPalette::Window, Qt::white);
        host.setPalette(pal);
        host.setAutoFillBackground(true);
        host.resize(500, 200);
        const Set set = make_set(QStringLiteral("sv1"), std::nullopt);
        auto *plain = new SetsWidget(set, 0, 0.0, &host);
        // The trailing true makes this tile the alternate, shaded one.
        auto *shaded = new SetsWidget(set, 0, 0.0, &host, true);
        plain->setGeometry(0, 0, 500, 100);
        shaded->setGeometry(0, 100, 500, 100);
        // A corner in the margin, away from every child.
        auto corner = [&host](SetsWidget *tile) { return host.grab().toImage().pixel(tile->mapTo(&host, QPoint(3, 3))); };

        QVERIFY(near(corner(plain), qRgb(255, 255, 255)));
        QVERIFY(near(corner(shaded), qRgb(243, 243, 243))); // black at alpha 12 over white

        // Sending the event directly sets hovered without moving the real mouse.
        QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
        QApplication::sendEvent(shaded, &enter);
        QVERIFY(shaded->hovered());
        // Hovered, the corner reads about (30, 30, 30), far darker than the resting shade. Leaving
        // restores 243, and the plain tile stays white throughout.
        QVERIFY(near(corner(shaded), qRgb(30, 30, 30)));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(shaded, &leave);
        QVERIFY(!shaded->hovered());
        QVERIFY(near(corner(shaded), qRgb(243, 243, 243)));
        QVERIFY(near(corner(plain), qRgb(255, 255, 255)));
    }

    // The menu has one action, which emits set_update_prices with the tile's set and not
    // set_clicked. Only a left click emits set_clicked; a right click does not.
    void menu_and_click_signals()
    {
        SetsWidget tile(make_set(QStringLiteral("sv1"), std::nullopt), 0, 0.0);
        QSignalSpy updates(&tile, &SetsWidget::set_update_prices);
        QSignalSpy clicks(&tile, &SetsWidget::set_clicked);

        // Built with a null parent, so unique_ptr owns and deletes the menu.
        std::unique_ptr<QMenu> menu(tile.build_context_menu(nullptr));
        const QList<QAction *> actions = menu->actions();
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions.first()->text(), QStringLiteral("Update prices for this set\u2026"));
        actions.first()->trigger();
        QCOMPARE(updates.count(), 1);
        QCOMPARE(updates.first().first().value<Set>().set_id, QStringLiteral("sv1"));
        QCOMPARE(clicks.count(), 0);

        QTest::mouseClick(&tile, Qt::RightButton, {}, QPoint(5, 5));
        QCOMPARE(clicks.count(), 0);
        QTest::mouseClick(&tile, Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(clicks.count(), 1);
        QCOMPARE(clicks.first().first().value<Set>().set_id, QStringLiteral("sv1"));
    }

    void page_lists_sets_newest_first()
    {
        Fixture f;
        MainWindow &w = *f.window;
        // Ordered by release date descending: sv2 (2023-06-09), sv1 (2023-03-31), old
        // (1999-01-09).
        QCOMPARE(f.tile_names(), (QStringList{"Set sv2", "Set sv1", "Set old"}));
        QList<bool> alternate;
        QStringList figures;
        for (SetsWidget *tile : ui::sets_page(w)->tiles()) {
            alternate << tile->alternate();
            figures << tile->owned_label()->text() + QStringLiteral(" | ") + tile->worth_label()->text();
        }
        // Shading alternates by position, starting unshaded.
        QCOMPARE(alternate, (QList<bool>{false, true, false}));
        QCOMPARE(figures, (QStringList{"2 / 3 owned | Worth: $2,000.50", "1 / 3 owned | Worth: $20.00",
                                       "0 / 102 owned | Worth: $0.00"}));
        QVBoxLayout *layout = ui::sets_page(w)->tiles_layout();
        // The layout ends with a spacer item after the tiles.
        QVERIFY(layout->itemAt(layout->count() - 1)->spacerItem());
        // Loading must not leave the session inside a transaction.
        QVERIFY(!f.session().in_transaction());
    }

    void page_reloads_on_sort_change_while_current()
    {
        Fixture f;
        MainWindow &w = *f.window;
        {
            // A second connection adds sv3 and commits, so the window learns of it only by
            // reloading.
            Database db(f.url);
            Set newest = make_set(QStringLiteral("sv3"), QDate(2023, 8, 11));
            insert_set(db, newest);
            db.commit();
        }
        // Another tab is current: the Sets tab keeps what it showed.
        ui::sort_combo(w)->setCurrentIndex(ui::sort_combo(w)->findData(QStringLiteral("alpha")));
        QCOMPARE(f.tile_names(), (QStringList{"Set sv2", "Set sv1", "Set old"}));

        // A QPointer to the first tile shows whether the old tiles are deleted once deferred
        // deletions are flushed.
        const QPointer<SetsWidget> old_tile = ui::sets_page(w)->tiles().first();
        ui::tabs(w)->setCurrentWidget(ui::sets_page(w));
        ui::sort_combo(w)->setCurrentIndex(ui::sort_combo(w)->findData(QStringLiteral("card_number")));
        // With the Sets tab current, the sort change reloads the page, and sv3 heads the list,
        // still newest first.
        QCOMPARE(f.tile_names(), (QStringList{"Set sv3", "Set sv2", "Set sv1", "Set old"}));
        QList<bool> alternate;
        for (SetsWidget *tile : ui::sets_page(w)->tiles())
            alternate << tile->alternate();
        // Shading is worked out again across the four tiles.
        QCOMPARE(alternate, (QList<bool>{false, true, false, true}));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(old_tile.isNull());
    }

    // Renaming the sets table makes the next load_sets query fail. The page keeps the very same
    // tile pointers and leaves no transaction open.
    void failed_load_keeps_tiles()
    {
        Fixture f;
        MainWindow &w = *f.window;
        const QList<SetsWidget *> before = ui::sets_page(w)->tiles();
        {
            Database db(f.url);
            db.exec(QStringLiteral("ALTER TABLE sets RENAME TO sets_moved"));
            db.commit();
        }
        ui::sets_page(w)->load_sets();
        QCOMPARE(ui::sets_page(w)->tiles(), before);
        QVERIFY(!f.session().in_transaction());
    }

    void clicking_a_set_opens_its_cards()
    {
        Fixture f;
        MainWindow &w = *f.window;
        ui::tabs(w)->setCurrentWidget(ui::sets_page(w));
        // Index 1 is sv1 in newest-first order.
        SetsWidget *sv1 = ui::sets_page(w)->tiles().at(1);
        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        QTest::mouseClick(sv1, Qt::LeftButton, {}, QPoint(5, 5));

        QCOMPARE(ui::tabs(w)->currentWidget(), ui::cards_page(w));
        QCOMPARE(loads.count(), 1); // the tab switch did not load it again
        // The filter holds "?sv1" while the visible set search box stays empty. page_size becomes
        // the set's 3 cards, so all fit on one page.
        QCOMPARE(w.card_lists().filter.set_term, QStringLiteral("?sv1"));
        QVERIFY(ui::search_set_edit(w)->text().isEmpty());
        QCOMPARE(w.card_lists().page_size, 3);
        QCOMPARE(w.card_lists().all_list().total_cards, 3);
        QCOMPARE(f.all_card_ids(), (QStringList{"sv1-1", "sv1-8", "sv1-9"}));
    }

    void set_without_cards_then_later_loads()
    {
        Fixture f;
        MainWindow &w = *f.window;
        QSignalSpy loads(&w, &MainWindow::card_list_loaded);
        // A set with no cards gives page_size 1 rather than 0 and an empty first page. The Cards
        // tab is marked loaded and one load is signalled.
        w.card_lists().show_cards_for_set(QStringLiteral("old"));
        QCOMPARE(w.card_lists().page_size, 1);
        QCOMPARE(w.card_lists().all_list().total_cards, 0);
        QCOMPARE(w.card_lists().all_list().current_page, 0);
        QCOMPARE(w.card_lists().all_model().rowCount(), 0);
        QCOMPARE(ui::tabs(w)->currentWidget(), ui::cards_page(w));
        QVERIFY(w.card_lists().cards_tab_loaded);
        QCOMPARE(loads.count(), 1);

        // A second set replaces the first filter, and the page size follows sv2's 2 cards.
        w.card_lists().show_cards_for_set(QStringLiteral("sv2"));
        QCOMPARE(w.card_lists().page_size, 2);
        QCOMPARE(f.all_card_ids(), (QStringList{"sv2-1", "sv2-2"}));

        // A search reads the boxes again, so the set filter is gone.
        w.card_lists().search_cards();
        QVERIFY(w.card_lists().filter.set_term.isEmpty());
        // After a plain search the page size returns to 25. The 5 cards are sv1's 3 plus sv2's 2,
        // since old has none.
        QCOMPARE(w.card_lists().page_size, 25);
        QCOMPARE(w.card_lists().all_list().total_cards, 5);
        QCOMPARE(f.all_card_ids().size(), 5);
    }
};

QTEST_MAIN(TestSetsPage)
#include "test_sets_page.moc"
