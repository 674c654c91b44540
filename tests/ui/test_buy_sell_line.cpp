#include "ui/widgets/buy_sell_list_item_widget.h"
#include "ui/widgets/buy_sell_list_widget.h"
#include "ui/widgets/elided_label.h"

#include <QAccessible>

#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace torva;

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<int>)

namespace {

Card make_card(const QString &name, const std::optional<QString> &set_id = QStringLiteral("sv1"),
               const std::optional<QString> &number = QStringLiteral("25"))
{
    Card c;
    c.id = QStringLiteral("card-1");
    c.name = name;
    c.set_id = set_id;
    c.card_number = number;
    c.quantity = 1;
    c.current_value = 3.0;
    return c;
}

// A list holding lines, counting recalculations and removals.
struct Lines {
    QListWidget list;
    int recalcs = 0;
    int removals = 0;

    BuySellListItemWidget *add(std::optional<Card> card, const LineOptions &options = {})
    {
        auto *item = new QListWidgetItem;
        auto *line = new BuySellListItemWidget(
            std::move(card), item, [this] { ++removals; }, [this] { ++recalcs; }, options);
        list.addItem(item);
        list.setItemWidget(item, line);
        return line;
    }
};

LineOptions priced(double price)
{
    LineOptions o;
    o.base_price = price;
    return o;
}

QAction *menu_action(QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

void trigger(BuySellListItemWidget *line, const QString &text)
{
    std::unique_ptr<QMenu> menu(line->build_menu(nullptr));
    QAction *action = menu_action(menu.get(), text);
    QVERIFY2(action, qPrintable(text));
    action->trigger();
}

// The item's roles mirror the widget's state.
void check_roles(const BuySellListItemWidget *line)
{
    const QListWidgetItem *it = line->list_item;
    QCOMPARE(it->data(bs_role::ConditionMultiplier).toDouble(), line->condition_multiplier);
    QCOMPARE(it->data(bs_role::ConditionLabel).toString(), line->condition_label);
    QCOMPARE(it->data(bs_role::LineKind).toString(), to_string(line->line_kind));
    QCOMPARE(it->data(bs_role::PsaGrade).isValid(), line->psa_grade.has_value());
    if (line->psa_grade)
        QCOMPARE(it->data(bs_role::PsaGrade).toInt(), *line->psa_grade);
    QCOMPARE(it->data(bs_role::VariantName).isValid(), line->variant_name.has_value());
    if (line->variant_name)
        QCOMPARE(it->data(bs_role::VariantName).toString(), *line->variant_name);
    QCOMPARE(it->data(bs_role::BasePrice).toDouble(), line->base_price);
    QCOMPARE(it->data(bs_role::PriceSource).toString(), line->price_source_label);
    QCOMPARE(it->data(bs_role::Quantity).toInt(), line->quantity);
}

} // namespace

class TestBuySellLine : public QObject {
    Q_OBJECT
private slots:
    void conditions_table()
    {
        QStringList menu_texts, labels;
        QList<double> factors;
        for (const Condition &c : conditions()) {
            menu_texts << c.menu_text;
            labels << c.label;
            factors << c.multiplier;
        }
        QCOMPARE(menu_texts, (QStringList{"NM 100%", "LP 95%", "MP 85%", "HP 65%", "DMG 40%", "P 20%"}));
        QCOMPARE(labels, (QStringList{"NM", "LP", "MP", "HP", "DMG", "P"}));
        QCOMPARE(factors, (QList<double>{1.0, 0.95, 0.85, 0.65, 0.4, 0.2}));
    }

    void main_label_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<std::optional<QString>>("number");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("expected");
        const std::optional<QString> n25 = QStringLiteral("25");
        QTest::newRow("plain: empty tag, leading space") << "Pikachu" << n25 << "" << " Pikachu #25  $10.00";
        QTest::newRow("reverse") << "Pikachu [Reverse]" << n25 << "" << "[R] Pikachu #25  $10.00";
        QTest::newRow("poke ball") << "Pikachu [Poke Ball]" << n25 << "" << "[PB] Pikachu #25  $10.00";
        QTest::newRow("master ball") << "Pikachu [Master Ball]" << n25 << "" << "[MB] Pikachu #25  $10.00";
        QTest::newRow("long name whole") << "Charizard ex Special" << n25 << "" << " Charizard ex Special #25  $10.00";
        QTest::newRow("tag removed, name whole")
            << "Blastoise Stamped [Reverse]" << n25 << "" << "[R] Blastoise Stamped #25  $10.00";
        QTest::newRow("tag only at the end") << "[Reverse] Holo" << n25 << "" << " [Reverse] Holo #25  $10.00";
        QTest::newRow("suffix") << "Pikachu" << n25 << "(Psa: 10)" << " Pikachu #25 (Psa: 10)  $10.00";
        QTest::newRow("no number") << "Pikachu" << std::optional<QString>() << "" << " Pikachu #  $10.00";
    }
    void main_label()
    {
        QFETCH(QString, name);
        QFETCH(std::optional<QString>, number);
        QFETCH(QString, suffix);
        QFETCH(QString, expected);
        Lines lines;
        LineOptions o = priced(10.0);
        o.label_suffix = suffix;
        auto *line = lines.add(make_card(name, QStringLiteral("sv1"), number), o);
        QCOMPARE(line->main_label()->text(), expected);
        QCOMPARE(line->info_label()->text(), QStringLiteral("| 1 | NM"));
        QCOMPARE(lines.recalcs, 0); // building a line is no change
    }

    void custom_line_label_data()
    {
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("named") << std::optional<QString>(QStringLiteral("Sleeves")) << "Sleeves  $5.00";
        QTest::newRow("empty name") << std::optional<QString>(QString()) << "Custom item  $5.00";
        QTest::newRow("no name") << std::optional<QString>() << "Custom item  $5.00";
    }
    void custom_line_label()
    {
        QFETCH(std::optional<QString>, name);
        QFETCH(QString, expected);
        Lines lines;
        LineOptions o = priced(5.0);
        o.line_kind = LineKind::Custom;
        o.variant_name = name;
        auto *line = lines.add(std::nullopt, o);
        QCOMPARE(line->main_label()->text(), expected);
    }

    void new_line_state_and_roles()
    {
        Lines lines;
        LineOptions o = priced(250.0);
        o.line_kind = LineKind::Psa;
        o.psa_grade = 10;
        o.label_suffix = QStringLiteral("(Psa: 10)");
        o.price_source_label = QStringLiteral("Current");
        auto *line = lines.add(make_card(QStringLiteral("Mew")), o);
        QCOMPARE(line->quantity, 1);
        QCOMPARE(line->condition_label, QStringLiteral("NM"));
        QCOMPARE(line->condition_multiplier, 1.0);
        check_roles(line);
        QCOMPARE(line->list_item->data(bs_role::PsaGrade).toInt(), 10);
        QVERIFY(!line->list_item->data(bs_role::VariantName).isValid());

        // Without a price the line takes the card's current value, 0 when there is none.
        QCOMPARE(lines.add(make_card(QStringLiteral("Mew")))->base_price, 3.0);
        Card no_value = make_card(QStringLiteral("Mew"));
        no_value.current_value.reset();
        QCOMPARE(lines.add(no_value)->base_price, 0.0);
    }

    void condition_and_quantity()
    {
        Lines lines;
        auto *line = lines.add(make_card(QStringLiteral("Pikachu")), priced(10.0));
        trigger(line, QStringLiteral("LP 95%"));
        trigger(line, QStringLiteral("Increase quantity"));
        QCOMPARE(line->get_quantity(), 2);
        QCOMPARE(line->get_condition_label(), QStringLiteral("LP"));
        QCOMPARE(line->get_condition_multiplier(), 0.95);
        QCOMPARE(line->info_label()->text(), QStringLiteral("| 2 | LP"));
        QVERIFY(line->main_label()->text().endsWith(QStringLiteral("  $19.00")));
        QVERIFY(qFuzzyCompare(line->get_total_price(), 19.0));
        QCOMPARE(lines.recalcs, 2);
        check_roles(line);
    }

    void menu_order()
    {
        Lines lines;
        auto *line = lines.add(make_card(QStringLiteral("Pikachu")), priced(1.0));
        std::unique_ptr<QMenu> menu(line->build_menu(nullptr));
        QStringList texts;
        for (QAction *a : menu->actions())
            texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
        QCOMPARE(texts, (QStringList{"Increase quantity", "Decrease quantity", "-", "Bulk Rate", "Custom", "NM 100%",
                                     "LP 95%", "MP 85%", "HP 65%", "DMG 40%", "P 20%"}));
    }

    void decrease_stops_at_one()
    {
        Lines lines;
        auto *line = lines.add(make_card(QStringLiteral("Pikachu")), priced(2.0));
        trigger(line, QStringLiteral("Decrease quantity"));
        QCOMPARE(line->quantity, 1);
        QCOMPARE(lines.recalcs, 0);

        trigger(line, QStringLiteral("Increase quantity"));
        trigger(line, QStringLiteral("Increase quantity"));
        trigger(line, QStringLiteral("Decrease quantity"));
        QCOMPARE(line->quantity, 2);
        QCOMPARE(lines.recalcs, 3);
        check_roles(line);
    }

    void bulk_rate_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<std::optional<QString>>("set_id");
        QTest::addColumn<double>("start");
        QTest::addColumn<int>("times");
        QTest::addColumn<double>("expected");
        const auto en = std::optional<QString>(QStringLiteral("sv1"));
        const auto ja = std::optional<QString>(QStringLiteral("sv1_ja"));
        const auto ch = std::optional<QString>(QStringLiteral("s12_ch"));
        QTest::newRow("ex, English") << "Alakazam ex" << en << 5.0 << 1 << 0.20;
        QTest::newRow("EX") << "Mewtwo EX" << en << 5.0 << 1 << 0.20;
        QTest::newRow("space V") << "Arceus V" << en << 5.0 << 1 << 0.20;
        QTest::newRow("VSTAR keeps") << "Arceus VSTAR" << en << 5.0 << 1 << 5.0;
        QTest::newRow("reverse, English") << "Oddish [Reverse]" << en << 5.0 << 1 << 0.20;
        QTest::newRow("poke ball") << "Oddish [Poke Ball]" << en << 5.0 << 1 << 1.00;
        QTest::newRow("master ball") << "Oddish [Master Ball]" << en << 5.0 << 1 << 4.00;
        QTest::newRow("reverse, _ja halves") << "Oddish [Reverse]" << ja << 5.0 << 1 << 0.10;
        QTest::newRow("master ball, _ch halves") << "Oddish [Master Ball]" << ch << 5.0 << 1 << 2.00;
        QTest::newRow("plain name keeps") << "Pikachu" << en << 8.0 << 1 << 8.0;
        QTest::newRow("plain, _ja, twice halves twice") << "Pikachu" << ja << 8.0 << 2 << 2.0;
        QTest::newRow("no set counts English") << "Alakazam ex" << std::optional<QString>() << 5.0 << 1 << 0.20;
    }
    void bulk_rate()
    {
        QFETCH(QString, name);
        QFETCH(std::optional<QString>, set_id);
        QFETCH(double, start);
        QFETCH(int, times);
        QFETCH(double, expected);
        Lines lines;
        auto *line = lines.add(make_card(name, set_id), priced(start));
        trigger(line, QStringLiteral("MP 85%"));
        for (int i = 0; i < times; ++i)
            trigger(line, QStringLiteral("Bulk Rate"));
        QVERIFY2(qFuzzyCompare(line->base_price, expected), qPrintable(QString::number(line->base_price)));
        QCOMPARE(line->condition_label, QStringLiteral("Bulk"));
        QCOMPARE(line->condition_multiplier, 0.85); // the factor is kept
        QCOMPARE(line->info_label()->text(), QStringLiteral("| 1 | Bulk"));
        QCOMPARE(lines.recalcs, 1 + times);
        check_roles(line);
    }

    void bulk_rate_ignores_custom_line()
    {
        Lines lines;
        LineOptions o = priced(5.0);
        o.line_kind = LineKind::Custom;
        o.variant_name = QStringLiteral("Sleeves ex");
        auto *line = lines.add(std::nullopt, o);
        trigger(line, QStringLiteral("Bulk Rate"));
        QCOMPARE(line->base_price, 5.0);
        QCOMPARE(line->condition_label, QStringLiteral("NM"));
        QCOMPARE(lines.recalcs, 0);
    }

    void custom_price_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<std::optional<int>>("answer");
        QTest::addColumn<int>("preset");
        QTest::addColumn<double>("expected");
        QTest::addColumn<int>("recalcs");
        QTest::newRow("ok") << 12.50 << std::optional<int>(12) << 12 << 12.0 << 1;
        QTest::newRow("other value") << 12.50 << std::optional<int>(40) << 12 << 40.0 << 1;
        QTest::newRow("cancel keeps") << 12.50 << std::optional<int>() << 12 << 12.50 << 0;
        QTest::newRow("cut, not rounded") << 12.99 << std::optional<int>() << 12 << 12.99 << 0;
    }
    void custom_price()
    {
        QFETCH(double, start);
        QFETCH(std::optional<int>, answer);
        QFETCH(int, preset);
        QFETCH(double, expected);
        QFETCH(int, recalcs);
        Lines lines;
        auto *line = lines.add(make_card(QStringLiteral("Pikachu")), priced(start));
        QStringList asked;
        line->ask_int = [&](const QString &title, const QString &text, int value, int minimum, int maximum) {
            asked << title << text << QString::number(value) << QString::number(minimum) << QString::number(maximum);
            return answer;
        };
        trigger(line, QStringLiteral("Custom"));
        QCOMPARE(asked, (QStringList{"Select Value", "Enter an integer:", QString::number(preset), "0", "999999"}));
        QCOMPARE(line->base_price, expected);
        QCOMPARE(lines.recalcs, recalcs);
        check_roles(line);
    }

    void remove_button_calls_back()
    {
        Lines lines;
        auto *line = lines.add(make_card(QStringLiteral("Pikachu")), priced(1.0));
        QCOMPARE(line->remove_button()->size(), QSize(22, 22));
        QCOMPARE(line->options_button()->text(), QStringLiteral("Opt"));
        QTest::mouseClick(line->remove_button(), Qt::LeftButton);
        QCOMPARE(lines.removals, 1);
    }

    void price_stays_visible_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<double>("price");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("cut");
        QTest::newRow("fits") << "Pikachu" << "25" << "" << 10.0 << 500 << false;
        QTest::newRow("variant with a long One Piece number")
            << "Monkey.D.Luffy" << "OP01-001" << "(Variant: Alternate Art Manga)" << 1234.5 << 280 << true;
        QTest::newRow("graded line in a narrow dock") << "Charizard" << "4" << "(Psa: 10)" << 2500.0 << 240 << true;
        QTest::newRow("alt art of a long name") << "Charizard ex Special Illustration Rare" << "199"
                                                << "(Variant: Alt Art)" << 85.0 << 320 << true;
    }
    void price_stays_visible()
    {
        QFETCH(QString, name);
        QFETCH(QString, number);
        QFETCH(QString, suffix);
        QFETCH(double, price);
        QFETCH(int, width);
        QFETCH(bool, cut);
        LineOptions o = priced(price);
        o.label_suffix = suffix;
        BuySellListItemWidget line(make_card(name, QStringLiteral("op01"), number), nullptr, {}, {}, o);
        line.resize(width, line.sizeHint().height());
        line.show();
        QVERIFY(QTest::qWaitForWindowExposed(&line));

        auto *label = qobject_cast<ElidedLabel *>(line.main_label());
        QVERIFY(label);
        QString money = QStringLiteral("  ") + deal_money(price);
        // The grade or variant is kept with the price: it tells lines of one card apart.
        if (!suffix.isEmpty())
            money.prepend(QLatin1Char(' ') + suffix);
        QVERIFY(label->text().endsWith(money));
        const QString shown = label->displayed_text();
        QVERIFY2(shown.endsWith(money), qPrintable(shown));
        QCOMPARE(shown != label->text(), cut);
        QVERIFY(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width());
        // The name gives way; the rest of the line keeps its room.
        QVERIFY(label->geometry().right() < line.info_label()->geometry().left());
        for (const QWidget *w : {static_cast<QWidget *>(line.info_label()), static_cast<QWidget *>(line.options_button()),
                                 static_cast<QWidget *>(line.remove_button())}) {
            QVERIFY(line.rect().contains(w->geometry()));
            QCOMPARE(w->width(), std::clamp(w->sizeHint().width(), w->minimumWidth(), w->maximumWidth()));
        }
        QCOMPARE(label->toolTip(), label->text());
    }

    void accessible_names_data()
    {
        QTest::addColumn<QString>("name"); // empty: a custom line
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("title");
        QTest::newRow("card") << "Pikachu" << "" << "Pikachu #25";
        QTest::newRow("tagged card, whole name") << "Pikachu [Reverse]" << "" << "Pikachu [Reverse] #25";
        QTest::newRow("graded") << "Pikachu" << "(Psa: 10)" << "Pikachu #25 (Psa: 10)";
        QTest::newRow("custom") << "" << "" << "Sleeves";
    }
    void accessible_names()
    {
        QFETCH(QString, name);
        QFETCH(QString, suffix);
        QFETCH(QString, title);
        Lines lines;
        LineOptions o = priced(1.0);
        o.label_suffix = suffix;
        std::optional<Card> card;
        if (name.isEmpty()) {
            o.line_kind = LineKind::Custom;
            o.variant_name = QStringLiteral("Sleeves");
        } else {
            card = make_card(name);
        }
        auto *line = lines.add(card, o);
        QCOMPARE(line->accessibleName(), title);
        QCOMPARE(line->options_button()->accessibleName(), QStringLiteral("Options for ") + title);
        QCOMPARE(line->remove_button()->accessibleName(), QStringLiteral("Remove ") + title);
        const std::unique_ptr<QMenu> menu(line->build_menu(nullptr));
        QCOMPARE(menu->accessibleName(), QStringLiteral("Options for ") + title);
    }

    // A screen reader reaches the list's items, not the widgets drawn over
    // them: each line is a named child of the list, and lines of one card
    // are told apart by their grade or variant.
    void lines_are_named_children_of_the_list()
    {
        BuySellListWidget list(nullptr);
        const Card pika = make_card(QStringLiteral("Pikachu"));
        list.append_line(pika, pika.id, priced(10.0));
        LineOptions alt = priced(30.0);
        alt.line_kind = LineKind::Variant;
        alt.variant_name = QStringLiteral("Alt Art");
        alt.label_suffix = QStringLiteral("(Variant: Alt Art)");
        list.append_line(pika, pika.id, alt);
        LineOptions graded = priced(250.0);
        graded.line_kind = LineKind::Psa;
        graded.psa_grade = 10;
        graded.label_suffix = QStringLiteral("(Psa: 10)");
        auto *psa = list.append_line(pika, pika.id, graded);
        LineOptions custom = priced(5.0);
        custom.line_kind = LineKind::Custom;
        custom.variant_name = QStringLiteral("Sleeves");
        list.append_line(std::nullopt, QVariant(), custom);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));

        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&list);
        QVERIFY(iface);
        QCOMPARE(iface->childCount(), 4);
        QStringList names;
        for (int i = 0; i < iface->childCount(); ++i)
            names << iface->child(i)->text(QAccessible::Name);
        QCOMPARE(names, (QStringList{"Pikachu #25", "Pikachu #25 (Variant: Alt Art)", "Pikachu #25 (Psa: 10)",
                                     "Sleeves"}));
        QCOMPARE(iface->child(2)->text(QAccessible::Description), QStringLiteral("Quantity 1, NM, $250.00"));
        // A change on the line reaches its item.
        psa->set_quantity(2);
        QCOMPARE(iface->child(2)->text(QAccessible::Description), QStringLiteral("Quantity 2, NM, $500.00"));
    }

    void set_quantity_never_below_one()
    {
        Lines lines;
        auto *line = lines.add(make_card(QStringLiteral("Pikachu")), priced(2.0));
        line->set_quantity(3);
        QCOMPARE(line->info_label()->text(), QStringLiteral("| 3 | NM"));
        QVERIFY(line->main_label()->text().endsWith(QStringLiteral("$6.00")));
        check_roles(line);
        line->set_quantity(0);
        QCOMPARE(line->quantity, 1);
        QCOMPARE(lines.recalcs, 0);
    }
};

QTEST_MAIN(TestBuySellLine)
#include "test_buy_sell_line.moc"
