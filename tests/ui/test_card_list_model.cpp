/*
 * Checks how CardListModel turns a CardPage into rows and keeps them current without resets. With
 * stacking on, set_page groups cards that share a stack_key under a stack row, lists a member row
 * per copy after each stack whose key is in the opened set, and leaves cards with no partner as
 * single rows. Row data reaches views through custom roles and Qt's display and accessibility
 * roles. After follow() connects an InventoryEvents object, price and base-quantity events patch
 * only the affected rows through dataChanged. The helpers build pages from short specs and print
 * rows as compact strings, so each test compares plain string lists.
 */
#include "ui/flows/flow_context.h"
#include "ui/models/card_list_model.h"

#include <QAbstractItemModelTester>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace torva;

namespace {

// A card of set "s" named `name` #`number`; `id` tells copies apart.
Card card(const QString &id, const QString &name, const QString &number = QStringLiteral("1"), int quantity = 1)
{
    // Every card gets set "s", so in these tests two cards with the same name and number fall into
    // one stack whatever their ids.
    Card c;
    c.id = id;
    c.name = name;
    c.set_id = QStringLiteral("s");
    c.card_number = number;
    c.quantity = quantity;
    return c;
}

// Pages written as "a:Abra b:Abra c:Bulbasaur": id, then name (same name, same stack).
CardPage page_of(const QString &spec)
{
    CardPage page;
    // SkipEmptyParts makes an empty or blank spec give an empty page, which the "empty page" row
    // relies on; each part needs a colon, because bits[1] is read without a check.
    for (const QString &part : spec.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList bits = part.split(QLatin1Char(':'));
        page.cards.append(card(bits[0], bits[1]));
    }
    return page;
}

// A row written as "kind:id", the kind being S (single), K (stack) or M (member).
QStringList rows_of(const CardListModel &model)
{
    QStringList out;
    for (int i = 0; i < model.rowCount(); ++i) {
        const CardRow &row = model.row_at(i);
        // Any kind other than Single or Stack prints as M.
        const char *kind = row.kind == CardRow::Kind::Single ? "S" : row.kind == CardRow::Kind::Stack ? "K" : "M";
        out << QStringLiteral("%1:%2").arg(QLatin1String(kind), row.card.id);
    }
    return out;
}

} // namespace

class TestCardListModel : public QObject {
    Q_OBJECT

private slots:
    void groups_rows_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("stacking");
        QTest::addColumn<QStringList>("opened"); // names of the opened stacks
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("ids");

        // With stacking on, Abra (a, c, e) and Bulba (b, f) each share a key and stack, Charm (d)
        // has no partner and stays single, and each stack sits where its first card stood.
        const QString mixed = QStringLiteral("a:Abra b:Bulba c:Abra d:Charm e:Abra f:Bulba");
        QTest::newRow("stacking off: one row per card")
            << mixed << false << QStringList{}
            << QStringList{"S:a", "S:b", "S:c", "S:d", "S:e", "S:f"} << QStringList{"a", "b", "c", "d", "e", "f"};
        // A closed stack shows (and names) its top card only.
        QTest::newRow("stacks in the order of their first card")
            << mixed << true << QStringList{} << QStringList{"K:a", "K:b", "S:d"} << QStringList{"a", "b", "d"};
        // card_ids() names each shown card once: the stack row and its first member both show a,
        // yet a is listed once, giving a c e b d.
        QTest::newRow("an opened stack lists every copy after it")
            << mixed << true << QStringList{"Abra"} << QStringList{"K:a", "M:a", "M:c", "M:e", "K:b", "S:d"}
            << QStringList{"a", "c", "e", "b", "d"};
        // Opening a name that has only one card still gives no stack or member rows.
        QTest::newRow("a single card never stacks, even when named open")
            << QStringLiteral("a:Abra b:Bulba") << true << QStringList{"Abra"} << QStringList{"S:a", "S:b"}
            << QStringList{"a", "b"};
        // A null spec gives an empty page, so there are no rows and no ids.
        QTest::newRow("empty page") << QString() << true << QStringList{} << QStringList{} << QStringList{};
    }

    void groups_rows()
    {
        QFETCH(QString, page);
        QFETCH(bool, stacking);
        QFETCH(QStringList, opened);
        QFETCH(QStringList, rows);
        QFETCH(QStringList, ids);

        // The structure checks of QAbstractItemModelTester run while set_page replaces the rows,
        // and they fail this test through QtTest.
        CardListModel model(ListScope::My);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSet<QString> keys;
        for (const QString &name : opened)
            keys.insert(CardListModel::stack_key(card(QStringLiteral("x"), name)));
        model.set_page(page_of(page), stacking, keys);
        QCOMPARE(rows_of(model), rows);
        QCOMPARE(model.card_ids(), ids);
        // stacking() reports the flag that the last set_page was given.
        QCOMPARE(model.stacking(), stacking);
    }

    void stack_rows_carry_their_copies()
    {
        CardListModel model(ListScope::All);
        CardPage page = page_of(QStringLiteral("a:Abra b:Bulba c:Abra"));
        // Stock is written as {graded, variants, a third count}, the same shape as the {graded,
        // variant, 0} entry in the accessibility test.
        page.stock.insert(QStringLiteral("a"), {1, 2, 1});
        page.stock.insert(QStringLiteral("c"), {3, 0, 0});
        const QString key = CardListModel::stack_key(page.cards[0]);
        // With Abra's key open the rows are K:a, M:a, M:c, S:b.
        model.set_page(page, true, {key});

        const QModelIndex stack = model.index_of_stack(key);
        QCOMPARE(stack.row(), 0);
        const CardRow &row = model.row_at(stack);
        // stack_cards holds both Abra copies in page order, so c comes second.
        QCOMPARE(row.stack_cards.size(), 2);
        QCOMPARE(row.stack_cards[1].id, QStringLiteral("c"));
        QVERIFY(row.stack_open);
        // Plain 1 + 1, graded 1 + 3, variants 2 (one on hold).
        QCOMPARE(row.total_quantity(), 8);
        QCOMPARE(stack.data(CardListModel::StackKeyRole).toString(), key);
        QCOMPARE(stack.data(CardListModel::StackOpenRole).toBool(), true);
        QCOMPARE(stack.data(CardListModel::RowKindRole).toInt(), int(CardRow::Kind::Stack));
        QCOMPARE(stack.data(Qt::AccessibleDescriptionRole).toString(), QStringLiteral("Stack of 2 cards, open"));
        // A stack row cannot be dragged; the member row below can.
        QVERIFY(!(model.flags(stack) & Qt::ItemIsDragEnabled));

        // Members carry the key and their own stock; a loose card carries none.
        const QModelIndex member = model.index(2);
        QCOMPARE(member.data(CardListModel::CardIdRole).toString(), QStringLiteral("c"));
        QCOMPARE(member.data(CardListModel::StackKeyRole).toString(), key);
        QCOMPARE(model.row_at(member).total_quantity(), 4);
        QVERIFY(model.flags(member) & Qt::ItemIsDragEnabled);
        // Row 3 is the loose card b, and its StackKeyRole is an invalid QVariant rather than an
        // empty string.
        QVERIFY(!model.index(3).data(CardListModel::StackKeyRole).isValid());
        // The first row showing a card is its member row, not the stack.
        QCOMPARE(model.index_of_card(QStringLiteral("c")).row(), 2);
        QVERIFY(!model.index_of_card(QStringLiteral("zz")).isValid());

        // Grouping again with an empty key set closes the stack, and the description changes with
        // it.
        model.set_page(page, true, {});
        QCOMPARE(model.index_of_stack(key).data(Qt::AccessibleDescriptionRole).toString(),
                 QStringLiteral("Stack of 2 cards, closed"));
    }

    void accessible_text_and_description_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<int>("plain");
        QTest::addColumn<int>("graded");
        QTest::addColumn<int>("variant");
        QTest::addColumn<double>("price"); // 0: none
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("description");

        // The title is the name and "#number"; the description always has the base quantity, while
        // graded, variants and price show only when they are set, with the price at two decimals
        // (4.5 gives $4.50).
        QTest::newRow("plain only") << "25" << 2 << 0 << 0 << 0.0 << "Pikachu #25" << "Base quantity 2";
        QTest::newRow("no number") << "" << 0 << 0 << 0 << 0.0 << "Pikachu" << "Base quantity 0";
        QTest::newRow("everything") << "25" << 1 << 2 << 3 << 4.5 << "Pikachu #25"
                                    << "Base quantity 1, graded 2, variants 3, price $4.50";
    }

    void accessible_text_and_description()
    {
        QFETCH(QString, number);
        QFETCH(int, plain);
        QFETCH(int, graded);
        QFETCH(int, variant);
        QFETCH(double, price);
        QFETCH(QString, title);
        QFETCH(QString, description);

        CardPage page;
        Card c = card(QStringLiteral("p"), QStringLiteral("Pikachu"), number, plain);
        // The optional number is cleared so the title has no "#" part.
        if (number.isEmpty())
            c.card_number.reset();
        // A price of 0 in the table leaves current_value unset, and then no price appears in the
        // description.
        if (price > 0)
            c.current_value = price;
        page.cards.append(c);
        page.stock.insert(c.id, {graded, variant, 0});
        CardListModel model(ListScope::My);
        // set_page is called without the open-keys argument; with stacking off it makes no
        // difference.
        model.set_page(page, false);
        const QModelIndex i = model.index(0);
        QCOMPARE(i.data(Qt::DisplayRole).toString(), title);
        QCOMPARE(i.data(Qt::AccessibleTextRole).toString(), title);
        QCOMPARE(i.data(Qt::AccessibleDescriptionRole).toString(), description);
        // CardRole hands out the whole Card as a QVariant.
        QCOMPARE(i.data(CardListModel::CardRole).value<Card>().id, QStringLiteral("p"));
    }

    // A new price changes exactly the rows of that card, in place.
    void price_change_updates_only_that_card()
    {
        InventoryEvents events;
        CardListModel model(ListScope::My);
        model.follow(&events);
        CardPage page = page_of(QStringLiteral("a:Abra b:Bulba c:Abra d:Charm"));
        const QString key = CardListModel::stack_key(page.cards[0]);
        model.set_page(page, true, {key});
        // b is at row 3 and d at row 4, after the open Abra stack's three rows.
        QCOMPARE(rows_of(model), (QStringList{"K:a", "M:a", "M:c", "S:b", "S:d"}));

        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

        Card priced = card(QStringLiteral("b"), QStringLiteral("Bulba"));
        priced.current_value = 7.0;
        priced.sticker_price = 9.0;
        priced.quantity = 99; // not a stock change: only the prices are taken
        emit events.card_prices_changed(priced);
        QCOMPARE(changed.size(), 1);
        // One dataChanged covering only row 3, whose first and last index are both row 3.
        QCOMPARE(changed[0][0].toModelIndex().row(), 3);
        QCOMPARE(changed[0][1].toModelIndex().row(), 3);
        QCOMPARE(reset.size(), 0);
        QCOMPARE(removed.size(), 0);
        const Card shown = model.index(3).data(CardListModel::CardRole).value<Card>();
        QCOMPARE(shown.current_value, std::optional<double>(7.0));
        QCOMPARE(shown.sticker_price, std::optional<double>(9.0));
        // The event's quantity of 99 is ignored, so the row keeps 1.
        QCOMPARE(shown.quantity, std::optional<int>(1));
        // d's row does not get b's price.
        QCOMPARE(model.index(4).data(CardListModel::CardRole).value<Card>().current_value, std::nullopt);

        // The top card of a stack: the stack row and its member row.
        changed.clear();
        Card top = card(QStringLiteral("a"), QStringLiteral("Abra"));
        top.current_value = 3.0;
        // Card a is shown twice, as the stack's top and as member row 1, so two dataChanged
        // signals are sent; c's member row 2 is left as it was.
        emit events.card_prices_changed(top);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed[0][0].toModelIndex().row(), 0);
        QCOMPARE(changed[1][0].toModelIndex().row(), 1);
        // The stack row stores the new price in its own copy of the card, stack_cards[0].
        QCOMPARE(model.row_at(0).stack_cards[0].current_value, std::optional<double>(3.0));
        QCOMPARE(model.row_at(1).card.current_value, std::optional<double>(3.0));

        // A card not on the page changes nothing.
        changed.clear();
        emit events.card_prices_changed(card(QStringLiteral("zz"), QStringLiteral("Zubat")));
        QCOMPARE(changed.size(), 0);

        // Grouping the kept page again shows the new price.
        model.set_page(model.page(), true, {});
        // page() returns the kept page with the price patched in, so grouping it again still shows
        // 7.0.
        QCOMPARE(model.row_at(model.index_of_card(QStringLiteral("b"))).card.current_value,
                 std::optional<double>(7.0));
    }

    void base_quantity_saved_updates_rows()
    {
        InventoryEvents events;
        CardListModel model(ListScope::All);
        model.follow(&events);
        // The Abra stack stays closed, so the rows are K:a and S:b and c has no row of its own.
        model.set_page(page_of(QStringLiteral("a:Abra b:Bulba c:Abra")), true, {});
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

        emit events.base_quantity_saved(QStringLiteral("c"), 5);
        // Only the stack holds c while closed.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed[0][0].toModelIndex().row(), 0);
        QCOMPARE(reset.size(), 0);
        QCOMPARE(model.row_at(0).stack_cards[1].quantity, std::optional<int>(5));
        // The total of 6 is a's 1 plus c's new 5, because this page has no stock entries.
        QCOMPARE(model.row_at(0).total_quantity(), 6);

        emit events.base_quantity_saved(QStringLiteral("b"), 0);
        // A base quantity of 0 is stored as 0, not as unset, and the description shows it.
        QCOMPARE(model.row_at(1).card.quantity, std::optional<int>(0));
        QCOMPARE(model.index(1).data(Qt::AccessibleDescriptionRole).toString(), QStringLiteral("Base quantity 0"));
    }

    void update_card_keeps_loaded_relations()
    {
        CardListModel model(ListScope::My);
        CardPage page = page_of(QStringLiteral("a:Abra"));
        CardVariant holo;
        holo.name = QStringLiteral("Holo");
        page.cards[0].variants = {holo};
        model.set_page(page, false);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        Card renamed = card(QStringLiteral("a"), QStringLiteral("Alakazam"));
        // update_card matches the row by id; renamed has no variants, yet the row keeps the one
        // that was loaded.
        model.update_card(renamed);
        QCOMPARE(changed.size(), 1);
        // The number "1" comes from card()'s default.
        QCOMPARE(model.index(0).data().toString(), QStringLiteral("Alakazam #1"));
        QCOMPARE(model.card_at(model.index(0)).variants.size(), 1);
    }

    // A drag carries exactly the card's id under the card type; a stack none.
    void drag_payload()
    {
        CardListModel model(ListScope::My);
        // A non-ASCII id travels as its UTF-8 bytes.
        const QString accented = QStringLiteral("\u00e9-1");
        CardPage page = page_of(QStringLiteral("a:Abra c:Abra"));
        page.cards.append(card(accented, QStringLiteral("Eevee")));
        // The Abra stack stays closed, so row 0 is the stack K:a and row 1 is the single accented
        // card.
        model.set_page(page, true, {});
        QCOMPARE(model.mimeTypes(), QStringList{QStringLiteral("application/x-card-id")});
        // mimeData returns a new object owned by the caller, so unique_ptr deletes it.
        std::unique_ptr<QMimeData> mime(model.mimeData({model.index(1)}));
        QVERIFY(mime);
        QCOMPARE(mime->formats(), QStringList{QStringLiteral("application/x-card-id")});
        QCOMPARE(mime->data(QStringLiteral("application/x-card-id")), accented.toUtf8());
        // A list holding only a stack row gives no payload at all.
        QVERIFY(!model.mimeData({model.index(0)}));
        QCOMPARE(model.supportedDragActions(), Qt::CopyAction);

        // make_card_mime is static and builds the same kind of payload straight from a Card.
        std::unique_ptr<QMimeData> direct(CardListModel::make_card_mime(card(QStringLiteral("x1"), QStringLiteral("X"))));
        QCOMPARE(direct->data(QString::fromLatin1(CARD_MIME_TYPE)), QByteArray("x1"));
    }

    void clear_empties_rows_and_page()
    {
        CardListModel model(ListScope::My);
        model.set_page(page_of(QStringLiteral("a:Abra")), false);
        model.clear();
        // clear() empties the rows, the kept page and card_ids() all together.
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(model.page().cards.isEmpty());
        QVERIFY(model.card_ids().isEmpty());
    }
};

QTEST_MAIN(TestCardListModel)
#include "test_card_list_model.moc"
