#pragma once

#include "data/db/models.h"

#include <QList>
#include <QString>

namespace torva {

class Database;

// A set with the shop's stock figures for it.
struct SetSummary {
    Set set;
    int owned = 0;      // cards of the set with base stock above 0
    double worth = 0.0; // sum of current value x base stock over those cards
};

// The set's card count as printed on the tile: total, else total_printed, else 0.
int set_size(const Set &set);

// Every set, newest release first (undated sets where the back end sorts
// NULL, then by set_id), with its figures. Two queries whatever the number
// of sets; graded and variant stock do not count. Leaves the read open.
QList<SetSummary> load_sets_overview(Database &db);

// Cards whose set_id is exactly `set_id`.
qint64 count_cards_in_set(Database &db, const QString &set_id);

} // namespace torva
