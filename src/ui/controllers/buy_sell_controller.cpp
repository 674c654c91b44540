// The buy/sell list: lines, modes, totals and the deal buttons.
#include "ui/controllers/buy_sell_controller.h"

#include "core/log.h"
#include "core/money.h"
#include "services/deal_processing.h"
#include "ui/dialogs/custom_buy_sell_dialog.h"
#include "ui/models/buy_sell_model.h"
#include "ui/pages/buy_sell_panel.h"
#include "ui/prompter.h"
#include "ui/widgets/buy_sell_line_delegate.h"
#include "ui/widgets/buy_sell_list_view.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include <cmath>

namespace torva {

namespace {

// Each cool-down keeps its deal buttons disabled for this many milliseconds after a deal is
// requested.
constexpr int DEAL_COOL_DOWN_MS = 2000;

// The cash and credit offer: whole dollars, and above 30 a multiple of 5.
// The product is first rounded to micro-dollars so binary noise (a true 70
// stored as 69.99999999999999) cannot cost a dollar, while a real 34.998
// still goes down to 34.
double rounded_offer(double amount)
{
    // For example, 69.99999999999999 rounds to 70.000000 and floors to 70, which stays 70 after
    // the step of 5. And 34.998 floors to 34, which then falls to 30.
    double dollars = std::floor(round_half_even(amount, 6));
    // Exactly 30 keeps its whole-dollar value; 31 becomes 30 and 47 becomes 45.
    if (dollars > 30.0)
        dollars = std::floor(dollars / 5.0) * 5.0;
    return dollars;
}

// Runs the cool-down when the deal is done, whatever happened inside it.
class CoolDownGuard {
public:
    // The guard is built before the emit, so its destructor runs after the directly connected
    // slots return, or while unwinding if one throws. Copying is deleted, so one guard runs its
    // function once.
    explicit CoolDownGuard(std::function<void()> fn) : m_fn(std::move(fn)) {}
    ~CoolDownGuard() { m_fn(); }
    CoolDownGuard(const CoolDownGuard &) = delete;
    CoolDownGuard &operator=(const CoolDownGuard &) = delete;

private:
    std::function<void()> m_fn;
};

// The buttons rest a moment after a deal; `allowed` says which may wake up.
void cool_down(std::initializer_list<QPushButton *> buttons, const std::function<bool(QPushButton *)> &allowed)
{
    // The button is disabled at once. The timer's context is the button itself, so the wake-up is
    // dropped if the button is gone. `allowed` is asked at wake time, not now.
    for (QPushButton *b : buttons) {
        b->setEnabled(false);
        QTimer::singleShot(DEAL_COOL_DOWN_MS, b, [b, allowed] { b->setEnabled(allowed(b)); });
    }
}

QString selector_source_label(const QComboBox *combo)
{
    // Selector index 1 means Current. Any other index, or no selector at all, labels the line
    // Sticker.
    return combo && combo->currentIndex() == 1 ? QStringLiteral("Current") : QStringLiteral("Sticker");
}

} // namespace

// The model and the delegate are children of the controller. Because of the four connections
// below, any insert, remove, reset or data change of the lines recomputes the totals.
BuySellController::BuySellController(Prompter &prompter,
                                     std::function<std::optional<Card>(const QString &)> load_card, QObject *parent)
    : QObject(parent), m_prompter(prompter), m_load_card(std::move(load_card)), m_model(new BuySellModel(this)),
      m_delegate(new BuySellLineDelegate(*m_model, this))
{
    // Every change of the lines shows in the totals.
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &BuySellController::calculate_totals);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &BuySellController::calculate_totals);
    connect(m_model, &QAbstractItemModel::modelReset, this, &BuySellController::calculate_totals);
    connect(m_model, &QAbstractItemModel::dataChanged, this, &BuySellController::calculate_totals);
    m_delegate->ask_int = [this](const QString &title, const QString &text, int value, int minimum, int maximum) {
        // m_box_parent is read when the delegate asks, so boxes shown before attach() get a null
        // parent.
        return m_prompter.get_int(m_box_parent, title, text, value, minimum, maximum);
    };
}

// set_mode, set_member_allowed, the sleep functions and the custom deals dereference m_panel
// without a check, so attach must come first. Selection changes also recompute the totals. The
// drop callback's return value tells the list whether the drop was accepted.
void BuySellController::attach(BuySellPanel *panel, QWidget *box_parent)
{
    m_panel = panel;
    m_box_parent = box_parent;
    m_panel->list->set_lines(m_model, m_delegate);
    m_panel->list->on_card_dropped = [this](const QString &card_id) { return add_dropped(card_id); };
    connect(m_panel->list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &BuySellController::calculate_totals);
    m_panel->show_mode_controls(mode);
}

// ---------------------------------------------------------------- lines

QList<BuySellLine> BuySellController::lines() const
{
    return m_model->lines();
}

void BuySellController::show_lines(DealMode new_mode, const QList<BuySellLine> &lines)
{
    // The mode is set before the replace, so the totals recomputed by the model's reset already
    // use the new mode.
    set_mode(new_mode);
    m_model->replace(lines);
}

double BuySellController::choose_price(std::optional<double> sticker, std::optional<double> current) const
{
    // Without a panel the sticker price is tried first. For example, with no sticker and a current
    // of 4.5 the result is 4.5, and with neither it is 0.
    const bool current_first = m_panel && m_panel->price_mode_combo->currentIndex() == 1;
    const std::optional<double> first = current_first ? current : sticker;
    const std::optional<double> second = current_first ? sticker : current;
    if (first)
        return *first;
    if (second)
        return *second;
    return 0.0;
}

void BuySellController::add_card(const Card &card, std::optional<double> base_price, const QString &label_suffix,
                                 LineKind line_kind, std::optional<int> psa_grade, std::optional<QString> variant_name,
                                 std::optional<QString> price_source_label)
{
    // Only plain Raw lines are checked against stock. PSA, variant and custom lines are added
    // whatever is on hand.
    if (mode == DealMode::Sell && line_kind == LineKind::Raw && card.plain_stock() <= 0) {
        m_prompter.warning(m_box_parent, QStringLiteral("Not enough quantity"),
                           QStringLiteral("You cannot SELL '%1' because you have 0 copies on hand.").arg(card.name));
        return;
    }

    BuySellLine line;
    line.card_id = card.id;
    line.card = card;
    line.kind = line_kind;
    line.psa_grade = psa_grade;
    line.variant_name = variant_name;
    line.label_suffix = label_suffix;
    // A given price defaults its source label to Custom. Otherwise both the price and the label
    // follow the selector.
    if (base_price) {
        line.base_price = *base_price;
        line.price_source_label = price_source_label.value_or(QStringLiteral("Custom"));
    } else {
        line.base_price = choose_price(card.sticker_price, card.current_value);
        line.price_source_label =
            price_source_label.value_or(selector_source_label(m_panel ? m_panel->price_mode_combo : nullptr));
    }
    m_model->add_line(line);
}

bool BuySellController::add_dropped(const QString &card_id)
{
    // An empty id never reaches the loader and counts as a missing card.
    const std::optional<Card> card = card_id.isEmpty() ? std::nullopt : m_load_card(card_id);
    if (!card) {
        log_line(QStringLiteral("No card found for id ") + card_id);
        return false;
    }
    log_line(QStringLiteral("Card found for drop: ") + card->name);
    add_card(*card);
    return true;
}

void BuySellController::add_psa(const Card &tile_card, int grade)
{
    // The card is reloaded so its graded entries are current; the tile only supplies the id. When
    // no entry has this grade, nothing is added and no box is shown.
    const std::optional<Card> card = m_load_card(tile_card.id);
    if (!card)
        return;
    for (const CardPSA &row : card->psa_entries) {
        if (row.grade != grade)
            continue;
        // Only the first entry with a matching grade is used. For grade 9 the suffix reads "(Psa:
        // 9)".
        add_card(*card, choose_price(row.sticker_price, row.current_price), QStringLiteral("(Psa: %1)").arg(grade),
                 LineKind::Psa, grade, std::nullopt, selector_source_label(m_panel->price_mode_combo));
        return;
    }
}

void BuySellController::add_variant(const Card &tile_card, const QString &variant_name)
{
    // Variants are matched by exact name against the reloaded card. When none matches, nothing is
    // added.
    const std::optional<Card> card = m_load_card(tile_card.id);
    if (!card)
        return;
    for (const CardVariant &v : card->variants) {
        if (v.name != variant_name)
            continue;
        add_card(*card, choose_price(v.sticker_price, v.current_price),
                 QStringLiteral("(Variant: %1)").arg(variant_name), LineKind::Variant, std::nullopt, variant_name,
                 selector_source_label(m_panel->price_mode_combo));
        return;
    }
}

void BuySellController::remove(int row)
{
    m_model->remove(row);
}

void BuySellController::add_custom()
{
    CustomBuySellDialog dialog(m_box_parent);
    // A cancelled dialog adds nothing.
    if (!m_prompter.exec_dialog(dialog))
        return;
    // The custom line has no card_id and no card, and its name goes into variant_name.
    const auto [name, price, quantity] = dialog.get_values();

    BuySellLine line;
    line.kind = LineKind::Custom;
    line.variant_name = name;
    line.base_price = price;
    line.quantity = quantity;
    // From here on the list follows its end as it grows.
    if (m_panel) {
        BuySellListView *list = m_panel->list;
        // UniqueConnection keeps repeated custom lines from stacking the same connection. Once
        // made, the connection stays for the life of the list.
        connect(list->verticalScrollBar(), &QScrollBar::rangeChanged, list, &QListView::scrollToBottom,
                Qt::UniqueConnection);
    }
    m_model->add_line(line);
}

void BuySellController::clear()
{
    m_model->clear();
}

// ---------------------------------------------------------------- mode and totals

void BuySellController::toggle_mode()
{
    set_mode(mode == DealMode::Sell ? DealMode::Buy : DealMode::Sell);
}

void BuySellController::set_mode(DealMode new_mode)
{
    mode = new_mode;
    const bool buy = mode == DealMode::Buy;
    // Needs an attached panel.
    QPushButton *button = m_panel->mode_button;
    button->setText(buy ? QStringLiteral("Buy") : QStringLiteral("Sell"));
    button->setStyleSheet(buy ? QStringLiteral("background-color: rgb(255, 105, 97); color: black;")
                              : QStringLiteral("background-color: rgb(119, 221, 119); color: black;"));
    // Recalculates through the selector's signal when the index moves.
    m_panel->price_mode_combo->setCurrentIndex(buy ? 1 : 0);
    // This call updates the labels even when the selector index did not move, because then no
    // signal fires.
    calculate_totals();
}

double BuySellController::total_price() const
{
    return m_model->total_price();
}

int BuySellController::total_cards() const
{
    return m_model->total_cards();
}

void BuySellController::calculate_totals()
{
    if (!m_panel)
        return;
    const double total = total_price();
    BuySellPanel *p = m_panel;
    p->total_price_label->setText(QStringLiteral("Total Price: ") + deal_money(total));
    p->total_cards_label->setText(QStringLiteral("Total Cards: %1").arg(total_cards()));
    p->show_mode_controls(mode);
    // Buy shows two rounded offers, while Sell shows the member price without rounding. For
    // example, if the cash rate were 0.6, a total of 83 gives 49.8, which floors to 49 and falls
    // to 45.
    if (mode == DealMode::Buy) {
        p->cash_label->setText(QStringLiteral("Total Cash (60%): ") +
                               deal_money(rounded_offer(total * known_deal_rate(CASH_RATE))));
        p->credit_label->setText(QStringLiteral("Total Credit (70%): ") +
                                 deal_money(rounded_offer(total * known_deal_rate(CREDIT_RATE))));
    } else {
        p->member_label->setText(QStringLiteral("Member Buy (95%): ") +
                                 deal_money(total * known_deal_rate(MEMBER_RATE)));
    }
    // Each recompute scrolls the list to its end.
    p->list->scrollToBottom();
}

// ---------------------------------------------------------------- deals

std::optional<double> BuySellController::custom_deal_amount(DealMode wanted, const QString &wrong_mode_text)
{
    // The checks run in this order: mode, then lines, then amount. The first failure shows its own
    // box and returns nullopt.
    if (mode != wanted) {
        m_prompter.information(m_box_parent, QStringLiteral("Wrong mode"), wrong_mode_text);
        return std::nullopt;
    }
    if (total_cards() == 0) {
        m_prompter.information(m_box_parent, QStringLiteral("No items"),
                               QStringLiteral("There are no cards in the Buy/Sell list."));
        return std::nullopt;
    }
    // The spin box is read at the moment of the deal. Zero or a negative value is refused.
    const double amount = m_panel->custom_amount_spin->value();
    if (amount <= 0.0) {
        m_prompter.warning(m_box_parent, QStringLiteral("Invalid Amount"), QStringLiteral("Enter a valid dollar amount."));
        return std::nullopt;
    }
    return amount;
}

void BuySellController::full_deal()
{
    // In Buy mode this is ignored silently, with no box and no cool-down.
    if (mode != DealMode::Sell)
        return;
    CoolDownGuard guard([this] { sleep_sell(); });
    emit deal_requested(known_deal_rate(FULL_RATE), QLatin1String(FULL_RATE), std::nullopt);
}

void BuySellController::member_deal()
{
    // A member deal is ignored silently while members are not allowed.
    if (mode != DealMode::Sell || !m_member_allowed)
        return;
    CoolDownGuard guard([this] { sleep_sell(); });
    emit deal_requested(known_deal_rate(MEMBER_RATE), QLatin1String(MEMBER_RATE), std::nullopt);
}

void BuySellController::cash_deal()
{
    if (mode != DealMode::Buy)
        return;
    CoolDownGuard guard([this] { sleep_buy(); });
    emit deal_requested(known_deal_rate(CASH_RATE), QLatin1String(CASH_RATE), std::nullopt);
}

void BuySellController::credit_deal()
{
    if (mode != DealMode::Buy)
        return;
    CoolDownGuard guard([this] { sleep_buy(); });
    emit deal_requested(known_deal_rate(CREDIT_RATE), QLatin1String(CREDIT_RATE), std::nullopt);
}

void BuySellController::custom_sell()
{
    const std::optional<double> amount =
        custom_deal_amount(DealMode::Sell, QStringLiteral("Switch to SELL mode to use Custom Sell."));
    if (!amount)
        return;
    CoolDownGuard guard([this] { sleep_sell(); });
    // A custom deal passes a rate of 1.0 and carries the entered amount as the final-amount
    // override.
    emit deal_requested(1.0, QLatin1String(CUSTOM_SELL_RATE), *amount);
}

void BuySellController::custom_buy()
{
    const std::optional<double> amount =
        custom_deal_amount(DealMode::Buy, QStringLiteral("Switch to BUY mode to use Custom Buy."));
    if (!amount)
        return;
    CoolDownGuard guard([this] { sleep_buy(); });
    emit deal_requested(1.0, QLatin1String(CUSTOM_BUY_RATE), *amount);
}

void BuySellController::sleep_sell()
{
    cool_down({m_panel->member_button, m_panel->full_button, m_panel->custom_sell_button},
              [this](QPushButton *b) { return b != m_panel->member_button || m_member_allowed; });
}

void BuySellController::sleep_buy()
{
    // All the buy buttons wake unconditionally.
    cool_down({m_panel->cash_button, m_panel->credit_button, m_panel->custom_buy_button},
              [](QPushButton *) { return true; });
}

void BuySellController::set_member_allowed(bool allowed)
{
    // The flag is also read later by member_deal and by the timers started in sleep_sell.
    m_member_allowed = allowed;
    m_panel->member_button->setEnabled(allowed);
    m_panel->member_button->setToolTip(allowed ? QString()
                                               : QStringLiteral("The member price is for members only, and the "
                                                                "chosen customer is not one."));
}

} // namespace torva
