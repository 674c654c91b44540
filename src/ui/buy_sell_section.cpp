// The buy/sell panel: lines, modes, totals and deals.
#include "core/log.h"
#include "core/money.h"
#include "ui/dialogs/custom_buy_sell_dialog.h"
#include "ui/main_window.h"
#include "ui/pages/session_page.h"
#include "ui/pages/buy_sell_panel.h"
#include "ui/widgets/buy_sell_list_item_widget.h"
#include "ui/widgets/buy_sell_list_widget.h"

#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include <cmath>
#include <functional>

namespace torva {

namespace {

constexpr int DEAL_COOL_DOWN_MS = 2000;

constexpr DealMode SELL = DealMode::Sell;
constexpr DealMode BUY = DealMode::Buy;

// The cash and credit offer: whole dollars, and above 30 a multiple of 5.
// The product is first rounded to micro-dollars so binary noise (a true 70
// stored as 69.99999999999999) cannot cost a dollar, while a real 34.998
// still goes down to 34.
double rounded_offer(double amount)
{
    double dollars = std::floor(round_half_even(amount, 6));
    if (dollars > 30.0)
        dollars = std::floor(dollars / 5.0) * 5.0;
    return dollars;
}

// Runs the cool-down when the deal is done, whatever happened inside it.
class CoolDownGuard {
public:
    explicit CoolDownGuard(std::function<void()> fn) : m_fn(std::move(fn)) {}
    ~CoolDownGuard() { m_fn(); }
    CoolDownGuard(const CoolDownGuard &) = delete;
    CoolDownGuard &operator=(const CoolDownGuard &) = delete;

private:
    std::function<void()> m_fn;
};

void cool_down(std::initializer_list<QPushButton *> buttons)
{
    for (QPushButton *b : buttons) {
        b->setEnabled(false);
        QTimer::singleShot(DEAL_COOL_DOWN_MS, b, [b] { b->setEnabled(true); });
    }
}

// The amount of a custom deal, or nullopt after the box that says why there
// is none: the wrong mode, an empty list or no amount.
std::optional<double> custom_deal_amount(MainWindow &w, DealMode mode, const QString &wrong_mode_text)
{
    if (w.buy_sell_mode != mode) {
        w.prompter().information(&w, QStringLiteral("Wrong mode"), wrong_mode_text);
        return std::nullopt;
    }
    if (w._get_buy_sell_total_cards() == 0) {
        w.prompter().information(&w, QStringLiteral("No items"),
                                 QStringLiteral("There are no cards in the Buy/Sell list."));
        return std::nullopt;
    }
    const double amount = w.custom_amount_spin->value();
    if (amount <= 0.0) {
        w.prompter().warning(&w, QStringLiteral("Invalid Amount"), QStringLiteral("Enter a valid dollar amount."));
        return std::nullopt;
    }
    return amount;
}

} // namespace

void MainWindow::setup_buy_sell_section()
{
    buy_sell_dock = new QDockWidget(QStringLiteral("Buy / Sell"), this);
    buy_sell_dock->setObjectName(QStringLiteral("buySellDock"));
    buy_sell_dock->setAllowedAreas(Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
    buy_sell_panel = new BuySellPanel(this, buy_sell_dock);
    buy_sell_dock->setWidget(buy_sell_panel);
    addDockWidget(Qt::RightDockWidgetArea, buy_sell_dock);

    buy_sell_cards_list = buy_sell_panel->list;
    price_mode_combo = buy_sell_panel->price_mode_combo;
    custom_amount_spin = buy_sell_panel->custom_amount_spin;

    BuySellPanel *p = buy_sell_panel;
    connect(p->mode_button, &QPushButton::clicked, this, &MainWindow::toggle_buy_sell_mode);
    connect(p->clear_button, &QPushButton::clicked, this, &MainWindow::clear_buy_sell_list);
    connect(p->hold_button, &QPushButton::clicked, this, &MainWindow::save_current_buy_sell_as_hold);
    connect(p->open_held_button, &QPushButton::clicked, this, &MainWindow::open_hold_picker_dialog);
    connect(p->custom_line_button, &QPushButton::clicked, this, &MainWindow::add_custom_buy_sell_item);
    connect(p->full_button, &QPushButton::clicked, this, &MainWindow::on_full_deal_clicked);
    connect(p->member_button, &QPushButton::clicked, this, &MainWindow::on_member_deal_clicked);
    connect(p->cash_button, &QPushButton::clicked, this, &MainWindow::on_cash_deal_clicked);
    connect(p->credit_button, &QPushButton::clicked, this, &MainWindow::on_credit_deal_clicked);
    connect(p->custom_sell_button, &QPushButton::clicked, this, &MainWindow::on_custom_sell_clicked);
    connect(p->custom_buy_button, &QPushButton::clicked, this, &MainWindow::on_custom_buy_clicked);
    connect(price_mode_combo, &QComboBox::currentIndexChanged, this, &MainWindow::calculate_totals);
    connect(buy_sell_cards_list, &QListWidget::itemSelectionChanged, this, &MainWindow::calculate_totals);

    p->show_mode_controls(buy_sell_mode);
}

// ---------------------------------------------------------------- lines

double MainWindow::_choose_price(std::optional<double> sticker, std::optional<double> current) const
{
    const bool current_first = price_mode_combo && price_mode_combo->currentIndex() == 1;
    const std::optional<double> first = current_first ? current : sticker;
    const std::optional<double> second = current_first ? sticker : current;
    if (first)
        return *first;
    if (second)
        return *second;
    return 0.0;
}

namespace {

QString selector_source_label(const QComboBox *combo)
{
    return combo && combo->currentIndex() == 1 ? QStringLiteral("Current") : QStringLiteral("Sticker");
}

} // namespace

void MainWindow::add_card_to_buy_sell_list(const Card &card, std::optional<double> base_price,
                                           const QString &label_suffix, LineKind line_kind,
                                           std::optional<int> psa_grade, std::optional<QString> variant_name,
                                           std::optional<QString> price_source_label)
{
    if (buy_sell_mode == SELL && line_kind == LineKind::Raw && card.plain_stock() <= 0) {
        prompter().warning(this, QStringLiteral("Not enough quantity"),
                           QStringLiteral("You cannot SELL '%1' because you have 0 copies on hand.").arg(card.name));
        return;
    }

    LineOptions options;
    options.label_suffix = label_suffix;
    options.line_kind = line_kind;
    options.psa_grade = psa_grade;
    options.variant_name = variant_name;
    if (base_price) {
        options.base_price = *base_price;
        options.price_source_label = price_source_label.value_or(QStringLiteral("Custom"));
    } else {
        options.base_price = _choose_price(card.sticker_price, card.current_value);
        options.price_source_label = price_source_label.value_or(selector_source_label(price_mode_combo));
    }

    buy_sell_cards_list->append_line(card, card.id, options);
    calculate_totals();
}

void MainWindow::add_psa_bs(const Card &tile_card, int grade)
{
    const std::optional<Card> card = load_line_card(*this, tile_card.id);
    if (!card)
        return;
    for (const CardPSA &row : card->psa_entries) {
        if (row.grade != grade)
            continue;
        add_card_to_buy_sell_list(*card, _choose_price(row.sticker_price, row.current_price),
                                  QStringLiteral("(Psa: %1)").arg(grade), LineKind::Psa, grade, std::nullopt,
                                  selector_source_label(price_mode_combo));
        return;
    }
}

void MainWindow::add_variant_bs(const Card &tile_card, const QString &variant_name)
{
    const std::optional<Card> card = load_line_card(*this, tile_card.id);
    if (!card)
        return;
    for (const CardVariant &v : card->variants) {
        if (v.name != variant_name)
            continue;
        add_card_to_buy_sell_list(*card, _choose_price(v.sticker_price, v.current_price),
                                  QStringLiteral("(Variant: %1)").arg(variant_name), LineKind::Variant,
                                  std::nullopt, variant_name, selector_source_label(price_mode_combo));
        return;
    }
}

void MainWindow::remove_bs_list_item(QListWidgetItem *item)
{
    const int row = item ? buy_sell_cards_list->row(item) : -1;
    if (row >= 0)
        delete buy_sell_cards_list->takeItem(row);
    calculate_totals();
}

void MainWindow::add_custom_buy_sell_item()
{
    CustomBuySellDialog dialog(this);
    if (!prompter().exec_dialog(dialog))
        return;
    const auto [name, price, quantity] = dialog.get_values();

    LineOptions options;
    options.line_kind = LineKind::Custom;
    options.variant_name = name;
    options.base_price = price;
    BuySellListItemWidget *line = buy_sell_cards_list->append_line(std::nullopt, QVariant(), options);
    line->set_quantity(quantity);

    // From here on the list follows its end as it grows.
    connect(buy_sell_cards_list->verticalScrollBar(), &QScrollBar::rangeChanged, buy_sell_cards_list,
            &QListWidget::scrollToBottom, Qt::UniqueConnection);
    calculate_totals();
}

void MainWindow::clear_buy_sell_list()
{
    buy_sell_cards_list->clear();
    calculate_totals();
}

// ---------------------------------------------------------------- mode and totals

void MainWindow::toggle_buy_sell_mode()
{
    set_buy_sell_mode(buy_sell_mode == SELL ? BUY : SELL);
}

void MainWindow::set_buy_sell_mode(DealMode mode)
{
    const bool buy = mode == BUY;
    buy_sell_mode = buy ? BUY : SELL;
    QPushButton *button = buy_sell_panel->mode_button;
    button->setText(buy ? QStringLiteral("Buy") : QStringLiteral("Sell"));
    button->setStyleSheet(buy ? QStringLiteral("background-color: rgb(255, 105, 97); color: black;")
                              : QStringLiteral("background-color: rgb(119, 221, 119); color: black;"));
    // Recalculates through the selector's signal when the index moves.
    price_mode_combo->setCurrentIndex(buy ? 1 : 0);
    calculate_totals();
}

double MainWindow::_get_buy_sell_total_price() const
{
    double total = 0.0;
    for (const BuySellLine &line : buy_sell_lines())
        total += line.total_price();
    return total;
}

QList<BuySellLine> MainWindow::buy_sell_lines() const
{
    QList<BuySellLine> lines;
    for (int row = 0; row < buy_sell_cards_list->count(); ++row)
        if (const BuySellListItemWidget *line = buy_sell_cards_list->line_at(row))
            lines.append(line->line());
    return lines;
}

void MainWindow::show_buy_sell_lines(DealMode mode, const QList<BuySellLine> &lines)
{
    set_buy_sell_mode(mode);
    clear_buy_sell_list();
    for (const BuySellLine &held : lines) {
        LineOptions options;
        options.label_suffix = held.label_suffix;
        options.base_price = held.base_price;
        options.line_kind = held.kind;
        options.psa_grade = held.psa_grade;
        options.variant_name = held.variant_name;
        options.price_source_label = held.price_source_label;
        BuySellListItemWidget *line = buy_sell_cards_list->append_line(
            held.card, held.card_id ? QVariant(*held.card_id) : QVariant(), options);
        line->quantity = held.quantity;
        line->condition_label = held.condition_label;
        line->condition_multiplier = held.condition_multiplier;
        line->apply_change();
    }
    calculate_totals();
}

void MainWindow::add_transaction(const SessionTransaction &record)
{
    session_page->add_transaction(record);
}

std::pair<double, double> MainWindow::session_totals() const
{
    return session_page->get_summary_totals();
}

QString MainWindow::session_report() const
{
    return session_page->build_detailed_report();
}

int MainWindow::_get_buy_sell_total_cards() const
{
    return buy_sell_cards_list->count();
}

void MainWindow::calculate_totals()
{
    if (!buy_sell_panel)
        return;
    const double total = _get_buy_sell_total_price();
    BuySellPanel *p = buy_sell_panel;
    p->total_price_label->setText(QStringLiteral("Total Price: ") + deal_money(total));
    p->total_cards_label->setText(QStringLiteral("Total Cards: %1").arg(_get_buy_sell_total_cards()));
    p->show_mode_controls(buy_sell_mode);
    if (buy_sell_mode == BUY) {
        p->cash_label->setText(QStringLiteral("Total Cash (60%): ") + deal_money(rounded_offer(total * 0.6)));
        p->credit_label->setText(QStringLiteral("Total Credit (70%): ") + deal_money(rounded_offer(total * 0.7)));
    } else {
        p->member_label->setText(QStringLiteral("Member Buy (95%): ") + deal_money(total * 0.95));
    }
    buy_sell_cards_list->scrollToBottom();
}

// ---------------------------------------------------------------- deals

void MainWindow::on_full_deal_clicked()
{
    if (buy_sell_mode != SELL)
        return;
    CoolDownGuard guard([this] { sleep_sell(); });
    _process_session_transaction(1.0, QStringLiteral("Full 100%"));
    send_current_sale_to_shopify();
}

void MainWindow::on_member_deal_clicked()
{
    if (buy_sell_mode != SELL)
        return;
    CoolDownGuard guard([this] { sleep_sell(); });
    _process_session_transaction(0.95, QStringLiteral("Member 95%"));
}

void MainWindow::on_cash_deal_clicked()
{
    if (buy_sell_mode != BUY)
        return;
    CoolDownGuard guard([this] { sleep_buy(); });
    _process_session_transaction(0.6, QStringLiteral("Cash 60%"));
}

void MainWindow::on_credit_deal_clicked()
{
    if (buy_sell_mode != BUY)
        return;
    CoolDownGuard guard([this] { sleep_buy(); });
    _process_session_transaction(0.7, QStringLiteral("Credit 70%"));
}

void MainWindow::on_custom_sell_clicked()
{
    const std::optional<double> amount =
        custom_deal_amount(*this, SELL, QStringLiteral("Switch to SELL mode to use Custom Sell."));
    if (!amount)
        return;
    CoolDownGuard guard([this] { sleep_sell(); });
    _process_session_transaction(1.0, QStringLiteral("Custom Sell $"), *amount);
}

void MainWindow::on_custom_buy_clicked()
{
    const std::optional<double> amount =
        custom_deal_amount(*this, BUY, QStringLiteral("Switch to BUY mode to use Custom Buy."));
    if (!amount)
        return;
    CoolDownGuard guard([this] { sleep_buy(); });
    _process_session_transaction(1.0, QStringLiteral("Custom Buy $"), *amount);
}

void MainWindow::sleep_sell()
{
    cool_down({buy_sell_panel->member_button, buy_sell_panel->full_button, buy_sell_panel->custom_sell_button});
}

void MainWindow::sleep_buy()
{
    cool_down({buy_sell_panel->cash_button, buy_sell_panel->credit_button, buy_sell_panel->custom_buy_button});
}

// Handing full sales on to the web shop is not built yet.
void MainWindow::send_current_sale_to_shopify() {}

} // namespace torva
