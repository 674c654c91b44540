/*
 * Groups copies of one card, by set, name and number, into a single tile, and handles the
 * press-and-hold gesture that opens the group. A press shows the progress ring, starts the
 * one-shot hold timer and the tick timer, and animates the peek property to 1, which fans the
 * preview cards out to the right. When the hold timer fires, the state becomes Ready. A release in
 * that state emits stack_open_requested, while an earlier release, or a move beyond the drag
 * distance, cancels the hold and closes the fan. The owner then calls animate_to_targets, which
 * slides the previews to screen points and emits stack_open_committed.
 */
#include "ui/widgets/stacked_card_list_item_widget.h"

#include "ui/widgets/card_names.h"
#include "ui/widgets/card_style.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/image_utils.h"

#include <QApplication>
#include <QEasingCurve>
#include <QEnterEvent>
#include <QFrame>
#include <QMouseEvent>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace torva {

namespace {

// A unit separator never occurs in set ids, names or numbers.
constexpr QChar kKeySeparator(0x1f);

// Shown before and during a hold, until the hold timer fires.
QString hint_idle()
{
    return QStringLiteral("Hold 1s, then release");
}

QString hint_ready()
{
    return QStringLiteral("Release to open");
}

} // namespace

// An absent set id or number becomes "", so a card with no set id and one with an empty set id
// fall into the same stack.
QStringList stack_key_of(const Card &card)
{
    return {card.set_id.value_or(QString()), card.name, card.card_number.value_or(QString())};
}

QString stack_key_string(const QStringList &key)
{
    // The separator keeps the part boundaries, so ["x", "y"] and ["x y"] give different strings.
    return key.join(kKeySeparator);
}

// ---------------------------------------------------------------- ring

HoldProgressRing::HoldProgressRing(QWidget *parent) : QWidget(parent)
{
    // Presses pass through the ring to the tile beneath it, so the tile's own handlers keep
    // tracking the hold.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void HoldProgressRing::set_progress(qreal value)
{
    progress_ = std::clamp(value, qreal(0), qreal(1));
    update();
}

void HoldProgressRing::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by the pen width, so the 4-pixel stroke is not clipped at the widget edge.
    const QRectF area = QRectF(rect()).adjusted(4, 4, -4, -4);

    painter.setPen(QPen(QColor(120, 120, 120, 90), 4));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(area);

    if (progress_ <= 0)
        return;
    painter.setPen(QPen(QColor(70, 160, 255), 4));
    // Qt counts angles in sixteenths, anticlockwise from three o'clock.
    painter.drawArc(area, 90 * 16, -qRound(progress_ * 360 * 16));
}

// ---------------------------------------------------------------- preview

PreviewCard::PreviewCard(const Card &card, QWidget *parent) : QLabel(parent), card_(card)
{
    setObjectName(QStringLiteral("stackPreview"));
    setAlignment(Qt::AlignCenter);
    setFixedSize(kThumbnailSize);
    setAccessibleName(card_.name);
    // Without a URL the label stays empty at thumbnail size.
    if (card_.image_small_url && !card_.image_small_url->isEmpty())
        load_small_image_for_list_async(this, card_, kThumbnailSize);
}

// ---------------------------------------------------------------- stack tile

StackedCardListItemWidget::StackedCardListItemWidget(const QList<Card> &cards, QWidget *parent)
    : QWidget(parent), cards_(cards)
{
    // A default card is added to an empty list, so front() in primary_card always has an element
    // to return; the tile then reads "1 stacked".
    if (cards_.isEmpty())
        cards_.append(Card{});
    setAccessibleName(QStringLiteral("%1, %2 stacked").arg(card_title(primary_card())).arg(cards_.size()));
    build_ui();

    // Children swallow double-clicks before they could reach the tile.
    for (QWidget *child : findChildren<QWidget *>())
        child->installEventFilter(this);
}

void StackedCardListItemWidget::build_ui()
{
    setFixedHeight(kTileHeight);
    setMinimumWidth(kBaseWidth);
    resize(kBaseWidth, kTileHeight);

    // Children are created bottom layer first; later siblings paint on top.
    frame_ = new TileFrame(this);
    frame_->setGeometry(0, 0, kBaseWidth, kTileHeight);

    // The top card is not a preview: 1 card gives 0 previews, and 5 cards give min(3, 4) = 3.
    const int previews = std::min<int>(kMaxPreviews, static_cast<int>(cards_.size()) - 1);
    QList<PreviewCard *> bottom_up;
    // Created from the deepest preview up to index 1, so cards_[1] paints above the others. The
    // list is then reversed, so preview_cards_[0] holds cards_[1].
    for (int i = previews; i >= 1; --i)
        bottom_up.append(new PreviewCard(cards_.at(i), this));
    preview_cards_ = QList<PreviewCard *>(bottom_up.rbegin(), bottom_up.rend());

    // Created after the previews, so the top card's picture paints above all of them.
    image_label_ = centred_label(QStringLiteral("cardImage"), this);
    image_label_->setGeometry(kMarginLeft, kMarginTop, kPictureWidth, kPictureHeight);
    image_label_->setAccessibleName(primary_card().name);
    image_label_->setText(tr("Loading..."));
    // Starts as "Loading..."; without a URL it is switched to "No image" at once.
    if (primary_card().image_small_url && !primary_card().image_small_url->isEmpty())
        load_small_image_for_list_async(image_label_, primary_card(), kThumbnailSize);
    else
        image_label_->setText(tr("No image"));

    text_block_ = new QWidget(this);
    text_block_->setObjectName(QStringLiteral("stackText"));
    text_block_->setGeometry(kMarginLeft, kTextTop, kPictureWidth, kTextHeight);
    auto *text_layout = new QVBoxLayout(text_block_);
    text_layout->setContentsMargins(0, 0, 0, 0);
    text_layout->setSpacing(2);
    text_layout->setAlignment(Qt::AlignCenter);

    const Card &top = primary_card();
    // One line, cut to the text block: wrapped, a long name ran out of it.
    auto *name = new ElidedLabel(text_block_);
    name->setObjectName(QStringLiteral("cardName"));
    name->setAlignment(Qt::AlignCenter);
    name->set_text(top.name);
    name_label_ = name;
    meta_label_ = centred_label(QStringLiteral("cardMeta"), text_block_);
    meta_label_->setWordWrap(true);
    meta_label_->setText(tile_set_line(top));
    count_label_ = centred_label(QStringLiteral("cardMeta"), text_block_);
    // Counts every card, the top one included.
    count_label_->setText(tr("%1 stacked").arg(cards_.size()));
    hint_label_ = centred_label(QStringLiteral("cardMetaFaint"), text_block_);
    hint_label_->setText(hint_idle());
    for (QLabel *label : {name_label_, meta_label_, count_label_, hint_label_})
        text_layout->addWidget(label);

    ring_ = new HoldProgressRing(this);
    // The ring is hidden until a press starts a hold.
    ring_->setGeometry(24, 12, 34, 34);
    ring_->hide();

    hold_timer_ = new QTimer(this);
    hold_timer_->setSingleShot(true);
    hold_timer_->setInterval(kHoldMs);
    connect(hold_timer_, &QTimer::timeout, this, &StackedCardListItemWidget::on_hold_elapsed);
    tick_timer_ = new QTimer(this);
    // At 25 ms the ring advances about 40 times during a 1000 ms hold.
    tick_timer_->setInterval(kTickMs);
    connect(tick_timer_, &QTimer::timeout, this, &StackedCardListItemWidget::on_tick);

    // Animates the peek Q_PROPERTY through set_peek, so every frame moves the previews and resizes
    // the tile.
    peek_anim_ = new QPropertyAnimation(this, "peek", this);
    peek_anim_->setDuration(kPeekMs);
    peek_anim_->setEasingCurve(QEasingCurve::OutCubic);

    // Peek starts at 0, so every preview sits at x = 20, stepped 2 pixels lower for each index
    // behind the top card.
    layout_previews();
    init_hover_lift(frame_);
    apply_card_tile_style(this);
}

void StackedCardListItemWidget::set_clock(std::function<int()> clock)
{
    // An empty function falls back to the wall clock in now_ms.
    clock_ = std::move(clock);
}

int StackedCardListItemWidget::now_ms() const
{
    return clock_ ? clock_() : QTime::currentTime().msecsSinceStartOfDay();
}

int StackedCardListItemWidget::fan_width() const
{
    // Three previews at full peek give 18 × 3 = 54 pixels; at peek 0.5 they give 27.
    return static_cast<int>(std::floor(kFanStep * static_cast<qreal>(preview_cards_.size()) * peek_));
}

QPoint StackedCardListItemWidget::preview_position(int index) const
{
    // At full peek, index 1 sits at (38, 10) and index 3 at (74, 14).
    return {static_cast<int>(std::floor(kMarginLeft + kFanStep * index * peek_)), kMarginTop + 2 * index};
}

QSize StackedCardListItemWidget::sizeHint() const
{
    return {kBaseWidth + fan_width(), kTileHeight};
}

QSize StackedCardListItemWidget::minimumSizeHint() const
{
    // The minimum matches the hint, so a layout cannot squeeze the tile narrower than its open
    // fan.
    return sizeHint();
}

void StackedCardListItemWidget::set_peek(qreal value)
{
    peek_ = value;
    layout_previews();
}

void StackedCardListItemWidget::layout_previews()
{
    for (int i = 0; i < preview_cards_.size(); ++i)
        preview_cards_.at(i)->move(preview_position(i + 1));
    // The fan may spill over the list cell; the cell itself keeps its size.
    const int width = kBaseWidth + fan_width();
    setMinimumWidth(width);
    // Also shrinks the tile as the fan closes, because raising the minimum alone never makes it
    // narrower.
    if (this->width() > width)
        resize(width, height());
    // Makes the parent layout read the new size hints.
    updateGeometry();
}

void StackedCardListItemWidget::animate_peek(qreal target)
{
    // Starts from the current peek, so reversing direction halfway through continues from where
    // the fan is, without a jump.
    peek_anim_->stop();
    peek_anim_->setStartValue(peek_);
    peek_anim_->setEndValue(target);
    peek_anim_->start();
}

void StackedCardListItemWidget::stop_hold_timers()
{
    hold_timer_->stop();
    tick_timer_->stop();
}

void StackedCardListItemWidget::on_tick()
{
    // A hold across midnight would count backwards.
    const int elapsed = std::max(0, now_ms() - hold_start_);
    // 500 ms gives 0.5. Ticks keep running in Ready until release or cancel, and set_progress caps
    // the value at 1, so the ring stays full.
    ring_->set_progress(elapsed / static_cast<qreal>(kHoldMs));
}

void StackedCardListItemWidget::on_hold_elapsed()
{
    // Only a hold that is still in progress can become Ready.
    if (hold_state_ != HoldState::Holding)
        return;
    hold_state_ = HoldState::Ready;
    hint_label_->setText(hint_ready());
}

void StackedCardListItemWidget::cancel_hold()
{
    hold_state_ = HoldState::NotPressed;
    press_pos_.reset();
    stop_hold_timers();
    ring_->set_progress(0);
    ring_->hide();
    hint_label_->setText(hint_idle());
    // Cancelling always closes the fan again.
    animate_peek(0.0);
}

void StackedCardListItemWidget::mousePressEvent(QMouseEvent *event)
{
    // While the previews slide, every mouse event is swallowed so that no new hold can start.
    if (transitioning_) {
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Stored so that moves can be measured against the press point.
    press_pos_ = event->position().toPoint();
    hold_state_ = HoldState::Holding;
    hold_start_ = now_ms();
    hint_label_->setText(hint_idle());
    ring_->set_progress(0);
    ring_->show();
    // The fan should spread over the neighbouring cell, not under it.
    if (!isWindow())
        raise();
    hold_timer_->start();
    tick_timer_->start();
    animate_peek(1.0);
    event->accept();
}

void StackedCardListItemWidget::mouseMoveEvent(QMouseEvent *event)
{
    if (transitioning_) {
        event->accept();
        return;
    }
    // A move with no hold in progress goes to the base handler.
    if (hold_state_ == HoldState::NotPressed || !press_pos_) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // The distance is measured as a Manhattan length, summing the x and y offsets.
    if ((event->position().toPoint() - *press_pos_).manhattanLength() > QApplication::startDragDistance())
        cancel_hold();
    event->accept();
}

void StackedCardListItemWidget::mouseReleaseEvent(QMouseEvent *event)
{
    if (transitioning_) {
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    // Reached, for example, after a move has already cancelled the hold.
    if (hold_state_ == HoldState::NotPressed)
        return;
    // A release before the hold timer fires, still Holding, cancels the hold.
    if (hold_state_ != HoldState::Ready) {
        cancel_hold();
        return;
    }
    // The fan stays open for the cards to slide out of it.
    hold_state_ = HoldState::NotPressed;
    press_pos_.reset();
    tick_timer_->stop();
    ring_->hide();
    emit stack_open_requested(this);
}

void StackedCardListItemWidget::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Not passed on: the base class would treat it as a second press and start a hold.
    emit double_clicked(primary_card());
    event->accept();
}

bool StackedCardListItemWidget::eventFilter(QObject *watched, QEvent *event)
{
    // A double-click on any filtered child is reported as the tile's, and returning true keeps the
    // child from handling it.
    if (event->type() == QEvent::MouseButtonDblClick && watched != this) {
        emit double_clicked(primary_card());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void StackedCardListItemWidget::enterEvent(QEnterEvent *event)
{
    animate_lift(true);
    QWidget::enterEvent(event);
}

void StackedCardListItemWidget::leaveEvent(QEvent *event)
{
    animate_lift(false);
    QWidget::leaveEvent(event);
}

void StackedCardListItemWidget::animate_to_targets(const QList<QPoint> &targets)
{
    // With 2 targets and 3 previews, the first two slide and the third stays where it is.
    const int sliding = std::min<int>(targets.size(), preview_cards_.size());
    if (sliding == 0) {
        // With nothing to slide, the commit comes at once and the hold state is left unchanged.
        emit stack_open_committed(this);
        return;
    }
    transitioning_ = true;
    hold_state_ = HoldState::NotPressed;
    press_pos_.reset();
    stop_hold_timers();
    ring_->hide();
    // Stopped so that set_peek, which repositions the previews, cannot move them while they slide.
    peek_anim_->stop();

    if (slide_group_) {
        slide_group_->stop();
        // A slide still running from an earlier call is stopped and replaced. The QPointer is null
        // if that group has already been deleted.
        delete slide_group_.data();
    }
    auto *group = new QParallelAnimationGroup(this);
    for (int k = 0; k < sliding; ++k) {
        PreviewCard *card = preview_cards_.at(k);
        auto *slide = new QPropertyAnimation(card, "pos", group);
        slide->setDuration(kSlideMs);
        slide->setEasingCurve(QEasingCurve::OutCubic);
        slide->setStartValue(card->pos());
        // The targets are screen points, converted here to the tile's coordinates.
        slide->setEndValue(mapFromGlobal(targets.at(k)));
        group->addAnimation(slide);
    }
    // The mouse is accepted again only once all the slides have finished.
    connect(group, &QAbstractAnimation::finished, this, [this] {
        transitioning_ = false;
        emit stack_open_committed(this);
    });
    slide_group_ = group;
    group->start();
}

} // namespace torva
