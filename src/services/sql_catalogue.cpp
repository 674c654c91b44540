// The catalogue side of SqlInventoryBackend: sets, catalogue sync and the
// bulk card import.

#include "core/config.h"
#include "core/log.h"
#include "data/net/scrydex_client.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "core/bounds.h"
#include "services/sql_backend_internal.h"
#include "services/sql_inventory_backend.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

namespace torva {

namespace {

// True when a row with this set id exists; the query selects a constant, so only whether a value
// comes back matters, not what it is.
bool set_stored(Database &db, const QString &set_id)
{
    return db.scalar(QStringLiteral("SELECT 1 FROM sets WHERE set_id = ?"), {set_id}).isValid();
}

// Same presence test as set_stored, against the cards table by card id.
bool card_stored(Database &db, const QString &card_id)
{
    return db.scalar(QStringLiteral("SELECT 1 FROM cards WHERE id = ?"), {card_id}).isValid();
}

// The set's printed total when it is stored and not 0.
std::optional<int> printed_total_of(Database &db, const QString &set_id)
{
    // A missing set, a stored NULL and a stored 0 all give nullopt here; e.g. total_printed 198
    // gives 198, while 0 gives nullopt as if the total were unknown.
    const QVariant value = db.scalar(QStringLiteral("SELECT total_printed FROM sets WHERE set_id = ?"), {set_id});
    if (value.isNull() || value.toInt() == 0)
        return std::nullopt;
    return value.toInt();
}

// Titles under which a value out of bounds is refused: creating one set, the bulk card import, and
// both catalogue sync applies (sets and cards).
const QString kSetNotSaved = QStringLiteral("Set not saved");
const QString kImportFailed = QStringLiteral("Bulk insert failed");
const QString kSyncNotApplied = QStringLiteral("Catalogue sync not applied");

// Checks the five set texts in order and throws at the first one out of bounds. `field` prefixes
// each field name: empty for a single set, 'sets[i].' in a sync batch. `which` prefixes the
// message. Absent series and addresses are skipped, while the id and name are always checked.
void check_set_texts(const BoundsCheck &check, const QString &field, const QString &which, const QString &set_id,
                     const QString &name, const std::optional<QString> &series, const std::optional<QString> &logo_url,
                     const std::optional<QString> &symbol_url)
{
    check.text(field + QStringLiteral("set_id"), which + QStringLiteral("The set id"), set_id, bounds::kMaxIdChars);
    check.text(field + QStringLiteral("set_name"), which + QStringLiteral("The set name"), name, bounds::kMaxNameChars);
    check.text(field + QStringLiteral("series"), which + QStringLiteral("The series"), series, bounds::kMaxNameChars);
    check.text(field + QStringLiteral("logo_url"), which + QStringLiteral("The logo address"), logo_url,
               bounds::kMaxUrlChars);
    check.text(field + QStringLiteral("symbol_url"), which + QStringLiteral("The symbol address"), symbol_url,
               bounds::kMaxUrlChars);
}

// An absent text always fits; a present one fits at up to max_chars QString units, the same
// measure QString::size gives.
bool fits(const std::optional<QString> &text, int max_chars)
{
    return !text || text->size() <= max_chars;
}

// Reuses bounds::price_problem with an empty label, since only whether a problem exists matters
// here; an absent price passes.
bool fits_price(const std::optional<double> &price)
{
    return !price || bounds::price_problem(QString(), *price).isEmpty();
}

// The common case of a big import, without building a text per row.
bool import_row_in_bounds(const ImportCardRow &row)
{
    using namespace bounds;
    // The same limits check_import_row applies, as plain comparisons that build no strings. When
    // this returns false, check_import_row runs the labelled checks, which throw for the first
    // failing field in their order. Quantity must lie in 0..kMaxCopies.
    return row.id.size() <= kMaxIdChars && row.name.size() <= kMaxNameChars && row.set_id.size() <= kMaxIdChars &&
           fits(row.uuid, kMaxUuidChars) && fits(row.card_number, kMaxLabelChars) &&
           fits(row.condition, kMaxLabelChars) && fits(row.edition, kMaxLabelChars) &&
           fits(row.location, kMaxLabelChars) && fits(row.rarity, kMaxLabelChars) &&
           fits(row.image_small_url, kMaxUrlChars) && fits(row.image_large_url, kMaxUrlChars) &&
           fits(row.notes, kMaxNoteChars) && row.quantity >= 0 && row.quantity <= kMaxCopies &&
           fits_price(row.purchase_price) && fits_price(row.current_value) && fits_price(row.sticker_price);
}

// One import row, named in the refusal by its place and its id.
void check_import_row(const BoundsCheck &check, const ImportCardRow &row, qsizetype index)
{
    // Fast path: a row inside every bound returns before any label or field name is formatted.
    if (import_row_in_bounds(row))
        return;
    const QString field = QStringLiteral("cards[%1].").arg(index);
    // The row's own record number when positive, else its 1-based place; e.g. index 4 with record
    // 0 gives 'Row 5', and record 12 gives 'Row 12' whatever its index.
    const int number = row.record > 0 ? row.record : static_cast<int>(index) + 1;
    // The id is cut to kMaxIdChars so an overlong id does not make the message that refuses it
    // overlong too.
    const QString which = QStringLiteral("Row %1 (card '%2'): ").arg(number).arg(row.id.left(bounds::kMaxIdChars));
    // Prefixes the field name and the message for one text column. A plain QString converts to a
    // present optional, so required columns such as id and name go through the same check.
    const auto text = [&](const char *column, const QString &what, const std::optional<QString> &value, int most) {
        check.text(field + QLatin1String(column), which + what, value, most);
    };
    text("id", QStringLiteral("the id"), row.id, bounds::kMaxIdChars);
    text("name", QStringLiteral("the name"), row.name, bounds::kMaxNameChars);
    text("set_id", QStringLiteral("the set id"), row.set_id, bounds::kMaxIdChars);
    text("uuid", QStringLiteral("the uuid"), row.uuid, bounds::kMaxUuidChars);
    text("card_number", QStringLiteral("the card number"), row.card_number, bounds::kMaxLabelChars);
    text("condition", QStringLiteral("the condition"), row.condition, bounds::kMaxLabelChars);
    text("edition", QStringLiteral("the edition"), row.edition, bounds::kMaxLabelChars);
    text("location", QStringLiteral("the location"), row.location, bounds::kMaxLabelChars);
    text("rarity", QStringLiteral("the rarity"), row.rarity, bounds::kMaxLabelChars);
    text("image_small_url", QStringLiteral("the small picture address"), row.image_small_url, bounds::kMaxUrlChars);
    text("image_large_url", QStringLiteral("the large picture address"), row.image_large_url, bounds::kMaxUrlChars);
    text("notes", QStringLiteral("the notes"), row.notes, bounds::kMaxNoteChars);
    // Copies and prices go through the same BoundsCheck after the texts, so the first failure in
    // this order is the one reported.
    check.copies(field + QStringLiteral("quantity"), which + QStringLiteral("the quantity"), row.quantity);
    check.price(field + QStringLiteral("purchase_price"), which + QStringLiteral("the purchase price"),
                row.purchase_price);
    check.price(field + QStringLiteral("current_value"), which + QStringLiteral("the current price"),
                row.current_value);
    check.price(field + QStringLiteral("sticker_price"), which + QStringLiteral("the sticker price"),
                row.sticker_price);
}

// A card from the catalogue, or its reverse-holo twin.
void check_catalogue_card(const BoundsCheck &check, const Card &card, qsizetype index)
{
    // The field uses the row's position in the sync batch. A reverse-holo twin is checked with its
    // source card's index, so a refusal of the twin points at that row.
    const QString field = QStringLiteral("cards[%1].").arg(index);
    const QString which = QStringLiteral("Card '%1': ").arg(card.id.left(bounds::kMaxIdChars));
    check.text(field + QStringLiteral("id"), which + QStringLiteral("the id"), card.id, bounds::kMaxIdChars);
    check.text(field + QStringLiteral("name"), which + QStringLiteral("the name"), card.name, bounds::kMaxNameChars);
    check.text(field + QStringLiteral("set_id"), which + QStringLiteral("the set id"), card.set_id,
               bounds::kMaxIdChars);
    check.text(field + QStringLiteral("number"), which + QStringLiteral("the number"), card.card_number,
               bounds::kMaxLabelChars);
    check.text(field + QStringLiteral("rarity"), which + QStringLiteral("the rarity"), card.rarity,
               bounds::kMaxLabelChars);
    check.text(field + QStringLiteral("image_small_url"), which + QStringLiteral("the small picture address"),
               card.image_small_url, bounds::kMaxUrlChars);
    check.text(field + QStringLiteral("image_large_url"), which + QStringLiteral("the large picture address"),
               card.image_large_url, bounds::kMaxUrlChars);
    // Checked before stored_price rounds it, since the caller rounds only after this check; an
    // absent price passes, which is always the case for a twin.
    check.price(field + QStringLiteral("initial_price"), which + QStringLiteral("the price"), card.current_value);
}

// Which of the uuids stored cards have, with each card's id.
QHash<QString, QString> stored_uuid_owners(Database &db, const QStringList &uuids)
{
    // Returns uuid to card id only for uuids found in cards; an empty list returns at once without
    // a query.
    QHash<QString, QString> owners;
    if (uuids.isEmpty())
        return owners;
    // One bound JSON array instead of a placeholder per uuid.
    const QString list =
        QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(uuids)).toJson(QJsonDocument::Compact));
    // PostgreSQL expands the JSON text with json_array_elements_text after a cast to json, SQLite
    // with the value column of json_each, so one parameter serves both back ends.
    const QString sql = db.is_postgres()
                            ? QStringLiteral("SELECT uuid, id FROM cards WHERE uuid IN "
                                             "(SELECT json_array_elements_text(CAST(? AS json)))")
                            : QStringLiteral("SELECT uuid, id FROM cards WHERE uuid IN (SELECT value FROM json_each(?))");
    QSqlQuery q = db.exec(sql, {list});
    while (q.next())
        owners.insert(q.value(0).toString(), q.value(1).toString());
    return owners;
}

// "Row 3 (card 'sv1-3'): ", for a refusal.
QString import_row_name(const QList<ImportCardRow> &rows, qsizetype i)
{
    // Numbering matches check_import_row: record when positive, else index plus one.
    const ImportCardRow &row = rows[i];
    const int number = row.record > 0 ? row.record : static_cast<int>(i) + 1;
    return QStringLiteral("Row %1 (card '%2'): ").arg(number).arg(row.id.left(bounds::kMaxIdChars));
}

// A uuid names one card: one given to two rows is refused naming the row,
// before the table's own check fails the insert without a word of which.
void check_import_uuids_differ(const BoundsCheck &check, const QList<ImportCardRow> &rows, const QList<Card> &cards,
                               const QList<qsizetype> &placed)
{
    // Maps each uuid to the first row that gave it. cards and placed run in parallel, so placed[c]
    // is the row index of cards[c]. Empty uuids are skipped, so any number of rows may have none.
    // E.g. row indexes 2 and 7 both giving uuid U: at index 7 the refusal names that row and the
    // id from index 2. Because refuse_if throws, the insert below runs only for a uuid not seen
    // before.
    QHash<QString, qsizetype> first_row;
    first_row.reserve(cards.size());
    for (qsizetype c = 0; c < cards.size(); ++c) {
        const QString &uuid = cards[c].uuid;
        if (uuid.isEmpty())
            continue;
        const qsizetype i = placed[c];
        if (const auto first = first_row.constFind(uuid); first != first_row.cend())
            check.refuse_if(QStringLiteral("cards[%1].uuid").arg(i),
                            import_row_name(rows, i) + QStringLiteral("the uuid '%1' is also given to card '%2'.")
                                                           .arg(uuid.left(bounds::kMaxUuidChars),
                                                                rows[*first].id.left(bounds::kMaxIdChars)));
        first_row.insert(uuid, i);
    }
}

// After the table refused a duplicate: the first row whose uuid a stored
// card has, refused naming it. Read outside the failed transaction.
void refuse_stored_uuid(const BoundsCheck &check, Database &db, const QList<ImportCardRow> &rows,
                        const QList<Card> &cards, const QList<qsizetype> &placed)
{
    // Collects the non-empty uuids, reads their owners in a fresh read, then refuses the first
    // card in row order whose uuid is stored. If none is stored it returns quietly, and the caller
    // rethrows the original database error.
    QStringList given;
    for (const Card &card : cards)
        if (!card.uuid.isEmpty())
            given.append(card.uuid);
    ReadTransaction read(db);
    const QHash<QString, QString> owners = stored_uuid_owners(db, given);
    for (qsizetype c = 0; c < cards.size(); ++c) {
        // Empty uuids were never looked up, so a card without one finds no owner here.
        const auto owner = owners.constFind(cards[c].uuid);
        if (owner != owners.cend())
            check.refuse_if(QStringLiteral("cards[%1].uuid").arg(placed[c]),
                            import_row_name(rows, placed[c]) +
                                QStringLiteral("the uuid '%1' belongs to the stored card '%2'.").arg(cards[c].uuid, *owner));
    }
}

// Converts an import row into a Card. An absent uuid becomes an empty string, and the three prices
// are rounded to the cent through stored_price, absent prices staying absent. The timestamps are
// carried over as given.
Card card_of_import_row(const ImportCardRow &row)
{
    Card card;
    card.id = row.id;
    card.uuid = row.uuid.value_or(QString());
    card.name = row.name;
    card.set_id = row.set_id;
    card.card_number = row.card_number;
    card.condition = row.condition;
    card.edition = row.edition;
    card.quantity = row.quantity;
    card.purchase_price = stored_price(row.purchase_price);
    card.current_value = stored_price(row.current_value);
    card.sticker_price = stored_price(row.sticker_price);
    card.location = row.location;
    card.rarity = row.rarity;
    card.image_small_url = row.image_small_url;
    card.image_large_url = row.image_large_url;
    card.notes = row.notes;
    card.created_at = row.created_at;
    card.updated_at = row.updated_at;
    return card;
}

} // namespace

// Built on first use. Clients are made from config only when none were supplied through
// use_catalogue_clients. The sync object refers back to this backend and shares the clients.
CatalogueSync &SqlInventoryBackend::catalogue_sync()
{
    if (!m_catalogue) {
        if (!m_catalogue_clients)
            m_catalogue_clients = std::make_shared<CatalogueClients>(ScrydexConfig::pokemon(config()),
                                                                     ScrydexConfig::one_piece(config()));
        m_catalogue = std::make_unique<LocalCatalogueSync>(*this, m_catalogue_clients);
    }
    return *m_catalogue;
}

// Dropping the sync object makes the next catalogue_sync build a new one over these clients.
void SqlInventoryBackend::use_catalogue_clients(std::shared_ptr<CatalogueClients> clients)
{
    m_catalogue.reset();
    m_catalogue_clients = std::move(clients);
}

// An unrecognised game adds no WHERE and so lists every set. The 'pokemon' filter matches any set
// id not starting 'op_', and the other games match their own prefix.
QList<Set> SqlInventoryBackend::sets_for_sync(const QString &game)
{
    return translated([&] {
        Database &db = *m_session;
        ReadTransaction read(db);
        QString where;
        if (game == QLatin1String("one_piece"))
            where = QStringLiteral(" WHERE substr(set_id, 1, 3) = 'op_'");
        else if (game == QLatin1String("pokemon"))
            where = QStringLiteral(" WHERE substr(set_id, 1, 3) <> 'op_'");
        else if (game == QLatin1String("mtg"))
            where = QStringLiteral(" WHERE substr(set_id, 1, 4) = 'mtg_'");
        else if (game == QLatin1String("riftbound"))
            where = QStringLiteral(" WHERE substr(set_id, 1, 3) = 'rb_'");
        // Undated sets last and ties in byte order on both back ends:
        // PostgreSQL alone would put NULL dates first and sort by its locale.
        const QString set_id_order =
            db.is_postgres() ? QStringLiteral("set_id COLLATE \"C\"") : QStringLiteral("set_id");
        // release_date IS NULL sorts false before true, which puts dated sets first, newest first,
        // with set id breaking ties.
        QSqlQuery q = db.exec(
            QStringLiteral("SELECT %1 FROM sets%2 ORDER BY release_date IS NULL, release_date DESC, %3")
                .arg(set_columns(), where, set_id_order));
        QList<Set> sets;
        while (q.next())
            sets.append(read_set(q));
        return sets;
    });
}

// nullopt when no set row has this id.
std::optional<Set> SqlInventoryBackend::find_set(const QString &set_id)
{
    return translated([&]() -> std::optional<Set> {
        Database &db = *m_session;
        ReadTransaction read(db);
        QSqlQuery q = db.exec(QStringLiteral("SELECT %1 FROM sets WHERE set_id = ?").arg(set_columns()), {set_id});
        if (!q.next())
            return std::nullopt;
        return read_set(q);
    });
}

// Returns false when the set is already stored, whether found by the check or by a unique
// violation on insert, and true only after the commit. Bounds are checked before the write
// transaction opens, so a refused set takes no lock.
bool SqlInventoryBackend::create_set(const Set &set)
{
    return translated([&] {
        check_set_texts(BoundsCheck(kSetNotSaved), QString(), QString(), set.set_id, set.set_name, set.series,
                        set.logo_url, set.symbol_url);
        Database &db = *m_session;
        WriteTransaction tx(db);
        if (set_stored(db, set.set_id))
            return false;
        Set row = set;
        try {
            insert_set(db, row);
            tx.commit();
        } catch (const DatabaseError &e) {
            // Another counter stored it between the check and the insert.
            if (Database::is_unique_violation(e))
                return false;
            throw;
        }
        return true;
    });
}

QSet<QString> SqlInventoryBackend::all_set_ids()
{
    return translated([&] {
        Database &db = *m_session;
        ReadTransaction read(db);
        QSet<QString> ids;
        QSqlQuery q = db.exec(QStringLiteral("SELECT set_id FROM sets"));
        while (q.next())
            ids.insert(q.value(0).toString());
        return ids;
    });
}

// Keeps the input order, including duplicates, of the ids that are not stored. It reads all set
// ids once instead of querying each id.
QStringList SqlInventoryBackend::missing_set_ids(const QStringList &set_ids)
{
    const QSet<QString> stored = all_set_ids();
    QStringList missing;
    for (const QString &id : set_ids)
        if (!stored.contains(id))
            missing.append(id);
    return missing;
}

QSet<QString> SqlInventoryBackend::card_ids_of_set(const QString &set_id)
{
    return translated([&] {
        Database &db = *m_session;
        ReadTransaction read(db);
        QSet<QString> ids;
        QSqlQuery q = db.exec(QStringLiteral("SELECT id FROM cards WHERE set_id = ?"), {set_id});
        while (q.next())
            ids.insert(q.value(0).toString());
        return ids;
    });
}

// The read transaction ends when the lambda returns, after the ids are collected.
QSet<QString> SqlInventoryBackend::existing_card_ids(const QStringList &ids)
{
    return translated([&] {
        ReadTransaction read(*m_session);
        return stored_card_ids(*m_session, ids);
    });
}

// Overrides the base version, which reports no stored uuids.
QHash<QString, QString> SqlInventoryBackend::cards_with_uuids(const QStringList &uuids)
{
    return translated([&] {
        ReadTransaction read(*m_session);
        return stored_uuid_owners(*m_session, uuids);
    });
}

// The same import without a progress callback.
BulkCreateResult SqlInventoryBackend::bulk_create_cards(const QList<ImportCardRow> &rows)
{
    return bulk_create_cards_reporting(rows, {});
}

BulkCreateResult SqlInventoryBackend::bulk_create_cards_reporting(const QList<ImportCardRow> &rows,
                                                                  const ImportProgress &progress)
{
    return translated([&] {
        // The whole file or nothing: a row out of bounds stops the import.
        const BoundsCheck check(kImportFailed);
        // Every row is checked before the write transaction opens, so a bad row refuses the import
        // without taking a lock.
        for (qsizetype i = 0; i < rows.size(); ++i)
            check_import_row(check, rows[i], i);
        Database &db = *m_session;
        WriteTransaction tx(db);
        QStringList ids;
        ids.reserve(rows.size());
        for (const ImportCardRow &row : rows)
            ids.append(row.id);
        // Read again inside the write: another counter may have added some.
        const QSet<QString> stored = stored_card_ids(db, ids);
        BulkCreateResult result;
        QList<Card> cards;
        cards.reserve(rows.size());
        QList<qsizetype> placed; // each card's row
        placed.reserve(rows.size());
        QSet<QString> taken;
        // Rows already stored are listed as skipped. A later row repeating an id already taken in
        // this file is dropped without a note, so the first row of an id wins. E.g. ids A, B, A
        // with B stored: A is inserted, B is skipped, and the second A is dropped.
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const ImportCardRow &row = rows[i];
            if (stored.contains(row.id)) {
                result.skipped_existing.append(row.id);
                continue;
            }
            if (taken.contains(row.id))
                continue;
            taken.insert(row.id);
            cards.append(card_of_import_row(row));
            placed.append(i);
        }
        // Runs after the filter, so only the rows actually about to be inserted are compared.
        check_import_uuids_differ(check, rows, cards, placed);
        const qsizetype total = cards.size();
        try {
            // Progress counts cards written against the cards to insert, not against the rows in
            // the file.
            insert_cards(db, cards, [&](qsizetype written) {
                if (progress)
                    progress(written, total);
            });
        } catch (const DatabaseError &e) {
            // Only when it fails is it worth finding which uuid is stored.
            if (!Database::is_unique_violation(e))
                throw;
            // When the lookup finds no stored uuid, the unique violation itself is rethrown and
            // turned into a failure by translated.
            db.rollback();
            refuse_stored_uuid(check, db, rows, cards, placed);
            throw;
        }
        tx.commit();
        // Counts cards written, leaving out both stored and repeated rows.
        result.inserted = static_cast<int>(cards.size());
        return result;
    });
}

// All sets are bounds-checked before the transaction opens, and sets already stored are logged and
// skipped. A unique violation anywhere makes the guard roll back the whole batch and the call
// return 0 after logging the database message, so no part of a failed batch is kept.
int SqlInventoryBackend::apply_new_sets(const QList<SyncSetRow> &rows, bool one_piece, const LogSink &log)
{
    return translated([&] {
        Database &db = *m_session;
        const QString tag = one_piece ? QStringLiteral("[SYNC-OP]") : QStringLiteral("[SYNC]");
        const BoundsCheck check(kSyncNotApplied);
        for (qsizetype i = 0; i < rows.size(); ++i)
            check_set_texts(check, QStringLiteral("sets[%1].").arg(i),
                            QStringLiteral("Set '%1': ").arg(rows[i].set_id.left(bounds::kMaxIdChars)), rows[i].set_id,
                            rows[i].name, rows[i].series, rows[i].logo_url, rows[i].symbol_url);
        WriteTransaction tx(db);
        int added = 0;
        try {
            for (const SyncSetRow &row : rows) {
                if (set_stored(db, row.set_id)) {
                    log(QStringLiteral("%1 Set %2 already exists, skipping.").arg(tag, row.set_id));
                    continue;
                }
                Set set;
                set.set_id = row.set_id;
                set.set_name = row.name;
                // A One Piece set with an empty series is given 'One Piece'; sets of other games
                // keep the series as sent.
                set.series = row.series.isEmpty() && one_piece ? QStringLiteral("One Piece") : row.series;
                set.release_date = row.release_date;
                set.total = row.total;
                set.total_printed = row.printedTotal;
                set.logo_url = row.logo_url;
                set.symbol_url = row.symbol_url;
                insert_set(db, set);
                ++added;
                log(QStringLiteral("%1 Added set: %2 - %3").arg(tag, set.set_id, set.set_name));
            }
            if (added == 0)
                return 0; // nothing to keep: the guard rolls back
            tx.commit();
        } catch (const DatabaseError &e) {
            if (!Database::is_unique_violation(e))
                throw;
            log(QStringLiteral("[DB] IntegrityError while inserting %1: %2")
                    .arg(one_piece ? QStringLiteral("OP sets") : QStringLiteral("sets"), e.message()));
            return 0;
        }
        return added;
    });
}

// Unlike apply_new_sets, each card is checked inside the transaction as it comes. A refused card
// therefore rolls back every card added earlier in this call. printed_totals caches each set's
// printed total, so each set costs one query.
CardApplyCounts SqlInventoryBackend::apply_new_cards(const QList<SyncCardRow> &rows, bool generate_reverse_holo,
                                                     bool one_piece, const LogSink &log)
{
    return translated([&] {
        Database &db = *m_session;
        const QString tag = one_piece ? QStringLiteral("[SYNC-OP]") : QStringLiteral("[SYNC]");
        const BoundsCheck check(kSyncNotApplied);
        WriteTransaction tx(db);
        CardApplyCounts counts;
        QSet<QString> added;
        QHash<QString, std::optional<int>> printed_totals;
        qsizetype index = -1;
        for (const SyncCardRow &row : rows) {
            ++index;
            // Looked up per row in the same transaction, so a card inserted earlier in this call
            // is seen as stored if its id comes again.
            if (card_stored(db, row.id)) {
                log(QStringLiteral("%1 Card %2 already exists, skipping.").arg(tag, row.id));
                continue;
            }
            Card card;
            card.id = row.id;
            card.name = row.name;
            card.set_id = row.set_id;
            card.card_number = row.number;
            card.image_small_url = row.image_small_url.value_or(QString());
            card.image_large_url = row.image_large_url.value_or(QString());
            card.rarity = row.rarity;
            card.current_value = row.initial_price;
            card.quantity = 0;
            check_catalogue_card(check, card, index);
            // Rounded only after the check, so the check sees the catalogue's price as sent.
            card.current_value = stored_price(card.current_value);
            insert_card(db, card);
            added.insert(card.id);
            ++counts.cards;
            log(QStringLiteral("%1 Added card: %2 (%3)").arg(tag, card.name, card.id));

            // Twins are made only for cards other than One Piece, only when asked, and not from an
            // id already ending in 'A', the suffix a twin gets.
            if (one_piece || !generate_reverse_holo || row.id.endsWith(QLatin1Char('A')))
                continue;
            if (!printed_totals.contains(row.set_id))
                printed_totals.insert(row.set_id, printed_total_of(db, row.set_id));
            // Eligibility is judged from the rarity, the number and the set's printed total, which
            // is nullopt when stored as NULL or 0.
            if (!reverse_holo_eligible(row.rarity, row.number, printed_totals.value(row.set_id)))
                continue;
            Card twin;
            // E.g. card sv1-3 gets the twin sv1-3A, named with ' [Reverse]' added, with rarity
            // 'Reverse', no price and no stock.
            twin.id = row.id + QLatin1Char('A');
            // The added set catches a twin written earlier in this call, and card_stored catches
            // one stored before it.
            if (added.contains(twin.id) || card_stored(db, twin.id)) {
                log(QStringLiteral("[SYNC] Reverse holo variant %1 already exists, skipping.").arg(twin.id));
                continue;
            }
            twin.name = row.name + QStringLiteral(" [Reverse]");
            twin.set_id = row.set_id;
            twin.card_number = row.number;
            twin.rarity = QStringLiteral("Reverse");
            twin.quantity = 0;
            check_catalogue_card(check, twin, index);
            insert_card(db, twin);
            added.insert(twin.id);
            ++counts.reverse;
            log(QStringLiteral("[SYNC] Added reverse holo variant: %1 (%2)").arg(twin.name, twin.id));
        }
        // Commits only when a card was written; otherwise the guard rolls back the transaction,
        // which has no changes.
        if (!added.isEmpty())
            tx.commit();
        return counts;
    });
}

} // namespace torva
