#pragma once

#include <QStringList>

namespace torva {

class Database;

// The seven tables, in creation order.
QStringList table_names();

// Creates every missing table with its constraints and indexes; existing
// tables are left as they are. Commits.
void init_db(Database &db);

// The indexes card pages walk; a big import drops and rebuilds them.
QStringList card_list_index_names();
// Creates them when missing, without committing.
void create_card_list_indexes(Database &db);

} // namespace torva
