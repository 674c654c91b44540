#include "data/db/schema.h"

#include "core/log.h"
#include "data/db/card_order_sql.h"
#include "data/db/database.h"

#include <QRegularExpression>

namespace torva {

namespace {

// The advisory lock every program of the shop takes around schema creation.
constexpr qint64 kSchemaLockKey = 0x746f7276615f6462; // "torva_db"

// How long a start waits for another program's creation (first start on a
// slow server) before it gives up.
const QString kSchemaWait = QStringLiteral("120s");

// Attempts of a creation that meets a twin made by a program without the lock.
constexpr int kCreationAttempts = 3;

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
    // The shop's customers. search_key holds the name, phone and e-mail
    // folded (case and accents aside) for the search; email_key the e-mail
    // as compared, unique, cleared when the customer is merged away.
    // balance is the lockable copy of the ledger's sum.
    R"(CREATE TABLE IF NOT EXISTS customers (
    id VARCHAR NOT NULL PRIMARY KEY,
    name VARCHAR NOT NULL,
    search_key VARCHAR NOT NULL,
    phone VARCHAR,
    email VARCHAR,
    email_key VARCHAR UNIQUE,
    member INTEGER NOT NULL DEFAULT 0,
    member_since DATE,
    notes VARCHAR,
    balance FLOAT NOT NULL DEFAULT 0,
    merged_into VARCHAR REFERENCES customers (id),
    created_at {TS} NOT NULL,
    updated_at {TS} NOT NULL
))",
    // The deal journal: every committed deal and return with its lines, the
    // cards named as they were. Rows are only ever added; a return is a deal
    // of its own that points at the one it takes back.
    R"(CREATE TABLE IF NOT EXISTS deals (
    id VARCHAR NOT NULL PRIMARY KEY,
    number BIGINT NOT NULL UNIQUE,
    kind VARCHAR NOT NULL,
    returns_deal_id VARCHAR REFERENCES deals (id),
    created_at {TS} NOT NULL,
    device_name VARCHAR,
    user_email VARCHAR,
    mode VARCHAR NOT NULL,
    rate_label VARCHAR,
    total_price FLOAT NOT NULL,
    final_amount FLOAT NOT NULL,
    paid_with VARCHAR,
    customer_id VARCHAR REFERENCES customers (id),
    credit_amount FLOAT NOT NULL DEFAULT 0,
    cash_amount FLOAT
))",
    R"(CREATE TABLE IF NOT EXISTS deal_lines (
    id {PK},
    deal_id VARCHAR NOT NULL REFERENCES deals (id),
    position INTEGER NOT NULL,
    card_id VARCHAR,
    line_kind VARCHAR NOT NULL,
    psa_grade INTEGER,
    variant_name VARCHAR,
    condition_label VARCHAR,
    condition_factor FLOAT NOT NULL,
    quantity INTEGER NOT NULL,
    returned_quantity INTEGER NOT NULL DEFAULT 0,
    unit_price FLOAT NOT NULL,
    line_price FLOAT NOT NULL,
    price_source VARCHAR,
    card_name VARCHAR,
    set_id VARCHAR,
    card_number VARCHAR,
    returns_line_id INTEGER REFERENCES deal_lines (id),
    restock INTEGER NOT NULL DEFAULT 1
))",
    // The next deal number: one row, locked by each deal's update.
    R"(CREATE TABLE IF NOT EXISTS deal_counter (
    id INTEGER NOT NULL PRIMARY KEY,
    next_number BIGINT NOT NULL
))",
    // Store credit given and spent: rows are only ever added. id is the
    // entry id the caller chose (a retry applies once); seq orders them.
    R"(CREATE TABLE IF NOT EXISTS credit_ledger (
    seq {PK},
    id VARCHAR NOT NULL UNIQUE,
    customer_id VARCHAR NOT NULL REFERENCES customers (id),
    amount FLOAT NOT NULL,
    kind VARCHAR NOT NULL,
    deal_id VARCHAR REFERENCES deals (id),
    user_email VARCHAR,
    device_name VARCHAR,
    ts {TS} NOT NULL,
    reason VARCHAR,
    balance_after FLOAT NOT NULL
))",
};

// Columns added to tables after their first release: an older database
// gains them at start (table, column, its definition).
const char *const kAddedColumns[][3] = {
    {"deals", "customer_id", "VARCHAR REFERENCES customers (id)"},
    {"deals", "credit_amount", "FLOAT NOT NULL DEFAULT 0"},
    {"deals", "cash_amount", "FLOAT"},
};

const char *const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS ix_card_price_history_card_ts ON card_price_history (card_id, ts_utc)",
    "CREATE INDEX IF NOT EXISTS ix_card_price_history_lookup "
    "ON card_price_history (card_id, line_kind, psa_grade, variant_name, ts_utc)",
    "CREATE INDEX IF NOT EXISTS ix_card_price_history_card_event ON card_price_history (card_id, event_type)",
    "CREATE INDEX IF NOT EXISTS ix_deals_created_at ON deals (created_at)",
    "CREATE INDEX IF NOT EXISTS ix_deals_returns ON deals (returns_deal_id)",
    "CREATE INDEX IF NOT EXISTS ix_deal_lines_deal ON deal_lines (deal_id, position)",
    "CREATE INDEX IF NOT EXISTS ix_deals_customer ON deals (customer_id)",
    "CREATE INDEX IF NOT EXISTS ix_customers_merged_into ON customers (merged_into)",
    "CREATE INDEX IF NOT EXISTS ix_credit_ledger_customer ON credit_ledger (customer_id, seq)",
    "CREATE INDEX IF NOT EXISTS ix_credit_ledger_deal ON credit_ledger (deal_id)",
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
        create_if_missing(db, index);
}

QStringList table_names()
{
    return {QStringLiteral("sets"),          QStringLiteral("cards"),
            QStringLiteral("card_psa"),      QStringLiteral("card_variants"),
            QStringLiteral("card_price_history"), QStringLiteral("held_sessions"),
            QStringLiteral("held_session_items"), QStringLiteral("applied_deals"),
            QStringLiteral("customers"),     QStringLiteral("deals"),
            QStringLiteral("deal_lines"),    QStringLiteral("deal_counter"),
            QStringLiteral("credit_ledger")};
}

void init_db(Database &db)
{
    const QString pk = db.is_sqlite() ? QStringLiteral("INTEGER PRIMARY KEY") : QStringLiteral("SERIAL PRIMARY KEY");
    const QString ts = db.is_sqlite() ? QStringLiteral("DATETIME") : QStringLiteral("TIMESTAMP WITHOUT TIME ZONE");
    const SchemaLock lock(db);
    create_tolerating_twins(db, [&] {
        for (const char *table : kTables) {
            QString sql = QString::fromLatin1(table);
            sql.replace(QStringLiteral("{PK}"), pk).replace(QStringLiteral("{TS}"), ts);
            create_if_missing(db, sql);
        }
        for (const auto &[table, column, definition] : kAddedColumns)
            add_column_if_missing(db, QString::fromLatin1(table), QString::fromLatin1(column),
                                  QString::fromLatin1(definition));
        for (const char *index : kIndexes)
            create_if_missing(db, QString::fromLatin1(index));
        create_card_list_indexes(db);
    });
}

void ensure_deal_counter(Database &db)
{
    // Numbers go on after the highest stored one, should the row be lost.
    // Two first deals at once: the second waits for the first's row and
    // then leaves it as it is. ("WHERE TRUE" tells SQLite's parser the
    // ON CONFLICT is not a join's.)
    db.exec(QStringLiteral("INSERT INTO deal_counter (id, next_number) "
                           "SELECT 1, COALESCE((SELECT MAX(number) FROM deals), 0) + 1 WHERE TRUE "
                           "ON CONFLICT (id) DO NOTHING"));
}

SchemaLock::SchemaLock(Database &db) : m_db(db)
{
    if (!m_db.is_postgres())
        return;
    // A session-level lock: it outlives the commits of the creation. The
    // wait may be longer than other statements get.
    try {
        m_db.exec(QStringLiteral("SET LOCAL lock_timeout = '%1'").arg(kSchemaWait));
        m_db.exec(QStringLiteral("SET LOCAL statement_timeout = '%1'").arg(kSchemaWait));
        m_db.exec(QStringLiteral("SELECT pg_advisory_lock(%1)").arg(kSchemaLockKey));
        m_db.commit();
    } catch (...) {
        try {
            m_db.rollback();
        } catch (...) {
        }
        throw;
    }
}

SchemaLock::~SchemaLock()
{
    if (!m_db.is_postgres())
        return;
    // A failed statement leaves the transaction unusable: end it first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt > 0 || (m_db.in_transaction() && !m_db.has_pending_changes()))
                m_db.rollback();
            m_db.exec(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(kSchemaLockKey));
            if (!m_db.has_pending_changes())
                m_db.rollback();
            return;
        } catch (const std::exception &e) {
            // A lost connection took the lock with it.
            if (attempt > 0)
                log_line(QStringLiteral("[DB] Could not release the schema lock: ") + QString::fromUtf8(e.what()));
        }
    }
}

bool relation_exists(Database &db, const QString &name)
{
    if (db.is_postgres())
        return db.scalar(QStringLiteral("SELECT to_regclass(?) IS NOT NULL"), {name}).toBool();
    return db.scalar(QStringLiteral("SELECT 1 FROM sqlite_master WHERE name = ?"), {name}).isValid();
}

bool column_exists(Database &db, const QString &table, const QString &column)
{
    if (db.is_postgres())
        return db
            .scalar(QStringLiteral("SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() "
                                   "AND table_name = ? AND column_name = ?"),
                    {table, column})
            .isValid();
    return db.scalar(QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = ?"), {table, column}).isValid();
}

void add_column_if_missing(Database &db, const QString &table, const QString &column, const QString &definition)
{
    if (!column_exists(db, table, column))
        db.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(table, column, definition));
}

bool relations_exist(Database &db, const QStringList &names)
{
    for (const QString &name : names)
        if (!relation_exists(db, name))
            return false;
    return true;
}

void create_if_missing(Database &db, const QString &ddl)
{
    static const QRegularExpression named(
        QStringLiteral("^\\s*CREATE\\s+(?:UNIQUE\\s+)?(?:TABLE|INDEX)\\s+IF\\s+NOT\\s+EXISTS\\s+([A-Za-z_][A-Za-z0-9_]*)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = named.match(ddl);
    if (!m.hasMatch())
        throw DatabaseError(QStringLiteral("not a CREATE ... IF NOT EXISTS statement: ") + ddl.left(80));
    if (!relation_exists(db, m.captured(1)))
        db.exec(ddl);
}

bool is_twin_creation_error(const DatabaseError &error)
{
    // duplicate_table (a relation of that name), unique_violation (its row
    // type in pg_type), duplicate_object.
    const QString code = error.native_code();
    return code == QLatin1String("42P07") || code == QLatin1String("23505") || code == QLatin1String("42710") ||
           error.message().contains(QLatin1String("already exists"), Qt::CaseInsensitive);
}

void create_tolerating_twins(Database &db, const std::function<void()> &create)
{
    for (int attempt = 1;; ++attempt) {
        try {
            create();
            db.commit();
            return;
        } catch (const DatabaseError &e) {
            try {
                db.rollback();
            } catch (...) {
            }
            if (attempt >= kCreationAttempts || !is_twin_creation_error(e))
                throw;
        } catch (...) {
            try {
                db.rollback();
            } catch (...) {
            }
            throw;
        }
    }
}

} // namespace torva
