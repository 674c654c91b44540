#pragma once

#include "core/records.h"

#include <QWidget>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace torva {

class BuySellListView;

// The counter's till, docked beside the card lists.
class BuySellPanel : public QWidget {
    Q_OBJECT
public:
    explicit BuySellPanel(QWidget *parent = nullptr);

    QPushButton *mode_button = nullptr;
    // The customer of the deal, if any: typed or scanned, picked from the
    // completer, or added in place.
    QLineEdit *customer_edit = nullptr;
    QPushButton *new_customer_button = nullptr;
    QPushButton *clear_customer_button = nullptr;
    QLabel *customer_label = nullptr;
    QPushButton *clear_button = nullptr;
    QPushButton *hold_button = nullptr;
    QPushButton *open_held_button = nullptr;
    QComboBox *price_mode_combo = nullptr;
    QPushButton *custom_line_button = nullptr;
    BuySellListView *list = nullptr;
    QLabel *total_cards_label = nullptr;
    QLabel *total_price_label = nullptr;
    QLabel *member_label = nullptr;
    QLabel *cash_label = nullptr;
    QLabel *credit_label = nullptr;
    QPushButton *full_button = nullptr;
    QPushButton *member_button = nullptr;
    QPushButton *cash_button = nullptr;
    QPushButton *credit_button = nullptr;
    QDoubleSpinBox *custom_amount_spin = nullptr;
    QPushButton *custom_sell_button = nullptr;
    QPushButton *custom_buy_button = nullptr;

    // Shows the controls of "sell" or "buy" and hides the other mode's.
    void show_mode_controls(DealMode mode);
};

} // namespace torva
