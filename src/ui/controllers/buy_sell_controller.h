#pragma once

#include "core/records.h"
#include "ui/controllers/buy_sell_lines.h"

#include <QList>
#include <QObject>
#include <functional>
#include <optional>

namespace torva {

class BuySellLineDelegate;
class BuySellModel;
class BuySellPanel;
class Prompter;

// The counter's buy/sell list: the buy or sell mode, the price choice, the
// deals and the totals at every deal rate. The lines live in its model;
// the list view, totals, deals and held lists all read and change them there.
class BuySellController : public QObject {
    Q_OBJECT
public:
    // `load_card` reads a card with its graded and variant lines fresh
    // (nullopt when gone, after its own box).
    BuySellController(Prompter &prompter, std::function<std::optional<Card>(const QString &)> load_card,
                      QObject *parent = nullptr);

    // The panel it drives; set once the panel exists.
    void attach(BuySellPanel *panel, QWidget *box_parent);

    DealMode mode = DealMode::Sell;

    BuySellModel &model() const { return *m_model; }
    QList<BuySellLine> lines() const;
    // Replaces the list by `lines` in `new_mode`.
    void show_lines(DealMode new_mode, const QList<BuySellLine> &lines);

    // A line for the card; without a price it takes the chosen price of the
    // card. Selling a plain copy of a card with none on hand is refused.
    void add_card(const Card &card, std::optional<double> base_price = std::nullopt,
                  const QString &label_suffix = QString(), LineKind line_kind = LineKind::Raw,
                  std::optional<int> psa_grade = std::nullopt, std::optional<QString> variant_name = std::nullopt,
                  std::optional<QString> price_source_label = std::nullopt);
    void add_psa(const Card &tile_card, int grade);
    void add_variant(const Card &tile_card, const QString &variant_name);
    void add_custom();
    // A card dropped on the list, by its id: a plain line, priced by the
    // price choice. False when the card is gone (the drop is refused).
    bool add_dropped(const QString &card_id);
    void remove(int row);
    void clear();

    void toggle_mode();
    void set_mode(DealMode new_mode);
    void calculate_totals();

    // The sticker or current price, as the price choice says, the other as
    // fallback, else 0.
    double choose_price(std::optional<double> sticker, std::optional<double> current) const;
    double total_price() const;
    int total_cards() const;

    // The deal buttons: each asks for a deal at its rate (through
    // deal_requested) and then cools its buttons down.
    void full_deal();
    void member_deal();
    void cash_deal();
    void credit_deal();
    void custom_sell();
    void custom_buy();
    void sleep_sell();
    void sleep_buy();
    // "Sell to Member" is offered only while allowed (a chosen customer who
    // is not a member turns it off).
    void set_member_allowed(bool allowed);

signals:
    void deal_requested(double rate, const QString &rate_label, std::optional<double> final_amount_override);

private:
    std::optional<double> custom_deal_amount(DealMode wanted, const QString &wrong_mode_text);

    Prompter &m_prompter;
    std::function<std::optional<Card>(const QString &)> m_load_card;
    BuySellModel *m_model = nullptr;
    BuySellLineDelegate *m_delegate = nullptr;
    BuySellPanel *m_panel = nullptr;
    QWidget *m_box_parent = nullptr;
    bool m_member_allowed = true;
};

} // namespace torva
