#pragma once

#include <QStringList>

#include <functional>

namespace torva {

class Database;
class DatabaseError;

// The program's tables, in creation order.
QStringList table_names();

// Creates every missing table with its constraints and indexes; existing
// tables are left as they are. Holds the schema lock while it works. Commits.
void init_db(Database &db);

// Schema creation by several programs at once (server instances starting
// together, a counter beside them): on PostgreSQL one advisory lock with a
// fixed key, held by the session from construction to destruction, so one
// creates while the others wait and then find the tables there. Nests.
// Nothing on SQLite, where the first DDL statement takes the write lock.
class SchemaLock {
public:
    explicit SchemaLock(Database &db);
    ~SchemaLock();
    SchemaLock(const SchemaLock &) = delete;
    SchemaLock &operator=(const SchemaLock &) = delete;

private:
    Database &m_db;
};

// Whether a table or index of that name exists (on PostgreSQL: on the
// session's search path).
bool relation_exists(Database &db, const QString &name);
bool relations_exist(Database &db, const QStringList &names);
// Whether `table` has `column`; adds it with its definition when not (DDL
// only when missing, as below).
bool column_exists(Database &db, const QString &table, const QString &column);
void add_column_if_missing(Database &db, const QString &table, const QString &column, const QString &definition);
// Runs one "CREATE TABLE IF NOT EXISTS name ..." or "CREATE [UNIQUE] INDEX
// IF NOT EXISTS name ..." only when `name` is missing: DDL on a table that is
// there still locks it on PostgreSQL (waiting on, or deadlocking with, deals
// in flight) and logs an "already exists, skipping" notice.
void create_if_missing(Database &db, const QString &ddl);
// Runs `create` (statements of one creation) and commits; when another
// program that took no lock made the same table meanwhile, rolls back and
// runs it again, which then finds that twin and skips it.
void create_tolerating_twins(Database &db, const std::function<void()> &create);
// True for the errors of a table or index made twice at once.
bool is_twin_creation_error(const DatabaseError &error);

// Makes the deal counter's one row when it is missing (before the first
// deal), numbering on after the highest stored deal. Does not commit.
void ensure_deal_counter(Database &db);

// The indexes card pages walk; a big import drops and rebuilds them.
QStringList card_list_index_names();
// Creates the missing ones, without committing.
void create_card_list_indexes(Database &db);

} // namespace torva
