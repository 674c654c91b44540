/*
 * Checks the receipt printer end to end: it builds fixed journal deals, saves each as a PDF in
 * every layout, and reads the files back with the poppler tools to check their text, page count,
 * page size and barcode. The helpers above the test class build the deals and the shop, and run
 * the external programs. Each data function feeds its test one row per layout or case. All files
 * go into one temporary directory that the test object owns. initTestCase must pass first, because
 * most checks depend on pdftotext, pdfinfo and pdftoppm.
 */
#include "ui/print/receipt.h"

#include "core/settings.h"
#include "support/barcode_reader.h"
#include "ui/print/barcode.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace torva;
using torva::test::ReadFormat;
using torva::test::read_barcode;

// These declarations let QTest::addColumn and QFETCH carry layouts and receipt deals as row data.
Q_DECLARE_METATYPE(torva::ReceiptLayout)
Q_DECLARE_METATYPE(torva::ReceiptDeal)

namespace {

// Dots per inch of a thermal printer. The in-process rendering uses this value, and the pdftoppm
// call in barcode_decodes passes its own literal "203", so the two must be changed together.
constexpr qreal kThermalDpi = 203.0;

// Builds one deal line. Custom lines get no card_id, other kinds use the lowercased name. Only Raw
// lines get the "NM" condition. The line price is unit price times quantity, so callers that apply
// a condition factor or a refund overwrite line_price afterwards.
JournalLine line(const QString &name, int quantity, double unit_price, LineKind kind = LineKind::Raw)
{
    JournalLine l;
    l.card_id = kind == LineKind::Custom ? std::nullopt : std::optional<QString>(name.toLower());
    l.line_kind = kind;
    l.name = name;
    l.quantity = quantity;
    l.unit_price = unit_price;
    l.line_price = unit_price * quantity;
    l.condition = kind == LineKind::Raw ? QStringLiteral("NM") : QString();
    l.price_source = QStringLiteral("market");
    return l;
}

JournalDeal deal_base(qint64 number, DealMode mode)
{
    JournalDeal d;
    // Zero-pads the number to 12 digits, so 42 ends the id with "000000000042".
    d.id = QStringLiteral("3f1c2a4e-0000-4000-8000-%1").arg(number, 12, 10, QLatin1Char('0'));
    d.number = number;
    d.kind = QStringLiteral("deal");
    // A fixed UTC time keeps the rows stable. The receipt shows it converted to local time, which
    // the data function mirrors.
    d.ts = QDateTime(QDate(2026, 12, 17), QTime(14, 3), Qt::UTC);
    d.device_name = QStringLiteral("Front Counter");
    d.mode = mode;
    d.paid_with = QStringLiteral("cash");
    return d;
}

// Must be called after the lines are final, because it sums whatever line_price each line holds at
// that moment. The rate then scales the sum into the final amount.
void add_totals(JournalDeal &d, double rate)
{
    d.total_price = 0;
    for (const JournalLine &l : d.lines)
        d.total_price += l.line_price;
    d.final_amount = d.total_price * rate;
}

// Totals traced: Charizard 2 × 150 = 300, Pikachu 80 and the pack 3 × 5 = 15 give 395, and 395 ×
// 0.95 = 375.25. The data rows expect exactly these figures.
ReceiptDeal sale()
{
    JournalDeal d = deal_base(42, DealMode::Sell);
    d.user_email = QStringLiteral("sam@cardshop.example");
    d.rate_label = QStringLiteral("Member 95%");
    JournalLine charizard = line(QStringLiteral("Charizard"), 2, 150.0);
    charizard.set_id = QStringLiteral("base1");
    charizard.card_number = QStringLiteral("4");
    // A PSA line gets no condition from line(), only a grade, which the receipt shows as "PSA 9".
    JournalLine pikachu = line(QStringLiteral("Pikachu"), 1, 80.0, LineKind::Psa);
    pikachu.psa_grade = 9;
    pikachu.set_id = QStringLiteral("base1");
    pikachu.card_number = QStringLiteral("58");
    JournalLine pack = line(QStringLiteral("Booster pack"), 3, 5.0, LineKind::Custom);
    d.lines = {charizard, pikachu, pack};
    add_totals(d, 0.95);
    return d;
}

ReceiptDeal purchase()
{
    JournalDeal d = deal_base(43, DealMode::Buy);
    d.rate_label = QStringLiteral("Cash 60%");
    JournalLine blastoise = line(QStringLiteral("Blastoise"), 1, 100.0);
    blastoise.condition = QStringLiteral("LP");
    blastoise.condition_factor = 0.95;
    // Overrides the 100 that line() set, so the total becomes 95 + 60 = 155 and 155 × 0.6 = 93, as
    // the buy texts expect.
    blastoise.line_price = 95.0;
    blastoise.set_id = QStringLiteral("base1");
    blastoise.card_number = QStringLiteral("2");
    JournalLine venusaur = line(QStringLiteral("Venusaur"), 1, 60.0, LineKind::Variant);
    venusaur.variant_name = QStringLiteral("Shadowless");
    d.lines = {blastoise, venusaur};
    add_totals(d, 0.6);
    return d;
}

// The member sale, paid partly from the customer's store credit.
ReceiptDeal credit_sale()
{
    ReceiptDeal r = sale();
    JournalDeal &d = r.deal;
    d.customer_id = QStringLiteral("0b6f3c1e-0000-4000-8000-00000000c001");
    d.customer_name = QStringLiteral("Zoë Ng");
    d.credit_amount = 75.25;
    // 375.25 − 75.25 leaves exactly 300.00 in cash, the amount the credit-sale row expects after
    // "Cash".
    d.cash_amount = d.final_amount - 75.25;
    d.paid_with = QStringLiteral("credit+cash");
    d.credit_balance_after = 4.75;
    return r;
}

ReceiptDeal partial_return()
{
    JournalDeal d = deal_base(44, DealMode::Sell);
    d.kind = QStringLiteral("return");
    d.returns_deal_id = QStringLiteral("3f1c2a4e-0000-4000-8000-000000000041");
    d.rate_label = QStringLiteral("Full 100%");
    JournalLine charizard = line(QStringLiteral("Charizard"), 1, 150.0);
    // Refund lines carry negative line prices, so add_totals yields −150 − 30 = −180, printed as
    // "-$180.00".
    charizard.line_price = -150.0;
    charizard.set_id = QStringLiteral("base1");
    charizard.card_number = QStringLiteral("4");
    JournalLine damaged = line(QStringLiteral("Mewtwo"), 1, 30.0);
    damaged.line_price = -30.0;
    // The unstocked Mewtwo line is the one expected to print as "written off".
    damaged.restock = false;
    d.lines = {charizard, damaged};
    add_totals(d, 1.0);
    // The 41 is the number the receipt must print as "Return of D-000041".
    return {d, 41};
}

ReceiptDeal long_deal()
{
    JournalDeal d = deal_base(45, DealMode::Sell);
    d.rate_label = QStringLiteral("Full 100%");
    for (int i = 1; i <= 60; ++i)
        d.lines.append(line(QStringLiteral("Card %1").arg(i, 2, 10, QLatin1Char('0')), 1 + i % 3, 1.25 * i));
    add_totals(d, 1.0);
    return d;
}

// Name, two-line address and footer. pdf_holds_the_deal expects each part, including each address
// line, somewhere in the text.
ReceiptShop shop()
{
    return {QStringLiteral("Dragon's Den Cards"), QStringLiteral("12 Harbour Street\nSpringfield 4021"),
            QStringLiteral("Thank you! Returns within 14 days with this receipt.")};
}

// What the program printed; nullopt when it failed.
std::optional<QString> run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    // Waits up to 30 seconds. A timeout, a crash or a non-zero exit code all count as failure.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString pdf_text(const QString &path)
{
    // -layout keeps the columns on shared rows, which the row patterns rely on. "-" sends the text
    // to standard output. A failed run gives an empty string.
    return run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")}).value_or(QString());
}

QString pdf_info(const QString &path, const QString &field)
{
    // Matches a line such as "Pages: 1" in pdfinfo's output and returns the trimmed value, or an
    // empty string if the field or the run is missing.
    const QRegularExpression re(QStringLiteral("^%1:\\s*(.*)$").arg(field), QRegularExpression::MultilineOption);
    return re.match(run(QStringLiteral("pdfinfo"), {path}).value_or(QString())).captured(1).trimmed();
}

// How one line of the deal must read in the text: its quantity, price each
// and line price on one row.
QRegularExpression amounts_row(ReceiptLayout layout, const QString &name, const QString &quantity,
                               const QString &each, const QString &total)
{
    // Price each and line total must be adjacent, separated only by whitespace. The amounts are
    // escaped because "$" and "." are regex metacharacters.
    const QString amounts = QStringLiteral("%1\\s+%2").arg(QRegularExpression::escape(each),
                                                            QRegularExpression::escape(total));
    // On the roll the name sits on its own line above the amounts, so the row holds only "quantity
    // × each total".
    if (layout == ReceiptLayout::Roll80mm)
        return QRegularExpression(QStringLiteral("^\\s*%1 × %2\\s*$").arg(quantity, amounts),
                                  QRegularExpression::MultilineOption);
    // On page layouts the row must start with the name and end with quantity, price each and
    // total, with any columns in between.
    return QRegularExpression(
        QStringLiteral("^\\s*%1.*\\s%2\\s+%3\\s*$").arg(QRegularExpression::escape(name), quantity, amounts),
        QRegularExpression::MultilineOption);
}

// Names the data rows and the PDF files, so each layout writes to its own file.
QString layout_name(ReceiptLayout layout)
{
    return to_string(layout);
}

} // namespace

class TestReceipt : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void pdf_holds_the_deal_data();
    void pdf_holds_the_deal();
    void long_deal_breaks_pages_data();
    void long_deal_breaks_pages();
    void roll_is_80mm_and_as_long_as_the_receipt();
    void long_names_never_cover_the_amounts_data();
    void long_names_never_cover_the_amounts();
    void barcode_decodes_data();
    void barcode_decodes();
    void barcode_at_thermal_resolution();
    void unwritable_path_fails();
    void money_text_data();
    void money_text();
    void settings_choose_shop_and_layout();

private:
    // Holds every PDF and PNG the tests write. QTemporaryDir removes it when the test object is
    // destroyed.
    QTemporaryDir m_dir;
};

void TestReceipt::initTestCase()
{
    // Fails the whole run at once if the directory cannot be created or a poppler tool is missing,
    // instead of letting every test fail separately.
    QVERIFY(m_dir.isValid());
    for (const char *tool : {"pdftotext", "pdfinfo", "pdftoppm"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1 (poppler-utils) is needed to read the receipts back").arg(tool)));
}

void TestReceipt::pdf_holds_the_deal_data()
{
    QTest::addColumn<ReceiptDeal>("deal");
    QTest::addColumn<ReceiptLayout>("layout");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("rows"); // name | quantity | each | total
    QTest::addColumn<QStringList>("absent");

    // Printed in the shop's local time.
    const QString when = sale().deal.ts.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    const QStringList sale_texts{"Receipt", "D-000042", when, "Front Counter", "sam@cardshop.example",
                                 "Charizard", "base1 #4", "PSA 9", "Booster pack", "Custom", "Items total",
                                 "$395.00", "Member 95%", "Amount paid", "$375.25", "Paid with", "Cash"};
    const QStringList sale_rows{"Charizard|2|$150.00|$300.00", "Pikachu|1|$80.00|$80.00",
                                "Booster pack|3|$5.00|$15.00"};
    const QStringList buy_texts{"Purchase receipt", "D-000043", "Blastoise", "LP", "Shadowless", "Cash 60%",
                                "Paid to customer", "$93.00", "$155.00"};
    const QStringList buy_rows{"Blastoise|1|$95.00|$95.00", "Venusaur|1|$60.00|$60.00"};
    const QStringList return_texts{"Return", "Return of D-000041", "D-000044", "Charizard", "Mewtwo",
                                   "written off", "Amount refunded", "-$180.00", "Refunded in Cash"};
    const QStringList return_rows{"Charizard|1|$150.00|-$150.00", "Mewtwo|1|$30.00|-$30.00"};
    // Every deal is checked in all three layouts, giving twelve rows.
    for (ReceiptLayout layout : {ReceiptLayout::Roll80mm, ReceiptLayout::A4, ReceiptLayout::Letter}) {
        const QByteArray name = layout_name(layout).toUtf8();
        // A single-page receipt must not print a page footer, and a sale must not show any return
        // wording.
        QTest::newRow("sale " + name) << sale() << layout << sale_texts << sale_rows
                                      << QStringList{"Return of", "written off", "Page 1"};
        // The purchase has no user email and no customer, so the rows about the user, the
        // customer, payment and store credit must all be absent.
        QTest::newRow("purchase " + name) << purchase() << layout << buy_texts << buy_rows
                                          << QStringList{"Amount paid", "Served by", "Customer", "Store credit"};
        // Reuses the sale rows, because store credit changes only how the 375.25 was paid, not the
        // lines.
        QTest::newRow("credit sale " + name)
            << credit_sale() << layout
            << QStringList{"Customer", "Zoë Ng", "Amount paid", "$375.25", "Store credit used", "$75.25",
                           "Cash", "$300.00", "Store credit balance", "$4.75"}
            << sale_rows << QStringList{"Store credit given", "Return of"};
        QTest::newRow("partial return " + name) << partial_return() << layout << return_texts << return_rows
                                                << QStringList{"Purchase"};
    }
}

void TestReceipt::pdf_holds_the_deal()
{
    QFETCH(ReceiptDeal, deal);
    QFETCH(ReceiptLayout, layout);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, absent);

    // The file name combines deal number and layout, for example "42-letter.pdf", so no row
    // overwrites another's file.
    const QString path = m_dir.filePath(QStringLiteral("%1-%2.pdf").arg(deal.deal.number).arg(layout_name(layout)));
    QVERIFY(save_receipt_pdf(path, deal, shop(), layout));
    const QString text = pdf_text(path);
    QVERIFY2(!text.isEmpty(), "pdftotext read nothing");

    texts << "Dragon's Den Cards" << "12 Harbour Street" << "Springfield 4021"
          << "Thank you! Returns within 14 days with this receipt.";
    // Words may wrap onto the next line on a narrow roll.
    const QString words = text.simplified();
    // Matching against the whitespace-collapsed text lets a phrase pass even if the narrow roll
    // wrapped it across lines.
    for (const QString &t : texts)
        QVERIFY2(words.contains(t), qPrintable(t + QStringLiteral(" missing from:\n") + text));
    // Absent phrases are checked against the raw text, not the collapsed copy.
    for (const QString &t : absent)
        QVERIFY2(!text.contains(t), qPrintable(t + QStringLiteral(" should not be in:\n") + text));
    for (const QString &row : rows) {
        const QStringList f = row.split(QLatin1Char('|'));
        // Each row string splits into name, quantity, price each and line total.
        const QRegularExpression re = amounts_row(layout, f[0], f[1], f[2], f[3]);
        QVERIFY2(re.match(text).hasMatch(), qPrintable(row + QStringLiteral(" has no row in:\n") + text));
    }
    // The number is printed twice: in the deal's facts and under its barcode.
    const QString number = deal_number_text(deal.deal.number);
    // Exactly two copies: one in the deal's facts and one under the barcode. A third copy, or a
    // missing one, fails the test.
    QCOMPARE(text.count(number), 2);
    QCOMPARE(pdf_info(path, QStringLiteral("Pages")), QStringLiteral("1"));
}

void TestReceipt::long_deal_breaks_pages_data()
{
    QTest::addColumn<ReceiptLayout>("layout");
    QTest::newRow("a4") << ReceiptLayout::A4;
    QTest::newRow("letter") << ReceiptLayout::Letter;
}

// Sixty lines cannot fit on one A4 or Letter page, so the receipt must span pages, and every
// line's amounts must still appear somewhere in the combined text.
void TestReceipt::long_deal_breaks_pages()
{
    QFETCH(ReceiptLayout, layout);
    const ReceiptDeal deal = long_deal();
    const QString path = m_dir.filePath(QStringLiteral("long-%1.pdf").arg(layout_name(layout)));
    QVERIFY(save_receipt_pdf(path, deal, shop(), layout));
    // toInt gives 0 if pdfinfo failed, so the pages ≥ 2 check also catches a missing file.
    const int pages = pdf_info(path, QStringLiteral("Pages")).toInt();
    QVERIFY2(pages >= 2, qPrintable(QString::number(pages)));
    const QString text = pdf_text(path);
    for (const JournalLine &l : deal.deal.lines)
        QVERIFY2(amounts_row(layout, l.name, QString::number(l.quantity), receipt_money(l.unit_price),
                             receipt_money(l.line_price))
                     .match(text)
                     .hasMatch(),
                 qPrintable(l.name));
    // Every page after the first repeats the table's header row.
    QCOMPARE(text.count(QRegularExpression(QStringLiteral("Card\\s+Set / No\\.\\s+Grade\\s+Condition\\s+Qty\\s+Each"
                                                          "\\s+Line total"))),
             pages);
    // Only the pages after the first carry the continued heading, so the count is one less than
    // the page total.
    QCOMPARE(text.count(QStringLiteral("D-000045 (continued)")), pages - 1);
    for (int p = 1; p <= pages; ++p)
        QVERIFY(text.contains(QStringLiteral("Page %1 of %2").arg(p).arg(pages)));
    QVERIFY(text.contains(receipt_money(deal.deal.final_amount)));
}

// Renders a short and a 60-line receipt on the roll. Both must be 80 mm wide on a single page, and
// the long one must be much taller.
void TestReceipt::roll_is_80mm_and_as_long_as_the_receipt()
{
    const QString short_path = m_dir.filePath(QStringLiteral("roll-short.pdf"));
    const QString long_path = m_dir.filePath(QStringLiteral("roll-long.pdf"));
    QVERIFY(save_receipt_pdf(short_path, purchase(), shop(), ReceiptLayout::Roll80mm));
    QVERIFY(save_receipt_pdf(long_path, long_deal(), shop(), ReceiptLayout::Roll80mm));
    const auto page_mm = [](const QString &path) {
        // "226.772 x 651.969 pts"
        const QStringList parts = pdf_info(path, QStringLiteral("Page size")).split(QLatin1Char(' '));
        // Converts points to millimetres at 72 points per inch. The example's 226.772 pt width
        // gives 80.0 mm and its 651.969 pt height about 230 mm. Fields 0 and 2 skip the "x"
        // between them.
        return QSizeF(parts.value(0).toDouble() * 25.4 / 72, parts.value(2).toDouble() * 25.4 / 72);
    };
    const QSizeF short_page = page_mm(short_path);
    const QSizeF long_page = page_mm(long_path);
    QVERIFY2(qAbs(short_page.width() - 80) < 0.1, qPrintable(QString::number(short_page.width())));
    QVERIFY2(qAbs(long_page.width() - 80) < 0.1, qPrintable(QString::number(long_page.width())));
    // One page each, sized to what it holds: 60 lines make a much longer strip.
    QCOMPARE(pdf_info(long_path, QStringLiteral("Pages")), QStringLiteral("1"));
    // The purchase has two lines, so its strip must fall between 100 and 250 mm.
    QVERIFY(short_page.height() > 100 && short_page.height() < 250);
    // Requires at least 8 mm more strip per line for the 60 lines, that is more than 480 mm beyond
    // the short receipt.
    QVERIFY2(long_page.height() > short_page.height() + 60 * 8, qPrintable(QString::number(long_page.height())));

    // Nothing is drawn off the strip: its last rows (the footer) are on it.
    const QList<QImage> pages = receipt_page_images(long_deal(), shop(), ReceiptLayout::Roll80mm, 100);
    QCOMPARE(pages.size(), 1);
    const QImage &strip = pages.first();
    // At 100 dpi the image height is the page height in inches times 100, rounded up. A 230 mm
    // page gives ceil(905.5) = 906 pixels.
    QCOMPARE(strip.height(), qCeil(long_page.height() / 25.4 * 100));
    bool ink_near_end = false;
    // Scans the bottom 20 mm, qRound(78.7) = 79 rows, for any pixel darker than mid-grey, which
    // shows the footer was drawn inside the strip.
    for (int y = strip.height() - qRound(20 / 25.4 * 100); y < strip.height() && !ink_near_end; ++y)
        for (int x = 0; x < strip.width() && !ink_near_end; ++x)
            ink_near_end = qGray(strip.pixel(x, y)) < 128;
    QVERIFY(ink_near_end);
}

void TestReceipt::long_names_never_cover_the_amounts_data()
{
    QTest::addColumn<ReceiptLayout>("layout");
    QTest::newRow("roll80") << ReceiptLayout::Roll80mm;
    QTest::newRow("a4") << ReceiptLayout::A4;
}

// A 95-character name, a long set id and an unbroken 120-character name must wrap without pushing
// the amounts out of their columns.
void TestReceipt::long_names_never_cover_the_amounts()
{
    QFETCH(ReceiptLayout, layout);
    JournalDeal d = deal_base(46, DealMode::Sell);
    const QString long_name = QStringLiteral(
        "Charizard ex Special Illustration Rare Obsidian Flames Japanese First Edition Tournament Prize");
    JournalLine l = line(long_name, 1, 1234.5);
    l.set_id = QStringLiteral("a-very-long-set-identifier-that-does-not-fit");
    l.card_number = QStringLiteral("223/197");
    // A name with no spaces, so wrapping has to break inside the word.
    JournalLine unbroken = line(QString(120, QLatin1Char('X')), 2, 7.0);
    d.lines = {l, unbroken};
    add_totals(d, 1.0);
    const QString path = m_dir.filePath(QStringLiteral("long-names-%1.pdf").arg(layout_name(layout)));
    QVERIFY(save_receipt_pdf(path, d, shop(), layout));
    const QString text = pdf_text(path);
    // The amounts keep their own places, whole; the names wrap onto lines of their own.
    QVERIFY2(amounts_row(layout, QStringLiteral("Charizard"), QStringLiteral("1"), QStringLiteral("$1,234.50"),
                         QStringLiteral("$1,234.50"))
                 .match(text)
                 .hasMatch(),
             qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("Prize")));
    QVERIFY(text.contains(QStringLiteral("#223/197")));
    // Because every X is counted, the test passes only if all 120 are printed and no other capital
    // X appears in the text.
    QVERIFY(amounts_row(layout, QStringLiteral("XXXX"), QStringLiteral("2"), QStringLiteral("$7.00"),
                        QStringLiteral("$14.00"))
                .match(text)
                .hasMatch());
    // Every X of the unbroken name is printed, over several lines.
    QCOMPARE(text.count(QLatin1Char('X')), 120);
}

void TestReceipt::barcode_decodes_data()
{
    QTest::addColumn<ReceiptLayout>("layout");
    QTest::newRow("roll80") << ReceiptLayout::Roll80mm;
    QTest::newRow("a4") << ReceiptLayout::A4;
    QTest::newRow("letter") << ReceiptLayout::Letter;
}

void TestReceipt::barcode_decodes()
{
    QFETCH(ReceiptLayout, layout);
    // The page as a thermal printer would put it down.
    const QList<QImage> pages = receipt_page_images(sale(), shop(), layout, kThermalDpi);
    // The sale fits on one page in every layout, and its barcode must decode to the deal number.
    QCOMPARE(pages.size(), 1);
    QCOMPARE(read_barcode(pages.first(), ReadFormat::Code128), QStringLiteral("D-000042"));

    // And the PDF itself, rasterised by another program.
    const QString path = m_dir.filePath(QStringLiteral("scan-%1.pdf").arg(layout_name(layout)));
    QVERIFY(save_receipt_pdf(path, sale(), shop(), layout));
    const QString prefix = m_dir.filePath(QStringLiteral("scan-%1").arg(layout_name(layout)));
    // -singlefile makes pdftoppm write only the first page, to prefix plus ".png" with no page
    // suffix, which is the file read next.
    QVERIFY(run(QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QStringLiteral("203"), QStringLiteral("-png"),
                                             QStringLiteral("-singlefile"), path, prefix}));
    const QImage scanned(prefix + QStringLiteral(".png"));
    QVERIFY(!scanned.isNull());
    QCOMPARE(read_barcode(scanned, ReadFormat::Code128), QStringLiteral("D-000042"));
}

// Renders the barcode at the roll's printed size, converted to thermal dots, and checks that it
// still decodes at that coarse resolution.
void TestReceipt::barcode_at_thermal_resolution()
{
    // The size the code has on the roll, in a thermal printer's dots.
    const QSizeF mm = receipt_barcode_size_mm(ReceiptLayout::Roll80mm);
    // Millimetres to dots: mm / 25.4 gives inches, times 203 dots per inch.
    const QSize dots(qRound(mm.width() / 25.4 * kThermalDpi), qRound(mm.height() / 25.4 * kThermalDpi));
    const QImage image = barcode_image(QStringLiteral("D-000042"), BarcodeKind::Code128, dots);
    QVERIFY(!image.isNull());
    QCOMPARE(read_barcode(image, ReadFormat::Code128), QStringLiteral("D-000042"));
    // The biggest number the journal will reach still fits the roll at a printable module.
    QVERIFY(code128_fits(QStringLiteral("D-9999999999"), mm.width(), 0.375));
}

void TestReceipt::unwritable_path_fails()
{
    const QString path = m_dir.filePath(QStringLiteral("no-such-folder/receipt.pdf"));
    // The folder does not exist, so saving must report failure and leave no partial file behind.
    QVERIFY(!save_receipt_pdf(path, sale(), shop(), ReceiptLayout::A4));
    QVERIFY(!QFile::exists(path));
}

void TestReceipt::money_text_data()
{
    QTest::addColumn<double>("amount");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole") << 12.5 << QStringLiteral("$12.50");
    QTest::newRow("negative") << -12.5 << QStringLiteral("-$12.50");
    QTest::newRow("thousands") << 1204.0 << QStringLiteral("$1,204.00");
    QTest::newRow("zero") << 0.0 << QStringLiteral("$0.00");
    // A tiny negative amount rounds to zero cents and must print without a minus sign.
    QTest::newRow("a negative that rounds to zero") << -0.001 << QStringLiteral("$0.00");
    // Rounds to the nearest cent, so 0.126 becomes 0.13.
    QTest::newRow("to the cent") << 0.126 << QStringLiteral("$0.13");
}

void TestReceipt::money_text()
{
    QFETCH(double, amount);
    QTEST(receipt_money(amount), "text");
}

void TestReceipt::settings_choose_shop_and_layout()
{
    Settings settings;
    // Fresh settings give the roll layout, the Ask offer and an empty shop name.
    QCOMPARE(receipt_layout_from(settings), ReceiptLayout::Roll80mm);
    QCOMPARE(receipt_offer_from(settings), ReceiptOffer::Ask);
    QVERIFY(receipt_shop_from(settings).name.isEmpty());

    // The spaces around the name must be trimmed on read, while the newline inside the address
    // stays.
    settings.set(QStringLiteral("receipt_shop_name"), QStringLiteral("  Dragon's Den Cards "));
    settings.set(QStringLiteral("receipt_shop_address"), QStringLiteral("12 Harbour Street\nSpringfield"));
    settings.set(QStringLiteral("receipt_footer"), QStringLiteral("Thank you!"));
    settings.set(QStringLiteral("receipt_layout"), QStringLiteral("letter"));
    settings.set(QStringLiteral("receipt_offer"), QStringLiteral("never"));
    const ReceiptShop s = receipt_shop_from(settings);
    QCOMPARE(s.name, QStringLiteral("Dragon's Den Cards"));
    QCOMPARE(s.address, QStringLiteral("12 Harbour Street\nSpringfield"));
    QCOMPARE(s.footer, QStringLiteral("Thank you!"));
    QCOMPARE(receipt_layout_from(settings), ReceiptLayout::Letter);
    QCOMPARE(receipt_offer_from(settings), ReceiptOffer::Never);

    // A hand-edited file with a word we do not know keeps the defaults.
    settings.set(QStringLiteral("receipt_layout"), QStringLiteral("A5"));
    // An unknown layout word and a number where a word is expected both fall back to the defaults,
    // not to the values set before.
    settings.set(QStringLiteral("receipt_offer"), 3);
    QCOMPARE(receipt_layout_from(settings), ReceiptLayout::Roll80mm);
    QCOMPARE(receipt_offer_from(settings), ReceiptOffer::Ask);
}

// Creates the application object that QTest needs, then runs every private slot in declaration
// order.
QTEST_MAIN(TestReceipt)
#include "test_receipt.moc"
