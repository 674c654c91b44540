/*
 * Keeps server accounts and sessions in SQL tables that work on both SQLite and PostgreSQL.
 * Passwords are stored as libsodium hashes, and access and refresh tokens only as SHA-256 digests.
 * sign_in() throttles by pair and address and records each attempt as a failure before the slow
 * hash, forgiving it on success; issue() then starts a token family. refresh() lets each refresh
 * token be spent once and revokes its family when one comes back. Writes run inside guarded(), and
 * token changes first lock the account row through lock_account().
 */
#include "server/accounts.h"

#include "data/db/card_repository.h"
#include "data/db/database.h"

#include <sodium.h>

#include <QCryptographicHash>
#include <QSqlQuery>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace torva::server {

namespace {

// {PK}: integer key assigned by the database; {TS}: timestamp without time
// zone; {BOOL}: a flag.
const char *const kTables[] = {
    R"(CREATE TABLE IF NOT EXISTS accounts (
    id {PK},
    email VARCHAR NOT NULL UNIQUE,
    password_hash VARCHAR NOT NULL,
    is_member {BOOL} NOT NULL,
    created_at {TS} NOT NULL
))",
    // family_id: one sign-in and every token rotated out of it, so a
    // replayed token can take down all of them at once.
    R"(CREATE TABLE IF NOT EXISTS refresh_tokens (
    id {PK},
    account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
    family_id VARCHAR NOT NULL,
    token_hash VARCHAR NOT NULL UNIQUE,
    expires_at {TS} NOT NULL,
    used_at {TS},
    revoked_at {TS},
    created_at {TS} NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS access_tokens (
    token_hash VARCHAR NOT NULL PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
    family_id VARCHAR NOT NULL,
    expires_at {TS} NOT NULL
))",
    // key: "pair:<ip> <email>" (one account from one address) or
    // "address:<ip>"; an older server also wrote "account:<email>", which
    // nothing reads any more and the window clears.
    R"(CREATE TABLE IF NOT EXISTS sign_in_failures (
    id {PK},
    key VARCHAR NOT NULL,
    at {TS} NOT NULL
))",
    // One row per mail sent for an account within the last hour.
    R"(CREATE TABLE IF NOT EXISTS mail_sends (
    id {PK},
    account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
    kind VARCHAR NOT NULL,
    at {TS} NOT NULL
))",
};

// Each index serves queries below: family for revocation, account for removal, expires_at for
// purging, (key, at) for wait_ms, at alone for clearing old rows, and (account_id, kind, at) for
// counting mails.
const char *const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS ix_refresh_tokens_family ON refresh_tokens (family_id)",
    "CREATE INDEX IF NOT EXISTS ix_refresh_tokens_account ON refresh_tokens (account_id)",
    "CREATE INDEX IF NOT EXISTS ix_refresh_tokens_expires ON refresh_tokens (expires_at)",
    "CREATE INDEX IF NOT EXISTS ix_access_tokens_family ON access_tokens (family_id)",
    "CREATE INDEX IF NOT EXISTS ix_access_tokens_account ON access_tokens (account_id)",
    "CREATE INDEX IF NOT EXISTS ix_access_tokens_expires ON access_tokens (expires_at)",
    "CREATE INDEX IF NOT EXISTS ix_sign_in_failures_key_at ON sign_in_failures (key, at)",
    "CREATE INDEX IF NOT EXISTS ix_sign_in_failures_at ON sign_in_failures (at)",
    "CREATE INDEX IF NOT EXISTS ix_mail_sends_account_kind_at ON mail_sends (account_id, kind, at)",
    "CREATE INDEX IF NOT EXISTS ix_mail_sends_at ON mail_sends (at)",
};

// The rolling hour over which mail_sends rows count toward m_mail_per_hour.
constexpr int kMailWindowSeconds = 60 * 60;

// Counted by check_password_rules in Unicode code points, not UTF-16 units.
constexpr int kMinPasswordLength = 8;

void init_sodium()
{
    // The static local runs sodium_init once, safely across threads, and keeps its result, so a
    // failed start throws on every later call as well.
    static const int result = sodium_init();
    if (result < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

QByteArray hash_password(const QString &password)
{
    init_sodium();
    const QByteArray utf8 = password.toUtf8();
    std::array<char, crypto_pwhash_STRBYTES> out{};
    // crypto_pwhash_str writes a NUL-terminated string holding algorithm, limits, salt and hash;
    // the QByteArray copies up to that NUL.
    if (crypto_pwhash_str(out.data(), utf8.constData(), static_cast<unsigned long long>(utf8.size()),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE)
        != 0)
        throw std::runtime_error("could not hash the password (out of memory)");
    return QByteArray(out.data());
}

bool verify_password(const QByteArray &stored, const QString &password)
{
    // Copied into a buffer of the size libsodium's signature promises.
    std::array<char, crypto_pwhash_STRBYTES> hash{};
    // A stored value of STRBYTES bytes or more would leave no room for the terminating NUL that
    // the zeroed array supplies, so it fails outright.
    if (stored.size() >= static_cast<qsizetype>(hash.size()))
        return false;
    std::memcpy(hash.data(), stored.constData(), static_cast<size_t>(stored.size()));
    const QByteArray utf8 = password.toUtf8();
    return crypto_pwhash_str_verify(hash.data(), utf8.constData(), static_cast<unsigned long long>(utf8.size())) == 0;
}

// Checked when the e-mail is unknown, so that answer takes as long as a
// wrong password and does not tell which accounts exist.
const QByteArray &dummy_hash()
{
    // Hashes 32 hex characters of fresh randomness, once per process, so no password is known to
    // match it.
    static const QByteArray hash = [] {
        init_sodium();
        std::array<unsigned char, 16> secret{};
        randombytes_buf(secret.data(), secret.size());
        return hash_password(QString::fromLatin1(
            QByteArray(reinterpret_cast<const char *>(secret.data()), static_cast<qsizetype>(secret.size())).toHex()));
    }();
    return hash;
}

// Base64url without padding: 32 bytes give 43 characters and 16 bytes give 22, using only letters,
// digits, '-' and '_'.
QString random_token(int bytes)
{
    init_sodium();
    QByteArray raw(bytes, '\0');
    randombytes_buf(raw.data(), static_cast<size_t>(raw.size()));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Only this digest is stored: a copy of the tables signs nobody in.
QString token_hash(const QString &token)
{
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// A 64-bit advisory lock number for a failure key, the same in every
// server process.
qint64 lock_number(const QString &key)
{
    // pg_advisory_xact_lock takes a bigint, so the first 8 digest bytes are read big-endian as a
    // signed 64-bit value; the fixed text and SHA-256 give the same number in every process.
    const QByteArray digest = QCryptographicHash::hash(QStringLiteral("torva sign-in failures %1").arg(key).toUtf8(),
                                                       QCryptographicHash::Sha256);
    return qFromBigEndian<qint64>(digest.constData());
}

QString for_update(const Database &db)
{
    // Row locks only on PostgreSQL; on SQLite the write transaction already keeps other writers
    // out.
    return db.is_postgres() ? QStringLiteral(" FOR UPDATE") : QString();
}

// Locks the account's row until the transaction ends and returns its
// password hash; nullopt when the account is gone. Every change to an
// account's tokens takes this lock first, so on PostgreSQL they happen one
// after another and in one lock order (SQLite's begin_write already
// serialises all writers).
std::optional<QString> lock_account(Database &db, const QVariant &id)
{
    QSqlQuery q = db.exec(QStringLiteral("SELECT password_hash FROM accounts WHERE id = ?") + for_update(db), {id});
    if (!q.next())
        return std::nullopt;
    return q.value(0).toString();
}

bool is_email(const QString &email)
{
    // Exactly one '@', neither first nor last, and no whitespace anywhere: "a@b" passes, while
    // "@b", "a@" and "a@b@c" fail.
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    if (at <= 0 || at == email.size() - 1 || email.indexOf(QLatin1Char('@'), at + 1) >= 0)
        return false;
    return std::none_of(email.cbegin(), email.cend(), [](QChar c) { return c.isSpace(); });
}

// Runs body; whatever it throws, the open transaction is rolled back first.
template <typename F>
auto guarded(Database &db, F &&body) -> decltype(body())
{
    try {
        return body();
    } catch (...) {
        // A failing rollback is swallowed so the caller sees the body's own exception, rethrown
        // unchanged.
        try {
            db.rollback();
        } catch (...) {
        }
        throw;
    }
}

// Keys longer than this (a made-up e-mail of any length) are stored as
// their digest, so a guesser cannot fill the table with huge rows.
constexpr qsizetype kMaxKeyChars = 300;

QString bounded_key(const QString &key)
{
    // A key of 301 characters becomes "digest:" plus 64 hex digits, 71 characters in all; equal
    // keys still give equal digests.
    if (key.size() <= kMaxKeyChars)
        return key;
    return QStringLiteral("digest:")
           + QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// An address never holds a space, so the e-mail is whatever follows the first.
QString pair_key(const QString &address, const QString &normalized_email)
{
    return bounded_key(QStringLiteral("pair:") + address + QLatin1Char(' ') + normalized_email);
}

QString address_key(const QString &address)
{
    return bounded_key(QStringLiteral("address:") + address);
}

// The failures of the account from every address, for when its password
// changes or it goes.
void forget_failures_of(Database &db, const QString &normalized_email)
{
    // Backslashes are escaped first, then the LIKE wildcards, so "a_b@x" matches only itself and
    // not "aXb@x"; the "pair:% " prefix then matches the pair key of any address.
    QString escaped = normalized_email;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('%'), QLatin1String("\\%"))
        .replace(QLatin1Char('_'), QLatin1String("\\_"));
    db.exec(QStringLiteral("DELETE FROM sign_in_failures WHERE key LIKE ? ESCAPE '\\'"),
            {QStringLiteral("pair:% ") + escaped});
}

QString wait_in_words(int seconds)
{
    // Below a minute the wait is given in seconds, otherwise in minutes rounded up: 60 gives "1
    // minute", 61 gives "2 minutes".
    if (seconds < 60)
        return seconds == 1 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(seconds);
    const int minutes = (seconds + 59) / 60;
    return minutes == 1 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(minutes);
}

int seconds_of(qint64 ms)
{
    // Rounds up to whole seconds, never below 1: 1001 ms gives 2 and 0 ms gives 1.
    return static_cast<int>(std::max<qint64>(1, (ms + 999) / 1000));
}

} // namespace

// The message and m_seconds both use at least 1 second.
RateLimited::RateLimited(int retry_after_seconds, const QString &what)
    : std::runtime_error(
          QStringLiteral("%1; try again in %2.").arg(what, wait_in_words(std::max(1, retry_after_seconds))).toStdString()),
      m_seconds(std::max(1, retry_after_seconds))
{
}

void create_account_tables(Database &db)
{
    // The placeholders in kTables take each backend's types. The whole schema is made and
    // committed in one transaction, and IF NOT EXISTS lets it run again on an existing database.
    const bool pg = db.is_postgres();
    const QString pk = pg ? QStringLiteral("SERIAL PRIMARY KEY") : QStringLiteral("INTEGER PRIMARY KEY");
    const QString ts = pg ? QStringLiteral("TIMESTAMP WITHOUT TIME ZONE") : QStringLiteral("DATETIME");
    const QString flag = pg ? QStringLiteral("BOOLEAN") : QStringLiteral("INTEGER");
    guarded(db, [&] {
        for (const char *table : kTables) {
            QString sql = QString::fromLatin1(table);
            sql.replace(QStringLiteral("{PK}"), pk).replace(QStringLiteral("{TS}"), ts).replace(QStringLiteral("{BOOL}"), flag);
            db.exec(sql);
        }
        for (const char *index : kIndexes)
            db.exec(QString::fromLatin1(index));
        db.commit();
    });
}

QStringList account_table_names()
{
    // Each table that references accounts comes before it in this list.
    return {QStringLiteral("access_tokens"), QStringLiteral("refresh_tokens"), QStringLiteral("sign_in_failures"),
            QStringLiteral("mail_sends"), QStringLiteral("accounts")};
}

QString normalize_email(const QString &email)
{
    return email.trimmed().toLower();
}

// Settings are clamped to stay consistent: at least one attempt and one second, a maximum delay no
// shorter than the first delay, and a window no shorter than the maximum. For example, delay 5
// with maximum 2 gives a maximum of 5.
AccountStore::AccountStore(Database &db, const ServerConfig &cfg, Clock clock)
    : m_db(db), m_access_seconds(cfg.access_token_seconds), m_refresh_days(cfg.refresh_token_days),
      m_attempts(std::max(1, cfg.sign_in_attempts)), m_delay_seconds(std::max(1, cfg.sign_in_delay_seconds)),
      m_max_delay_seconds(std::max(m_delay_seconds, cfg.sign_in_max_delay_seconds)),
      m_address_attempts(std::max(1, cfg.sign_in_address_attempts)),
      m_window_seconds(std::max(m_max_delay_seconds, cfg.sign_in_window_seconds)),
      m_mail_per_hour(std::max(0, cfg.mail_per_hour)), m_clock(std::move(clock))
{
    init_sodium();
    // Made now, so the first unknown e-mail is not slower than the rest.
    dummy_hash();
}

QDateTime AccountStore::now() const
{
    // An injected clock when one was given, else the database's UTC time; either way returned as
    // UTC.
    return (m_clock ? m_clock() : Database::now_utc()).toUTC();
}

void AccountStore::check_password_rules(const QString &password) const
{
    if (password.isEmpty())
        throw AccountError(QStringLiteral("A password is required."));
    if (password.toUcs4().size() < kMinPasswordLength)
        throw AccountError(QStringLiteral("Passwords need at least %1 characters.").arg(kMinPasswordLength));
}

void AccountStore::add_account(const QString &email, const QString &password, bool member)
{
    const QString normalized = normalize_email(email);
    if (normalized.isEmpty())
        throw AccountError(QStringLiteral("An e-mail address is required."));
    if (!is_email(normalized))
        throw AccountError(QStringLiteral("'%1' is not an e-mail address.").arg(normalized));
    check_password_rules(password);
    // The slow hash is made before the write transaction begins, so no write lock waits on it.
    const QString hash = QString::fromLatin1(hash_password(password));
    guarded(m_db, [&] {
        m_db.begin_write();
        // A conflict is no error here: on PostgreSQL a failed statement
        // would spoil the transaction.
        const QSqlQuery q = m_db.exec(QStringLiteral("INSERT INTO accounts (email, password_hash, is_member, created_at) "
                                                     "VALUES (?, ?, ?, ?) ON CONFLICT (email) DO NOTHING"),
                                      {normalized, hash, member, m_db.timestamp_value(now())});
        // Zero rows affected means the e-mail is taken; guarded rolls the transaction back when
        // the throw leaves it.
        if (q.numRowsAffected() == 0)
            throw AccountError(QStringLiteral("An account for %1 exists already.").arg(normalized));
        m_db.commit();
    });
}

// Ends every session of the account in the same transaction as the new hash: its refresh tokens
// are revoked and its access tokens deleted. An unknown e-mail throws AccountError.
void AccountStore::set_password(const QString &email, const QString &password)
{
    const QString normalized = normalize_email(email);
    check_password_rules(password);
    const QString hash = QString::fromLatin1(hash_password(password));
    guarded(m_db, [&] {
        m_db.begin_write();
        const QVariant id =
            m_db.scalar(QStringLiteral("SELECT id FROM accounts WHERE email = ?") + for_update(m_db), {normalized});
        if (!id.isValid())
            throw AccountError(QStringLiteral("No account for %1.").arg(normalized));
        m_db.exec(QStringLiteral("UPDATE accounts SET password_hash = ? WHERE id = ?"), {hash, id});
        const QDateTime t = now();
        m_db.exec(QStringLiteral("UPDATE refresh_tokens SET revoked_at = ? WHERE account_id = ? AND revoked_at IS NULL"),
                  {m_db.timestamp_value(t), id});
        m_db.exec(QStringLiteral("DELETE FROM access_tokens WHERE account_id = ?"), {id});
        // Whoever waits after mistyping the old password may try the new one.
        forget_failures_of(m_db, normalized);
        m_db.commit();
    });
}

// Returns false, with nothing changed, when no account has this e-mail.
bool AccountStore::remove_account(const QString &email)
{
    const QString normalized = normalize_email(email);
    return guarded(m_db, [&] {
        m_db.begin_write();
        const QVariant id =
            m_db.scalar(QStringLiteral("SELECT id FROM accounts WHERE email = ?") + for_update(m_db), {normalized});
        if (!id.isValid()) {
            m_db.rollback();
            return false;
        }
        // SQLite does not enforce the foreign keys: the tokens go by hand.
        m_db.exec(QStringLiteral("DELETE FROM access_tokens WHERE account_id = ?"), {id});
        m_db.exec(QStringLiteral("DELETE FROM refresh_tokens WHERE account_id = ?"), {id});
        m_db.exec(QStringLiteral("DELETE FROM mail_sends WHERE account_id = ?"), {id});
        forget_failures_of(m_db, normalized);
        m_db.exec(QStringLiteral("DELETE FROM accounts WHERE id = ?"), {id});
        m_db.commit();
        return true;
    });
}

QList<AccountInfo> AccountStore::list_accounts()
{
    return guarded(m_db, [&] {
        QList<AccountInfo> out;
        // Sorted by e-mail; an unreadable created_at becomes an invalid QDateTime.
        QSqlQuery q = m_db.exec(QStringLiteral("SELECT email, is_member, created_at FROM accounts ORDER BY email"));
        while (q.next()) {
            AccountInfo info;
            info.email = q.value(0).toString();
            info.member = q.value(1).toBool();
            info.created_at = Database::read_timestamp(q.value(2)).value_or(QDateTime());
            out << info;
        }
        m_db.commit();
        return out;
    });
}

// Counts only the failures of key inside the window that ends at at. For an address, attempts are
// refused until the m_address_attempts-th newest failure leaves the window: with 20 allowed and 22
// failures, that is times[2] plus the window. For a pair, the wait runs from the newest failure.
qint64 AccountStore::wait_ms(const QString &key, bool pair, const QDateTime &at)
{
    QList<QDateTime> times;
    QSqlQuery q = m_db.exec(QStringLiteral("SELECT at FROM sign_in_failures WHERE key = ? AND at > ? ORDER BY at"),
                            {key, m_db.timestamp_value(at.addSecs(-m_window_seconds))});
    while (q.next())
        if (const std::optional<QDateTime> t = Database::read_timestamp(q.value(0)))
            times << *t;
    if (!pair) {
        if (times.size() < m_address_attempts)
            return 0;
        // Allowed again once enough of the oldest ones leave the window.
        const QDateTime frees = times.at(times.size() - m_address_attempts).addSecs(m_window_seconds);
        return std::max<qint64>(0, at.msecsTo(frees));
    }
    if (times.size() < m_attempts)
        return 0;
    // The first wait after the free attempts, doubled for each failure since.
    const qsizetype doublings = times.size() - m_attempts;
    // With m_attempts 5 and m_delay_seconds 2, five failures wait 2 s and seven wait 2<<2 = 8 s,
    // capped at m_max_delay_seconds. From 24 doublings on the cap is used outright, so the shift
    // cannot overflow.
    qint64 delay_ms = qint64(m_max_delay_seconds) * 1000;
    if (doublings < 24)
        delay_ms = std::min(delay_ms, (qint64(m_delay_seconds) * 1000) << doublings);
    return std::max<qint64>(0, at.msecsTo(times.last().addMSecs(delay_ms)));
}

TokenPair AccountStore::sign_in(const QString &email, const QString &password, const QString &address)
{
    const QString normalized = normalize_email(email);
    // An empty address still gets a pair key but no address key, so only the pair limit applies.
    const QString trimmed_address = address.trimmed();
    const QString pair = pair_key(trimmed_address, normalized);
    QStringList keys{pair};
    if (!trimmed_address.isEmpty())
        keys << address_key(trimmed_address);
    const QDateTime started = now();

    // Each attempt is recorded as a failure before the password is checked
    // and forgiven when it proves right, so guesses sent in parallel (also
    // to other server processes) cannot slip past the limit during the
    // slow hash. Known and unknown e-mails take the same road.
    QList<qint64> reserved;
    guarded(m_db, [&] {
        m_db.begin_write();
        if (m_db.is_postgres()) {
            QStringList ordered = keys;
            ordered.sort(); // one order everywhere: no deadlock between two attempts
            for (const QString &key : ordered)
                m_db.exec(QStringLiteral("SELECT pg_advisory_xact_lock(?)"), {lock_number(key)});
        }
        // Failures that have left the window are cleared for every key, not only for these.
        m_db.exec(QStringLiteral("DELETE FROM sign_in_failures WHERE at <= ?"),
                  {m_db.timestamp_value(started.addSecs(-m_window_seconds))});
        qint64 wait = 0;
        for (const QString &key : keys)
            wait = std::max(wait, wait_ms(key, key == pair, started));
        if (wait > 0) {
            // Not counted: a refused attempt must not lengthen the wait.
            m_db.rollback();
            throw RateLimited(seconds_of(wait));
        }
        // One row per key; their ids let the success path remove exactly this attempt's rows.
        for (const QString &key : keys)
            reserved << insert_returning_id(m_db, QStringLiteral("INSERT INTO sign_in_failures (key, at) VALUES (?, ?)"),
                                            {key, m_db.timestamp_value(started)}, QStringLiteral("sign-in failure"));
        m_db.commit();
    });

    struct Stored {
        qint64 id = 0;
        QByteArray hash;
    };
    // Read in its own short transaction, so no lock is held while the hash is checked.
    const std::optional<Stored> stored = guarded(m_db, [&] {
        std::optional<Stored> found;
        QSqlQuery q = m_db.exec(QStringLiteral("SELECT id, password_hash FROM accounts WHERE email = ?"), {normalized});
        if (q.next())
            found = Stored{q.value(0).toLongLong(), q.value(1).toString().toLatin1()};
        m_db.commit();
        return found;
    });
    // An unknown e-mail is checked against dummy_hash. On either failure the reserved rows stay as
    // recorded failures.
    const bool right = verify_password(stored ? stored->hash : dummy_hash(), password);
    if (!stored || !right)
        throw BadCredentials();

    return guarded(m_db, [&] {
        m_db.begin_write();
        // The password may have changed, or the account gone, while its hash
        // was checked.
        const std::optional<QString> current = lock_account(m_db, stored->id);
        if (!current || current->toLatin1() != stored->hash)
            throw BadCredentials();
        // The pair starts afresh; the address keeps its other failures.
        m_db.exec(QStringLiteral("DELETE FROM sign_in_failures WHERE key = ?"), {pair});
        // Removes this attempt's address row; its pair row is already gone with the pair key.
        for (qint64 id : reserved)
            m_db.exec(QStringLiteral("DELETE FROM sign_in_failures WHERE id = ?"), {id});
        const QDateTime t = now();
        // Each successful sign-in also clears the expired tokens of all accounts.
        purge_expired(t);
        // A sign-in starts a new family, whose id is a fresh 16-byte random token.
        const TokenPair tokens = issue(stored->id, random_token(16), t);
        m_db.commit();
        return tokens;
    });
}

// Each refresh token may be spent once: spending it marks it used and issues a new pair in the
// same family.
TokenPair AccountStore::refresh(const QString &refresh_token)
{
    if (refresh_token.isEmpty())
        throw InvalidToken();
    const QString hash = token_hash(refresh_token);
    return guarded(m_db, [&] {
        // SQLite: the write lock, taken at once. PostgreSQL: the account's
        // row, then the token's. Either way a second refresh of this token
        // waits here and then finds it used.
        m_db.begin_write();
        const QVariant owner =
            m_db.scalar(QStringLiteral("SELECT account_id FROM refresh_tokens WHERE token_hash = ?"), {hash});
        // An unknown token, or one whose account is gone, is refused.
        if (!owner.isValid() || !lock_account(m_db, owner))
            throw InvalidToken();
        qint64 id = 0;
        QString family_id;
        std::optional<QDateTime> expires_at;
        bool used = false;
        bool revoked = false;
        {
            // Read again under the lock: the row may have changed meanwhile.
            QSqlQuery q = m_db.exec(QStringLiteral("SELECT id, family_id, expires_at, used_at, revoked_at "
                                                   "FROM refresh_tokens WHERE token_hash = ?")
                                        + for_update(m_db),
                                    {hash});
            if (!q.next())
                throw InvalidToken();
            id = q.value(0).toLongLong();
            family_id = q.value(1).toString();
            expires_at = Database::read_timestamp(q.value(2));
            used = !q.value(3).isNull();
            revoked = !q.value(4).isNull();
        }
        const QDateTime t = now();
        if (revoked)
            throw InvalidToken();
        // A used token coming back is taken as a copy, so the whole family is revoked. That
        // revocation is committed before the refusal, because the throw alone would roll it back.
        if (used) {
            revoke_family(family_id, t);
            m_db.commit();
            throw InvalidToken();
        }
        // A missing or unreadable expiry counts as expired.
        if (!expires_at || *expires_at <= t)
            throw InvalidToken();
        m_db.exec(QStringLiteral("UPDATE refresh_tokens SET used_at = ? WHERE id = ?"), {m_db.timestamp_value(t), id});
        const TokenPair pair = issue(owner.toLongLong(), family_id, t);
        m_db.commit();
        return pair;
    });
}

// Looks the token up only by its digest and only while its expiry lies in the future; the join
// refuses tokens of removed accounts. No write transaction is taken.
std::optional<Account> AccountStore::authenticate(const QString &access_token)
{
    if (access_token.isEmpty())
        return std::nullopt;
    const QString hash = token_hash(access_token);
    return guarded(m_db, [&] {
        std::optional<Account> account;
        QSqlQuery q = m_db.exec(QStringLiteral("SELECT a.id, a.email, a.is_member FROM access_tokens t "
                                               "JOIN accounts a ON a.id = t.account_id "
                                               "WHERE t.token_hash = ? AND t.expires_at > ?"),
                                {hash, m_db.timestamp_value(now())});
        if (q.next())
            account = Account{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toBool()};
        m_db.commit();
        return account;
    });
}

// Revokes the token's whole family, so its access tokens stop working at once. Returns false for
// an unknown token or a removed account, and true even when the family was revoked already.
bool AccountStore::sign_out(const QString &refresh_token)
{
    if (refresh_token.isEmpty())
        return false;
    const QString hash = token_hash(refresh_token);
    return guarded(m_db, [&] {
        m_db.begin_write();
        QVariant owner;
        QString family;
        {
            QSqlQuery q = m_db.exec(QStringLiteral("SELECT account_id, family_id FROM refresh_tokens WHERE token_hash = ?"),
                                    {hash});
            if (q.next()) {
                owner = q.value(0);
                family = q.value(1).toString();
            }
        }
        if (!owner.isValid() || !lock_account(m_db, owner)) {
            m_db.rollback();
            return false;
        }
        revoke_family(family, now());
        m_db.commit();
        return true;
    });
}

// Reserves one mail of this kind for the account or throws RateLimited; the returned row id lets
// give_back_mail_allowance undo the reservation. An account that is gone throws InvalidToken.
qint64 AccountStore::take_mail_allowance(qint64 account_id, const QString &kind)
{
    return guarded(m_db, [&] {
        m_db.begin_write();
        // Two requests of one account, on any instance, count one after the other.
        if (!lock_account(m_db, account_id))
            throw InvalidToken();
        const QDateTime t = now();
        // Rows older than the hour are purged for every account and kind.
        m_db.exec(QStringLiteral("DELETE FROM mail_sends WHERE at <= ?"),
                  {m_db.timestamp_value(t.addSecs(-kMailWindowSeconds))});
        QList<QDateTime> times;
        QSqlQuery q = m_db.exec(QStringLiteral("SELECT at FROM mail_sends WHERE account_id = ? AND kind = ? AND at > ? "
                                               "ORDER BY at"),
                                {account_id, kind, m_db.timestamp_value(t.addSecs(-kMailWindowSeconds))});
        while (q.next())
            if (const std::optional<QDateTime> at = Database::read_timestamp(q.value(0)))
                times << *at;
        if (times.size() >= m_mail_per_hour) {
            m_db.rollback();
            // The wait ends when the oldest row still counted leaves the hour. With 3 allowed and
            // sends at 10:00, 10:20 and 10:40, a request at 10:50 waits until 11:00, 10 minutes.
            // With 0 allowed the wait is a full hour.
            const QDateTime frees = m_mail_per_hour == 0
                                        ? t.addSecs(kMailWindowSeconds)
                                        : times.at(times.size() - m_mail_per_hour).addSecs(kMailWindowSeconds);
            throw RateLimited(seconds_of(std::max<qint64>(0, t.msecsTo(frees))),
                              QStringLiteral("Too many %1 from this account").arg(kind));
        }
        const qint64 id = insert_returning_id(m_db, QStringLiteral("INSERT INTO mail_sends (account_id, kind, at) VALUES (?, ?, ?)"),
                                              {account_id, kind, m_db.timestamp_value(t)}, QStringLiteral("mail send"));
        m_db.commit();
        return id;
    });
}

// Deletes one reserved row so it no longer counts toward the hour; an unknown id deletes nothing.
void AccountStore::give_back_mail_allowance(qint64 allowance_id)
{
    guarded(m_db, [&] {
        m_db.begin_write();
        m_db.exec(QStringLiteral("DELETE FROM mail_sends WHERE id = ?"), {allowance_id});
        m_db.commit();
    });
}

// Runs inside the caller's transaction and does not commit. Only digests are stored, so the plain
// tokens exist only in the returned pair; access tokens last m_access_seconds and refresh tokens
// m_refresh_days.
TokenPair AccountStore::issue(qint64 account_id, const QString &family_id, const QDateTime &t)
{
    TokenPair pair;
    pair.access_token = random_token(32);
    pair.access_expires_at = t.addSecs(m_access_seconds);
    pair.refresh_token = random_token(32);
    pair.refresh_expires_at = t.addDays(m_refresh_days);
    m_db.exec(QStringLiteral("INSERT INTO access_tokens (token_hash, account_id, family_id, expires_at) "
                             "VALUES (?, ?, ?, ?)"),
              {token_hash(pair.access_token), account_id, family_id, m_db.timestamp_value(pair.access_expires_at)});
    m_db.exec(QStringLiteral("INSERT INTO refresh_tokens (account_id, family_id, token_hash, expires_at, created_at) "
                             "VALUES (?, ?, ?, ?, ?)"),
              {account_id, family_id, token_hash(pair.refresh_token), m_db.timestamp_value(pair.refresh_expires_at),
               m_db.timestamp_value(t)});
    return pair;
}

// Refresh tokens are marked revoked, which refresh() checks. Access tokens are deleted, since
// authenticate() checks only their presence and expiry.
void AccountStore::revoke_family(const QString &family_id, const QDateTime &t)
{
    m_db.exec(QStringLiteral("UPDATE refresh_tokens SET revoked_at = ? WHERE family_id = ? AND revoked_at IS NULL"),
              {m_db.timestamp_value(t), family_id});
    m_db.exec(QStringLiteral("DELETE FROM access_tokens WHERE family_id = ?"), {family_id});
}

void AccountStore::purge_expired(const QDateTime &t)
{
    // Everything expiring at or before t is deleted from both token tables.
    const QVariant cut = m_db.timestamp_value(t);
    m_db.exec(QStringLiteral("DELETE FROM access_tokens WHERE expires_at <= ?"), {cut});
    m_db.exec(QStringLiteral("DELETE FROM refresh_tokens WHERE expires_at <= ?"), {cut});
}

} // namespace torva::server
