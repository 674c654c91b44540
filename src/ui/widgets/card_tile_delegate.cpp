/*
 * Paints the inventory list's card tiles and stack tiles straight from model rows instead of
 * creating a widget for each row. Sizes come from a Metrics record cached for the list font.
 * card_geometry and stack_geometry place every part from it, and sizeHint, paint and the live
 * controls laid over tiles all rely on the same numbers. Resting card tiles are rendered once into
 * a cost-bounded pixmap cache, keyed on everything they show, and copied after that, with the
 * picture drawn fresh on top each time. Pictures load on the global thread pool and are scaled
 * there. They reach the GUI thread through queued signals, and thumbnail_arrived then prompts a
 * repaint. Hover lift, typed quantities and the stack fan come from the optional motion callback.
 */
#include "ui/widgets/card_tile_delegate.h"

#include "core/bounds.h"
#include "ui/widgets/card_names.h"
#include "ui/widgets/card_style.h"
#include "ui/widgets/image_utils.h"
#include "ui/widgets/no_scroll_spinbox.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QThreadPool>

#include <algorithm>
#include <cmath>

// The blur QGraphicsDropShadowEffect uses; exported by Qt Widgets.
void qt_blurImage(QPainter *p, QImage &blurImage, qreal radius, bool quality, bool alphaOnly, int transposed);

namespace torva {

namespace {

const QString kEllipsis(QChar(0x2026));
constexpr int kSpacing = 6;      // between the parts of a card tile
constexpr int kTextSpacing = 2;  // between the lines under a stack
constexpr int kFramePadX = 20;   // inside the frame, left and right
constexpr int kFramePadY = 12;   // inside the frame, top and bottom
// Backgrounds of resting tiles (shadow and frame), one for each tile size.
constexpr int kFramesKept = 8;
// Pictures kept scaled for painting, in KiB (about 55 tiles, three screens
// of a full-HD list); the rest are read again from the disk cache.
constexpr int kThumbnailKiBKept = 8 * 1024;

// As a one-line label sizes itself.
QSize label_size(const QFont &font, const QString &text)
{
    // The large box only gives the text room to lay out; without a wrap flag the size is that of a
    // single line.
    return QFontMetrics(font).boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignLeft | Qt::AlignTop, text).size();
}

// As the one-line name label draws it: whole when it fits, else cut with "…".
QString elided(const QFont &font, const QString &text, int width)
{
    const QFontMetrics metrics(font);
    // A string that fits is returned untouched, before elidedText is consulted.
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    QString shown = metrics.elidedText(text, Qt::ElideRight, width);
    // When not even the ellipsis plus text fits, elidedText can return an empty string; the lone
    // ellipsis still shows that a name was cut.
    if (shown.isEmpty() && !text.isEmpty())
        shown = kEllipsis;
    return shown;
}

void draw_text(QPainter &painter, const QRect &rect, const QFont &font, const QColor &colour, const QString &text,
               int flags = Qt::AlignCenter)
{
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(rect, flags, text);
}

// The key joins the card's cache folder and image key, the small address, and '+' or '-' for
// whether a large address exists. A changed address therefore gets a fresh load instead of the old
// picture.
QString thumbnail_key(const Card &card)
{
    // What names the cache file and where it comes from; no disk is touched.
    return card_image_folder(card) + QLatin1Char('/') + card_image_key(card) + QLatin1Char('|') +
           card.image_small_url.value_or(QString()) + QLatin1Char('|') +
           (card.image_large_url.value_or(QString()).isEmpty() ? QLatin1Char('-') : QLatin1Char('+'));
}

bool has_small_address(const Card &card)
{
    return card.image_small_url && !card.image_small_url->isEmpty();
}

void paint_ring(QPainter &painter, const QRect &square, qreal progress)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The 4 px inset keeps the 4 px pen inside the square.
    const QRectF area = QRectF(square).adjusted(4, 4, -4, -4);
    painter.setPen(QPen(QColor(120, 120, 120, 90), 4));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(area);
    // The grey track is always drawn, and the blue arc only for positive progress. Progress 0.25
    // gives a start of 1440 and a span of -1440: a quarter circle running clockwise from twelve
    // o'clock. Values above 1 are clamped to a full circle.
    if (progress > 0) {
        painter.setPen(QPen(QColor(70, 160, 255), 4));
        // Qt counts angles in sixteenths, anticlockwise from three o'clock.
        painter.drawArc(area, 90 * 16, -qRound(std::clamp(progress, qreal(0), qreal(1)) * 360 * 16));
    }
    painter.restore();
}

} // namespace

// Fonts and line heights derived from one base font; metrics() builds a new record whenever the
// list font changes.
struct CardTileDelegate::Metrics {
    QFont base;
    QFont name, meta, faint, badge, sticker, inventory, button;
    int name_h = 0, meta_h = 0, faint_h = 0, badge_h = 0, sticker_h = 0, inventory_h = 0;
    int button_w = 0, button_h = 0, caption_w = 0;
    // Keyed by digit count, because the box's width depends on how many digits its upper bound
    // has.
    QHash<int, QSize> spin_sizes; // by the digits of the box's upper bound
    // One-line widths by font: a page lays out hundreds of tiles whose
    // price and stock lines repeat.
    mutable QHash<const QFont *, QHash<QString, int>> widths;

    // Memoised per font address. The addresses are members of this Metrics record, so the memo is
    // dropped together with the record when it is rebuilt.
    int width(const QFont &font, const QString &text) const
    {
        QHash<QString, int> &known = widths[&font];
        const auto it = known.constFind(text);
        if (it != known.constEnd())
            return *it;
        // A table that grows past 4096 entries is emptied whole rather than pruned, and later
        // lookups measure again.
        if (known.size() > 4096)
            known.clear();
        const int w = label_size(font, text).width();
        known.insert(text, w);
        return w;
    }
};

// The thumbnail cache counts its cost in KiB, so it holds about 8 MiB of scaled pictures; each
// insertion costs the pixmap's size in KiB.
CardTileDelegate::CardTileDelegate(QObject *parent) : QStyledItemDelegate(parent), m_thumbnails(kThumbnailKiBKept) {}

CardTileDelegate::~CardTileDelegate() = default;

void CardTileDelegate::set_view_mode(const QString &mode)
{
    m_view_mode = mode;
}

bool CardTileDelegate::shows_price_badge() const
{
    // An empty mode counts as "Worker", so the badge shows until a mode is set.
    return m_view_mode.isEmpty() || m_view_mode == QLatin1String("Worker");
}

void CardTileDelegate::set_motion(std::function<TileMotion(const QModelIndex &)> motion)
{
    m_motion = std::move(motion);
}

const CardTileDelegate::Metrics &CardTileDelegate::metrics(const QFont &font) const
{
    // Compared by value, so any change to the font rebuilds every entry. A rebuild replaces
    // m_metrics, which invalidates references taken earlier.
    if (m_metrics && m_metrics->base == font)
        return *m_metrics;
    auto m = std::make_unique<Metrics>();
    m->base = font;
    m->name = tile_font(TileText::Name, font);
    m->meta = tile_font(TileText::Meta, font);
    m->faint = tile_font(TileText::MetaFaint, font);
    m->badge = tile_font(TileText::Badge, font);
    m->sticker = tile_font(TileText::Sticker, font);
    m->inventory = tile_font(TileText::Inventory, font);
    m->button = tile_font(TileText::Button, font);
    // "Xg" has both an ascender and a descender, so the measured height fits any line.
    const QString sample = QStringLiteral("Xg");
    m->name_h = label_size(m->name, sample).height();
    m->meta_h = label_size(m->meta, sample).height();
    m->faint_h = label_size(m->faint, sample).height();
    // The 4 extra pixels leave room for the rounded background around the badge's text.
    m->badge_h = label_size(m->badge, sample).height() + 4;
    m->sticker_h = label_size(m->sticker, sample).height();
    m->inventory_h = label_size(m->inventory, sample).height();
    const QFontMetrics button_metrics(m->button);
    // The same +16 and +12 padding as TileButton::sizeHint, so the painted button and the live one
    // are the same size.
    m->button_w = button_metrics.horizontalAdvance(tr("Add to List")) + 16;
    m->button_h = button_metrics.height() + 12;
    m->caption_w = label_size(m->meta, tr("Base Qty:")).width();
    m_metrics = std::move(m);
    return *m_metrics;
}

QSize CardTileDelegate::quantity_box_size(int quantity, const QFont &font) const
{
    const Metrics &m = metrics(font);
    // The bound is at least kMaxCopies, so most boxes share one width. Only a quantity with more
    // digits than that bound gets a wider box and its own cache entry.
    const int upper = std::max(bounds::kMaxCopies, quantity);
    const int digits = static_cast<int>(QString::number(upper).size());
    // Spin box sizes depend on the style, so the cached sizes are dropped when the style changes.
    // The clearing goes through m_metrics because m is a const reference.
    if (m_probe_style != QApplication::style()) {
        // Sized again under the new style; the probe itself stays, since the
        // style change is still walking every widget.
        m_probe_style = QApplication::style();
        m_metrics->spin_sizes.clear();
    }
    const auto it = m.spin_sizes.constFind(digits);
    if (it != m.spin_sizes.constEnd())
        return *it;
    // The probe spin box is created lazily and never shown; it exists only so the style can report
    // a sizeHint for this font and range.
    if (!m_probe)
        m_probe = std::make_unique<NoScrollSpinBox>();
    m_probe->setFont(font);
    m_probe->setRange(0, upper);
    const QSize size = m_probe->sizeHint();
    m_metrics->spin_sizes.insert(digits, size);
    return size;
}

QString CardTileDelegate::badge_text(const Card &card)
{
    return tr("Current: ") + money_text(card.current_value);
}

QString CardTileDelegate::sticker_text(const Card &card)
{
    return tr("Sticker: ") + money_text(card.sticker_price);
}

QString CardTileDelegate::stock_text(const CardRow &row, int base_quantity)
{
    // V counts the variants not on hold, while Total adds every variant. With base 3, graded 1,
    // variant 4 and on hold 1 the line reads "Base: 3 | PSA: 1 | H: 1 | V: 3 | Total: 8".
    const int variant = row.stock.variant - row.stock.on_hold;
    const int total = base_quantity + row.stock.graded + row.stock.variant;
    return QStringLiteral("Base: %1 | PSA: %2 | H: %3 | V: %4 | Total: %5")
        .arg(base_quantity)
        .arg(row.stock.graded)
        .arg(row.stock.on_hold)
        .arg(variant)
        .arg(total);
}

QString CardTileDelegate::count_text(const CardRow &row)
{
    return tr("%1 stacked").arg(row.stack_cards.size());
}

QString CardTileDelegate::hint_text(bool ready)
{
    return ready ? tr("Release to open") : tr("Hold 1s, then release");
}

int CardTileDelegate::preview_count(const CardRow &row)
{
    // The first card of a stack is the top picture and the rest are previews, capped at
    // kMaxPreviews. A stack of one card, or an empty one, gets 0.
    return std::clamp(static_cast<int>(row.stack_cards.size()) - 1, 0, kMaxPreviews);
}

int CardTileDelegate::fan_width(int previews, qreal peek)
{
    // Floored, so the fan never reaches past the cards drawn; a peek of 0 folds the fan to no
    // width.
    return static_cast<int>(std::floor(kFanStep * static_cast<qreal>(previews) * peek));
}

QPoint CardTileDelegate::preview_position(int index, qreal peek)
{
    // Each preview sits kFanStep times peek further right and 2 px lower per index.
    return {static_cast<int>(std::floor(kPictureLeft + kFanStep * index * peek)), kPictureTop + 2 * index};
}

QSize CardTileDelegate::row_size(const CardRow &row, const QFont &font) const
{
    // Stack tiles have one fixed size whatever they show.
    if (row.kind == CardRow::Kind::Stack)
        return {kStackWidth, kStackHeight};
    const Metrics &m = metrics(font);
    const Card &card = row.card;
    const bool badge = shows_price_badge();
    // The box size depends on the stored stock, because a large quantity can widen it.
    const QSize box = quantity_box_size(card.plain_stock(), font);

    // The frame is as wide as its widest line; a long name is cut instead.
    int content = kThumbnailSize.width();
    // The name is left out of the width because it is elided to fit.
    content = std::max(content, m.width(m.meta, tile_set_line(card)));
    // The +20 is the padding around the badge text, the same amount card_geometry gives the badge.
    if (badge)
        content = std::max(content, m.width(m.badge, badge_text(card)) + 20);
    content = std::max(content, m.width(m.sticker, sticker_text(card)));
    // The caption and the quantity box share one row, kSpacing apart.
    content = std::max(content, m.caption_w + kSpacing + box.width());
    content = std::max(content, m.width(m.inventory, stock_text(row, card.plain_stock())));
    content = std::max(content, m.button_w);

    // The rows are summed in the order card_geometry stacks them; a change to one must be matched
    // in the other, or tiles will overlap or leave gaps.
    int height = kThumbnailSize.height() + kSpacing + m.name_h + kSpacing + m.meta_h + kSpacing;
    if (badge)
        height += m.badge_h + kSpacing;
    height += m.sticker_h + kSpacing + std::max(m.meta_h, box.height()) + kSpacing + m.inventory_h + kSpacing +
              m.button_h;
    // Frame padding and outer margin are counted on both sides; the margin leaves room for the
    // shadow inside the cell.
    QSize size(content + 2 * kFramePadX + 2 * kMargin, height + 2 * kFramePadY + 2 * kMargin);
    // An opened stack member is widened by its indent, so its frame keeps the width of an ordinary
    // tile.
    if (row.kind == CardRow::Kind::StackMember)
        size.rwidth() += kOpenedIndent;
    return size;
}

QSize CardTileDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // Rows of another model, or invalid indexes, get the default size.
    const auto *model = qobject_cast<const CardListModel *>(index.model());
    if (!model || !index.isValid())
        return QStyledItemDelegate::sizeHint(option, index);
    return row_size(model->row_at(index), option.font);
}

QRect CardTileDelegate::picture_rect(const CardRow &row, const QRect &cell)
{
    // paint_card calls this on its own to lay the picture over a kept tile, so it has to place the
    // picture exactly where card_geometry does. The picture is centred and narrows when the
    // content is thinner than a thumbnail.
    const int indent = row.kind == CardRow::Kind::StackMember ? kOpenedIndent : 0;
    const QRect content = cell.adjusted(indent + kMargin + kFramePadX, kMargin + kFramePadY, -kMargin - kFramePadX,
                                        -kMargin - kFramePadY);
    const int w = std::min(kThumbnailSize.width(), content.width());
    return {content.left() + (content.width() - w) / 2, content.top(), w, kThumbnailSize.height()};
}

CardTileGeometry CardTileDelegate::card_geometry(const CardRow &row, const QRect &cell, const QFont &font) const
{
    const Metrics &m = metrics(font);
    CardTileGeometry g;
    g.tile = cell;
    if (row.kind == CardRow::Kind::StackMember)
        g.tile.setLeft(cell.left() + kOpenedIndent);
    // The margin between cell and frame is where the shadow is drawn.
    g.frame = g.tile.adjusted(kMargin, kMargin, -kMargin, -kMargin);
    const QRect content = g.frame.adjusted(kFramePadX, kFramePadY, -kFramePadX, -kFramePadY);
    // A centred part narrows to the content width when it is wider.
    const auto centred = [&content](int width, int top, int height) {
        const int w = std::min(width, content.width());
        return QRect(content.left() + (content.width() - w) / 2, top, w, height);
    };
    const auto full = [&content](int top, int height) { return QRect(content.left(), top, content.width(), height); };

    int y = content.top();
    g.picture = picture_rect(row, cell);
    y += kThumbnailSize.height() + kSpacing;
    g.name = full(y, m.name_h);
    y += m.name_h + kSpacing;
    g.set_line = full(y, m.meta_h);
    y += m.meta_h + kSpacing;
    // Without the badge, g.badge stays a null rect, and draw_card tests for that before painting
    // one.
    if (shows_price_badge()) {
        g.badge = centred(m.width(m.badge, badge_text(row.card)) + 20, y, m.badge_h);
        y += m.badge_h + kSpacing;
    }
    g.sticker = full(y, m.sticker_h);
    y += m.sticker_h + kSpacing;

    const QSize box = quantity_box_size(row.card.plain_stock(), font);
    const int row_h = std::max(m.meta_h, box.height());
    const int group = m.caption_w + kSpacing + box.width();
    // The stretches either side share the room; the left one takes the odd pixel.
    const int left = content.left() + (content.width() - group + 1) / 2;
    g.caption = QRect(left, y, m.caption_w, row_h);
    // The box is centred vertically in the row, while the caption spans the whole row height.
    g.quantity = QRect(left + m.caption_w + kSpacing, y + (row_h - box.height()) / 2, box.width(), box.height());
    y += row_h + kSpacing;
    g.stock = full(y, m.inventory_h);
    y += m.inventory_h + kSpacing;
    g.button = full(y, m.button_h);
    return g;
}

StackTileGeometry CardTileDelegate::stack_geometry(const CardRow &row, const QRect &cell, const QFont &font) const
{
    const Metrics &m = metrics(font);
    const QPoint origin = cell.topLeft();
    StackTileGeometry g;
    g.frame = QRect(origin, QSize(kStackWidth, kStackHeight));
    g.picture = QRect(origin + QPoint(kPictureLeft, kPictureTop), kThumbnailSize);
    g.text = QRect(origin + QPoint(kPictureLeft, kStackTextTop), QSize(kThumbnailSize.width(), kStackTextHeight));
    // The progress ring sits at a fixed 34 by 34 square, 24 px in and 12 px down from the tile's
    // corner.
    g.ring = QRect(origin + QPoint(24, 12), QSize(34, 34));

    // The lines stand in one centred column as wide as the widest of them.
    const QString set_line = tile_set_line(row.card);
    const QFontMetrics meta_metrics(m.meta);
    const bool wraps = meta_metrics.horizontalAdvance(set_line) > g.text.width();
    // The column is never wider than the text area, and a wrapping set line makes it the full
    // width.
    const int width = std::min(g.text.width(),
                               std::max({label_size(m.name, row.card.name).width(),
                                         wraps ? g.text.width() : label_size(m.meta, set_line).width(),
                                         label_size(m.meta, count_text(row)).width(),
                                         label_size(m.faint, hint_text(false)).width()}));
    const int left = g.text.left() + (g.text.width() - width) / 2;
    // The set line wraps when it is wider than the picture.
    const int meta_h = wraps ? meta_metrics
                                   .boundingRect(QRect(0, 0, width, 2000), Qt::AlignCenter | Qt::TextWordWrap,
                                                 set_line)
                                   .height()
                             : m.meta_h;
    const int total = m.name_h + kTextSpacing + meta_h + kTextSpacing + m.meta_h + kTextSpacing + m.faint_h;
    // The block is centred vertically; the max with 0 keeps it from starting above the area when
    // the lines overflow.
    int y = g.text.top() + std::max(0, (g.text.height() - total) / 2);
    g.name = QRect(left, y, width, m.name_h);
    y += m.name_h + kTextSpacing;
    g.meta = QRect(left, y, width, meta_h);
    y += meta_h + kTextSpacing;
    g.count = QRect(left, y, width, m.meta_h);
    y += m.meta_h + kTextSpacing;
    g.hint = QRect(left, y, width, m.faint_h);
    return g;
}

QPixmap CardTileDelegate::thumbnail(const Card &card) const
{
    const QString key = thumbnail_key(card);
    // The cache keeps ownership of its pixmap, and a copy is returned.
    if (const QPixmap *kept = m_thumbnails.object(key))
        return *kept;
    // Pending keys stop repaints from asking again while a load runs, and keys in m_failed are not
    // requested again.
    if (m_pending.contains(key) || m_failed.contains(key))
        return {};
    m_pending.insert(key);
    ++m_requests;

    // Deleted on the GUI thread whichever side lets go last.
    const auto on_gui_thread = [](ThumbnailSignals *c) { c->deleteLater(); };
    // Two carriers: carrier receives the loader's result on the pool thread, and scaled carries
    // the scaled image on to the GUI thread.
    std::shared_ptr<ThumbnailSignals> carrier(new ThumbnailSignals, on_gui_thread);
    std::shared_ptr<ThumbnailSignals> scaled(new ThumbnailSignals, on_gui_thread);
    // Scaled on the pool thread as it arrives, so a scroll that asks for many
    // pictures leaves the GUI thread only the pixmaps to take.
    connect(
        carrier.get(), &ThumbnailSignals::finished, carrier.get(),
        [scaled](const QImage &image, const QString &address) {
            // The direct connection runs this on the thread that emits, the pool thread, so the
            // scaling stays off the GUI thread. A null image passes through unscaled to report the
            // failure. The captured scaled pointer keeps its carrier alive as long as this
            // connection exists.
            emit scaled->finished(
                image.isNull() ? image : image.scaled(kThumbnailSize, Qt::KeepAspectRatio, Qt::SmoothTransformation),
                address);
        },
        Qt::DirectConnection);
    // The const method changes cache state, hence the cast. The queued lambda runs on the GUI
    // thread with self as context, so it is dropped if the delegate is destroyed first.
    auto *self = const_cast<CardTileDelegate *>(this);
    connect(
        scaled.get(), &ThumbnailSignals::finished, self,
        [self, key](const QImage &image, const QString &) {
            // The key leaves pending whether the load worked or not.
            self->m_pending.remove(key);
            if (image.isNull()) {
                self->m_failed.insert(key);
                return; // the placeholder stays
            }
            auto *picture = new QPixmap(QPixmap::fromImage(image));
            // Cost in KiB is width times height times bytes per pixel, at least 1. A depth below 8
            // bits still counts one byte per pixel.
            const qint64 bytes = qint64(picture->width()) * picture->height() * std::max(1, picture->depth() / 8);
            self->m_thumbnails.insert(key, picture, static_cast<int>(std::max<qint64>(1, bytes / 1024)));
            // Views repaint on this signal, and the next call for the same key finds the picture
            // in the cache.
            emit self->thumbnail_arrived();
        },
        Qt::QueuedConnection);
    // The cache path is worked out on the pool too: naming it creates its folder.
    QThreadPool::globalInstance()->start([card, carrier]() mutable {
        // The lambda holds its own copy of the card, so the model row may change meanwhile. The
        // carrier is moved into the loader, which holds the pool side's reference.
        ThumbnailLoader loader(card_thumbnail_source(card), std::move(carrier));
        loader.run();
    });
    // The caller shows a placeholder until thumbnail_arrived.
    return {};
}

void CardTileDelegate::paint_picture(QPainter &painter, const QRect &rect, const Card &card, bool placeholder_text,
                                     const QString &empty_text, const QPalette &palette) const
{
    // A non-empty empty_text replaces the picture entirely; stacks use it for a top card without
    // an address.
    if (!empty_text.isEmpty()) {
        draw_text(painter, rect, painter.font(), palette.color(QPalette::WindowText), empty_text);
        return;
    }
    QPixmap picture = thumbnail(card);
    // The placeholder itself may be null, and then only the optional loading text is drawn.
    if (picture.isNull())
        picture = placeholder(kThumbnailSize);
    if (picture.isNull()) {
        if (placeholder_text)
            draw_text(painter, rect, painter.font(), palette.color(QPalette::WindowText), tr("Loading..."));
        return;
    }
    // Placed at its device-independent size, so a high-DPI pixmap is centred at its logical size.
    const QSize size = picture.deviceIndependentSize().toSize();
    painter.drawPixmap(QRect(rect.left() + (rect.width() - size.width()) / 2,
                             rect.top() + (rect.height() - size.height()) / 2, size.width(), size.height()),
                       picture);
}

void CardTileDelegate::paint_shadow(QPainter &painter, const QRect &frame, const TileMotion &motion,
                                    const CardColors &colors) const
{
    const qreal lift = std::clamp(motion.lift, qreal(0), qreal(1));
    // Lift, clamped to 0..1, blends blur and offset between the rest and hover values; a lift of
    // 0.5 gives the blur halfway between the two, rounded.
    const int blur = qRound(kRestBlur + (kHoverBlur - kRestBlur) * lift);
    const qreal offset = kRestOffsetY + (kHoverOffsetY - kRestOffsetY) * lift;
    // The alpha switches on hover rather than blending with lift.
    const int alpha = motion.hovered ? colors.shadow_hover_alpha : colors.shadow_alpha;
    // The offset is not part of the key because it is applied only when drawing, so shadows that
    // differ only in offset share one image.
    const QString key = QStringLiteral("%1x%2:%3:%4").arg(frame.width()).arg(frame.height()).arg(blur).arg(alpha);
    auto it = m_shadows.constFind(key);
    if (it == m_shadows.constEnd()) {
        // The frame's outline, blurred and tinted as a drop shadow effect does it.
        QImage shape(frame.width() + 2 * blur, frame.height() + 2 * blur, QImage::Format_ARGB32_Premultiplied);
        // Padded by the blur radius on every side so the spread is not cut. A new QImage holds
        // undefined pixels, so it is cleared to transparent.
        shape.fill(0);
        {
            QPainter p(&shape);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawRoundedRect(QRectF(blur, blur, frame.width(), frame.height()).adjusted(0.5, 0.5, -0.5, -0.5), 12,
                              12);
        }
        QImage blurred(shape.size(), QImage::Format_ARGB32_Premultiplied);
        blurred.fill(0);
        {
            QPainter p(&blurred);
            // An alpha-only blur keeps just the softened outline; the colour comes in the next
            // step.
            qt_blurImage(&p, shape, blur, false, true, 0);
        }
        {
            QPainter p(&blurred);
            // SourceIn paints the shadow colour only where the blurred alpha is, scaled by that
            // alpha.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(blurred.rect(), QColor(0, 0, 0, alpha));
        }
        // Emptied whole past 256 shapes rather than pruned.
        if (m_shadows.size() > 256)
            m_shadows.clear();
        it = m_shadows.insert(key, QPixmap::fromImage(blurred));
    }
    // Shifted back by the blur padding so the outline lines up with the frame, then moved down by
    // the offset.
    painter.drawPixmap(QPointF(frame.left() - blur, frame.top() - blur + offset), *it);
}

void CardTileDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *model = qobject_cast<const CardListModel *>(index.model());
    if (!model || !index.isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const CardRow &row = model->row_at(index);
    // With no motion callback every tile is painted at rest.
    const TileMotion motion = m_motion ? m_motion(index) : TileMotion{};
    // Saved and restored so the clips and fonts set by the paint helpers do not leak into the next
    // item.
    painter->save();
    painter->setFont(option.font);
    if (row.kind == CardRow::Kind::Stack)
        paint_stack(*painter, option, row, motion);
    else
        paint_card(*painter, option, row, motion);
    painter->restore();
    ++m_tiles_painted;
}

void CardTileDelegate::paint_card(QPainter &painter, const QStyleOptionViewItem &option, const CardRow &row,
                                  const TileMotion &motion) const
{
    // A tile nobody touches looks the same every frame: it is painted once
    // over the list's own background and copied from then on.
    const auto *area = dynamic_cast<const QWidget *>(painter.device());
    // A tile counts as resting only with no lift, hover, typed quantity, button press, button
    // hover or focus.
    const bool resting = motion.lift == 0 && !motion.hovered && !motion.typed_quantity && !motion.button_down &&
                         !motion.button_hovered && !(option.state & QStyle::State_HasFocus);
    // Copying is used only when painting straight onto a widget that fills its own background,
    // with an identity transform. Otherwise the copy's pre-filled background or position could
    // differ from what is underneath.
    if (resting && area && area->autoFillBackground() && painter.transform().isIdentity()) {
        const QBrush background = area->palette().brush(area->backgroundRole());
        // Only a solid brush qualifies, because a kept tile is pre-filled with that one colour.
        if (background.style() == Qt::SolidPattern) {
            // kept_tile returns null for a fractional scale or a tile too large for the cache, and
            // the tile is then drawn in full.
            if (const QPixmap *tile = kept_tile(option, row, background.color())) {
                painter.drawPixmap(option.rect.topLeft(), *tile);
                // The picture is laid over the copy: one arriving changes no kept tile.
                paint_picture(painter, picture_rect(row, option.rect), row.card, true, QString(), option.palette);
                return;
            }
        }
    }
    // Moving, hovered or focused tiles are drawn in full every time.
    draw_card(painter, option, row, motion);
}

void CardTileDelegate::paint_ahead(const QStyleOptionViewItem &option, const QModelIndex &index,
                                   const QColor &background) const
{
    const auto *model = qobject_cast<const CardListModel *>(index.model());
    // Fills the cache for tiles about to scroll into view and discards the result. Stack tiles
    // never use kept tiles and are skipped.
    if (model && index.isValid() && model->row_at(index).kind != CardRow::Kind::Stack)
        (void)kept_tile(option, model->row_at(index), background);
}

const QPixmap *CardTileDelegate::kept_tile(const QStyleOptionViewItem &option, const CardRow &row,
                                           const QColor &background) const
{
    // Without a widget the scale is taken as 1.
    const qreal ratio = option.widget ? option.widget->devicePixelRatioF() : qreal(1);
    // A fractional scale would place the copy between pixels.
    if (ratio != std::floor(ratio))
        return nullptr;
    // The key below lists every input that changes the rendered tile, joined with a separator so
    // fields cannot run into each other. Colour set and style are told apart by address.
    const Card &card = row.card;
    // Everything the tile shows but its picture, and what it is painted with.
    const QString key = QStringList{card.id,
                                    card.name,
                                    tile_set_line(card),
                                    shows_price_badge() ? badge_text(card) : QString(),
                                    sticker_text(card),
                                    stock_text(row, card.plain_stock()),
                                    QString::number(static_cast<int>(row.kind)),
                                    QStringLiteral("%1x%2@%3").arg(option.rect.width()).arg(option.rect.height()).arg(ratio),
                                    option.font.key(),
                                    QString::number(option.palette.cacheKey()),
                                    QString::number(static_cast<int>(option.palette.currentColorGroup())),
                                    QString::number(background.rgba()),
                                    QString::number(reinterpret_cast<quintptr>(&card_colors())),
                                    QString::number(reinterpret_cast<quintptr>(option.widget ? option.widget->style()
                                                                                             : QApplication::style())),
                                    QString::number(static_cast<int>(option.direction))}
                            .join(QChar(0x1f));
    // The returned pointer stays owned by the cache and is valid until a later insertion evicts
    // it.
    if (const QPixmap *kept = m_tiles.object(key))
        return kept;
    // Room for the tiles on screen and those painted ahead, half a screen
    // above and below, with some to spare.
    const QSize screen = option.widget ? option.widget->size() * ratio : QSize(1920, 1080);
    // The limit is recomputed on each miss: three screens of 4-byte pixels in KiB, with a floor of
    // 8 MiB. A 1000 by 800 view at scale 1 gives 3 * 1000 * 800 * 4 / 1024 = 9375 KiB.
    m_tiles.setMaxCost(std::max(8 * 1024, 3 * screen.width() * screen.height() * 4 / 1024));
    QStyleOptionViewItem at_origin = option;
    // The tile is drawn at the origin of its own pixmap.
    at_origin.rect.moveTo(0, 0);
    // The background, shadow and frame are the same for every tile of a size.
    const QString frame_key = QStringLiteral("%1x%2@%3:%4:%5:%6")
                                  .arg(option.rect.width())
                                  .arg(option.rect.height())
                                  .arg(ratio)
                                  .arg(row.kind == CardRow::Kind::StackMember ? 1 : 0)
                                  .arg(background.rgba())
                                  .arg(reinterpret_cast<quintptr>(&card_colors()));
    auto frame = m_frames.constFind(frame_key);
    if (frame == m_frames.constEnd()) {
        // The pixmap has the physical size and carries the scale, so it paints back at the logical
        // size.
        QPixmap framed(option.rect.size() * ratio);
        framed.setDevicePixelRatio(ratio);
        framed.fill(background);
        {
            QPainter p(&framed);
            const CardTileGeometry g = card_geometry(row, at_origin.rect, option.font);
            // Clipped to the tile, as draw_card does, so the shadow stays within the cell.
            p.setClipRect(g.tile);
            // The shared background always shows the resting shadow.
            paint_shadow(p, g.frame, TileMotion{}, card_colors());
            paint_tile_frame(p, QRectF(g.frame), card_colors());
        }
        // Emptied whole once kFramesKept backgrounds are held.
        if (m_frames.size() >= kFramesKept)
            m_frames.clear();
        frame = m_frames.insert(frame_key, framed);
    }
    // Each kept tile starts as a copy of the shared background, with the card's text painted over
    // it.
    auto *tile = new QPixmap(*frame);
    {
        QPainter p(tile);
        p.setFont(option.font);
        // Drawn with whole false because shadow and frame are already present, and with the
        // picture left out so an arriving picture does not make the copy stale.
        draw_card(p, at_origin, row, TileMotion{}, false);
    }
    // Cost in KiB at 4 bytes per pixel, at least 1.
    const int cost = std::max(1, static_cast<int>(qint64(tile->width()) * tile->height() * 4 / 1024));
    // QCache refuses, and deletes, an object whose cost exceeds its limit; the caller then draws
    // the tile in full.
    if (!m_tiles.insert(key, tile, cost))
        return nullptr;
    // Fetched again because the cache now owns the pixmap.
    return m_tiles.object(key);
}

void CardTileDelegate::draw_card(QPainter &painter, const QStyleOptionViewItem &option, const CardRow &row,
                                 const TileMotion &motion, bool whole) const
{
    const CardColors &c = card_colors();
    const Metrics &m = metrics(option.font);
    const CardTileGeometry g = card_geometry(row, option.rect, option.font);
    const Card &card = row.card;

    // The shadow stays inside the tile, as it did under a widget.
    painter.setClipRect(g.tile);
    // Left out when kept_tile draws over a prepared background.
    if (whole) {
        paint_shadow(painter, g.frame, motion, c);
        paint_tile_frame(painter, QRectF(g.frame), c);
        paint_picture(painter, g.picture, card, true, QString(), option.palette);
    }

    // The name is cut with an ellipsis to the width of its rect.
    draw_text(painter, g.name, m.name, c.name, elided(m.name, card.name, g.name.width()));
    draw_text(painter, g.set_line, m.meta, c.meta, tile_set_line(card));
    if (!g.badge.isNull()) {
        paint_price_badge(painter, QRectF(g.badge), c.badge_bg);
        draw_text(painter, g.badge, m.badge, c.badge_text, badge_text(card));
    }
    draw_text(painter, g.sticker, m.sticker, c.sticker, sticker_text(card));
    draw_text(painter, g.caption, m.meta, c.meta, tr("Base Qty:"), Qt::AlignLeft | Qt::AlignVCenter);

    // While a quantity is being typed it is shown instead of the stored stock, and the stock line
    // below uses the same value so both move together.
    const int quantity = motion.typed_quantity.value_or(card.plain_stock());
    // The box as the live one looks; the live one covers it under the pointer.
    QStyleOptionSpinBox box;
    // initFrom takes the widget's direction, font and similar state. The state is then reset to
    // enabled only, so the painted box never shows focus or hover.
    if (option.widget)
        box.initFrom(option.widget);
    box.rect = g.quantity;
    box.palette = option.palette;
    box.state = QStyle::State_Enabled;
    box.frame = true;
    box.buttonSymbols = QAbstractSpinBox::UpDownArrows;
    box.subControls = QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown |
                      QStyle::SC_SpinBoxEditField;
    // Up is always enabled and down only above zero, as for a box whose lower bound is 0.
    box.stepEnabled = QAbstractSpinBox::StepUpEnabled;
    if (quantity > 0)
        box.stepEnabled |= QAbstractSpinBox::StepDownEnabled;
    QStyle *style = option.widget ? option.widget->style() : QApplication::style();
    style->drawComplexControl(QStyle::CC_SpinBox, &box, &painter, option.widget);
    // Styles place the field from the box's own corner, not the option's.
    QStyleOptionSpinBox at_origin = box;
    at_origin.rect.moveTo(0, 0);
    // The field rectangle is computed for the box at the origin and then moved to the box's real
    // position.
    const QRect field = style->subControlRect(QStyle::CC_SpinBox, &at_origin, QStyle::SC_SpinBoxEditField,
                                              option.widget)
                            .translated(g.quantity.topLeft());
    // Inset 2 px and drawn in the base font, not a tile font, like the text of an edit field.
    draw_text(painter, field.adjusted(2, 0, -2, 0), m.base, option.palette.color(QPalette::Text),
              QString::number(quantity), Qt::AlignLeft | Qt::AlignVCenter);

    draw_text(painter, g.stock, m.inventory, c.inventory, stock_text(row, quantity));
    // Same precedence as TileButton: pressed, then hovered, then resting.
    const QColor fill = motion.button_down ? c.button_pressed : (motion.button_hovered ? c.button_hover : c.button_bg);
    // The button never shows focus here; keyboard focus is drawn on the frame instead.
    paint_tile_button(painter, g.button, tr("Add to List"), m.button, fill, false);

    // Shown only for focus moved by the keyboard, so a mouse click leaves no outline.
    if (option.state & QStyle::State_HasFocus && option.state & QStyle::State_KeyboardFocusChange) {
        // Where the keyboard is, for those who move tile to tile.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(c.button_bg, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(g.frame).adjusted(1, 1, -1, -1), 12, 12);
    }
}

void CardTileDelegate::paint_stack(QPainter &painter, const QStyleOptionViewItem &option, const CardRow &row,
                                   const TileMotion &motion) const
{
    const CardColors &c = card_colors();
    const Metrics &m = metrics(option.font);
    const StackTileGeometry g = stack_geometry(row, option.rect, option.font);
    const int previews = preview_count(row);
    const QPoint origin = g.frame.topLeft();

    // The fan may spread over the next cell; sliding cards are cut at the bottom.
    painter.setClipRect(QRect(origin, QSize(kStackWidth + fan_width(previews, motion.peek), kStackHeight)));
    // The shadow and frame follow the motion's lift and hover like a card tile's.
    paint_shadow(painter, g.frame, motion, c);
    paint_tile_frame(painter, QRectF(g.frame), c);

    // Painted from the last preview to the first, so lower indexes overlap higher ones and the top
    // card, drawn last, covers them all.
    for (int i = previews; i >= 1; --i) {
        const Card &copy = row.stack_cards.at(i);
        // Positions from motion.slides override the resting fan for cards being animated; indexes
        // past the end of slides use the fan position for the current peek.
        const QPointF at = i - 1 < motion.slides.size() ? motion.slides.at(i - 1)
                                                         : QPointF(preview_position(i, motion.peek));
        // A preview card with no small address is skipped and leaves nothing in its place.
        if (!has_small_address(copy))
            continue;
        paint_picture(painter, QRect((QPointF(origin) + at).toPoint(), kThumbnailSize), copy, false, QString(),
                      option.palette);
    }
    const Card &top = row.card;
    // A top card without a small address shows the "No image" text instead of a picture or
    // placeholder.
    paint_picture(painter, g.picture, top, true, has_small_address(top) ? QString() : tr("No image"),
                  option.palette);

    draw_text(painter, g.name, m.name, c.name, elided(m.name, top.name, g.name.width()));
    draw_text(painter, g.meta, m.meta, c.meta, tile_set_line(top), Qt::AlignCenter | Qt::TextWordWrap);
    draw_text(painter, g.count, m.meta, c.meta, count_text(row));
    draw_text(painter, g.hint, m.faint, c.meta_faint, hint_text(motion.ready));
    // The progress ring is drawn only while the motion asks for it.
    if (motion.ring_shown)
        paint_ring(painter, g.ring, motion.ring);
}

} // namespace torva
