/*
 * Prints a customer's store-credit balance and latest ledger entries as a slip. Two helpers word
 * ledger kinds and signed amounts. lay_out walks the slip from top to bottom through a SlipWriter,
 * which either paints each line or only advances its y. For the 80 mm roll, render_credit_slip
 * first runs a measuring pass to size the page to the content. It then sets the page layout,
 * scales the painter to tenths of a point, and paints. save_credit_slip_pdf wraps this in a 600
 * dpi QPdfWriter.
 */
#include "ui/print/credit_slip.h"

#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QPageLayout>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPdfWriter>

#include <cmath>

namespace torva {

QString ledger_kind_text(const QString &kind)
{
    // Maps the known ledger kind codes to words.
    static const QHash<QString, QString> words{{QString::fromLatin1(LEDGER_TRADE_IN), QStringLiteral("Trade-in")},
                                               {QString::fromLatin1(LEDGER_SALE), QStringLiteral("Sale")},
                                               {QString::fromLatin1(LEDGER_RETURN), QStringLiteral("Return")},
                                               {QString::fromLatin1(LEDGER_ADJUSTMENT), QStringLiteral("Adjustment")},
                                               {QString::fromLatin1(LEDGER_MERGE), QStringLiteral("Merge")}};
    // An unknown kind is returned unchanged, so new kinds still print something.
    return words.value(kind, kind);
}

QString ledger_amount_text(double amount)
{
    // The digits always come from the absolute value, and the sign is added separately.
    const QString digits = QString::number(std::abs(amount), 'f', 2);
    // The half-cent thresholds match the two-decimal rounding. For example, -0.004 prints "$0.00"
    // rather than a signed zero, while -5 prints "−$5.00" and 5 prints "+$5.00".
    if (amount <= -0.005)
        return QStringLiteral("\u2212$") + digits;
    return amount >= 0.005 ? QStringLiteral("+$") + digits : QStringLiteral("$") + digits;
}

namespace {

// As on the receipt: tenths of a point, the same on every device.
constexpr qreal kUnitsPerInch = 720.0;
// About 28.35 layout units per millimetre.
constexpr qreal kUnitsPerMm = kUnitsPerInch / 25.4;

QFont slip_font(qreal points, bool bold = false)
{
    QFont f(QStringLiteral("DejaVu Sans"));
    // The pixel size is given in layout units, which are tenths of a point, so 8 pt becomes 80.
    f.setPixelSize(qRound(points * 10.0));
    f.setBold(bold);
    f.setHintingPreference(QFont::PreferNoHinting);
    // No ligatures, so the PDF's text reads back as written.
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.1);
    return f;
}

// Writes the slip's lines top down; without a painter it only measures.
class SlipWriter {
public:
    // A null painter makes the writer a measurer. The same lay_out code then yields the slip's
    // height.
    SlipWriter(QPainter *painter, qreal width) : m_painter(painter), m_width(width) {}

    // The running height in layout units. After the measuring pass it is the content height of the
    // roll.
    qreal y = 0;

    void line(const QFont &font, const QString &text, Qt::Alignment align = Qt::AlignLeft)
    {
        // A single cell spanning the full width.
        cells(font, {{0.0, 1.0, text, align}});
    }
    struct Cell {
        qreal from; // share of the width
        qreal to;
        QString text;
        Qt::Alignment align;
    };
    void cells(const QFont &font, const QList<Cell> &row)
    {
        // A row's height is the font's line spacing, whatever the number of cells. y advances even
        // without a painter, so the measuring and painting passes agree.
        const qreal height = QFontMetricsF(font).lineSpacing();
        if (m_painter) {
            m_painter->setFont(font);
            for (const Cell &c : row) {
                const QRectF box(c.from * m_width, y, (c.to - c.from) * m_width, height);
                // Each cell is elided to its own box, so a long text never runs into the next
                // column.
                const QString shown = QFontMetricsF(font).elidedText(c.text, Qt::ElideRight, box.width());
                m_painter->drawText(box, (c.align | Qt::AlignVCenter).toInt(), shown);
            }
        }
        y += height;
    }
    void gap(qreal mm) { y += mm * kUnitsPerMm; }
    // A rule takes 2.5 mm in total: 1 mm above the line and 1.5 mm below it.
    void rule()
    {
        gap(1);
        if (m_painter)
            m_painter->drawLine(QPointF(0, y), QPointF(m_width, y));
        gap(1.5);
    }

private:
    QPainter *m_painter;
    qreal m_width;
};

void lay_out(SlipWriter &w, const CreditSlip &slip, const ReceiptShop &shop, bool roll)
{
    // The body size is 8 pt on the roll and 10 pt on pages. Headings are a few points above it.
    const qreal body = roll ? 8.0 : 10.0;
    // A blank shop name is left out. Address lines are each trimmed, and blank lines are skipped.
    if (!shop.name.trimmed().isEmpty())
        w.line(slip_font(body + 4, true), shop.name.trimmed(), Qt::AlignHCenter);
    for (const QString &line : shop.address.split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            w.line(slip_font(body), line.trimmed(), Qt::AlignHCenter);
    }
    w.gap(3);
    w.line(slip_font(body + 2, true), QStringLiteral("STORE CREDIT"), Qt::AlignHCenter);
    w.rule();
    const Customer &c = slip.customer;
    w.line(slip_font(body, true), c.name);
    if (c.member)
        w.line(slip_font(body), c.member_since ? QStringLiteral("Member since %1").arg(c.member_since->toString(Qt::ISODate))
                                               : QStringLiteral("Member"));
    w.line(slip_font(body), QStringLiteral("Date: %1").arg(slip.printed_at.toString(QStringLiteral("yyyy-MM-dd hh:mm"))));
    w.gap(2);
    w.cells(slip_font(body + 4, true), {{0.0, 0.5, QStringLiteral("Balance"), Qt::AlignLeft},
                                        {0.5, 1.0, receipt_money(c.balance), Qt::AlignRight}});
    w.rule();
    // With no entries, the slip ends after the balance with a note instead of a table.
    if (slip.entries.isEmpty()) {
        w.line(slip_font(body), QStringLiteral("No store credit entries yet."));
        return;
    }
    w.line(slip_font(body, true), QStringLiteral("Latest entries"));
    // Roll entries are one point smaller than the body text.
    const qreal small = roll ? body - 1 : body;
    // The roll leaves the reason out: it has no room for it.
    const QList<qreal> cut = roll ? QList<qreal>{0.0, 0.3, 0.58, 0.8, 1.0} : QList<qreal>{0.0, 0.2, 0.35, 0.5, 0.65, 1.0};
    const auto row = [&](const QFont &font, const QStringList &texts) {
        QList<SlipWriter::Cell> cells;
        // Columns stop at the last cut. The roll's five cuts give four columns, so its fifth text,
        // the reason, is dropped. The page's six cuts fit all five texts.
        for (int i = 0; i + 1 < cut.size() && i < texts.size(); ++i)
            cells.append({cut.at(i), cut.at(i + 1), texts.at(i), i == 2 || i == 3 ? Qt::AlignRight : Qt::AlignLeft});
        w.cells(font, cells);
    };
    // The two leading spaces match the prefix on each entry's reason, leaving a gap after the
    // right-aligned balance.
    row(slip_font(small, true), {QStringLiteral("Date"), QStringLiteral("Kind"), QStringLiteral("Amount"),
                                 QStringLiteral("Balance"), QStringLiteral("  Reason")});
    // At most kCreditSlipEntries entries are printed, taken from the front. mid copes with fewer
    // entries.
    for (const LedgerEntry &e : slip.entries.mid(0, kCreditSlipEntries))
        row(slip_font(small), {e.ts.toLocalTime().toString(roll ? QStringLiteral("yy-MM-dd") : QStringLiteral("yyyy-MM-dd")),
                               ledger_kind_text(e.kind), ledger_amount_text(e.amount), receipt_money(e.balance_after),
                               QStringLiteral("  ") + e.reason});
}

} // namespace

bool render_credit_slip(QPagedPaintDevice &device, const CreditSlip &slip, const ReceiptShop &shop,
                        ReceiptLayout layout)
{
    const bool roll = layout == ReceiptLayout::Roll80mm;
    // Margins are in millimetres: 4 on the roll and 15 on A4 and Letter.
    const QMarginsF margins = roll ? QMarginsF(4, 4, 4, 4) : QMarginsF(15, 15, 15, 15);
    // The roll starts from A4 here, but only its width matters until the measured roll size
    // replaces it.
    QPageSize size(layout == ReceiptLayout::Letter ? QPageSize::Letter : QPageSize::A4);
    const qreal width_mm = roll ? 80.0 : size.size(QPageSize::Millimeter).width();
    // The content width in layout units. For example, A4 is 210 − 30 = 180 mm, about 5102 units.
    const qreal width = (width_mm - margins.left() - margins.right()) * kUnitsPerMm;
    if (roll) {
        SlipWriter measure(nullptr, width);
        lay_out(measure, slip, shop, true);
        // The roll's length is the measured height plus both margins, rounded up to whole
        // millimetres.
        const qreal height_mm = std::ceil(measure.y / kUnitsPerMm + margins.top() + margins.bottom());
        size = QPageSize(QSizeF(80, height_mm), QPageSize::Millimeter, QStringLiteral("Receipt roll 80 mm"),
                         QPageSize::ExactMatch);
    }
    // The page layout must be set before begin, so the painter starts on a page of the right size.
    device.setPageLayout(QPageLayout(size, QPageLayout::Portrait, margins, QPageLayout::Millimeter, QMarginsF()));
    QPainter painter;
    if (!painter.begin(&device))
        return false;
    // Maps layout units to device dots. At 600 dpi, one unit is 600/720 ≈ 0.83 dots.
    const qreal scale = device.logicalDpiX() / kUnitsPerInch;
    painter.scale(scale, scale);
    SlipWriter writer(&painter, width);
    lay_out(writer, slip, shop, roll);
    // The result of end is returned, so a failed write is reported.
    return painter.end();
}

bool save_credit_slip_pdf(const QString &path, const CreditSlip &slip, const ReceiptShop &shop, ReceiptLayout layout)
{
    QPdfWriter writer(path);
    writer.setCreator(QStringLiteral("TORVA"));
    writer.setTitle(QStringLiteral("Store credit %1").arg(slip.customer.name));
    // At 600 dpi, thin rules and small text keep their detail in the PDF.
    writer.setResolution(600);
    return render_credit_slip(writer, slip, shop, layout);
}

} // namespace torva
