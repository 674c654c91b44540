#pragma once

#include <QColor>
#include <QFont>
#include <QPushButton>
#include <QString>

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

// Painted parts of a tile, shared by the tile delegate and the live button.
void paint_tile_frame(QPainter &painter, const QRectF &rect, const CardColors &colors);
void paint_price_badge(QPainter &painter, const QRectF &rect, const QColor &background);
void paint_tile_button(QPainter &painter, const QRect &rect, const QString &text, const QFont &font,
                       const QColor &fill, bool focused);

// The rounded "Add to List" button ("cardAddButton") in the theme's colours.
class TileButton : public QPushButton {
    Q_OBJECT
public:
    explicit TileButton(const QString &text, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// "{set name} #{number}" under a tile's card name; the set id stands in
// when the set is not loaded.
QString tile_set_line(const Card &card);

} // namespace torva
