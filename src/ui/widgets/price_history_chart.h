#pragma once

#include "core/records.h"

#include <QChartView>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

class QGraphicsSimpleTextItem;
class QAbstractSeries;
class QDateTimeAxis;
class QLineSeries;
class QScatterSeries;
class QValueAxis;

namespace torva {

// The chart is laid out at 100 dots per inch: sizes given in points (1/72
// inch) become pixels at 100/72 px per point.
inline constexpr qreal kChartDpi = 100.0;
qreal chart_points_to_pixels(qreal points);

// Area of a trade marker in square points: 50 + min(14 x qty, 180).
int trade_marker_area(int quantity);
// The marker size (pixels, the side of the marker's square) for an area in
// square points: the side of a square of that area, sqrt(area) points,
// converted at 100 dpi. Area 64 gives 8 pt = 11.1 px; area 230 gives 21.1 px.
qreal trade_marker_size(int area);

// The x value of a stored UTC time. The time axis labels its ticks in local
// time, so the UTC wall-clock time is handed over as a local time: the
// labels then show the stored (UTC) date.
qreal chart_time_value(const QDateTime &utc);

// One trade drawn on the chart.
struct TradeMarker {
    QString event; // "buy" or "sell"
    QDateTime ts_utc;
    double price = 0.0;
    int quantity = 0;
    int area = 0;           // square points
    qreal marker_size = 0;  // pixels
    QScatterSeries *series = nullptr;
};

// The number written beside a trade of 2 or more copies.
struct QuantityLabel {
    QString text; // "{qty}" for a buy, "-{qty}" for a sell
    QDateTime ts_utc;
    double price = 0.0;
    // Points from the marker's centre: +8 puts the text's bottom edge 8 pt
    // above it (buy), -12 puts its top edge 12 pt below it (sell).
    qreal offset_points = 0;
    QGraphicsSimpleTextItem *item = nullptr;
};

// The price history chart of one stock line: sticker and current price
// lines over time, with buy and sell markers sized by quantity.
class PriceHistoryChart : public QChartView {
    Q_OBJECT
public:
    explicit PriceHistoryChart(QWidget *parent = nullptr);

    // A cleared chart holding only a title ("Card not found", ...).
    void show_message(const QString &title);
    // Draws one line's rows, oldest first. line_label: "Raw", "PSA 9",
    // "Variant: {name}"; series_choice: "Sticker", "Current" or "Both".
    void show_history(const QString &line_label, const QList<CardPriceHistory> &rows,
                      const QString &series_choice);

    // What is drawn, for the dialog's tests.
    QString title() const;
    QLineSeries *sticker_series() const { return m_sticker; }
    QLineSeries *current_series() const { return m_current; }
    QList<QScatterSeries *> marker_series(const QString &event) const;
    const QList<TradeMarker> &markers() const { return m_markers; }
    const QList<QuantityLabel> &quantity_labels() const { return m_labels; }
    QDateTimeAxis *time_axis() const { return m_time_axis; }
    QValueAxis *price_axis() const { return m_price_axis; }
    // Labels of the visible legend entries, in order; empty without legend.
    QStringList legend_entries() const;

private:
    void clear_chart();
    void add_axes();
    void set_placeholder_ranges();
    void attach(QAbstractSeries *series);
    QScatterSeries *marker_series_for(const QString &event, int area);
    void place_labels();

    QLineSeries *m_sticker = nullptr;
    QLineSeries *m_current = nullptr;
    QMap<int, QScatterSeries *> m_buy_series;  // by area
    QMap<int, QScatterSeries *> m_sell_series; // by area
    QSet<const QAbstractSeries *> m_unlisted;  // series whose legend entry is hidden
    QList<TradeMarker> m_markers;
    QList<QuantityLabel> m_labels;
    QDateTimeAxis *m_time_axis = nullptr;
    QValueAxis *m_price_axis = nullptr;
};

} // namespace torva
