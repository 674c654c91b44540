#pragma once

#include <QDialog>
#include <QString>
#include <tuple>

class QDoubleSpinBox;
class QLineEdit;
class QSpinBox;

namespace torva {

// Asks for a free line of the buy/sell list: a name, a unit price and a quantity.
class CustomBuySellDialog : public QDialog {
    Q_OBJECT
public:
    explicit CustomBuySellDialog(QWidget *parent = nullptr);

    // (name without surrounding blanks, price, quantity)
    std::tuple<QString, double, int> get_values() const;

    QLineEdit *name_edit() const { return m_name; }
    QDoubleSpinBox *price_spin() const { return m_price; }
    QSpinBox *quantity_spin() const { return m_quantity; }

private:
    QLineEdit *m_name = nullptr;
    QDoubleSpinBox *m_price = nullptr;
    QSpinBox *m_quantity = nullptr;
};

} // namespace torva
