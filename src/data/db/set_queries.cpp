/*
 * Builds the sets overview in two queries. The first reads every set in display order and records
 * each set_id's position in a hash. The second computes a count and a worth for each set over
 * stocked cards in one grouped pass, and the hash places each result into its row. A set with no
 * stocked cards keeps the owned and worth values of a fresh SetSummary.
 */
#include "data/db/set_queries.h"

#include "data/db/card_repository.h"
#include "data/db/database.h"

#include <QHash>

namespace torva {

QList<SetSummary> load_sets_overview(Database &db)
{
    // Byte order for the tie-break on both back ends, so the lists agree.
    const QString set_id_order = db.is_postgres() ? QStringLiteral("set_id COLLATE \"C\"") : QStringLiteral("set_id");
    QSqlQuery sets = db.exec(QStringLiteral("SELECT %1 FROM sets ORDER BY release_date DESC, %2")
                                 .arg(set_columns(), set_id_order));
    QList<SetSummary> out;
    // Maps set_id to the row's index in out. The indexes stay valid because out only grows while
    // the hash is filled.
    QHash<QString, qsizetype> index;
    while (sets.next()) {
        SetSummary row;
        row.set = read_set(sets);
        index.insert(row.set.set_id, out.size());
        out.append(row);
    }

    // One pass over the stocked cards instead of a query per set.
    QSqlQuery figures = db.exec(QStringLiteral(
        "SELECT set_id, COUNT(*), SUM(COALESCE(current_value, 0) * quantity) FROM cards "
        "WHERE quantity > ? AND set_id IS NOT NULL GROUP BY set_id"),
                                {0});
    // Only cards with quantity above 0 and a non-null set_id are counted, so graded and variant
    // stock never add to these figures.
    while (figures.next()) {
        const auto it = index.constFind(figures.value(0).toString());
        // A card whose set_id names no stored set is skipped.
        if (it == index.constEnd())
            continue;
        SetSummary &row = out[*it];
        // worth sums current_value times quantity, with a missing value counted as 0. For example,
        // 2 × 1.50 plus 1 × 4.00 gives 7.00.
        row.owned = figures.value(1).toInt();
        row.worth = figures.value(2).toDouble();
    }
    return out;
}

qint64 count_cards_in_set(Database &db, const QString &set_id)
{
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM cards WHERE set_id = ?"), {set_id}).toLongLong();
}

} // namespace torva
