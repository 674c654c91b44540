/*
 * Draws each buy/sell line of a BuySellModel as one row: a label cut to fit but keeping its tail,
 * an info text, and "Opt" and "X" buttons. line_geometry places all four parts, so painted rows
 * and the live editor line up. When the view opens a BuySellLineEditor on a row,
 * updateEditorGeometry shrinks it to just the two buttons, and paint then leaves the buttons out.
 * The editor's buttons act straight on the model: "X" removes the row and "Opt" pops up
 * build_line_menu, whose actions hold a persistent index and so follow the row if it moves.
 * setModelData writes nothing, since every change is already in the model.
 */
#include "ui/widgets/buy_sell_line_delegate.h"

#include "core/money.h"
#include "services/deal_processing.h"
#include "ui/models/buy_sell_model.h"
#include "ui/prompter.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>

#include <algorithm>
#include <cmath>

namespace torva {

namespace {

// Pixel sizes shared by painting, row height and the editor: the side and top/bottom margins
// inside a row, the gap between parts, and the side of the square "X" button.
constexpr int kMarginX = 4;
constexpr int kMarginY = 2;
constexpr int kSpacing = 6;
constexpr int kRemoveSide = 22;
const QString kOptions = QStringLiteral("Opt");
const QString kRemove = QStringLiteral("X");
// The single character U+2026, used as the cut mark by elide_keeping_tail.
const QString kEllipsis(QChar(0x2026));

// Fall back to the application's style and font when no widget is given, so sizes can be computed
// without a view.
QStyle *style_of(const QWidget *widget)
{
    return widget ? widget->style() : QApplication::style();
}

QFontMetrics metrics_of(const QWidget *widget)
{
    return widget ? widget->fontMetrics() : QFontMetrics(QApplication::font());
}

// "Opt" as small as its text allows: styles pad push buttons to a wide minimum.
QSize options_button_size(const QWidget *widget)
{
    const QFontMetrics metrics = metrics_of(widget);
    QStyleOptionButton opt;
    opt.text = kOptions;
    opt.fontMetrics = metrics;
    const QSize text(metrics.horizontalAdvance(kOptions), metrics.height());
    // Only the height comes from the style's push-button size for the text; the width is the
    // text's advance plus 16, ignoring the style's minimum.
    const int height = style_of(widget)->sizeFromContents(QStyle::CT_PushButton, &opt, text, widget).height();
    return {metrics.horizontalAdvance(kOptions) + 16, height};
}

// Left edge at x, centred vertically in row; e.g. row top 10, height 30 and a 22-high size give
// top 10 + (30 - 22) / 2 = 14. Odd leftovers round down.
QRect centred(int x, const QRect &row, QSize size)
{
    return {x, row.top() + (row.height() - size.height()) / 2, size.width(), size.height()};
}

void draw_button(QPainter *painter, const QStyleOptionViewItem &option, const QRect &rect, const QString &text)
{
    QStyleOptionButton button;
    button.rect = rect;
    button.text = text;
    button.palette = option.palette;
    button.fontMetrics = option.fontMetrics;
    // Only the Enabled bit is taken from the item, so a selected or hovered row still draws plain
    // raised buttons.
    button.state = QStyle::State_Raised | (option.state & QStyle::State_Enabled);
    style_of(option.widget)->drawControl(QStyle::CE_PushButton, &button, painter, option.widget);
}

// -1 once the persistent index is invalid, e.g. after its row was removed; callers pass it on or
// skip on it.
int row_of(const QPersistentModelIndex &index)
{
    return index.isValid() ? index.row() : -1;
}

} // namespace

// With 10-pixel characters, text "Pikachu #25  $3.00" (180), tail "  $3.00" (70) and width 120:
// the mark plus tail takes 80 and fits, the head gets 50 and becomes "Pika…", giving "Pika…
// $3.00".
QString elide_keeping_tail(const QFontMetrics &metrics, const QString &text, const QString &tail, int width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    // A tail that is not really the end of text is dropped, and the whole text is then cut on the
    // right as the head.
    const QString kept = text.endsWith(tail) ? tail : QString();
    // Not even the tail fits behind the mark: its end (the money) is what stays.
    if (metrics.horizontalAdvance(kEllipsis + kept) > width)
        return metrics.elidedText(text, Qt::ElideLeft, width);
    const QString head = text.left(text.size() - kept.size());
    QString shown = metrics.elidedText(head, Qt::ElideRight, std::max(0, width - metrics.horizontalAdvance(kept)));
    // Too narrow for even one letter: the mark alone says something was cut.
    if (shown.isEmpty() && !head.isEmpty())
        shown = kEllipsis;
    return shown + kept;
}

int line_row_height(const QWidget *widget)
{
    return std::max({options_button_size(widget).height(), kRemoveSide, metrics_of(widget).height()}) + 2 * kMarginY;
}

// Fills the row from the right: X, then Opt, then the info at its full text width, kSpacing apart;
// the label gets the rest, never below 0. E.g. row x 0, width 300, Opt 40 wide, info 60: X at 274,
// Opt at 228, info at 162, label x 4 width 152.
LineGeometry line_geometry(const QRect &row, const QWidget *widget, const QString &info_text)
{
    const QRect inner = row.adjusted(kMarginX, kMarginY, -kMarginX, -kMarginY);
    LineGeometry g;
    // inner.right() is the last pixel column; +1 gives the edge just past it.
    int right = inner.right() + 1;
    g.remove = centred(right - kRemoveSide, inner, QSize(kRemoveSide, kRemoveSide));
    right = g.remove.left() - kSpacing;
    const QSize options = options_button_size(widget);
    g.options = centred(right - options.width(), inner, options);
    right = g.options.left() - kSpacing;
    const QFontMetrics metrics = metrics_of(widget);
    const int info_width = metrics.horizontalAdvance(info_text);
    g.info = QRect(right - info_width, inner.top(), info_width, inner.height());
    right = g.info.left() - kSpacing;
    g.label = QRect(inner.left(), inner.top(), std::max(0, right - inner.left()), inner.height());
    return g;
}

// ---------------------------------------------------------------- the menu

void ask_custom_line_price(BuySellModel &model, int row, const AskInt &ask_int, QWidget *parent)
{
    // Rows outside the model, including -1 from a lost index, do nothing.
    if (row < 0 || row >= model.rowCount())
        return;
    const QString title = QStringLiteral("Select Value");
    const QString text = QStringLiteral("Enter an integer:");
    constexpr int minimum = 0;
    constexpr int maximum = 999999;
    // Whole dollars of the unit price; cents first, so a stored 69.999999999 presets 70.
    const double base = model.line_at(row).base_price;
    const int preset =
        static_cast<int>(std::clamp(std::floor(round_half_even(base, 2)), double(minimum), double(maximum)));
    std::optional<int> value;
    // A given ask_int is used in place of a real dialog; only without one does a QtPrompter box
    // show.
    if (ask_int) {
        value = ask_int(title, text, preset, minimum, maximum);
    } else {
        QtPrompter boxes;
        value = boxes.get_int(parent, title, text, preset, minimum, maximum);
    }
    // The list may have changed while the box was open.
    if (value && row < model.rowCount())
        model.set_base_price(row, double(std::clamp(*value, minimum, maximum)));
}

QMenu *build_line_menu(BuySellModel &model, const QPersistentModelIndex &index, const AskInt &ask_int,
                       QWidget *parent)
{
    // An invalid index still gets a menu, just an empty one; the caller decides its lifetime.
    auto *menu = new QMenu(parent);
    if (!index.isValid())
        return menu;
    menu->setAccessibleName(QStringLiteral("Options for ") + line_title(model.line_at(index.row())));
    BuySellModel *m = &model;
    // Each lambda copies the model pointer and the persistent index and reads the row only when
    // triggered, so it acts on wherever the line sits now; the quantity actions skip a removed
    // line.
    menu->addAction(QStringLiteral("Increase quantity"), menu, [m, index] {
        if (const int row = row_of(index); row >= 0)
            m->set_quantity(row, m->line_at(row).quantity + 1);
    });
    menu->addAction(QStringLiteral("Decrease quantity"), menu, [m, index] {
        if (const int row = row_of(index); row >= 0)
            m->set_quantity(row, m->line_at(row).quantity - 1);
    });
    menu->addSeparator();
    // Bulk Rate, Custom and the conditions pass row_of on as is; for a removed line -1 reaches the
    // model, and Custom drops it itself.
    menu->addAction(QStringLiteral("Bulk Rate"), menu, [m, index] { m->apply_bulk_rate(row_of(index)); });
    menu->addAction(QStringLiteral("Custom"), menu,
                    [m, index, ask_int, parent] { ask_custom_line_price(*m, row_of(index), ask_int, parent); });
    for (const DealCondition &c : deal_conditions()) {
        const QString label = c.label;
        // The lambda holds the condition's label by value, not a reference into deal_conditions().
        menu->addAction(c.menu_text(), menu, [m, index, label] { m->set_condition(row_of(index), label); });
    }
    return menu;
}

// ---------------------------------------------------------------- the editor

BuySellLineEditor::BuySellLineEditor(BuySellModel &model, const QModelIndex &index, AskInt ask_int, QWidget *parent)
    : QWidget(parent), m_model(model), m_index(index), m_ask_int(std::move(ask_int))
{
    setObjectName(QStringLiteral("buySellLineEditor"));
    m_options_button = new QPushButton(kOptions, this);
    m_options_button->setObjectName(QStringLiteral("lineOptionsButton"));
    m_remove_button = new QPushButton(kRemove, this);
    m_remove_button->setObjectName(QStringLiteral("lineRemoveButton"));

    connect(m_options_button, &QPushButton::clicked, this, [this] {
        // The menu outlives this editor: the row may move out from under the mouse.
        QMenu *menu = build_line_menu(m_model, m_index, m_ask_int, parentWidget());
        // The menu frees itself on closing; its parent is the editor's parent, so the editor going
        // away does not take the open menu with it.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_options_button->mapToGlobal(QPoint(0, m_options_button->height())));
    });
    // With a lost index, row_of gives -1 and that goes to the model's remove.
    connect(m_remove_button, &QPushButton::clicked, this, [this] { m_model.remove(row_of(m_index)); });
    // Names and places the buttons before the editor is first shown.
    refresh();
}

void BuySellLineEditor::refresh()
{
    // A lost index keeps the old names and positions.
    if (!m_index.isValid())
        return;
    const QString title = line_title(m_model.line_at(m_index.row()));
    m_options_button->setAccessibleName(QStringLiteral("Options for ") + title);
    m_remove_button->setAccessibleName(QStringLiteral("Remove ") + title);
    place();
}

void BuySellLineEditor::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void BuySellLineEditor::place()
{
    // The editor spans the two buttons; they sit where the row paints them.
    const QSize options = options_button_size(this);
    // Opt sits at the editor's left edge and X at its right, both centred vertically;
    // updateEditorGeometry sets the width so the gap between them is kSpacing.
    m_options_button->setGeometry(centred(0, rect(), options));
    m_remove_button->setGeometry(centred(width() - kRemoveSide, rect(), QSize(kRemoveSide, kRemoveSide)));
}

// ---------------------------------------------------------------- the delegate

BuySellLineDelegate::BuySellLineDelegate(BuySellModel &model, QObject *parent)
    : QStyledItemDelegate(parent), m_model(model)
{
}

void BuySellLineDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                const QModelIndex &index) const
{
    // Rows past the model's end are not drawn at all.
    if (!index.isValid() || index.row() >= m_model.rowCount())
        return;
    const BuySellLine &line = m_model.line_at(index.row());
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // The text from initStyleOption is cleared so only the panel comes from the item option; the
    // label and info are drawn separately.
    opt.text.clear();
    const QWidget *widget = option.widget;
    QStyle *style = style_of(widget);
    // Selection and hover background only; the row's parts are drawn below.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

    const QString info = line_info(line);
    const LineGeometry g = line_geometry(option.rect, widget, info);
    // Highlighted text on a selected row, so it stays readable on the selection colour.
    const QPalette::ColorRole text_role =
        option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;
    const bool enabled = option.state & QStyle::State_Enabled;
    // The tail from line_label_tail survives the cut, so only the name part shortens in a narrow
    // view.
    const QString label =
        elide_keeping_tail(option.fontMetrics, line_label(line), line_label_tail(line), g.label.width());
    style->drawItemText(painter, g.label, Qt::AlignLeft | Qt::AlignVCenter, option.palette, enabled, label,
                        text_role);
    style->drawItemText(painter, g.info, Qt::AlignLeft | Qt::AlignVCenter, option.palette, enabled, info, text_role);

    // Under the live controls the row shows only its text.
    const auto *view = qobject_cast<const QAbstractItemView *>(widget);
    if (view && view->isPersistentEditorOpen(index))
        return;
    draw_button(painter, option, g.options, kOptions);
    draw_button(painter, option, g.remove, kRemove);
}

// The index is unused: every row has the same height.
QSize BuySellLineDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    // As wide as the view gives; the name gives way.
    return {kMarginX * 2, line_row_height(option.widget)};
}

QWidget *BuySellLineDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &,
                                           const QModelIndex &index) const
{
    // The editor gets its own copy of the current ask_int, so later changes to ask_int reach only
    // editors made afterwards.
    return new BuySellLineEditor(m_model, index, ask_int, parent);
}

void BuySellLineDelegate::setEditorData(QWidget *editor, const QModelIndex &) const
{
    // Re-reads the row's title into the button names when the model's data changes; other editor
    // types are ignored.
    if (auto *line_editor = qobject_cast<BuySellLineEditor *>(editor))
        line_editor->refresh();
}

void BuySellLineDelegate::setModelData(QWidget *, QAbstractItemModel *, const QModelIndex &) const
{
    // The editor writes each change through the model as it happens.
}

void BuySellLineDelegate::updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                                               const QModelIndex &index) const
{
    if (!index.isValid() || index.row() >= m_model.rowCount())
        return;
    const LineGeometry g = line_geometry(option.rect, option.widget, line_info(m_model.line_at(index.row())));
    // e.g. Opt at 228 and X at 274 (22 wide) give a span from 228, 68 wide, at the row's full
    // height; label and info stay painted beside it.
    const QRect span = g.options.united(g.remove);
    editor->setGeometry(QRect(span.left(), option.rect.top(), span.width(), option.rect.height()));
}

} // namespace torva
