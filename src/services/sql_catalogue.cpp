// The catalogue side of SqlInventoryBackend: sets, catalogue sync and the
// bulk card import.

#include "core/config.h"
#include "core/log.h"
#include "data/net/scrydex_client.h"
#include "data/db/card_repository.h"
#include "data/db/database.h"
#include "services/sql_backend_internal.h"
#include "services/sql_inventory_backend.h"

#include <QHash>

namespace torva {

namespace {

bool set_stored(Database &db, const QString &set_id)
{
    return db.scalar(QStringLiteral("SELECT 1 FROM sets WHERE set_id = ?"), {set_id}).isValid();
}

bool card_stored(Database &db, const QString &card_id)
{
    return db.scalar(QStringLiteral("SELECT 1 FROM cards WHERE id = ?"), {card_id}).isValid();
}

// The set's printed total when it is stored and not 0.
std::optional<int> printed_total_of(Database &db, const QString &set_id)
{
    const QVariant value = db.scalar(QStringLiteral("SELECT total_printed FROM sets WHERE set_id = ?"), {set_id});
    if (value.isNull() || value.toInt() == 0)
        return std::nullopt;
    return value.toInt();
}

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
    card.purchase_price = row.purchase_price;
    card.current_value = row.current_value;
    card.sticker_price = row.sticker_price;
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

void SqlInventoryBackend::use_catalogue_clients(std::shared_ptr<CatalogueClients> clients)
{
    m_catalogue.reset();
    m_catalogue_clients = std::move(clients);
}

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
        QSqlQuery q = db.exec(
            QStringLiteral("SELECT %1 FROM sets%2 ORDER BY release_date IS NULL, release_date DESC, %3")
                .arg(set_columns(), where, set_id_order));
        QList<Set> sets;
        while (q.next())
            sets.append(read_set(q));
        return sets;
    });
}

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

bool SqlInventoryBackend::create_set(const Set &set)
{
    return translated([&] {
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

QSet<QString> SqlInventoryBackend::existing_card_ids(const QStringList &ids)
{
    return translated([&] {
        ReadTransaction read(*m_session);
        return stored_card_ids(*m_session, ids);
    });
}

BulkCreateResult SqlInventoryBackend::bulk_create_cards(const QList<ImportCardRow> &rows)
{
    return translated([&] {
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
        QSet<QString> taken;
        for (const ImportCardRow &row : rows) {
            if (stored.contains(row.id)) {
                result.skipped_existing.append(row.id);
                continue;
            }
            if (taken.contains(row.id))
                continue;
            taken.insert(row.id);
            cards.append(card_of_import_row(row));
        }
        insert_cards(db, cards);
        tx.commit();
        result.inserted = static_cast<int>(cards.size());
        return result;
    });
}

int SqlInventoryBackend::apply_new_sets(const QList<SyncSetRow> &rows, bool one_piece, const LogSink &log)
{
    return translated([&] {
        Database &db = *m_session;
        const QString tag = one_piece ? QStringLiteral("[SYNC-OP]") : QStringLiteral("[SYNC]");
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

CardApplyCounts SqlInventoryBackend::apply_new_cards(const QList<SyncCardRow> &rows, bool generate_reverse_holo,
                                                     bool one_piece, const LogSink &log)
{
    return translated([&] {
        Database &db = *m_session;
        const QString tag = one_piece ? QStringLiteral("[SYNC-OP]") : QStringLiteral("[SYNC]");
        WriteTransaction tx(db);
        CardApplyCounts counts;
        QSet<QString> added;
        QHash<QString, std::optional<int>> printed_totals;
        for (const SyncCardRow &row : rows) {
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
            insert_card(db, card);
            added.insert(card.id);
            ++counts.cards;
            log(QStringLiteral("%1 Added card: %2 (%3)").arg(tag, card.name, card.id));

            if (one_piece || !generate_reverse_holo || row.id.endsWith(QLatin1Char('A')))
                continue;
            if (!printed_totals.contains(row.set_id))
                printed_totals.insert(row.set_id, printed_total_of(db, row.set_id));
            if (!reverse_holo_eligible(row.rarity, row.number, printed_totals.value(row.set_id)))
                continue;
            Card twin;
            twin.id = row.id + QLatin1Char('A');
            if (added.contains(twin.id) || card_stored(db, twin.id)) {
                log(QStringLiteral("[SYNC] Reverse holo variant %1 already exists, skipping.").arg(twin.id));
                continue;
            }
            twin.name = row.name + QStringLiteral(" [Reverse]");
            twin.set_id = row.set_id;
            twin.card_number = row.number;
            twin.rarity = QStringLiteral("Reverse");
            twin.quantity = 0;
            insert_card(db, twin);
            added.insert(twin.id);
            ++counts.reverse;
            log(QStringLiteral("[SYNC] Added reverse holo variant: %1 (%2)").arg(twin.name, twin.id));
        }
        if (!added.isEmpty())
            tx.commit();
        return counts;
    });
}

} // namespace torva
