#pragma once

// The shop's customers and their store credit: a customer as stored, what
// the counter asks to store, and the ledger of credit given and spent.

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace torva {

// The kinds of ledger entries.
inline constexpr char LEDGER_TRADE_IN[] = "trade_in";
inline constexpr char LEDGER_SALE[] = "sale";
inline constexpr char LEDGER_RETURN[] = "return";
inline constexpr char LEDGER_ADJUSTMENT[] = "adjustment";
inline constexpr char LEDGER_MERGE[] = "merge";

// What the counter sends to add or change a customer.
struct CustomerDraft {
    QString name;
    std::optional<QString> phone;
    std::optional<QString> email;
    bool member = false;
    std::optional<QDate> member_since;
    std::optional<QString> notes;
};

struct Customer {
    QString id; // a UUID
    QString name;
    std::optional<QString> phone;
    std::optional<QString> email;
    bool member = false;
    std::optional<QDate> member_since;
    std::optional<QString> notes;
    double balance = 0.0; // store credit, to the cent
    QDateTime created_at; // UTC
    QDateTime updated_at; // UTC
    // Merged into another customer: no longer listed or usable.
    std::optional<QString> merged_into;

    CustomerDraft draft() const { return {name, phone, email, member, member_since, notes}; }
};

// Customers whose name, phone or e-mail contains the text, by name.
struct CustomerQuery {
    QString text;
    int page = 1;
    int per_page = 50;
};
struct CustomerPage {
    QList<Customer> items;
    qint64 total = 0;
};

// One change of a customer's store credit. Entries are only ever added.
struct LedgerEntry {
    QString id; // the entry id: the same id sent again is applied once
    QString customer_id;
    double amount = 0.0; // + credit given, - credit spent
    QString kind;        // LEDGER_TRADE_IN ...
    std::optional<QString> deal_id;
    QString user_email;
    QString device_name;
    QDateTime ts; // UTC
    QString reason;
    double balance_after = 0.0;
};
struct LedgerPage {
    QList<LedgerEntry> items; // newest first
    qint64 total = 0;
};

// A manual change of a customer's credit, with its reason.
struct CreditAdjustment {
    QString entry_id;
    QString customer_id;
    double amount = 0.0;
    QString reason;
    QString user_email;
    QString device_name;
};
struct AdjustmentOutcome {
    LedgerEntry entry;
    bool already_stored = false; // the entry id was applied before: nothing changed now
};

// `from` joins `into`: its credit and history go with it.
struct CustomerMerge {
    QString into_id;
    QString from_id;
    QString user_email;
    QString device_name;
};

} // namespace torva
