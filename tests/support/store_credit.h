/*
 * Builds customer drafts and credit adjustments with fresh random ids, and reads a customer's
 * whole ledger back through the backend's paged query so tests can sum it or compare it as text
 * lines.
 */
#pragma once

// Builders and views of customers and their store credit, shared by the
// backend, journal and server tests.

#include "core/customer_records.h"
#include "core/money.h"
#include "services/inventory_backend.h"

#include <QStringList>
#include <QUuid>

namespace torva::test {

inline QString new_uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

inline CustomerDraft customer_draft(const QString &name, const QString &email = QString(), bool member = false,
                                    const QString &phone = QString())
{
    CustomerDraft d;
    d.name = name;
    if (!email.isEmpty())
        d.email = email;
    if (!phone.isEmpty())
        d.phone = phone;
    d.member = member;
    return d;
}

inline CreditAdjustment adjustment(const QString &customer_id, double amount,
                                   const QString &reason = QStringLiteral("goodwill"))
{
    CreditAdjustment a;
    a.entry_id = new_uuid();
    a.customer_id = customer_id;
    a.amount = amount;
    a.reason = reason;
    a.device_name = QStringLiteral("counter-1");
    return a;
}

// Every entry of a customer's ledger, newest first.
inline QList<LedgerEntry> whole_ledger(InventoryBackend &b, const QString &customer_id)
{
    QList<LedgerEntry> all;
    // Pages are numbered from 1 with up to 200 entries each: a total of 450 ends on page 3 (200,
    // 400, 450). An empty page also ends the loop, so a total that is never reached cannot spin
    // forever.
    for (int page = 1;; ++page) {
        const LedgerPage p = b.customer_ledger(customer_id, page, 200);
        all += p.items;
        if (p.items.isEmpty() || all.size() >= p.total)
            return all;
    }
}

inline double ledger_sum(const QList<LedgerEntry> &entries)
{
    double sum = 0.0;
    for (const LedgerEntry &e : entries)
        sum += e.amount;
    // Rounded to two decimals with round_half_even so that floating-point error gathered while
    // adding doubles does not leak into comparisons.
    return round_half_even(sum, 2);
}

// "trade_in +7.00 = 7.00", newest first: what a ledger says, to compare whole.
inline QStringList ledger_text(const QList<LedgerEntry> &entries)
{
    QStringList out;
    for (const LedgerEntry &e : entries)
        out << QStringLiteral("%1 %2%3 = %4")
                   .arg(e.kind, e.amount >= 0 ? QStringLiteral("+") : QString(), two_decimals(e.amount),
                        two_decimals(e.balance_after));
    return out;
}

} // namespace torva::test
