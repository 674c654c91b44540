/*
 * Checks the receipt part of SettingsDialog in both directions. Settings merged from JSON are
 * shown in the receipt combos and text edits when the dialog is built. store_receipt_settings then
 * writes edited values back, trimmed and as lowercase keys, and leaves unrelated keys alone.
 * Finally the receipt helpers read those stored values.
 */
#include "ui/dialogs/settings_dialog.h"

#include "ui/print/receipt.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

using namespace torva;

class TestSettingsDialog : public QObject {
    Q_OBJECT
private slots:
    void receipt_rows_show_the_settings_data();
    void receipt_rows_show_the_settings();
    void receipt_rows_are_stored();
};

// Each row pairs raw settings JSON with the combo texts the dialog must show for it.
void TestSettingsDialog::receipt_rows_show_the_settings_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("layout_text");
    QTest::addColumn<QString>("offer_text");
    // An empty object leaves both receipt keys unset, so both combos show their default entries.
    QTest::newRow("defaults") << QByteArray("{}") << QStringLiteral("80 mm roll")
                              << QStringLiteral("Ask after each deal");
    QTest::newRow("letter, always") << QByteArray(R"({"receipt_layout": "letter", "receipt_offer": "always"})")
                                    << QStringLiteral("Letter page") << QStringLiteral("Always, after each deal");
    // The layout value "A4" is upper case here, while the dialog stores "a4" (see
    // receipt_rows_are_stored), and both show "A4 page".
    QTest::newRow("a4, never") << QByteArray(R"({"receipt_layout": "A4", "receipt_offer": "never"})")
                               << QStringLiteral("A4 page") << QStringLiteral("Never");
    // An unknown layout word and a number in place of an offer word both fall back to the
    // defaults, and merge_json still accepts the JSON.
    QTest::newRow("unknown words") << QByteArray(R"({"receipt_layout": "A5", "receipt_offer": 1})")
                                   << QStringLiteral("80 mm roll") << QStringLiteral("Ask after each deal");
}

void TestSettingsDialog::receipt_rows_show_the_settings()
{
    QFETCH(QByteArray, json);
    Settings settings;
    // Each row's JSON must merge, or the combo checks below would test nothing.
    QVERIFY(settings.merge_json(json, nullptr));
    SettingsDialog dialog(nullptr, settings);
    // findChild looks the combo up by object name; a renamed widget yields null here and the call
    // crashes rather than failing.
    QTEST(dialog.findChild<QComboBox *>(QStringLiteral("receiptLayoutCombo"))->currentText(), "layout_text");
    QTEST(dialog.findChild<QComboBox *>(QStringLiteral("receiptOfferCombo"))->currentText(), "offer_text");
}

void TestSettingsDialog::receipt_rows_are_stored()
{
    Settings settings;
    QVERIFY(settings.merge_json(R"({"receipt_shop_name": "Old Name", "receipt_shop_address": "1 Old Road\nOldtown",
                                    "other": true})",
                                nullptr));
    SettingsDialog dialog(nullptr, settings);
    auto *name = dialog.findChild<QLineEdit *>(QStringLiteral("receiptShopNameEdit"));
    auto *address = dialog.findChild<QPlainTextEdit *>(QStringLiteral("receiptShopAddressEdit"));
    auto *footer = dialog.findChild<QPlainTextEdit *>(QStringLiteral("receiptFooterEdit"));
    // All three widgets must be found before they are read or written below.
    QVERIFY(name && address && footer);
    QCOMPARE(name->text(), QStringLiteral("Old Name"));
    QCOMPARE(address->toPlainText(), QStringLiteral("1 Old Road\nOldtown"));
    QCOMPARE(address->accessibleName(), QStringLiteral("Shop address"));

    // Surrounding spaces check that the stored name is trimmed.
    name->setText(QStringLiteral("  Dragon's Den Cards  "));
    // The trailing newline is dropped on store, while the inner line break is kept.
    address->setPlainText(QStringLiteral("12 Harbour Street\nSpringfield 4021\n"));
    footer->setPlainText(QStringLiteral("Thank you!\nReturns within 14 days."));
    auto *layout = dialog.findChild<QComboBox *>(QStringLiteral("receiptLayoutCombo"));
    // Entries are picked by their visible text; the stored value is a different, lowercase word.
    layout->setCurrentIndex(layout->findText(QStringLiteral("A4 page")));
    auto *offer = dialog.findChild<QComboBox *>(QStringLiteral("receiptOfferCombo"));
    offer->setCurrentIndex(offer->findText(QStringLiteral("Never")));

    dialog.store_receipt_settings(settings);
    QCOMPARE(settings.string(QStringLiteral("receipt_shop_name")), QStringLiteral("Dragon's Den Cards"));
    QCOMPARE(settings.string(QStringLiteral("receipt_shop_address")), QStringLiteral("12 Harbour Street\nSpringfield 4021"));
    QCOMPARE(settings.string(QStringLiteral("receipt_footer")), QStringLiteral("Thank you!\nReturns within 14 days."));
    QCOMPARE(settings.string(QStringLiteral("receipt_layout")), QStringLiteral("a4"));
    QCOMPARE(settings.string(QStringLiteral("receipt_offer")), QStringLiteral("never"));
    // A key the dialog does not handle survives store_receipt_settings.
    QVERIFY(settings.value(QStringLiteral("other")).toBool());

    // What the receipt then prints.
    const ReceiptShop shop = receipt_shop_from(settings);
    // The receipt helpers read the values just stored, so dialog and receipt agree.
    QCOMPARE(shop.name, QStringLiteral("Dragon's Den Cards"));
    QCOMPARE(receipt_layout_from(settings), ReceiptLayout::A4);
    QCOMPARE(receipt_offer_from(settings), ReceiptOffer::Never);
}

QTEST_MAIN(TestSettingsDialog)
#include "test_settings_dialog.moc"
