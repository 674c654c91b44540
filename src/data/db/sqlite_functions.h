#pragma once

struct sqlite3;

namespace torva {

// SQL functions the program's queries use on SQLite:
//   torva_fold(text) – the text case-folded for every script, not only ASCII
//   (SQLite's own LIKE and lower() fold A–Z alone).
// Returns false when they could not be added.
bool register_sqlite_functions(sqlite3 *db);

} // namespace torva
