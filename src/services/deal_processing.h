#pragma once

#include "core/deal_records.h"
#include "core/records.h"
#include "core/session_records.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>

namespace torva {

class Database;

// A deal turned down for a business reason (short stock, no such graded or
// variant row, a count past the bounds). Nothing of the deal may be kept:
// the caller rolls back.
class DealRefused : public std::runtime_error {
public:
    DealRefused(QString title, QString text, QString field = QString());
    QString title;
    QString text;
    QString field; // a value out of bounds: the field it names ("lines[1].quantity")
};

// One line of the buy/sell list as read from its item and widget.
struct DealLineInput {
    LineKind line_kind = LineKind::Raw;
    QString card_id;                           // empty for a custom line
    double condition_multiplier = 1.0;
    QString condition_label;
    std::optional<int> psa_grade;
    std::optional<QString> variant_name; // a custom line's own name
    QString price_source;
    int quantity = 0;
    double base_price = 0.0;
    // The card as the line showed it; the server's deal records name it
    // from this copy when there is one.
    std::optional<Card> card;
};

// A line taken into the deal: its input, the card it stands for (absent for
// a custom line) and its session record.
struct DealLine {
    int index = 0; // its place in the list given
    DealLineInput input;
    std::optional<Card> card;
    SessionLine record;
    bool is_stock() const { return input.line_kind != LineKind::Custom; }
};

struct ResolvedDeal {
    QList<DealLine> lines; // in list order, dropped lines left out
    double total_price = 0.0;
    // The deal's identity was found stored already: an earlier attempt whose
    // outcome was unknown did go through, and nothing was applied again.
    bool already_stored = false;
    // The deal as the journal stored it (id and number at least); absent
    // when it was stored already.
    std::optional<JournalDeal> journal;
};

// Loads the card of every stock line and builds the line records. A line
// without a card id, whose card is gone, or with no copies is dropped.
// Reads only; leaves the read transaction open. Throws DatabaseError.
ResolvedDeal resolve_deal_lines(Database &db, const QList<DealLineInput> &inputs);
// The same with the cards from `card_of` (nullopt: no such card).
ResolvedDeal resolve_deal_lines(const QList<DealLineInput> &inputs,
                                const std::function<std::optional<Card>(const QString &)> &card_of);

// "Sell" / "Buy" record of a deal; the final amount is the override when
// given, else total x rate, unrounded.
SessionTransaction make_transaction_record(const ResolvedDeal &deal, DealMode mode, double rate,
                                           const QString &rate_label, std::optional<double> final_amount_override,
                                           const QString &timestamp);

// Starts a write transaction on `db`, locks every stock row the deal reads
// (card rows first, by id), checks and applies the stock changes in line
// order and queues one history row per change. Each row is read once and
// then followed in memory, so later lines see what earlier ones left.
// Leaves the transaction open for the caller to commit; on DealRefused or
// DatabaseError the caller rolls back.
// `event_type` names the history rows ("return"); empty: "sell" or "buy".
void apply_deal(Database &db, DealMode mode, const QString &rate_label, const QList<DealLine> &lines,
                const QString &event_type = QString());

// apply_deal and commit; rolls back before any failure leaves.
void commit_deal(Database &db, DealMode mode, const QString &rate_label, const QList<DealLine> &lines);

// "{rate_label} | cond={cond} | base_price={base_price:.2f}"
QString deal_history_note(const QString &rate_label, const QString &condition_label, double base_price);

// A condition of a counter line and its price factor.
struct DealCondition {
    QString label; // "NM"
    double factor; // 1.0
    // "NM 100%": how menus offer it.
    QString menu_text() const;
};
// NM 1.0, LP 0.95, MP 0.85, HP 0.65, DMG 0.4, P 0.2, best first.
const QList<DealCondition> &deal_conditions();
// The label a bulk-priced line carries; it keeps the factor it had.
inline constexpr char BULK_CONDITION[] = "Bulk";

// The price factor of a condition label; nullopt for any other ("Bulk"
// keeps the factor the line had).
std::optional<double> condition_factor(const QString &condition_label);

// The deal buttons' rates and labels.
inline constexpr char FULL_RATE[] = "Full 100%";
inline constexpr char MEMBER_RATE[] = "Member 95%";
inline constexpr char CASH_RATE[] = "Cash 60%";
inline constexpr char CREDIT_RATE[] = "Credit 70%";
inline constexpr char CUSTOM_SELL_RATE[] = "Custom Sell $";
inline constexpr char CUSTOM_BUY_RATE[] = "Custom Buy $";
// The rate of a deal button's label ("Full 100%" 1.0, "Member 95%" 0.95,
// "Cash 60%" 0.6, "Credit 70%" 0.7); nullopt for any other.
std::optional<double> deal_rate(const QString &rate_label);
// The rate of one of the four rate labels above.
double known_deal_rate(const char *rate_label);
// "Custom Sell $" and "Custom Buy $": the amount is the one typed.
bool is_custom_amount_label(const QString &rate_label);

// The session record of a deal as a counter sent it, made the shop's own:
// each line's price recomputed from its base price, quantity and condition
// factor, the total from the lines and the final amount from the label's
// rate (a typed custom amount is kept, within the price bounds). The
// record's card lines, in order, are the deal's `stock_lines`; its other
// lines are custom. A sent figure more than a cent off, a line that does not
// match, or an unknown rate label throws DealRefused naming the field
// ("record.final_amount", "record.items[2].line_price", "rate_label").
void settle_session_record(SessionTransaction &record, const QList<DealLineInput> &stock_lines,
                           const QString &rate_label);

} // namespace torva
