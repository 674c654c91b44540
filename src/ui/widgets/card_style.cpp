/*
 * Keeps the application-wide theme state and the colours, fonts and painting helpers that card
 * tiles share. apply_theme_setting captures the platform palette and style on its first call. It
 * then either switches to Fusion with one of two palettes or puts the captured look back.
 * is_dark_mode reads the forced scheme, or judges the palette when none is forced, and card_colors
 * uses it to choose one of two static colour sets on every call. The paint_* helpers draw rounded
 * frames, badges and buttons, each saving and restoring the painter state. TileButton paints
 * through paint_tile_button with the colours in force at paint time, so an open list follows a
 * theme change.
 */
#include "ui/widgets/card_style.h"

#include "core/records.h"

#include <QApplication>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace torva {

namespace {

// Unset means no scheme is forced: the platform's palette and style are in use, and is_dark_mode
// judges darkness from the palette.
enum class Scheme { Unset, Light, Dark };
Scheme g_scheme = Scheme::Unset;
// Guards the one-time capture of the platform palette and style, so a later call never records a
// forced look as the one to restore.
bool g_saved = false;
QPalette g_system_palette;
QString g_system_style;

QPalette light_palette()
{
    // A throwaway Fusion style is created only to read its standard palette and is deleted at
    // once; if creation fails, a default QPalette is used.
    QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    QPalette p = fusion ? fusion->standardPalette() : QPalette();
    delete fusion;
    return p;
}

QPalette dark_palette()
{
    QPalette p;
    const QColor window(0x2b, 0x2c, 0x30);
    const QColor base(0x1f, 0x20, 0x23);
    const QColor text(0xf2, 0xf2, 0xf3);
    const QColor disabled(0x7a, 0x7c, 0x82);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x35, 0x36, 0x3b));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Light, QColor(0x45, 0x46, 0x4c));
    p.setColor(QPalette::Midlight, QColor(0x3d, 0x3e, 0x44));
    p.setColor(QPalette::Mid, QColor(0x30, 0x31, 0x36));
    p.setColor(QPalette::Dark, QColor(0x18, 0x19, 0x1b));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Link, QColor(0x7a, 0xa2, 0xff));
    p.setColor(QPalette::Highlight, QColor(0x3f, 0x7c, 0xf6));
    p.setColor(QPalette::HighlightedText, Qt::white);
    // Text in all three text roles is greyed in the Disabled group, so disabled controls read as
    // disabled on the dark background.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    return p;
}

} // namespace

void apply_theme_setting(const QString &setting)
{
    // Without a QApplication there is no widget palette or style to change, so the call does
    // nothing.
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    // The capture happens before anything is forced, so a later restore returns to the platform's
    // own look.
    if (!g_saved) {
        g_system_palette = QApplication::palette();
        g_system_style = app->style()->name();
        g_saved = true;
    }
    // Case and surrounding spaces are ignored: " Dark " forces dark. Any other value, the empty
    // string included, means following the platform.
    const QString value = setting.trimmed().toLower();
    if (value == QLatin1String("light") || value == QLatin1String("dark")) {
        const bool dark = value == QLatin1String("dark");
        // Set first: widgets repainting on the style and palette change read it.
        g_scheme = dark ? Scheme::Dark : Scheme::Light;
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(dark ? dark_palette() : light_palette());
        return;
    }
    // The platform look is put back only when a scheme had been forced, so repeated non-forcing
    // settings leave the style and palette untouched.
    const bool forced = g_scheme != Scheme::Unset;
    g_scheme = Scheme::Unset;
    if (forced) {
        QApplication::setStyle(QStyleFactory::create(g_system_style));
        QApplication::setPalette(g_system_palette);
    }
}

bool is_dark_mode()
{
    if (g_scheme == Scheme::Dark)
        return true;
    if (g_scheme == Scheme::Light)
        return false;
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return false;
    // Judged from the window colour's lightness, with 128 as the cut: lightness 40 counts as dark
    // and 200 as light.
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

const CardColors &light_card_colors()
{
    // The values follow CardColors' field order, tile_bg through list_bg, and end with
    // shadow_alpha and shadow_hover_alpha. The function-local static is built once, so the
    // returned reference stays valid.
    static const CardColors c{QColor("#ffffff"), QColor("#e3e4e8"), QColor("#1f2023"), QColor("#74777e"),
                              QColor("#a9acb2"), QColor("#eaf1ff"), QColor("#2f6fed"), QColor("#8a8d94"),
                              QColor("#9a9da4"), QColor("#2f6fed"), QColor("#2559c9"), QColor("#1c48a8"),
                              QColor("#f1f2f5"), 45, 70};
    return c;
}

const CardColors &dark_card_colors()
{
    // Same field order as the light set; its shadows are denser, with 90 at rest and 140 on hover
    // against 45 and 70.
    static const CardColors c{QColor("#2a2b2f"), QColor("#3d3e44"), QColor("#f2f2f3"), QColor("#a7a9b0"),
                              QColor("#75777d"), QColor("#1d2b4a"), QColor("#7aa2ff"), QColor("#9a9ca3"),
                              QColor("#75777d"), QColor("#3f7cf6"), QColor("#5a8ffa"), QColor("#2f6fed"),
                              QColor("#1c1d20"), 90, 140};
    return c;
}

const CardColors &card_colors()
{
    // Chosen again on every call, so a reference held across a theme change still points at the
    // old set; the delegate's caches use this address to tell the two sets apart.
    return is_dark_mode() ? dark_card_colors() : light_card_colors();
}

QFont tile_font(TileText kind, const QFont &base)
{
    QFont font = base;
    // A button keeps the base font's size and family and changes only its weight.
    if (kind == TileText::Button) {
        font.setWeight(QFont::DemiBold);
        return font;
    }
    struct Look {
        int pixels;
        QFont::Weight weight;
        bool italic;
    };
    // The default look, 11 px and normal weight, serves Meta and Sticker, which the switch leaves
    // unchanged.
    Look look{11, QFont::Normal, false};
    switch (kind) {
    case TileText::Name:
        look = {13, QFont::DemiBold, false};
        break;
    case TileText::MetaFaint:
        look = {10, QFont::Normal, true};
        break;
    case TileText::Badge:
        look = {12, QFont::Bold, false};
        break;
    case TileText::Inventory:
        look = {10, QFont::Normal, false};
        break;
    case TileText::Meta:
    case TileText::Sticker:
    case TileText::Button:
        break;
    }
    // A pixel size replaces any point size on the base font, so a tile's text keeps fixed sizes
    // while it takes the base font's family.
    font.setPixelSize(look.pixels);
    font.setWeight(look.weight);
    font.setItalic(look.italic);
    return font;
}

QColor tile_text_colour(TileText kind, const CardColors &colors)
{
    switch (kind) {
    case TileText::Name:
        return colors.name;
    case TileText::Meta:
        return colors.meta;
    case TileText::MetaFaint:
        return colors.meta_faint;
    case TileText::Badge:
        return colors.badge_text;
    case TileText::Sticker:
        return colors.sticker;
    case TileText::Inventory:
        return colors.inventory;
    // Button text has no colour of its own because paint_tile_button always draws it in white; the
    // fallback below gives the same colour.
    case TileText::Button:
        break;
    }
    return Qt::white;
}

void paint_tile_frame(QPainter &painter, const QRectF &rect, const CardColors &colors)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colors.tile_border, 1));
    painter.setBrush(colors.tile_bg);
    // The half-pixel inset centres the 1 px border on whole pixels, so it does not smear across
    // two.
    painter.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.restore();
}

void paint_price_badge(QPainter &painter, const QRectF &rect, const QColor &background)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(rect, 9, 9);
    painter.restore();
}

void paint_tile_button(QPainter &painter, const QRect &rect, const QString &text, const QFont &font,
                       const QColor &fill, bool focused)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect), 8, 8);
    painter.setPen(Qt::white);
    painter.setFont(font);
    painter.drawText(rect, Qt::AlignCenter, text);
    // The focus mark is a dotted, translucent white outline 2.5 px inside the fill. Its radius of
    // 6 follows the fill's radius of 8.
    if (focused) {
        painter.setPen(QPen(QColor(255, 255, 255, 160), 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect).adjusted(2.5, 2.5, -2.5, -2.5), 6, 6);
    }
    painter.restore();
}

void apply_card_list_background(QListView *list)
{
    const CardColors &c = card_colors();
    // Both Base and Window get list_bg and the viewport fills its own background. The delegate
    // copies kept tiles only over a widget that fills itself with a solid brush.
    list->setFrameShape(QFrame::NoFrame);
    QPalette pal = list->palette();
    pal.setColor(QPalette::Base, c.list_bg);
    pal.setColor(QPalette::Window, c.list_bg);
    list->setPalette(pal);
    list->viewport()->setAutoFillBackground(true);
}

TileButton::TileButton(const QString &text, QWidget *parent) : QPushButton(text, parent)
{
    setObjectName(QStringLiteral("cardAddButton"));
    setAttribute(Qt::WA_Hover, true);
    // Only the weight is set: the rest of the font follows the list's.
    setFont(tile_font(TileText::Button, QFont()));
}

QSize TileButton::sizeHint() const
{
    const QFontMetrics fm(font());
    // Text width plus 16 and text height plus 12: with "Add to List" 70 px wide and a 16 px tall
    // line, the hint is 86 by 28. The delegate pads its painted button by the same amounts, so the
    // two match.
    return {fm.horizontalAdvance(text()) + 16, fm.height() + 12};
}

QSize TileButton::minimumSizeHint() const
{
    // The minimum equals the preferred size, so a layout never squeezes the label.
    return sizeHint();
}

void TileButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The colours in force when painted: a theme change reaches an open list.
    const CardColors &c = card_colors();
    // A press wins over hover, and hover wins over rest.
    paint_tile_button(p, rect(), text(), font(), isDown() ? c.button_pressed : (underMouse() ? c.button_hover : c.button_bg),
                      hasFocus());
}

QString tile_set_line(const Card &card)
{
    // Without a loaded set the set id is shown. With neither, the line starts with " #", and with
    // no card number it ends with " #".
    const QString set_name = card.set ? card.set->set_name : card.set_id.value_or(QString());
    return set_name + QStringLiteral(" #") + card.card_number.value_or(QString());
}

} // namespace torva
