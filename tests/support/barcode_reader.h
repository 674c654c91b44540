#pragma once

// Reads back a barcode the program drew, with an independent decoder.

#include <QImage>
#include <QString>

// text() gives UTF-8.
#ifndef ZX_USE_UTF8
#define ZX_USE_UTF8
#endif
#include <ZXing/ReadBarcode.h>

namespace torva::test {

enum class ReadFormat { Code128, QrCode };

// The decoded text; empty when nothing could be read.
inline QString read_barcode(const QImage &image, ReadFormat format)
{
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                static_cast<int>(gray.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(format == ReadFormat::Code128 ? ZXing::BarcodeFormat::Code128 : ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    const ZXing::Result result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid())
        return QString();
    return QString::fromStdString(result.text());
}

} // namespace torva::test
