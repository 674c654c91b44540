/*
 * Exercises CardDialog through Qt Test by building it either empty, with std::nullopt, or from a
 * Card made by pikachu(), then reading back its public widgets, its two tables and its psa_rows()
 * and variant_rows() accessors. Each data-driven check pairs a *_data slot, which declares columns
 * and adds rows, with a same-named slot that fetches them, and Qt Test runs that slot once per
 * row. The anonymous-namespace helpers pull typed spin boxes out of table cells and collect header
 * texts. Across the cases, a sticker price that is missing, or in the tables zero, is expected to
 * show the current price instead.
 */
#include "ui/dialogs/card_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

using namespace torva;

namespace {

using OptD = std::optional<double>;

// Column 1 holds the quantity spin box in both the PSA and the variant table; qobject_cast yields
// null when the cell holds no widget or a different type.
QSpinBox *qty_cell(QTableWidget *t, int row) { return qobject_cast<QSpinBox *>(t->cellWidget(row, 1)); }
// Columns 2 and 3 hold the current and sticker price spin boxes, matching the headers checked in
// new_card_layout.
QDoubleSpinBox *price_cell(QTableWidget *t, int row, int col)
{
    return qobject_cast<QDoubleSpinBox *>(t->cellWidget(row, col));
}

// Dereferences each column's header item, so every column must have one set.
QStringList headers(QTableWidget *t)
{
    QStringList out;
    for (int c = 0; c < t->columnCount(); ++c)
        out << t->horizontalHeaderItem(c)->text();
    return out;
}

// Sets every base field; the tests then overwrite only the fields they vary, and the set_id
// "base1" is what the set field is expected to show.
Card pikachu()
{
    Card c;
    c.id = QStringLiteral("base1-58");
    c.name = QStringLiteral("Pikachu");
    c.set_id = QStringLiteral("base1");
    c.card_number = QStringLiteral("58");
    c.quantity = 3;
    c.current_value = 12.5;
    c.sticker_price = 15.0;
    return c;
}

} // namespace

// Each private slot is one test function, and QTEST_MAIN runs them in declaration order.
class TestCardDialog : public QObject {
    Q_OBJECT
private slots:
    void new_card_layout()
    {
        CardDialog d(nullptr, std::nullopt);
        QCOMPARE(d.windowTitle(), QStringLiteral("Card"));
        QCOMPARE(d.size(), QSize(600, 700));

        // Every control a test or a screen reader looks for.
        const QStringList names{"nameEdit", "numberEdit", "setEdit", "quantitySpin", "priceSpin",
                                "stickerSpin", "psaTable", "variantTable", "addVariantButton"};
        for (const QString &n : names) {
            auto *w = d.findChild<QWidget *>(n);
            QVERIFY2(w, qPrintable(n));
            // A control passes with either an accessible name or a non-empty text property, such
            // as a button label.
            QVERIFY2(!w->accessibleName().isEmpty() || !w->property("text").toString().isEmpty(), qPrintable(n));
        }
        QCOMPARE(d.findChild<QLineEdit *>("nameEdit"), d.name);
        QCOMPARE(d.findChild<QLineEdit *>("setEdit"), d.set_name);

        QStringList groups;
        for (auto *g : d.findChildren<QGroupBox *>())
            groups << g->title();
        // The comparison is order-sensitive, so it also fixes the order in which the group boxes
        // are found as children.
        QCOMPARE(groups, (QStringList{"Base Card", "PSA Grades", "Variants"}));
        QCOMPARE(d.add_variant_button->text(), QStringLiteral("Add Variant"));
        // The button's direct parent must be the Variants group box; reading "title" as a property
        // avoids casting the parent.
        QCOMPARE(d.add_variant_button->parentWidget()->property("title").toString(), QStringLiteral("Variants"));

        // A new card starts empty.
        QVERIFY(d.name->text().isEmpty());
        QVERIFY(d.card_number->text().isEmpty());
        QVERIFY(d.set_name->text().isEmpty());
        QCOMPARE(d.quantity->value(), 0);
        QCOMPARE(d.current_value(), 0.0);
        QCOMPARE(d.current_sticker_price(), 0.0);

        // stored_values_are_not_clipped expects a loaded 25000 to read back intact, so this limit
        // must not clip loaded values.
        QCOMPARE(d.quantity->maximum(), 10000);
        for (QDoubleSpinBox *s : {d.price, d.sticker_price}) {
            QCOMPARE(s->decimals(), 2);
            QCOMPARE(s->maximum(), 1000000.0);
            QCOMPARE(s->minimum(), 0.0);
        }

        QTableWidget *psa = d.psa_table;
        QCOMPARE(psa->rowCount(), 10);
        QCOMPARE(headers(psa), (QStringList{"Grade", "Quantity", "Current Price", "Sticker Price"}));
        QVERIFY(psa->horizontalHeader()->stretchLastSection());
        // Grade g sits at row g - 1: grade 1 at row 0 and grade 10 at row 9.
        for (int row = 0; row < 10; ++row) {
            QTableWidgetItem *grade = psa->item(row, 0);
            QCOMPARE(grade->text(), QString::number(row + 1));
            // The grade cell is a plain item that can be neither edited nor selected, so only the
            // widget cells take input.
            QVERIFY(!(grade->flags() & Qt::ItemIsEditable));
            QVERIFY(!(grade->flags() & Qt::ItemIsSelectable));
            QCOMPARE(qty_cell(psa, row)->maximum(), 10000);
            QCOMPARE(qty_cell(psa, row)->value(), 0);
            for (int col : {2, 3}) {
                QCOMPARE(price_cell(psa, row, col)->decimals(), 2);
                QCOMPARE(price_cell(psa, row, col)->maximum(), 1000000.0);
            }
            QVERIFY(!qty_cell(psa, row)->accessibleName().isEmpty());
        }

        QTableWidget *var = d.variant_table;
        QCOMPARE(var->rowCount(), 0);
        QCOMPARE(headers(var), (QStringList{"Variant Name", "Quantity", "Current Price", "Sticker Price"}));
        QVERIFY(var->horizontalHeader()->stretchLastSection());
    }

    // Ok goes through the dialog's validation, and result() reports whether it accepted or
    // rejected.
    void buttons_accept_and_reject()
    {
        CardDialog d(nullptr, std::nullopt);
        auto *box = d.findChild<QDialogButtonBox *>();
        QVERIFY(box);
        // A card without a name is refused, with the reason next to the box.
        box->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(!d.name_error->isHidden());
        // A name of only spaces is refused as well, so the check ignores surrounding whitespace.
        d.name->setText(QStringLiteral("   "));
        box->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(d.result(), int(QDialog::Rejected));
        d.name->setText(QStringLiteral("Mew"));
        // Typing a name hides the error before Ok is pressed again.
        QVERIFY(d.name_error->isHidden());
        box->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        // A fresh dialog is used for Cancel because d has already been accepted.
        CardDialog d2(nullptr, std::nullopt);
        d2.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(d2.result(), int(QDialog::Rejected));
    }

    // For the base card, a null sticker price falls back to the current value but an explicit 0
    // stays 0, unlike the table rows; all-null fields read as 0.
    void base_fields_of_existing_card_data()
    {
        QTest::addColumn<std::optional<int>>("quantity");
        QTest::addColumn<OptD>("current");
        QTest::addColumn<OptD>("sticker");
        QTest::addColumn<int>("shown_qty");
        QTest::addColumn<double>("shown_current");
        QTest::addColumn<double>("shown_sticker");
        QTest::newRow("all set") << std::optional<int>(3) << OptD(12.5) << OptD(15.0) << 3 << 12.5 << 15.0;
        QTest::newRow("no sticker: current") << std::optional<int>(1) << OptD(12.5) << OptD() << 1 << 12.5 << 12.5;
        QTest::newRow("sticker 0 stays 0") << std::optional<int>(1) << OptD(12.5) << OptD(0.0) << 1 << 12.5 << 0.0;
        QTest::newRow("nothing") << std::optional<int>() << OptD() << OptD() << 0 << 0.0 << 0.0;
    }

    // QTEST compares against the named column of the current data row without a separate QFETCH.
    void base_fields_of_existing_card()
    {
        QFETCH(std::optional<int>, quantity);
        QFETCH(OptD, current);
        QFETCH(OptD, sticker);
        Card c = pikachu();
        c.quantity = quantity;
        c.current_value = current;
        c.sticker_price = sticker;
        CardDialog d(nullptr, c);
        // The title appends the card name, as in "Card - Pikachu".
        QCOMPARE(d.windowTitle(), QStringLiteral("Card - Pikachu"));
        QCOMPARE(d.name->text(), QStringLiteral("Pikachu"));
        QCOMPARE(d.card_number->text(), QStringLiteral("58"));
        QCOMPARE(d.set_name->text(), QStringLiteral("base1"));
        QTEST(d.quantity->value(), "shown_qty");
        QTEST(d.current_value(), "shown_current");
        QTEST(d.current_sticker_price(), "shown_sticker");
    }

    void missing_number_and_set_are_empty()
    {
        Card c = pikachu();
        c.card_number = std::nullopt;
        c.set_id = std::nullopt;
        CardDialog d(nullptr, c);
        QVERIFY(d.card_number->text().isEmpty());
        QVERIFY(d.set_name->text().isEmpty());
    }

    // In a PSA row, a sticker of 0 or null shows the current price; with no current price, current
    // reads 0 and a given sticker such as 7.0 is kept.
    void psa_rows_data()
    {
        QTest::addColumn<OptD>("current");
        QTest::addColumn<OptD>("sticker");
        QTest::addColumn<double>("shown_current");
        QTest::addColumn<double>("shown_sticker");
        QTest::newRow("sticker 0: current") << OptD(50.0) << OptD(0.0) << 50.0 << 50.0;
        QTest::newRow("sticker null: current") << OptD(50.0) << OptD() << 50.0 << 50.0;
        QTest::newRow("sticker kept") << OptD(50.0) << OptD(30.0) << 50.0 << 30.0;
        QTest::newRow("both 0") << OptD(0.0) << OptD(0.0) << 0.0 << 0.0;
        QTest::newRow("both null") << OptD() << OptD() << 0.0 << 0.0;
        QTest::newRow("no current") << OptD() << OptD(7.0) << 0.0 << 7.0;
    }

    void psa_rows()
    {
        QFETCH(OptD, current);
        QFETCH(OptD, sticker);
        QFETCH(double, shown_current);
        QFETCH(double, shown_sticker);
        Card c = pikachu();
        // This entry is grade 9 with quantity 2, so it lands in row 8.
        c.psa_entries.append(CardPSA{1, c.id, 9, 2, current, sticker});
        c.psa_entries.append(CardPSA{2, c.id, 10, std::nullopt, 80.0, 90.0});
        // Outside 1 to 10: not shown.
        c.psa_entries.append(CardPSA{3, c.id, 0, 5, 1.0, 1.0});
        // Grade 11 would fall past the last row and, like grade 0, must be dropped rather than
        // misplaced.
        c.psa_entries.append(CardPSA{4, c.id, 11, 6, 2.0, 2.0});
        CardDialog d(nullptr, c);
        QTableWidget *t = d.psa_table;
        QCOMPARE(t->rowCount(), 10);
        QCOMPARE(qty_cell(t, 8)->value(), 2);
        QCOMPARE(price_cell(t, 8, 2)->value(), shown_current);
        QCOMPARE(price_cell(t, 8, 3)->value(), shown_sticker);
        QCOMPARE(qty_cell(t, 9)->value(), 0); // null quantity
        QCOMPARE(price_cell(t, 9, 3)->value(), 90.0);
        // Grades without a row show zeros; the odd grades 0 and 11 left no trace.
        for (int row = 0; row < 8; ++row) {
            QCOMPARE(qty_cell(t, row)->value(), 0);
            QCOMPARE(price_cell(t, row, 2)->value(), 0.0);
            QCOMPARE(price_cell(t, row, 3)->value(), 0.0);
        }
        // psa_rows() returns one entry per table row, so ten entries however many PSA entries the
        // card had.
        const QList<CardDialogPsaRow> rows = d.psa_rows();
        QCOMPARE(rows.size(), 10);
        QCOMPARE(rows[8].grade, 9);
        QCOMPARE(rows[8].sticker_price, shown_sticker);
    }

    // Variant rows follow the same fallback as PSA rows: a zero or null sticker takes the current
    // price, and all-null gives 0.
    void variant_rows_data()
    {
        QTest::addColumn<OptD>("current");
        QTest::addColumn<OptD>("sticker");
        QTest::addColumn<double>("shown_sticker");
        QTest::newRow("sticker kept") << OptD(5.0) << OptD(6.0) << 6.0;
        QTest::newRow("sticker 0: current") << OptD(5.0) << OptD(0.0) << 5.0;
        QTest::newRow("sticker null: current") << OptD(5.0) << OptD() << 5.0;
        QTest::newRow("nothing: 0") << OptD() << OptD() << 0.0;
    }

    void variant_rows()
    {
        QFETCH(OptD, current);
        QFETCH(OptD, sticker);
        QFETCH(double, shown_sticker);
        Card c = pikachu();
        c.variants.append(CardVariant{1, c.id, QStringLiteral("Holo"), 2, current, sticker});
        // A null quantity must read back as 0 in the second row.
        c.variants.append(CardVariant{2, c.id, QStringLiteral("On Hold"), std::nullopt, 1.0, 1.0});
        CardDialog d(nullptr, c);
        QCOMPARE(d.variant_table->rowCount(), 2);
        const QList<CardDialogVariantRow> rows = d.variant_rows();
        QCOMPARE(rows[0].name, QStringLiteral("Holo"));
        QCOMPARE(rows[0].quantity, 2);
        // A null current price reads back as 0.0.
        QCOMPARE(rows[0].current_price, current.value_or(0.0));
        QCOMPARE(rows[0].sticker_price, shown_sticker);
        QCOMPARE(rows[1].name, QStringLiteral("On Hold"));
        QCOMPARE(rows[1].quantity, 0);
        auto *name = qobject_cast<QLineEdit *>(d.variant_table->cellWidget(0, 0));
        QVERIFY(name && !name->accessibleName().isEmpty());
    }

    // add_variant_row takes name, quantity, current and sticker; the zero sticker of "Stamp" comes
    // back as its current price 4.0, while "Promo" keeps 9.5.
    void add_variant_rows()
    {
        CardDialog d(nullptr, std::nullopt);
        d.add_variant_row(QStringLiteral("Stamp"), 3, 4.0, 0.0);
        d.add_variant_row(QStringLiteral("Promo"), 1, 4.0, 9.5);
        // The button appends a blank row: empty name, zero quantity and prices.
        d.add_variant_button->click();
        const QList<CardDialogVariantRow> rows = d.variant_rows();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0].sticker_price, 4.0);
        QCOMPARE(rows[1].sticker_price, 9.5);
        QVERIFY(rows[2].name.isEmpty());
        QCOMPARE(rows[2].quantity, 0);
        QCOMPARE(rows[2].current_price, 0.0);
        QCOMPARE(rows[2].sticker_price, 0.0);
    }

    void stored_values_are_not_clipped()
    {
        // OK saves what is shown: a stock above the usual limit must survive.
        Card c = pikachu();
        c.quantity = 25000;
        c.psa_entries.append(CardPSA{1, c.id, 10, 12000, 80.0, 90.0});
        CardDialog d(nullptr, c);
        QCOMPARE(d.quantity->value(), 25000);
        // Row 9 is grade 10, whose loaded 12000 must exceed the usual 10000 maximum unchanged.
        QCOMPARE(d.psa_rows()[9].quantity, 12000);
    }
};

// QTEST_MAIN supplies main() with the application object; the .moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestCardDialog)
#include "test_card_dialog.moc"
