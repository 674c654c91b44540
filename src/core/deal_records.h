#pragma once

// The deal journal's records: every committed deal and return as stored,
// the searches over them and what a return asks for.

#include "core/records.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace torva {

// One line of a stored deal, with the card as it was when the deal was made.
struct JournalLine {
    qint64 line_id = 0;
    std::optional<QString> card_id; // absent for a custom line
    LineKind line_kind = LineKind::Raw;
    std::optional<int> psa_grade;
    std::optional<QString> variant_name;
    QString condition;
    double condition_factor = 1.0;
    int quantity = 0;
    int returned_quantity = 0; // a deal's line: how much of it later returns took back
    double unit_price = 0.0;   // the base price before the condition factor
    double line_price = 0.0;
    QString price_source;
    QString name;
    std::optional<QString> set_id;
    std::optional<QString> card_number;
    // A return's line: the deal line it takes back, and whether the stock
    // moved (false: written off, the card came back unsellable).
    std::optional<qint64> returns_line_id;
    bool restock = true;

    int returnable() const { return quantity - returned_quantity; }
};

// A committed deal or return, as the journal keeps it.
struct JournalDeal {
    QString id;         // the identity the counter gave it (retries are safe)
    qint64 number = 0;  // shown as "D-004213"
    QString kind;       // "deal" or "return"
    std::optional<QString> returns_deal_id;
    std::optional<qint64> returns_number; // the number of the deal returned
    QDateTime ts;       // UTC
    QString device_name;
    QString user_email; // server mode: the signed-in account
    DealMode mode = DealMode::Sell;
    QString rate_label;
    double total_price = 0.0;  // the list total; negative for a return
    double final_amount = 0.0; // what changed hands; negative for a return
    QString paid_with;         // "cash", "credit" or "credit+cash"
    // A deal with a customer: the store-credit part of the final amount
    // (given on a buy, spent on a sale) and the rest, paid in cash; both
    // negative for a return. The customer's name and balance after the
    // deal are for the receipt.
    std::optional<QString> customer_id;
    QString customer_name;
    double credit_amount = 0.0;
    double cash_amount = 0.0;
    std::optional<double> credit_balance_after;
    QList<JournalLine> lines;

    bool is_return() const { return kind == QLatin1String("return"); }
};

// "D-004213"
QString deal_number_text(qint64 number);
// The number in "D-004213", "d4213" or "4213"; nullopt for anything else.
std::optional<qint64> parse_deal_number(const QString &text);

// Which deals a search finds: newest first.
struct DealQuery {
    std::optional<QDateTime> from; // UTC, inclusive
    std::optional<QDateTime> to;   // UTC, exclusive
    QString text;                  // a deal number, a card name or an amount
    // Only this customer's deals, with those of customers merged into it.
    std::optional<QString> customer_id;
    int page = 1;
    int per_page = 50;
    bool with_lines = false;
};
struct DealPage {
    QList<JournalDeal> items; // with lines only when asked
    qint64 total = 0;
};


// What a return takes back from one line of the deal it returns.
struct ReturnLineRequest {
    qint64 line_id = 0;
    int quantity = 0;
    bool restock = true;
};
struct ReturnRequest {
    QString return_id; // the return's own identity: sent again, it is applied once
    QString deal_id;   // the deal returned, by id or number
    QList<ReturnLineRequest> lines;
    QString device_name;
    QString user_email;
    // Taking back the credit of a trade-in may leave the customer's balance
    // below zero only when asked, with the reason why.
    bool allow_negative_credit = false;
    QString credit_reason;
};

// What a return did: the stored return, or the one stored already under
// the same return id (nothing applied again).
struct ReturnOutcome {
    JournalDeal deal;
    bool already_stored = false;
};

} // namespace torva
