#pragma once

#include <QColor>
#include <QString>

class QGraphicsDropShadowEffect;

namespace torva {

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
QString card_tile_qss();
QString card_list_background_qss();
QGraphicsDropShadowEffect *make_card_shadow(qreal blur = 18, qreal y_offset = 4, int alpha = 45);

} // namespace torva
