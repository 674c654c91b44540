/*
 * Gives a widget a drop shadow whose blur and downward offset ease between a resting and a hovered
 * form. init_hover_lift must run first: it installs the effect on the target and makes both
 * property animations children of that effect. animate_lift does nothing before then, or after the
 * effect is deleted, because the QPointers clear with it.
 */
#include "ui/widgets/hover_lift.h"

#include "ui/widgets/card_style.h"

#include <QEasingCurve>
#include <QGraphicsDropShadowEffect>
#include <QPropertyAnimation>
#include <QWidget>

namespace torva {

void HoverLift::init_hover_lift(QWidget *target)
{
    if (!target)
        return;
    auto *effect = make_card_shadow(kRestBlur, kRestOffsetY, card_colors().shadow_alpha);
    target->setGraphicsEffect(effect);
    shadow_ = effect;

    blur_anim_ = new QPropertyAnimation(effect, "blurRadius", effect);
    offset_anim_ = new QPropertyAnimation(effect, "offset", effect);
    for (QPropertyAnimation *anim : {blur_anim_.data(), offset_anim_.data()}) {
        anim->setDuration(kDurationMs);
        anim->setEasingCurve(QEasingCurve::OutCubic);
    }
}

void HoverLift::animate_lift(bool hovered)
{
    if (!shadow_ || !blur_anim_ || !offset_anim_)
        return;

    const CardColors &colors = card_colors();
    QColor color = shadow_->color();
    // The alpha changes at once; only the blur and offset are eased over kDurationMs.
    color.setAlpha(hovered ? colors.shadow_hover_alpha : colors.shadow_alpha);
    shadow_->setColor(color);

    // Starting from the current values keeps a quick in-and-out from jumping.
    blur_anim_->stop();
    offset_anim_->stop();
    blur_anim_->setStartValue(shadow_->blurRadius());
    blur_anim_->setEndValue(hovered ? kHoverBlur : kRestBlur);
    offset_anim_->setStartValue(shadow_->offset());
    offset_anim_->setEndValue(QPointF(0, hovered ? kHoverOffsetY : kRestOffsetY));
    blur_anim_->start();
    offset_anim_->start();
}

} // namespace torva
