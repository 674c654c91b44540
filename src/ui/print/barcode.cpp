/*
 * Turns text into a barcode drawing in three steps. encode_barcode has the zint library encode the
 * UTF-8 text as Code 128 or QR, then converts the library's vector rectangles into module units.
 * paint_barcode scales those modules into a target area, snapping them to whole device pixels when
 * the painter's transform only scales and translates. code128_fits and barcode_image build on
 * these two functions, and every call encodes the text again from scratch.
 */
#include "ui/print/barcode.h"

#include <QPainter>

#include <zint.h>

#include <cmath>
#include <memory>

namespace torva {

namespace {

struct SymbolDeleter {
    void operator()(zint_symbol *symbol) const { ZBarcode_Delete(symbol); }
};

} // namespace

BarcodeSymbol encode_barcode(const QString &data, BarcodeKind kind)
{
    BarcodeSymbol out;
    // The unique_ptr with SymbolDeleter frees the zint symbol on every return path, including the
    // early error returns.
    std::unique_ptr<zint_symbol, SymbolDeleter> symbol(ZBarcode_Create());
    if (!symbol) {
        out.error = QStringLiteral("The barcode library is out of memory.");
        return out;
    }
    // Any kind other than Code128 is encoded as a QR code.
    symbol->symbology = kind == BarcodeKind::Code128 ? BARCODE_CODE128 : BARCODE_QRCODE;
    symbol->input_mode = UNICODE_MODE;
    symbol->show_hrt = 0; // the receipt prints the text itself, in its own font
    // Quiet zones are part of the vector output, so the symbol's size and its centring both
    // include them.
    symbol->output_options |= BARCODE_QUIET_ZONES;

    const QByteArray utf8 = data.toUtf8();
    int rc = ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char *>(utf8.constData()),
                             static_cast<int>(utf8.size()));
    // Results below ZINT_ERROR are successes or warnings, so the vector is still built for them;
    // after a real error the vector step is skipped and errtxt keeps the encoder's message.
    if (rc < ZINT_ERROR)
        rc = ZBarcode_Buffer_Vector(symbol.get(), 0);
    // A missing vector counts as a failure even when the return code looked fine.
    if (rc >= ZINT_ERROR || !symbol->vector) {
        QString why = QString::fromUtf8(symbol->errtxt);
        // "Error 340: Input too long (160 character maximum)" reads better without the code.
        if (const qsizetype colon = why.indexOf(QLatin1String(": ")); why.startsWith(QLatin1String("Error")) && colon > 0)
            why = why.mid(colon + 2);
        // Trailing periods are stripped because the final message ends with its own period.
        while (why.endsWith(QLatin1Char('.')))
            why.chop(1);
        if (why.isEmpty())
            why = QStringLiteral("the barcode library refused it");
        out.error = QStringLiteral("Cannot make a %1 barcode of this text: %2.")
                        .arg(kind == BarcodeKind::Code128 ? QStringLiteral("Code 128") : QStringLiteral("QR"), why);
        return out;
    }

    // The library's vector units are two per module at scale 1.
    const qreal unit = 2.0 * static_cast<qreal>(symbol->scale);
    const zint_vector *vector = symbol->vector;
    out.size = QSizeF(vector->width / unit, vector->height / unit);
    // The rectangles form a linked list. Only rectangles are read, because human-readable text is
    // switched off above.
    for (const zint_vector_rect *r = vector->rectangles; r; r = r->next)
        out.bars.append(QRectF(r->x / unit, r->y / unit, r->width / unit, r->height / unit));
    return out;
}

BarcodeResult paint_barcode(QPainter &p, const QRectF &area, const QString &data, BarcodeKind kind)
{
    const BarcodeSymbol symbol = encode_barcode(data, kind);
    if (!symbol.ok())
        return {false, symbol.error};
    if (area.isEmpty() || symbol.size.isEmpty())
        return {false, QStringLiteral("There is no room to draw the barcode.")};

    p.save();
    // Work in device pixels so every module can be a whole number of them.
    const QTransform world = p.worldTransform();
    // Up to TxScale, the transform only translates and scales. The area can then be mapped exactly
    // to device pixels. With rotation or shear, the logical area is kept and no pixel snapping
    // happens.
    const bool plain = world.type() <= QTransform::TxScale;
    const QRectF target = plain ? world.mapRect(area) : area;
    if (plain)
        p.setWorldTransform(QTransform());
    // Antialiasing is switched off so bar edges are hard rather than grey.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);

    // The modules-to-pixels scale. For example, a target of 300×100 pixels and a symbol of 100×50
    // modules give Code 128 mx 3 and my 2. A QR code gets min(3, 2) = 2 on both axes.
    qreal mx = target.width() / symbol.size.width();
    qreal my = kind == BarcodeKind::QrCode ? std::min(mx, target.height() / symbol.size.height())
                                           : target.height() / symbol.size.height();
    if (kind == BarcodeKind::QrCode)
        mx = my;
    // Flooring happens only at one pixel per module or more. For example, mx 3.7 becomes 3, the
    // symbol shrinks, and it is centred. Below one pixel per module, the fractional scale is kept.
    // Code 128's height is not floored, because it fills the area.
    if (plain && mx >= 1.0) {
        mx = std::floor(mx);
        if (kind == BarcodeKind::QrCode)
            my = mx;
    }
    const qreal width = symbol.size.width() * mx;
    const qreal height = symbol.size.height() * my;
    qreal left = target.left() + (target.width() - width) / 2.0;
    qreal top = target.top() + (target.height() - height) / 2.0;
    if (plain) {
        // Rounding the origin to whole pixels keeps every bar edge on the pixel grid.
        left = std::round(left);
        top = std::round(top);
    }

    // The white background covers the quiet zones, so the symbol reads correctly even on a
    // non-white page.
    p.fillRect(QRectF(left, top, width, height), Qt::white);
    for (const QRectF &bar : symbol.bars)
        p.fillRect(QRectF(left + bar.x() * mx, top + bar.y() * my, bar.width() * mx, bar.height() * my), Qt::black);
    // Restores the world transform and render hints that were changed above.
    p.restore();
    return {true, QString()};
}

bool code128_fits(const QString &data, qreal width_mm, qreal min_module_mm)
{
    const BarcodeSymbol symbol = encode_barcode(data, BarcodeKind::Code128);
    // The symbol's width is in modules. For example, 100 modules at 0.25 mm need 25 mm.
    return symbol.ok() && symbol.size.width() * min_module_mm <= width_mm;
}

QImage barcode_image(const QString &data, BarcodeKind kind, const QSize &pixels, QString *error)
{
    if (pixels.isEmpty()) {
        if (error)
            *error = QStringLiteral("There is no room to draw the barcode.");
        return QImage();
    }
    // The whole image is filled white first, so the strips outside the centred symbol stay white.
    QImage image(pixels, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    const BarcodeResult drawn = paint_barcode(p, QRectF(QPointF(0, 0), QSizeF(pixels)), data, kind);
    // The painter is ended before the image is returned, so all drawing is finished.
    p.end();
    if (!drawn) {
        if (error)
            *error = drawn.message;
        return QImage();
    }
    return image;
}

} // namespace torva
