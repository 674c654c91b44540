/*
 * Draws a single-line QLabel whose text is cut to fit its width while a chosen tail stays whole.
 * set_text stores the tail only when the text really ends with it. paintEvent asks displayed_text
 * to measure the text against the current contents width on every paint, and minimumSizeHint lets
 * layouts shrink the label down to an ellipsis plus that tail.
 */
#include "ui/widgets/elided_label.h"

#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace torva {

namespace {

const QString kEllipsis(QChar(0x2026));

} // namespace

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent)
{
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
}

void ElidedLabel::set_text(const QString &text, const QString &tail)
{
    // A tail the text does not end with is dropped, so displayed_text never cuts off characters
    // that are not really the tail.
    m_tail = text.endsWith(tail) ? tail : QString();
    setText(text);
    setToolTip(text);
    updateGeometry();
}

QString ElidedLabel::displayed_text() const
{
    const QString full = text();
    const QFontMetrics metrics = fontMetrics();
    const int room = contentsRect().width() - 2 * margin();
    if (metrics.horizontalAdvance(full) <= room)
        return full;
    // Example: "Pikachu 12.50" with tail "12.50" gives the head "Pikachu "; only the head is
    // elided, and head_room becomes 0 when the tail alone already overflows.
    const QString head = full.left(full.size() - m_tail.size());
    const int head_room = std::max(0, room - metrics.horizontalAdvance(m_tail));
    QString shown = metrics.elidedText(head, Qt::ElideRight, head_room);
    // Too narrow for even one letter: the mark alone says something was cut.
    if (shown.isEmpty() && !head.isEmpty())
        shown = kEllipsis;
    return shown + m_tail;
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QSize whole = QLabel::minimumSizeHint();
    const QMargins frame = contentsMargins();
    const int width = fontMetrics().horizontalAdvance(kEllipsis + m_tail) + 2 * margin() + frame.left() + frame.right();
    // Taking the smaller width means a text shorter than the ellipsis plus the tail reports its
    // own smaller hint.
    return {std::min(whole.width(), width), whole.height()};
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), displayed_text(), foregroundRole());
}

} // namespace torva
