/*
 * Tests the receipt dialog against a scripted prompter that stands in for every file chooser,
 * message box and modal dialog. Each test builds a deal with deal_of and the shop details with
 * shop(), then opens the dialog on one paper layout. It then drives a save or a print and checks
 * the prompter's records and the first bytes of the written file. Answers must be queued on the
 * prompter before the call that asks for them, and a dialog handler decides what a modal dialog
 * does before it closes. init gives each test its own temporary folder, so no file carries over
 * between tests.
 */
#include "ui/dialogs/receipt_dialog.h"

#include "core/settings.h"
#include "support/scripted_prompter.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace torva;
using torva::test::ScriptedPrompter;

namespace {

// Builds deal number 42 with the given count of lines, each one card at 2.0, so the total and
// final amount are 2.0 times the count: deal_of(3) totals 6.0. The titles and texts below show
// number 42 as D-000042.
ReceiptDeal deal_of(int lines)
{
    JournalDeal d;
    d.id = QStringLiteral("5b0e8c1a-0000-4000-8000-000000000042");
    d.number = 42;
    d.kind = QStringLiteral("deal");
    d.ts = QDateTime(QDate(2026, 12, 17), QTime(10, 30), Qt::UTC);
    d.device_name = QStringLiteral("Counter 2");
    d.rate_label = QStringLiteral("Full 100%");
    for (int i = 1; i <= lines; ++i) {
        JournalLine l;
        l.card_id = QStringLiteral("card-%1").arg(i);
        l.name = QStringLiteral("Card %1").arg(i);
        l.quantity = 1;
        l.unit_price = 2.0;
        l.line_price = 2.0;
        l.condition = QStringLiteral("NM");
        d.lines.append(l);
        d.total_price += 2.0;
    }
    d.final_amount = d.total_price;
    return d;
}

ReceiptShop shop()
{
    return {QStringLiteral("Dragon's Den Cards"), QStringLiteral("12 Harbour Street"), QStringLiteral("Thanks!")};
}

// Returns the file's first five bytes, or an empty array when it cannot be opened, so a missing
// file fails the comparison with the PDF signature instead of passing silently.
QByteArray head_of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.read(5);
}

} // namespace

class TestReceiptDialog : public QObject {
    Q_OBJECT
private slots:
    void init();
    void title_layout_and_preview();
    void save_writes_the_chosen_file();
    void save_adds_the_pdf_suffix();
    void cancelled_save_writes_nothing();
    void unwritable_save_is_told();
    void print_goes_to_the_chosen_printer();
    void cancelled_print_prints_nothing();
    void failing_printer_is_told();
    void offered_after_a_deal_as_the_setting_says_data();
    void offered_after_a_deal_as_the_setting_says();

private:
    // Recreated by init before every test; replacing it destroys the previous folder and
    // everything written into it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestReceiptDialog::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestReceiptDialog::title_layout_and_preview()
{
    ScriptedPrompter prompter;
    // The title comes from the deal number, and the layout combo, print button and save button are
    // looked up by object name, so renaming them breaks these lookups.
    ReceiptDialog dialog(deal_of(3), shop(), ReceiptLayout::A4, prompter);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Receipt – D-000042"));
    QCOMPARE(dialog.layout(), ReceiptLayout::A4);
    auto *combo = dialog.findChild<QComboBox *>(QStringLiteral("receiptLayoutCombo"));
    QVERIFY(combo);
    QCOMPARE(combo->currentText(), QStringLiteral("A4 page"));
    QVERIFY(dialog.findChild<QPushButton *>(QStringLiteral("printReceiptButton")));
    QVERIFY(dialog.findChild<QPushButton *>(QStringLiteral("saveReceiptPdfButton")));

    // The preview is the page: A4 is taller than wide; the roll is 80 mm wide.
    const QSize a4 = dialog.preview_image().deviceIndependentSize().toSize();
    QVERIFY(a4.height() > a4.width());
    combo->setCurrentIndex(combo->findText(QStringLiteral("80 mm roll")));
    QCOMPARE(dialog.layout(), ReceiptLayout::Roll80mm);
    const QSize roll = dialog.preview_image().deviceIndependentSize().toSize();
    // At 96 pixels per inch the roll preview is 80 / 25.4 × 96 ≈ 302.4 pixels wide, rounded up to
    // 303.
    QCOMPARE(roll.width(), qCeil(80 / 25.4 * 96));

    // A long deal on pages: every page is in the preview, one under another.
    const int pages = int(receipt_page_images(deal_of(80), shop(), ReceiptLayout::Letter, 30).size());
    QVERIFY(pages >= 2);
    ReceiptDialog long_dialog(deal_of(80), shop(), ReceiptLayout::Letter, prompter);
    QCOMPARE(long_dialog.preview()->toolTip(), QStringLiteral("%1 pages").arg(pages));
    // A Letter page is 11 inches, 1056 pixels at 96 per inch, so with two pages the stacked image
    // must be taller than 2112 pixels.
    QVERIFY(long_dialog.preview_image().deviceIndependentSize().height() > pages * 11 * 96);

    // On screen a page is fitted to the window's width, all of it in view.
    dialog.set_layout(ReceiptLayout::A4);
    // Showing the dialog and waiting until it is exposed gives the preview a real width to fit the
    // page into.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QSizeF shown = dialog.preview()->pixmap().deviceIndependentSize();
    QVERIFY(shown.width() < a4.width());
    QVERIFY(shown.width() <= dialog.preview()->width());
    // The scaled page keeps A4's shape: 297 / 210 ≈ 1.414, within 0.02.
    QVERIFY(qAbs(shown.height() / shown.width() - 297.0 / 210.0) < 0.02);
    // Laying out and previewing asks nothing of the user.
    QVERIFY(prompter.records.isEmpty());
}

void TestReceiptDialog::save_writes_the_chosen_file()
{
    ScriptedPrompter prompter;
    const QString path = m_dir->filePath(QStringLiteral("receipt.pdf"));
    // The queued path answers the save chooser; the click then writes the PDF there, as the %PDF-
    // signature shows.
    prompter.answers.enqueue(path);
    ReceiptDialog dialog(deal_of(3), shop(), ReceiptLayout::Roll80mm, prompter);
    QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
    QCOMPARE(head_of(path), QByteArray("%PDF-"));
    QCOMPARE(prompter.records.size(), 1);
    QCOMPARE(prompter.records.first().kind, QStringLiteral("save"));
    QCOMPARE(prompter.records.first().title, QStringLiteral("Save Receipt"));
}

void TestReceiptDialog::save_adds_the_pdf_suffix()
{
    ScriptedPrompter prompter;
    // The answer has no suffix, yet the file lands at D-000042.pdf, so the dialog appends .pdf
    // before writing.
    prompter.answers.enqueue(m_dir->filePath(QStringLiteral("D-000042")));
    ReceiptDialog dialog(deal_of(1), shop(), ReceiptLayout::A4, prompter);
    QVERIFY(dialog.save_pdf());
    QCOMPARE(head_of(m_dir->filePath(QStringLiteral("D-000042.pdf"))), QByteArray("%PDF-"));
}

void TestReceiptDialog::cancelled_save_writes_nothing()
{
    ScriptedPrompter prompter;
    prompter.answers.enqueue(QVariant()); // the file chooser cancelled
    ReceiptDialog dialog(deal_of(3), shop(), ReceiptLayout::Roll80mm, prompter);
    // Cancelling returns false, leaves the folder empty and shows no error, and the dialog stays
    // enabled.
    QVERIFY(!dialog.save_pdf());
    QVERIFY(QDir(m_dir->path()).isEmpty());
    QCOMPARE(prompter.records.size(), 1); // the chooser, and no box after it
    QVERIFY(dialog.isEnabled());
}

void TestReceiptDialog::unwritable_save_is_told()
{
    ScriptedPrompter prompter;
    // The parent folder does not exist, so writing fails: the chooser is the first record, and the
    // critical box naming the path is the second.
    const QString path = m_dir->filePath(QStringLiteral("missing/receipt.pdf"));
    prompter.answers.enqueue(path);
    ReceiptDialog dialog(deal_of(3), shop(), ReceiptLayout::Roll80mm, prompter);
    QVERIFY(!dialog.save_pdf());
    QVERIFY(!QFile::exists(path));
    QCOMPARE(prompter.records.size(), 2);
    QCOMPARE(prompter.records.last().kind, QStringLiteral("critical"));
    QCOMPARE(prompter.records.last().title, QStringLiteral("Receipt not saved"));
    QVERIFY(prompter.records.last().text.contains(path));
}

void TestReceiptDialog::print_goes_to_the_chosen_printer()
{
    // The print dialog's choice here is a PDF file, which a test can read.
    ScriptedPrompter prompter;
    const QString path = m_dir->filePath(QStringLiteral("printed.pdf"));
    // The handler plays the user: it points the printer at a PDF file and accepts. Any other
    // dialog gets false and is left unhandled.
    prompter.dialog_handlers.enqueue([&](QDialog &d) {
        auto *print_dialog = qobject_cast<QPrintDialog *>(&d);
        if (!print_dialog)
            return false;
        print_dialog->printer()->setOutputFormat(QPrinter::PdfFormat);
        print_dialog->printer()->setOutputFileName(path);
        return true;
    });
    ReceiptDialog dialog(deal_of(3), shop(), ReceiptLayout::Roll80mm, prompter);
    QTest::mouseClick(dialog.print_button(), Qt::LeftButton);
    QCOMPARE(prompter.dialog_titles, QStringList{QStringLiteral("Print Receipt")});
    QCOMPARE(head_of(path), QByteArray("%PDF-"));
    QCOMPARE(prompter.records.size(), 1); // the print dialog only: no failure told
}

void TestReceiptDialog::cancelled_print_prints_nothing()
{
    ScriptedPrompter prompter; // no handler: the print dialog is cancelled
    ReceiptDialog dialog(deal_of(3), shop(), ReceiptLayout::A4, prompter);
    QVERIFY(!dialog.print());
    QCOMPARE(prompter.dialog_titles, QStringList{QStringLiteral("Print Receipt")});
    QCOMPARE(prompter.records.size(), 1);
}

void TestReceiptDialog::failing_printer_is_told()
{
    ScriptedPrompter prompter;
    ReceiptDialog dialog(deal_of(3), shop(), ReceiptLayout::A4, prompter);
    // print_to is called directly with a printer whose output folder does not exist, which skips
    // the print dialog, so the critical box is the only record.
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    const QString path = m_dir->filePath(QStringLiteral("gone/printed.pdf"));
    printer.setOutputFileName(path);
    QVERIFY(!dialog.print_to(printer));
    QCOMPARE(prompter.records.size(), 1);
    QCOMPARE(prompter.records.first().kind, QStringLiteral("critical"));
    QCOMPARE(prompter.records.first().title, QStringLiteral("Receipt not printed"));
    QVERIFY(prompter.records.first().text.contains(QStringLiteral("D-000042")));
    // The dialog stays for another try: saving a PDF instead still works.
    prompter.answers.enqueue(m_dir->filePath(QStringLiteral("instead.pdf")));
    QVERIFY(dialog.save_pdf());
    QCOMPARE(head_of(m_dir->filePath(QStringLiteral("instead.pdf"))), QByteArray("%PDF-"));
}

void TestReceiptDialog::offered_after_a_deal_as_the_setting_says_data()
{
    // Each row gives the receipt_offer setting, the answer to the yes/no question (invalid means
    // none is queued), the record kinds expected before saving, and whether the dialog is shown.
    QTest::addColumn<QString>("offer");
    QTest::addColumn<QVariant>("answer"); // to "Print or save a receipt…?"
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<bool>("shown");
    QTest::newRow("never") << QStringLiteral("never") << QVariant() << QStringList{} << false;
    QTest::newRow("ask, no") << QStringLiteral("ask") << QVariant(false) << QStringList{"question"} << false;
    QTest::newRow("ask, yes") << QStringLiteral("ask") << QVariant(true) << QStringList{"question", "dialog"} << true;
    QTest::newRow("always") << QStringLiteral("always") << QVariant() << QStringList{"dialog"} << true;
    // An empty offer leaves the setting unset, which behaves like ask.
    QTest::newRow("unset asks") << QString() << QVariant(true) << QStringList{"question", "dialog"} << true;
}

void TestReceiptDialog::offered_after_a_deal_as_the_setting_says()
{
    QFETCH(QString, offer);
    QFETCH(QVariant, answer);
    QFETCH(QStringList, kinds);
    QFETCH(bool, shown);
    Settings settings;
    if (!offer.isEmpty())
        settings.set(QStringLiteral("receipt_offer"), offer);
    settings.set(QStringLiteral("receipt_layout"), QStringLiteral("letter"));
    settings.set(QStringLiteral("receipt_shop_name"), QStringLiteral("Dragon's Den Cards"));
    ScriptedPrompter prompter;
    if (answer.isValid())
        prompter.answers.enqueue(answer);
    // The dialog opens with the shop's paper and can save at once.
    const QString path = m_dir->filePath(QStringLiteral("offered.pdf"));
    // This starts on a layout other than the one set, so the compare below shows the dialog took
    // Letter from receipt_layout.
    ReceiptLayout opened_with = ReceiptLayout::Roll80mm;
    // When the receipt dialog opens, the handler notes its layout, queues the save path and saves
    // at once. The dialog counts as accepted only if the save worked.
    prompter.dialog_handlers.enqueue([&](QDialog &d) {
        auto *receipt = qobject_cast<ReceiptDialog *>(&d);
        if (!receipt)
            return false;
        opened_with = receipt->layout();
        prompter.answers.enqueue(path);
        return receipt->save_pdf();
    });

    // The parent is null; the return says whether the receipt dialog was shown.
    QCOMPARE(offer_receipt(nullptr, prompter, settings, deal_of(2)), shown);
    QStringList seen;
    for (const auto &r : prompter.records)
        seen.append(r.kind);
    // The handler's save_pdf adds a save chooser record after the dialog's own record.
    if (shown)
        kinds.append(QStringLiteral("save"));
    QCOMPARE(seen, kinds);
    if (kinds.contains(QStringLiteral("question")))
        QCOMPARE(prompter.records.first().text, QStringLiteral("Print or save a receipt for deal D-000042?"));
    // The file exists only when the dialog was shown and saved.
    QCOMPARE(QFile::exists(path), shown);
    if (shown) {
        QCOMPARE(prompter.dialog_titles, QStringList{QStringLiteral("Receipt – D-000042")});
        QCOMPARE(opened_with, ReceiptLayout::Letter);
    }
}

// QTEST_MAIN supplies main(), which creates the application object the widgets need and runs every
// private slot in order.
QTEST_MAIN(TestReceiptDialog)
#include "test_receipt_dialog.moc"
