#pragma once

#include <QImage>
#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;

namespace torva {

enum class BarcodeKind { Code128, QrCode };

// A symbol as the barcode library encoded it: dark rectangles in module
// units, quiet zones included in `size`.
struct BarcodeSymbol {
    QSizeF size;
    QList<QRectF> bars;
    QString error; // why the data cannot be encoded; empty when it was

    bool ok() const { return error.isEmpty(); }
};

// Encodes UTF-8 `data`. Data the symbology cannot hold (too long, characters
// outside its set, nothing at all) comes back with `error` set.
BarcodeSymbol encode_barcode(const QString &data, BarcodeKind kind);

struct BarcodeResult {
    bool ok = false;
    QString message; // why nothing was drawn

    explicit operator bool() const { return ok; }
};

// Draws the barcode black on white into `area`, quiet zones kept. Code 128
// fills the area's height; a QR code stays square and centred. Modules are
// whole device pixels where the area allows, so bars never blur together.
// Nothing is drawn when the data cannot be encoded.
BarcodeResult paint_barcode(QPainter &p, const QRectF &area, const QString &data, BarcodeKind kind);

// Whether `data` as Code 128 (quiet zones included) fits `width_mm` with
// modules of at least `min_module_mm`; false when it cannot be encoded.
bool code128_fits(const QString &data, qreal width_mm, qreal min_module_mm = 0.25);

// The barcode on a white image of `pixels`; a null image when it cannot be
// encoded, with the reason in *error.
QImage barcode_image(const QString &data, BarcodeKind kind, const QSize &pixels, QString *error = nullptr);

} // namespace torva
