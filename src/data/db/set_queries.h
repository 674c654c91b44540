#pragma once

#include "core/records.h"

#include <QList>
#include <QString>

namespace torva {

class Database;


// Every set, newest release first (undated sets where the back end sorts
// NULL, then by set_id), with its figures. Two queries whatever the number
// of sets; graded and variant stock do not count. Leaves the read open.
QList<SetSummary> load_sets_overview(Database &db);

// Cards whose set_id is exactly `set_id`.
qint64 count_cards_in_set(Database &db, const QString &set_id);

} // namespace torva
