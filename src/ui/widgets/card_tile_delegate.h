#pragma once

#include "core/records.h"
#include "ui/models/card_list_model.h"

#include <QCache>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QPointF>
#include <QRect>
#include <QSet>
#include <QSize>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>
#include <optional>

class QSpinBox;
class QStyle;

namespace torva {

struct CardColors;

// What moves on a tile at this moment; the view owns it, the delegate paints it.
struct TileMotion {
    qreal lift = 0;          // 0 resting shadow, 1 lifted
    bool hovered = false;    // the shadow is the darker hover one
    qreal peek = 0;          // a stack's fan, 0 closed to 1 spread
    bool ring_shown = false; // a stack being held
    qreal ring = 0;          // 0..1 of the hold
    bool ready = false;      // held long enough: release opens
    QList<QPointF> slides;   // preview cards on their way out, in tile coordinates
    std::optional<int> typed_quantity; // the quantity box's value while it sits on this tile
    bool button_down = false;
    bool button_hovered = false;
};

// Where the parts of a card tile lie, in the view's coordinates.
struct CardTileGeometry {
    QRect tile;  // the cell without the indent of an opened stack's copy
    QRect frame; // the rounded frame, 10 px inside the tile
    QRect picture, name, set_line, badge, sticker, caption, quantity, stock, button;
};

// Where the parts of a stack tile lie, in the view's coordinates.
struct StackTileGeometry {
    QRect frame, picture, text, name, meta, count, hint, ring;
};

// Paints each row of a CardListModel as a card or stack tile: picture,
// texts, prices, a drawn quantity box and button, the rounded frame and
// its shadow. Live controls are the view's; pictures load off the GUI thread.
class CardTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kMargin = 10;      // around the frame of a card tile
    static constexpr int kOpenedIndent = 40; // an opened stack's copies
    static constexpr int kStackWidth = 200;
    static constexpr int kStackHeight = 338;
    static constexpr int kPictureLeft = 20;
    static constexpr int kPictureTop = 8;
    static constexpr int kStackTextTop = 256;
    static constexpr int kStackTextHeight = 74;
    static constexpr int kFanStep = 18;
    static constexpr int kMaxPreviews = 3;
    static constexpr qreal kRestBlur = 18;
    static constexpr qreal kHoverBlur = 30;
    static constexpr qreal kRestOffsetY = 4;
    static constexpr qreal kHoverOffsetY = 10;

    explicit CardTileDelegate(QObject *parent = nullptr);
    ~CardTileDelegate() override;

    // "Worker" (or empty) shows the current-price badge; any other mode hides it.
    void set_view_mode(const QString &mode);
    QString view_mode() const { return m_view_mode; }
    bool shows_price_badge() const;

    void set_motion(std::function<TileMotion(const QModelIndex &)> motion);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize row_size(const CardRow &row, const QFont &font) const;

    CardTileGeometry card_geometry(const CardRow &row, const QRect &cell, const QFont &font) const;
    StackTileGeometry stack_geometry(const CardRow &row, const QRect &cell, const QFont &font) const;
    // The fan's width beyond the tile at `peek`.
    static int fan_width(int previews, qreal peek);
    static int preview_count(const CardRow &row);
    // Where preview card `index` (1-based) rests at `peek`, in tile coordinates.
    static QPoint preview_position(int index, qreal peek);

    // The painted texts.
    static QString badge_text(const Card &card);
    static QString sticker_text(const Card &card);
    static QString stock_text(const CardRow &row, int base_quantity);
    static QString count_text(const CardRow &row);
    static QString hint_text(bool ready);

    // The card's small picture scaled to a tile, or null while it loads
    // (asked for once; `thumbnail_arrived` follows).
    QPixmap thumbnail(const Card &card) const;
    int pending_thumbnails() const { return static_cast<int>(m_pending.size()); }
    int thumbnail_requests() const { return m_requests; }
    // Tiles painted so far (a frame is done when its tiles are).
    int tiles_painted() const { return m_tiles_painted; }
    // A picture that failed may be fetched again, by the next page.
    void forget_failed_thumbnails() { m_failed.clear(); }

    // Paints a resting card tile into the kept tiles before it is shown.
    void paint_ahead(const QStyleOptionViewItem &option, const QModelIndex &index, const QColor &background) const;

    // A spin box of the tile's look, sized as the drawn one.
    QSize quantity_box_size(int quantity, const QFont &font) const;

signals:
    void thumbnail_arrived();

private:
    struct Metrics;
    const Metrics &metrics(const QFont &font) const;
    void paint_card(QPainter &painter, const QStyleOptionViewItem &option, const CardRow &row,
                    const TileMotion &motion) const;
    // Without `whole`, the shadow and frame are on the device already and the
    // picture is left out (it is laid over the kept tile when shown).
    void draw_card(QPainter &painter, const QStyleOptionViewItem &option, const CardRow &row,
                   const TileMotion &motion, bool whole = true) const;
    static QRect picture_rect(const CardRow &row, const QRect &cell);
    // The resting tile as painted once over `background`, or null where it is not kept.
    const QPixmap *kept_tile(const QStyleOptionViewItem &option, const CardRow &row, const QColor &background) const;
    void paint_stack(QPainter &painter, const QStyleOptionViewItem &option, const CardRow &row,
                     const TileMotion &motion) const;
    void paint_shadow(QPainter &painter, const QRect &frame, const TileMotion &motion,
                      const CardColors &colors) const;
    void paint_picture(QPainter &painter, const QRect &rect, const Card &card, bool placeholder_text,
                       const QString &empty_text, const QPalette &palette) const;

    QString m_view_mode = QStringLiteral("Worker");
    std::function<TileMotion(const QModelIndex &)> m_motion;

    mutable QCache<QString, QPixmap> m_thumbnails;
    mutable QSet<QString> m_pending;
    mutable QSet<QString> m_failed;
    mutable int m_requests = 0;
    mutable int m_tiles_painted = 0;
    mutable QHash<QString, QPixmap> m_shadows;
    // Resting tiles, painted once: a scroll frame then copies them (cost in KiB).
    mutable QCache<QString, QPixmap> m_tiles;
    mutable QHash<QString, QPixmap> m_frames; // a resting tile's background, shadow and frame by size
    mutable std::unique_ptr<Metrics> m_metrics;
    mutable std::unique_ptr<QSpinBox> m_probe; // measures the quantity box
    mutable QStyle *m_probe_style = nullptr;
};

} // namespace torva
