#pragma once

#include <QSpinBox>

class QWheelEvent;

namespace torva {

// A quantity box that lets the wheel scroll the surrounding list instead of
// changing the stock by accident. Its range never clips a stored quantity.
class NoScrollSpinBox : public QSpinBox {
    Q_OBJECT

public:
    explicit NoScrollSpinBox(QWidget *parent = nullptr);

protected:
    void wheelEvent(QWheelEvent *event) override;
};

} // namespace torva
