#pragma once

#include "core/deal_records.h"
#include "core/records.h"
#include "core/session_records.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace torva {

class Database;
struct DealRequest;
struct ResolvedDeal;

// The session log's record of a stored deal or return (local time; a
// return's amounts are negative, so a sale and its void net to zero).
SessionTransaction session_record_of(const JournalDeal &deal);

// Stores a committed deal in the open write transaction of `db`, after its
// stock changes and before their commit, with the next deal number.
JournalDeal journal_deal(Database &db, const DealRequest &request, const ResolvedDeal &deal);

// The deal with its lines by id or by number ("D-004213"); nullopt when unknown.
std::optional<JournalDeal> find_journal_deal(Database &db, const QString &id_or_number);
DealPage search_journal_deals(Database &db, const DealQuery &query);

// Applies a return in one write transaction on `db`, left open for the
// caller to commit: the stock moves back (a returned sale comes into stock
// unless written off; a returned purchase leaves it, refused when it is
// gone), one "return" history row per line, and the return is journalled,
// linked to the deal. Each line's returned quantity is raised under the
// row's lock, so two counters can never return more than was dealt.
// DealRefused for a request that cannot be applied; nothing is written then.
ReturnOutcome journal_return(Database &db, const ReturnRequest &request);

// The returns of a deal, oldest first, with their lines.
QList<JournalDeal> returns_of_deal(Database &db, const QString &deal_id);

} // namespace torva
