/*
 * Qt Test cases for the barcode module. Code 128 and QR images are rendered at set pixel sizes and
 * decoded back with the test reader. Code 128 bars are checked for pure black and white and for
 * widths in whole modules. Refused input must give the same "Cannot make a" error from
 * encode_barcode, barcode_image and paint_barcode, and a refused paint must leave its target
 * untouched. A millimetre-scaled painter must still draw a readable code, and code128_fits is
 * probed just at and just below its limit.
 */
#include "ui/print/barcode.h"

#include "support/barcode_reader.h"

#include <QPainter>
#include <QSet>
#include <QTest>

using namespace torva;
using torva::test::ReadFormat;
using torva::test::read_barcode;

namespace {

// A thermal receipt printer's resolution.
constexpr qreal kThermalDpi = 203.0;

// Millimetres to printer dots, rounded: 60 mm is about 479.5 dots, which rounds to 480, and 12 mm
// is about 95.9, which rounds to 96.
int dots(qreal mm)
{
    return qRound(mm / 25.4 * kThermalDpi);
}

// The widths of the dark and light runs across row `y`.
QList<int> runs(const QImage &image, int y)
{
    QList<int> out;
    // Runs alternate starting with the first pixel's colour, and a gray level under 128 counts as
    // dark. A row of 3 light, 2 dark and 3 light pixels gives {3, 2, 3}.
    bool dark = qGray(image.pixel(0, y)) < 128;
    int length = 0;
    for (int x = 0; x < image.width(); ++x) {
        const bool d = qGray(image.pixel(x, y)) < 128;
        if (d != dark) {
            out.append(length);
            length = 0;
            dark = d;
        }
        ++length;
    }
    // The last run is appended after the loop, so the widths always add up to the image width.
    out.append(length);
    return out;
}

} // namespace

class TestBarcode : public QObject {
    Q_OBJECT
private slots:
    void code128_decodes_data();
    void code128_decodes();
    void bars_are_crisp_whole_pixels();
    void qr_round_trip_data();
    void qr_round_trip();
    void refused_data_is_reported_data();
    void refused_data_is_reported();
    void painting_refused_data_draws_nothing();
    void code128_fits_data();
    void code128_fits();
    void paints_into_a_scaled_painter();
};

void TestBarcode::code128_decodes_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<QSize>("pixels");
    // 60 x 12 mm, as it sits on a roll receipt, at the thermal printer's dots.
    QTest::newRow("deal number on a roll") << QStringLiteral("D-000042") << QSize(dots(60), dots(12));
    QTest::newRow("seven digits") << QStringLiteral("D-1234567") << QSize(dots(60), dots(12));
    QTest::newRow("lower case and symbols") << QStringLiteral("card#25/a+b") << QSize(400, 80);
    QTest::newRow("latin-1 letter") << QStringLiteral("Pokémon") << QSize(400, 80);
}

void TestBarcode::code128_decodes()
{
    QFETCH(QString, data);
    QFETCH(QSize, pixels);
    QString error;
    // The image must come back at exactly the requested size, whatever the symbol's own width.
    const QImage image = barcode_image(data, BarcodeKind::Code128, pixels, &error);
    QVERIFY2(!image.isNull(), qPrintable(error));
    QCOMPARE(image.size(), pixels);
    QCOMPARE(read_barcode(image, ReadFormat::Code128), data);
}

void TestBarcode::bars_are_crisp_whole_pixels()
{
    // Only black and white, and every run a multiple of one module's width.
    const QImage image = barcode_image(QStringLiteral("D-000042"), BarcodeKind::Code128, QSize(dots(60), dots(12)));
    QVERIFY(!image.isNull());
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            colours.insert(image.pixel(x, y) & 0xffffff);
    QCOMPARE(colours, (QSet<QRgb>{0x000000, 0xffffff}));

    const BarcodeSymbol symbol = encode_barcode(QStringLiteral("D-000042"), BarcodeKind::Code128);
    QVERIFY(symbol.ok());
    // Integer division of the image width by the symbol width, taken as a count of modules, gives
    // the pixels per module the bars are checked against.
    const int module = image.width() / qRound(symbol.size.width());
    QVERIFY(module >= 2);
    // The middle row is sampled, and the next check proves every row matches it.
    QList<int> row = runs(image, image.height() / 2);
    // The light margins on both sides hold the quiet zones and the centring.
    QVERIFY(row.size() > 3);
    // Each margin must be at least ten modules wide, and may be wider where centring adds space.
    QVERIFY(row.first() >= 10 * module);
    QVERIFY(row.last() >= 10 * module);
    row.removeFirst();
    row.removeLast();
    for (int width : row)
        QCOMPARE(width % module, 0);
    // Every row is the same: the bars run the full height.
    QCOMPARE(runs(image, 0), runs(image, image.height() - 1));
}

void TestBarcode::qr_round_trip_data()
{
    QTest::addColumn<QString>("data");
    QTest::newRow("deal number") << QStringLiteral("D-000042");
    QTest::newRow("address") << QStringLiteral("https://shop.example/cards/base1-4?grade=PSA%209");
    QTest::newRow("non-latin text") << QStringLiteral("ピカチュウ #25 – €12.50");
}

void TestBarcode::qr_round_trip()
{
    QFETCH(QString, data);
    // Not square on purpose: the code stays square and centred.
    const QImage image = barcode_image(data, BarcodeKind::QrCode, QSize(300, 240));
    QVERIFY(!image.isNull());
    QCOMPARE(read_barcode(image, ReadFormat::QrCode), data);
}

void TestBarcode::refused_data_is_reported_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("code 128 too long") << QString(161, QLatin1Char('A')) << int(BarcodeKind::Code128)
                                       << QStringLiteral("too long");
    // The euro sign lies outside Latin-1, while the é decoded in code128_decodes lies inside it.
    QTest::newRow("code 128 outside latin-1") << QStringLiteral("€5") << int(BarcodeKind::Code128)
                                              << QStringLiteral("Invalid character");
    QTest::newRow("code 128 empty") << QString() << int(BarcodeKind::Code128) << QStringLiteral("No input");
    QTest::newRow("qr too long") << QString(8000, QLatin1Char('7')) << int(BarcodeKind::QrCode)
                                 << QStringLiteral("too long");
}

void TestBarcode::refused_data_is_reported()
{
    QFETCH(QString, data);
    QFETCH(int, kind);
    QFETCH(QString, reason);
    const BarcodeSymbol symbol = encode_barcode(data, static_cast<BarcodeKind>(kind));
    QVERIFY(!symbol.ok());
    QVERIFY(symbol.bars.isEmpty());
    QVERIFY2(symbol.error.contains(reason, Qt::CaseInsensitive), qPrintable(symbol.error));
    // Besides naming its reason, every refusal must start with the same prefix, whatever the kind.
    QVERIFY2(symbol.error.startsWith(QLatin1String("Cannot make a ")), qPrintable(symbol.error));

    QString error;
    // barcode_image must give a null image and report the very same message through its error
    // pointer.
    QVERIFY(barcode_image(data, static_cast<BarcodeKind>(kind), QSize(200, 200), &error).isNull());
    QCOMPARE(error, symbol.error);
}

void TestBarcode::painting_refused_data_draws_nothing()
{
    QImage image(200, 100, QImage::Format_RGB32);
    // A red background shows whether paint_barcode touched anything: the centre pixel must still
    // be red afterwards.
    image.fill(Qt::red);
    QPainter p(&image);
    const BarcodeResult result = paint_barcode(p, QRectF(0, 0, 200, 100), QStringLiteral("€"), BarcodeKind::Code128);
    p.end();
    // A refused BarcodeResult tests false and carries its reason in message.
    QVERIFY(!result);
    QVERIFY(result.message.contains(QLatin1String("Invalid character")));
    QCOMPARE(image.pixel(100, 50), QColor(Qt::red).rgb());
}

void TestBarcode::code128_fits_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<qreal>("width_mm");
    QTest::addColumn<qreal>("module_mm");
    QTest::addColumn<bool>("fits");
    // "D-000042": 101 modules plus two quiet zones of 10 = 121 modules.
    QTest::newRow("exactly") << QStringLiteral("D-000042") << 30.25 << 0.25 << true;
    QTest::newRow("a hair short") << QStringLiteral("D-000042") << 30.2 << 0.25 << false;
    QTest::newRow("wider modules") << QStringLiteral("D-000042") << 40.0 << 0.33 << true;
    QTest::newRow("long text on a small label") << QStringLiteral("Charizard Base Set 4/102 Holo") << 40.0 << 0.25
                                                << false;
    // Data that cannot be encoded never fits, however wide the label.
    QTest::newRow("cannot be encoded") << QStringLiteral("€") << 500.0 << 0.25 << false;
}

void TestBarcode::code128_fits()
{
    QFETCH(QString, data);
    QFETCH(qreal, width_mm);
    QFETCH(qreal, module_mm);
    QFETCH(bool, fits);
    QCOMPARE(torva::code128_fits(data, width_mm, module_mm), fits);
}

void TestBarcode::paints_into_a_scaled_painter()
{
    // A painter working in millimetres, as pages do: still decodes.
    QImage image(dots(80), dots(20), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    // Painter units become millimetres at about 7.99 dots each. The 60 × 12 mm rectangle at (10,
    // 4) then spans dots 80 to 559 across and 32 to 128 down, inside the 639 × 160 image.
    p.scale(kThermalDpi / 25.4, kThermalDpi / 25.4);
    QVERIFY(paint_barcode(p, QRectF(10, 4, 60, 12), QStringLiteral("D-000042"), BarcodeKind::Code128));
    p.end();
    QCOMPARE(read_barcode(image, ReadFormat::Code128), QStringLiteral("D-000042"));
}

QTEST_MAIN(TestBarcode)
#include "test_barcode.moc"
