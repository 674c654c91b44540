/*
 * Draws one tile per set on the Sets tab, with a logo, a bold name, a line of details, a bar and
 * count of owned cards, and the worth formatted by format_thousands. Every value is fixed when the
 * tile is built; afterwards the tile only reacts to the mouse. Hovering paints a dark background
 * and switches the text palette to light, and leaving restores both. A left press emits
 * set_clicked. A right click shows a menu whose one action emits set_update_prices, and both
 * signals carry the tile's own copy of the set.
 */
#include "ui/widgets/sets_widget.h"

#include "core/records.h"
#include "ui/widgets/image_utils.h"

#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace torva {

namespace {

// A faint translucent shade for alternating tiles; the hover colour is opaque and takes
// precedence.
const QColor kAlternateShade(0, 0, 0, 12);
const QColor kHoverBackground(30, 30, 30);

} // namespace

// Worked example: 1234567.891 is written as "1234567.89". The point is at 7, so commas go in at 4
// and then at 1, giving "1,234,567.89".
QString format_thousands(double value)
{
    // QString::number always writes the C locale: '.' and no grouping.
    QString text = QString::number(value, 'f', 2);
    const bool negative = text.startsWith(QLatin1Char('-'));
    if (negative)
        text.remove(0, 1);
    // Text with no '.' is grouped from its end.
    qsizetype point = text.indexOf(QLatin1Char('.'));
    if (point < 0)
        point = text.size();
    // Commas are inserted right to left, so each insertion leaves the positions still to be
    // visited unchanged.
    for (qsizetype i = point - 3; i > 0; i -= 3)
        text.insert(i, QLatin1Char(','));
    // A value that rounds to zero is shown without a sign.
    if (negative && text != QLatin1String("0.00"))
        text.prepend(QLatin1Char('-'));
    return text;
}

SetsWidget::SetsWidget(const Set &set, int owned_count, double worth, QWidget *parent, bool alternate)
    : QWidget(parent), m_set(set), m_alternate(alternate)
{
    setObjectName(QStringLiteral("setTile"));
    setAccessibleName(set.set_name);
    setMinimumHeight(96);
    setCursor(Qt::PointingHandCursor);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(14);

    m_logo = new QLabel(this);
    m_logo->setObjectName(QStringLiteral("setLogo"));
    m_logo->setAccessibleName(set.set_name + QStringLiteral(" logo"));
    m_logo->setFixedSize(LOGO_SIZE);
    m_logo->setAlignment(Qt::AlignCenter);
    row->addWidget(m_logo, 0, Qt::AlignVCenter);
    // With no URL the label stays empty but keeps LOGO_SIZE, so the text columns of every tile
    // start at the same x.
    if (set.logo_url && !set.logo_url->isEmpty())
        load_small_image_for_list_async(m_logo, *set.logo_url, LOGO_SIZE);

    auto *text = new QVBoxLayout;
    text->setSpacing(4);
    row->addLayout(text, 1);

    m_name = new QLabel(set.set_name, this);
    m_name->setObjectName(QStringLiteral("setName"));
    QFont name_font = m_name->font();
    name_font.setBold(true);
    name_font.setPointSizeF(name_font.pointSizeF() + 3);
    m_name->setFont(name_font);
    text->addWidget(m_name);

    const int size = set_size(set);
    // Series and release date appear only when present; the card count always does. With neither
    // present, the line is just "102 cards".
    QStringList details;
    if (set.series && !set.series->isEmpty())
        details << *set.series;
    if (set.release_date)
        details << QStringLiteral("Released ") + set.release_date->toString(QStringLiteral("yyyy-MM-dd"));
    details << QStringLiteral("%1 cards").arg(size);
    m_details = new QLabel(details.join(QStringLiteral(" · ")), this);
    m_details->setObjectName(QStringLiteral("setDetails"));
    m_details->setStyleSheet(QStringLiteral("color: palette(mid);"));
    text->addWidget(m_details);

    auto *owned_row = new QHBoxLayout;
    owned_row->setSpacing(8);
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("setOwnedBar"));
    m_bar->setAccessibleName(QStringLiteral("Owned cards of ") + set.set_name);
    m_bar->setFixedHeight(10);
    m_bar->setTextVisible(false);
    // An empty set still gets a valid range; the bar then just stays empty.
    const int maximum = std::max(size, 1);
    m_bar->setRange(0, maximum);
    // Only the bar is clamped. 110 owned of 102 fills the bar, while the label below still reads
    // "110 / 102 owned".
    m_bar->setValue(std::clamp(owned_count, 0, maximum));
    owned_row->addWidget(m_bar, 1);
    m_owned = new QLabel(QStringLiteral("%1 / %2 owned").arg(owned_count).arg(size), this);
    m_owned->setObjectName(QStringLiteral("setOwned"));
    owned_row->addWidget(m_owned);
    text->addLayout(owned_row);

    // For example, a worth of 1234.5 shows as "Worth: $1,234.50".
    m_worth = new QLabel(QStringLiteral("Worth: $") + format_thousands(worth), this);
    m_worth->setObjectName(QStringLiteral("setWorth"));
    QFont worth_font = m_worth->font();
    worth_font.setBold(true);
    m_worth->setFont(worth_font);
    text->addWidget(m_worth);
}

QMenu *SetsWidget::build_context_menu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    QAction *update = menu->addAction(QStringLiteral("Update prices for this set\u2026"));
    update->setObjectName(QStringLiteral("updateSetPricesAction"));
    // Emits the tile's stored copy of the set, not a reference to the caller's.
    connect(update, &QAction::triggered, this, [this] { emit set_update_prices(m_set); });
    return menu;
}

void SetsWidget::paintEvent(QPaintEvent *event)
{
    // The overlay is painted after the base paint, and the child labels paint after their parent,
    // so the text stays above the fill.
    QWidget::paintEvent(event);
    if (!m_hovered && !m_alternate)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), m_hovered ? kHoverBackground : kAlternateShade);
}

void SetsWidget::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    // Light text on the dark hover background, or the tile reads black on grey.
    QPalette light = palette();
    light.setColor(QPalette::WindowText, QColor(242, 242, 243));
    setPalette(light);
    update();
    QWidget::enterEvent(event);
}

void SetsWidget::leaveEvent(QEvent *event)
{
    m_hovered = false;
    // Clearing WA_SetPalette after resetting makes the tile inherit its parent's palette again,
    // instead of keeping a fixed default palette.
    setPalette(QPalette());
    setAttribute(Qt::WA_SetPalette, false);
    update();
    QWidget::leaveEvent(event);
}

void SetsWidget::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        emit set_clicked(m_set);
        event->accept();
        return;
    }
    // Other buttons go to the base handler. A right click still reaches contextMenuEvent on its
    // own.
    QWidget::mousePressEvent(event);
}

void SetsWidget::contextMenuEvent(QContextMenuEvent *event)
{
    // exec blocks until the menu closes, and the unique_ptr then deletes the menu, so no menu
    // outlives the click.
    std::unique_ptr<QMenu> menu(build_context_menu(this));
    menu->exec(event->globalPos());
}

} // namespace torva
