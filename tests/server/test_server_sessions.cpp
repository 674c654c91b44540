// The shared session, the mail the server sends and the card pictures, over
// real HTTP on 127.0.0.1. Mail goes to the throwaway STARTTLS server of
// tests/support; the one-open-session race runs on PostgreSQL with two
// server instances.
#include "server/inventory_server.h"

#include "data/db/database.h"
#include "server/accounts.h"
#include "server/shared_sessions.h"

#include "support/pg_env.h"
#include "support/running_server.h"
#include "support/server_client.h"
#include "support/smtp_server.h"
#include "support/stdout_capture.h"
#include "support/test_databases.h"

#include <httplib.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

using namespace torva;
using namespace torva::server;
using torva::test::Answer;
using torva::test::Client;
using torva::test::json_bytes;
using torva::test::names_field;
using torva::test::RunningServer;
using torva::test::wait_until;

namespace {

// The member account that initTestCase adds and signs in with; other tests compare opened_by,
// ended_by and user_email against it.
const QString kMember = QStringLiteral("counter@example.com");
// The password add_member stores and sign_in sends.
const QString kMemberPassword = QStringLiteral("till drawer seven");
// The SMTP login; it doubles as the sender address, which end_emails_the_summary checks as the
// envelope sender.
const QString kSmtpUser = QStringLiteral("server@torva.test");
// The SMTP password has a letter outside ASCII, so the login has to carry it intact for the first
// instance's mail to be accepted.
const QString kSmtpPassword = QStringLiteral("Kassen-Schl\u00fcssel 9");
// Configured as common.crash_email; crash_report_is_mailed expects it as the only recipient.
const QString kCrashRecipient = QStringLiteral("maintainer@torva.test");
// The image cap of 64 KiB, passed to the server as max_image_bytes. The picture tests upload
// exactly this many bytes, which is accepted, and one byte more, which gets 413.
constexpr qint64 kMaxImageBytes = 64 * 1024;

// Logs in without a token. When login is refused the access_token field is missing, so the result
// is an empty string, which callers treat as "no such account".
QString sign_in(int port)
{
    const Answer a = Client(port, QString())
                         .post(QStringLiteral("/auth/login"), {{"email", kMember}, {"password", kMemberPassword}});
    return a.object().value(QStringLiteral("access_token")).toString();
}

// Writes the member straight into the database that `config` names, so it works before any server
// has a token to give.
void add_member(const ServerConfig &config)
{
    torva::test::add_server_account(config, kMember, kMemberPassword);
}

// The member's token on a server over `config`'s database; the member may be
// there already from another test on the same database.
QString member_token(const ServerConfig &config, int port)
{
    // Signing in first means the account is added only when the database lacks it.
    QString token = sign_in(port);
    if (token.isEmpty()) {
        add_member(config);
        token = sign_in(port);
    }
    return token;
}

// Two server instances on one database, and the member's token.
struct TwoInstances {
    // Members are initialised in declaration order: dir, then config (which reads dir.path()),
    // then both servers from config, then the token. The token is fetched only when both servers
    // run; otherwise it stays empty and ready() is false.
    TwoInstances(const ServerConfig &base, const QString &database_url)
        : config(on(base, database_url, dir.path())), first(config), second(config)
    {
        if (first.running() && second.running())
            token = member_token(config, first.port());
    }
    // Takes the base by value and returns the copy with its data folder and database replaced, so
    // the base configuration is left untouched.
    static ServerConfig on(ServerConfig config, const QString &database_url, const QString &data_dir)
    {
        config.data_dir = data_dir;
        config.database_url = database_url;
        return config;
    }
    // False when either instance failed to start or the member could not sign in.
    bool ready() const { return !token.isEmpty(); }

    // Declared first so that it exists before config reads its path, and destroyed last, after
    // both servers have stopped.
    QTemporaryDir dir;
    ServerConfig config;
    // Both instances use the same configuration and so the same database and data folder; the race
    // tests depend on that.
    RunningServer first;
    RunningServer second;
    // The member's token; it is used on both instances.
    QString token;
};

// One stock line of a deal: card, quantity, base price and condition "NM". finalize moves the
// card's stock by these lines.
QJsonObject raw_line(const QString &card, int quantity, double base_price)
{
    return {{"line_kind", "raw"}, {"card_id", card}, {"quantity", quantity}, {"base_price", base_price},
            {"condition_label", "NM"}};
}

// One item of the session record. line_price is base_price times quantity, for example 4.5 × 2 =
// 9.0. Set "sv1" and number "25" are fixed, and the summary line checked in end_emails_the_summary
// shows them.
QJsonObject record_item(const QString &name, int quantity, double base_price)
{
    return {{"name", name},          {"set", "sv1"},          {"number", "25"},
            {"variant_or_psa", ""},  {"condition", "NM"},     {"price_source", "Sticker"},
            {"base_price", base_price}, {"quantity", quantity}, {"line_price", base_price * quantity},
            {"line_kind", "raw"}};
}

// A finalize body: the stock lines plus the record the session keeps. The rate label is "Full
// 100%" for "sell" and "Cash 60%" for anything else. Each call draws a new deal_id, so sending the
// same object again is a retry, and a second call makes a new deal. The record's item is always
// named "Pikachu", whatever the card.
QJsonObject deal_body(const QString &mode, const QString &card, int quantity, double base_price,
                      const QString &device, double final_amount)
{
    return {{"mode", mode},
            {"rate_label", mode == QLatin1String("sell") ? "Full 100%" : "Cash 60%"},
            {"deal_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
            {"lines", QJsonArray{raw_line(card, quantity, base_price)}},
            {"record",
             QJsonObject{{"device_name", device},
                         {"total_price", base_price * quantity},
                         {"final_amount", final_amount},
                         {"items", QJsonArray{record_item(QStringLiteral("Pikachu"), quantity, base_price)}}}}};
}

// The decoded content of the first MIME part whose headers contain `marker`.
QByteArray mime_part(const QByteArray &raw, const QByteArray &marker)
{
    // Takes the boundary from the first 4096 bytes, which hold the top-level headers. Without a
    // boundary the message is not multipart, and the result is empty.
    const auto m = QRegularExpression(QStringLiteral("boundary=\"([^\"]+)\"")).match(QString::fromLatin1(raw.left(4096)));
    if (!m.hasMatch())
        return {};
    // Delimiter lines in the body are "--" followed by the boundary.
    const QByteArray boundary = "--" + m.captured(1).toLatin1();
    qsizetype at = raw.indexOf(boundary);
    // Each part lies between one delimiter and the next. The closing delimiter has no delimiter
    // after it, so the search fails there and the loop ends.
    while (at >= 0) {
        const qsizetype start = at + boundary.size();
        const qsizetype next = raw.indexOf(boundary, start);
        if (next < 0)
            break;
        const QByteArray part = raw.mid(start, next - start);
        // The part's headers end at the first blank line; a part with no blank line is skipped.
        const qsizetype blank = part.indexOf("\r\n\r\n");
        if (blank >= 0 && part.left(blank).contains(marker)) {
            // The content starts after the four bytes of CRLF CRLF. Its line breaks are removed
            // before it is decoded as base64, because the encoded text is wrapped over several
            // lines.
            QByteArray encoded = part.mid(blank + 4);
            encoded.replace("\r\n", "");
            return QByteArray::fromBase64(encoded);
        }
        // The delimiter that ended this part also starts the next one.
        at = next;
    }
    return {};
}

// The test SMTP server reports each whole received message base64-encoded under "raw_b64"; this
// returns the raw bytes for mime_part.
QByteArray raw_of(const QJsonObject &message)
{
    return QByteArray::fromBase64(message.value(QStringLiteral("raw_b64")).toString().toLatin1());
}

// Pictures as small as their formats allow; the server looks at the bytes only.
QByteArray png_bytes()
{
    // Decoded afresh on each call. png_of_size pads it, and the refusal tests cut it down to its
    // first eight bytes.
    return QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
}
QByteArray jpeg_bytes()
{
    return QByteArray::fromHex("ffd8ffe000104a46494600010100000100010000ffdb004300") + QByteArray(64, '\x10')
           + QByteArray::fromHex("ffd9");
}
QByteArray gif_bytes()
{
    return QByteArray::fromBase64("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7");
}
QByteArray webp_bytes()
{
    return QByteArray::fromBase64("UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==");
}

// A PNG start padded to `size` bytes.
QByteArray png_of_size(qint64 size)
{
    // Pads with zero bytes up to `size`: png_of_size(kMaxImageBytes) is 65536 bytes and
    // png_of_size(kMaxImageBytes + 1) is 65537.
    QByteArray bytes = png_bytes();
    bytes.append(QByteArray(size - bytes.size(), '\0'));
    return bytes;
}

QString path_of(const QString &url)
{
    // Turns a picture URL into the path to request. A relative "/images/…" URL comes back
    // unchanged, and an absolute one loses its scheme and host; FullyEncoded keeps percent escapes
    // as they are.
    return QUrl(url).path(QUrl::FullyEncoded);
}

// The text of a plain message as a mail reader shows it, line ends as "\n".
QString mail_body(const QJsonObject &message)
{
    // The test SMTP server gives the decoded plain body under parsed.body. CRLF becomes LF so it
    // can be compared with the bodies the tests wrote with "\n".
    QString body = message[QStringLiteral("parsed")][QStringLiteral("body")].toString();
    return body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// "count sales purchases" of a session or end answer, for one comparison.
QString totals_text(const QJsonObject &answer)
{
    // Missing fields default to -1, so an answer without totals gives "-1 -1.00 -1.00" and cannot
    // match "0 0.00 0.00". For example, count 2, sales 9 and purchases 2.4 give "2 9.00 2.40".
    const QJsonObject t = answer.value(QStringLiteral("totals")).toObject();
    return QStringLiteral("%1 %2 %3")
        .arg(t.value(QStringLiteral("count")).toInt(-1))
        .arg(t.value(QStringLiteral("sales")).toDouble(-1), 0, 'f', 2)
        .arg(t.value(QStringLiteral("purchases")).toDouble(-1), 0, 'f', 2);
}

} // namespace

// m_server and m_other share one SQLite database and data folder, so they share the session.
// m_other differs only in a wrong SMTP password and a public URL. The PostgreSQL tests start
// instances of their own.
class TestServerSessions : public QObject {
    Q_OBJECT

private slots:
    // Starts the SMTP server, creates the PostgreSQL test database, starts both instances and
    // signs the member in; every test uses m_token.
    void initTestCase();
    void cleanupTestCase();

    void current_session_is_shared();
    void finalize_appends_the_record();
    void a_stored_deal_gets_its_missing_record_on_the_retry();
    void finalize_refuses_a_bad_record_data();
    void finalize_refuses_a_bad_record();
    void finalize_settles_the_record_data();
    void finalize_settles_the_record();
    // add_backends supplies the "backend" column, so the test runs once for each database; a
    // backend that is not available is skipped in the test body.
    void a_record_that_cannot_be_added_takes_the_deal_back_data() { torva::test::add_backends(); }
    void a_record_that_cannot_be_added_takes_the_deal_back();
    void end_closes_the_session_for_every_counter();
    void end_emails_the_summary();
    void end_stays_ended_when_the_mail_fails();

    void crash_report_is_mailed_data();
    void crash_report_is_mailed();
    void session_summary_is_mailed();
    void mail_with_a_bad_address_is_refused_data();
    void mail_with_a_bad_address_is_refused();
    void mail_failures_answer_502();

    void picture_is_stored_and_served_data();
    void picture_is_stored_and_served();
    void new_picture_replaces_the_old();
    void picture_upload_refusals_data();
    void picture_upload_refusals();
    void only_stored_pictures_are_served_data();
    void only_stored_pictures_are_served();
    void public_url_prefixes_picture_addresses();

    void deals_are_found_and_returned_once();
    void one_open_session_across_instances();
    void instances_start_together_on_an_empty_database();
    void returns_race_across_instances();
    void customers_and_credit_over_http();
    void credit_spends_race_across_instances();

private:
    // The first instance, signed in as the member.
    Client client() const { return Client(m_server->port(), m_token); }
    // Like client(), on the second instance: wrong SMTP password, public_url set.
    Client other() const { return Client(m_other->port(), m_token); }
    // Returns the new card's id, or an empty string when the server does not answer 201.
    QString add_card(const QString &name, int quantity);
    // Returns -1 when the card cannot be read, so a missing card never looks like a stock of zero.
    int stock(const QString &card) const;
    // Ends whatever session is open and returns the new, empty one.
    QJsonObject fresh_session();
    QString upload_png(const QString &card);

    // Holds the data folder and the SQLite file that both instances use.
    QTemporaryDir m_dir;
    // Accepts mail only after a login with these credentials over STARTTLS. messages() lists every
    // mail it has received, so tests compare counts before and after.
    torva::test::SmtpServer m_smtp{kSmtpUser, kSmtpPassword};
    // create() runs in initTestCase and drop() in cleanupTestCase. The PostgreSQL tests check
    // ready(), because the database may not have been created.
    torva::test::ProgramDatabase m_pg{QStringLiteral("torva_t_server_sessions")};
    // The base configuration; tests that need other instances copy it and change the copy.
    ServerConfig m_config;
    // Held by pointer so that the servers start only after m_config is filled in and stop before
    // the PostgreSQL database is dropped.
    std::unique_ptr<RunningServer> m_server;
    std::unique_ptr<RunningServer> m_other;
    // The member's token. The second instance accepts it too, because both share the database.
    QString m_token;
};

// Prepares the mail server, the databases and the two instances in the order they depend on each
// other: the SMTP port and CA file before the configuration, the configuration before the servers,
// the servers before sign-in.
void TestServerSessions::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // start() returns a problem text, which is empty on success.
    const QString smtp_problem = m_smtp.start({});
    QVERIFY2(smtp_problem.isEmpty(), qPrintable(smtp_problem));
    // A failure here is not fatal; the PostgreSQL tests find it through m_pg.ready() and report it
    // there.
    m_pg.create();

    // The SQLite file lies inside the data folder, which is the default layout in
    // test_server_config.
    m_config.data_dir = m_dir.filePath(QStringLiteral("data"));
    m_config.database_url = QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("data/inventory.db"));
    m_config.max_image_bytes = kMaxImageBytes;
    // SMTP goes to the local test server with its credentials. smtp_ca_file lets the server trust
    // that server's certificate during STARTTLS.
    m_config.common.smtp_host = QStringLiteral("127.0.0.1");
    m_config.common.smtp_port = m_smtp.port();
    m_config.common.smtp_user = kSmtpUser;
    m_config.common.smtp_password = kSmtpPassword;
    m_config.common.from_address = kSmtpUser;
    m_config.common.smtp_ca_file = m_smtp.ca_file();
    m_config.common.crash_email = kCrashRecipient;
    // Two configured recipients. end_emails_the_summary shows that an end request's own email_to
    // is the only recipient.
    m_config.mail_to = {QStringLiteral("owner@shop.test"), QStringLiteral("boss@shop.test")};
    // The constructor starts the server; running() tells whether it listens.
    m_server = std::make_unique<RunningServer>(m_config);
    QVERIFY(m_server->running());

    // A copy of the first configuration, so both instances share the database, the data folder and
    // the SMTP server. The wrong password makes every mail it sends fail with 502, and public_url
    // makes its picture addresses absolute.
    ServerConfig other = m_config;
    other.common.smtp_password = QStringLiteral("not the password");
    other.public_url = QStringLiteral("https://shop.example/inventory/");
    m_other = std::make_unique<RunningServer>(other);
    QVERIFY(m_other->running());

    // The account goes into the shared SQLite database, so both instances know it.
    add_member(m_config);
    m_token = sign_in(m_server->port());
    QVERIFY(!m_token.isEmpty());
}

// The servers stop before the PostgreSQL database is dropped.
void TestServerSessions::cleanupTestCase()
{
    m_other.reset();
    m_server.reset();
    m_pg.drop();
}

// Creates a card with the given stock through the API on the first instance.
QString TestServerSessions::add_card(const QString &name, int quantity)
{
    const Answer a = client().post(QStringLiteral("/v1/cards"), {{"name", name}, {"quantity", quantity}});
    return a.status == 201 ? a.object().value(QStringLiteral("id")).toVariant().toString() : QString();
}

int TestServerSessions::stock(const QString &card) const
{
    // Reads the card's quantity through the API on the first instance.
    return client().get(QStringLiteral("/v1/cards/") + card).object().value(QStringLiteral("quantity")).toInt(-1);
}

// GET current opens a session when none is open; ending it and asking again gives a new, empty
// one. Returns an empty object when the end is refused, and callers then see an empty id.
QJsonObject TestServerSessions::fresh_session()
{
    // The session id arrives as a JSON number; toVariant().toString() turns it into text that can
    // go into a path.
    const QString open = client().get(QStringLiteral("/v1/session/current")).object().value(QStringLiteral("id")).toVariant().toString();
    if (client().post(QStringLiteral("/v1/session/%1/end").arg(open), {}).status != 200)
        return {};
    return client().get(QStringLiteral("/v1/session/current")).object();
}

QString TestServerSessions::upload_png(const QString &card)
{
    // Uploads the PNG as the multipart part "file" and returns the picture URL from the answer, or
    // an empty string when there is none.
    const Answer a = client().upload(QStringLiteral("/v1/cards/%1/image").arg(card), "file", png_bytes(), "scan.png",
                                     "image/png");
    return a.object().value(QStringLiteral("custom_image_url")).toString();
}

// ---------------------------------------------------------------- the session

void TestServerSessions::current_session_is_shared()
{
    const QJsonObject fresh = fresh_session();
    // Counters name sessions by number.
    QVERIFY(fresh.value(QStringLiteral("id")).isDouble());
    // Taken as text so that it compares directly with the ids the other requests return.
    const QString id = fresh.value(QStringLiteral("id")).toVariant().toString();
    QVERIFY(!id.isEmpty());

    // Both instances, asked again and again, hand out the same open session.
    for (const Client &c : {client(), other(), client()}) {
        const Answer a = c.get(QStringLiteral("/v1/session/current"));
        EXPECT_STATUS(a, 200);
        QCOMPARE(a.object().value(QStringLiteral("id")).toVariant().toString(), id);
    }
    // The session records the signed-in member who made the request that opened it.
    QCOMPARE(fresh.value(QStringLiteral("opened_by")).toString(), kMember);
    // The time must parse as ISO 8601 with milliseconds, be in UTC and lie within five minutes of
    // the test machine's clock.
    const QDateTime opened =
        QDateTime::fromString(fresh.value(QStringLiteral("opened_at")).toString(), Qt::ISODateWithMs);
    QVERIFY(opened.isValid());
    QCOMPARE(opened.timeSpec(), Qt::UTC);
    QVERIFY(qAbs(opened.secsTo(QDateTime::currentDateTimeUtc())) < 300);
    QCOMPARE(fresh.value(QStringLiteral("transactions")).toArray().size(), 0);
    // A new session starts with no deals and zero totals.
    QCOMPARE(totals_text(fresh), QStringLiteral("0 0.00 0.00"));
}

void TestServerSessions::a_stored_deal_gets_its_missing_record_on_the_retry()
{
    // A fresh session, so the line count below starts from zero.
    const QString session = fresh_session().value(QStringLiteral("id")).toVariant().toString();
    const QString card = add_card(QStringLiteral("Eevee"), 3);
    QVERIFY(!session.isEmpty() && !card.isEmpty());
    // The first attempt stored the deal but left no record (as when adding
    // it failed); the retry, answered already_stored, adds it once.
    QJsonObject sale = deal_body(QStringLiteral("sell"), card, 1, 2.0, QStringLiteral("Counter 1"), 2.0);
    // take() removes the record from the body, so the first finalize stores the deal and moves
    // stock without logging a session line.
    const QJsonObject record = sale.take(QStringLiteral("record")).toObject();
    // A deal without a record is accepted.
    EXPECT_STATUS(client().post(QStringLiteral("/v1/transactions/finalize"), sale), 200);
    // Counts the lines of the current session.
    const auto logged = [this] {
        return client().get(QStringLiteral("/v1/session/current")).object().value(QStringLiteral("transactions")).toArray().size();
    };
    QCOMPARE(logged(), 0);
    // The record goes back into the body, with the same deal_id.
    sale.insert(QStringLiteral("record"), record);
    // Both retries are reported as already stored. Only the first adds the missing line, which the
    // count of one below shows.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Answer again = client().post(QStringLiteral("/v1/transactions/finalize"), sale);
        EXPECT_STATUS(again, 200);
        QVERIFY(again.object().value(QStringLiteral("already_stored")).toBool());
    }
    // Stock went from 3 to 2: the deal moved it once in all three calls.
    QCOMPARE(stock(card), 2);
    QCOMPARE(logged(), 1);
}

void TestServerSessions::finalize_appends_the_record()
{
    // A fresh session, so the totals below hold only this test's deals.
    const QString session = fresh_session().value(QStringLiteral("id")).toVariant().toString();
    const QString card = add_card(QStringLiteral("Pikachu"), 5);
    QVERIFY(!session.isEmpty() && !card.isEmpty());

    // Sells 2 at 4.50 with a final amount of 9.00.
    const QJsonObject sale = deal_body(QStringLiteral("sell"), card, 2, 4.5, QStringLiteral("Counter 1"), 9.0);
    const Answer sold = client().post(QStringLiteral("/v1/transactions/finalize"), sale);
    EXPECT_STATUS(sold, 200);
    // The answer names the session the deal went into.
    QCOMPARE(sold.object().value(QStringLiteral("session_id")).toVariant().toString(), session);
    // The second counter works through the other instance.
    EXPECT_STATUS(other().post(QStringLiteral("/v1/transactions/finalize"),
                               deal_body(QStringLiteral("buy"), card, 1, 4.0, QStringLiteral("Counter 2"), 2.4)),
                  200);
    // The sale again, its answer lost: stored once, logged once.
    const Answer again = client().post(QStringLiteral("/v1/transactions/finalize"), sale);
    EXPECT_STATUS(again, 200);
    QVERIFY(again.object().value(QStringLiteral("already_stored")).toBool());
    QCOMPARE(again.object().value(QStringLiteral("session_id")).toVariant().toString(), session);
    // Stock is 5 − 2 + 1 = 4; the repeated sale moved nothing.
    QCOMPARE(stock(card), 4);

    // Read through the second instance, which shares the session.
    const QJsonObject now = other().get(QStringLiteral("/v1/session/current")).object();
    QCOMPARE(now.value(QStringLiteral("id")).toVariant().toString(), session);
    // Two deals, sales of 9.00 and purchases of 2.40 (60 % of 4.00); the repeated sale is not
    // counted.
    QCOMPARE(totals_text(now), QStringLiteral("2 9.00 2.40"));
    const QJsonArray deals = now.value(QStringLiteral("transactions")).toArray();
    QCOMPARE(deals.size(), 2);
    // The session's lines come in the order they were stored, so the sale comes first.
    const QJsonObject first = deals[0].toObject();
    const QJsonObject record = sale.value(QStringLiteral("record")).toObject();
    // The session line's id is the deal_id the counter sent.
    QCOMPARE(first.value(QStringLiteral("id")).toVariant().toString(), sale.value(QStringLiteral("deal_id")).toString());
    QCOMPARE(first.value(QStringLiteral("device_name")).toString(), QStringLiteral("Counter 1"));
    QCOMPARE(first.value(QStringLiteral("user_email")).toString(), kMember);
    QCOMPARE(first.value(QStringLiteral("mode")).toString(), QStringLiteral("sell"));
    QCOMPARE(first.value(QStringLiteral("rate_label")).toString(), QStringLiteral("Full 100%"));
    QCOMPARE(first.value(QStringLiteral("total_price")).toDouble(), 9.0);
    QCOMPARE(first.value(QStringLiteral("final_amount")).toDouble(), 9.0);
    // The record's items are kept exactly as sent.
    QCOMPARE(first.value(QStringLiteral("items")).toArray(), record.value(QStringLiteral("items")).toArray());
    QVERIFY(QDateTime::fromString(first.value(QStringLiteral("ts")).toString(), Qt::ISODateWithMs).isValid());
    const QJsonObject second = deals[1].toObject();
    QCOMPARE(second.value(QStringLiteral("device_name")).toString(), QStringLiteral("Counter 2"));
    QCOMPARE(second.value(QStringLiteral("mode")).toString(), QStringLiteral("buy"));
    QCOMPARE(second.value(QStringLiteral("rate_label")).toString(), QStringLiteral("Cash 60%"));
}

// Rows of malformed records for finalize, each with the field the 422 answer must name, or empty
// when the answer gives a text detail instead.
void TestServerSessions::finalize_refuses_a_bad_record_data()
{
    QTest::addColumn<QString>("path"); // member of "record" to change; "" the record itself
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("named"); // the field a 422 list names; "": a text detail
    // The whole record replaced by a string.
    QTest::newRow("record not an object") << QString() << QJsonValue(QStringLiteral("sold two")) << QStringLiteral("record");
    // An Undefined value means "remove this member" (see finalize_refuses_a_bad_record).
    QTest::newRow("no items") << QStringLiteral("items") << QJsonValue(QJsonValue::Undefined) << QStringLiteral("items");
    QTest::newRow("items not a list") << QStringLiteral("items") << QJsonValue(QJsonObject{}) << QStringLiteral("items");
    QTest::newRow("total in words") << QStringLiteral("total_price") << QJsonValue(QStringLiteral("nine"))
                                    << QStringLiteral("total_price");
    QTest::newRow("no final amount") << QStringLiteral("final_amount") << QJsonValue(QJsonValue::Undefined)
                                     << QStringLiteral("final_amount");
    QTest::newRow("device a number") << QStringLiteral("device_name") << QJsonValue(3) << QStringLiteral("device_name");
    // An item that is a number instead of an object is reported against "items".
    QTest::newRow("item not an object") << QStringLiteral("items") << QJsonValue(QJsonArray{7}) << QStringLiteral("items");
    // A well-formed item with only its name taken out, so only the missing name is wrong.
    QJsonObject nameless = record_item(QStringLiteral("x"), 1, 1.0);
    nameless.remove(QStringLiteral("name"));
    QTest::newRow("item without name") << QStringLiteral("items") << QJsonValue(QJsonArray{nameless}) << QStringLiteral("name");
    QJsonObject half = record_item(QStringLiteral("x"), 1, 1.0);
    // A quantity of 1.5 is refused because it is not a whole number.
    half.insert(QStringLiteral("quantity"), 1.5);
    QTest::newRow("fractional quantity") << QStringLiteral("items") << QJsonValue(QJsonArray{half}) << QStringLiteral("quantity");
    QJsonObject foil = record_item(QStringLiteral("x"), 1, 1.0);
    foil.insert(QStringLiteral("line_kind"), QStringLiteral("foil"));
    // An unknown line kind gets a 422 with a text detail rather than a list of fields.
    QTest::newRow("unknown line kind") << QStringLiteral("items") << QJsonValue(QJsonArray{foil}) << QString();
    // A quantity of 0 is also refused with a text detail.
    QTest::newRow("quantity 0") << QStringLiteral("items") << QJsonValue(QJsonArray{record_item(QStringLiteral("x"), 0, 1.0)})
                                << QString();
}

// Sends each malformed record with an otherwise valid sale and checks that nothing changed.
void TestServerSessions::finalize_refuses_a_bad_record()
{
    QFETCH(QString, path);
    QFETCH(QJsonValue, value);
    QFETCH(QString, named);
    // Static so that all rows share one card made once with 3 copies; every row must leave it at
    // 3.
    static QString card;
    if (card.isEmpty())
        card = add_card(QStringLiteral("Raichu"), 3);
    QVERIFY(!card.isEmpty());
    // The session's deal count before the attempt, so the refusal can be shown to log nothing.
    const int before = client().get(QStringLiteral("/v1/session/current"))
                           .object()[QStringLiteral("totals")][QStringLiteral("count")]
                           .toInt(-1);

    QJsonObject body = deal_body(QStringLiteral("sell"), card, 1, 2.0, QStringLiteral("Counter 1"), 2.0);
    // An empty path replaces the whole record; otherwise one member of the record is set or
    // removed.
    if (path.isEmpty()) {
        body.insert(QStringLiteral("record"), value);
    } else {
        QJsonObject record = body.value(QStringLiteral("record")).toObject();
        if (value.isUndefined())
            record.remove(path);
        else
            record.insert(path, value);
        body.insert(QStringLiteral("record"), record);
    }
    const Answer a = client().post(QStringLiteral("/v1/transactions/finalize"), body);
    EXPECT_STATUS(a, 422);
    // An empty `named` expects a text detail; otherwise names_field must find the field in the 422
    // list.
    if (named.isEmpty())
        QVERIFY(!a.detail().toString().isEmpty());
    else
        QVERIFY2(names_field(a, named), describe(a).constData());
    // Refused before anything moved: no stock, no session line.
    QCOMPARE(stock(card), 3);
    QCOMPARE(client().get(QStringLiteral("/v1/session/current")).object()[QStringLiteral("totals")][QStringLiteral("count")].toInt(),
             before);
}

// Each row edits the record of a valid sale and states either the field the 422 names or the three
// figures the session keeps.
void TestServerSessions::finalize_settles_the_record_data()
{
    using Edit = std::function<void(QJsonObject &)>;
    QTest::addColumn<Edit>("edit");       // of the record of a sale of 2 copies at $4.50 (NM, "Full 100%")
    QTest::addColumn<QString>("refused"); // the field a 422 names; empty: stored
    QTest::addColumn<QString>("stored");  // "total final first-line-price" as the session keeps it

    // Sets members of the record, or of its first line with "items." in front.
    auto set = [](QList<std::pair<QString, QJsonValue>> values) -> Edit {
        // The edit captures its values by copy, so it stays valid after the data function returns.
        return [values](QJsonObject &body) {
            QJsonObject record = body.value(QStringLiteral("record")).toObject();
            QJsonArray items = record.value(QStringLiteral("items")).toArray();
            QJsonObject first = items[0].toObject();
            for (const auto &[key, value] : values) {
                // The rate label belongs to the deal body, not the record; "items." keys go to the
                // first item with the prefix cut off.
                if (key == QLatin1String("rate_label"))
                    body.insert(key, value);
                else if (key.startsWith(QLatin1String("items.")))
                    first.insert(key.mid(6), value);
                else
                    record.insert(key, value);
            }
            // QJsonObject and QJsonArray are values, so the edited copies have to be written back
            // level by level or the changes are lost.
            items[0] = first;
            record.insert(QStringLiteral("items"), items);
            body.insert(QStringLiteral("record"), record);
        };
    };
    // A custom line of 3 at 1.50, priced at 4.50.
    const QJsonObject sleeves{{"name", "Sleeves"}, {"variant_or_psa", ""}, {"condition", ""},
                              {"price_source", "Custom"}, {"base_price", 1.5}, {"quantity", 3},
                              {"line_price", 4.5}, {"line_kind", "custom"}};
    // Appends a line and sets both total and final amount to `total`, for example 9.00 + 4.50 =
    // 13.50.
    auto with_line = [](const QJsonObject &line, double total) -> Edit {
        return [line, total](QJsonObject &body) {
            QJsonObject record = body.value(QStringLiteral("record")).toObject();
            QJsonArray items = record.value(QStringLiteral("items")).toArray();
            items.append(line);
            record.insert(QStringLiteral("items"), items);
            record.insert(QStringLiteral("total_price"), total);
            record.insert(QStringLiteral("final_amount"), total);
            body.insert(QStringLiteral("record"), record);
        };
    };
    // The same line priced at 45.00 instead of 4.50, which makes the total 9.00 + 45.00 = 54.00.
    QJsonObject dear_sleeves = sleeves;
    dear_sleeves.insert(QStringLiteral("line_price"), 45.0);
    // Empty: in `refused` it means "stored", in `stored` it means "nothing to compare".
    const QString none;

    // The unchanged record: total, final amount and line price all 9.00.
    QTest::newRow("as the counter made it") << set({}) << none << QStringLiteral("9.00 9.00 9.00");
    // What a hostile client sent: the session's sales must not show it.
    QTest::newRow("final amount of -1e300") << set({{"final_amount", -1e300}}) << QStringLiteral("record.final_amount")
                                            << none;
    // 9.015 is 0.015 away from 9.00, more than a cent, so it is refused.
    QTest::newRow("final amount a cent and a half off") << set({{"final_amount", 9.015}})
                                                        << QStringLiteral("record.final_amount") << none;
    // 9.01 is within a cent, so the deal is stored, but with the shop's 9.00 instead of the sent
    // 9.01.
    QTest::newRow("final amount within a cent is the shop's") << set({{"final_amount", 9.01}}) << none
                                                               << QStringLiteral("9.00 9.00 9.00");
    // A total of 90.00 does not equal the line sum of 9.00.
    QTest::newRow("total that is not the sum of the lines") << set({{"total_price", 90.0}, {"final_amount", 90.0}})
                                                            << QStringLiteral("record.total_price") << none;
    // 5.00 for two NM copies at 4.50 is below the 9.00 the condition gives.
    QTest::newRow("line priced below its condition") << set({{"items.line_price", 5.0}, {"total_price", 5.0}, {"final_amount", 5.0}})
                                                     << QStringLiteral("record.items[0].line_price") << none;
    // 8.55 is 0.95 × 9.00, and an LP line at that price is accepted.
    QTest::newRow("LP line") << set({{"items.condition", "LP"}, {"items.line_price", 8.55}, {"total_price", 8.55},
                                     {"final_amount", 8.55}})
                             << none << QStringLiteral("8.55 8.55 8.55");
    // 7.65 is 0.85 × 9.00, and a Bulk line at that price is accepted.
    QTest::newRow("Bulk line keeps its factor") << set({{"items.condition", "Bulk"}, {"items.line_price", 7.65},
                                                        {"total_price", 7.65}, {"final_amount", 7.65}})
                                                << none << QStringLiteral("7.65 7.65 7.65");
    // Under "Member 95%" the final amount 8.55 (0.95 × 9.00) is stored, while the total stays
    // 9.00.
    QTest::newRow("member rate") << set({{"rate_label", "Member 95%"}, {"final_amount", 8.55}}) << none
                                 << QStringLiteral("9.00 8.55 9.00");
    // The member rate with a final amount of 9.00 is refused, because 8.55 is due.
    QTest::newRow("member rate at the full amount") << set({{"rate_label", "Member 95%"}})
                                                    << QStringLiteral("record.final_amount") << none;
    // An unknown rate label is reported under its own name, outside the record.
    QTest::newRow("rate the shop does not have") << set({{"rate_label", "Retail"}}) << QStringLiteral("rate_label")
                                                 << none;
    // A custom sell rate keeps the typed 7.00 as the final amount.
    QTest::newRow("custom amount as typed") << set({{"rate_label", "Custom Sell $"}, {"final_amount", 7.0}}) << none
                                            << QStringLiteral("9.00 7.00 9.00");
    // A typed amount below zero is refused.
    QTest::newRow("custom amount below 0") << set({{"rate_label", "Custom Sell $"}, {"final_amount", -1.0}})
                                           << QStringLiteral("record.final_amount") << none;
    // Total and final amount are 13.50, and the first line keeps its 9.00.
    QTest::newRow("custom line") << with_line(sleeves, 13.5) << none << QStringLiteral("13.50 13.50 9.00");
    // The wrongly priced line is named by its index, items[1].
    QTest::newRow("custom line priced wrong") << with_line(dear_sleeves, 54.0) << QStringLiteral("record.items[1].line_price")
                                              << none;
    // A record with no items is refused, because the deal's card line must appear in it.
    QTest::newRow("card line left out") << Edit([](QJsonObject &body) {
        QJsonObject record = body.value(QStringLiteral("record")).toObject();
        record.insert(QStringLiteral("items"), QJsonArray{});
        body.insert(QStringLiteral("record"), record);
    }) << QStringLiteral("record.items") << none;
    // The item's base price must match the deal line's 4.50.
    QTest::newRow("base price not the deal's") << set({{"items.base_price", 45.0}, {"items.line_price", 90.0},
                                                       {"total_price", 90.0}, {"final_amount", 90.0}})
                                               << QStringLiteral("record.items[0].base_price") << none;
    // The item's quantity must match the deal line's 2.
    QTest::newRow("quantity not the deal's") << set({{"items.quantity", 3}, {"items.line_price", 13.5},
                                                     {"total_price", 13.5}, {"final_amount", 13.5}})
                                             << QStringLiteral("record.items[0].quantity") << none;
    // A device name of 101 characters is refused.
    QTest::newRow("device name too long") << set({{"device_name", QString(101, QLatin1Char('d'))}})
                                          << QStringLiteral("record.device_name") << none;
}

// The session's figures are the shop's own, made from the deal's lines; a
// sent figure more than a cent off refuses the deal before anything moves.
void TestServerSessions::finalize_settles_the_record()
{
    using Edit = std::function<void(QJsonObject &)>;
    QFETCH(Edit, edit);
    QFETCH(QString, refused);
    QFETCH(QString, stored);
    // A new card for each row, with 5 copies.
    const QString card = add_card(QStringLiteral("Vulpix"), 5);
    QVERIFY(!card.isEmpty());
    // The totals before the attempt, to show that a refusal leaves them unchanged.
    const QJsonObject before = client().get(QStringLiteral("/v1/session/current")).object();

    // Sells 2 at 4.50 for a final amount of 9.00, before the row's edit is applied.
    QJsonObject body = deal_body(QStringLiteral("sell"), card, 2, 4.5, QStringLiteral("Counter 1"), 9.0);
    edit(body);
    const Answer a = client().post(QStringLiteral("/v1/transactions/finalize"), body);

    const QJsonObject now = client().get(QStringLiteral("/v1/session/current")).object();
    // A refusal must name the field and leave both stock and totals as they were.
    if (!refused.isEmpty()) {
        EXPECT_STATUS(a, 422);
        QVERIFY2(names_field(a, refused), describe(a).constData());
        QCOMPARE(stock(card), 5);
        QCOMPARE(totals_text(now), totals_text(before));
        return;
    }
    EXPECT_STATUS(a, 200);
    // Stock 5 − 2 = 3 once the deal is stored.
    QCOMPARE(stock(card), 3);
    QJsonObject kept;
    // Finds this deal's session line by its deal_id.
    for (const QJsonValue &t : now.value(QStringLiteral("transactions")).toArray())
        if (t[QStringLiteral("id")].toString() == body.value(QStringLiteral("deal_id")).toString())
            kept = t.toObject();
    // Formats the kept figures in the same "total final first-line-price" form as the row.
    QCOMPARE(QStringLiteral("%1 %2 %3")
                 .arg(kept.value(QStringLiteral("total_price")).toDouble(-1), 0, 'f', 2)
                 .arg(kept.value(QStringLiteral("final_amount")).toDouble(-1), 0, 'f', 2)
                 .arg(kept[QStringLiteral("items")][0][QStringLiteral("line_price")].toDouble(-1), 0, 'f', 2),
             stored);
}

// The deal and its session line are one unit: a line that cannot be added
// takes the deal back, and the counter's retry with the same id stores both,
// once.
void TestServerSessions::a_record_that_cannot_be_added_takes_the_deal_back()
{
    // Runs once on SQLite with the shared instance and once on PostgreSQL with an instance of its
    // own.
    QFETCH(QString, backend);
    // Skips the row when its backend cannot be used.
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());
    const bool pg = backend == QLatin1String("postgres");
    QTemporaryDir dir;
    ServerConfig config = m_config;
    std::unique_ptr<RunningServer> pg_server;
    int port = m_server->port();
    QString token = m_token;
    // The PostgreSQL instance gets its own data folder and the test database.
    if (pg) {
        config.data_dir = dir.path();
        config.database_url = m_pg.url();
        pg_server = std::make_unique<RunningServer>(config);
        QVERIFY(pg_server->running());
        // An account of its own: other tests add theirs to this database.
        const QString till = QStringLiteral("till@example.com");
        torva::test::add_server_account(config, till, kMemberPassword);
        port = pg_server->port();
        // Signs in with the new account on the PostgreSQL instance.
        token = Client(port, QString())
                    .post(QStringLiteral("/auth/login"), {{"email", till}, {"password", kMemberPassword}})
                    .object()
                    .value(QStringLiteral("access_token"))
                    .toString();
        QVERIFY(!token.isEmpty());
    }
    // Every request below goes to the instance chosen for this row.
    const Client c(port, token);
    const Answer made = c.post(QStringLiteral("/v1/cards"), {{"name", "Growlithe"}, {"quantity", 3}});
    EXPECT_STATUS(made, 201);
    const QString card = made.object().value(QStringLiteral("id")).toString();
    // These lambdas capture by reference, so each call reads the current values afresh.
    const auto stock_of = [&] { return c.get(QStringLiteral("/v1/cards/") + card).object()[QStringLiteral("quantity")].toInt(-1); };
    const auto history = [&] {
        return static_cast<int>(c.get(QStringLiteral("/v1/cards/%1/price-history").arg(card)).array().size());
    };
    const auto logged = [&] {
        return static_cast<int>(
            c.get(QStringLiteral("/v1/session/current")).object()[QStringLiteral("transactions")].toArray().size());
    };

    // The session table refuses this counter's lines, as a failing disk or a
    // lost connection would, after the stock rows were written.
    const QString counter = QStringLiteral("Broken Counter");
    // Only lines whose device name is "Broken Counter" are refused. The PostgreSQL CHECK is NOT
    // VALID, so rows already in the table are not checked, only new ones; the SQLite trigger
    // aborts the insert.
    const QStringList refuse =
        pg ? QStringList{QStringLiteral("ALTER TABLE server_session_transactions ADD CONSTRAINT t_refuse_broken "
                                        "CHECK (device_name <> 'Broken Counter') NOT VALID")}
           : QStringList{QStringLiteral("CREATE TRIGGER t_refuse_broken BEFORE INSERT ON server_session_transactions "
                                        "WHEN NEW.device_name = 'Broken Counter' "
                                        "BEGIN SELECT RAISE(ABORT, 'the session log is unavailable'); END")};
    // IF EXISTS lets the undo run more than once.
    const QString mend = pg ? QStringLiteral("ALTER TABLE server_session_transactions DROP CONSTRAINT IF EXISTS t_refuse_broken")
                            : QStringLiteral("DROP TRIGGER IF EXISTS t_refuse_broken");
    // Runs the statements on a connection of its own and commits them, so the server sees the
    // change.
    const auto run = [&](const QStringList &statements) {
        Database db(config.database_url);
        for (const QString &sql : statements)
            db.exec(sql);
        db.commit();
    };
    // Installed before the sale is sent.
    run(refuse);
    // The guard undoes the change even when a check below fails and returns early, so later tests
    // on this database are not refused.
    auto mended = qScopeGuard([&] { run({mend}); });

    // Session lines before the sale.
    const int lines = logged();
    const QJsonObject sale = deal_body(QStringLiteral("sell"), card, 1, 2.0, counter, 2.0);
    const Answer failed = c.post(QStringLiteral("/v1/transactions/finalize"), sale);
    // A server failure: the counter keeps the deal's id and sends it again.
    QVERIFY2(failed.status >= 500, describe(failed).constData());
    // The stock is back at 3, no price history was written and no line was added: the whole deal
    // was taken back.
    QCOMPARE(stock_of(), 3);
    QCOMPARE(history(), 0);
    QCOMPARE(logged(), lines);

    // The guard is dismissed and the undo run at once, so the retry below goes through.
    mended.dismiss();
    run({mend});
    // Not "already stored", because the failed attempt left nothing behind.
    const Answer stored = c.post(QStringLiteral("/v1/transactions/finalize"), sale);
    EXPECT_STATUS(stored, 200);
    QVERIFY(!stored.object().value(QStringLiteral("already_stored")).toBool());
    // A second retry is recognised as a repeat.
    const Answer again = c.post(QStringLiteral("/v1/transactions/finalize"), sale);
    EXPECT_STATUS(again, 200);
    QVERIFY(again.object().value(QStringLiteral("already_stored")).toBool());
    // Stock fell once (3 → 2), with one price history entry and one new line.
    QCOMPARE(stock_of(), 2);
    QCOMPARE(history(), 1);
    QCOMPARE(logged(), lines + 1);
}

void TestServerSessions::end_closes_the_session_for_every_counter()
{
    // A fresh session, so its totals hold only this test's sale.
    const QString session = fresh_session().value(QStringLiteral("id")).toVariant().toString();
    const QString card = add_card(QStringLiteral("Eevee"), 2);
    EXPECT_STATUS(client().post(QStringLiteral("/v1/transactions/finalize"),
                                deal_body(QStringLiteral("sell"), card, 1, 3.0, QStringLiteral("Counter 1"), 3.0)),
                  200);

    // Ends without a summary; the device name is not needed for that.
    const Answer ended = client().post(QStringLiteral("/v1/session/%1/end").arg(session),
                                       {{"send_summary", false}, {"device_name", "Counter 1"}});
    EXPECT_STATUS(ended, 200);
    QCOMPARE(ended.object().value(QStringLiteral("id")).toVariant().toString(), session);
    QCOMPARE(ended.object().value(QStringLiteral("ended_by")).toString(), kMember);
    // No mail, so no recipient.
    QVERIFY(ended.object().value(QStringLiteral("emailed_to")).isNull());
    // One sale of 3.00 and no purchases.
    QCOMPARE(totals_text(ended.object()), QStringLiteral("1 3.00 0.00"));

    // The other counter, a moment later, on the other instance.
    const Answer twice = other().post(QStringLiteral("/v1/session/%1/end").arg(session), {});
    EXPECT_STATUS(twice, 409);
    QVERIFY(twice.detail().toString().contains(QStringLiteral("ended already")));
    // An unknown session id gets 404 rather than 409.
    EXPECT_STATUS(client().post(QStringLiteral("/v1/session/no-such-session/end"), {}), 404);

    // Asking after the end opens a new, empty session.
    const QJsonObject next = other().get(QStringLiteral("/v1/session/current")).object();
    QVERIFY(!next.value(QStringLiteral("id")).toVariant().toString().isEmpty());
    QVERIFY(next.value(QStringLiteral("id")).toVariant().toString() != session);
    QCOMPARE(next.value(QStringLiteral("transactions")).toArray().size(), 0);
    QCOMPARE(next[QStringLiteral("totals")][QStringLiteral("count")].toInt(), 0);

    // Deals after the end go to the new session.
    EXPECT_STATUS(client().post(QStringLiteral("/v1/transactions/finalize"),
                                deal_body(QStringLiteral("buy"), card, 1, 3.0, QStringLiteral("Counter 1"), 1.8)),
                  200);
    // The buy went into the new session: purchases 1.80, sales 0.00.
    const QJsonObject after = client().get(QStringLiteral("/v1/session/current")).object();
    QCOMPARE(after.value(QStringLiteral("id")), next.value(QStringLiteral("id")));
    QCOMPARE(totals_text(after), QStringLiteral("1 0.00 1.80"));
}

void TestServerSessions::end_emails_the_summary()
{
    // A fresh session, so the totals in the summary hold only this test's deals.
    const QString session = fresh_session().value(QStringLiteral("id")).toVariant().toString();
    const QString card = add_card(QStringLiteral("Snorlax"), 4);
    // A sale of 2 at 6.25 for 12.50, and below a buy of 1 at 5.00 for 3.00 through the other
    // instance.
    EXPECT_STATUS(client().post(QStringLiteral("/v1/transactions/finalize"),
                                deal_body(QStringLiteral("sell"), card, 2, 6.25, QStringLiteral("Counter 1"), 12.5)),
                  200);
    EXPECT_STATUS(other().post(QStringLiteral("/v1/transactions/finalize"),
                               deal_body(QStringLiteral("buy"), card, 1, 5.0, QStringLiteral("Counter 2"), 3.0)),
                  200);

    // Asked for a summary without an address: nothing is ended.
    const Answer nowhere = client().post(QStringLiteral("/v1/session/%1/end").arg(session), {{"send_summary", true}});
    // send_summary without email_to is refused with 422.
    EXPECT_STATUS(nowhere, 422);
    // The refused end leaves the session open.
    QCOMPARE(client().get(QStringLiteral("/v1/session/current")).object().value(QStringLiteral("id")).toVariant().toString(), session);

    // Messages pile up across tests, so only the increase counts.
    const qsizetype mails = m_smtp.messages().size();
    const QString owner = QStringLiteral("owner@shop.test");
    // The summary goes to the given address, and the device name appears in the subject and body.
    const Answer ended = client().post(QStringLiteral("/v1/session/%1/end").arg(session),
                                       {{"send_summary", true}, {"email_to", owner}, {"device_name", "Counter 3"}});
    EXPECT_STATUS(ended, 200);
    QCOMPARE(ended.object().value(QStringLiteral("emailed_to")).toString(), owner);

    const QList<QJsonObject> messages = m_smtp.messages();
    QCOMPARE(messages.size(), mails + 1);
    const QJsonObject mail = messages.last();
    // The only envelope recipient is the address given in the request; the configured mail_to list
    // is not added.
    QCOMPARE(mail.value(QStringLiteral("rcpt_tos")).toArray(), QJsonArray{owner});
    QCOMPARE(mail.value(QStringLiteral("mail_from")).toString(), kSmtpUser);
    // The mail went over TLS, after STARTTLS.
    QVERIFY(mail.value(QStringLiteral("tls")).toBool());
    const QJsonObject parsed = mail.value(QStringLiteral("parsed")).toObject();
    QCOMPARE(parsed.value(QStringLiteral("to")).toString(), owner);
    // The subject carries the device name from the end request.
    QCOMPARE(parsed.value(QStringLiteral("subject")).toString(), QStringLiteral("Session Summary - Counter 3"));
    const QString body = mail_body(mail);
    QVERIFY2(body.contains(QStringLiteral("Device: Counter 3")), qPrintable(body));
    // The totals add up final amounts: 12.50 in sales and 3.00 in purchases.
    QVERIFY2(body.contains(QStringLiteral("Total sales (final amounts):   $12.50")), qPrintable(body));
    QVERIFY2(body.contains(QStringLiteral("Total purchases (final amounts): $3.00")), qPrintable(body));
    // Both counters' deals, each with its counter and lines.
    QVERIFY2(body.contains(QStringLiteral("[Counter 1] | Sell | Full 100% | Base: $12.50 -> Final: $12.50")), qPrintable(body));
    QVERIFY2(body.contains(QStringLiteral("[Counter 2] | Buy | Cash 60% | Base: $5.00 -> Final: $3.00")), qPrintable(body));
    // Each item line shows name, set and number, variant (empty here), condition, price source,
    // quantity, base price and line price, indented by four spaces.
    QVERIFY2(body.contains(QStringLiteral("    Pikachu sv1 #25 |  | NM | Sticker | Qty: 2 | Base: $6.25 | Line: $12.50")),
             qPrintable(body));
}

void TestServerSessions::end_stays_ended_when_the_mail_fails()
{
    // A fresh session, so the body returned below holds only this deal.
    const QString session = fresh_session().value(QStringLiteral("id")).toVariant().toString();
    const QString card = add_card(QStringLiteral("Mew"), 1);
    EXPECT_STATUS(client().post(QStringLiteral("/v1/transactions/finalize"),
                                deal_body(QStringLiteral("sell"), card, 1, 20.0, QStringLiteral("Counter 1"), 20.0)),
                  200);
    // The count before the failed send; it must not rise.
    const qsizetype mails = m_smtp.messages().size();

    // The other instance's mail login is refused.
    const Answer failed = other().post(QStringLiteral("/v1/session/%1/end").arg(session),
                                       {{"send_summary", true}, {"email_to", "owner@shop.test"}});
    // A failed send gives 502, but the session is still ended.
    EXPECT_STATUS(failed, 502);
    // The detail object carries what the counter needs: the message, the session_ended flag, and
    // the subject and body of the summary.
    const QJsonObject detail = failed.detail().toObject();
    QVERIFY(!detail.value(QStringLiteral("message")).toString().isEmpty());
    QVERIFY(detail.value(QStringLiteral("session_ended")).toBool());
    // What the counter needs to send the summary again itself.
    QCOMPARE(detail.value(QStringLiteral("subject")).toString(), QStringLiteral("Session Summary - Unknown device"));
    // Without a device name, the subject reads "Unknown device", and the body still lists the
    // 20.00 sale.
    QVERIFY(detail.value(QStringLiteral("body")).toString().contains(QStringLiteral("Final: $20.00")));
    // The answer does not include the SMTP password.
    QVERIFY(!failed.body.contains(kSmtpPassword.toUtf8()));
    // Nothing was delivered.
    QCOMPARE(m_smtp.messages().size(), mails);

    // The session is ended: ending it again is refused with 409.
    EXPECT_STATUS(client().post(QStringLiteral("/v1/session/%1/end").arg(session), {}), 409);
    // A new session is open.
    QVERIFY(client().get(QStringLiteral("/v1/session/current")).object().value(QStringLiteral("id")).toVariant().toString() != session);

    // The counter resends the summary itself through the first instance, whose mail login works.
    const Answer resent = client().post(QStringLiteral("/v1/email/session-summary"),
                                        {{"to", "owner@shop.test"},
                                         {"subject", detail.value(QStringLiteral("subject"))},
                                         {"body", detail.value(QStringLiteral("body"))}});
    // 204: sent, with no content in the answer.
    EXPECT_STATUS(resent, 204);
    QCOMPARE(m_smtp.messages().size(), mails + 1);
    // The delivered body matches the returned one after the line ends are normalised.
    QCOMPARE(mail_body(m_smtp.messages().last()), detail.value(QStringLiteral("body")).toString());
}

// ---------------------------------------------------------------- mail

void TestServerSessions::crash_report_is_mailed_data()
{
    // The report sent, the attachment expected back, and whether the mail body must say the report
    // was cut.
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("attached");
    QTest::addColumn<bool>("cut");
    // A letter outside ASCII checks that the attachment keeps UTF-8 intact.
    const QString trace = QStringLiteral("Traceback (most recent call last):\n  File \"till.py\", line 7\nKeyError: 'g\u00e4st'\n");
    QTest::newRow("short report") << trace << trace << false;
    // 1,900,000 "a" followed by a marked tail; the attachment expected back is the "a" characters
    // alone, so the tail must be dropped.
    const QString huge = QString(1'900'000, QLatin1Char('a')) + QStringLiteral("TAIL-THAT-IS-CUT");
    QTest::newRow("report past the cap") << huge << QString(1'900'000, QLatin1Char('a')) << true;
}

// Sends a crash report and checks its recipient, its subject, its attachment and its body.
void TestServerSessions::crash_report_is_mailed()
{
    QFETCH(QString, report);
    QFETCH(QString, attached);
    QFETCH(bool, cut);
    // Only the rise in the count matters.
    const qsizetype mails = m_smtp.messages().size();
    const Answer a = client().post(QStringLiteral("/v1/email/crash-report"),
                                   {{"subject", "TORVA crashed on Counter 2"}, {"body", "It stopped at the till."},
                                    {"report", report}});
    EXPECT_STATUS(a, 204);
    const QList<QJsonObject> messages = m_smtp.messages();
    QCOMPARE(messages.size(), mails + 1);
    const QJsonObject mail = messages.last();
    // The recipient is the configured crash address, not one from the request.
    QCOMPARE(mail.value(QStringLiteral("rcpt_tos")).toArray(), QJsonArray{kCrashRecipient});
    QVERIFY(mail.value(QStringLiteral("tls")).toBool());
    QCOMPARE(mail[QStringLiteral("parsed")][QStringLiteral("subject")].toString(), QStringLiteral("TORVA crashed on Counter 2"));
    const QByteArray raw = raw_of(mail);
    // The attachment part, decoded from base64, is the report, or its first part when it is too
    // long.
    QCOMPARE(QString::fromUtf8(mime_part(raw, "Content-Disposition: attachment")), attached);
    // The text part starts with the body that was sent.
    const QString body = QString::fromUtf8(mime_part(raw, "Content-Type: text/plain"));
    QVERIFY(body.startsWith(QStringLiteral("It stopped at the till.")));
    // The word "cut" appears only when the report was shortened, so a short report's mail must not
    // contain it.
    QCOMPARE(body.contains(QStringLiteral("cut")), cut);
}

// Sends a summary the counter wrote itself and checks what arrives.
void TestServerSessions::session_summary_is_mailed()
{
    const qsizetype mails = m_smtp.messages().size();
    // The body contains a letter outside ASCII and a blank line, and must arrive unchanged.
    const QString body = QStringLiteral("Device: Counter 1\n\nTotal sales: $3.00\n\u00c4rger? Keiner.");
    // Spaces around the recipient are trimmed before it is used.
    const Answer a = client().post(QStringLiteral("/v1/email/session-summary"),
                                   {{"to", " boss@shop.test "}, {"subject", "Session Summary - Counter 1"}, {"body", body}});
    EXPECT_STATUS(a, 204);
    const QList<QJsonObject> messages = m_smtp.messages();
    QCOMPARE(messages.size(), mails + 1);
    const QJsonObject mail = messages.last();
    QCOMPARE(mail.value(QStringLiteral("rcpt_tos")).toArray(), QJsonArray{QStringLiteral("boss@shop.test")});
    QCOMPARE(mail[QStringLiteral("parsed")][QStringLiteral("to")].toString(), QStringLiteral("boss@shop.test"));
    QCOMPARE(mail[QStringLiteral("parsed")][QStringLiteral("subject")].toString(), QStringLiteral("Session Summary - Counter 1"));
    // The body arrives exactly as sent, after the line ends are normalised.
    QCOMPARE(mail_body(mail), body);
}

// Requests to the mail routes that must be refused with 422 before any mail is sent.
void TestServerSessions::mail_with_a_bad_address_is_refused_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QJsonObject>("body");
    const QString summary = QStringLiteral("/v1/email/session-summary");
    // No recipient at all.
    QTest::newRow("no recipient") << summary << QJsonObject{{"subject", "s"}, {"body", "b"}};
    // A recipient that is not a mail address.
    QTest::newRow("recipient no address") << summary << QJsonObject{{"to", "the boss"}, {"subject", "s"}, {"body", "b"}};
    // A CR LF in the address would begin another header line; it is refused.
    QTest::newRow("header smuggled in") << summary
                                        << QJsonObject{{"to", "boss@shop.test\r\nBcc: all@example.test"},
                                                       {"subject", "s"},
                                                       {"body", "b"}};
    // A summary without a body.
    QTest::newRow("no body") << summary << QJsonObject{{"to", "boss@shop.test"}, {"subject", "s"}};
    // A crash report without a subject.
    QTest::newRow("crash report without subject") << QStringLiteral("/v1/email/crash-report") << QJsonObject{{"body", "b"}};
}

// Each row gets 422 with a detail, and no mail is delivered.
void TestServerSessions::mail_with_a_bad_address_is_refused()
{
    QFETCH(QString, route);
    QFETCH(QJsonObject, body);
    const qsizetype mails = m_smtp.messages().size();
    const Answer a = client().post(route, body);
    EXPECT_STATUS(a, 422);
    QVERIFY(!a.detail().isNull());
    QCOMPARE(m_smtp.messages().size(), mails);
}

// Both mail routes go through the second instance, whose SMTP login fails, and the count shows
// nothing was delivered.
void TestServerSessions::mail_failures_answer_502()
{
    const qsizetype mails = m_smtp.messages().size();
    // One crash report and one summary, each otherwise valid.
    for (const auto &[route, body] :
         {std::pair{QStringLiteral("/v1/email/crash-report"), QJsonObject{{"subject", "s"}, {"body", "b"}, {"report", "r"}}},
          std::pair{QStringLiteral("/v1/email/session-summary"),
                    QJsonObject{{"to", "boss@shop.test"}, {"subject", "s"}, {"body", "b"}}}}) {
        const Answer a = other().post(route, body);
        // 502 with a text detail that does not contain the wrong password.
        EXPECT_STATUS(a, 502);
        QVERIFY(!a.detail().toString().isEmpty());
        QVERIFY(!a.body.contains(QStringLiteral("not the password").toUtf8()));
    }
    QCOMPARE(m_smtp.messages().size(), mails);
}

// ---------------------------------------------------------------- pictures

void TestServerSessions::picture_is_stored_and_served_data()
{
    // The bytes to upload, the Content-Type they must be served with, and the file extension the
    // URL must end with.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("extension");
    // The client's file name and type are wrong on purpose: the bytes decide.
    QTest::newRow("png") << png_bytes() << QStringLiteral("image/png") << QStringLiteral(".png");
    QTest::newRow("jpeg") << jpeg_bytes() << QStringLiteral("image/jpeg") << QStringLiteral(".jpg");
    QTest::newRow("gif") << gif_bytes() << QStringLiteral("image/gif") << QStringLiteral(".gif");
    QTest::newRow("webp") << webp_bytes() << QStringLiteral("image/webp") << QStringLiteral(".webp");
    // Exactly kMaxImageBytes is accepted, so the cap includes its own value.
    QTest::newRow("exactly the limit") << png_of_size(kMaxImageBytes) << QStringLiteral("image/png")
                                       << QStringLiteral(".png");
}

// Uploads a picture under a misleading name and type, then checks the URL, the served bytes, the
// stored file and every card answer that carries the URL.
void TestServerSessions::picture_is_stored_and_served()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, type);
    QFETCH(QString, extension);
    // A name unique to this row, so the name filter below finds only the two cards made here.
    const QString name = QStringLiteral("Picture card ") + QUuid::createUuid().toString(QUuid::Id128);
    const QString card = add_card(name, 1);
    // A second card with the same name prefix and no picture, to check that its URL is null in the
    // list.
    const QString plain = add_card(name + QStringLiteral(" without"), 1);
    QVERIFY(!card.isEmpty() && !plain.isEmpty());

    // The client's file name tries to climb out of the folder and the type says text; the server
    // uses neither.
    const Answer up = client().upload(QStringLiteral("/v1/cards/%1/image").arg(card), "file", bytes,
                                      "../../etc/passwd.txt", "text/plain");
    EXPECT_STATUS(up, 200);
    QCOMPARE(up.object().value(QStringLiteral("id")).toVariant().toString(), card);
    const QString url = up.object().value(QStringLiteral("custom_image_url")).toString();
    // Relative without a public address: each counter reads it from where it reaches the server.
    const QString prefix = QStringLiteral("/images/");
    // Relative, under "/images/", with the extension taken from the bytes.
    QVERIFY2(url.startsWith(prefix) && url.endsWith(extension), qPrintable(url));
    // Nothing of the client's file name appears in the URL.
    QVERIFY(!url.contains(QStringLiteral("passwd")));

    // Served without a sign-in, like any picture on the web.
    const Answer served = Client(m_server->port(), QString()).get(path_of(url));
    EXPECT_STATUS(served, 200);
    // The same bytes come back, with the type that matches them.
    QCOMPARE(served.body, bytes);
    QCOMPARE(served.header("Content-Type"), type);
    // The file lies in the "images" folder under the data folder, named as in the URL.
    QVERIFY(QFile::exists(QDir(m_config.data_dir).filePath(QStringLiteral("images/") + url.mid(prefix.size()))));

    // Every card the server sends from now on carries it.
    QCOMPARE(client().get(QStringLiteral("/v1/cards/") + card).object().value(QStringLiteral("custom_image_url")).toString(),
             url);
    // The list is filtered by the unique name, with the name percent-encoded for the query.
    const Answer page = client().get(QStringLiteral("/v1/cards?sort=alpha&name=") + QString::fromLatin1(QUrl::toPercentEncoding(name)));
    EXPECT_STATUS(page, 200);
    QHash<QString, QJsonValue> listed;
    for (const QJsonValue &v : page.object().value(QStringLiteral("items")).toArray())
        listed.insert(v[QStringLiteral("id")].toString(), v[QStringLiteral("custom_image_url")]);
    // Both cards are listed: the one with a picture carries its URL, the other a null.
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed.value(card), QJsonValue(url));
    QVERIFY(listed.value(plain).isNull());
    // The answer to a quantity change also carries the picture URL.
    const Answer priced = client().send("PATCH", QStringLiteral("/v1/cards/%1/quantity").arg(card),
                                        json_bytes({{"quantity", 2}}));
    EXPECT_STATUS(priced, 200);
    QCOMPARE(priced.object().value(QStringLiteral("custom_image_url")).toString(), url);
}

void TestServerSessions::new_picture_replaces_the_old()
{
    // A card with one PNG picture, replaced below with a GIF.
    const QString card = add_card(QStringLiteral("Ditto"), 1);
    const QString first = upload_png(card);
    QVERIFY(!first.isEmpty());
    const Answer second_up = client().upload(QStringLiteral("/v1/cards/%1/image").arg(card), "file", gif_bytes(),
                                             "ditto.gif", "image/gif");
    EXPECT_STATUS(second_up, 200);
    const QString second = second_up.object().value(QStringLiteral("custom_image_url")).toString();
    // The new picture gets a new URL.
    QVERIFY(second != first);

    // The old URL gives 404 and its file is deleted from the images folder.
    EXPECT_STATUS(client().get(path_of(first)), 404);
    QVERIFY(!QFile::exists(QDir(card_images_dir(m_config)).filePath(QUrl(first).fileName())));
    const Answer served = client().get(path_of(second));
    EXPECT_STATUS(served, 200);
    // The new URL serves the GIF.
    QCOMPARE(served.body, gif_bytes());
    QCOMPARE(client().get(QStringLiteral("/v1/cards/") + card).object().value(QStringLiteral("custom_image_url")).toString(),
             second);
}

// Uploads that must be refused, with their status; "{card}" stands for a card that exists.
void TestServerSessions::picture_upload_refusals_data()
{
    QTest::addColumn<QString>("card"); // "{card}": an existing card
    QTest::addColumn<QByteArray>("part");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    const QString known = QStringLiteral("{card}");
    // Plain text is refused with 415 even though the part is named "card.png" and typed image/png.
    QTest::newRow("text file named png") << known << QByteArray("file") << QByteArray("just some notes\n") << 415;
    // An empty file is refused with 415.
    QTest::newRow("empty file") << known << QByteArray("file") << QByteArray() << 415;
    // SVG is not among the accepted formats, so it is refused with 415.
    QTest::newRow("svg") << known << QByteArray("file")
                         << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>") << 415;
    // The first eight bytes of the PNG alone are refused: a signature is not enough.
    QTest::newRow("png signature alone") << known << QByteArray("file") << png_bytes().left(8) << 415;
    // One byte over the cap gets 413.
    QTest::newRow("one byte too many") << known << QByteArray("file") << png_of_size(kMaxImageBytes + 1) << 413;
    // An unknown card gets 404.
    QTest::newRow("unknown card") << QStringLiteral("no-such-card") << QByteArray("file") << png_bytes() << 404;
    // A multipart part named anything other than "file" gets 422.
    QTest::newRow("part not named file") << known << QByteArray("picture") << png_bytes() << 422;
}

// Each row must fail with its status and a detail, and leave the images folder and the card's
// picture as they were.
void TestServerSessions::picture_upload_refusals()
{
    QFETCH(QString, card);
    QFETCH(QByteArray, part);
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    // Static so that all rows share one card, made on the first row.
    static QString existing;
    if (existing.isEmpty())
        existing = add_card(QStringLiteral("Refused pictures"), 1);
    QVERIFY(!existing.isEmpty());
    // Replaces the placeholder with the shared card's id.
    const QString id = card == QLatin1String("{card}") ? existing : card;
    // The folder's files before the upload; the same list must remain afterwards.
    const QStringList before = QDir(card_images_dir(m_config)).entryList(QDir::Files);

    // Every upload claims to be "card.png" of type image/png, so only the bytes and the part name
    // differ.
    const Answer a = client().upload(QStringLiteral("/v1/cards/%1/image").arg(id), part.constData(), bytes, "card.png",
                                     "image/png");
    EXPECT_STATUS(a, status);
    QVERIFY(!a.detail().toString().isEmpty());
    QCOMPARE(QDir(card_images_dir(m_config)).entryList(QDir::Files), before);
    // The existing card still has no picture.
    if (id == existing)
        QVERIFY(client().get(QStringLiteral("/v1/cards/") + id).object().value(QStringLiteral("custom_image_url")).isNull());
}

// Addresses under /images/ that must give 404, whatever files lie on disk.
void TestServerSessions::only_stored_pictures_are_served_data()
{
    QTest::addColumn<QString>("target");
    // Dot-dot written with an encoded slash, aiming one folder above images.
    QTest::newRow("encoded dot-dot") << QStringLiteral("/images/..%2Fsecret");
    // Both the dots and the slash percent-encoded.
    QTest::newRow("encoded dots and slash") << QStringLiteral("/images/%2E%2E%2Fsecret");
    // Dot-dot as plain text in the path.
    QTest::newRow("plain dot-dot") << QStringLiteral("/images/../secret");
    // An encoded absolute path.
    QTest::newRow("absolute path") << QStringLiteral("/images/%2Fetc%2Fpasswd");
    // A file that lies in the folder but was never uploaded.
    QTest::newRow("file in the folder, never stored") << QStringLiteral("/images/stray.png");
    // A name in the form of a stored file that was never uploaded: a file on disk alone is not
    // enough.
    QTest::newRow("stored-looking name, never stored")
        << QStringLiteral("/images/0123456789abcdef0123456789abcdef.png");
    // An empty name.
    QTest::newRow("no name") << QStringLiteral("/images/");
}

// Writes PNG bytes where a request could reach them by mistake, then asks without a token and
// expects 404 and none of those bytes.
void TestServerSessions::only_stored_pictures_are_served()
{
    QFETCH(QString, target);
    // Real files where a careless server would look.
    QVERIFY(QDir().mkpath(card_images_dir(m_config)));
    // "secret" in the data folder, above images; "stray.png" and a stored-looking name inside
    // images.
    for (const QString &path : {QDir(m_config.data_dir).filePath(QStringLiteral("secret")),
                                QDir(card_images_dir(m_config)).filePath(QStringLiteral("stray.png")),
                                QDir(card_images_dir(m_config)).filePath(QStringLiteral("0123456789abcdef0123456789abcdef.png"))}) {
        // Each QFile closes at the end of its loop pass, so the bytes are on disk before the
        // request.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(png_bytes());
    }
    const Answer a = Client(m_server->port(), QString()).get(target);
    EXPECT_STATUS(a, 404);
    // The answer body must not contain the PNG bytes.
    QVERIFY(!a.body.contains(png_bytes()));
}

// The second instance has public_url set, so its answers carry absolute picture URLs.
void TestServerSessions::public_url_prefixes_picture_addresses()
{
    const QString card = add_card(QStringLiteral("Mewtwo"), 1);
    // Uploaded through the first instance, which gives a relative URL.
    const QString url = upload_png(card);
    // The stored file name, which both URLs share.
    const QString name = QUrl(url).fileName();
    QVERIFY(!name.isEmpty());
    // The other instance has a public address; the Host header plays no part.
    const QString expected = QStringLiteral("https://shop.example/inventory/images/") + name;
    // The public address (ending in "/") followed by "images/" and the file name.
    QCOMPARE(other().get(QStringLiteral("/v1/cards/") + card).object().value(QStringLiteral("custom_image_url")).toString(),
             expected);
    // The card list gives the same absolute URL.
    const Answer listed = other().get(QStringLiteral("/v1/cards?name=Mewtwo"));
    EXPECT_STATUS(listed, 200);
    QCOMPARE(listed.object()[QStringLiteral("items")][0][QStringLiteral("custom_image_url")].toString(), expected);
}

// ---------------------------------------------------------------- the deal journal

void TestServerSessions::deals_are_found_and_returned_once()
{
    // A fresh session, so the totals checked after the return hold only this test's deal and
    // return.
    QVERIFY(!fresh_session().isEmpty());
    const QString card = add_card(QStringLiteral("Ninetales"), 4);
    QVERIFY(!card.isEmpty());
    // Sells 2 at 3.00 for 6.00.
    const Answer sold = client().post(QStringLiteral("/v1/transactions/finalize"),
                                      deal_body(QStringLiteral("sell"), card, 2, 3.0, QStringLiteral("Counter 1"), 6.0));
    EXPECT_STATUS(sold, 200);
    // The answer also returns the stored deal with its id and number.
    const QJsonObject stored = sold.object().value(QStringLiteral("deal")).toObject();
    const QString id = stored.value(QStringLiteral("id")).toString();
    const QString number = stored.value(QStringLiteral("number")).toString();
    // Deal numbers start with "D-".
    QVERIFY2(number.startsWith(QStringLiteral("D-")), qPrintable(number));

    // Found by number on the other instance, with who and where.
    const Answer found = other().get(QStringLiteral("/v1/deals/") + number);
    EXPECT_STATUS(found, 200);
    QCOMPARE(found.object().value(QStringLiteral("id")).toString(), id);
    QCOMPARE(found.object().value(QStringLiteral("user_email")).toString(), kMember);
    QCOMPARE(found.object().value(QStringLiteral("device_name")).toString(), QStringLiteral("Counter 1"));
    QCOMPARE(found.object().value(QStringLiteral("final_amount")).toDouble(), 6.0);
    const QJsonArray lines = found.object().value(QStringLiteral("lines")).toArray();
    QCOMPARE(lines.size(), 1);
    // The numeric id of the deal's line, which returns refer to.
    const double line_id = lines.at(0).toObject().value(QStringLiteral("line_id")).toDouble();
    // A lowercase search finds the deal for the card named with a capital letter.
    const Answer listed = client().get(QStringLiteral("/v1/deals?q=ninetales"));
    EXPECT_STATUS(listed, 200);
    QCOMPARE(listed.object().value(QStringLiteral("total")).toInt(), 1);
    // An unknown number gets 404.
    EXPECT_STATUS(client().get(QStringLiteral("/v1/deals/D-999999")), 404);
    // A date that cannot be parsed gets 422.
    EXPECT_STATUS(client().get(QStringLiteral("/v1/deals?from=yesterday")), 422);

    // A return, sent twice: stored once, answered 201 then 200.
    const QJsonObject one{{"return_id", QStringLiteral("ret-") + id},
                          {"lines", QJsonArray{QJsonObject{{"line_id", line_id}, {"quantity", 1}}}},
                          {"device_name", "Counter 2"}};
    // Returns are posted under the deal's id.
    const QString returns = QStringLiteral("/v1/deals/%1/returns").arg(id);
    // The first return is new: 201.
    const Answer first = client().post(returns, one);
    EXPECT_STATUS(first, 201);
    QCOMPARE(first.object().value(QStringLiteral("kind")).toString(), QStringLiteral("return"));
    QCOMPARE(first.object().value(QStringLiteral("returns_deal_id")).toString(), id);
    // One copy at 3.00 comes back as −3.00.
    QCOMPARE(first.object().value(QStringLiteral("final_amount")).toDouble(), -3.0);
    // The return's money is in the shared session with it.
    QCOMPARE(totals_text(client().get(QStringLiteral("/v1/session/current")).object()), QStringLiteral("2 3.00 0.00"));
    // The same return_id through the other instance: 200 with the same number, stored once.
    const Answer again = other().post(returns, one);
    EXPECT_STATUS(again, 200);
    QCOMPARE(again.object().value(QStringLiteral("number")), first.object().value(QStringLiteral("number")));
    // Stock 4 − 2 + 1 = 3.
    QCOMPARE(stock(card), 3);

    // Bad returns change nothing.
    struct Bad {
        // The case's name, shown when it fails.
        const char *name;
        // The return body, posted under the deal's id.
        QJsonObject body;
        // The status expected.
        int status;
    };
    // Two copies sold and one returned leave one, so 2 is more than is left; 1000 added to the
    // line id names no line of this deal.
    const QList<Bad> bad = {
        {"more than is left", {{"return_id", "r-2"}, {"lines", QJsonArray{QJsonObject{{"line_id", line_id}, {"quantity", 2}}}}}, 422},
        {"an empty list", {{"return_id", "r-3"}, {"lines", QJsonArray{}}}, 422},
        {"a line of another deal", {{"return_id", "r-4"}, {"lines", QJsonArray{QJsonObject{{"line_id", line_id + 1000}, {"quantity", 1}}}}}, 422},
        {"no return id", {{"lines", QJsonArray{QJsonObject{{"line_id", line_id}, {"quantity", 1}}}}}, 422},
    };
    for (const Bad &b : bad) {
        // Each refusal gives its status and a detail.
        const Answer a = client().post(returns, b.body);
        QVERIFY2(a.status == b.status, qPrintable(QStringLiteral("%1: HTTP %2 %3").arg(QLatin1String(b.name)).arg(a.status).arg(QString::fromUtf8(a.body))));
        QVERIFY2(!a.detail().isUndefined(), b.name);
    }
    // A new return id on an unknown deal gets 404.
    QJsonObject elsewhere = one;
    elsewhere.insert(QStringLiteral("return_id"), QStringLiteral("r-5"));
    EXPECT_STATUS(client().post(QStringLiteral("/v1/deals/D-999999/returns"), elsewhere), 404);
    // A return id already used names its own deal only.
    EXPECT_STATUS(client().post(QStringLiteral("/v1/deals/D-999999/returns"), one), 422);
    // None of the refused returns moved stock.
    QCOMPARE(stock(card), 3);
}

// Eight counters on two PostgreSQL instances try to return the one card sold; exactly one may
// succeed.
void TestServerSessions::returns_race_across_instances()
{
    // Skips the test without PostgreSQL; the server URL it provides is not needed here.
    TORVA_REQUIRE_PG(server_url);
    Q_UNUSED(server_url);
    QVERIFY2(m_pg.ready(), "the test database could not be created");
    // Two instances on the test database, with the member's token.
    const TwoInstances both(m_config, m_pg.url());
    QVERIFY(both.ready());
    const RunningServer &first = both.first;
    const RunningServer &second = both.second;
    const QString &token = both.token;
    const Client c(first.port(), token);
    // One copy, which the sale below takes.
    const Answer made = c.post(QStringLiteral("/v1/cards"), {{"name", "Mew"}, {"quantity", 1}});
    const QString card = made.object().value(QStringLiteral("id")).toVariant().toString();
    const Answer sold = c.post(QStringLiteral("/v1/transactions/finalize"),
                               deal_body(QStringLiteral("sell"), card, 1, 9.0, QStringLiteral("Counter 1"), 9.0));
    EXPECT_STATUS(sold, 200);
    const QString id = sold.object().value(QStringLiteral("deal")).toObject().value(QStringLiteral("id")).toString();
    // The sale's only line.
    const double line_id = c.get(QStringLiteral("/v1/deals/") + id).object().value(QStringLiteral("lines")).toArray()
                               .at(0).toObject().value(QStringLiteral("line_id")).toDouble();

    // Counters on both instances return the one card at the same moment.
    constexpr int kCounters = 8;
    // One slot per thread; each thread writes only its own slot, so no lock is needed.
    std::vector<int> statuses(kCounters, 0);
    // Every thread waits here until all are ready, so the posts go out together.
    std::latch start(kCounters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCounters; ++i)
        threads.emplace_back([&, i] {
            // Odd threads use the second instance and even ones the first.
            const Client counter((i % 2 ? second : first).port(), token);
            // Each thread has its own return id, so each post is a new return rather than a retry.
            const QJsonObject body{{"return_id", QStringLiteral("race-%1").arg(i)},
                                   {"lines", QJsonArray{QJsonObject{{"line_id", line_id}, {"quantity", 1}}}}};
            start.arrive_and_wait();
            statuses[static_cast<size_t>(i)] = counter.post(QStringLiteral("/v1/deals/%1/returns").arg(id), body).status;
        });
    for (std::thread &t : threads)
        t.join();
    // Only one copy was sold, so exactly one return is accepted.
    QCOMPARE(std::count(statuses.begin(), statuses.end(), 201), 1);
    // The rest get 409 or 422, never 201 or a server error.
    for (int s : statuses)
        QVERIFY2(s == 201 || s == 409 || s == 422, qPrintable(QString::number(s)));
    // The returned copy is back in stock.
    QCOMPARE(c.get(QStringLiteral("/v1/cards/") + card).object().value(QStringLiteral("quantity")).toInt(), 1);
    // The deal has a single return.
    QCOMPARE(c.get(QStringLiteral("/v1/deals/") + id).object().value(QStringLiteral("returns")).toArray().size(), 1);
}

// ---------------------------------------------------------------- customers and store credit

namespace {

// A sale of `quantity` copies at `price` with the customer, `credit` of it in store credit.
QJsonObject credit_sale(const QString &card, int quantity, double price, const QString &customer_id, double credit)
{
    // A sale of quantity × price, which is also the final amount, for the given customer, with
    // `credit` of it paid in store credit.
    QJsonObject body = deal_body(QStringLiteral("sell"), card, quantity, price, QStringLiteral("Counter 1"), price * quantity);
    body.insert(QStringLiteral("customer_id"), customer_id);
    body.insert(QStringLiteral("payment"), QJsonObject{{"credit", credit}});
    return body;
}

// A manual credit entry with a new entry_id, so each call is a new entry and resending the object
// is a retry.
QJsonObject credit_entry(double amount, const QString &reason = QStringLiteral("Opening balance"))
{
    return {{"entry_id", QUuid::createUuid().toString(QUuid::WithoutBraces)}, {"amount", amount}, {"reason", reason}};
}

// Sorted keys, so a set of fields compares with a fixed list regardless of order.
QStringList keys_of(const QJsonObject &o)
{
    QStringList keys = o.keys();
    keys.sort();
    return keys;
}

} // namespace

// Customers, their credit ledger, spending credit in a sale, merging two records, and keeping
// personal data out of the server's log.
void TestServerSessions::customers_and_credit_over_http()
{
    const QString card = add_card(QStringLiteral("Vulpix"), 3);
    QVERIFY(!card.isEmpty());
    // Gathers what the server writes to standard output during the test, read at the end.
    torva::test::StdoutCapture log;

    // A name of spaces alone is refused.
    EXPECT_STATUS(client().post(QStringLiteral("/v1/customers"), {{"name", "  "}}), 422);
    const Answer made = client().post(QStringLiteral("/v1/customers"), {{"name", "Hana Kowalczyk"},
                                                                       {"email", "hana.k@mail.test"},
                                                                       {"phone", "0499 555 010"},
                                                                       {"member", true}});
    EXPECT_STATUS(made, 201);
    // The exact set of fields of a customer.
    QCOMPARE(keys_of(made.object()),
             (QStringList{"balance", "created_at", "email", "id", "member", "member_since", "name", "notes", "phone",
                          "updated_at"}));
    const QString id = made.object().value(QStringLiteral("id")).toString();
    const QString path = QStringLiteral("/v1/customers/") + id;
    QCOMPARE(made.object().value(QStringLiteral("member")).toBool(), true);
    QVERIFY(made.object().value(QStringLiteral("member_since")).isString());
    // Notes that were not given are null.
    QVERIFY(made.object().value(QStringLiteral("notes")).isNull());

    // The same e-mail again: 409 naming the customer who has it.
    const Answer dup = client().post(QStringLiteral("/v1/customers"), {{"name", "H. K."}, {"email", "HANA.K@mail.test"}});
    // The same address in other letter case is a duplicate: 409 with the id of the customer who
    // has it.
    EXPECT_STATUS(dup, 409);
    QCOMPARE(dup.object().value(QStringLiteral("existing_id")).toString(), id);
    QVERIFY(!dup.detail().toString().isEmpty());

    EXPECT_STATUS(client().get(path), 200);
    // An unknown id and an id that is not a UUID both give 404.
    EXPECT_STATUS(client().get(QStringLiteral("/v1/customers/") + QUuid::createUuid().toString(QUuid::WithoutBraces)), 404);
    EXPECT_STATUS(client().get(QStringLiteral("/v1/customers/not-an-id")), 404);
    // Patching the notes leaves the e-mail address as it was.
    const Answer patched = client().patch(path, {{"notes", "Prefers matte sleeves"}});
    EXPECT_STATUS(patched, 200);
    QCOMPARE(patched.object().value(QStringLiteral("notes")).toString(), QStringLiteral("Prefers matte sleeves"));
    QCOMPARE(patched.object().value(QStringLiteral("email")).toString(), QStringLiteral("hana.k@mail.test"));
    // An empty name is refused in a patch too.
    EXPECT_STATUS(client().patch(path, {{"name", ""}}), 422);
    // An uppercase part of the name finds the customer.
    const Answer found = client().get(QStringLiteral("/v1/customers?q=KOWALCZYK&page=1&per_page=10"));
    EXPECT_STATUS(found, 200);
    QCOMPARE(found.object().value(QStringLiteral("total")).toInt(), 1);
    QCOMPARE(found.object().value(QStringLiteral("items")).toArray().at(0).toObject().value(QStringLiteral("id")).toString(), id);

    // A manual entry, sent twice: 201, then 200 with the same entry.
    const QJsonObject opening = credit_entry(12.5);
    // The first entry: an adjustment of 12.50, recorded with the member who made it.
    const Answer first = client().post(path + QStringLiteral("/ledger"), opening);
    EXPECT_STATUS(first, 201);
    QCOMPARE(first.object().value(QStringLiteral("kind")).toString(), QStringLiteral("adjustment"));
    QCOMPARE(first.object().value(QStringLiteral("balance_after")).toDouble(), 12.5);
    QCOMPARE(first.object().value(QStringLiteral("user_email")).toString(), kMember);
    // The same entry_id again gives 200 and the same entry, not a second one.
    const Answer again = client().post(path + QStringLiteral("/ledger"), opening);
    EXPECT_STATUS(again, 200);
    QCOMPARE(again.object().value(QStringLiteral("id")), first.object().value(QStringLiteral("id")));
    // 1.005 has more than two decimals, "abc" is no UUID, "ten" is no number and the reason is
    // empty: all 422. −20.00 would take the 12.50 balance below zero: 409.
    const QList<std::pair<QJsonObject, int>> bad_entries = {
        {credit_entry(1.005), 422},
        {QJsonObject{{"entry_id", "abc"}, {"amount", 1}, {"reason", "x"}}, 422},
        {QJsonObject{{"entry_id", QUuid::createUuid().toString()}, {"amount", "ten"}, {"reason", "x"}}, 422},
        {credit_entry(5.0, QString()), 422},
        {credit_entry(-20.0), 409},
    };
    for (const auto &[body, status] : bad_entries) {
        // Each is refused with its status and a detail.
        const Answer a = client().post(path + QStringLiteral("/ledger"), body);
        QVERIFY2(a.status == status, qPrintable(QStringLiteral("%1: %2").arg(QString::fromUtf8(json_bytes(body)),
                                                                            QString::fromUtf8(torva::test::describe(a)))));
        QVERIFY(!a.detail().isUndefined());
    }
    // The refusals left the balance at 12.50.
    QCOMPARE(client().get(path).object().value(QStringLiteral("balance")).toDouble(), 12.5);

    // Spending beyond the balance: 409 and nothing applied; within it, the
    // deal tells both parts and the balance after.
    const Answer short_credit =
        client().post(QStringLiteral("/v1/transactions/finalize"), credit_sale(card, 2, 10.0, id, 15.0));
    // A sale of 2 × 10.00 asking for 15.00 of credit exceeds the 12.50 balance, so it is refused
    // and the message states the balance.
    EXPECT_STATUS(short_credit, 409);
    QVERIFY2(short_credit.detail().toString().contains(QStringLiteral("the balance is $12.50")),
             qPrintable(short_credit.detail().toString()));
    // The refused sale moved no stock.
    QCOMPARE(stock(card), 3);
    // An unknown customer gets 422.
    EXPECT_STATUS(client().post(QStringLiteral("/v1/transactions/finalize"),
                                credit_sale(card, 1, 10.0, QUuid::createUuid().toString(QUuid::WithoutBraces), 1.0)),
                  422);
    // 12.50 of the 20.00 in credit, the other 7.50 in cash; the balance goes to 0.
    const Answer sold = client().post(QStringLiteral("/v1/transactions/finalize"), credit_sale(card, 2, 10.0, id, 12.5));
    EXPECT_STATUS(sold, 200);
    const QJsonObject deal = sold.object().value(QStringLiteral("deal")).toObject();
    QCOMPARE(deal.value(QStringLiteral("customer_id")).toString(), id);
    QCOMPARE(deal.value(QStringLiteral("customer_name")).toString(), QStringLiteral("Hana Kowalczyk"));
    QCOMPARE(deal.value(QStringLiteral("credit_amount")).toDouble(), 12.5);
    QCOMPARE(deal.value(QStringLiteral("cash_amount")).toDouble(), 7.5);
    QCOMPARE(deal.value(QStringLiteral("paid_with")).toString(), QStringLiteral("credit+cash"));
    QCOMPARE(deal.value(QStringLiteral("credit_balance_after")).toDouble(), 0.0);
    // Stock 3 − 2 = 1.
    QCOMPARE(stock(card), 1);

    // A second record of the same person joins the first, with its credit.
    const QString twin = client().post(QStringLiteral("/v1/customers"), {{"name", "Hana K."}})
                             .object().value(QStringLiteral("id")).toString();
    // The second record gets 3.00 of credit.
    EXPECT_STATUS(client().post(QStringLiteral("/v1/customers/%1/ledger").arg(twin), credit_entry(3.0)), 201);
    // The merge carries the 3.00 over: 0.00 + 3.00.
    const Answer merged = client().post(path + QStringLiteral("/merge"), {{"from_id", twin}});
    EXPECT_STATUS(merged, 200);
    QCOMPARE(merged.object().value(QStringLiteral("balance")).toDouble(), 3.0);
    // The merged record is gone, so merging it again gets 404.
    EXPECT_STATUS(client().post(path + QStringLiteral("/merge"), {{"from_id", twin}}), 404);
    // An id that is not valid gets 422.
    EXPECT_STATUS(client().post(path + QStringLiteral("/merge"), {{"from_id", "someone"}}), 422);

    const Answer ledger = client().get(path + QStringLiteral("/ledger"));
    EXPECT_STATUS(ledger, 200);
    // Five entries, in the order compared below.
    QCOMPARE(ledger.object().value(QStringLiteral("total")).toInt(), 5);
    QStringList kinds;
    for (const QJsonValue &e : ledger.object().value(QStringLiteral("items")).toArray())
        kinds << e.toObject().value(QStringLiteral("kind")).toString();
    QCOMPARE(kinds, (QStringList{"merge", "merge", "adjustment", "sale", "adjustment"}));
    // The first entry carries the balance after the merge, 3.00.
    const QJsonObject newest = ledger.object().value(QStringLiteral("items")).toArray().at(0).toObject();
    // Every entry has these fields.
    for (const char *key : {"id", "ts", "amount", "kind", "deal_id", "reason", "user_email", "device_name", "balance_after"})
        QVERIFY2(newest.contains(QLatin1String(key)), key);
    QCOMPARE(newest.value(QStringLiteral("balance_after")).toDouble(), 3.0);

    // Names, e-mails and phones stay out of the server's log.
    const QString logged = log.finish();
    // The capture holds access lines, so the check below has something to search.
    QVERIFY(logged.contains(QStringLiteral("[ACCESS]")));
    // None of the customer's name, address or phone appears in the log, in any letter case.
    for (const QString &personal : {QStringLiteral("Hana"), QStringLiteral("Kowalczyk"), QStringLiteral("hana.k"),
                                    QStringLiteral("0499")})
        QVERIFY2(!logged.contains(personal, Qt::CaseInsensitive), qPrintable(personal));
}

// Eight counters on two PostgreSQL instances each spend 8.00 from a balance of 20.00.
void TestServerSessions::credit_spends_race_across_instances()
{
    TORVA_REQUIRE_PG(server_url);
    Q_UNUSED(server_url);
    QVERIFY2(m_pg.ready(), "the test database could not be created");
    const TwoInstances both(m_config, m_pg.url());
    QVERIFY(both.ready());
    const RunningServer &first = both.first;
    const RunningServer &second = both.second;
    const QString &token = both.token;
    const Client c(first.port(), token);
    const QString card =
        c.post(QStringLiteral("/v1/cards"), {{"name", "Eevee"}, {"quantity", 100}}).object().value(QStringLiteral("id")).toVariant().toString();
    const QString customer = c.post(QStringLiteral("/v1/customers"), {{"name", "Race"}}).object().value(QStringLiteral("id")).toString();
    const QString path = QStringLiteral("/v1/customers/") + customer;
    // Opens the balance at 20.00.
    EXPECT_STATUS(c.post(path + QStringLiteral("/ledger"), credit_entry(20.0)), 201);

    // Counters on both instances each spend 8.00 of the 20.00 at once:
    // two commit, the rest are refused whole.
    constexpr int kCounters = 8;
    // One status per thread, each written only by its own thread.
    std::vector<int> statuses(kCounters, 0);
    std::latch start(kCounters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCounters; ++i)
        threads.emplace_back([&, i] {
            const Client counter((i % 2 ? second : first).port(), token);
            // One copy at 8.00, paid wholly in credit.
            const QJsonObject body = credit_sale(card, 1, 8.0, customer, 8.0);
            start.arrive_and_wait();
            statuses[static_cast<size_t>(i)] = counter.post(QStringLiteral("/v1/transactions/finalize"), body).status;
        });
    for (std::thread &t : threads)
        t.join();
    // 2 × 8.00 = 16.00 fits within 20.00; a third spend would need 24.00.
    QCOMPARE(std::count(statuses.begin(), statuses.end(), 200), 2);
    // All the others are refused with 409.
    QCOMPARE(std::count(statuses.begin(), statuses.end(), 409), kCounters - 2);
    // 20.00 − 16.00 = 4.00.
    QCOMPARE(c.get(path).object().value(QStringLiteral("balance")).toDouble(), 4.0);
    // Stock 100 − 2 = 98: refused sales moved nothing.
    QCOMPARE(c.get(QStringLiteral("/v1/cards/") + card).object().value(QStringLiteral("quantity")).toInt(), 98);
    // The ledger entries (+20, −8, −8) add up to the balance.
    double sum = 0.0;
    for (const QJsonValue &e : c.get(path + QStringLiteral("/ledger")).object().value(QStringLiteral("items")).toArray())
        sum += e.toObject().value(QStringLiteral("amount")).toDouble();
    QCOMPARE(sum, 4.0);
}

// ---------------------------------------------------------------- PostgreSQL

void TestServerSessions::one_open_session_across_instances()
{
    // Sixteen counters on two PostgreSQL instances ask for the session at once, over twelve
    // rounds, and then two counters race to end the last one.
    TORVA_REQUIRE_PG(server_url);
    Q_UNUSED(server_url);
    QVERIFY2(m_pg.ready(), "the test database could not be created");

    // Its own data folder on the test database.
    QTemporaryDir dir;
    ServerConfig config = m_config;
    config.data_dir = dir.path();
    config.database_url = m_pg.url();
    // One after the other: both create the tables.
    RunningServer first(config);
    // The second starts after the first has returned.
    RunningServer second(config);
    QVERIFY(first.running() && second.running());
    // The member is added to the PostgreSQL database.
    add_member(config);
    const QString token = sign_in(first.port());
    QVERIFY(!token.isEmpty());

    // Counters on both instances ask for the session at the same moment,
    // round after round, each round after the last session ended.
    constexpr int kCounters = 16;
    // Each round ends its session, except the last.
    constexpr int kRounds = 12;
    QStringList problems;
    QString last;
    // Stops at the first round with problems.
    for (int round = 0; round < kRounds && problems.isEmpty(); ++round) {
        std::vector<QString> ids(kCounters);
        std::vector<int> statuses(kCounters, 0);
        std::latch start(kCounters);
        std::vector<std::thread> threads;
        for (int i = 0; i < kCounters; ++i)
            threads.emplace_back([&, i] {
                // Odd threads use the second instance and even ones the first.
                const Client c((i % 2 ? second : first).port(), token);
                start.arrive_and_wait();
                // When no session is open, this request opens one, so the first requests of a
                // round race to open it.
                const Answer a = c.get(QStringLiteral("/v1/session/current"));
                statuses[static_cast<size_t>(i)] = a.status;
                ids[static_cast<size_t>(i)] = a.object().value(QStringLiteral("id")).toVariant().toString();
            });
        for (std::thread &t : threads)
            t.join();
        // Every answer must be 200 with the same non-empty id.
        for (int i = 0; i < kCounters; ++i)
            if (statuses[static_cast<size_t>(i)] != 200 || ids[static_cast<size_t>(i)] != ids[0] || ids[0].isEmpty())
                problems << QStringLiteral("round %1: HTTP %2, id '%3' besides '%4'")
                                .arg(round)
                                .arg(statuses[static_cast<size_t>(i)])
                                .arg(ids[static_cast<size_t>(i)], ids[0]);
        // The id of this round's session.
        last = ids[0];
        // The last round's session stays open for the end race below.
        if (round + 1 < kRounds && Client(first.port(), token).post(QStringLiteral("/v1/session/%1/end").arg(last), {}).status != 200)
            problems << QStringLiteral("round %1: the session could not be ended").arg(round);
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    {
        // One session per round, never two open at once.
        Database db(config.database_url);
        // Twelve sessions in all, one per round: the races opened no extra session.
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM server_sessions")).toInt(), kRounds);
        // Only the last one is open.
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM server_sessions WHERE ended_at IS NULL")).toInt(), 1);
        // Ends the read transaction.
        db.commit();
    }

    // Two counters end it at once: one ends it, the other hears it is over.
    std::vector<int> ends(2, 0);
    {
        // Both threads start together.
        std::latch start(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                const Client c((i ? second : first).port(), token);
                start.arrive_and_wait();
                ends[static_cast<size_t>(i)] = c.post(QStringLiteral("/v1/session/%1/end").arg(last), {}).status;
            });
        for (std::thread &t : threads)
            t.join();
    }
    // Sorted, so the comparison holds whichever thread won.
    std::sort(ends.begin(), ends.end());
    QCOMPARE(ends, (std::vector<int>{200, 409}));
    // A new session is open afterwards.
    const Answer next = Client(second.port(), token).get(QStringLiteral("/v1/session/current"));
    EXPECT_STATUS(next, 200);
    QVERIFY(next.object().value(QStringLiteral("id")).toVariant().toString() != last);
}

// Several instances' first start on an empty PostgreSQL database, and
// starts beside an instance serving deals: each creates only what is
// missing, one after the other, and serves.
void TestServerSessions::instances_start_together_on_an_empty_database()
{
    // Skips the test without PostgreSQL; server_url names the server the database is created on.
    TORVA_REQUIRE_PG(server_url);
    // A database of its own, recreated each round.
    const QString name = QStringLiteral("torva_t_server_start");
    // Drops the database at the end, even when a check fails.
    auto dropped = qScopeGuard([&] { torva::test::drop_database(server_url, name); });
    QTemporaryDir dir;
    ServerConfig config = m_config;
    config.data_dir = dir.path();
    // The server URL with this database's name.
    config.database_url = torva::test::with_database(server_url, name);

    // Starts `count` instances at once; a start that failed is told in `problems`.
    QStringList problems;
    // Starts `count` instances at once from one latch and returns them. A constructor that throws
    // leaves a null slot and a failure text.
    const auto start_together = [&](int count) {
        std::vector<std::unique_ptr<RunningServer>> servers(static_cast<size_t>(count));
        std::vector<QString> failures(static_cast<size_t>(count));
        std::latch go(count);
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                try {
                    // The constructor can throw while it starts.
                    servers[static_cast<size_t>(i)] = std::make_unique<RunningServer>(config);
                } catch (const std::exception &e) {
                    failures[static_cast<size_t>(i)] = QString::fromUtf8(e.what());
                }
            });
        for (std::thread &t : threads)
            t.join();
        // Reports the failure text, or an instance that started but does not serve.
        for (size_t i = 0; i < servers.size(); ++i)
            if (!failures[i].isEmpty())
                problems << QStringLiteral("instance %1 did not start: %2").arg(i).arg(failures[i]);
            else if (!servers[i]->running())
                problems << QStringLiteral("instance %1 does not serve").arg(i);
        // Returned by move; the caller owns the instances.
        return servers;
    };

    // Four first starts, each on an empty database.
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds && problems.isEmpty(); ++round) {
        QString error;
        // Empty again each round, so every round starts from no tables.
        QVERIFY2(torva::test::recreate_database(server_url, name, error), qPrintable(error));
        // Three instances at once.
        std::vector<std::unique_ptr<RunningServer>> first = start_together(3);
        if (!problems.isEmpty())
            break;
        // Added after the tables exist.
        add_member(config);
        for (const auto &server : first) {
            // Health answers without a token, and the card list with one.
            EXPECT_STATUS(Client(server->port(), QString()).get(QStringLiteral("/health")), 200);
            EXPECT_STATUS(Client(server->port(), sign_in(server->port())).get(QStringLiteral("/v1/cards?page_size=5")),
                          200);
        }

        // More instances start while the first ones sell and buy back.
        const Client counter(first[0]->port(), sign_in(first[0]->port()));
        // Stock enough for the dealing below.
        const Answer made = counter.post(QStringLiteral("/v1/cards"), {{"name", "Abra"}, {"quantity", 100}});
        EXPECT_STATUS(made, 201);
        const QString card = made.object().value(QStringLiteral("id")).toString();
        // Set when the new starts are done.
        std::atomic<bool> stop = false;
        // Counts finished deals, so the main thread knows dealing has begun.
        std::atomic<int> deals = 0;
        // Set when a deal fails, so the wait below ends.
        std::atomic<bool> deal_failed = false;
        QStringList deal_problems; // read once the thread is joined
        // Sells and buys back one copy in turn; the body has no record, which finalize accepts.
        std::thread dealing([&] {
            // Runs until stopped and at least four attempts are made.
            for (int i = 0; !stop || i < 4; ++i) {
                const Answer a = counter.post(QStringLiteral("/v1/transactions/finalize"),
                                              {{"mode", i % 2 ? "buy" : "sell"},
                                               {"lines", QJsonArray{raw_line(card, 1, 1.0)}}});
                // The first non-200 ends the thread.
                if (a.status != 200) {
                    deal_problems << QStringLiteral("deal: ") + QString::fromUtf8(describe(a));
                    deal_failed = true;
                    return;
                }
                ++deals;
            }
        });
        // Waits for a finished deal, or a failure, before starting more, so the new starts overlap
        // the dealing.
        const bool selling = wait_until([&] { return deals > 0 || deal_failed; });
        const std::vector<std::unique_ptr<RunningServer>> more =
            selling ? start_together(2) : std::vector<std::unique_ptr<RunningServer>>();
        // The thread is joined before deal_problems is read.
        stop = true;
        dealing.join();
        // Checked after the join, so that a failure here does not destroy a thread that can still
        // be joined.
        QVERIFY(selling);
        problems += deal_problems;
        // A slot is null when its start threw; that is already listed in problems.
        for (const auto &server : more)
            if (server)
                EXPECT_STATUS(Client(server->port(), QString()).get(QStringLiteral("/health")), 200);
        // Marks which round the problems came from.
        if (!problems.isEmpty())
            problems.prepend(QStringLiteral("round %1:").arg(round));
    }
    // All rounds' problems, one per line.
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

// Builds main() on QCoreApplication and runs every private slot.
QTEST_GUILESS_MAIN(TestServerSessions)
#include "test_server_sessions.moc"
