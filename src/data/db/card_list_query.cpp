#include "data/db/card_list_query.h"

#include "data/db/card_order_sql.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace torva {

namespace {

struct WhereClause {
    QString sql;
    QVariantList binds;
};

// LIKE patterns: the user's text is bound, and % and _ inside it keep their
// pattern meaning. "\" is the escape character nowhere, so nothing else changes.
QString like_pattern(const QString &term)
{
    return QLatin1Char('%') + term + QLatin1Char('%');
}

bool is_ascii(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() > 0x7f)
            return false;
    return true;
}

WhereClause build_where(Database &db, const CardListFilter &f)
{
    QStringList parts;
    QVariantList binds;

    if (f.in_stock_only) {
        // IN over the (small) sets of stocked ids lets the planner use the
        // quantity index instead of probing every card.
        parts << QStringLiteral("(c.quantity > 0"
                                " OR c.id IN (SELECT p.card_id FROM card_psa p WHERE p.quantity > 0)"
                                " OR c.id IN (SELECT v.card_id FROM card_variants v WHERE v.quantity > 0))");
    }

    // Game classification by the set identifier. Underscores are literal:
    // compare prefixes and endings with substr instead of LIKE. Cards without
    // a set identifier count as Pokemon (EN), so a hand-added card stays visible.
    const QString sid = QStringLiteral("COALESCE(c.set_id, '')");
    const QString op = QStringLiteral("substr(%1, 1, 3) = 'op_'").arg(sid);
    const QString mtg = QStringLiteral("substr(%1, 1, 4) = 'mtg_'").arg(sid);
    const QString rb = QStringLiteral("substr(%1, 1, 3) = 'rb_'").arg(sid);
    const QString no_prefix = QStringLiteral("NOT (%1 OR %2 OR %3)").arg(op, mtg, rb);
    const QString tail = QStringLiteral("substr(%1, length(%1) - 2, 3)").arg(sid);
    const QString other_end = QStringLiteral("(length(%1) >= 3 AND %2 IN ('_ja', '_jp', '_ch', '_ca'))").arg(sid, tail);
    QStringList games;
    if (f.show_one_piece)
        games << op;
    if (f.show_mtg)
        games << mtg;
    if (f.show_riftbound)
        games << rb;
    if (f.show_pokemon_other)
        games << QStringLiteral("(%1 AND %2)").arg(no_prefix, other_end);
    if (f.show_pokemon_en)
        games << QStringLiteral("(%1 AND NOT %2)").arg(no_prefix, other_end);
    // The five games cover every card, so with all of them on there is nothing to test.
    const bool all_games =
        f.show_one_piece && f.show_mtg && f.show_riftbound && f.show_pokemon_other && f.show_pokemon_en;
    if (games.isEmpty())
        parts << QStringLiteral("1 = 0");
    else if (!all_games)
        parts << QLatin1Char('(') + games.join(QStringLiteral(" OR ")) + QLatin1Char(')');

    const QString name = f.name_term.trimmed();
    if (!name.isEmpty()) {
        parts << ci_like(db, QStringLiteral("c.name"), name);
        binds << ci_pattern(db, name);
    }
    const QString set = f.set_term.trimmed();
    if (!set.isEmpty()) {
        if (set.contains(QLatin1Char('?'))) {
            QString code = set;
            code.remove(QLatin1Char('?'));
            parts << ci_like(db, QStringLiteral("c.set_id"), code);
            binds << ci_pattern(db, code);
        } else {
            parts << ci_like(db, QStringLiteral("s.set_name"), set);
            binds << ci_pattern(db, set);
        }
    }
    const QString number = f.number_term.trimmed();
    if (!number.isEmpty()) {
        parts << ci_like(db, QStringLiteral("c.card_number"), number);
        binds << ci_pattern(db, number);
    }
    if (parts.isEmpty())
        parts << QStringLiteral("1 = 1");
    return {parts.join(QStringLiteral(" AND ")), binds};
}

// Every order ends with the id, so it is total and can be read backwards.
// `unindexed`: SQLite may not walk an index for the order (a unary plus
// hides the first term from the planner), so it reads the matches and sorts them.
QString order_by(Database &db, const CardListFilter &f, bool reversed, bool unindexed)
{
    const bool pg = db.is_postgres();
    const QString c = QStringLiteral("c.");
    const QString name = sql_name(pg, c);
    const QString id = sql_id(pg, c);
    QList<std::pair<QString, bool>> terms; // expression, descending
    if (f.sort_mode == QLatin1String("card_number")) {
        terms = {{sql_numeric_card_number(pg, c), false}, {name, false}, {id, false}};
    } else if (f.sort_mode == QLatin1String("price_desc")) {
        terms = {{sql_price_order(c), true}, {name, false}, {id, false}};
    } else {
        const bool searching = !f.name_term.trimmed().isEmpty() || !f.set_term.trimmed().isEmpty()
            || !f.number_term.trimmed().isEmpty();
        if (searching)
            terms = {{name, false}, {sql_numeric_card_number(pg, c), false}, {id, false}};
        else
            terms = {{name, false}, {id, false}};
    }
    if (unindexed && !pg)
        terms.first().first.prepend(QLatin1Char('+'));
    QStringList out;
    for (const auto &[expression, descending] : terms)
        out << (descending != reversed ? expression + QStringLiteral(" DESC") : expression);
    return out.join(QStringLiteral(", "));
}

} // namespace

SqlStatement count_statement(Database &db, const CardListFilter &filter)
{
    const WhereClause w = build_where(db, filter);
    // Only a set-name term reads the sets; without it the join only slows the count.
    const bool needs_sets = !filter.set_term.trimmed().isEmpty() && !filter.set_term.contains(QLatin1Char('?'));
    const QString from = needs_sets ? QStringLiteral("cards c LEFT JOIN sets s ON s.set_id = c.set_id")
                                    : QStringLiteral("cards c");
    return {QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(from, w.sql), w.binds};
}

SqlStatement page_statement(Database &db, const CardListFilter &filter, qint64 offset, int limit, bool reversed,
                            bool every_match)
{
    const WhereClause w = build_where(db, filter);
    QVariantList binds = w.binds;
    binds << limit << offset;
    return {QStringLiteral("SELECT %1, %2 FROM cards c LEFT JOIN sets s ON s.set_id = c.set_id "
                           "WHERE %3 ORDER BY %4 LIMIT ? OFFSET ?")
                .arg(card_columns(QStringLiteral("c")), set_columns(QStringLiteral("s")), w.sql,
                     order_by(db, filter, reversed, every_match)),
            binds};
}

qint64 count_matching_cards(Database &db, const CardListFilter &filter)
{
    const SqlStatement st = count_statement(db, filter);
    return db.scalar(st.sql, st.binds).toLongLong();
}

QList<Card> fetch_card_page(Database &db, const CardListFilter &filter, qint64 offset, int limit,
                            std::optional<qint64> matching)
{
    // OFFSET walks past every row it skips, so a page in the back half is
    // read from the end instead: the last page costs what the first does.
    const bool from_end = matching && offset > *matching / 2;
    qint64 skip = offset;
    int take = limit;
    if (from_end) {
        const qint64 left = *matching - offset;
        if (left <= 0)
            return {};
        take = static_cast<int>(std::min<qint64>(limit, left));
        skip = std::max<qint64>(0, left - limit);
    }
    // A page that holds every match gains nothing from walking the order's
    // index: that visits the whole table in index order when the filter is
    // narrow (a whole set), where one scan and a sort of the matches is cheap.
    const bool every_match = matching && *matching > 0 && skip + take >= *matching;
    const SqlStatement st = page_statement(db, filter, skip, take, from_end, every_match);
    QSqlQuery q = db.exec(st.sql, st.binds);
    QList<Card> out;
    while (q.next()) {
        Card card = read_card(q, 0);
        if (!q.value(18).isNull())
            card.set = read_set(q, 18);
        out.append(std::move(card));
    }
    if (from_end)
        std::reverse(out.begin(), out.end());
    return out;
}

QList<SqlStatement> stock_statements(Database &db, const QStringList &card_ids)
{
    QString ids;
    QVariantList binds;
    if (db.is_postgres()) {
        ids = QStringList(card_ids.size(), QStringLiteral("?")).join(QStringLiteral(", "));
        binds.reserve(card_ids.size());
        for (const QString &id : card_ids)
            binds << id;
    } else {
        // One bound array: Qt names each "?" for SQLite, whose lookup of
        // thousands of names costs more than the query itself.
        ids = QStringLiteral("SELECT value FROM json_each(?)");
        binds << QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(card_ids)).toJson(QJsonDocument::Compact));
    }
    return {{QStringLiteral("SELECT card_id, SUM(COALESCE(quantity, 0)) FROM card_psa "
                            "WHERE card_id IN (%1) GROUP BY card_id")
                 .arg(ids),
             binds},
            {QStringLiteral("SELECT card_id, name, SUM(COALESCE(quantity, 0)) FROM card_variants "
                            "WHERE card_id IN (%1) GROUP BY card_id, name")
                 .arg(ids),
             binds}};
}

QHash<QString, CardStockBreakdown> bulk_inventory_breakdown(Database &db, const QStringList &card_ids)
{
    QHash<QString, CardStockBreakdown> out;
    if (card_ids.isEmpty())
        return out;
    const QList<SqlStatement> st = stock_statements(db, card_ids);
    QSqlQuery psa = db.exec(st[0].sql, st[0].binds);
    while (psa.next())
        out[psa.value(0).toString()].graded = psa.value(1).toInt();
    QSqlQuery var = db.exec(st[1].sql, st[1].binds);
    while (var.next()) {
        CardStockBreakdown &b = out[var.value(0).toString()];
        const int qty = var.value(2).toInt();
        b.variant += qty;
        if (var.value(1).toString() == ON_HOLD_VARIANT)
            b.on_hold += qty;
    }
    return out;
}

// A case-insensitive "contains" test of `column` against the user's `term`.
// PostgreSQL's ILIKE folds every script (ESCAPE '' because its LIKE treats
// "\" as an escape character by default). SQLite's LIKE folds A-Z only,
// which is all an ASCII term needs; any other term is compared case-folded
// on both sides (the fold costs a function call per row, so only then).
QString ci_like(Database &db, const QString &column, const QString &term)
{
    if (db.is_postgres())
        return column + QStringLiteral(" ILIKE ? ESCAPE ''");
    if (is_ascii(term))
        return column + QStringLiteral(" LIKE ?");
    return QStringLiteral("torva_fold(%1) LIKE ?").arg(column);
}

// The bound pattern for ci_like.
QString ci_pattern(Database &db, const QString &term)
{
    return like_pattern(db.is_postgres() || is_ascii(term) ? term : term.toCaseFolded());
}

} // namespace torva
