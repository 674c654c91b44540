/*
 * Reads and writes cards, sets, graded entries, variants and price history through Database, on
 * both SQLite and PostgreSQL. kCardColumns and kSetColumns fix the order that card_columns and
 * set_columns emit and that read_card, read_set and card_values use by position, so the SELECT
 * text, the readers and the bound values must change together. Inserts fill missing uuids and
 * timestamps into the caller's records and store generated ids back into them. Bulk inserts take a
 * different path per back end: one reused single-row statement on SQLite, 500-row statements on
 * PostgreSQL.
 */
#include "data/db/card_repository.h"

#include "data/db/database.h"
#include "data/db/schema.h"
#include "data/db/sql_values.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QSqlError>
#include <QUuid>

#include <algorithm>

namespace torva {

namespace {

// Eighteen columns: read_card reads them at offsets 0 to 17 and card_values binds them in this
// order, so set columns selected after them start at offset 18, where fetch_card_page reads the
// set.
const QStringList kCardColumns = {
    QStringLiteral("id"),           QStringLiteral("uuid"),           QStringLiteral("name"),
    QStringLiteral("set_id"),       QStringLiteral("card_number"),    QStringLiteral("condition"),
    QStringLiteral("edition"),      QStringLiteral("quantity"),       QStringLiteral("purchase_price"),
    QStringLiteral("current_value"), QStringLiteral("sticker_price"), QStringLiteral("location"),
    QStringLiteral("rarity"),       QStringLiteral("image_small_url"), QStringLiteral("image_large_url"),
    QStringLiteral("notes"),        QStringLiteral("created_at"),     QStringLiteral("updated_at")};

// Nine columns, in the order read_set reads them.
const QStringList kSetColumns = {QStringLiteral("id"),           QStringLiteral("set_id"),
                                 QStringLiteral("set_name"),     QStringLiteral("series"),
                                 QStringLiteral("release_date"), QStringLiteral("total"),
                                 QStringLiteral("total_printed"), QStringLiteral("logo_url"),
                                 QStringLiteral("symbol_url")};

// An empty alias gives bare names for INSERT and UPDATE; alias "c" turns name into c.name.
QString prefixed(const QStringList &cols, const QString &alias)
{
    if (alias.isEmpty())
        return cols.join(QStringLiteral(", "));
    QStringList out;
    for (const QString &c : cols)
        out.append(alias + QLatin1Char('.') + c);
    return out.join(QStringLiteral(", "));
}

// placeholders(3) gives "?, ?, ?".
QString placeholders(qsizetype n)
{
    QStringList marks(n, QStringLiteral("?"));
    return marks.join(QStringLiteral(", "));
}

} // namespace

// PostgreSQL reports the new id through RETURNING and SQLite through the query's lastInsertId;
// `what` only names the table in the error when no row comes back.
qint64 insert_returning_id(Database &db, const QString &sql, const QVariantList &binds, const QString &what)
{
    if (db.is_postgres()) {
        QSqlQuery q = db.exec(sql + QStringLiteral(" RETURNING id"), binds);
        if (!q.next())
            throw DatabaseError(QStringLiteral("no id returned for ") + what);
        return q.value(0).toLongLong();
    }
    return db.exec(sql, binds).lastInsertId().toLongLong();
}

// A missing optional binds a null QVariant that still carries the value's type rather than an
// untyped invalid one.
QVariant opt_value(const std::optional<QString> &v)
{
    return v ? QVariant(*v) : QVariant(QMetaType(QMetaType::QString));
}
QVariant opt_value(const std::optional<int> &v)
{
    return v ? QVariant(*v) : QVariant(QMetaType(QMetaType::Int));
}
QVariant opt_value(const std::optional<qint64> &v)
{
    return v ? QVariant(*v) : QVariant(QMetaType(QMetaType::LongLong));
}
QVariant opt_value(const std::optional<double> &v)
{
    return v ? QVariant(*v) : QVariant(QMetaType(QMetaType::Double));
}

QString card_columns(const QString &alias) { return prefixed(kCardColumns, alias); }
QString set_columns(const QString &alias) { return prefixed(kSetColumns, alias); }

// `f` is the column where the card's eighteen columns start, so one row can also carry the set's
// columns after them.
Card read_card(const QSqlQuery &q, int f)
{
    Card c;
    c.id = q.value(f + 0).toString();
    c.uuid = q.value(f + 1).toString();
    c.name = q.value(f + 2).toString();
    c.set_id = opt_string(q.value(f + 3));
    c.card_number = opt_string(q.value(f + 4));
    c.condition = opt_string(q.value(f + 5));
    c.edition = opt_string(q.value(f + 6));
    c.quantity = opt_int(q.value(f + 7));
    c.purchase_price = opt_double(q.value(f + 8));
    c.current_value = opt_double(q.value(f + 9));
    c.sticker_price = opt_double(q.value(f + 10));
    c.location = opt_string(q.value(f + 11));
    c.rarity = opt_string(q.value(f + 12));
    c.image_small_url = opt_string(q.value(f + 13));
    c.image_large_url = opt_string(q.value(f + 14));
    c.notes = opt_string(q.value(f + 15));
    c.created_at = Database::read_timestamp(q.value(f + 16));
    c.updated_at = Database::read_timestamp(q.value(f + 17));
    return c;
}

Set read_set(const QSqlQuery &q, int f)
{
    Set s;
    s.id = opt_int64(q.value(f + 0));
    s.set_id = q.value(f + 1).toString();
    s.set_name = q.value(f + 2).toString();
    s.series = opt_string(q.value(f + 3));
    s.release_date = Database::read_date(q.value(f + 4));
    s.total = opt_int(q.value(f + 5));
    s.total_printed = opt_int(q.value(f + 6));
    s.logo_url = opt_string(q.value(f + 7));
    s.symbol_url = opt_string(q.value(f + 8));
    return s;
}

CardPSA read_psa(const QSqlQuery &q, int f)
{
    CardPSA p;
    p.id = opt_int64(q.value(f + 0));
    p.card_id = q.value(f + 1).toString();
    p.grade = q.value(f + 2).toInt();
    p.quantity = opt_int(q.value(f + 3));
    p.current_price = opt_double(q.value(f + 4));
    p.sticker_price = opt_double(q.value(f + 5));
    return p;
}

CardVariant read_variant(const QSqlQuery &q, int f)
{
    CardVariant v;
    v.id = opt_int64(q.value(f + 0));
    v.card_id = q.value(f + 1).toString();
    v.name = q.value(f + 2).toString();
    v.quantity = opt_int(q.value(f + 3));
    v.current_price = opt_double(q.value(f + 4));
    v.sticker_price = opt_double(q.value(f + 5));
    return v;
}

namespace {

// Values follow kCardColumns exactly; update_card relies on id being first when it drops it.
QVariantList card_values(const Database &db, const Card &c)
{
    return {c.id,
            c.uuid,
            c.name,
            opt_value(c.set_id),
            opt_value(c.card_number),
            opt_value(c.condition),
            opt_value(c.edition),
            opt_value(c.quantity),
            opt_value(c.purchase_price),
            opt_value(c.current_value),
            opt_value(c.sticker_price),
            opt_value(c.location),
            opt_value(c.rarity),
            opt_value(c.image_small_url),
            opt_value(c.image_large_url),
            opt_value(c.notes),
            db.timestamp_value(c.created_at),
            db.timestamp_value(c.updated_at)};
}

} // namespace

// Fills a missing uuid and timestamps on the caller's card, so after return the record holds what
// was stored.
void insert_card(Database &db, Card &card)
{
    if (card.uuid.isEmpty())
        card.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QDateTime now = Database::now_utc();
    if (!card.created_at)
        card.created_at = now;
    if (!card.updated_at)
        card.updated_at = now;
    db.exec(QStringLiteral("INSERT INTO cards (%1) VALUES (%2)")
                .arg(card_columns(), placeholders(kCardColumns.size())),
            card_values(db, card));
}

void insert_cards(Database &db, QList<Card> &cards, const std::function<void(qsizetype written)> &written)
{
    if (cards.isEmpty())
        return;
    // All cards of one call share this `now` for missing timestamps.
    const QDateTime now = Database::now_utc();
    for (Card &card : cards) {
        if (card.uuid.isEmpty())
            card.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (!card.created_at)
            card.created_at = now;
        if (!card.updated_at)
            card.updated_at = now;
    }
    // One row's marks: eighteen "?" inside parentheses.
    const QString row_marks = QLatin1Char('(') + placeholders(kCardColumns.size()) + QLatin1Char(')');
    if (db.is_sqlite()) {
        // One single-row statement, prepared once and run per card. Qt's
        // SQLite driver turns every "?" into a named parameter, and naming
        // costs grow with the square of a statement's parameter count: a
        // 500-row statement took half a second. Without round trips to pay
        // for, one row per run is the fastest.
        //
        // Keeping the card indexes up to date for many rows overflows SQLite's
        // default 2 MB page cache, and every spilled page is written to the
        // file and read back; a larger cache for the insert avoids that.
        const qint64 cache_size = db.scalar(QStringLiteral("PRAGMA cache_size")).toLongLong();
        // A negative cache_size counts KiB, so -65536 asks for 64 MiB; the scope guard puts back
        // the value read just before on every exit, a throw included.
        db.exec(QStringLiteral("PRAGMA cache_size = -65536"));
        const auto restore_cache = qScopeGuard([&db, cache_size] {
            try {
                db.exec(QStringLiteral("PRAGMA cache_size = %1").arg(cache_size));
            } catch (const DatabaseError &) {
                // Only a performance setting; the insert's own outcome matters.
            }
        });
        // Many rows into a table no bigger: the list indexes are cheaper built
        // once afterwards than kept up to date row by row. DDL is part of the
        // transaction in SQLite, so a failed import keeps its indexes.
        constexpr qsizetype kRebuildFrom = 5000;
        // The count is taken before the insert and both tests must hold: 6000 cards into a table
        // of 4000 rebuild the indexes, 6000 into 7000 keep them.
        const bool rebuild = cards.size() >= kRebuildFrom &&
                             cards.size() >= db.scalar(QStringLiteral("SELECT COUNT(*) FROM cards")).toLongLong();
        if (rebuild)
            for (const QString &index : card_list_index_names())
                db.exec(QStringLiteral("DROP INDEX IF EXISTS %1").arg(index));
        // The first card's values prepare and run the statement; the loop then rebinds the same
        // query by position from card 1 on, so card 0 is inserted once, and the empty-list return
        // above keeps constFirst valid.
        QSqlQuery q = db.exec(QStringLiteral("INSERT INTO cards (%1) VALUES %2").arg(card_columns(), row_marks),
                              card_values(db, cards.constFirst()));
        // Often enough for a moving bar, seldom enough to cost nothing.
        constexpr qsizetype kTellEvery = 500;
        for (qsizetype i = 1; i < cards.size(); ++i) {
            // i counts cards already written, so with 1200 cards the callback sees 500, 1000 and
            // then 1200 after the loop.
            if (written && i % kTellEvery == 0)
                written(i);
            const QVariantList values = card_values(db, cards.at(i));
            for (qsizetype v = 0; v < values.size(); ++v)
                q.bindValue(static_cast<int>(v), values.at(v));
            // A failed row throws with the driver's text and native code, leaving later cards
            // unwritten; an empty text is replaced so the message is never blank.
            if (!q.exec()) {
                const QSqlError error = q.lastError();
                const QString text = error.text().trimmed();
                throw DatabaseError(text.isEmpty() ? QStringLiteral("statement failed") : text,
                                    error.nativeErrorCode());
            }
        }
        if (written)
            written(cards.size());
        // create_card_list_indexes brings back the indexes dropped above, only once every row is
        // in.
        if (rebuild)
            create_card_list_indexes(db);
        return;
    }
    // Many rows per statement: one round trip and one prepared statement per
    // chunk instead of per card. 500 rows bind 9000 values, well under the
    // server's limit.
    constexpr qsizetype kChunk = 500;
    // 1200 cards run as rows 0 to 499, 500 to 999 and 1000 to 1199, reporting 500, 1000 and 1200;
    // each statement binds its rows' card_values end to end.
    for (qsizetype start = 0; start < cards.size(); start += kChunk) {
        const qsizetype end = std::min(cards.size(), start + kChunk);
        QVariantList values;
        values.reserve((end - start) * kCardColumns.size());
        QStringList rows;
        for (qsizetype i = start; i < end; ++i) {
            values.append(card_values(db, cards.at(i)));
            rows.append(row_marks);
        }
        db.exec(QStringLiteral("INSERT INTO cards (%1) VALUES %2").arg(card_columns(), rows.join(QStringLiteral(", "))),
                values);
        if (written)
            written(end);
    }
}

// Returns the subset of `ids` that exist in cards; an empty list returns without a query.
QSet<QString> stored_card_ids(Database &db, const QStringList &ids)
{
    QSet<QString> found;
    if (ids.isEmpty())
        return found;
    // One bound JSON array instead of a placeholder per id: any number of
    // ids in one query.
    const QString list = QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(ids)).toJson(QJsonDocument::Compact));
    // PostgreSQL unpacks the array with json_array_elements_text and SQLite with json_each; both
    // receive the same compact JSON text.
    const QString sql = db.is_postgres()
                            ? QStringLiteral("SELECT id FROM cards WHERE id IN "
                                             "(SELECT json_array_elements_text(CAST(? AS json)))")
                            : QStringLiteral("SELECT id FROM cards WHERE id IN (SELECT value FROM json_each(?))");
    QSqlQuery q = db.exec(sql, {list});
    while (q.next())
        found.insert(q.value(0).toString());
    return found;
}

// Sets updated_at on the caller's card before writing, and every column but id is rewritten, so a
// field left empty in the record becomes NULL in the row.
void update_card(Database &db, Card &card)
{
    card.updated_at = Database::now_utc();
    QStringList sets;
    for (qsizetype i = 1; i < kCardColumns.size(); ++i)
        sets.append(kCardColumns[i] + QStringLiteral(" = ?"));
    QVariantList values = card_values(db, card);
    // Dropping the first value (id) lines the remaining 17 values up with the SET list, and the
    // appended id binds the WHERE.
    values.removeFirst();
    values.append(card.id);
    db.exec(QStringLiteral("UPDATE cards SET %1 WHERE id = ?").arg(sets.join(QStringLiteral(", "))), values);
}

void delete_card(Database &db, const QString &card_id)
{
    // Graded and variant rows go first, then the card itself, as three separate statements.
    db.exec(QStringLiteral("DELETE FROM card_psa WHERE card_id = ?"), {card_id});
    db.exec(QStringLiteral("DELETE FROM card_variants WHERE card_id = ?"), {card_id});
    db.exec(QStringLiteral("DELETE FROM cards WHERE id = ?"), {card_id});
}

void insert_set(Database &db, Set &s)
{
    // The generated id is stored back into `s`; insert_psa and insert_variant fill p.id and v.id
    // the same way.
    s.id = insert_returning_id(
        db,
        QStringLiteral("INSERT INTO sets (set_id, set_name, series, release_date, total, total_printed, "
                       "logo_url, symbol_url) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
        {s.set_id, s.set_name, opt_value(s.series), db.date_value(s.release_date), opt_value(s.total),
         opt_value(s.total_printed), opt_value(s.logo_url), opt_value(s.symbol_url)},
        QStringLiteral("sets"));
}

void insert_psa(Database &db, CardPSA &p)
{
    p.id = insert_returning_id(db,
                               QStringLiteral("INSERT INTO card_psa (card_id, grade, quantity, current_price, "
                                              "sticker_price) VALUES (?, ?, ?, ?, ?)"),
                               {p.card_id, p.grade, opt_value(p.quantity), opt_value(p.current_price),
                                opt_value(p.sticker_price)},
                               QStringLiteral("card_psa"));
}

void insert_variant(Database &db, CardVariant &v)
{
    v.id = insert_returning_id(db,
                               QStringLiteral("INSERT INTO card_variants (card_id, name, quantity, current_price, "
                                              "sticker_price) VALUES (?, ?, ?, ?, ?)"),
                               {v.card_id, v.name, opt_value(v.quantity), opt_value(v.current_price),
                                opt_value(v.sticker_price)},
                               QStringLiteral("card_variants"));
}

void insert_price_history(Database &db, CardPriceHistory &r)
{
    // A missing timestamp becomes the current UTC time and is kept in the caller's record.
    if (!r.ts_utc)
        r.ts_utc = Database::now_utc();
    r.id = insert_returning_id(
        db,
        QStringLiteral("INSERT INTO card_price_history (card_id, ts_utc, event_type, line_kind, psa_grade, "
                       "variant_name, unit_sticker_price, unit_current_price, qty_delta, source, note) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        {r.card_id, db.timestamp_value(r.ts_utc), r.event_type, to_string(r.line_kind), opt_value(r.psa_grade),
         opt_value(r.variant_name), opt_value(r.unit_sticker_price), opt_value(r.unit_current_price), r.qty_delta,
         opt_value(r.source), opt_value(r.note)},
        QStringLiteral("card_price_history"));
}

std::optional<Card> get_card(Database &db, const QString &card_id)
{
    QSqlQuery q = db.exec(QStringLiteral("SELECT %1 FROM cards WHERE id = ?").arg(card_columns()), {card_id});
    // No matching row gives nullopt rather than an error.
    if (!q.next())
        return std::nullopt;
    return read_card(q);
}

QList<CardPSA> get_psa_entries(Database &db, const QString &card_id)
{
    QList<CardPSA> out;
    // Graded entries come back sorted by grade; variants below come sorted by id.
    QSqlQuery q = db.exec(QStringLiteral("SELECT id, card_id, grade, quantity, current_price, sticker_price "
                                         "FROM card_psa WHERE card_id = ? ORDER BY grade"),
                          {card_id});
    while (q.next())
        out.append(read_psa(q));
    return out;
}

QList<CardVariant> get_variants(Database &db, const QString &card_id)
{
    QList<CardVariant> out;
    QSqlQuery q = db.exec(QStringLiteral("SELECT id, card_id, name, quantity, current_price, sticker_price "
                                         "FROM card_variants WHERE card_id = ? ORDER BY id"),
                          {card_id});
    while (q.next())
        out.append(read_variant(q));
    return out;
}

qint64 count_cards(Database &db)
{
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM cards")).toLongLong();
}

} // namespace torva
