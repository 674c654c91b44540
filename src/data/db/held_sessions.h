#pragma once

#include "core/records.h"

#include <QList>
#include <optional>

namespace torva {

class Database;

// Parked buy/sell lists. None of these commits: the calling flow owns the
// transaction.

// Writes the hold (created_at / updated_at now when absent) and then its
// lines in list order; fills the ids and each line's held_session_id.
void insert_held_session(Database &db, HeldSession &hold);

// Every hold without its lines, most recently updated first.
QList<HeldSession> list_held_sessions(Database &db);

// One hold with its lines in the order they were written; nullopt when gone.
std::optional<HeldSession> get_held_session(Database &db, qint64 id);

// Deletes the hold's lines and then the hold; false when there was no such
// hold. The lines go explicitly because SQLite does not enforce the cascade.
bool delete_held_session(Database &db, qint64 id);

} // namespace torva
