// The buy/sell list view: painted lines, the live controls on the row the
// user is at, the line menu and what screen readers hear.
#include "ui/models/buy_sell_model.h"
#include "ui/widgets/buy_sell_line_delegate.h"
#include "ui/widgets/buy_sell_list_view.h"

#include <QAccessible>
#include <QApplication>
#include <QAction>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace torva;

Q_DECLARE_METATYPE(std::optional<int>)

namespace {

// Every card built here shares the id "card-1" and the set "sv1", and has quantity 1; the default
// number "25" is why the expected labels and names read "#25".
Card make_card(const QString &name, const QString &number = QStringLiteral("25"))
{
    Card c;
    c.id = QStringLiteral("card-1");
    c.name = name;
    c.set_id = QStringLiteral("sv1");
    c.card_number = number;
    c.quantity = 1;
    return c;
}

// Wraps a card in a line at the given base price; the suffix is the grade or variant text that the
// tests expect after the name. Quantity and condition are left to the line's defaults, which the
// tests expect to show as 1 and NM.
BuySellLine card_line(const Card &card, double price, const QString &suffix = QString(),
                      LineKind kind = LineKind::Raw)
{
    BuySellLine l;
    l.card_id = card.id;
    l.card = card;
    l.kind = kind;
    l.base_price = price;
    l.label_suffix = suffix;
    return l;
}

// A Custom line has no card: its name lives in variant_name, and it is the only name the screen
// reader gets for it.
BuySellLine custom_line(const QString &name, double price)
{
    BuySellLine l;
    l.kind = LineKind::Custom;
    l.variant_name = name;
    l.base_price = price;
    return l;
}

// A list view on a model, as the panel shows it.
struct List {
    BuySellModel model;
    // The delegate is declared after the model because it takes the model by reference. Members
    // are built in declaration order and destroyed in reverse, so the view and the delegate go
    // before the model they use.
    BuySellLineDelegate delegate{model};
    BuySellListView view;
    // The spy exists from construction, so its count includes every change made through the menu,
    // and none is missed before a test starts counting.
    QSignalSpy changed{&model, &QAbstractItemModel::dataChanged};

    // set_lines hooks the view to both the model and the delegate. The fixed 360 by 300 size gives
    // the rows a known width for the geometry checks.
    List()
    {
        view.set_lines(&model, &delegate);
        view.resize(360, 300);
    }
    // The window has to be exposed before the live controls or the accessibility children are
    // checked.
    void show()
    {
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
    }
    // Null when the row has no live controls, or when its index widget is not a BuySellLineEditor.
    BuySellLineEditor *editor(int row) const
    {
        return qobject_cast<BuySellLineEditor *>(view.indexWidget(model.index(row)));
    }
    // This counts every editor under the viewport, not just the one on a given row. Tests compare
    // it with QTRY_COMPARE, which lets pending events run until the count settles.
    QList<BuySellLineEditor *> editors() const
    {
        return view.viewport()->findChildren<BuySellLineEditor *>();
    }
};

// Matches the whole text exactly and returns the first hit, or null when no action matches.
QAction *menu_action(QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

// Builds the row's line menu with the delegate's ask_int, so a test that replaced ask_int also
// answers the Custom box. If the text is missing, the test fails with that text as its message and
// nothing is triggered.
void trigger(List &list, int row, const QString &text)
{
    // The unique_ptr deletes the menu when the helper returns, after the action has run.
    std::unique_ptr<QMenu> menu(build_line_menu(list.model, list.model.index(row), list.delegate.ask_int, nullptr));
    QAction *action = menu_action(menu.get(), text);
    QVERIFY2(action, qPrintable(text));
    action->trigger();
}

} // namespace

// Each slot builds its own List, so no model, view or spy state carries over from one slot to the
// next.
class TestBuySellLine : public QObject {
    Q_OBJECT
private slots:
    // Pins the names and view settings. With DropOnly and CopyAction, the list takes drops but
    // never starts a drag, and the source keeps what was dragged.
    void view_names_and_drops()
    {
        List list;
        QCOMPARE(list.view.objectName(), QStringLiteral("buySellList"));
        QCOMPARE(list.view.accessibleName(), QStringLiteral("Buy / Sell list"));
        QCOMPARE(list.view.dragDropMode(), QAbstractItemView::DropOnly);
        QCOMPARE(list.view.defaultDropAction(), Qt::CopyAction);
        QCOMPARE(list.view.verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
        QCOMPARE(list.view.model(), &list.model);
    }

    // With an empty ask_int, the test checks the full order: two quantity actions, a separator,
    // Bulk Rate, Custom, then the six condition texts in the same order that the model test
    // expects from deal_conditions.
    void menu_order()
    {
        List list;
        list.model.add_line(card_line(make_card(QStringLiteral("Pikachu")), 1.0));
        std::unique_ptr<QMenu> menu(build_line_menu(list.model, list.model.index(0), {}, nullptr));
        QStringList texts;
        for (QAction *a : menu->actions())
            texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
        QCOMPARE(texts, (QStringList{"Increase quantity", "Decrease quantity", "-", "Bulk Rate", "Custom", "NM 100%",
                                     "LP 95%", "MP 85%", "HP 65%", "DMG 40%", "P 20%"}));
        QCOMPARE(menu->accessibleName(), QStringLiteral("Options for Pikachu #25"));
    }

    // Worked number: a base of 10.0 at LP 0.95 with quantity 2 gives 10 × 0.95 × 2 = 19.00. That
    // total ends the label, and the info text reads "| 2 | LP".
    void menu_changes_the_model()
    {
        List list;
        list.model.add_line(card_line(make_card(QStringLiteral("Pikachu")), 10.0));
        list.model.add_line(card_line(make_card(QStringLiteral("Mew")), 3.0));
        trigger(list, 0, QStringLiteral("LP 95%"));
        trigger(list, 0, QStringLiteral("Increase quantity"));
        const BuySellLine &line = list.model.line_at(0);
        QCOMPARE(line.quantity, 2);
        QCOMPARE(line.condition_label, QStringLiteral("LP"));
        QCOMPARE(line.condition_multiplier, 0.95);
        QCOMPARE(line_info(line), QStringLiteral("| 2 | LP"));
        QVERIFY(line_label(line).endsWith(QStringLiteral("  $19.00")));
        QVERIFY(qFuzzyCompare(line.total_price(), 19.0));
        // One dataChanged per triggered action, and both fall on row 0.
        QCOMPARE(list.changed.size(), 2);
        QCOMPARE(list.model.line_at(1).quantity, 1); // the other line is untouched

        // Mew has a plain name; only the new Bulk label is checked here, and the price rules are
        // left to the model test.
        trigger(list, 1, QStringLiteral("Bulk Rate"));
        QCOMPARE(list.model.line_at(1).condition_label, QStringLiteral("Bulk"));
    }

    // The quantity never drops below 1. A decrease at 1 changes nothing and sends no dataChanged,
    // while 1→2→3→2 sends three.
    void decrease_stops_at_one()
    {
        List list;
        list.model.add_line(card_line(make_card(QStringLiteral("Pikachu")), 2.0));
        trigger(list, 0, QStringLiteral("Decrease quantity"));
        QCOMPARE(list.model.line_at(0).quantity, 1);
        QCOMPARE(list.changed.size(), 0); // no change, no recalculation

        trigger(list, 0, QStringLiteral("Increase quantity"));
        trigger(list, 0, QStringLiteral("Increase quantity"));
        trigger(list, 0, QStringLiteral("Decrease quantity"));
        QCOMPARE(list.model.line_at(0).quantity, 2);
        QCOMPARE(list.changed.size(), 3);
    }

    // The preset is the integer the box opens with. 12.50 and 12.99 both open at 12, so the price
    // is cut rather than rounded, but 69.9999999999 opens at 70. An answer replaces the base price
    // and sends one change; an empty answer, standing for a cancelled box, leaves the price as it
    // was and sends nothing.
    void custom_price_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<std::optional<int>>("answer");
        QTest::addColumn<int>("preset");
        QTest::addColumn<double>("expected");
        QTest::addColumn<int>("changes");
        QTest::newRow("ok") << 12.50 << std::optional<int>(12) << 12 << 12.0 << 1;
        QTest::newRow("other value") << 12.50 << std::optional<int>(40) << 12 << 40.0 << 1;
        QTest::newRow("cancel keeps") << 12.50 << std::optional<int>() << 12 << 12.50 << 0;
        QTest::newRow("cut, not rounded") << 12.99 << std::optional<int>() << 12 << 12.99 << 0;
        QTest::newRow("binary noise presets the dollar") << 69.9999999999 << std::optional<int>() << 70
                                                         << 69.9999999999 << 0;
    }
    // ask_int is replaced by a lambda that records all five arguments as text and returns the
    // row's answer. The box's wording and limits are therefore checked as well as the result.
    void custom_price()
    {
        QFETCH(double, start);
        QFETCH(std::optional<int>, answer);
        QFETCH(int, preset);
        QFETCH(double, expected);
        QFETCH(int, changes);
        List list;
        list.model.add_line(card_line(make_card(QStringLiteral("Pikachu")), start));
        QStringList asked;
        list.delegate.ask_int = [&](const QString &title, const QString &text, int value, int minimum, int maximum) {
            asked << title << text << QString::number(value) << QString::number(minimum) << QString::number(maximum);
            return answer;
        };
        trigger(list, 0, QStringLiteral("Custom"));
        // The box title, the prompt, the preset, and the range 0 to 999999.
        QCOMPARE(asked, (QStringList{"Select Value", "Enter an integer:", QString::number(preset), "0", "999999"}));
        QCOMPARE(list.model.line_at(0).base_price, expected);
        QCOMPARE(list.changed.size(), changes);
    }

    // The box removes the only line before it answers 9. The test passes only if triggering Custom
    // then neither fails nor brings a line back.
    void custom_price_of_a_line_removed_meanwhile()
    {
        List list;
        list.model.add_line(card_line(make_card(QStringLiteral("Pikachu")), 5.0));
        // The line goes while the box is open; the answer changes nothing.
        list.delegate.ask_int = [&](const QString &, const QString &, int, int, int) {
            list.model.remove(0);
            return std::optional<int>(9);
        };
        trigger(list, 0, QStringLiteral("Custom"));
        QCOMPARE(list.model.rowCount(), 0);
    }

    // Three equal-priced lines are shown. At most one BuySellLineEditor exists, and editor_row()
    // names the row that holds it.
    void live_controls_only_where_the_user_is()
    {
        List list;
        for (const QString &name : {QStringLiteral("Pikachu"), QStringLiteral("Mew"), QStringLiteral("Eevee")})
            list.model.add_line(card_line(make_card(name), 1.0));
        list.show();
        // At most the focused row has controls.
        QVERIFY(list.editors().size() <= 1);
        // Both sides are -1 when no row is current.
        QCOMPARE(list.view.editor_row(), list.view.currentIndex().row());

        // The row the user moves to gets the controls; the row before loses them.
        list.view.setCurrentIndex(list.model.index(1));
        QCOMPARE(list.view.editor_row(), 1);
        QVERIFY(list.editor(1));
        // show_editor moves the controls to row 2. The old editor may still exist until events
        // run, hence the QTRY_COMPARE below.
        list.view.show_editor(list.model.index(2));
        QTRY_COMPARE(list.editors().size(), 1);
        QVERIFY(list.editor(2));
        QVERIFY(!list.editor(1));

        // The controls sit where the row paints its buttons.
        BuySellLineEditor *editor = list.editor(2);
        const QRect row = list.view.visualRect(list.model.index(2));
        // line_geometry is the layout the row is painted with. The editor's buttons, moved from
        // editor coordinates into viewport coordinates by the editor's position, must land exactly
        // on the painted rects.
        const LineGeometry g = line_geometry(row, &list.view, line_info(list.model.line_at(2)));
        QCOMPARE(editor->options_button()->geometry().translated(editor->pos()), g.options);
        QCOMPARE(editor->remove_button()->geometry().translated(editor->pos()), g.remove);
        QCOMPARE(editor->remove_button()->size(), QSize(22, 22));
        QCOMPARE(editor->options_button()->text(), QStringLiteral("Opt"));
        QCOMPARE(editor->remove_button()->accessibleName(), QStringLiteral("Remove Eevee #25"));
        QCOMPARE(editor->options_button()->accessibleName(), QStringLiteral("Options for Eevee #25"));
    }

    // Clicking remove on row 0 takes Pikachu out, and Mew moves up to row 0.
    void remove_button_removes_its_row()
    {
        List list;
        list.model.add_line(card_line(make_card(QStringLiteral("Pikachu")), 1.0));
        list.model.add_line(card_line(make_card(QStringLiteral("Mew")), 2.0));
        list.show();
        list.view.show_editor(list.model.index(0));
        BuySellLineEditor *editor = list.editor(0);
        QVERIFY(editor);
        QTest::mouseClick(editor->remove_button(), Qt::LeftButton);
        QCOMPARE(list.model.rowCount(), 1);
        QCOMPARE(list.model.line_at(0).card->name, QStringLiteral("Mew"));
        // The controls move to the row that has the focus now, and only there.
        QCOMPARE(list.view.editor_row(), list.view.currentIndex().row());
        // When no row is current after the removal, no editor may remain.
        QTRY_COMPARE(list.editors().size(), list.view.editor_row() >= 0 ? 1 : 0);
    }

    // Delete acts on the current row: with row 1 current, Mew goes and Pikachu stays.
    void delete_key_removes_the_current_row()
    {
        List list;
        list.model.add_line(card_line(make_card(QStringLiteral("Pikachu")), 1.0));
        list.model.add_line(card_line(make_card(QStringLiteral("Mew")), 2.0));
        list.show();
        list.view.setCurrentIndex(list.model.index(1));
        QTest::keyClick(&list.view, Qt::Key_Delete);
        QCOMPARE(list.model.rowCount(), 1);
        QCOMPARE(list.model.line_at(0).card->name, QStringLiteral("Pikachu"));
    }

    // Quantity 1000 makes the info text wider, yet the editor geometry must not move. After
    // replace, which resets the model, editor_row() is -1.
    void editor_follows_the_model()
    {
        List list;
        list.model.add_line(card_line(make_card(QStringLiteral("Pikachu")), 1.0));
        list.show();
        list.view.show_editor(list.model.index(0));
        BuySellLineEditor *editor = list.editor(0);
        QVERIFY(editor);
        const QRect before = editor->geometry();
        // A longer info text moves nothing of the controls: they keep to the right edge.
        list.model.set_quantity(0, 1000);
        QCOMPARE(editor->geometry(), before);
        list.model.replace({card_line(make_card(QStringLiteral("Mew")), 3.0)});
        QCOMPARE(list.view.editor_row(), -1);
    }

    // cut says whether the shown label differs from the full one. tail_whole says whether suffix
    // and money survive together; at 260 pixels only the money is expected to stay after the cut.
    void price_stays_visible_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<double>("price");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("cut");
        QTest::addColumn<bool>("tail_whole");
        QTest::newRow("fits") << "Pikachu" << "25" << "" << 10.0 << 500 << false << true;
        QTest::newRow("variant with a long One Piece number")
            << "Monkey.D.Luffy" << "OP01-001" << "(Variant: Alternate Art Manga)" << 1234.5 << 420 << true << true;
        QTest::newRow("graded line in a narrow dock")
            << "Charizard" << "4" << "(Psa: 10)" << 2500.0 << 320 << true << true;
        QTest::newRow("alt art of a long name") << "Charizard ex Special Illustration Rare" << "199"
                                                << "(Variant: Alt Art)" << 85.0 << 320 << true << true;
        QTest::newRow("too narrow for the variant: the money stays")
            << "Monkey.D.Luffy" << "OP01-001" << "(Variant: Alternate Art Manga)" << 1234.5 << 260 << true << false;
    }
    // Builds the geometry for a row of the given width at the view's row height, then elides the
    // label into the label rect with the line's tail.
    void price_stays_visible()
    {
        QFETCH(QString, name);
        QFETCH(QString, number);
        QFETCH(QString, suffix);
        QFETCH(double, price);
        QFETCH(int, width);
        QFETCH(bool, cut);
        QFETCH(bool, tail_whole);
        List list;
        list.model.add_line(card_line(make_card(name, number), price, suffix));
        const BuySellLine &line = list.model.line_at(0);
        const QRect row(0, 0, width, line_row_height(&list.view));
        const LineGeometry g = line_geometry(row, &list.view, line_info(line));

        // The name gives way; the rest of the line keeps its room, in order, inside the row.
        QVERIFY(g.label.right() < g.info.left());
        QVERIFY(g.info.right() < g.options.left());
        QVERIFY(g.options.right() < g.remove.left());
        for (const QRect &part : {g.info, g.options, g.remove})
            QVERIFY(row.contains(part));
        QCOMPARE(g.remove.size(), QSize(22, 22));

        const QFontMetrics metrics = list.view.fontMetrics();
        const QString tail = line_label_tail(line);
        const QString shown = torva::elide_keeping_tail(metrics, line_label(line), tail, g.label.width());
        // The grade or variant is kept with the price: it tells lines of one card apart.
        QString money = QStringLiteral("  ") + deal_money(price);
        if (!suffix.isEmpty())
            money.prepend(QLatin1Char(' ') + suffix);
        QCOMPARE(tail, money);
        // Without tail_whole, only the two spaces and the money must end the shown text.
        QVERIFY2(shown.endsWith(tail_whole ? money : QStringLiteral("  ") + deal_money(price)), qPrintable(shown));
        QCOMPARE(shown != line_label(line), cut);
        // Whatever is kept, the shown text never needs more pixels than the label rect.
        QVERIFY(metrics.horizontalAdvance(shown) <= g.label.width());
        // The whole label is the row's tooltip.
        QCOMPARE(list.model.data(list.model.index(0), Qt::ToolTipRole).toString(), line_label(line));
    }

    // The room column is a sample string whose pixel width sets the width, so the rows hold in any
    // font. A null expected means no exact text is fixed; only the checks on a cut text apply.
    void elide_keeping_tail_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tail");
        QTest::addColumn<QString>("room"); // drawn in the room this text takes
        QTest::addColumn<QString>("expected");
        // The mark that elide_keeping_tail puts where it cuts.
        const QString dots(QChar(0x2026));
        QTest::newRow("fits whole") << "Abc  $1.00" << "  $1.00" << "Abc  $1.00" << "Abc  $1.00";
        QTest::newRow("head gives way") << "Abcdefghijkl  $1.00" << "  $1.00" << "Abcd  $1.00"
                                        << QString();
        // Room for exactly the mark plus the tail gives the mark followed by the whole tail.
        QTest::newRow("room for the mark and the tail") << "Abcdefghijkl  $1.00" << "  $1.00" << dots + "  $1.00"
                                                        << dots + "  $1.00";
        QTest::newRow("room for the tail only") << "Abcdefghijkl  $1.00" << "  $1.00" << "  $1.00" << QString();
        // When the tail alone is wider than the room, what follows the mark must still be an end
        // piece of the text.
        QTest::newRow("tail too wide: its end stays") << "Abcdefghijkl (Psa: 10)  $1.00"
                                                      << " (Psa: 10)  $1.00" << "MMM  $1.00" << QString();
        // "zz" does not end the text, so it is not kept: the cut text ends at the mark.
        QTest::newRow("tail not at the end is not kept") << "Abcdefghijklmnop" << "zz" << "Abc" << QString();
    }
    // Measures room in the application font, elides, and checks the width first. Each row is then
    // held either to its exact text or to the checks on the cut.
    void elide_keeping_tail()
    {
        QFETCH(QString, text);
        QFETCH(QString, tail);
        QFETCH(QString, room);
        QFETCH(QString, expected);
        const QFontMetrics metrics(QApplication::font());
        const int width = metrics.horizontalAdvance(room);
        const QString shown = torva::elide_keeping_tail(metrics, text, tail, width);
        QVERIFY2(metrics.horizontalAdvance(shown) <= width, qPrintable(shown));
        if (!expected.isEmpty()) {
            QCOMPARE(shown, expected);
            return;
        }
        // Cut: the mark says so, and what follows it is the end of the text
        // (a tail that is not the text's end is cut like the rest).
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        // section(-1) takes what follows the last mark.
        const QString after = shown.section(QChar(0x2026), -1);
        if (text.endsWith(tail))
            QVERIFY2(!after.isEmpty() && text.endsWith(after), qPrintable(shown));
        else
            QVERIFY2(after.isEmpty(), qPrintable(shown));
    }

    // Renders each view off screen without showing it, onto a white image so that unpainted parts
    // compare equal. Equal lines must give equal pixels, and a price change must alter them.
    void painted_row_shows_the_line()
    {
        // Two views, one line each: the painted rows differ where the lines do.
        auto render = [](const BuySellLine &line) {
            List list;
            list.model.add_line(line);
            list.view.resize(360, 60);
            QImage image(list.view.size(), QImage::Format_ARGB32);
            image.fill(Qt::white);
            list.view.render(&image);
            return image;
        };
        const Card pika = make_card(QStringLiteral("Pikachu"));
        const QImage one = render(card_line(pika, 1.0));
        const QImage same = render(card_line(pika, 1.0));
        const QImage other = render(card_line(pika, 2.0));
        QCOMPARE(one, same);
        QVERIFY(one != other);
    }

    // A screen reader reaches the view's items: each line is a named child
    // of the list, lines of one card told apart by their grade or variant.
    void lines_are_named_children_of_the_list()
    {
        List list;
        const Card pika = make_card(QStringLiteral("Pikachu"));
        list.model.add_line(card_line(pika, 10.0));
        // The same card three times, as a raw line, a variant line and a graded line; only the
        // suffix tells their names apart.
        list.model.add_line(card_line(pika, 30.0, QStringLiteral("(Variant: Alt Art)"), LineKind::Variant));
        BuySellLine graded = card_line(pika, 250.0, QStringLiteral("(Psa: 10)"), LineKind::Psa);
        graded.psa_grade = 10;
        list.model.add_line(graded);
        // A custom line is named by its name alone, with no "#".
        list.model.add_line(custom_line(QStringLiteral("Sleeves"), 5.0));
        list.show();

        // The view's interface has one child per row.
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&list.view);
        QVERIFY(iface);
        QCOMPARE(iface->childCount(), 4);
        QStringList names;
        for (int i = 0; i < iface->childCount(); ++i)
            names << iface->child(i)->text(QAccessible::Name);
        QCOMPARE(names, (QStringList{"Pikachu #25", "Pikachu #25 (Variant: Alt Art)", "Pikachu #25 (Psa: 10)",
                                     "Sleeves"}));
        // The description gives quantity, condition, unit price after the factor, and the line
        // total.
        QCOMPARE(iface->child(2)->text(QAccessible::Description),
                 QStringLiteral("Quantity 1, NM, $250.00 each, line $250.00"));
        // A change of the line reaches its item.
        list.model.set_quantity(2, 2);
        // Worked number: 250.00 × 2 = 500.00. The child's text is read again and shows the new
        // value.
        QCOMPARE(iface->child(2)->text(QAccessible::Description),
                 QStringLiteral("Quantity 2, NM, $250.00 each, line $500.00"));
    }
};

// Creates the application object the widgets need and runs every private slot, each _data slot
// before its test.
QTEST_MAIN(TestBuySellLine)
#include "test_buy_sell_line.moc"
