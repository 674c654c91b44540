#include "ui/widgets/no_scroll_spinbox.h"

#include <QWheelEvent>

#include <limits>

namespace torva {

NoScrollSpinBox::NoScrollSpinBox(QWidget *parent) : QSpinBox(parent)
{
    setRange(0, std::numeric_limits<int>::max());
    // Without wheel focus a scroll over the box never selects it either.
    setFocusPolicy(Qt::StrongFocus);
}

void NoScrollSpinBox::wheelEvent(QWheelEvent *event)
{
    // Unaccepted, the event travels up to the scrolling list.
    event->ignore();
}

} // namespace torva
