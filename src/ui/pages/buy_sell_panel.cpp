/*
 * Builds the buy/sell panel as one vertical column of controls and shows only the deal controls
 * that fit the current mode. The constructor adds widgets in top-to-bottom order, then calls
 * show_mode_controls with DealMode::Sell, so the panel starts with its sell controls showing.
 * show_mode_controls can be called again at any time to swap the visible group; it changes only
 * visibility and leaves every widget's contents as they are.
 */
#include "ui/pages/buy_sell_panel.h"

#include "ui/widgets/buy_sell_list_view.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace torva {

BuySellPanel::BuySellPanel(QWidget *parent) : QWidget(parent)
{
    // Room for a line's name, figures and buttons side by side.
    setMinimumWidth(340);
    auto *layout = new QVBoxLayout(this);
    // Makes a named button owned by the panel and appends it to the column, so the order of these
    // calls is the on-screen order.
    auto button = [this, layout](const QString &text, const QString &name) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(name);
        layout->addWidget(b);
        return b;
    };
    mode_button = button(QStringLiteral("Sell"), QStringLiteral("buySellModeButton"));
    mode_button->setStyleSheet(QStringLiteral("background-color: rgb(119, 221, 119); color: black;"));

    // The customer edit gets stretch 1 so it takes the row's spare width while the two buttons
    // keep their natural size.
    auto *customer_row = new QHBoxLayout;
    customer_edit = new QLineEdit(this);
    customer_edit->setObjectName(QStringLiteral("customerEdit"));
    customer_edit->setPlaceholderText(QStringLiteral("Customer (optional)"));
    customer_edit->setToolTip(QStringLiteral("Type a customer's name, phone or e-mail and pick them"));
    customer_edit->setAccessibleName(QStringLiteral("Customer"));
    customer_edit->setClearButtonEnabled(true);
    new_customer_button = new QPushButton(QStringLiteral("New\u2026"), this);
    new_customer_button->setObjectName(QStringLiteral("newCustomerButton"));
    new_customer_button->setAccessibleName(QStringLiteral("New customer"));
    new_customer_button->setToolTip(QStringLiteral("Add a customer and choose them for this deal"));
    clear_customer_button = new QPushButton(QStringLiteral("No customer"), this);
    clear_customer_button->setObjectName(QStringLiteral("clearCustomerButton"));
    clear_customer_button->setToolTip(QStringLiteral("Make the deal without a customer"));
    customer_row->addWidget(customer_edit, 1);
    customer_row->addWidget(new_customer_button);
    customer_row->addWidget(clear_customer_button);
    layout->addLayout(customer_row);
    customer_label = new QLabel(QStringLiteral("No customer chosen"), this);
    customer_label->setObjectName(QStringLiteral("customerLabel"));
    customer_label->setWordWrap(true);
    // Selectable by mouse so the chosen customer's text can be copied, though it cannot be edited.
    customer_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(customer_label);

    clear_button = button(QStringLiteral("Clear List"), QStringLiteral("clearListButton"));
    hold_button = button(QStringLiteral("Hold Current List"), QStringLiteral("holdListButton"));
    open_held_button = button(QStringLiteral("Open Held List"), QStringLiteral("openHeldListButton"));

    auto *source_row = new QHBoxLayout;
    auto *source_label = new QLabel(QStringLiteral("Price source:"), this);
    price_mode_combo = new QComboBox(this);
    price_mode_combo->setObjectName(QStringLiteral("priceModeCombo"));
    // The items' positions give their indexes, 0 for sticker price and 1 for current price, so
    // reordering them changes what each index means.
    price_mode_combo->addItems({QStringLiteral("Sticker price"), QStringLiteral("Current price")});
    source_label->setBuddy(price_mode_combo);
    source_row->addWidget(source_label);
    source_row->addWidget(price_mode_combo, 1);
    layout->addLayout(source_row);

    custom_line_button = button(QStringLiteral("+ Custom line item"), QStringLiteral("customLineButton"));

    list = new BuySellListView(this);
    // Stretch 1 gives the list all spare height in the column; the other widgets keep their
    // natural height.
    layout->addWidget(list, 1);

    // Same pattern as the button helper, for the totals labels, which keep the order they are
    // added in.
    auto label = [this, layout](const QString &text, const QString &name) {
        auto *l = new QLabel(text, this);
        l->setObjectName(name);
        layout->addWidget(l);
        return l;
    };
    // Starting texts with zero totals, shown until something else sets them.
    total_cards_label = label(QStringLiteral("Total cards: 00"), QStringLiteral("totalCardsLabel"));
    total_price_label = label(QStringLiteral("Total Price: $0.00"), QStringLiteral("totalPriceLabel"));
    member_label = label(QStringLiteral("Member Buy (95%): $0.00"), QStringLiteral("memberLabel"));
    cash_label = label(QStringLiteral("Total Cash (60%): $0.00"), QStringLiteral("cashLabel"));
    credit_label = label(QStringLiteral("Total Credit (70%): $0.00"), QStringLiteral("creditLabel"));

    full_button = button(QStringLiteral("Sell (100%)"), QStringLiteral("fullDealButton"));
    member_button = button(QStringLiteral("Sell to Member (95%)"), QStringLiteral("memberDealButton"));
    cash_button = button(QStringLiteral("Buy at 60%"), QStringLiteral("cashDealButton"));
    credit_button = button(QStringLiteral("Buy at 70%"), QStringLiteral("creditDealButton"));

    auto *custom_row = new QHBoxLayout;
    auto *custom_label = new QLabel(QStringLiteral("Custom $ Amount:"), this);
    custom_amount_spin = new QDoubleSpinBox(this);
    custom_amount_spin->setObjectName(QStringLiteral("customAmountSpin"));
    // QDoubleSpinBox keeps the value within 0 to 100000 and rounds it to two decimals, so an entry
    // above 100000 becomes 100000.
    custom_amount_spin->setRange(0.0, 100000.0);
    custom_amount_spin->setDecimals(2);
    custom_amount_spin->setPrefix(QStringLiteral("$"));
    custom_label->setBuddy(custom_amount_spin);
    custom_row->addWidget(custom_label);
    custom_row->addWidget(custom_amount_spin, 1);
    layout->addLayout(custom_row);

    custom_sell_button = button(QStringLiteral("Custom SELL ($)"), QStringLiteral("customSellButton"));
    custom_buy_button = button(QStringLiteral("Custom BUY ($)"), QStringLiteral("customBuyButton"));

    // Hides the buy-only controls before the panel is first shown.
    show_mode_controls(DealMode::Sell);
}

// Shows the sell group and hides the buy group when mode is Sell, and does the reverse for any
// other mode. The mode button, customer controls, list, list buttons, total cards and total price
// labels and the amount spin box are in neither group, so they keep whatever visibility they
// already have.
void BuySellPanel::show_mode_controls(DealMode mode)
{
    const bool sell = mode == DealMode::Sell;
    // No widget is in both lists, so in each mode exactly one group is visible.
    for (QWidget *w : std::initializer_list<QWidget *>{member_label, full_button, member_button, custom_sell_button})
        w->setVisible(sell);
    for (QWidget *w :
         std::initializer_list<QWidget *>{cash_label, credit_label, cash_button, credit_button, custom_buy_button})
        w->setVisible(!sell);
}

} // namespace torva
