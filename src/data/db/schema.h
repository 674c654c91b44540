#pragma once

#include <QStringList>

namespace torva {

class Database;

// The seven tables, in creation order.
QStringList table_names();

// Creates every missing table with its constraints and indexes; existing
// tables are left as they are. Commits.
void init_db(Database &db);

} // namespace torva
