#pragma once

#include "core/records.h"
#include "ui/widgets/hover_lift.h"

#include <QLabel>
#include <QList>
#include <QParallelAnimationGroup>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QEnterEvent;
class QFrame;
class QMouseEvent;
class QPaintEvent;
class QPropertyAnimation;
class QTimer;

namespace torva {

// (set identifier, name, card number) as text, an absent part as "".
QStringList stack_key_of(const Card &card);
// The key as one string, for sets of keys.
QString stack_key_string(const QStringList &key);
inline QString stack_key_string_of(const Card &card)
{
    return stack_key_string(stack_key_of(card));
}

// The ring that fills while a stack is held.
class HoldProgressRing : public QWidget {
    Q_OBJECT
public:
    explicit HoldProgressRing(QWidget *parent = nullptr);

    qreal progress() const { return progress_; }
    // Clamped to 0..1.
    void set_progress(qreal value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal progress_ = 0;
};

// One of the cards fanned out behind the top card of a stack.
class PreviewCard : public QLabel {
    Q_OBJECT
public:
    PreviewCard(const Card &card, QWidget *parent = nullptr);
    const Card &card() const { return card_; }

private:
    Card card_;
};

// Several copies of one card (same set, name and number) shown as one tile.
// Holding it for a second and releasing asks for the stack to be opened.
class StackedCardListItemWidget : public QWidget, public HoverLift {
    Q_OBJECT
    Q_PROPERTY(qreal peek READ peek WRITE set_peek)

public:
    enum class HoldState { NotPressed, Holding, Ready };

    static constexpr int kMarginLeft = 20;
    static constexpr int kMarginTop = 8;
    static constexpr int kPictureWidth = 160;
    static constexpr int kPictureHeight = 240;
    static constexpr int kTextTop = 256;
    static constexpr int kTextHeight = 74;
    static constexpr int kTileHeight = 338;
    static constexpr int kBaseWidth = kPictureWidth + 2 * kMarginLeft;
    static constexpr int kFanStep = 18;
    static constexpr int kMaxPreviews = 3;
    static constexpr int kHoldMs = 1000;
    static constexpr int kTickMs = 25;
    static constexpr int kPeekMs = 180;
    static constexpr int kSlideMs = 260;

    // `cards` in page order; the first is the one on top.
    explicit StackedCardListItemWidget(const QList<Card> &cards, QWidget *parent = nullptr);

    const QList<Card> &cards() const { return cards_; }
    const Card &primary_card() const { return cards_.front(); }
    QStringList stack_key() const { return stack_key_of(primary_card()); }
    const QList<PreviewCard *> &preview_cards() const { return preview_cards_; }

    HoldState hold_state() const { return hold_state_; }
    bool is_transitioning() const { return transitioning_; }
    // Milliseconds since midnight when the current hold began.
    int hold_start() const { return hold_start_; }

    qreal peek() const { return peek_; }
    void set_peek(qreal value);
    int fan_width() const;
    // Where preview card `index` (1-based) sits at the current peek.
    QPoint preview_position(int index) const;

    // Milliseconds since midnight; the wall clock unless replaced.
    void set_clock(std::function<int()> clock);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Slides the first preview cards to the given screen points, then
    // reports stack_open_committed; at once when there is nothing to slide.
    void animate_to_targets(const QList<QPoint> &targets);

    QFrame *tile_frame() const { return frame_; }
    QLabel *image_label() const { return image_label_; }
    QWidget *text_block() const { return text_block_; }
    QLabel *name_label() const { return name_label_; }
    QLabel *meta_label() const { return meta_label_; }
    QLabel *count_label() const { return count_label_; }
    QLabel *hint_label() const { return hint_label_; }
    HoldProgressRing *ring() const { return ring_; }
    QTimer *hold_timer() const { return hold_timer_; }
    QTimer *tick_timer() const { return tick_timer_; }
    QPropertyAnimation *peek_animation() const { return peek_anim_; }
    QParallelAnimationGroup *slide_animation() const { return slide_group_; }

signals:
    void double_clicked(const torva::Card &card);
    void stack_open_requested(torva::StackedCardListItemWidget *tile);
    void stack_open_committed(torva::StackedCardListItemWidget *tile);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void build_ui();
    void on_tick();
    void on_hold_elapsed();
    void cancel_hold();
    void stop_hold_timers();
    void animate_peek(qreal target);
    void layout_previews();
    int now_ms() const;

    QList<Card> cards_;
    QList<PreviewCard *> preview_cards_;
    HoldState hold_state_ = HoldState::NotPressed;
    bool transitioning_ = false;
    int hold_start_ = 0;
    qreal peek_ = 0;
    std::optional<QPoint> press_pos_;
    std::function<int()> clock_;

    QFrame *frame_ = nullptr;
    QLabel *image_label_ = nullptr;
    QWidget *text_block_ = nullptr;
    QLabel *name_label_ = nullptr;
    QLabel *meta_label_ = nullptr;
    QLabel *count_label_ = nullptr;
    QLabel *hint_label_ = nullptr;
    HoldProgressRing *ring_ = nullptr;
    QTimer *hold_timer_ = nullptr;
    QTimer *tick_timer_ = nullptr;
    QPropertyAnimation *peek_anim_ = nullptr;
    QPointer<QParallelAnimationGroup> slide_group_;
};

} // namespace torva
