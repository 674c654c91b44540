/*
 * Keeps the shop-wide deal session and the pictures uploaded for cards in database tables, so
 * every server instance sharing one database sees the same state. create_shared_tables builds the
 * tables and indexes, with the timestamp type chosen per backend. current_session and
 * record_in_open_session depend on a partial unique index that allows a single open session row,
 * and on a row lock on PostgreSQL. end_session closes a session with a conditional update. The
 * picture functions record one file name per card under the card row's lock, and they read or
 * delete only files whose names match the stored shape and that a record still names.
 */
#include "server/shared_sessions.h"

#include "core/safe_paths.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "data/net/api_records.h"
#include "services/sql_inventory_backend.h"


#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QUuid>

#include <stdexcept>

namespace torva::server {

namespace {

// {TS}: timestamp without time zone.
const char *const kTables[] = {
    // Sessions are numbered 1, 2, ...: counters name them by number.
    R"(CREATE TABLE IF NOT EXISTS server_sessions (
    id BIGINT NOT NULL PRIMARY KEY,
    opened_at {TS} NOT NULL,
    opened_by VARCHAR NOT NULL,
    ended_at {TS},
    ended_by VARCHAR
))",
    // items: the deal's lines as a JSON list; they are only ever read whole.
    R"(CREATE TABLE IF NOT EXISTS server_session_transactions (
    id VARCHAR NOT NULL PRIMARY KEY,
    session_id BIGINT NOT NULL REFERENCES server_sessions (id) ON DELETE CASCADE,
    ts {TS} NOT NULL,
    device_name VARCHAR NOT NULL,
    user_email VARCHAR NOT NULL,
    mode VARCHAR NOT NULL,
    rate_label VARCHAR NOT NULL,
    total_price FLOAT NOT NULL,
    final_amount FLOAT NOT NULL,
    items TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS server_card_images (
    card_id VARCHAR NOT NULL PRIMARY KEY REFERENCES cards (id) ON DELETE CASCADE,
    file_name VARCHAR NOT NULL UNIQUE,
    updated_at {TS} NOT NULL
))",
};

// Created after every table in kTables because both indexes refer to those tables. The one-open
// index gives every open row the same key, true, so a second open row collides with the first.
const char *const kIndexes[] = {
    // At most one open session: a second opener's insert finds this taken,
    // whichever instance it runs on.
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_server_sessions_one_open ON server_sessions ((ended_at IS NULL)) "
    "WHERE ended_at IS NULL",
    "CREATE INDEX IF NOT EXISTS ix_server_session_transactions_session ON server_session_transactions (session_id, ts)",
};

// card_picture_names puts at most this many placeholders in one IN list. For example, 1200 ids run
// as three queries of 500, 500 and 200.
constexpr qsizetype kLookupChunk = 500;

// The row-lock suffix is added only on PostgreSQL; on other backends the SELECT is sent unchanged.
QString for_update(const Database &db)
{
    return db.is_postgres() ? QStringLiteral(" FOR UPDATE") : QString();
}

// Gives a deal that arrives without an id a random UUID as text, without braces.
QString new_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A NULL or unreadable value becomes an invalid QDateTime rather than an error.
QDateTime timestamp_of(const QVariant &v)
{
    return Database::read_timestamp(v).value_or(QDateTime());
}

// The session row without its deals.
std::optional<SharedSession> session_row(Database &db, const QString &where, const QVariantList &binds)
{
    // `where` is pasted in as text, so callers must pass fixed clauses and put every value in
    // `binds`.
    QSqlQuery q = db.exec(QStringLiteral("SELECT id, opened_at, opened_by, ended_at, ended_by FROM server_sessions "
                                         "WHERE ")
                              + where,
                          binds);
    // Only the first row is read; for "ended_at IS NULL" the unique index allows no more than one.
    if (!q.next())
        return std::nullopt;
    SharedSession s;
    // The BIGINT id is read as text, so session number 7 becomes "7".
    s.id = q.value(0).toString();
    s.opened_at = timestamp_of(q.value(1));
    s.opened_by = q.value(2).toString();
    // An open session keeps nullopt here, not an invalid date.
    s.ended_at = Database::read_timestamp(q.value(3));
    s.ended_by = q.value(4).toString();
    return s;
}

void load_transactions(Database &db, SharedSession &s)
{
    // The decimal id is bound back as a number. Ordering by ts and then id keeps deals with equal
    // timestamps in a stable order.
    QSqlQuery q = db.exec(QStringLiteral("SELECT id, ts, device_name, user_email, mode, rate_label, total_price, "
                                         "final_amount, items FROM server_session_transactions "
                                         "WHERE session_id = ? ORDER BY ts, id"),
                          {s.id.toLongLong()});
    while (q.next()) {
        SharedTransaction t;
        t.id = q.value(0).toString();
        t.ts = timestamp_of(q.value(1));
        t.device_name = q.value(2).toString();
        t.user_email = q.value(3).toString();
        t.mode = deal_mode_from_string(q.value(4).toString());
        t.rate_label = q.value(5).toString();
        t.total_price = q.value(6).toDouble();
        t.final_amount = q.value(7).toDouble();
        // Text that does not parse as a JSON array gives an empty array, so the deal loads with no
        // lines instead of failing.
        for (const QJsonValue &v : QJsonDocument::fromJson(q.value(8).toString().toUtf8()).array())
            t.items.append(session_line_from_json(v.toObject()));
        s.transactions.append(std::move(t));
    }
}

// Opens a session unless one is open; never fails because one is.
void insert_open_session(Database &db, const QString &account_email)
{
    // Two openers at once pick the same number: one insert wins, the other
    // does nothing and reads the winner's session.
    db.exec(QStringLiteral("INSERT INTO server_sessions (id, opened_at, opened_by) "
                           "SELECT COALESCE(MAX(id), 0) + 1, ?, ? FROM server_sessions WHERE true "
                           "ON CONFLICT DO NOTHING"),
            {db.timestamp_value(Database::now_utc()), account_email});
}

// On PostgreSQL this locks the open row until the caller's transaction ends, so end_session's
// UPDATE on that row waits. The caller must already hold a write transaction.
std::optional<QString> locked_open_session_id(Database &db)
{
    QSqlQuery q = db.exec(QStringLiteral("SELECT id FROM server_sessions WHERE ended_at IS NULL") + for_update(db));
    if (!q.next())
        return std::nullopt;
    return q.value(0).toString();
}

// The names this server gives stored pictures; nothing else is ever served.
const QRegularExpression &stored_name_shape()
{
    // Compiled once. The pattern accepts only 32 lowercase hex characters plus one of four
    // extensions, so no name with a slash or an extra dot can match.
    static const QRegularExpression shape(QStringLiteral("^[0-9a-f]{32}\\.(png|jpg|gif|webp)$"));
    return shape;
}

} // namespace

void create_shared_tables(Database &db)
{
    // Replaces the {TS} placeholder in each table text.
    const QString ts = db.is_postgres() ? QStringLiteral("TIMESTAMP WITHOUT TIME ZONE") : QStringLiteral("DATETIME");
    const SchemaLock lock(db);
    create_tolerating_twins(db, [&] {
        // Tables come first, then indexes. server_card_images references cards, so the inventory
        // tables must already exist.
        for (const char *table : kTables)
            create_if_missing(db, QString::fromLatin1(table).replace(QStringLiteral("{TS}"), ts));
        for (const char *index : kIndexes)
            create_if_missing(db, QString::fromLatin1(index));
    });
}

// Each round reads in a read transaction, and if no session is open, inserts one in its own
// committed write transaction. For example, round 0 finds nothing and inserts; round 1 reads the
// new row, or the row of whichever concurrent caller won the insert.
SharedSession current_session(Database &db, const QString &account_email)
{
    // A session ended between our insert and our read sends us round again;
    // that takes another counter ending sessions back to back.
    for (int attempt = 0; attempt < 5; ++attempt) {
        {
            // The braces end this read transaction before the write transaction opens.
            ReadTransaction read(db);
            if (std::optional<SharedSession> s = session_row(db, QStringLiteral("ended_at IS NULL"), {})) {
                load_transactions(db, *s);
                return *s;
            }
        }
        WriteTransaction write(db);
        insert_open_session(db, account_email);
        // Committed before the next round so that round's read can see the row.
        write.commit();
    }
    // Reached only after five rounds in which every read found no open session.
    throw std::runtime_error("no session stayed open long enough to be read");
}

std::optional<SharedSession> find_session(Database &db, const QString &id)
{
    bool numeric = false;
    // A non-integer id such as "abc" or "" returns nullopt without a query.
    const qint64 number = id.toLongLong(&numeric);
    if (!numeric)
        return std::nullopt;
    ReadTransaction read(db);
    // The session row and its deals are read inside the same read transaction.
    std::optional<SharedSession> s = session_row(db, QStringLiteral("id = ?"), {number});
    if (s)
        load_transactions(db, *s);
    return s;
}

QString append_to_open_session(Database &db, const SharedTransaction &t)
{
    WriteTransaction write(db);
    // commit is reached only if recording returns normally; a throw leaves the transaction
    // uncommitted.
    const QString session_id = record_in_open_session(db, t);
    write.commit();
    return session_id;
}

QString record_in_open_session(Database &db, SharedTransaction t)
{
    // t is a copy, so the caller never sees the generated id.
    if (t.id.isEmpty())
        t.id = new_id();
    QJsonArray items;
    for (const SessionLine &l : t.items)
        items.append(to_json(l));

    // A deal sent again keeps its id: its record is added once.
    const QVariant recorded =
        db.scalar(QStringLiteral("SELECT session_id FROM server_session_transactions WHERE id = ?"), {t.id});
    // A repeated id returns the session it was first stored in, even if that session has since
    // ended.
    if (recorded.isValid())
        return recorded.toString();
    // The lock keeps an end from closing the session under this insert; an
    // end that came first leaves no open row, and a new session is opened.
    std::optional<QString> session_id = locked_open_session_id(db);
    // When an end came first, this opens a new session with the deal's user as opener, then takes
    // the lock on the new row.
    if (!session_id) {
        insert_open_session(db, t.user_email);
        session_id = locked_open_session_id(db);
    }
    // Thrown only if no open row is found even after the insert.
    if (!session_id)
        throw std::runtime_error("no open session to record the deal in");
    // The stored ts is always the current time; t.ts is ignored. The session id is bound as a
    // number.
    db.exec(QStringLiteral("INSERT INTO server_session_transactions (id, session_id, ts, device_name, user_email, "
                           "mode, rate_label, total_price, final_amount, items) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            {t.id, session_id->toLongLong(), db.timestamp_value(Database::now_utc()), t.device_name, t.user_email,
             to_string(t.mode), t.rate_label, t.total_price, t.final_amount,
             QString::fromUtf8(QJsonDocument(items).toJson(QJsonDocument::Compact))});
    return *session_id;
}

EndResult end_session(Database &db, const QString &id, const QString &account_email)
{
    bool numeric = false;
    const qint64 number = id.toLongLong(&numeric);
    // A non-numeric id returns the default result: NotFound with no session.
    if (!numeric)
        return {};
    bool ended = false;
    {
        WriteTransaction write(db);
        // The ended_at IS NULL condition means that of two concurrent callers, only one updates a
        // row.
        QSqlQuery q = db.exec(
            QStringLiteral("UPDATE server_sessions SET ended_at = ?, ended_by = ? WHERE id = ? AND ended_at IS NULL"),
            {db.timestamp_value(Database::now_utc()), account_email, number});
        // Zero rows means the session was already ended or does not exist; find_session tells
        // these apart.
        ended = q.numRowsAffected() == 1;
        write.commit();
    }
    EndResult result;
    // Read again after the commit, in a separate read transaction, so the session is returned with
    // its ending and its deals.
    result.session = find_session(db, id);
    if (result.session)
        result.outcome = ended ? EndOutcome::Ended : EndOutcome::AlreadyEnded;
    return result;
}

// ---------------------------------------------------------------- pictures

QString card_images_dir(const ServerConfig &config)
{
    // Returns the path only; the folder is not created here.
    return QDir(config.data_dir).filePath(QStringLiteral("images"));
}

QString make_card_images_dir(const ServerConfig &config)
{
    const QString dir = card_images_dir(config);
    // An existing folder is returned as it is, with its permissions unchanged.
    if (QFileInfo(dir).isDir())
        return dir;
    // mkpath creates data_dir if needed. If mkdir fails because a concurrent request created the
    // folder first, the isDir check still accepts it.
    const QFileDevice::Permissions owner_only = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    // Another request may make it at the same moment.
    if (!QDir().mkpath(config.data_dir) || !(QDir().mkdir(dir, owner_only) || QFileInfo(dir).isDir()))
        throw std::runtime_error("could not create the picture folder");
    return dir;
}

QString sniff_picture_type(const QByteArray &b)
{
    // Requires the PNG signature and then IHDR at offset 12. mid on a shorter array returns fewer
    // bytes, so a short input fails the comparison.
    if (b.startsWith(QByteArray::fromRawData("\x89PNG\r\n\x1a\n", 8)) && b.mid(12, 4) == "IHDR")
        return QStringLiteral("image/png");
    // A JPEG must have more than the three marker bytes.
    if (b.size() > 3 && b.startsWith(QByteArray::fromRawData("\xff\xd8\xff", 3)))
        return QStringLiteral("image/jpeg");
    if (b.startsWith("GIF87a") || b.startsWith("GIF89a"))
        return QStringLiteral("image/gif");
    // A RIFF container needs WEBP at offset 8 and more than 12 bytes in total.
    if (b.startsWith("RIFF") && b.mid(8, 4) == "WEBP" && b.size() > 12)
        return QStringLiteral("image/webp");
    // read_card_picture treats an empty type as an unreadable file.
    return QString();
}

// An unrecognised type gives an empty extension.
QString picture_extension_for(const QString &content_type)
{
    if (content_type == QLatin1String("image/png"))
        return QStringLiteral(".png");
    if (content_type == QLatin1String("image/jpeg"))
        return QStringLiteral(".jpg");
    if (content_type == QLatin1String("image/gif"))
        return QStringLiteral(".gif");
    if (content_type == QLatin1String("image/webp"))
        return QStringLiteral(".webp");
    return QString();
}

// Everything runs in one transaction. The card row is locked first, the old name is read, and then
// the name is upserted. The old name is returned so the caller can delete its file.
std::optional<QString> set_card_picture(Database &db, const QString &card_id, const QString &file_name)
{
    WriteTransaction write(db);
    // The card row's lock puts two uploads for one card in a line, so the
    // second learns the first one's file and removes it.
    if (!db.exec(QStringLiteral("SELECT id FROM cards WHERE id = ?") + for_update(db), {card_id}).next())
        throw HttpError(404, QStringLiteral("Card not found."));
    std::optional<QString> previous;
    QSqlQuery q = db.exec(QStringLiteral("SELECT file_name FROM server_card_images WHERE card_id = ?"), {card_id});
    if (q.next())
        previous = q.value(0).toString();
    // If the card already has a record, its name and time are replaced. file_name is UNIQUE, so
    // one name cannot belong to two cards.
    db.exec(QStringLiteral("INSERT INTO server_card_images (card_id, file_name, updated_at) VALUES (?, ?, ?) "
                           "ON CONFLICT (card_id) DO UPDATE SET file_name = excluded.file_name, "
                           "updated_at = excluded.updated_at"),
            {card_id, file_name, db.timestamp_value(Database::now_utc())});
    write.commit();
    return previous;
}

QHash<QString, QString> card_picture_names(Database &db, const QStringList &card_ids)
{
    QHash<QString, QString> out;
    // An empty list returns at once, without an IN () query.
    if (card_ids.isEmpty())
        return out;
    ReadTransaction read(db);
    for (qsizetype from = 0; from < card_ids.size(); from += kLookupChunk) {
        const QStringList chunk = card_ids.mid(from, kLookupChunk);
        QVariantList binds;
        for (const QString &id : chunk)
            binds.append(id);
        // One placeholder per id in this chunk, joined with commas.
        QStringList marks(chunk.size(), QStringLiteral("?"));
        QSqlQuery q = db.exec(QStringLiteral("SELECT card_id, file_name FROM server_card_images WHERE card_id IN (%1)")
                                  .arg(marks.join(QLatin1Char(','))),
                              binds);
        while (q.next())
            out.insert(q.value(0).toString(), q.value(1).toString());
    }
    return out;
}

void forget_deleted_card_picture(Database &db, const ServerConfig &config, const QString &card_id,
                                 const std::optional<QString> &known_name)
{
    // Collects known_name plus any names still recorded for the card; the files are deleted after
    // the commit.
    QStringList names;
    if (known_name)
        names.append(*known_name);
    {
        WriteTransaction write(db);
        // Records are read and deleted only while no card row exists. A card created again under
        // the same id is locked here and keeps its record.
        if (!db.exec(QStringLiteral("SELECT id FROM cards WHERE id = ?") + for_update(db), {card_id}).next()) {
            QSqlQuery q = db.exec(QStringLiteral("SELECT file_name FROM server_card_images WHERE card_id = ?"), {card_id});
            while (q.next())
                names.append(q.value(0).toString());
            db.exec(QStringLiteral("DELETE FROM server_card_images WHERE card_id = ?"), {card_id});
        }
        write.commit();
    }
    // known_name and the recorded name are often the same, so duplicates are removed to try each
    // file once.
    names.removeDuplicates();
    const QString dir = card_images_dir(config);
    for (const QString &name : std::as_const(names)) {
        // Only names this server gave, and only once no record names them.
        if (!stored_name_shape().match(name).hasMatch())
            continue;
        {
            ReadTransaction read(db);
            // The check runs per name in its own read transaction. A file still named by any
            // record, including another card's, is kept.
            if (db.exec(QStringLiteral("SELECT 1 FROM server_card_images WHERE file_name = ?"), {name}).next())
                continue;
        }
        // A failed removal, for example of an already missing file, is ignored.
        QFile::remove(path_in_folder(dir, name));
    }
}

std::optional<PictureFile> read_card_picture(Database &db, const ServerConfig &config, const QString &file_name)
{
    // The name's shape is checked before any query, so no other name ever reaches the path.
    if (!stored_name_shape().match(file_name).hasMatch())
        return std::nullopt;
    {
        ReadTransaction read(db);
        if (!db.exec(QStringLiteral("SELECT 1 FROM server_card_images WHERE file_name = ?"), {file_name}).next())
            return std::nullopt;
    }
    QFile file(path_in_folder(card_images_dir(config), file_name));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    PictureFile picture;
    picture.bytes = file.readAll();
    // The type comes from the file's bytes, not from its extension.
    picture.content_type = sniff_picture_type(picture.bytes);
    if (picture.content_type.isEmpty())
        return std::nullopt;
    return picture;
}

// Trims whitespace and removes every trailing slash; a value ending in two slashes loses both. An
// empty public_url stays empty.
QString public_base(const Request &r)
{
    QString base = r.worker.config.public_url.trimmed();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

QString custom_image_url(Request &r, const Card &card)
{
    // value() gives an empty string when the card has no picture.
    return custom_image_urls(r, {card}).value(card.id);
}

QHash<QString, QString> custom_image_urls(Request &r, const QList<Card> &cards)
{
    QStringList ids;
    ids.reserve(cards.size());
    for (const Card &c : cards)
        ids.append(c.id);
    QHash<QString, QString> names = card_picture_names(r.worker.backend.database(), ids);
    // With no pictures, returns at once without reading public_url.
    if (names.isEmpty())
        return names;
    // With an empty base, the prefix is "/images/", so the addresses are relative.
    const QString prefix = public_base(r) + QStringLiteral("/images/");
    for (auto it = names.begin(); it != names.end(); ++it)
        it.value() = prefix + it.value();
    return names;
}

} // namespace torva::server
