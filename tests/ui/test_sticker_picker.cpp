/*
 * Exercises StickerPricePickerDialog only through what it exposes: its table, its per-row spin
 * boxes, its buttons found by object name, and get_results. Every test builds a fresh dialog from
 * the same kRows list. The tests either read the widgets' starting state or tick rows and click
 * buttons, then check the choices get_results returns. The five rows pair a present or absent new
 * price with an old sticker that is present, zero or absent. The expected starting tick, price
 * text and box value of each row can therefore be told apart.
 */
#include "ui/dialogs/sticker_price_picker_dialog.h"

#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

using namespace torva;

namespace {

// The second field is shown as the new current price and the third is the old sticker, as
// initial_rows checks. A row with a price is ticked and its box starts at that price. A row
// without one shows "—", is unticked, and keeps its old sticker, or 0 when it has none.
const QList<StickerPriceRow> kRows{
    {QStringLiteral("Reverse Holo"), 12.5, 9.0},
    {QStringLiteral("On Hold"), std::nullopt, 4.0},
    {QStringLiteral("Stamped"), 3.0, std::nullopt},
    {QStringLiteral("Shadowless"), std::nullopt, 0.0},
    {QStringLiteral("Misprint"), std::nullopt, std::nullopt},
};

// Searches every descendant of the dialog by objectName. A missing name ends the whole run with
// qFatal naming the button, instead of a null pointer reaching the caller's text() or click.
QPushButton *button(QDialog &d, const char *name)
{
    auto *b = d.findChild<QPushButton *>(QString::fromLatin1(name));
    if (!b)
        qFatal("no button %s", name);
    return b;
}

// The Apply tick is the check state of the item in column 0, not a separate widget.
Qt::CheckState apply_state(const StickerPricePickerDialog &d, int row)
{
    return d.table()->item(row, 0)->checkState();
}

} // namespace

class TestStickerPicker : public QObject {
    Q_OBJECT
private slots:
    void layout()
    {
        StickerPricePickerDialog d(nullptr, kRows);
        QCOMPARE(d.windowTitle(), QStringLiteral("Update Sticker Prices (Variants)"));
        QCOMPARE(d.size(), QSize(650, 420));
        QTableWidget *t = d.table();
        QStringList headers;
        for (int c = 0; c < t->columnCount(); ++c)
            headers << t->horizontalHeaderItem(c)->text();
        QCOMPARE(headers, (QStringList{"Apply", "Variant", "New Current", "New Sticker"}));
        QVERIFY(t->horizontalHeader()->stretchLastSection());
        QCOMPARE(t->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(t->editTriggers(), QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked);
        QCOMPARE(t->rowCount(), kRows.size());
        for (const char *name : {"selectAllButton", "selectNoneButton", "setStickerButton", "okButton", "cancelButton"})
            QVERIFY(!button(d, name)->text().isEmpty());
        QCOMPARE(button(d, "setStickerButton")->text(), QStringLiteral("Set sticker = new current (selected)"));
        // Names and prices are not editable in place.
        QVERIFY(!(t->item(0, 1)->flags() & Qt::ItemIsEditable));
        QVERIFY(!(t->item(0, 2)->flags() & Qt::ItemIsEditable));
    }

    void initial_rows_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("current_text");
        QTest::addColumn<double>("sticker");
        QTest::addColumn<bool>("sticker_enabled");
        QTest::newRow("price found: starts at it") << 0 << true << "$12.50" << 12.5 << true;
        QTest::newRow("no price: old sticker") << 1 << false << "—" << 4.0 << false;
        QTest::newRow("price found, no old sticker") << 2 << true << "$3.00" << 3.0 << true;
        // Rows 3 and 4 both expect 0.0 in a disabled box: row 3 from a stored zero sticker, row 4
        // because it has neither a price nor a sticker.
        QTest::newRow("no price, old sticker 0") << 3 << false << "—" << 0.0 << false;
        QTest::newRow("no price, no sticker") << 4 << false << "—" << 0.0 << false;
    }
    void initial_rows()
    {
        QFETCH(int, row);
        QFETCH(bool, checked);
        QFETCH(QString, current_text);
        QFETCH(double, sticker);
        QFETCH(bool, sticker_enabled);
        StickerPricePickerDialog d(nullptr, kRows);
        QCOMPARE(apply_state(d, row), checked ? Qt::Checked : Qt::Unchecked);
        QCOMPARE(d.table()->item(row, 1)->text(), kRows[row].name);
        QCOMPARE(d.table()->item(row, 2)->text(), current_text);
        QDoubleSpinBox *box = d.sticker_box(row);
        QCOMPARE(box->value(), sticker);
        QCOMPARE(box->isEnabled(), sticker_enabled);
        QCOMPARE(box->decimals(), 2);
        QCOMPARE(box->minimum(), 0.0);
        QCOMPARE(box->maximum(), 1000000.0);
        // An accessible name is required on each box, because the table gives a spin box no
        // visible label of its own.
        QVERIFY(!box->accessibleName().isEmpty());
    }

    void select_all_and_none()
    {
        StickerPricePickerDialog d(nullptr, kRows);
        QTest::mouseClick(button(d, "selectAllButton"), Qt::LeftButton);
        QList<StickerPriceChoice> results = d.get_results();
        QCOMPARE(results.size(), kRows.size());
        for (int r = 0; r < results.size(); ++r) {
            QCOMPARE(results[r].name, kRows[r].name);
            QVERIFY(results[r].apply);
        }
        // A row without a price still applies its box value.
        QCOMPARE(results[1].new_sticker, 4.0);
        // Both price-less rows are now ticked by Select All and report their disabled box's value:
        // 4.0 from the old sticker, 0.0 from the stored zero.
        QCOMPARE(results[3].new_sticker, 0.0);

        QTest::mouseClick(button(d, "selectNoneButton"), Qt::LeftButton);
        for (const StickerPriceChoice &c : d.get_results())
            QVERIFY(!c.apply);
    }

    // Trace: box 0 is set to 99 but row 0 stays ticked, so the copy puts back its new current
    // 12.5. Row 2 is unticked and keeps the hand-set 77. Row 1 is ticked but has no price, so 4.0
    // stays.
    void set_sticker_copies_new_current_into_checked_rows()
    {
        StickerPricePickerDialog d(nullptr, kRows);
        d.sticker_box(0)->setValue(99.0);
        d.sticker_box(2)->setValue(77.0);
        d.table()->item(2, 0)->setCheckState(Qt::Unchecked);
        d.table()->item(1, 0)->setCheckState(Qt::Checked);
        QTest::mouseClick(button(d, "setStickerButton"), Qt::LeftButton);

        const QList<StickerPriceChoice> r = d.get_results();
        QCOMPARE(r[0].new_sticker, 12.5); // checked: back to the new current
        QVERIFY(r[0].apply);
        QCOMPARE(r[2].new_sticker, 77.0); // unchecked: left alone
        QVERIFY(!r[2].apply);
        QCOMPARE(r[1].new_sticker, 4.0); // checked "—": keeps its value
        QVERIFY(r[1].apply);
    }

    void ok_and_cancel_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("result");
        QTest::newRow("OK") << "okButton" << int(QDialog::Accepted);
        QTest::newRow("Cancel") << "cancelButton" << int(QDialog::Rejected);
    }
    void ok_and_cancel()
    {
        QFETCH(QString, button);
        QFETCH(int, result);
        StickerPricePickerDialog d(nullptr, kRows);
        // show() first, so the isVisible check afterwards proves that the click closed the dialog
        // rather than it never having appeared.
        d.show();
        // The leading :: reaches the namespace helper, because the fetched QString named button
        // hides it inside this function.
        QTest::mouseClick(::button(d, qPrintable(button)), Qt::LeftButton);
        QCOMPARE(d.result(), result);
        QVERIFY(!d.isVisible());
    }
};

QTEST_MAIN(TestStickerPicker)
#include "test_sticker_picker.moc"
