#pragma once

#include <QPointer>

#include <QGraphicsDropShadowEffect>
#include <QPropertyAnimation>
class QWidget;

namespace torva {

// Shared by the card tiles: a soft shadow under the target that grows and
// drops when the pointer rests on the tile.
class HoverLift {
public:
    static constexpr qreal kRestBlur = 18;
    static constexpr qreal kHoverBlur = 30;
    static constexpr qreal kRestOffsetY = 4;
    static constexpr qreal kHoverOffsetY = 10;
    static constexpr int kDurationMs = 150;

    // Puts the resting shadow on `target` (which owns it) and prepares the animations.
    void init_hover_lift(QWidget *target);
    // Moves the shadow to its hovered or resting form from wherever it is now.
    void animate_lift(bool hovered);

    QGraphicsDropShadowEffect *hover_shadow() const { return shadow_; }
    QPropertyAnimation *hover_blur_animation() const { return blur_anim_; }
    QPropertyAnimation *hover_offset_animation() const { return offset_anim_; }

protected:
    HoverLift() = default;
    ~HoverLift() = default;

private:
    // The target owns the effect and the effect owns the animations.
    QPointer<QGraphicsDropShadowEffect> shadow_;
    QPointer<QPropertyAnimation> blur_anim_;
    QPointer<QPropertyAnimation> offset_anim_;
};

} // namespace torva
