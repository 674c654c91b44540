#pragma once

// Customers and their store-credit ledger on a database session: the
// storage side of SqlInventoryBackend's customer calls, and the ledger
// steps a deal or a return takes inside its own transaction.

#include "core/customer_records.h"

#include <QList>
#include <QString>
#include <optional>

namespace torva {

class Database;

// The text as the customer search compares it: case folded, accents dropped
// ("Zoë" and "ZOE" alike).
QString search_fold(const QString &text);

// What is wrong with a store-credit amount, for the user; empty when it is
// a finite number of at most two decimals, within the price bounds, and not
// below zero unless `may_be_negative`. `what` names it ("The credit").
QString credit_amount_problem(const QString &what, double amount, bool may_be_negative);

// A manual change of store credit as it comes in, and the credit part of a
// deal: BackendError::invalid naming the field ("amount", "payment.credit")
// for a value that cannot be taken. Both modes check before they send or store.
void check_credit_adjustment(const CreditAdjustment &adjustment);
void check_deal_credit(const std::optional<QString> &customer_id, const std::optional<double> &credit);

// Reads; `db` may be in any transaction.
CustomerPage find_customers(Database &db, const CustomerQuery &query);
// The customer, merged or not; nullopt when unknown.
std::optional<Customer> read_customer(Database &db, const QString &id);

// Writes in the open write transaction of `db`, not committed. Each checks
// the draft (BackendError::invalid naming the field) and the e-mail's
// uniqueness (BackendError refused with existing_id).
Customer insert_customer(Database &db, const CustomerDraft &draft);
Customer update_customer_row(Database &db, const QString &id, const CustomerDraft &draft);
Customer merge_customer_rows(Database &db, const CustomerMerge &merge);

// One change of the store credit, in the open write transaction of `db`:
// the customer's balance moves by `amount` under a guarded update (which
// holds the customer's row, or on SQLite the write lock, to the commit) and
// the entry is added with the balance after. Refused (DealRefused "Not
// enough store credit") when the balance would go below zero and
// `allow_negative` is false; BackendError::invalid ("customer_id") for an
// unknown or merged customer.
struct LedgerWrite {
    QString entry_id; // empty: a new one
    QString customer_id;
    double amount = 0.0;
    QString kind;
    std::optional<QString> deal_id;
    QString user_email;
    QString device_name;
    QString reason;
    bool allow_negative = false;
};
LedgerEntry append_ledger_entry(Database &db, const LedgerWrite &write);

// The entry stored under this id; nullopt when none.
std::optional<LedgerEntry> read_ledger_entry(Database &db, const QString &entry_id);
// Newest first, with the entries of customers merged into this one.
LedgerPage read_ledger(Database &db, const QString &customer_id, int page, int per_page);

// The ledger as CSV: a header line, then one line per entry as given; every
// field quoted where it must be, lines ended by CRLF, UTF-8 when written.
QString ledger_csv(const QList<LedgerEntry> &entries);
// Writes it to `path` in one step (a failed write leaves the old file);
// throws std::runtime_error naming the file.
void write_ledger_csv(const QString &path, const QList<LedgerEntry> &entries);

} // namespace torva
