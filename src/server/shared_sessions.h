#pragma once

// What the server keeps besides the inventory: the one session every counter
// of the shop writes its deals into, and the pictures counters uploaded for
// cards. Everything lives in the database (the picture files under data_dir),
// so several server instances over one PostgreSQL agree on it.

#include "core/records.h"
#include "core/session_records.h"
#include "server/routes.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace torva {
class Database;
}

namespace torva::server {

// Creates the session and picture tables that are missing, under the schema
// lock, and commits. Needs the inventory tables (the pictures refer to cards).
void create_shared_tables(Database &db);

// One deal as the session keeps it.
struct SharedTransaction {
    QString id;
    QDateTime ts; // UTC
    QString device_name;
    QString user_email;
    DealMode mode = DealMode::Sell;
    QString rate_label;
    double total_price = 0.0;
    double final_amount = 0.0;
    QList<SessionLine> items;
};


struct SharedSession {
    QString id; // the session's number, in decimal
    QDateTime opened_at; // UTC
    QString opened_by;
    std::optional<QDateTime> ended_at;
    QString ended_by;
    QList<SharedTransaction> transactions; // oldest first
};

// The open session, opened by `account_email` when none is. Two callers at
// once, on any instance, get the same one.
SharedSession current_session(Database &db, const QString &account_email);
// Any session with its deals, ended or not.
std::optional<SharedSession> find_session(Database &db, const QString &id);
// Adds the deal to the open session (opening one when none is) and returns
// that session's id, in a transaction of its own. An empty t.id gets a new
// one; t.ts is set to now. A record of that id stored already is kept.
QString append_to_open_session(Database &db, const SharedTransaction &t);
// The same inside the caller's write transaction (a deal's own), which the
// caller commits or rolls back: the deal and its record are stored together.
QString record_in_open_session(Database &db, SharedTransaction t);

enum class EndOutcome { Ended, AlreadyEnded, NotFound };
struct EndResult {
    EndOutcome outcome = EndOutcome::NotFound;
    std::optional<SharedSession> session; // as it is now, with its deals
};
// Closes the session for every counter; only one of two callers at once
// gets Ended.
EndResult end_session(Database &db, const QString &id, const QString &account_email);

// ---- pictures uploaded for cards

// data_dir/images
QString card_images_dir(const ServerConfig &config);
// card_images_dir, made owner-only (0700) when missing; throws
// std::runtime_error when it cannot be made.
QString make_card_images_dir(const ServerConfig &config);
// "image/png", "image/jpeg", "image/gif" or "image/webp" read from the first
// bytes; empty for anything else.
QString sniff_picture_type(const QByteArray &bytes);
// The extension (with the point) stored files of that type get.
QString picture_extension_for(const QString &content_type);

// Records `file_name` as the card's picture and returns the one it replaces.
// Throws HttpError 404 when the card is gone.
std::optional<QString> set_card_picture(Database &db, const QString &card_id, const QString &file_name);
// card id -> stored file name, for the cards that have one; one query.
QHash<QString, QString> card_picture_names(Database &db, const QStringList &card_ids);
// After a card's delete committed: drops its picture record (PostgreSQL's
// key did already, SQLite keeps it) and file, and the file `known_name`
// read before the delete. A card made again under the id meanwhile keeps
// its own picture.
void forget_deleted_card_picture(Database &db, const ServerConfig &config, const QString &card_id,
                                 const std::optional<QString> &known_name);

struct PictureFile {
    QByteArray bytes;
    QString content_type;
};
// The stored picture named `file_name`; nullopt for any name that is not a
// recorded picture or whose file is gone.
std::optional<PictureFile> read_card_picture(Database &db, const ServerConfig &config, const QString &file_name);

// Where the counters reach this server: public_url without a trailing '/',
// else empty, so picture addresses are relative ("/images/<name>") and each
// counter reads them from the address it uses. The Host header is never
// copied into them: a client could name any host there.
QString public_base(const Request &r);
// The address of the card's uploaded picture, or empty.
QString custom_image_url(Request &r, const Card &card);
// card id -> address, for the cards that have an uploaded picture.
QHash<QString, QString> custom_image_urls(Request &r, const QList<Card> &cards);

} // namespace torva::server
