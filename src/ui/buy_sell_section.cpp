// The buy/sell panel: built here, driven by the buy/sell controller.
#include "ui/controllers/buy_sell_controller.h"
#include "ui/main_window.h"
#include "ui/pages/buy_sell_panel.h"
#include "ui/models/session_log_model.h"
#include "ui/pages/session_page.h"
#include "core/log.h"
#include "ui/widgets/buy_sell_list_view.h"

#include <QComboBox>
#include <QDockWidget>
#include <QPushButton>

namespace torva {

// Runs get_card through the window's call runner. A BackendError is logged with the card id, shown
// through the prompter and turned into an empty result, so callers only test for a value. Other
// exception types are not caught here.
std::optional<Card> load_line_card(MainWindow &w, const QString &card_id)
{
    try {
        return call_backend(w.runner(), [&] { return w.backend().get_card(card_id); });
    } catch (const BackendError &e) {
        log_line(QStringLiteral("[ERROR] Failed to load card %1: %2").arg(card_id, e.text));
        report_backend_error(w.prompter(), &w, e, QStringLiteral("Failed to load card:"));
        return std::nullopt;
    }
}

// Builds the dock and panel, copies the panel's list, price mode combo and amount spin into the
// window's own fields, and attaches the controller to the panel before any button is connected to
// it.
void MainWindow::setup_buy_sell_section()
{
    buy_sell_dock = new QDockWidget(QStringLiteral("Buy / Sell"), this);
    buy_sell_dock->setObjectName(QStringLiteral("buySellDock"));
    buy_sell_dock->setAllowedAreas(Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
    buy_sell_panel = new BuySellPanel(buy_sell_dock);
    buy_sell_dock->setWidget(buy_sell_panel);
    addDockWidget(Qt::RightDockWidgetArea, buy_sell_dock);

    buy_sell_cards_list = buy_sell_panel->list;
    price_mode_combo = buy_sell_panel->price_mode_combo;
    custom_amount_spin = buy_sell_panel->custom_amount_spin;
    buy_sell.attach(buy_sell_panel, this);

    BuySellPanel *p = buy_sell_panel;
    BuySellController *c = &buy_sell;
    // Most buttons go straight to the controller. Hold, open held and the full deal are routed
    // through the window instead.
    connect(p->mode_button, &QPushButton::clicked, c, &BuySellController::toggle_mode);
    connect(p->clear_button, &QPushButton::clicked, c, &BuySellController::clear);
    connect(p->hold_button, &QPushButton::clicked, this, &MainWindow::save_current_buy_sell_as_hold);
    connect(p->open_held_button, &QPushButton::clicked, this, &MainWindow::open_hold_picker_dialog);
    connect(p->custom_line_button, &QPushButton::clicked, c, &BuySellController::add_custom);
    connect(p->full_button, &QPushButton::clicked, this, &MainWindow::on_full_deal_clicked);
    connect(p->member_button, &QPushButton::clicked, c, &BuySellController::member_deal);
    connect(p->cash_button, &QPushButton::clicked, c, &BuySellController::cash_deal);
    connect(p->credit_button, &QPushButton::clicked, c, &BuySellController::credit_deal);
    connect(p->custom_sell_button, &QPushButton::clicked, c, &BuySellController::custom_sell);
    connect(p->custom_buy_button, &QPushButton::clicked, c, &BuySellController::custom_buy);
    // Any change of price mode makes the controller recalculate the totals.
    connect(price_mode_combo, &QComboBox::currentIndexChanged, c, &BuySellController::calculate_totals);
    // A deal the controller asks for is carried out by the window's session transaction handler.
    connect(c, &BuySellController::deal_requested, this, &MainWindow::_process_session_transaction);
}

void MainWindow::on_full_deal_clicked()
{
    // The full deal only applies when selling. In any other mode the click does nothing.
    if (buy_sell_mode != DealMode::Sell)
        return;
    buy_sell.full_deal();
    // Runs after the controller has finished the full deal.
    send_current_sale_to_shopify();
}

// Handing full sales on to the web shop is not built yet.
void MainWindow::send_current_sale_to_shopify() {}

// ---------------------------------------------------------------- the session's log

void MainWindow::add_transaction(const SessionTransaction &record)
{
    // The session page's log model holds the session's transactions. The add, totals and report
    // methods only forward to it.
    session_page->log()->add(record);
}

std::pair<double, double> MainWindow::session_totals() const
{
    return session_page->log()->summary_totals();
}

QString MainWindow::session_report() const
{
    return session_page->log()->detailed_report();
}

} // namespace torva
