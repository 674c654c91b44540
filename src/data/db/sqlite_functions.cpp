/*
 * Adds torva_fold to an SQLite connection: an SQL function of one argument that returns its text
 * case-folded by Qt's Unicode rules, or NULL for a NULL argument.
 */
#include "data/db/sqlite_functions.h"

#include <QByteArray>
#include <QString>

#include <sqlite3.h>

namespace torva {

namespace {

void fold(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    // A wrong argument count or a NULL argument gives NULL, so folding a NULL column keeps it
    // NULL.
    if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    // The byte count is read after sqlite3_value_text, so it is the length of the UTF-8 form just
    // obtained.
    const int size = sqlite3_value_bytes(argv[0]);
    const QByteArray folded = QString::fromUtf8(text, size).toCaseFolded().toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the result, because folded is destroyed when this
    // function returns.
    sqlite3_result_text(ctx, folded.constData(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

} // namespace

bool register_sqlite_functions(sqlite3 *db)
{
    // SQLITE_DETERMINISTIC declares that equal input always gives equal output, which lets SQLite
    // use the function in index expressions and factor repeated calls.
    return sqlite3_create_function_v2(db, "torva_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fold, nullptr,
                                      nullptr, nullptr) == SQLITE_OK;
}

} // namespace torva
