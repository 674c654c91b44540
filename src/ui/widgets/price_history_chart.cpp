/*
 * Builds the price history chart from stored rows. show_history clears everything, adds a date
 * axis and a price axis, draws the sticker and current lines the caller chose, then groups buy and
 * sell trades into scatter series by marker area. Sizes are worked in points and converted at 100
 * dpi, and times are mapped so the axis shows UTC dates. Quantity labels are free text items on
 * the chart that place_labels moves whenever the plot area or an axis range changes. Each redraw
 * and show_message start with clear_chart, which frees the previous drawing's series, axes and
 * labels.
 */
#include "ui/widgets/price_history_chart.h"

#include <QChart>
#include <QDateTimeAxis>
#include <QGraphicsSimpleTextItem>
#include <QImage>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPainter>
#include <QPainterPath>
#include <QScatterSeries>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <limits>

namespace torva {

namespace {

// Line and marker colours; darker(130) shades of the buy and sell colours also colour the quantity
// labels.
const QColor kStickerColor(0x1f, 0x77, 0xb4);
const QColor kCurrentColor(0xff, 0x7f, 0x0e);
const QColor kBuyColor(0x2c, 0xa0, 0x2c);
const QColor kSellColor(0xd6, 0x27, 0x28);
// Fractions of the data span added on each side of the time and price ranges by padded; kDayMs is
// the time fallback for a single moment.
constexpr qreal kTimeMargin = 0.03;
constexpr qreal kPriceMargin = 0.15;
constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;
// Markers are drawn this much larger and scaled down, for smooth edges.
constexpr int kMarkerOversample = 3;

// A hollow triangle the size of the marker, pointing up or down.
QImage triangle_image(qreal size_px, bool up, const QColor &edge)
{
    // Example: size 11.1 px gives a 34 px square drawn at three times scale, which the series then
    // shrinks to the marker size; the floor of 4 keeps tiny sizes drawable.
    const int side = std::max(4, static_cast<int>(std::ceil(size_px * kMarkerOversample)));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal pen = chart_points_to_pixels(2.0) * kMarkerOversample;
    p.setPen(QPen(edge, pen, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    // Insetting by half the pen width plus half a pixel keeps the mitred stroke inside the image;
    // the 2 pt pen is about 8.3 px at this scale.
    const qreal in = pen / 2.0 + 0.5;
    const qreal s = side;
    QPainterPath path;
    // Up has its apex at top centre and base along the bottom (buy); down is the reverse (sell).
    if (up) {
        path.moveTo(s / 2.0, in);
        path.lineTo(s - in, s - in);
        path.lineTo(in, s - in);
    } else {
        path.moveTo(in, in);
        path.lineTo(s - in, in);
        path.lineTo(s / 2.0, s - in);
    }
    path.closeSubpath();
    p.drawPath(path);
    return image;
}

QPen dashed_grid_pen()
{
    QPen pen(QColor(0, 0, 0, 64)); // 25 % opacity
    pen.setStyle(Qt::DashLine);
    pen.setWidthF(1.0);
    return pen;
}

// A round step (1, 2, 2.5 or 5 times a power of ten) giving about five
// ticks over `span`.
qreal nice_step(qreal span)
{
    if (span <= 0)
        return 1.0;
    // Example: span 7.3 gives raw 1.46, power 1 and step 2; span 0.37 gives raw 0.074 and power
    // 0.01, and as 0.074 exceeds 0.05 the loop falls through to 0.1.
    const qreal raw = span / 5.0;
    const qreal power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const qreal m : {1.0, 2.0, 2.5, 5.0}) {
        if (raw <= m * power)
            return m * power;
    }
    return 10.0 * power;
}

// [low, high] widened by `margin` of the span on each side; a single value
// gets `fallback` on each side.
std::pair<qreal, qreal> padded(qreal low, qreal high, qreal margin, qreal fallback)
{
    // Example: 10 to 20 with margin 0.15 gives 8.5 to 21.5; 5 to 5 with fallback 0.75 gives 4.25
    // to 5.75.
    const qreal span = high - low;
    if (span <= 0)
        return {low - fallback, high + fallback};
    return {low - span * margin, high + span * margin};
}

} // namespace

qreal chart_points_to_pixels(qreal points)
{
    // 2 pt becomes 2 x 100 / 72 = 2.78 px.
    return points * kChartDpi / 72.0;
}

int trade_marker_area(int quantity)
{
    // Quantity 1 gives area 64; from quantity 13 on, 14 x qty passes 180 and the area stays at
    // 230. The sign is dropped, so a sale counts like a purchase.
    return 50 + std::min(14 * std::abs(quantity), 180);
}

qreal trade_marker_size(int area)
{
    return chart_points_to_pixels(std::sqrt(static_cast<qreal>(area)));
}

qreal chart_time_value(const QDateTime &utc)
{
    // Converting first makes a time held in another zone still give its UTC wall-clock date and
    // time.
    const QDateTime t = utc.toUTC();
    return static_cast<qreal>(QDateTime(t.date(), t.time(), Qt::LocalTime).toMSecsSinceEpoch());
}

PriceHistoryChart::PriceHistoryChart(QWidget *parent) : QChartView(parent)
{
    setObjectName(QStringLiteral("priceHistoryChart"));
    setAccessibleName(QStringLiteral("Price history chart"));
    setRenderHint(QPainter::Antialiasing);
    setRenderHint(QPainter::SmoothPixmapTransform);
    // 6 x 2.8 inches at 100 dpi.
    setMinimumSize(600, 280);

    auto *c = new QChart();
    c->setBackgroundRoundness(0);
    c->setMargins(QMargins(4, 4, 4, 4));
    QFont title_font = c->titleFont();
    title_font.setPointSizeF(11);
    c->setTitleFont(title_font);
    c->legend()->setBackgroundVisible(false);
    c->legend()->setBorderColor(Qt::transparent);
    c->legend()->setAlignment(Qt::AlignTop);
    // Lines as lines and markers as their triangles.
    c->legend()->setMarkerShape(QLegend::MarkerShapeFromSeries);
    // The legend stays hidden until show_history finds something to list.
    c->legend()->hide();
    setChart(c);
    // Re-placing labels on each plot area change keeps them beside their markers when the view is
    // resized.
    connect(c, &QChart::plotAreaChanged, this, [this] { place_labels(); });
}

QString PriceHistoryChart::title() const
{
    return chart()->title();
}

QList<QScatterSeries *> PriceHistoryChart::marker_series(const QString &event) const
{
    // Any event other than "buy" yields the sell series; QMap values come in ascending area order.
    return event == QLatin1String("buy") ? m_buy_series.values() : m_sell_series.values();
}

QStringList PriceHistoryChart::legend_entries() const
{
    QStringList out;
    // Legend items count as hidden until the chart is first shown, so the
    // legend is judged within the chart and the entries by what was set.
    if (!chart()->legend()->isVisibleTo(chart()))
        return out;
    // Hidden extra-size marker series still own legend markers, so m_unlisted filters them out
    // instead of the markers' visibility.
    for (QLegendMarker *m : chart()->legend()->markers()) {
        if (!m_unlisted.contains(m->series()))
            out.append(m->label());
    }
    return out;
}

void PriceHistoryChart::clear_chart()
{
    // Label items are children of the chart, not of any series, so removeAllSeries would leave
    // them; they are deleted here.
    for (QuantityLabel &l : m_labels)
        delete l.item;
    m_labels.clear();
    // Pointers are dropped before removeAllSeries, which deletes every series they point to.
    m_markers.clear();
    m_buy_series.clear();
    m_sell_series.clear();
    m_unlisted.clear();
    m_sticker = nullptr;
    m_current = nullptr;
    QChart *c = chart();
    c->removeAllSeries();
    // removeAxis hands ownership back, so each axis is deleted here; deleting it also ends the
    // rangeChanged connections made in add_axes.
    for (QAbstractAxis *axis : c->axes()) {
        c->removeAxis(axis);
        delete axis;
    }
    m_time_axis = nullptr;
    m_price_axis = nullptr;
    c->setTitle(QString());
    c->legend()->hide();
}

void PriceHistoryChart::add_axes()
{
    QChart *c = chart();
    // Both axes must exist before attach, which binds every series to them.
    m_time_axis = new QDateTimeAxis;
    m_time_axis->setFormat(QStringLiteral("dd/MM/yy"));
    m_time_axis->setLabelsAngle(-30);
    m_time_axis->setTickCount(6);
    m_time_axis->setGridLinePen(dashed_grid_pen());
    c->addAxis(m_time_axis, Qt::AlignBottom);

    m_price_axis = new QValueAxis;
    m_price_axis->setTitleText(QStringLiteral("Price ($)"));
    m_price_axis->setLabelFormat(QStringLiteral("%.2f"));
    m_price_axis->setTickCount(5);
    m_price_axis->setGridLinePen(dashed_grid_pen());
    c->addAxis(m_price_axis, Qt::AlignLeft);
    // Labels follow the data when the axes move.
    connect(m_time_axis, &QDateTimeAxis::rangeChanged, this, [this] { place_labels(); });
    connect(m_price_axis, &QValueAxis::rangeChanged, this, [this] { place_labels(); });
}

void PriceHistoryChart::set_placeholder_ranges()
{
    // An axis without a range lays out neither its title nor its grid: the
    // last week and a few dollars keep an empty chart readable.
    const QDateTime today(QDateTime::currentDateTimeUtc().date(), QTime(0, 0), Qt::UTC);
    // Going through chart_time_value makes the placeholder range read as the last seven UTC dates,
    // like real data.
    m_time_axis->setRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(chart_time_value(today.addDays(-7)))),
                          QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(chart_time_value(today))));
    m_price_axis->setRange(0.0, 4.0);
}

void PriceHistoryChart::attach(QAbstractSeries *series)
{
    // A series has to be in the chart before attachAxis can bind it.
    chart()->addSeries(series);
    series->attachAxis(m_time_axis);
    series->attachAxis(m_price_axis);
}

QScatterSeries *PriceHistoryChart::marker_series_for(const QString &event, int area)
{
    const bool buy = event == QLatin1String("buy");
    QMap<int, QScatterSeries *> &by_area = buy ? m_buy_series : m_sell_series;
    // Trades of equal area share one series: three single-copy buys are three points of one
    // area-64 series.
    if (QScatterSeries *s = by_area.value(area))
        return s;
    // Marker size is per series (per-point sizes do not work in this Qt),
    // so each size gets a series of its own.
    auto *s = new QScatterSeries;
    s->setName(buy ? QStringLiteral("Buy") : QStringLiteral("Sell"));
    const qreal size = trade_marker_size(area);
    s->setMarkerSize(size);
    s->setMarkerShape(QScatterSeries::MarkerShapeTriangle);
    const QColor edge = buy ? kBuyColor : kSellColor;
    s->setPen(QPen(edge, chart_points_to_pixels(2.0)));
    s->setBrush(Qt::NoBrush);
    // The light marker draws this hollow triangle image, scaled to the marker size, at each point
    // in place of the built-in shape.
    s->setLightMarker(triangle_image(size, buy, edge));
    by_area.insert(area, s);
    return s;
}

void PriceHistoryChart::show_message(const QString &title)
{
    clear_chart();
    chart()->setTitle(title);
}

void PriceHistoryChart::show_history(const QString &line_label, const QList<CardPriceHistory> &rows,
                                     const QString &series_choice)
{
    // Each call starts from nothing: the previous series, axes and labels are freed, then fresh
    // axes are added.
    clear_chart();
    add_axes();
    // With no rows the legend stays hidden and the axes get placeholder ranges, so the empty chart
    // still shows its grid.
    if (rows.isEmpty()) {
        chart()->setTitle(QStringLiteral("No history yet"));
        set_placeholder_ranges();
        return;
    }

    // Bounds start inverted so the first extend sets all four; if nothing extends them, x_min
    // stays above x_max, which is tested below.
    qreal x_min = std::numeric_limits<qreal>::max(), x_max = std::numeric_limits<qreal>::lowest();
    qreal y_min = std::numeric_limits<qreal>::max(), y_max = std::numeric_limits<qreal>::lowest();
    auto extend = [&](qreal x, qreal y) {
        x_min = std::min(x_min, x);
        x_max = std::max(x_max, x);
        y_min = std::min(y_min, y);
        y_max = std::max(y_max, y);
    };

    QList<QPointF> sticker_points, current_points;
    for (const CardPriceHistory &row : rows) {
        // Rows without a time cannot be placed and are skipped for both lines and trades.
        if (!row.ts_utc)
            continue;
        const qreal x = chart_time_value(*row.ts_utc);
        if (row.unit_sticker_price)
            sticker_points.append({x, *row.unit_sticker_price});
        if (row.unit_current_price)
            current_points.append({x, *row.unit_current_price});
    }

    bool labelled = false;
    // Any other series_choice draws neither line, though trade markers are still drawn.
    const bool want_sticker = series_choice == QLatin1String("Sticker") || series_choice == QLatin1String("Both");
    const bool want_current = series_choice == QLatin1String("Current") || series_choice == QLatin1String("Both");
    if (want_sticker && !sticker_points.isEmpty()) {
        m_sticker = new QLineSeries;
        m_sticker->setName(QStringLiteral("Sticker"));
        m_sticker->setPen(QPen(kStickerColor, chart_points_to_pixels(2.2)));
        m_sticker->append(sticker_points);
        attach(m_sticker);
        // Only drawn lines widen the ranges, so an unchosen series never stretches the axes.
        for (const QPointF &p : sticker_points)
            extend(p.x(), p.y());
        labelled = true;
    }
    if (want_current && !current_points.isEmpty()) {
        m_current = new QLineSeries;
        m_current->setName(QStringLiteral("Current"));
        QPen pen(kCurrentColor, chart_points_to_pixels(2.0));
        pen.setStyle(Qt::DashLine);
        m_current->setPen(pen);
        m_current->setOpacity(0.85);
        m_current->append(current_points);
        attach(m_current);
        for (const QPointF &p : current_points)
            extend(p.x(), p.y());
        labelled = true;
    }

    // Trades: a buy at what it was worth, a sell at what it was asked for.
    for (const CardPriceHistory &row : rows) {
        const bool buy = row.event_type == QLatin1String("buy");
        // Only buy and sell rows with a time become markers; rows of other event types still feed
        // the lines.
        if ((!buy && row.event_type != QLatin1String("sell")) || !row.ts_utc)
            continue;
        // A sell falls back to the current price when it has no sticker price; a buy without a
        // current price is skipped.
        const std::optional<double> price =
            buy ? row.unit_current_price
                : (row.unit_sticker_price ? row.unit_sticker_price : row.unit_current_price);
        if (!price)
            continue;
        TradeMarker m;
        m.event = row.event_type;
        m.ts_utc = *row.ts_utc;
        m.price = *price;
        // A qty_delta of 0 still draws a marker, at the minimum area 50.
        m.quantity = std::abs(row.qty_delta);
        m.area = trade_marker_area(m.quantity);
        m.marker_size = trade_marker_size(m.area);
        m.series = marker_series_for(m.event, m.area);
        const qreal x = chart_time_value(m.ts_utc);
        m.series->append(x, m.price);
        extend(x, m.price);
        m_markers.append(m);
        // Single-copy trades carry no number; the sign of offset_points records buy or sell and
        // later picks the label's colour and side.
        if (m.quantity >= 2) {
            QuantityLabel l;
            l.text = buy ? QString::number(m.quantity) : QStringLiteral("-%1").arg(m.quantity);
            l.ts_utc = m.ts_utc;
            l.price = m.price;
            l.offset_points = buy ? 8 : -12;
            m_labels.append(l);
        }
    }
    // Series are added after all points are known, markers above the lines.
    for (auto *by_area : {&m_buy_series, &m_sell_series}) {
        bool first = true;
        for (QScatterSeries *s : std::as_const(*by_area)) {
            attach(s);
            // One legend entry per kind, whatever the number of sizes.
            for (QLegendMarker *lm : chart()->legend()->markers(s))
                lm->setVisible(first);
            if (!first)
                m_unlisted.insert(s);
            first = false;
            labelled = true;
        }
    }

    chart()->setTitle(QStringLiteral("%1 Price History").arg(line_label));
    // x_min <= x_max only when a line point or marker extended the bounds; rows that all lack
    // usable prices fall to the placeholder ranges.
    if (x_min <= x_max) {
        // A single moment gets one day on each side instead of a zero-width range.
        const auto [x_lo, x_hi] = padded(x_min, x_max, kTimeMargin, static_cast<qreal>(kDayMs));
        m_time_axis->setRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(x_lo)),
                              QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(x_hi)));
        // Example: a lone price of 3 gives fallback 0.45, range 2.55 to 3.45, step 0.2 and two
        // decimals; a lone price of 0 gets 1 on each side, -1 to 1.
        const qreal y_fallback = y_max == 0 ? 1.0 : std::abs(y_max) * kPriceMargin;
        const auto [y_lo, y_hi] = padded(y_min, y_max, kPriceMargin, y_fallback);
        m_price_axis->setRange(y_lo, y_hi);
        // Ticks on round prices inside the padded range.
        const qreal step = nice_step(y_hi - y_lo);
        m_price_axis->setTickType(QValueAxis::TicksDynamic);
        // Anchoring at 0 puts ticks on multiples of the step: prices 2 to 12 pad to 0.5 to 13.5,
        // step 5, ticks at 5 and 10 with no decimals.
        m_price_axis->setTickAnchor(0.0);
        m_price_axis->setTickInterval(step);
        m_price_axis->setLabelFormat(step >= 1.0 ? QStringLiteral("%.0f") : QStringLiteral("%.2f"));
    } else {
        set_placeholder_ranges();
    }

    QFont label_font = font();
    label_font.setPointSizeF(8);
    for (QuantityLabel &l : m_labels) {
        // As children of the chart the items draw with it; z value 100 keeps them above the
        // series.
        l.item = new QGraphicsSimpleTextItem(l.text, chart());
        l.item->setFont(label_font);
        l.item->setBrush(l.offset_points > 0 ? kBuyColor.darker(130) : kSellColor.darker(130));
        l.item->setZValue(100);
    }
    // The legend shows only when a line or marker series was drawn.
    chart()->legend()->setVisible(labelled);
    // The axis ranges were set before the label items existed, so their rangeChanged calls placed
    // nothing; this places the labels now.
    place_labels();
    chart()->update();
}

void PriceHistoryChart::place_labels()
{
    // This runs on every resize and range change, also after clear_chart, so it returns when there
    // is nothing to place.
    if (m_labels.isEmpty() || m_markers.isEmpty())
        return;
    // All series share the same two axes, so the first marker's series serves to map any data
    // point to pixels.
    QAbstractSeries *reference = m_markers.first().series;
    const QRectF plot = chart()->plotArea();
    for (const QuantityLabel &l : std::as_const(m_labels)) {
        if (!l.item)
            continue;
        const QPointF at = chart()->mapToPosition(QPointF(chart_time_value(l.ts_utc), l.price), reference);
        const QRectF box = l.item->boundingRect();
        // Example: a buy's 8 pt is 11.1 px, so its label's bottom sits 11.1 px above the point; a
        // sell's -12 pt puts its label's top 16.7 px below.
        const qreal offset = chart_points_to_pixels(std::abs(l.offset_points));
        const qreal top = l.offset_points > 0 ? at.y() - offset - box.height() : at.y() + offset;
        l.item->setPos(at.x() - box.width() / 2.0, top);
        // A label whose point falls outside the plot area is hidden instead of drawn over the
        // axes.
        l.item->setVisible(plot.contains(at));
    }
}

} // namespace torva
