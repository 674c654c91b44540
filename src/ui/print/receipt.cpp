/*
 * Turns a recorded deal into a printed receipt on a paged device, in a PDF, or as page images. It
 * also parses and names the receipt settings and formats money. words_of phrases the deal once
 * into ReceiptWords. render lays those words out twice through a Sheet: first with no painter, to
 * measure the roll's length and the page count, then through a PageTarget that paints. The roll is
 * one endless column. A4 and Letter use lay_out_page, with a table whose header repeats on
 * continued pages and a page-number footer.
 */
#include "ui/print/receipt.h"

#include "core/settings.h"
#include "ui/print/barcode.h"

#include <QFontMetricsF>
#include <QLocale>
#include <QPageLayout>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPdfWriter>
#include <QTextLayout>

#include <cmath>
#include <functional>
#include <limits>

namespace torva {

// These strings are the settings values. The fallback after the switch covers enum values outside
// the three listed.
QString to_string(ReceiptLayout layout)
{
    switch (layout) {
    case ReceiptLayout::Roll80mm:
        return QStringLiteral("roll80");
    case ReceiptLayout::A4:
        return QStringLiteral("a4");
    case ReceiptLayout::Letter:
        return QStringLiteral("letter");
    }
    return QStringLiteral("roll80");
}

// The text is trimmed and compared to each name without regard to case, so " A4 " gives A4. Any
// other text gives nullopt.
std::optional<ReceiptLayout> receipt_layout_from_string(const QString &text)
{
    for (ReceiptLayout l : {ReceiptLayout::Roll80mm, ReceiptLayout::A4, ReceiptLayout::Letter})
        if (text.trimmed().compare(to_string(l), Qt::CaseInsensitive) == 0)
            return l;
    return std::nullopt;
}

QString to_string(ReceiptOffer offer)
{
    switch (offer) {
    case ReceiptOffer::Ask:
        return QStringLiteral("ask");
    case ReceiptOffer::Always:
        return QStringLiteral("always");
    case ReceiptOffer::Never:
        return QStringLiteral("never");
    }
    return QStringLiteral("ask");
}

std::optional<ReceiptOffer> receipt_offer_from_string(const QString &text)
{
    for (ReceiptOffer o : {ReceiptOffer::Ask, ReceiptOffer::Always, ReceiptOffer::Never})
        if (text.trimmed().compare(to_string(o), Qt::CaseInsensitive) == 0)
            return o;
    return std::nullopt;
}

// The braces fill name, address and footer in that order, each one trimmed.
ReceiptShop receipt_shop_from(const Settings &settings)
{
    return {settings.string(QStringLiteral("receipt_shop_name")).trimmed(),
            settings.string(QStringLiteral("receipt_shop_address")).trimmed(),
            settings.string(QStringLiteral("receipt_footer")).trimmed()};
}

ReceiptLayout receipt_layout_from(const Settings &settings)
{
    // A missing or unknown setting falls back to the 80 mm roll.
    return receipt_layout_from_string(settings.string(QStringLiteral("receipt_layout")))
        .value_or(ReceiptLayout::Roll80mm);
}

ReceiptOffer receipt_offer_from(const Settings &settings)
{
    // A missing or unknown setting falls back to Ask.
    return receipt_offer_from_string(settings.string(QStringLiteral("receipt_offer"))).value_or(ReceiptOffer::Ask);
}

QString receipt_money(double amount)
{
    // Rounding to cents first lets the sign test see the printed value. For example, -0.004 rounds
    // to zero and prints "$0.00", not "-$0.00".
    const double cents = std::round(amount * 100.0) / 100.0;
    // The US English locale groups thousands, so 1234.5 prints as "1,234.50".
    const QString digits = QLocale(QLocale::English, QLocale::UnitedStates).toString(std::fabs(cents), 'f', 2);
    return (cents < 0 ? QStringLiteral("-$") : QStringLiteral("$")) + digits;
}

QSizeF receipt_barcode_size_mm(ReceiptLayout layout)
{
    return layout == ReceiptLayout::Roll80mm ? QSizeF(60, 12) : QSizeF(60, 14);
}

namespace {

// Layout works in tenths of a point (1/720 inch) on every device, so text is
// measured at a size where its metrics are exact and the same everywhere.
constexpr qreal kUnitsPerInch = 720.0;
constexpr qreal kUnitsPerMm = kUnitsPerInch / 25.4;
// The roll's page height, so need never breaks a roll. A quarter of the maximum keeps y + h
// finite.
constexpr qreal kEndless = std::numeric_limits<qreal>::max() / 4;

qreal mm(qreal v)
{
    return v * kUnitsPerMm;
}

QFont receipt_font(qreal points, bool bold = false, bool italic = false)
{
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(qRound(points * 10.0));
    f.setBold(bold);
    f.setItalic(italic);
    f.setHintingPreference(QFont::PreferNoHinting);
    // Any letter spacing turns ligatures off: "fi" stays two letters, so a
    // PDF's text can be searched and copied as it reads.
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.1);
    return f;
}

qreal line_height(const QFont &font)
{
    return QFontMetricsF(font).lineSpacing();
}

// `text` broken into lines no wider than `width`: at spaces where it can,
// inside a word that is wider than the line by itself.
QStringList wrap(const QFont &font, const QString &text, qreal width)
{
    // Each newline-separated paragraph is trimmed and wrapped on its own. Blank paragraphs yield
    // no lines, so empty text gives an empty list.
    QStringList out;
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        const QString trimmed = paragraph.trimmed();
        if (trimmed.isEmpty())
            continue;
        QTextLayout layout(trimmed, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // Trimming drops the space left at each break.
            out.append(trimmed.mid(line.textStart(), line.textLength()).trimmed());
        }
        layout.endLayout();
    }
    return out;
}

struct PageSpec {
    QPageSize size;
    QMarginsF margins; // millimetres
};

// roll_height_mm is read only for the roll. A4 and Letter ignore it.
PageSpec page_spec(ReceiptLayout layout, qreal roll_height_mm)
{
    switch (layout) {
    case ReceiptLayout::A4:
        return {QPageSize(QPageSize::A4), QMarginsF(15, 15, 15, 15)};
    case ReceiptLayout::Letter:
        return {QPageSize(QPageSize::Letter), QMarginsF(15, 15, 15, 15)};
    case ReceiptLayout::Roll80mm:
        break;
    }
    return {QPageSize(QSizeF(80, roll_height_mm), QPageSize::Millimeter, QStringLiteral("Receipt roll 80 mm"),
                      QPageSize::ExactMatch),
            QMarginsF(4, 4, 4, 4)};
}

// Where the pages go: a paged device or pictures.
class PageTarget {
public:
    virtual ~PageTarget() = default;
    // The painter for the first page, its origin at the margins' corner
    // and its units those of the layout; null when painting cannot start.
    virtual QPainter *begin(const PageSpec &spec) = 0;
    virtual bool new_page() = 0;
    virtual bool end() = 0;
};

class DeviceTarget : public PageTarget {
public:
    explicit DeviceTarget(QPagedPaintDevice &device) : m_device(device) {}

    // The page layout must be set before begin, so the first page has the right size and margins.
    QPainter *begin(const PageSpec &spec) override
    {
        m_device.setPageLayout(
            QPageLayout(spec.size, QPageLayout::Portrait, spec.margins, QPageLayout::Millimeter, QMarginsF()));
        if (!m_painter.begin(&m_device))
            return nullptr;
        // Scaling by dpi/720 makes one painter unit one layout unit.
        const qreal scale = m_device.logicalDpiX() / kUnitsPerInch;
        m_painter.scale(scale, scale);
        return &m_painter;
    }
    // Asks the device for a new page; the Sheet records a false result in its ok flag.
    bool new_page() override { return m_device.newPage(); }
    bool end() override { return m_painter.end(); }

private:
    QPagedPaintDevice &m_device;
    QPainter m_painter;
};

class ImageTarget : public PageTarget {
public:
    explicit ImageTarget(qreal dpi) : m_dpi(dpi) {}

    QList<QImage> pages;

    QPainter *begin(const PageSpec &spec) override
    {
        m_spec = spec;
        return start();
    }
    // The current image's painter is ended before the next image is appended and painted.
    bool new_page() override
    {
        m_painter.end();
        return start() != nullptr;
    }
    bool end() override { return m_painter.end(); }

private:
    QPainter *start()
    {
        // Page pixels are rounded up from millimetres. For example, 80 mm at 203 dpi is about
        // 639.4, which becomes 640.
        const QSizeF size_mm = m_spec.size.size(QPageSize::Millimeter);
        const qreal px_per_mm = m_dpi / 25.4;
        QImage page(qCeil(size_mm.width() * px_per_mm), qCeil(size_mm.height() * px_per_mm), QImage::Format_RGB32);
        // The images record their resolution, so they keep their physical size when printed or
        // saved.
        page.setDotsPerMeterX(qRound(m_dpi / 0.0254));
        page.setDotsPerMeterY(qRound(m_dpi / 0.0254));
        page.fill(Qt::white);
        pages.append(page);
        if (!m_painter.begin(&pages.last()))
            return nullptr;
        m_painter.setRenderHint(QPainter::TextAntialiasing);
        // The translate comes before the scale, because the margins are in millimetres converted
        // to pixels, not in layout units.
        m_painter.translate(m_spec.margins.left() * px_per_mm, m_spec.margins.top() * px_per_mm);
        m_painter.scale(m_dpi / kUnitsPerInch, m_dpi / kUnitsPerInch);
        return &m_painter;
    }

    qreal m_dpi;
    // A placeholder until begin stores the real spec.
    PageSpec m_spec{QPageSize(QPageSize::A4), QMarginsF()};
    QPainter m_painter;
};

// A cursor down the pages. Without a painter it only measures, so the
// same code finds the roll's length and the number of pages first.
class Sheet {
public:
    Sheet(QPainter *painter, PageTarget *target, qreal content_width, qreal page_height)
        : width(content_width), height(page_height), m_painter(painter), m_target(target)
    {
    }

    const qreal width;
    const qreal height; // of one page's content
    qreal y = 0;
    int page = 1;
    // The painting pass copies this from the measuring pass, so the footer can print "Page 1 of
    // 3".
    int pages = 1; // known from the measuring pass
    // Set to false when the target cannot start a new page. render reports this flag.
    bool ok = true;
    std::function<void(Sheet &)> header; // at the top of every page after the first
    std::function<void(Sheet &)> footer; // at the foot of every page

    QPainter *painter() const { return m_painter; }

    // Room for `h` more on this page, else the next page. A block taller
    // than a page starts at the top of one and runs over.
    void need(qreal h)
    {
        // A break happens only when something already sits below the page's header. For example,
        // with a height of 7000 and y at 6900, a need of 200 breaks. A need of 9000 right after a
        // break does not break again, which avoids endless breaks.
        if (y + h > height && y > m_page_top)
            break_page();
    }

    // The order matters: the old page's footer, then the device's new page, then the page counter,
    // the top of the page, the header, and finally the new page top. The measuring pass has no
    // painter and skips new_page, but still counts pages.
    void break_page()
    {
        if (footer)
            footer(*this);
        if (m_painter && !m_target->new_page())
            ok = false;
        ++page;
        y = 0;
        if (header)
            header(*this);
        m_page_top = y;
    }

    // Draws the last page's footer. break_page draws the footers of the pages that end in a break.
    void finish()
    {
        if (footer)
            footer(*this);
    }

    void gap(qreal h) { y += h; }

    // One line of text in [x, x + w] on the current row, elided to fit.
    void put(qreal x, qreal w, const QFont &font, const QString &text, Qt::Alignment align,
             Qt::TextElideMode elide = Qt::ElideRight) const
    {
        // Nothing is drawn while measuring or for empty text. Callers still advance y themselves.
        if (!m_painter || text.isEmpty())
            return;
        const QFontMetricsF metrics(font);
        const QString shown = metrics.elidedText(text, elide, w);
        m_painter->setFont(font);
        m_painter->setPen(Qt::black);
        m_painter->drawText(QRectF(x, y, w, metrics.lineSpacing()), (align | Qt::AlignVCenter).toInt(), shown);
    }

    // Wrapped text in [x, x + w]; blank lines of `text` are left out.
    void paragraph(const QFont &font, const QString &text, Qt::Alignment align, qreal x = 0, qreal w = -1)
    {
        // A negative width means up to the right edge of the content.
        if (w < 0)
            w = width - x;
        const qreal lh = line_height(font);
        // Each wrapped line asks for its own room, so a long paragraph can run onto the next page.
        for (const QString &line : wrap(font, text, w)) {
            need(lh);
            put(x, w, font, line, align);
            y += lh;
        }
    }

    // A label on the left and a value on the right; the value wins the room.
    void pair(const QFont &font, const QString &label, const QString &value, qreal x = 0, qreal w = -1)
    {
        if (w < 0)
            w = width - x;
        const qreal lh = line_height(font);
        need(lh);
        const QFontMetricsF metrics(font);
        // The value gets its measured width plus 1, capped at w. The label gets what is left minus
        // 2 mm, never less than zero. For example, with w 2000 and a 500-unit value, the value
        // gets 501 units and the label about 1442.
        const qreal value_width = std::min(metrics.horizontalAdvance(value) + 1, w);
        put(x + w - value_width, value_width, font, value, Qt::AlignRight);
        put(x, std::max<qreal>(0, w - value_width - mm(2)), font, label, Qt::AlignLeft);
        y += lh;
    }

    void rule(qreal thickness = mm(0.25), const QColor &colour = Qt::black, qreal x = 0, qreal w = -1)
    {
        if (w < 0)
            w = width - x;
        if (m_painter)
            m_painter->fillRect(QRectF(x, y, w, thickness), colour);
        y += thickness;
    }

    void barcode(const QString &data, const QSizeF &size_mm)
    {
        // The barcode is always Code 128, centred across the content width. The need keeps it
        // whole on one page.
        const QSizeF size(mm(size_mm.width()), mm(size_mm.height()));
        need(size.height());
        if (m_painter)
            paint_barcode(*m_painter, QRectF(QPointF((width - size.width()) / 2, y), size), data,
                          BarcodeKind::Code128);
        y += size.height();
    }

private:
    QPainter *m_painter;
    PageTarget *m_target;
    qreal m_page_top = 0;
};

// What a receipt says, worded once for both layouts.
struct LineWords {
    QString name;
    QString set;
    QString number;
    QString set_number; // "base1 #4"
    QString grade;      // "PSA 9", the variant, "Custom"
    QString condition;
    QString quantity;
    QString each;
    QString total;
    bool written_off = false;

    QString details() const
    {
        // Only the non-empty parts are joined, so a raw card without a number shows just its set.
        QStringList parts;
        for (const QString &p : {set_number, grade, condition})
            if (!p.isEmpty())
                parts.append(p);
        return parts.join(QStringLiteral(" · "));
    }
};

struct ReceiptWords {
    QString title;
    QString returns; // "Return of D-000041"
    QString number;
    QList<QPair<QString, QString>> facts; // number, date, device, account
    QList<LineWords> lines;
    QList<QPair<QString, QString>> totals;
    QPair<QString, QString> final_amount;
};

LineWords words_of(const JournalLine &line, bool is_return)
{
    LineWords w;
    // A blank name prints as "(no name)", so a line never lacks a first row.
    w.name = line.name.trimmed().isEmpty() ? QStringLiteral("(no name)") : line.name.trimmed();
    const QString set = line.set_id.value_or(QString()).trimmed();
    const QString number = line.card_number.value_or(QString()).trimmed();
    w.set = set;
    w.number = number;
    // Both parts give "base1 #4", a number alone gives "#4", a set alone gives the set, and
    // neither gives an empty string.
    w.set_number = number.isEmpty() ? set : (set.isEmpty() ? QStringLiteral("#") + number : set + QStringLiteral(" #") + number);
    switch (line.line_kind) {
    case LineKind::Psa:
        w.grade = line.psa_grade ? QStringLiteral("PSA %1").arg(*line.psa_grade) : QStringLiteral("PSA");
        break;
    case LineKind::Variant:
        w.grade = line.variant_name.value_or(QString());
        break;
    case LineKind::Custom:
        w.grade = QStringLiteral("Custom");
        break;
    case LineKind::Raw:
        break;
    }
    w.condition = line.condition;
    w.quantity = QString::number(line.quantity);
    // The each price is the unit price times the condition factor. The line total is line_price as
    // recorded, not recomputed here.
    w.each = receipt_money(line.unit_price * line.condition_factor);
    w.total = receipt_money(line.line_price);
    // Only return lines that are not restocked are marked as written off.
    w.written_off = is_return && !line.restock;
    return w;
}

ReceiptWords words_of(const ReceiptDeal &receipt)
{
    const JournalDeal &deal = receipt.deal;
    const bool sale = deal.mode == DealMode::Sell;
    ReceiptWords w;
    w.number = deal_number_text(deal.number);
    if (deal.is_return()) {
        w.title = QStringLiteral("Return");
        // Uses the returned deal's printed number when it is known, and otherwise its id.
        w.returns = receipt.returns_number
                        ? QStringLiteral("Return of %1").arg(deal_number_text(*receipt.returns_number))
                        : QStringLiteral("Return of deal %1").arg(deal.returns_deal_id.value_or(QString()));
    } else {
        w.title = sale ? QStringLiteral("Receipt") : QStringLiteral("Purchase receipt");
    }
    w.facts.append({deal.is_return() ? QStringLiteral("Return no.") : QStringLiteral("Deal no."), w.number});
    w.facts.append({QStringLiteral("Date"), deal.ts.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))});
    if (!deal.device_name.trimmed().isEmpty())
        w.facts.append({QStringLiteral("Device"), deal.device_name.trimmed()});
    if (!deal.user_email.trimmed().isEmpty())
        w.facts.append({QStringLiteral("Served by"), deal.user_email.trimmed()});
    // The customer is listed only when the deal has a customer id and a non-blank name.
    if (deal.customer_id && !deal.customer_name.trimmed().isEmpty())
        w.facts.append({QStringLiteral("Customer"), deal.customer_name.trimmed()});

    for (const JournalLine &line : deal.lines)
        w.lines.append(words_of(line, deal.is_return()));

    w.totals.append({QStringLiteral("Items total"), receipt_money(deal.total_price)});
    if (!deal.rate_label.trimmed().isEmpty())
        w.totals.append({QStringLiteral("Rate"), deal.rate_label.trimmed()});
    QString final_label;
    // Four labels: refund or repayment for returns, and paid or paid-out for sales and buys.
    if (deal.is_return())
        final_label = sale ? QStringLiteral("Amount refunded") : QStringLiteral("Amount repaid by customer");
    else
        final_label = sale ? QStringLiteral("Amount paid") : QStringLiteral("Paid to customer");
    w.final_amount = {final_label, receipt_money(deal.final_amount)};
    if (!deal.paid_with.trimmed().isEmpty()) {
        QString how = deal.paid_with.trimmed();
        // Capitalises the first letter. The check above guarantees the trimmed text has one.
        how[0] = how[0].toUpper();
        w.totals.append({deal.is_return() && sale ? QStringLiteral("Refunded in") : QStringLiteral("Paid with"), how});
    }
    // The credit split is shown only for a linked customer with a non-zero credit amount. Both
    // credit and cash are shown unsigned, and the label carries the direction.
    if (deal.customer_id && deal.credit_amount != 0.0) {
        // Signs follow the customer's balance: a sale spends, a buy gives,
        // and a return undoes either.
        QString credit_label;
        if (deal.is_return())
            credit_label = sale ? QStringLiteral("Store credit given back") : QStringLiteral("Store credit taken back");
        else
            credit_label = sale ? QStringLiteral("Store credit used") : QStringLiteral("Store credit given");
        w.totals.append({credit_label, receipt_money(std::abs(deal.credit_amount))});
        w.totals.append({QStringLiteral("Cash"), receipt_money(std::abs(deal.cash_amount))});
    }
    if (deal.customer_id && deal.credit_balance_after)
        w.totals.append({QStringLiteral("Store credit balance"), receipt_money(*deal.credit_balance_after)});
    return w;
}

void lay_out_roll(Sheet &s, const ReceiptWords &w, const ReceiptShop &shop)
{
    // paragraph skips blank text, so an empty shop name or address takes no room.
    s.paragraph(receipt_font(12, true), shop.name, Qt::AlignHCenter);
    s.paragraph(receipt_font(8.5), shop.address, Qt::AlignHCenter);
    s.gap(mm(3));
    s.paragraph(receipt_font(11, true), w.title, Qt::AlignHCenter);
    if (!w.returns.isEmpty())
        s.paragraph(receipt_font(9, true), w.returns, Qt::AlignHCenter);
    s.gap(mm(1.5));
    for (const auto &[label, value] : w.facts)
        s.pair(receipt_font(8.5), label, value);
    s.gap(mm(1));
    s.rule();
    s.gap(mm(1.5));

    const QFont name_font = receipt_font(9, true);
    const QFont detail_font = receipt_font(8);
    const QFont note_font = receipt_font(8, false, true);
    const QFont amount_font = receipt_font(9);
    for (const LineWords &line : w.lines) {
        // A line stays together; its name wraps, the amounts keep their row.
        const QString details = line.details();
        s.paragraph(name_font, line.name, Qt::AlignLeft);
        s.paragraph(detail_font, details, Qt::AlignLeft);
        if (line.written_off)
            s.paragraph(note_font, QStringLiteral("written off"), Qt::AlignLeft);
        // The quantity and unit price share a row with the line total, which is right-aligned by
        // pair.
        s.pair(amount_font, QStringLiteral("%1 × %2").arg(line.quantity, line.each), line.total);
        s.gap(mm(1.2));
    }
    s.rule();
    s.gap(mm(1.5));
    for (const auto &[label, value] : w.totals)
        s.pair(receipt_font(9), label, value);
    s.pair(receipt_font(10.5, true), w.final_amount.first, w.final_amount.second);

    s.gap(mm(4));
    // The barcode encodes the deal number. The number is printed under it as text, because the
    // barcode itself shows none.
    s.barcode(w.number, receipt_barcode_size_mm(ReceiptLayout::Roll80mm));
    s.gap(mm(0.8));
    s.paragraph(receipt_font(9), w.number, Qt::AlignHCenter);
    if (!shop.footer.isEmpty()) {
        s.gap(mm(3));
        s.paragraph(receipt_font(8.5), shop.footer, Qt::AlignHCenter);
    }
}

struct Column {
    QString title;
    qreal share;
    Qt::Alignment align;
};

const QList<Column> &table_columns()
{
    // The shares add up to exactly 1.0, so the last column ends at the right edge.
    static const QList<Column> columns{
        {QStringLiteral("Card"), 0.32, Qt::AlignLeft},        {QStringLiteral("Set / No."), 0.16, Qt::AlignLeft},
        {QStringLiteral("Grade"), 0.12, Qt::AlignLeft},       {QStringLiteral("Condition"), 0.11, Qt::AlignLeft},
        {QStringLiteral("Qty"), 0.06, Qt::AlignRight},        {QStringLiteral("Each"), 0.115, Qt::AlignRight},
        {QStringLiteral("Line total"), 0.115, Qt::AlignRight},
    };
    return columns;
}

void lay_out_page(Sheet &s, const ReceiptWords &w, const ReceiptShop &shop)
{
    const qreal pad = mm(1.5);
    QList<qreal> x_of;
    QList<qreal> w_of;
    qreal x = 0;
    for (const Column &c : table_columns()) {
        // Every column after the first starts one pad to the right and is one pad narrower. For
        // example, with 5102 units, Card spans 0 to about 1633 and Set / No. starts about 42 units
        // later.
        x_of.append(x + (x == 0 ? 0 : pad));
        w_of.append(s.width * c.share - (x == 0 ? 0 : pad));
        x += s.width * c.share;
    }
    const QFont head_font = receipt_font(9, true);
    // Draws the table's header row. It is used once on the first page and again through the
    // sheet's header on every continued page.
    const auto header_row = [&](Sheet &sheet) {
        for (int i = 0; i < table_columns().size(); ++i)
            sheet.put(x_of[i], w_of[i], head_font, table_columns()[i].title, table_columns()[i].align);
        sheet.y += line_height(head_font) + mm(0.8);
        sheet.rule(mm(0.3));
        sheet.gap(mm(1));
    };

    // The shop on the left, the deal on the right.
    const qreal left_width = s.width * 0.55;
    const qreal right_x = left_width + mm(5);
    const qreal right_width = s.width - right_x;
    // Both header blocks start at the same top. y is then moved to the lower of the two, plus 8
    // mm.
    const qreal top = s.y;
    s.paragraph(receipt_font(16, true), shop.name, Qt::AlignLeft, 0, left_width);
    s.gap(mm(1));
    s.paragraph(receipt_font(10), shop.address, Qt::AlignLeft, 0, left_width);
    const qreal left_bottom = s.y;
    s.y = top;
    s.paragraph(receipt_font(16, true), w.title, Qt::AlignRight, right_x, right_width);
    if (!w.returns.isEmpty())
        s.paragraph(receipt_font(10, true), w.returns, Qt::AlignRight, right_x, right_width);
    s.gap(mm(1));
    for (const auto &[label, value] : w.facts)
        s.pair(receipt_font(9.5), label, value, right_x, right_width);
    s.y = std::max(s.y, left_bottom) + mm(8);

    header_row(s);
    // The lambda captures locals by reference, which is why it is cleared before the function
    // returns.
    s.header = [&](Sheet &sheet) {
        sheet.put(0, sheet.width, receipt_font(9), QStringLiteral("%1 (continued)").arg(w.number), Qt::AlignLeft);
        sheet.y += line_height(receipt_font(9)) + mm(3);
        header_row(sheet);
    };

    const QFont cell_font = receipt_font(9.5);
    const QFont note_font = receipt_font(8.5, false, true);
    const qreal lh = line_height(cell_font);
    for (const LineWords &line : w.lines) {
        const QStringList name_lines = wrap(cell_font, line.name, w_of[0]);
        // A row is its name lines (at least one), plus the written-off note, plus 1.6 mm. The need
        // keeps the whole row on one page.
        const qreal height = std::max<qsizetype>(1, name_lines.size()) * lh +
                             (line.written_off ? line_height(note_font) : 0) + mm(1.6);
        s.need(height);
        const qreal row_top = s.y;
        // A long set id gives way, so the card number stays whole.
        QString set_number = line.set_number;
        if (!line.number.isEmpty() && !line.set.isEmpty()) {
            const QString tail = QStringLiteral(" #") + line.number;
            const QFontMetricsF metrics(cell_font);
            // The set is elided to the room left after the " #number" tail.
            set_number = metrics.elidedText(line.set, Qt::ElideRight, w_of[1] - metrics.horizontalAdvance(tail)) + tail;
        }
        // The first cell is left empty here, because the name is drawn below line by line.
        const QStringList cells{QString(), set_number, line.grade, line.condition,
                                line.quantity, line.each, line.total};
        for (int i = 1; i < cells.size(); ++i)
            s.put(x_of[i], w_of[i], cell_font, cells[i], table_columns()[i].align);
        for (const QString &n : name_lines) {
            s.put(x_of[0], w_of[0], cell_font, n, Qt::AlignLeft);
            s.y += lh;
        }
        if (name_lines.isEmpty())
            s.y += lh;
        if (line.written_off) {
            s.put(x_of[0], w_of[0], note_font, QStringLiteral("written off"), Qt::AlignLeft);
            s.y += line_height(note_font);
        }
        // The grey separator sits 0.8 mm above the row's bottom. y is then set to the exact
        // bottom, whatever the rule's thickness.
        s.y = row_top + height - mm(0.8);
        s.rule(mm(0.15), QColor(190, 190, 190));
        s.y = row_top + height;
    }

    // The totals stay together, under the amounts' columns.
    const QFont total_font = receipt_font(10);
    const QFont final_font = receipt_font(11.5, true);
    // Room for the gap, every total and the final amount, so the totals never split across pages.
    s.need(mm(3) + w.totals.size() * line_height(total_font) + line_height(final_font));
    s.gap(mm(3));
    // The totals start at 55% of the width, under the amount columns.
    const qreal totals_x = s.width * 0.55;
    for (const auto &[label, value] : w.totals)
        s.pair(total_font, label, value, totals_x, s.width - totals_x);
    s.pair(final_font, w.final_amount.first, w.final_amount.second, totals_x, s.width - totals_x);

    const QSizeF code = receipt_barcode_size_mm(ReceiptLayout::A4);
    s.gap(mm(10));
    // The barcode and the number under it stay on one page together.
    s.need(mm(code.height()) + mm(1) + line_height(receipt_font(10)));
    s.barcode(w.number, code);
    s.gap(mm(1));
    s.paragraph(receipt_font(10), w.number, Qt::AlignHCenter);
    if (!shop.footer.isEmpty()) {
        s.gap(mm(5));
        s.paragraph(receipt_font(9.5), shop.footer, Qt::AlignHCenter);
    }
    // Cleared because the header refers to header_row and w, which end with this function.
    s.header = nullptr;
}

void lay_out(Sheet &s, const ReceiptWords &w, const ReceiptShop &shop, ReceiptLayout layout)
{
    if (layout == ReceiptLayout::Roll80mm) {
        lay_out_roll(s, w, shop);
        return;
    }
    // The footer prints only when the measured page count is two or more. It writes 4 mm below the
    // content, inside the bottom margin, and then restores y.
    s.footer = [](Sheet &sheet) {
        if (sheet.pages < 2)
            return;
        const qreal saved = sheet.y;
        sheet.y = sheet.height + mm(4);
        sheet.put(0, sheet.width, receipt_font(8.5), QStringLiteral("Page %1 of %2").arg(sheet.page).arg(sheet.pages),
                  Qt::AlignRight);
        sheet.y = saved;
    };
    lay_out_page(s, w, shop);
    s.finish();
}

qreal content_width(const PageSpec &spec)
{
    return mm(spec.size.size(QPageSize::Millimeter).width() - spec.margins.left() - spec.margins.right());
}

qreal content_height(const PageSpec &spec)
{
    return mm(spec.size.size(QPageSize::Millimeter).height() - spec.margins.top() - spec.margins.bottom());
}

// Measures first (the roll's length, the number of pages), then paints.
bool render(PageTarget &target, const ReceiptDeal &deal, const ReceiptShop &shop, ReceiptLayout layout)
{
    const ReceiptWords words = words_of(deal);
    // The 200 mm height only lets the roll's width be read for measuring. The real length comes
    // after.
    PageSpec spec = page_spec(layout, 200);
    const bool roll = layout == ReceiptLayout::Roll80mm;
    Sheet measure(nullptr, nullptr, content_width(spec), roll ? kEndless : content_height(spec));
    lay_out(measure, words, shop, layout);
    if (roll)
        spec = page_spec(layout, std::ceil(measure.y / kUnitsPerMm + spec.margins.top() + spec.margins.bottom()));

    QPainter *painter = target.begin(spec);
    if (!painter)
        return false;
    Sheet sheet(painter, &target, content_width(spec), roll ? kEndless : content_height(spec));
    sheet.pages = measure.page;
    lay_out(sheet, words, shop, layout);
    // Succeeds only when the target ends cleanly and every page break succeeded.
    return target.end() && sheet.ok;
}

} // namespace

bool render_receipt(QPagedPaintDevice &device, const ReceiptDeal &deal, const ReceiptShop &shop,
                    ReceiptLayout layout)
{
    DeviceTarget target(device);
    return render(target, deal, shop, layout);
}

bool save_receipt_pdf(const QString &path, const ReceiptDeal &deal, const ReceiptShop &shop, ReceiptLayout layout)
{
    QPdfWriter writer(path);
    writer.setCreator(QStringLiteral("TORVA"));
    writer.setTitle(QStringLiteral("%1 %2").arg(deal.deal.is_return() ? QStringLiteral("Return") : QStringLiteral("Receipt"),
                                                deal_number_text(deal.deal.number)));
    // At 600 dpi, the barcode's bars and the small text stay sharp in the PDF.
    writer.setResolution(600);
    return render_receipt(writer, deal, shop, layout);
}

QList<QImage> receipt_page_images(const ReceiptDeal &deal, const ReceiptShop &shop, ReceiptLayout layout, qreal dpi)
{
    ImageTarget target(dpi);
    // Any failure returns an empty list, even if some pages were already drawn.
    if (!render(target, deal, shop, layout))
        return {};
    return target.pages;
}

} // namespace torva
