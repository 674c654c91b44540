#pragma once

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>

class QGraphicsDropShadowEffect;
class QListView;
class QPainter;

namespace torva {

struct Card;

// Forces "light" or "dark" (Fusion style plus our own palette), or restores
// the platform's look for anything else. Qt 6.4 has no colour-scheme API.
void apply_theme_setting(const QString &setting);

// True when the dark scheme is in force, or when no scheme is forced and the
// palette's window colour is dark.
bool is_dark_mode();

struct CardColors {
    QColor tile_bg, tile_border, name, meta, meta_faint, badge_bg, badge_text, sticker, inventory, button_bg,
        button_hover, button_pressed, list_bg;
    int shadow_alpha;
    int shadow_hover_alpha;
};

const CardColors &light_card_colors();
const CardColors &dark_card_colors();
const CardColors &card_colors();
// Card lists hold hundreds of tiles, and style sheets cost about a
// millisecond per tile to polish. The lists and tiles therefore get their
// looks from palettes, fonts and the painted helpers below.
void apply_card_list_background(QListView *list);

// The texts of a tile, each with its own size, weight and colour.
enum class TileText { Name, Meta, MetaFaint, Badge, Sticker, Inventory, Button };
QFont tile_font(TileText kind, const QFont &base);
QColor tile_text_colour(TileText kind, const CardColors &colors);

// Painted parts shared by the tile widgets and the tile delegate.
void paint_tile_frame(QPainter &painter, const QRectF &rect, const CardColors &colors);
void paint_price_badge(QPainter &painter, const QRectF &rect, const QColor &background);
void paint_tile_button(QPainter &painter, const QRect &rect, const QString &text, const QFont &font,
                       const QColor &fill, bool focused);
// Styles every child of a tile by its object name ("cardName", "cardMeta",
// "cardMetaFaint", "cardPriceBadge", "cardStickerPrice", "cardInventory",
// "cardAddButton", "cardTile").
void apply_card_tile_style(QWidget *tile);

// The rounded tile background with its border ("cardTile").
class TileFrame : public QFrame {
    Q_OBJECT
public:
    explicit TileFrame(QWidget *parent = nullptr);
    QColor background;
    QColor border;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The current-price pill ("cardPriceBadge").
class PriceBadge : public QLabel {
    Q_OBJECT
public:
    explicit PriceBadge(QWidget *parent = nullptr);
    QColor background;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The rounded "Add to List" button ("cardAddButton").
class TileButton : public QPushButton {
    Q_OBJECT
public:
    explicit TileButton(const QString &text, QWidget *parent = nullptr);
    QColor normal, hover, pressed;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};
QGraphicsDropShadowEffect *make_card_shadow(qreal blur = 18, qreal y_offset = 4, int alpha = 45);

// A centred label of a tile; its object name picks its look above.
QLabel *centred_label(const QString &object_name, QWidget *parent);

// "{set name} #{number}" under a tile's card name; the set id stands in
// when the set is not loaded.
QString tile_set_line(const Card &card);

} // namespace torva
