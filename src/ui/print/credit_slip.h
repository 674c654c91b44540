#pragma once

#include "core/customer_records.h"
#include "ui/print/receipt.h"

#include <QDateTime>
#include <QList>
#include <QString>

class QPagedPaintDevice;

namespace torva {

// The most recent ledger entries a credit slip lists.
inline constexpr int kCreditSlipEntries = 10;

// What a credit slip shows: the customer with the balance, when it was
// printed, and the latest ledger entries, newest first.
struct CreditSlip {
    Customer customer;
    QDateTime printed_at; // local time
    QList<LedgerEntry> entries;
};

// "Trade-in", "Sale", "Return", "Adjustment", "Merge".
QString ledger_kind_text(const QString &kind);
// "+$5.00", "−$5.00" (a true minus sign), "$0.00".
QString ledger_amount_text(double amount);

// Lays the slip out on `device` in the receipt's layouts (the roll as long
// as the slip); false when the device could not be painted on.
bool render_credit_slip(QPagedPaintDevice &device, const CreditSlip &slip, const ReceiptShop &shop,
                        ReceiptLayout layout);
// Writes the slip as a PDF file; false when the file cannot be written.
bool save_credit_slip_pdf(const QString &path, const CreditSlip &slip, const ReceiptShop &shop, ReceiptLayout layout);

} // namespace torva
