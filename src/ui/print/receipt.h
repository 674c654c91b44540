#pragma once

#include "services/deal_journal.h"

#include <QImage>
#include <QList>
#include <QSizeF>
#include <QString>

#include <optional>
#include <utility>

class QPagedPaintDevice;

namespace torva {

class Settings;

// What the receipt says about the shop, from the settings.
struct ReceiptShop {
    QString name;
    QString address; // several lines
    QString footer;
};

enum class ReceiptLayout { Roll80mm, A4, Letter };

// Whether the counter offers a receipt after each deal.
enum class ReceiptOffer { Ask, Always, Never };

// The settings' words: "roll80", "a4", "letter"; "ask", "always", "never".
QString to_string(ReceiptLayout layout);
std::optional<ReceiptLayout> receipt_layout_from_string(const QString &text);
QString to_string(ReceiptOffer offer);
std::optional<ReceiptOffer> receipt_offer_from_string(const QString &text);

// From the keys "receipt_shop_name", "receipt_shop_address", "receipt_footer".
ReceiptShop receipt_shop_from(const Settings &settings);
// "receipt_layout"; anything unknown is the 80 mm roll.
ReceiptLayout receipt_layout_from(const Settings &settings);
// "receipt_offer"; anything unknown asks.
ReceiptOffer receipt_offer_from(const Settings &settings);

// A deal ready to print: a return also names the deal it takes back.
struct ReceiptDeal {
    ReceiptDeal() = default;
    ReceiptDeal(JournalDeal d, std::optional<qint64> returns = std::nullopt)
        : deal(std::move(d)), returns_number(returns)
    {
    }

    JournalDeal deal;
    std::optional<qint64> returns_number; // the number of the deal returned
};

// "$12.50", "-$12.50", "$1,204.00"
QString receipt_money(double amount);

// Where the deal number's Code 128 sits on the page, in millimetres.
QSizeF receipt_barcode_size_mm(ReceiptLayout layout);

// Lays the receipt out on `device` (a QPdfWriter or a QPrinter): the page
// size and margins are set here, the roll's page as long as the receipt.
// False when the device could not be painted on (a printer that failed).
bool render_receipt(QPagedPaintDevice &device, const ReceiptDeal &deal, const ReceiptShop &shop,
                    ReceiptLayout layout);
// Writes the receipt as a PDF file; false when the file cannot be written.
bool save_receipt_pdf(const QString &path, const ReceiptDeal &deal, const ReceiptShop &shop, ReceiptLayout layout);

// The receipt's pages as pictures at `dpi`, white paper, for previews.
QList<QImage> receipt_page_images(const ReceiptDeal &deal, const ReceiptShop &shop, ReceiptLayout layout,
                                  qreal dpi);

} // namespace torva
