#pragma once

// The server's accounts: passwords, sign-in with a failure throttle, the
// access and refresh tokens the counters carry, and how much mail each
// account has the server send. All state is in the database, so several
// server processes over one PostgreSQL agree on it.

#include "server/server_config.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

namespace torva {
class Database;
}

namespace torva::server {

// Input that cannot be stored: a malformed e-mail, a short password, a
// duplicate or missing account. The text is meant for the operator.
class AccountError : public std::runtime_error {
public:
    explicit AccountError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// Wrong e-mail or password; never says which.
class BadCredentials : public std::runtime_error {
public:
    BadCredentials() : std::runtime_error("Wrong e-mail or password.") {}
    QString message() const { return QString::fromStdString(what()); }
};

// A refresh token that is unknown, expired, revoked or was used already.
class InvalidToken : public std::runtime_error {
public:
    InvalidToken() : std::runtime_error("The token is not valid; sign in again.") {}
    QString message() const { return QString::fromStdString(what()); }
};

// Too many failed sign-ins from the address, or for the account from it;
// or too much mail. Answered 429 with Retry-After.
class RateLimited : public std::runtime_error {
public:
    explicit RateLimited(int retry_after_seconds,
                         const QString &what = QStringLiteral("Too many failed sign-ins"));
    QString message() const { return QString::fromStdString(what()); }
    int retry_after_seconds() const { return m_seconds; }

private:
    int m_seconds;
};

struct Account {
    qint64 id = 0;
    QString email;
    bool member = false;
};

struct AccountInfo {
    QString email;
    bool member = false;
    QDateTime created_at; // UTC
};

struct TokenPair {
    QString access_token;
    QDateTime access_expires_at; // UTC
    QString refresh_token;
    QDateTime refresh_expires_at; // UTC
};

// Creates the account tables when missing and commits. Run once at start-up,
// before any AccountStore uses the database.
void create_account_tables(Database &db);
// The tables create_account_tables makes, dependants first.
QStringList account_table_names();

// Lower-cased and trimmed: the form accounts are stored and looked up by.
QString normalize_email(const QString &email);

// Works on one Database session, so one store per thread. Every call ends
// its transaction before returning.
class AccountStore {
public:
    // UTC now; the tests move it instead of waiting.
    using Clock = std::function<QDateTime()>;

    AccountStore(Database &db, const ServerConfig &cfg, Clock clock = {});

    void add_account(const QString &email, const QString &password, bool member);
    // Also ends every session of the account: whoever knew the old
    // password must sign in again.
    void set_password(const QString &email, const QString &password);
    // Drops the account with its tokens; false when there was none.
    bool remove_account(const QString &email);
    QList<AccountInfo> list_accounts();

    // Throws RateLimited before looking at the password, BadCredentials for
    // a wrong password or unknown e-mail. `address` is the client's IP.
    // Failures slow down the account from that address only (growing
    // waits), so the owner at another counter still gets in; the address
    // as a whole has a looser cap (many accounts tried from one place).
    // An empty address is unknown: its pairs are throttled, it has no cap.
    TokenPair sign_in(const QString &email, const QString &password, const QString &address);
    // Rotates the refresh token. A token presented a second time revokes
    // its whole sign-in, since one of the two holders is not its owner.
    TokenPair refresh(const QString &refresh_token);
    // The account behind a live access token.
    std::optional<Account> authenticate(const QString &access_token);
    // Ends the sign-in the refresh token belongs to; false when unknown.
    bool sign_out(const QString &refresh_token);

    // One more mail of `kind` sent for the account: at most the configured
    // number in any hour, else RateLimited. Returns the id that gives it
    // back when the mail could not be sent after all.
    qint64 take_mail_allowance(qint64 account_id, const QString &kind);
    void give_back_mail_allowance(qint64 allowance_id);

private:
    QDateTime now() const;
    TokenPair issue(qint64 account_id, const QString &family_id, const QDateTime &now);
    void revoke_family(const QString &family_id, const QDateTime &now);
    void purge_expired(const QDateTime &now);
    void check_password_rules(const QString &password) const;

    // How long `key`'s failures keep it from signing in, from `at`; 0: not.
    qint64 wait_ms(const QString &key, bool pair, const QDateTime &at);

    Database &m_db;
    int m_access_seconds;
    int m_refresh_days;
    int m_attempts;
    int m_delay_seconds;
    int m_max_delay_seconds;
    int m_address_attempts;
    int m_window_seconds;
    int m_mail_per_hour;
    Clock m_clock;
};

} // namespace torva::server
