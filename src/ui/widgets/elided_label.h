#pragma once

#include <QLabel>
#include <QString>

namespace torva {

// A one-line label that never spills out of the room it is given: text that
// does not fit is cut with "…" while text() keeps the whole of it. A kept
// tail (a price, say) is always drawn whole; the text before it gives way.
// The whole text is the tooltip, so it can still be read.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    // Use this rather than setText(), so the tail and tooltip follow.
    // `tail` must be the end of `text`; empty for none.
    void set_text(const QString &text, const QString &tail = QString());
    // What is drawn at the current width.
    QString displayed_text() const;

    // The whole text is preferred; the ellipsis and the tail are the least.
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_tail;
};

} // namespace torva
