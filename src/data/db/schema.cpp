#include "data/db/schema.h"

#include "data/db/card_order_sql.h"
#include "data/db/database.h"

namespace torva {

namespace {

// {PK}: integer key assigned by the database; {TS}: timestamp without time zone.
const char *const kTables[] = {
    R"(CREATE TABLE IF NOT EXISTS sets (
    id {PK},
    set_id VARCHAR NOT NULL UNIQUE,
    set_name VARCHAR NOT NULL,
    series VARCHAR,
    release_date DATE,
    total INTEGER,
    total_printed INTEGER,
    logo_url VARCHAR,
    symbol_url VARCHAR
))",
    R"(CREATE TABLE IF NOT EXISTS cards (
    id VARCHAR NOT NULL PRIMARY KEY,
    uuid VARCHAR(36) NOT NULL UNIQUE,
    name VARCHAR NOT NULL,
    set_id VARCHAR REFERENCES sets (set_id),
    card_number VARCHAR,
    condition VARCHAR,
    edition VARCHAR,
    quantity INTEGER,
    purchase_price FLOAT,
    current_value FLOAT,
    sticker_price FLOAT,
    location VARCHAR,
    rarity VARCHAR,
    image_small_url VARCHAR,
    image_large_url VARCHAR,
    notes VARCHAR,
    created_at {TS},
    updated_at {TS}
))",
    R"(CREATE TABLE IF NOT EXISTS card_psa (
    id {PK},
    card_id VARCHAR NOT NULL REFERENCES cards (id),
    grade INTEGER NOT NULL,
    quantity INTEGER,
    current_price FLOAT,
    sticker_price FLOAT,
    CONSTRAINT uq_card_psa_grade UNIQUE (card_id, grade)
))",
    R"(CREATE TABLE IF NOT EXISTS card_variants (
    id {PK},
    card_id VARCHAR NOT NULL REFERENCES cards (id),
    name VARCHAR NOT NULL,
    quantity INTEGER,
    current_price FLOAT,
    sticker_price FLOAT,
    CONSTRAINT uq_card_variant_name UNIQUE (card_id, name)
))",
    R"(CREATE TABLE IF NOT EXISTS card_price_history (
    id {PK},
    card_id VARCHAR NOT NULL REFERENCES cards (id) ON DELETE CASCADE,
    ts_utc {TS} NOT NULL,
    event_type VARCHAR NOT NULL,
    line_kind VARCHAR NOT NULL,
    psa_grade INTEGER,
    variant_name VARCHAR,
    unit_sticker_price FLOAT,
    unit_current_price FLOAT,
    qty_delta INTEGER NOT NULL,
    source VARCHAR,
    note VARCHAR
))",
    R"(CREATE TABLE IF NOT EXISTS held_sessions (
    id {PK},
    name VARCHAR NOT NULL,
    mode VARCHAR NOT NULL,
    note TEXT,
    created_at {TS} NOT NULL,
    updated_at {TS} NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS held_session_items (
    id {PK},
    held_session_id INTEGER NOT NULL REFERENCES held_sessions (id) ON DELETE CASCADE,
    card_id VARCHAR REFERENCES cards (id),
    card_name VARCHAR,
    set_id VARCHAR,
    card_number VARCHAR,
    line_kind VARCHAR NOT NULL,
    psa_grade INTEGER,
    variant_name VARCHAR,
    quantity INTEGER NOT NULL,
    condition_label VARCHAR NOT NULL,
    condition_multiplier FLOAT NOT NULL,
    base_price FLOAT NOT NULL,
    price_source_label VARCHAR,
    label_suffix VARCHAR
))",
    // Deals already stored, by the identity the counter gave them: a deal
    // sent again after a commit whose outcome was unknown is not applied twice.
    R"(CREATE TABLE IF NOT EXISTS applied_deals (
    deal_id VARCHAR NOT NULL PRIMARY KEY,
    applied_at {TS}
))",
};

const char *const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS ix_card_price_history_card_ts ON card_price_history (card_id, ts_utc)",
    "CREATE INDEX IF NOT EXISTS ix_card_price_history_lookup "
    "ON card_price_history (card_id, line_kind, psa_grade, variant_name, ts_utc)",
    "CREATE INDEX IF NOT EXISTS ix_card_price_history_card_event ON card_price_history (card_id, event_type)",
};

// Indexes that let a card page walk its sort order and stop after one page,
// instead of sorting the whole catalogue.
QStringList card_list_indexes(bool pg)
{
    const QString n = sql_name(pg, QString());
    const QString i = sql_id(pg, QString());
    return {
        QStringLiteral("CREATE INDEX IF NOT EXISTS ix_cards_order_price ON cards ((%1) DESC, %2, %3)")
            .arg(sql_price_order(QString()), n, i),
        QStringLiteral("CREATE INDEX IF NOT EXISTS ix_cards_order_name ON cards (%1, %2)").arg(n, i),
        QStringLiteral("CREATE INDEX IF NOT EXISTS ix_cards_order_number ON cards (%1, %2, %3)")
            .arg(sql_numeric_card_number(pg, QString()), n, i),
        QStringLiteral("CREATE INDEX IF NOT EXISTS ix_cards_quantity ON cards (quantity)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS ix_cards_set_id ON cards (set_id)"),
    };
}

} // namespace

QStringList card_list_index_names()
{
    return {QStringLiteral("ix_cards_order_price"), QStringLiteral("ix_cards_order_name"),
            QStringLiteral("ix_cards_order_number"), QStringLiteral("ix_cards_quantity"),
            QStringLiteral("ix_cards_set_id")};
}

void create_card_list_indexes(Database &db)
{
    for (const QString &index : card_list_indexes(db.is_postgres()))
        db.exec(index);
}

QStringList table_names()
{
    return {QStringLiteral("sets"),          QStringLiteral("cards"),
            QStringLiteral("card_psa"),      QStringLiteral("card_variants"),
            QStringLiteral("card_price_history"), QStringLiteral("held_sessions"),
            QStringLiteral("held_session_items"), QStringLiteral("applied_deals")};
}

void init_db(Database &db)
{
    const QString pk = db.is_sqlite() ? QStringLiteral("INTEGER PRIMARY KEY") : QStringLiteral("SERIAL PRIMARY KEY");
    const QString ts = db.is_sqlite() ? QStringLiteral("DATETIME") : QStringLiteral("TIMESTAMP WITHOUT TIME ZONE");
    try {
        for (const char *table : kTables) {
            QString sql = QString::fromLatin1(table);
            sql.replace(QStringLiteral("{PK}"), pk).replace(QStringLiteral("{TS}"), ts);
            db.exec(sql);
        }
        for (const char *index : kIndexes)
            db.exec(QString::fromLatin1(index));
        create_card_list_indexes(db);
        db.commit();
    } catch (...) {
        try {
            db.rollback();
        } catch (...) {
        }
        throw;
    }
}

} // namespace torva
