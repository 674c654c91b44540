/*
 * Tests BuySellModel, the row model behind the buy/sell list, together with the deal rules it
 * takes from deal_processing: condition labels and factors, deal rates, bulk-rate prices, totals,
 * and the texts each row gives to views and screen readers. Slots build either a bare model or a
 * Fixture, which adds three lines and spies on dataChanged, rowsInserted, rowsRemoved and
 * modelReset. Setters are expected to return whether they changed anything, and to emit
 * dataChanged for that one row only when they did. Each data-driven slot fetches the columns its
 * _data slot adds, in the same order.
 */
#include "services/deal_processing.h"
#include "ui/models/buy_sell_model.h"

#include <QSignalSpy>
#include <QTest>

using namespace torva;

// Lets the optional set id be a QTest column in bulk_rate_data; an empty optional stands for a
// card with no set.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The set id and number are optional so that rows can build a card with no set or no number. The
// defaults "sv1" and "25" give an English card shown as "#25".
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

// Custom lines carry their name in variant_name. An empty optional, like an empty name, is
// expected to read "Custom item".
BuySellLine custom_line(const std::optional<QString> &name, double price, int quantity = 1)
{
    BuySellLine l;
    l.kind = LineKind::Custom;
    l.variant_name = name;
    l.base_price = price;
    l.quantity = quantity;
    return l;
}

// A model of three lines, with spies on what it tells its views.
struct Fixture {
    BuySellModel model;
    // Spies are created after the model and before any line is added, so they see the setup too.
    QSignalSpy changed{&model, &QAbstractItemModel::dataChanged};
    QSignalSpy inserted{&model, &QAbstractItemModel::rowsInserted};
    QSignalSpy removed{&model, &QAbstractItemModel::rowsRemoved};
    QSignalSpy reset{&model, &QAbstractItemModel::modelReset};

    Fixture()
    {
        model.add_line(card_line(make_card(QStringLiteral("Pikachu")), 10.0));
        model.add_line(card_line(make_card(QStringLiteral("Alakazam ex")), 5.0));
        model.add_line(custom_line(QStringLiteral("Sleeves"), 2.5, 4));
        // Drops the three setup inserts from the insert spy only; the other spies keep whatever
        // setup caused. The rows are 0 Pikachu at 10.0, 1 Alakazam ex at 5.0, and 2 Sleeves at 2.5
        // × 4.
        inserted.clear();
    }

    // The rows the dataChanged signals named, in order.
    QList<int> changed_rows() const
    {
        QList<int> rows;
        // The first two arguments of each dataChanged are the top-left and bottom-right indexes. A
        // signal for row 1 alone adds [1].
        for (const QList<QVariant> &args : changed) {
            const auto top = args.at(0).value<QModelIndex>();
            const auto bottom = args.at(1).value<QModelIndex>();
            for (int r = top.row(); r <= bottom.row(); ++r)
                rows << r;
        }
        return rows;
    }
};

} // namespace

class TestBuySellModel : public QObject {
    Q_OBJECT
private slots:
    // Each condition's menu text is its label and its factor as a percent, and condition_factor
    // finds the same factor by label. The bulk label has no factor.
    void conditions_are_the_deal_rules()
    {
        QStringList menu_texts, labels;
        QList<double> factors;
        for (const DealCondition &c : deal_conditions()) {
            menu_texts << c.menu_text();
            labels << c.label;
            factors << c.factor;
            QCOMPARE(condition_factor(c.label), std::optional<double>(c.factor));
        }
        QCOMPARE(menu_texts, (QStringList{"NM 100%", "LP 95%", "MP 85%", "HP 65%", "DMG 40%", "P 20%"}));
        QCOMPARE(labels, (QStringList{"NM", "LP", "MP", "HP", "DMG", "P"}));
        QCOMPARE(factors, (QList<double>{1.0, 0.95, 0.85, 0.65, 0.4, 0.2}));
        QVERIFY(!condition_factor(QLatin1String(BULK_CONDITION)));
    }

    // The four rate labels and their factors: full 1.0, member 0.95, cash 0.6, credit 0.7.
    void deal_rates_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<double>("rate");
        QTest::newRow("full") << FULL_RATE << 1.0;
        QTest::newRow("member") << MEMBER_RATE << 0.95;
        QTest::newRow("cash") << CASH_RATE << 0.6;
        QTest::newRow("credit") << CREDIT_RATE << 0.7;
    }
    // Each rate label is known both by deal_rate and by known_deal_rate, which takes a C string,
    // and is never read as a custom amount.
    void deal_rates()
    {
        QFETCH(QString, label);
        QFETCH(double, rate);
        QCOMPARE(deal_rate(label), std::optional<double>(rate));
        QCOMPARE(known_deal_rate(label.toLatin1().constData()), rate);
        QVERIFY(!is_custom_amount_label(label));
    }

    // Two identical Pikachu lines stay two rows. add_line returns the new row, and the total is 10
    // + 10 = 20.
    void lines_of_one_card_are_never_merged()
    {
        BuySellModel model;
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        const Card pika = make_card(QStringLiteral("Pikachu"));
        QCOMPARE(model.add_line(card_line(pika, 10.0)), 0);
        QCOMPARE(model.add_line(card_line(pika, 10.0)), 1);
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(inserted.size(), 2);
        // rowsInserted carries parent, first and last, so at(1) is the first new row.
        QCOMPARE(inserted.at(1).at(1).toInt(), 1);
        QCOMPARE(model.total_cards(), 2);
        QCOMPARE(model.total_price(), 20.0);
        // A line never holds fewer than one copy.
        BuySellLine none = card_line(pika, 1.0);
        none.quantity = 0;
        // A line added with quantity 0 is expected to hold 1.
        model.add_line(none);
        QCOMPARE(model.line_at(2).quantity, 1);
    }

    // Every row acts on row 1, Alakazam ex at 5.0 and NM. "Mint" is unknown and is rejected.
    // "Bulk" is taken as a label but keeps factor 1.0. The bulk rate sets the price to 0.20, and
    // row 7 changes nothing.
    void setters_change_one_row_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("row");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("changes");
        QTest::addColumn<int>("quantity");
        QTest::addColumn<QString>("condition");
        QTest::addColumn<double>("factor");
        QTest::addColumn<double>("price");
        QTest::newRow("quantity up") << "quantity" << 1 << QVariant(3) << true << 3 << "NM" << 1.0 << 5.0;
        QTest::newRow("quantity same") << "quantity" << 1 << QVariant(1) << false << 1 << "NM" << 1.0 << 5.0;
        QTest::newRow("quantity 0 stays 1") << "quantity" << 1 << QVariant(0) << false << 1 << "NM" << 1.0 << 5.0;
        QTest::newRow("condition LP") << "condition" << 1 << QVariant("LP") << true << 1 << "LP" << 0.95 << 5.0;
        QTest::newRow("condition P") << "condition" << 1 << QVariant("P") << true << 1 << "P" << 0.2 << 5.0;
        QTest::newRow("condition same") << "condition" << 1 << QVariant("NM") << false << 1 << "NM" << 1.0 << 5.0;
        QTest::newRow("unknown condition") << "condition" << 1 << QVariant("Mint") << false << 1 << "NM" << 1.0
                                           << 5.0;
        QTest::newRow("bulk label keeps factor")
            << "condition" << 1 << QVariant("Bulk") << true << 1 << "Bulk" << 1.0 << 5.0;
        QTest::newRow("price") << "price" << 1 << QVariant(7.25) << true << 1 << "NM" << 1.0 << 7.25;
        QTest::newRow("price same") << "price" << 1 << QVariant(5.0) << false << 1 << "NM" << 1.0 << 5.0;
        QTest::newRow("bulk rate") << "bulk" << 1 << QVariant() << true << 1 << "Bulk" << 1.0 << 0.20;
        QTest::newRow("no such row") << "quantity" << 7 << QVariant(3) << false << 1 << "NM" << 1.0 << 5.0;
    }
    // The setter's return value must agree with whether a dataChanged named row 1.
    void setters_change_one_row()
    {
        QFETCH(QString, op);
        QFETCH(int, row);
        QFETCH(QVariant, value);
        QFETCH(bool, changes);
        QFETCH(int, quantity);
        QFETCH(QString, condition);
        QFETCH(double, factor);
        QFETCH(double, price);
        Fixture f;
        bool told = false;
        if (op == QLatin1String("quantity"))
            told = f.model.set_quantity(row, value.toInt());
        else if (op == QLatin1String("condition"))
            told = f.model.set_condition(row, value.toString());
        else if (op == QLatin1String("price"))
            told = f.model.set_base_price(row, value.toDouble());
        else
            told = f.model.apply_bulk_rate(row);
        QCOMPARE(told, changes);
        QCOMPARE(f.changed_rows(), changes ? QList<int>{1} : QList<int>{});
        const BuySellLine &line = f.model.line_at(1);
        QCOMPARE(line.quantity, quantity);
        QCOMPARE(line.condition_label, condition);
        QCOMPARE(line.condition_multiplier, factor);
        // The bulk price is computed, so the comparison allows float error.
        QVERIFY2(qFuzzyCompare(line.base_price, price), qPrintable(QString::number(line.base_price)));
        // The other lines are untouched.
        QCOMPARE(f.model.line_at(0).base_price, 10.0);
        QCOMPARE(f.model.line_at(2).quantity, 4);
    }

    // The rows expect these prices: names such as "Alakazam ex", "Mewtwo EX" and "Arceus V" drop
    // to 0.20, and "Arceus VSTAR" keeps its price. [Reverse] gives 0.20, [Poke Ball] 1.00 and
    // [Master Ball] 4.00. A set id ending _ja or _ch halves the result, so Master Ball in s12_ch
    // gives 2.00. A plain name keeps its price in English, but in _ja it halves each time: 8 → 4 →
    // 2. A missing set counts as English.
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
    // The line is set to MP first, so the test can see its factor 0.85 kept when the label becomes
    // Bulk. The spy starts afterwards, so it counts only the bulk applications, one signal each.
    void bulk_rate()
    {
        QFETCH(QString, name);
        QFETCH(std::optional<QString>, set_id);
        QFETCH(double, start);
        QFETCH(int, times);
        QFETCH(double, expected);
        BuySellModel model;
        model.add_line(card_line(make_card(name, set_id), start));
        QVERIFY(model.set_condition(0, QStringLiteral("MP")));
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        for (int i = 0; i < times; ++i)
            QVERIFY(model.apply_bulk_rate(0));
        const BuySellLine &line = model.line_at(0);
        QVERIFY2(qFuzzyCompare(line.base_price, expected), qPrintable(QString::number(line.base_price)));
        QCOMPARE(line.condition_label, QStringLiteral("Bulk"));
        QCOMPARE(line.condition_multiplier, 0.85); // the factor is kept
        QCOMPARE(line_info(line), QStringLiteral("| 1 | Bulk"));
        QCOMPARE(changed.size(), times);
    }

    // Custom lines are left out even when the name contains " ex": the call returns false, and
    // price, label and signals stay unchanged.
    void bulk_rate_leaves_custom_lines_alone()
    {
        BuySellModel model;
        model.add_line(custom_line(QStringLiteral("Sleeves ex"), 5.0));
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QVERIFY(!model.apply_bulk_rate(0));
        QCOMPARE(model.line_at(0).base_price, 5.0);
        QCOMPARE(model.line_at(0).condition_label, QStringLiteral("NM"));
        QCOMPARE(changed.size(), 0);
    }

    // The total is the sum of base × quantity × factor. Worked: 4.0 × 3 × 1.0 + 1.5 × 1 × 0.65 =
    // 12 + 0.975 = 12.975, and LP gives 10 × 2 × 0.95 = 19.0.
    void totals_data()
    {
        QTest::addColumn<QList<double>>("prices");
        QTest::addColumn<QList<int>>("quantities");
        QTest::addColumn<QStringList>("conditions");
        QTest::addColumn<double>("total");
        QTest::newRow("empty") << QList<double>{} << QList<int>{} << QStringList{} << 0.0;
        QTest::newRow("one line, two copies, LP") << QList<double>{10.0} << QList<int>{2} << QStringList{"LP"} << 19.0;
        QTest::newRow("three copies count as one card")
            << QList<double>{4.0, 1.5} << QList<int>{3, 1} << QStringList{"NM", "HP"} << 12.975;
        QTest::newRow("custom 5.00 x 3") << QList<double>{5.0} << QList<int>{3} << QStringList{"NM"} << 15.0;
    }
    // All lines are custom; each row's quantity and condition are set after it is added.
    void totals()
    {
        QFETCH(QList<double>, prices);
        QFETCH(QList<int>, quantities);
        QFETCH(QStringList, conditions);
        QFETCH(double, total);
        BuySellModel model;
        for (int i = 0; i < prices.size(); ++i) {
            const int row = model.add_line(custom_line(QStringLiteral("Item"), prices.at(i)));
            model.set_quantity(row, quantities.at(i));
            model.set_condition(row, conditions.at(i));
        }
        // Adding 1.0 to both sides keeps qFuzzyCompare usable for the empty case, whose total is
        // 0.
        QVERIFY2(qFuzzyCompare(1.0 + model.total_price(), 1.0 + total), qPrintable(QString::number(model.total_price())));
        // total_cards counts lines, not copies: the third row holds four copies but counts 2.
        QCOMPARE(model.total_cards(), int(prices.size()));
    }

    // An out-of-range remove returns false and sends no rowsRemoved. remove(0) shifts Alakazam ex
    // to row 0.
    void remove_clear_and_replace()
    {
        Fixture f;
        QVERIFY(!f.model.remove(3));
        QVERIFY(!f.model.remove(-1));
        QCOMPARE(f.removed.size(), 0);
        QVERIFY(f.model.remove(0));
        QCOMPARE(f.removed.size(), 1);
        QCOMPARE(f.model.rowCount(), 2);
        QCOMPARE(f.model.line_at(0).card->name, QStringLiteral("Alakazam ex"));

        QList<BuySellLine> held{custom_line(QStringLiteral("Binder"), 12.0, 2)};
        held.first().condition_label = QStringLiteral("HP");
        held.first().condition_multiplier = 0.65;
        // replace resets the model once and keeps the given factor: 12 × 2 × 0.65 = 15.6.
        f.model.replace(held);
        QCOMPARE(f.reset.size(), 1);
        QCOMPARE(f.model.rowCount(), 1);
        QCOMPARE(f.model.line_at(0).condition_multiplier, 0.65);
        QCOMPARE(f.model.total_price(), 12.0 * 2 * 0.65);

        // clear is a second reset, and it leaves a total of 0.
        f.model.clear();
        QCOMPARE(f.reset.size(), 2);
        QCOMPARE(f.model.rowCount(), 0);
        QCOMPARE(f.model.total_price(), 0.0);
    }

    // LineRole carries the whole line as a QVariant; row 3 is past the end and gives an invalid
    // QVariant.
    void line_role_is_the_line()
    {
        Fixture f;
        const QVariant v = f.model.data(f.model.index(2), BuySellModel::LineRole);
        QVERIFY(v.canConvert<BuySellLine>());
        const BuySellLine line = v.value<BuySellLine>();
        QCOMPARE(line.kind, LineKind::Custom);
        QCOMPARE(line.variant_name, std::optional<QString>(QStringLiteral("Sleeves")));
        QCOMPARE(line.quantity, 4);
        QVERIFY(!f.model.data(f.model.index(3), BuySellModel::LineRole).isValid());
    }

    // title is the name, " #" and the number, then the suffix. The label starts with a tag marker
    // ([R], [PB], [MB]) or a space, and custom lines start with neither; it ends with two spaces
    // and the line total. Worked: 12.5 × 0.95 = 11.875 shows as $11.88 each, and × 2 gives $23.75.
    // A tag only counts at the end of the name. With no number, the title drops "#" but the label
    // keeps it.
    void texts_data()
    {
        QTest::addColumn<BuySellLine>("line");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("label");
        const std::optional<QString> n25 = QStringLiteral("25");
        const Card pika = make_card(QStringLiteral("Pikachu"));
        QTest::newRow("card") << card_line(pika, 10.0) << "Pikachu #25"
                              << "Quantity 1, NM, $10.00 each, line $10.00"
                              << " Pikachu #25  $10.00";
        BuySellLine graded = card_line(make_card(QStringLiteral("Charizard ex")), 12.5, "(Psa: 10)", LineKind::Psa);
        graded.quantity = 2;
        graded.condition_label = QStringLiteral("LP");
        graded.condition_multiplier = 0.95;
        QTest::newRow("graded, two copies, LP") << graded << "Charizard ex #25 (Psa: 10)"
                                                << "Quantity 2, LP, $11.88 each, line $23.75"
                                                << " Charizard ex #25 (Psa: 10)  $23.75";
        QTest::newRow("variant") << card_line(pika, 30.0, "(Variant: Alt Art)", LineKind::Variant)
                                 << "Pikachu #25 (Variant: Alt Art)"
                                 << "Quantity 1, NM, $30.00 each, line $30.00"
                                 << " Pikachu #25 (Variant: Alt Art)  $30.00";
        QTest::newRow("tagged card, whole name for readers")
            << card_line(make_card(QStringLiteral("Pikachu [Reverse]")), 1.0) << "Pikachu [Reverse] #25"
            << "Quantity 1, NM, $1.00 each, line $1.00"
            << "[R] Pikachu #25  $1.00";
        QTest::newRow("poke ball") << card_line(make_card(QStringLiteral("Pikachu [Poke Ball]")), 1.0)
                                   << "Pikachu [Poke Ball] #25"
                                   << "Quantity 1, NM, $1.00 each, line $1.00"
                                   << "[PB] Pikachu #25  $1.00";
        QTest::newRow("master ball, tag removed, name whole")
            << card_line(make_card(QStringLiteral("Blastoise Stamped [Master Ball]")), 1.0)
            << "Blastoise Stamped [Master Ball] #25"
            << "Quantity 1, NM, $1.00 each, line $1.00"
            << "[MB] Blastoise Stamped #25  $1.00";
        QTest::newRow("tag only at the end") << card_line(make_card(QStringLiteral("[Reverse] Holo")), 1.0)
                                             << "[Reverse] Holo #25"
                                             << "Quantity 1, NM, $1.00 each, line $1.00"
                                             << " [Reverse] Holo #25  $1.00";
        QTest::newRow("no number") << card_line(make_card(QStringLiteral("Pikachu"), QStringLiteral("sv1"),
                                                          std::nullopt),
                                                1.0)
                                   << "Pikachu"
                                   << "Quantity 1, NM, $1.00 each, line $1.00"
                                   << " Pikachu #  $1.00";
        QTest::newRow("custom") << custom_line(QStringLiteral("Sleeves"), 5.0, 3) << "Sleeves"
                                << "Quantity 3, NM, $5.00 each, line $15.00"
                                << "Sleeves  $15.00";
        QTest::newRow("custom, empty name") << custom_line(QString(), 5.0) << "Custom item"
                                            << "Quantity 1, NM, $5.00 each, line $5.00"
                                            << "Custom item  $5.00";
        QTest::newRow("custom, no name") << custom_line(std::nullopt, 5.0) << "Custom item"
                                         << "Quantity 1, NM, $5.00 each, line $5.00"
                                         << "Custom item  $5.00";
    }
    // Display and accessible text share the title. The label must also end with its own tail, and
    // info reads "| quantity | condition".
    void texts()
    {
        QFETCH(BuySellLine, line);
        QFETCH(QString, title);
        QFETCH(QString, description);
        QFETCH(QString, label);
        BuySellModel model;
        model.add_line(line);
        const QModelIndex i = model.index(0);
        QCOMPARE(model.data(i, Qt::DisplayRole).toString(), title);
        QCOMPARE(model.data(i, Qt::AccessibleTextRole).toString(), title);
        QCOMPARE(model.data(i, Qt::AccessibleDescriptionRole).toString(), description);
        QCOMPARE(line_label(model.line_at(0)), label);
        QVERIFY(label.endsWith(line_label_tail(model.line_at(0))));
        QCOMPARE(line_info(model.line_at(0)), QStringLiteral("| %1 | %2").arg(line.quantity).arg(line.condition_label));
    }

    // The description is read again after set_quantity and must show the new total: 250 × 2 = 500.
    void description_follows_a_change()
    {
        BuySellModel model;
        BuySellLine graded = card_line(make_card(QStringLiteral("Pikachu")), 250.0, "(Psa: 10)", LineKind::Psa);
        model.add_line(graded);
        QCOMPARE(model.data(model.index(0), Qt::AccessibleDescriptionRole).toString(),
                 QStringLiteral("Quantity 1, NM, $250.00 each, line $250.00"));
        model.set_quantity(0, 2);
        QCOMPARE(model.data(model.index(0), Qt::AccessibleDescriptionRole).toString(),
                 QStringLiteral("Quantity 2, NM, $250.00 each, line $500.00"));
    }
};

// Runs every private slot in order, each _data slot before the slot it feeds.
QTEST_MAIN(TestBuySellModel)
#include "test_buy_sell_model.moc"
