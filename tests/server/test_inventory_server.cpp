// The inventory server over real HTTP on 127.0.0.1, on a SQLite file and on
// PostgreSQL: sign-in and tokens (behind a proxy too), hostile requests, the
// card, set, held-list and deal endpoints against the backend they adapt, the
// mail it sends and to whom, card pictures, and two servers selling from one
// PostgreSQL stock at once.
#include "server/inventory_server.h"

#include "data/db/database.h"
#include "data/net/http_client.h"
#include "data/net/torva_api_client.h"
#include "server/accounts.h"
#include "server/shared_sessions.h"
#include "services/server_inventory_backend.h"
#include "services/sql_inventory_backend.h"

#include "support/pg_env.h"
#include "support/running_server.h"
#include "support/server_client.h"
#include "support/smtp_server.h"
#include "support/test_databases.h"

#include <httplib.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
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

// The account every site creates as a member (add_account with true) and signs in once;
// member_token and member_refresh belong to it, and every Client from Site::client() acts as it.
const QString kMember = QStringLiteral("counter@example.com");
// Checked twice per site: once by the sign-in in open_site, and again by tests that sign in with
// it on purpose.
const QString kMemberPassword = QStringLiteral("till drawer seven");
// Added only when SiteOptions::guest is set, and then as no member; its token reaches /me but is
// refused 403 on the /v1 routes the rows try.
const QString kGuest = QStringLiteral("guest@example.com");
const QString kGuestPassword = QStringLiteral("just looking 42");
// The name and password the test mail server demands, given to the server's mail config as well;
// the same name is the sender address.
const QString kSmtpUser = QStringLiteral("server@torva.test");
const QString kSmtpPassword = QStringLiteral("mail-pass-7");
// Set as crash_email when a site has a mail server, so a crash report arriving anywhere but here
// fails mail_goes_only_where_the_shop_allows.
const QString kCrashRecipient = QStringLiteral("maintainer@torva.test");
// The single entry put in mail_to by the mail tests that allow summaries; a summary to any other
// recipient is expected to be refused with 403.
const QString kShopAddress = QStringLiteral("owner@shop.test");

// Bytes uploaded as a card picture; the picture served back is compared with them byte for byte,
// so any change on the way shows.
QByteArray png_bytes()
{
    return QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
}

// Permission bits of a file or folder; -1 when it is not there.
int mode_of(const QString &path)
{
    // Zero-initialised so nothing in it is left unset when stat fails and the function returns
    // early.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Only the nine permission bits are kept, dropping file type and set-id bits, so the result
    // compares directly with octal literals such as 0700 for a folder and 0600 for a file.
    return static_cast<int>(st.st_mode & 0777);
}

// A request as a TLS proxy in front of the server passes it on.
Answer via_proxy(int port, const char *method, const QString &target, const QByteArray &forwarded_for,
                 const QJsonObject &body = {}, const QString &token = {})
{
    // A raw httplib connection to the loopback address, so the request carries exactly the headers
    // set below and nothing else.
    httplib::Client http("127.0.0.1", port);
    // Thirty seconds for an answer, since each of these requests is a sign-in that hashes a
    // password.
    http.set_read_timeout(30, 0);
    httplib::Request req;
    req.method = method;
    req.path = target.toStdString();
    // Sent as given, possibly a comma-separated chain, so a test can put an address of its own
    // making in front of the one a proxy would append.
    req.headers.emplace("X-Forwarded-For", forwarded_for.toStdString());
    // No Authorization header at all for an empty token, rather than an empty bearer value.
    if (!token.isEmpty())
        req.headers.emplace("Authorization", "Bearer " + token.toStdString());
    // Only non-GET requests carry the JSON body and its content type; a GET goes out with no body.
    if (QByteArray(method) != "GET") {
        req.body = json_bytes(body).toStdString();
        req.headers.emplace("Content-Type", "application/json");
    }
    // Converted into the same Answer type the Client helpers return, so status, header and detail
    // checks work alike on both.
    return torva::test::answer_of(http.send(req));
}

// A path segment or query value encoded completely, so the server sees
// exactly the text the test means ("/" included).
QString seg(const QString &text)
{
    // toPercentEncoding leaves only unreserved characters plain, so "promo/2024" goes out as
    // "promo%2F2024", a space as %20 and a newline as %0A.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// Keys go in as written and values fully encoded, joined with '&' in the given order: {{"name", "a
// b"}, {"page", "1"}} gives "name=a%20b&page=1".
QString query(const QList<QPair<QString, QString>> &pairs)
{
    QStringList parts;
    for (const auto &[key, value] : pairs)
        parts << key + QLatin1Char('=') + seg(value);
    return parts.join(QLatin1Char('&'));
}

// A "detail" a person can read: a non-empty text, or a non-empty list of
// field errors.
bool has_detail(const Answer &a)
{
    // Whitespace-only text counts as no detail; an array counts once it has any item, whatever the
    // items hold.
    const QJsonValue d = a.detail();
    return (d.isString() && !d.toString().trimmed().isEmpty()) || (d.isArray() && !d.toArray().isEmpty());
}

// Ids may be JSON strings, as for cards and sets, or numbers, as for held lists; both end up as
// text so a list compares with a QStringList.
QStringList ids_of(const QJsonArray &items, const char *key = "id")
{
    QStringList out;
    for (const QJsonValue &v : items) {
        const QJsonValue id = v.toObject().value(QLatin1String(key));
        // A number such as 7 becomes "7"; an item without the key reads as 0 and gives "0", which
        // then fails any comparison with real ids.
        out << (id.isString() ? id.toString() : QString::number(id.toInteger()));
    }
    return out;
}

// Standard output into a file while it lives. The server's log lines are
// read back while it still writes: each is written after its answer went out.
class LogCapture {
public:
    LogCapture()
    {
        // If the temporary file cannot be opened nothing is redirected, m_saved stays -1, the
        // destructor does nothing and text() finds no file to read.
        if (!m_file.open())
            return;
        // Flushed first so text buffered before the capture goes to the terminal and not into the
        // file.
        std::fflush(stdout);
        // The real standard output is kept as a duplicate descriptor, to be put back and closed in
        // the destructor.
        m_saved = ::dup(1);
        ::dup2(m_file.handle(), 1);
    }
    ~LogCapture()
    {
        // Nothing was redirected, so there is nothing to restore.
        if (m_saved < 0)
            return;
        // Flushes whatever stdio still holds into the file before descriptor 1 points at the
        // terminal again.
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
    }
    // Not copyable: two copies would both restore and close the one saved descriptor.
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QString text() const
    {
        // A second handle opened by name, so reading does not move the file position the
        // redirected descriptor writes at.
        QFile file(m_file.fileName());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // Polls the whole file until a line matching the pattern appears; the result is what
    // wait_until reports, whether it appeared in time.
    bool wait_for(const QRegularExpression &line) const
    {
        return wait_until([&] { return text().contains(line); });
    }

private:
    // Removed when the capture is destroyed; its name stays valid for text() while it lives.
    QTemporaryFile m_file;
    // -1 means nothing was redirected.
    int m_saved = -1;
};

// Filled with designated initializers from OPEN_SITE's arguments, such as .guest = true, .shared =
// true; every member not named keeps the default written here.
struct SiteOptions {
    // How many servers run over the one database; only two_servers_sell_one_stock asks for more
    // than one.
    int servers = 1;
    // 32 MiB unless a test lowers it; hostile_requests and oversized_body_is_refused use 64 KiB.
    qint64 max_body_bytes = 32 * 1024 * 1024;
    bool guest = false;  // also a signed-in account that is no member
    bool shared = false; // kept for the next row of the same test function and back end
    // Networks whose X-Forwarded-For header the server believes; left empty, no forwarded address
    // is believed.
    QStringList trusted_proxies = {};
    bool smtp = false; // a mail server of its own, for crash reports and summaries
    // Addresses a session summary may be mailed to; with none,
    // no_summary_without_the_shops_addresses expects summaries refused with 403 naming the
    // setting.
    QStringList mail_to = {};
    // Session summaries one account may mail per hour; mail_is_limited_per_account lowers it to 2
    // to reach the limit quickly.
    int mail_per_hour = 10;
};

// Servers over one fresh database, with the member signed in.
struct Site {
    // "sqlite" or "postgres", the row's backend; compared with the next row's to decide whether a
    // shared site is reused.
    QString backend;
    QByteArray function;
    // Holds the SQLite file and the server's data directory, pictures included; removed only after
    // the servers stop.
    QTemporaryDir dir;
    // Built in open_site before any server starts, then handed to each RunningServer; tests read
    // limits such as sign_in_window_seconds back from it.
    ServerConfig config;
    std::unique_ptr<torva::test::SmtpServer> smtp; // outlives the servers that send to it
    std::vector<std::unique_ptr<RunningServer>> servers;
    // Issued by the one sign-in in open_site; a test that rotates or revokes it spoils only this
    // site, which is then not shared.
    QString member_token;
    QString member_refresh;
    QString guest_token;
    // Empty on a new site; a shared test function fills it on its first row, and later rows that
    // find it non-empty skip seeding.
    QStringList seeded; // what a shared test function stored once
    // Made on the first call to store() only; as the last member it is destroyed first, before the
    // servers.
    std::unique_ptr<SqlInventoryBackend> direct;

    // A new Client on every call, for the chosen server, signed in as the member.
    Client client(int server = 0) const { return Client(servers.at(server)->port(), member_token); }
    // An empty token gives an anonymous client, the way the sign-in and refresh tests call the
    // server.
    Client as(const QString &token, int server = 0) const { return Client(servers.at(server)->port(), token); }
    // The test's own session on the servers' database.
    SqlInventoryBackend &store()
    {
        // Opened lazily, so sites whose tests never touch the database directly keep only the
        // servers' own connections.
        if (!direct)
            direct = std::make_unique<SqlInventoryBackend>(config.database_url);
        return *direct;
    }
};

// The stock of a card answer in one line, so whole cards compare at once.
QString stock_text(const QJsonObject &card)
{
    QStringList parts{card.value(QStringLiteral("name")).toString(),
                      QStringLiteral("qty=%1").arg(card.value(QStringLiteral("quantity")).toInt())};
    // Each graded line prints as grade, copies and the two prices, e.g. "PSA 9 x2 @150/175".
    for (const QJsonValue &p : card.value(QStringLiteral("psa_entries")).toArray())
        parts << QStringLiteral("PSA %1 x%2 @%3/%4")
                     .arg(p[QStringLiteral("grade")].toInt())
                     .arg(p[QStringLiteral("quantity")].toInt())
                     .arg(p[QStringLiteral("current_price")].toDouble())
                     .arg(p[QStringLiteral("sticker_price")].toDouble());
    QStringList variants;
    for (const QJsonValue &v : card.value(QStringLiteral("variants")).toArray())
        variants << QStringLiteral("%1 x%2 @%3/%4")
                        .arg(v[QStringLiteral("name")].toString())
                        .arg(v[QStringLiteral("quantity")].toInt())
                        .arg(v[QStringLiteral("current_price")].toDouble())
                        .arg(v[QStringLiteral("sticker_price")].toDouble());
    // Sorted as text so the variants' order in the answer does not change the comparison; graded
    // lines are not sorted.
    variants.sort();
    parts << variants;
    // Whatever total_qty the server reports; a missing field prints as 0 and fails the comparison.
    parts << QStringLiteral("total=%1").arg(card.value(QStringLiteral("total_qty")).toInt());
    return parts.join(QStringLiteral(" | "));
}

// Only id and name are set; every other set field keeps its default.
Set make_set(const QString &id, const QString &name)
{
    Set s;
    s.set_id = id;
    s.set_name = name;
    return s;
}

// The price is optional so a card with no price at all can be stored, as c08 and c10 are below.
ImportCardRow import_row(const QString &id, const QString &name, const QString &set_id, const QString &number,
                         int quantity, std::optional<double> price)
{
    ImportCardRow row;
    row.id = id;
    row.name = name;
    row.set_id = set_id;
    row.card_number = number;
    row.quantity = quantity;
    row.current_value = price;
    return row;
}

// Cards of every game, in and out of stock, with equal prices and names
// where the orders have to break ties.
void seed_catalogue(SqlInventoryBackend &b)
{
    for (const Set &s : {make_set(QStringLiteral("sv1"), QStringLiteral("Scarlet & Violet")),
                         make_set(QStringLiteral("sv1_ja"), QStringLiteral("Scarlet ex")),
                         make_set(QStringLiteral("op_op01"), QStringLiteral("Romance Dawn")),
                         make_set(QStringLiteral("mtg_lea"), QStringLiteral("Limited Edition Alpha")),
                         make_set(QStringLiteral("rb_ogn"), QStringLiteral("Origins"))})
        QVERIFY(b.create_set(s));
    // Ties on purpose: Pikachu number 25 in two sets, c01 and c09 both at 2.5, c05 and c06 both at
    // 8.0, c08 and c10 with no price, so server and backend must break ties the same way for the
    // pages to match.
    const BulkCreateResult made = b.bulk_create_cards({
        import_row(QStringLiteral("c01"), QStringLiteral("Pikachu"), QStringLiteral("sv1"), QStringLiteral("25"), 3, 2.5),
        import_row(QStringLiteral("c02"), QStringLiteral("Pikachu ex"), QStringLiteral("sv1"), QStringLiteral("100"), 0, 40.0),
        import_row(QStringLiteral("c03"), QStringLiteral("Charizard"), QStringLiteral("sv1"), QStringLiteral("4"), 1, 120.0),
        import_row(QStringLiteral("c04"), QStringLiteral("Pikachu"), QStringLiteral("sv1_ja"), QStringLiteral("25"), 2, 1.0),
        import_row(QStringLiteral("c05"), QStringLiteral("Monkey D. Luffy"), QStringLiteral("op_op01"),
                   QStringLiteral("OP01-024"), 5, 8.0),
        import_row(QStringLiteral("c06"), QStringLiteral("Roronoa Zoro"), QStringLiteral("op_op01"),
                   QStringLiteral("OP01-025"), 0, 8.0),
        import_row(QStringLiteral("c07"), QStringLiteral("Black Lotus"), QStringLiteral("mtg_lea"), QStringLiteral("232"), 1,
                   9000.0),
        import_row(QStringLiteral("c08"), QStringLiteral("Jinx"), QStringLiteral("rb_ogn"), QStringLiteral("1"), 0, std::nullopt),
        import_row(QStringLiteral("c09"), QStringLiteral("Snorlax"), QStringLiteral("sv1"), QStringLiteral("10"), 2, 2.5),
        import_row(QStringLiteral("c10"), QStringLiteral("Mew"), QStringLiteral("sv1"), QStringLiteral("2"), 1, std::nullopt),
        import_row(QStringLiteral("c11"), QStringLiteral("Eevee"), QStringLiteral("sv1"), QStringLiteral("133"), 0, 0.5),
    });
    // All eleven rows are new, since the catalogue is seeded once on a fresh site.
    QCOMPARE(made.inserted, 11);
    // Graded copies only: My Cards lists it although its base stock is 0.
    CardDraft graded;
    // Made without an id of its own, unlike the imported rows, and with no base quantity.
    graded.name = QStringLiteral("Bulbasaur");
    graded.set_id = QStringLiteral("sv1");
    graded.card_number = QStringLiteral("1");
    graded.psa.append({9, 1, 60.0, 70.0});
    b.create_card(graded);
}

} // namespace

// Expands to several statements ending in an early return, so it belongs only at the top of a test
// function whose data has a backend column; m_pg.ready() goes to TORVA_REQUIRE_BACKEND for the
// PostgreSQL rows, and a failure in open_site ends the test.
#define OPEN_SITE(...)                                                                                                 \
    QFETCH(QString, backend);                                                                                          \
    TORVA_REQUIRE_BACKEND(backend, m_pg.ready());                                                                      \
    open_site(backend, SiteOptions{__VA_ARGS__});                                                                      \
    if (QTest::currentTestFailed())                                                                                    \
    return

// Each test function opens its own site through open_site, except rows that ask for a shared site
// and reuse the previous row's; the PostgreSQL database is made in initTestCase, made again for
// every new PostgreSQL site and dropped at the end.
class TestInventoryServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void who_may_call_what_data();
    void who_may_call_what();
    // A _data function that only calls add_backends gives the test one row per backend; the others
    // build their own backend column with more rows.
    void refresh_rotates_and_reuse_revokes_data() { torva::test::add_backends(); }
    void refresh_rotates_and_reuse_revokes();
    void failed_sign_ins_are_limited_data() { torva::test::add_backends(); }
    void failed_sign_ins_are_limited();
    void sign_in_throttle_behind_a_proxy_data();
    void sign_in_throttle_behind_a_proxy();
    // SQLite only and without data rows: what it checks is the log, which does not depend on the
    // backend.
    void nothing_secret_reaches_the_log();

    void hostile_requests_data();
    void hostile_requests();
    void oversized_body_is_refused();
    void ids_with_slashes_travel_encoded_data() { torva::test::add_backends(); }
    void ids_with_slashes_travel_encoded();
    void sql_text_is_plain_text_data() { torva::test::add_backends(); }
    void sql_text_is_plain_text();

    void card_lifecycle_data() { torva::test::add_backends(); }
    void card_lifecycle();
    void card_list_matches_backend_data();
    void card_list_matches_backend();
    void held_lists_data() { torva::test::add_backends(); }
    void held_lists();
    void card_on_a_held_list_is_not_deleted_data() { torva::test::add_backends(); }
    void card_on_a_held_list_is_not_deleted();
    void finalize_moves_stock_whole_or_not_at_all_data() { torva::test::add_backends(); }
    void finalize_moves_stock_whole_or_not_at_all();
    void sets_and_bulk_cards_data() { torva::test::add_backends(); }
    void sets_and_bulk_cards();

    void mail_goes_only_where_the_shop_allows_data();
    void mail_goes_only_where_the_shop_allows();
    void no_summary_without_the_shops_addresses();
    void mail_is_limited_per_account();

    void deleted_card_takes_its_picture_along_data() { torva::test::add_backends(); }
    void deleted_card_takes_its_picture_along();
    void program_reads_relative_picture_addresses();

    void two_servers_sell_one_stock();

private:
    void open_site(const QString &backend, const SiteOptions &options);
    // A card made through the API; its id.
    QString add_card(const QJsonObject &body);

    // One database by this name, recreated for each PostgreSQL site and dropped in
    // cleanupTestCase.
    torva::test::ProgramDatabase m_pg{QStringLiteral("torva_t_inventory_server")};
    // At most one site lives at a time; open_site replaces it.
    std::unique_ptr<Site> m_site;
};

void TestInventoryServer::initTestCase()
{
    // The result is not checked here; open_site checks the create it makes for each PostgreSQL
    // site.
    m_pg.create();
}

void TestInventoryServer::cleanupTestCase()
{
    // The site goes first, so no server or test session still holds the database when it is
    // dropped.
    m_site.reset();
    m_pg.drop();
}

void TestInventoryServer::open_site(const QString &backend, const SiteOptions &options)
{
    // A shared site is reused only for the same backend and the same test function, so the first
    // row of every function gets a fresh site even if the previous function's site was shared.
    const QByteArray function = QTest::currentTestFunction();
    if (options.shared && m_site && m_site->backend == backend && m_site->function == function)
        return;
    m_site.reset(); // servers stopped and sessions closed before the database goes

    auto site = std::make_unique<Site>();
    // Every later path lives inside this folder, so a failure here ends the setup before anything
    // starts.
    QVERIFY(site->dir.isValid());
    site->backend = backend;
    site->function = function;
    site->config.data_dir = site->dir.path();
    site->config.max_body_bytes = options.max_body_bytes;
    site->config.trusted_proxies = options.trusted_proxies;
    site->config.mail_to = options.mail_to;
    site->config.mail_per_hour = options.mail_per_hour;
    // The mail server starts before the servers, so the config they are given already carries its
    // port and credentials.
    if (options.smtp) {
        site->smtp = std::make_unique<torva::test::SmtpServer>(kSmtpUser, kSmtpPassword);
        // start reports what went wrong as text, empty on success.
        const QString problem = site->smtp->start({});
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        Config &mail = site->config.common;
        mail.smtp_host = QStringLiteral("127.0.0.1");
        mail.smtp_port = site->smtp->port();
        mail.smtp_user = kSmtpUser;
        mail.smtp_password = kSmtpPassword;
        mail.from_address = kSmtpUser;
        // The certificate file of the test mail server, so the server's encrypted connection to it
        // can be checked.
        mail.smtp_ca_file = site->smtp->ca_file();
        mail.crash_email = kCrashRecipient;
    }
    if (backend == QLatin1String("sqlite")) {
        site->config.database_url = QStringLiteral("sqlite:///") + site->dir.filePath(QStringLiteral("inventory.db"));
    } else {
        // A new database each time: whatever tables the server keeps, none
        // carries over from an earlier site.
        QVERIFY2(m_pg.create(), "the test database could not be made again");
        site->config.database_url = m_pg.url();
    }
    for (int i = 0; i < options.servers; ++i) {
        site->servers.push_back(std::make_unique<RunningServer>(site->config));
        // A server without a port or not running fails the setup before any account is written.
        QVERIFY(site->servers.back()->port() > 0);
        QVERIFY(site->servers.back()->running());
    }
    {
        // Accounts go straight into the database, not through the API; closing the block closes
        // this connection before the first sign-in.
        Database db(site->config.database_url);
        if (db.is_postgres()) // the server made them already; no notice for each
            db.exec(QStringLiteral("SET client_min_messages TO warning"));
        create_account_tables(db);
        AccountStore accounts(db, site->config);
        // true makes the member; the guest below is added with false.
        accounts.add_account(kMember, kMemberPassword, true);
        if (options.guest)
            accounts.add_account(kGuest, kGuestPassword, false);
    }

    // Once per site: every sign-in pays for an Argon2 hash.
    const Client anonymous = site->as(QString());
    // An anonymous client, since a sign-in carries no token.
    const Answer login =
        anonymous.post(QStringLiteral("/auth/login"), {{"email", kMember}, {"password", kMemberPassword}});
    EXPECT_STATUS(login, 200);
    // Both tokens are kept on the site so tests can present them, rotate them or use a refresh
    // token where an access token belongs.
    site->member_token = login.object().value(QStringLiteral("access_token")).toString();
    site->member_refresh = login.object().value(QStringLiteral("refresh_token")).toString();
    QVERIFY(!site->member_token.isEmpty() && !site->member_refresh.isEmpty());
    if (options.guest) {
        // The address is looked up as stored: trimmed and lower-cased.
        const Answer guest = anonymous.post(QStringLiteral("/auth/login"),
                                            {{"email", QStringLiteral(" GUEST@Example.com ")}, {"password", kGuestPassword}});
        EXPECT_STATUS(guest, 200);
        site->guest_token = guest.object().value(QStringLiteral("access_token")).toString();
        QVERIFY(!site->guest_token.isEmpty());
    }
    // Only a site that passed every check becomes m_site; after a failed QVERIFY above, m_site
    // stays empty from the reset and OPEN_SITE returns.
    m_site = std::move(site);
}

QString TestInventoryServer::add_card(const QJsonObject &body)
{
    // Callers check the empty id; a failure also prints the whole answer as a warning so the log
    // shows why the card was not made.
    const Answer made = m_site->client().post(QStringLiteral("/v1/cards"), body);
    if (made.status != 201) {
        // describe formats the answer for the message; the caller learns only that the id is
        // empty.
        qWarning("creating a card failed: %s", describe(made).constData());
        return QString();
    }
    return made.object().value(QStringLiteral("id")).toString();
}

// ---------------------------------------------------------------- sign-in

void TestInventoryServer::who_may_call_what_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("caller"); // member, guest, nobody, forged, refresh
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    // The set the member looks up afterwards, to see that a refused write stored nothing.
    const QByteArray new_set = R"({"set_id": "guest-set", "set_name": "Not theirs"})";
    for (const QString &backend : {QStringLiteral("sqlite"), QStringLiteral("postgres")}) {
        const auto row = [&](const char *label) -> QTestData & {
            return QTest::newRow(qPrintable(backend + QStringLiteral(": ") + QLatin1String(label))) << backend;
        };
        row("member /me") << "member" << QByteArray("GET") << "/me" << QByteArray() << 200;
        row("guest /me") << "guest" << QByteArray("GET") << "/me" << QByteArray() << 200;
        row("member lists cards") << "member" << QByteArray("GET") << "/v1/cards" << QByteArray() << 200;
        // The guest is signed in but no member: listing, reading and adding all answer 403, not
        // 401.
        row("guest lists cards") << "guest" << QByteArray("GET") << "/v1/cards" << QByteArray() << 403;
        row("guest reads a set") << "guest" << QByteArray("GET") << "/v1/sets/sv1" << QByteArray() << 403;
        row("guest adds a set") << "guest" << QByteArray("POST") << "/v1/sets" << new_set << 403;
        row("nobody lists cards") << "nobody" << QByteArray("GET") << "/v1/cards" << QByteArray() << 401;
        row("nobody adds a set") << "nobody" << QByteArray("POST") << "/v1/sets" << new_set << 401;
        row("nobody /me") << "nobody" << QByteArray("GET") << "/me" << QByteArray() << 401;
        // A well-formed base64 token that no sign-in issued.
        row("forged token") << "forged" << QByteArray("GET") << "/v1/inventory/summary" << QByteArray() << 401;
        // A refresh token presented where an access token belongs is refused like no token.
        row("refresh token as access") << "refresh" << QByteArray("GET") << "/me" << QByteArray() << 401;
        // /health is the one target answering 200 without any token.
        row("nobody /health") << "nobody" << QByteArray("GET") << "/health" << QByteArray() << 200;
    }
}

void TestInventoryServer::who_may_call_what()
{
    // Guest account added; shared, so the twelve rows of a backend share one site and one sign-in.
    OPEN_SITE(.guest = true, .shared = true);
    QFETCH(QString, caller);
    QFETCH(QByteArray, method);
    QFETCH(QString, target);
    QFETCH(QByteArray, body);
    QFETCH(int, status);

    QString token;
    if (caller == QLatin1String("member"))
        token = m_site->member_token;
    else if (caller == QLatin1String("guest"))
        token = m_site->guest_token;
    else if (caller == QLatin1String("refresh"))
        token = m_site->member_refresh;
    else if (caller == QLatin1String("forged"))
        token = QString::fromLatin1(QByteArray(32, 'A').toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));

    // send takes the method as text, so every row goes through one call whatever its verb.
    const Answer a = m_site->as(token).send(method.constData(), target, body);
    EXPECT_STATUS(a, status);
    // Every refusal, 401 or 403 alike, carries a readable detail.
    if (status >= 400)
        QVERIFY2(has_detail(a), a.body.constData());
    // A 401 names the Bearer scheme in WWW-Authenticate.
    if (status == 401)
        QCOMPARE(a.header("WWW-Authenticate"), QStringLiteral("Bearer"));
    if (target == QLatin1String("/me") && status == 200) {
        const QJsonObject me = a.object();
        QVERIFY(me.contains(QStringLiteral("org_id")));
        if (caller == QLatin1String("member")) {
            QCOMPARE(me.value(QStringLiteral("email")).toString(), kMember);
            QVERIFY(!me.value(QStringLiteral("org_id")).toString().isEmpty());
        } else {
            QCOMPARE(me.value(QStringLiteral("email")).toString(), kGuest);
            // The guest belongs to no organisation: org_id is there but null.
            QVERIFY(me.value(QStringLiteral("org_id")).isNull());
        }
    }
    // A refused write leaves nothing behind.
    if (method == "POST" && status >= 400)
        QCOMPARE(m_site->client().get(QStringLiteral("/v1/sets/guest-set")).status, 404);
}

void TestInventoryServer::refresh_rotates_and_reuse_revokes()
{
    // Not shared: this test revokes the site's member tokens, so no later test may reuse the site.
    OPEN_SITE();
    const Client anonymous = m_site->as(QString());
    const QString first_access = m_site->member_token;
    const QString first_refresh = m_site->member_refresh;

    // The refresh token goes in the body, with no Authorization header.
    const Answer rotated = anonymous.post(QStringLiteral("/auth/refresh"), {{"refresh_token", first_refresh}});
    EXPECT_STATUS(rotated, 200);
    const QString access = rotated.object().value(QStringLiteral("access_token")).toString();
    const QString refresh = rotated.object().value(QStringLiteral("refresh_token")).toString();
    // A rotation issues a new pair; neither token repeats the first sign-in's.
    QVERIFY(!access.isEmpty() && access != first_access);
    QVERIFY(!refresh.isEmpty() && refresh != first_refresh);
    QCOMPARE(rotated.object().value(QStringLiteral("token_type")).toString(), QStringLiteral("bearer"));
    // The new access token works before anything is replayed.
    EXPECT_STATUS(m_site->as(access).get(QStringLiteral("/me")), 200);

    // The rotated-out token presented again: refused, and since one of its
    // two holders is not the owner, the whole sign-in ends.
    const Answer replayed = anonymous.post(QStringLiteral("/auth/refresh"), {{"refresh_token", first_refresh}});
    EXPECT_STATUS(replayed, 401);
    QVERIFY(has_detail(replayed));
    // Revocation reaches tokens issued after the replayed one: the access token from the rotation
    // stops working.
    EXPECT_STATUS(m_site->as(access).get(QStringLiteral("/me")), 401);
    // So does the first access token, issued before the rotation.
    EXPECT_STATUS(m_site->as(first_access).get(QStringLiteral("/v1/cards")), 401);
    // And the rotated-in refresh token is dead too, so nothing of this sign-in remains.
    EXPECT_STATUS(anonymous.post(QStringLiteral("/auth/refresh"), {{"refresh_token", refresh}}), 401);

    // Shapes of a refresh that never gets as far as a token.
    const Answer unknown = anonymous.post(QStringLiteral("/auth/refresh"), {{"refresh_token", QStringLiteral("nope")}});
    // An unknown token is 401 like a replayed one.
    EXPECT_STATUS(unknown, 401);
    const Answer missing = anonymous.post(QStringLiteral("/auth/refresh"), QJsonObject());
    // A missing field is a validation error naming refresh_token, 422, not 401.
    EXPECT_STATUS(missing, 422);
    QVERIFY(names_field(missing, QStringLiteral("refresh_token")));
}

void TestInventoryServer::failed_sign_ins_are_limited()
{
    // A fresh site, so the member's count of failed sign-ins starts at zero.
    OPEN_SITE();
    const Client anonymous = m_site->as(QString());
    const QJsonObject wrong{{"email", kMember}, {"password", QStringLiteral("not the password")}};
    // Five wrong passwords are each answered 401 without a token; the sixth attempt is the first
    // to be limited.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const Answer a = anonymous.post(QStringLiteral("/auth/login"), wrong);
        EXPECT_STATUS(a, 401);
        QVERIFY(has_detail(a));
        QVERIFY(a.object().value(QStringLiteral("access_token")).isUndefined());
    }
    const Answer limited = anonymous.post(QStringLiteral("/auth/login"), wrong);
    EXPECT_STATUS(limited, 429);
    QVERIFY(has_detail(limited));
    bool ok = false;
    // Retry-After must be a whole number of seconds, greater than 0 and at most the configured
    // window.
    const int retry_after = limited.header("Retry-After").toInt(&ok);
    QVERIFY2(ok && retry_after > 0 && retry_after <= m_site->config.sign_in_window_seconds,
             qPrintable(limited.header("Retry-After")));
    // Within the window even the right password waits.
    const Answer right =
        anonymous.post(QStringLiteral("/auth/login"), {{"email", kMember}, {"password", kMemberPassword}});
    EXPECT_STATUS(right, 429);
    // The 429 answer carries no token at all.
    QVERIFY(right.object().value(QStringLiteral("access_token")).isUndefined());
}

void TestInventoryServer::sign_in_throttle_behind_a_proxy_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("trusted"); // the test's own address is a trusted proxy
    // Two rows per backend: the loopback peer trusted as a proxy, and the same headers from a peer
    // that is not trusted.
    for (const char *backend : {"sqlite", "postgres"}) {
        QTest::addRow("%s/trusted proxy", backend) << QString::fromLatin1(backend) << true;
        QTest::addRow("%s/header of an untrusted peer", backend) << QString::fromLatin1(backend) << false;
    }
}

void TestInventoryServer::sign_in_throttle_behind_a_proxy()
{
    QFETCH(bool, trusted);
    OPEN_SITE(.trusted_proxies = trusted ? QStringList{QStringLiteral("127.0.0.0/8")} : QStringList());
    // Requests go through via_proxy on this port, not through Client, to carry the forwarded
    // header.
    const int port = m_site->servers[0]->port();
    const QString login = QStringLiteral("/auth/login");
    const QJsonObject wrong{{"email", kMember}, {"password", QStringLiteral("not the password")}};
    const QJsonObject right{{"email", kMember}, {"password", kMemberPassword}};

    // Someone at one counter guesses.
    for (int i = 0; i < 5; ++i)
        EXPECT_STATUS(via_proxy(port, "POST", login, "198.51.100.1", wrong), 401);
    // Even the right password from the same forwarded address is held back.
    const Answer waiting = via_proxy(port, "POST", login, "198.51.100.1", right);
    EXPECT_STATUS(waiting, 429);
    bool ok = false;
    const int retry_after = waiting.header("Retry-After").toInt(&ok);
    // Bounded by sign_in_delay_seconds here, where failed_sign_ins_are_limited bounds it by the
    // window.
    QVERIFY2(ok && retry_after >= 1 && retry_after <= m_site->config.sign_in_delay_seconds,
             qPrintable(waiting.header("Retry-After")));
    // An address the guesser writes in the header himself comes before the
    // one the proxy adds, and is not believed.
    EXPECT_STATUS(via_proxy(port, "POST", login, "198.51.100.2, 198.51.100.1", right), 429);

    // The owner at another counter behind the same proxy gets in, when the
    // server knows the proxy; otherwise both share the proxy's address.
    const Answer owner = via_proxy(port, "POST", login, "198.51.100.2", right);
    EXPECT_STATUS(owner, trusted ? 200 : 429);
    // A token comes back exactly when the sign-in got through.
    QCOMPARE(owner.object().value(QStringLiteral("access_token")).toString().isEmpty(), !trusted);
}

void TestInventoryServer::nothing_secret_reaches_the_log()
{
    // SQLite only; an early return when the site could not be opened.
    open_site(QStringLiteral("sqlite"), SiteOptions{});
    if (QTest::currentTestFailed())
        return;
    const QString search = QStringLiteral("private-search-term");
    const Client anonymous = m_site->as(QString());

    // Declared outside the capture block so the checks run after standard output is back, and
    // their failures print to the terminal.
    Answer login, me, renewed, found, forged;
    QString log;
    bool logged = false;
    {
        LogCapture capture;
        login = anonymous.post(QStringLiteral("/auth/login"), {{"email", kMember}, {"password", kMemberPassword}});
        const QString access = login.object().value(QStringLiteral("access_token")).toString();
        me = m_site->as(access).get(QStringLiteral("/me"));
        renewed = anonymous.post(QStringLiteral("/auth/refresh"),
                                 {{"refresh_token", login.object().value(QStringLiteral("refresh_token")).toString()}});
        // The search term counts as a secret: a logged request line must not carry the query
        // values.
        found = m_site->as(access).get(QStringLiteral("/v1/cards?") + query({{"name", search}}));
        // A decoded line break would start a log line of the client's making.
        forged = m_site->as(access).get(QStringLiteral("/v1/cards/x") + seg(QStringLiteral("\n[ACCESS] GET /forged 200 1ms")));
        // Each line is written once its answer is out: wait for the last ones.
        logged = capture.wait_for(QRegularExpression(QStringLiteral("\\[ACCESS\\] GET /v1/cards 200 \\d+ms")))
            && capture.wait_for(QRegularExpression(QStringLiteral("\\[ACCESS\\] GET /v1/cards/x\\S* 404 \\d+ms")));
        // Read inside the block, while the temporary file still exists.
        log = capture.text();
    }
    EXPECT_STATUS(login, 200);
    EXPECT_STATUS(me, 200);
    EXPECT_STATUS(renewed, 200);
    EXPECT_STATUS(found, 200);
    EXPECT_STATUS(forged, 404);
    // Without those lines in the file, the checks below could pass on an empty log.
    QVERIFY2(logged, "the access log lines did not appear");

    QVERIFY(log.contains(QRegularExpression(QStringLiteral("\\[ACCESS\\] POST /auth/login 200 \\d+ms"))));
    // MultilineOption makes ^ match at each line start, so only a line that begins with the
    // injected text fails; the same text inside a logged path does not.
    QVERIFY(!log.contains(QRegularExpression(QStringLiteral("^\\[ACCESS\\] GET /forged"),
                                             QRegularExpression::MultilineOption)));
    const QStringList secrets{kMemberPassword,
                              login.object().value(QStringLiteral("access_token")).toString(),
                              login.object().value(QStringLiteral("refresh_token")).toString(),
                              renewed.object().value(QStringLiteral("access_token")).toString(),
                              renewed.object().value(QStringLiteral("refresh_token")).toString(),
                              search};
    for (int i = 0; i < secrets.size(); ++i) {
        // An empty secret would be found in any log, so each must be non-empty for the check below
        // to mean anything.
        QVERIFY(!secrets[i].isEmpty());
        // Says which one by its place only.
        QVERIFY2(!log.contains(secrets[i]), qPrintable(QStringLiteral("secret #%1 is in the log").arg(i)));
    }
}

// ---------------------------------------------------------------- hostile input

void TestInventoryServer::hostile_requests_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("target"); // "{card}": a stored card's id
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("field"); // named in the 422 list; empty: a plain detail

    // Well-formed JSON nested 5000 levels deep in the name; the row expects 400 like the malformed
    // bodies.
    const QByteArray deep = "{\"name\": " + QByteArray(5000, '[') + QByteArray(5000, ']') + "}";
    const QString none;
    for (const QString &backend : {QStringLiteral("sqlite"), QStringLiteral("postgres")}) {
        const auto row = [&](const char *label, const char *method, const char *target, const QByteArray &body,
                             int status, const QString &field) {
            QTest::newRow(qPrintable(backend + QStringLiteral(": ") + QLatin1String(label)))
                << backend << QByteArray(method) << QString::fromUtf8(target) << body << status << field;
        };
        // Bodies that are no JSON object.
        row("truncated json", "POST", "/v1/cards", R"({"name": "Pikachu",)", 400, none);
        row("json list", "POST", "/v1/sets", "[1, 2]", 400, none);
        row("empty body", "POST", "/v1/sets", "", 400, none);
        // \xff\xfe is no valid UTF-8 sequence.
        row("not utf-8", "POST", "/v1/cards", "{\"name\": \"\xff\xfe\"}", 400, none);
        row("deep nesting", "POST", "/v1/cards", deep, 400, none);
        // Members of the wrong type or missing.
        row("name is a number", "POST", "/v1/cards", R"({"name": 5})", 422, QStringLiteral("name"));
        row("quantity in words", "PATCH", "/v1/cards/{card}/quantity", R"({"quantity": "three"})", 422,
            QStringLiteral("quantity"));
        // 2.5 is a number but not a whole one, so it is refused rather than rounded.
        row("fractional quantity", "PATCH", "/v1/cards/{card}/quantity", R"({"quantity": 2.5})", 422,
            QStringLiteral("quantity"));
        // 1e300 is a whole number in JSON but past any int, so it must not be cut down to a
        // quantity.
        row("quantity past int", "PATCH", "/v1/cards/{card}/quantity", R"({"quantity": 1e300})", 422,
            QStringLiteral("quantity"));
        row("price in words", "PATCH", "/v1/cards/{card}/price", R"({"current_value": "free"})", 422,
            QStringLiteral("current_value"));
        row("set without name", "POST", "/v1/sets", R"({"set_id": "x1"})", 422, QStringLiteral("set_name"));
        row("set id of a path", "POST", "/v1/sets", R"({"set_id": "stats", "set_name": "S"})", 422,
            QStringLiteral("set_id"));
        row("graded line not an object", "POST", "/v1/cards", R"({"name": "A", "psa_entries": [7]})", 422,
            QStringLiteral("psa_entries"));
        row("deal line quantity in words", "POST", "/v1/transactions/finalize",
            R"({"mode": "sell", "lines": [{"line_kind": "raw", "card_id": "x", "quantity": "two"}]})", 422,
            QStringLiteral("quantity"));
        row("bulk cards not a list", "POST", "/v1/cards/bulk", R"({"cards": {"id": "x"}})", 422, QStringLiteral("cards"));
        row("bulk row without id", "POST", "/v1/cards/bulk", R"({"cards": [{"name": "A"}]})", 422, QStringLiteral("id"));
        // Well-formed, but what the tables cannot hold.
        row("card in an unknown set", "POST", "/v1/cards", R"({"name": "A", "set_id": "no-such-set"})", 422,
            QStringLiteral("set_id"));
        // An edit sends the whole card, repeating the stored name, quantity and price, so only
        // set_id is wrong.
        row("edit into an unknown set", "PUT", "/v1/cards/{card}",
            R"({"name": "Target", "quantity": 2, "current_value": 1.5, "set_id": "no-such-set"})", 422,
            QStringLiteral("set_id"));
        row("bulk card in an unknown set", "POST", "/v1/cards/bulk",
            R"({"cards": [{"id": "u1", "name": "A", "set_id": "no-such-set"}]})", 422, QStringLiteral("set_id"));
        row("grade listed twice", "POST", "/v1/cards",
            R"({"name": "A", "psa_entries": [{"grade": 9, "quantity": 1}, {"grade": 9, "quantity": 2}]})", 422,
            QStringLiteral("grade"));
        // Variant names compare after trimming, so " Holo " counts as a second "Holo".
        row("variant listed twice", "POST", "/v1/cards", R"({"name": "A", "variants": [{"name": "Holo"}, {"name": " Holo "}]})",
            422, QStringLiteral("name"));
        row("variant listed twice in an edit", "PUT", "/v1/cards/{card}",
            R"({"name": "Target", "quantity": 2, "current_value": 1.5, "variants": [{"name": "Holo"}, {"name": "Holo"}]})",
            422, QStringLiteral("name"));
        row("held line of an unknown card", "POST", "/v1/held-sessions",
            R"({"name": "x", "mode": "sell", "items": [{"card_id": "no-such-card"}]})", 422, QStringLiteral("card_id"));
        // Bodies the program and the server read with one shared reader.
        row("quote of grade 11", "POST", "/v1/cards/{card}/price-quote", R"({"base": false, "psa_grades": [11]})",
            422, none);
        // An unknown card is 404 even though its body is valid.
        row("quote of an unknown card", "POST", "/v1/cards/no-such-card/price-quote", R"({"psa_grades": [0]})", 404,
            none);
        row("quote flag in words", "POST", "/v1/cards/{card}/price-quote", R"({"base": "yes"})", 422,
            QStringLiteral("base"));
        row("price line of no kind", "POST", "/v1/cards/{card}/apply-prices", R"({"lines": [{"line_kind": "foil"}]})",
            422, QStringLiteral("line_kind"));
        row("graded price without grade", "POST", "/v1/cards/{card}/apply-prices",
            R"({"psa": [{"current_price": 3}]})", 422, QStringLiteral("grade"));
        row("synced set without id", "POST", "/v1/sync/sets/apply", R"({"sets": [{"name": "x"}]})", 422,
            QStringLiteral("set_id"));
        // Month 13 is no date.
        row("synced set of no date", "POST", "/v1/sync/sets/apply",
            R"({"sets": [{"set_id": "x1", "release_date": "2024-13-01"}]})", 422, none);
        row("synced card price in words", "POST", "/v1/sync/cards/apply",
            R"({"cards": [{"id": "c", "set_id": "s", "initial_price": "2"}]})", 422, QStringLiteral("initial_price"));
        row("deal of no mode", "POST", "/v1/transactions/finalize", R"({"mode": "lend", "lines": []})", 422, none);
        // Query values out of their range.
        row("page size 0", "GET", "/v1/cards?page_size=0", QByteArray(), 422, none);
        row("negative page", "GET", "/v1/cards?page=-1", QByteArray(), 422, none);
        // An unknown sort value with SQL text in it is refused with 422 rather than used.
        row("unknown sort", "GET", "/v1/cards?sort=price%3B%20DROP%20TABLE%20cards", QByteArray(), 422, none);
        row("flag neither true nor false", "GET", "/v1/cards?show_mtg=maybe", QByteArray(), 422, none);
        // Paths that try to leave their place.
        row("encoded dot-dot card", "GET", "/v1/cards/..%2F..%2Fetc%2Fpasswd", QByteArray(), 404, none);
        row("encoded dot-dot set", "GET", "/v1/sets/..%2F..%2Fetc", QByteArray(), 404, none);
        row("plain dot-dot", "GET", "/v1/cards/../../etc/passwd", QByteArray(), 404, none);
        row("dot-dot held list", "GET", "/v1/held-sessions/..%2F1", QByteArray(), 404, none);
        // A NUL in a path is an unknown id, 404, while in a search value below it is a bad query,
        // 422.
        row("NUL in a card id", "GET", "/v1/cards/a%00b", QByteArray(), 404, none);
        row("NUL in a search", "GET", "/v1/cards?name=a%00b", QByteArray(), 422, none);
        // A NUL inside a JSON string is refused as a name with 422.
        row("NUL in a name", "POST", "/v1/cards", R"({"name": "a\u0000b"})", 422, QStringLiteral("name"));
        // Addresses and methods the server does not have.
        row("unknown path", "GET", "/v2/cards", QByteArray(), 404, none);
        row("unknown resource", "GET", "/v1/cardz", QByteArray(), 404, none);
        // A path the server knows, with a method it does not serve, is 405; an unknown path is
        // 404.
        row("DELETE on the set list", "DELETE", "/v1/sets", QByteArray(), 405, none);
        row("PUT on sign-in", "PUT", "/auth/login", R"({"email": "a@b.c"})", 405, none);
        row("PATCH on the card list", "PATCH", "/v1/cards", R"({"quantity": 1})", 405, none);
    }
}

void TestInventoryServer::hostile_requests()
{
    // A 64 KiB limit, well above every row's body, and shared so every row of a backend checks the
    // same single card.
    OPEN_SITE(.max_body_bytes = 64 * 1024, .shared = true);
    QFETCH(QByteArray, method);
    QFETCH(QString, target);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, field);

    // The first row of each backend makes the one target card; later rows find its id in seeded.
    if (m_site->seeded.isEmpty()) {
        const QString id = add_card({{"name", QStringLiteral("Target")}, {"quantity", 2}, {"current_value", 1.5}});
        QVERIFY(!id.isEmpty());
        m_site->seeded << id;
    }
    const QString card = m_site->seeded.first();
    // Percent-encoded into the target like any id.
    target.replace(QStringLiteral("{card}"), seg(card));

    const Answer a = m_site->client().send(method.constData(), target, body);
    EXPECT_STATUS(a, status);
    // Every refusal here, 404 and 405 included, comes as JSON.
    QVERIFY2(a.header("Content-Type").startsWith(QLatin1String("application/json")), qPrintable(a.header("Content-Type")));
    QVERIFY2(has_detail(a), a.body.constData());
    if (!field.isEmpty()) {
        QVERIFY2(a.detail().isArray(), a.body.constData());
        QVERIFY2(names_field(a, field), a.body.constData());
    }
    // Nothing of it was stored: the card as it was, no other card, no held list.
    const Answer stored = m_site->client().get(QStringLiteral("/v1/cards/") + seg(card));
    EXPECT_STATUS(stored, 200);
    // A change to the name, base count or any graded or variant line would change this text.
    QCOMPARE(stock_text(stored.object()), QStringLiteral("Target | qty=2 | total=2"));
    QCOMPARE(stored.object().value(QStringLiteral("current_value")).toDouble(), 1.5);
    // set_id is still null, so no row moved the card into a set.
    QCOMPARE(stored.object().value(QStringLiteral("set_id")), QJsonValue());
    // include_total=True asks for the count; exactly one card means no row made another.
    const Answer all = m_site->client().get(QStringLiteral("/v1/cards?include_total=True"));
    QCOMPARE(all.object().value(QStringLiteral("total")).toInteger(), 1);
    QCOMPARE(m_site->client().get(QStringLiteral("/v1/held-sessions")).array().size(), 0);
}

void TestInventoryServer::oversized_body_is_refused()
{
    // SQLite only, with the same 64 KiB limit as the hostile rows.
    open_site(QStringLiteral("sqlite"), SiteOptions{.max_body_bytes = 64 * 1024});
    if (QTest::currentTestFailed())
        return;
    // Each row is about 70 bytes of JSON, so 20000 rows pass a megabyte while 10 rows stay far
    // below 64 KiB.
    auto bulk = [](int from, int count) {
        QJsonArray cards;
        for (int i = from; i < from + count; ++i)
            cards.append(QJsonObject{{"id", QStringLiteral("filler-%1").arg(i)},
                                     {"name", QStringLiteral("Filler card number %1 of a long import").arg(i)}});
        return json_bytes(QJsonObject{{"cards", cards}});
    };
    const QByteArray big = bulk(0, 20000);
    // Far past the 64 KiB limit.
    QVERIFY(big.size() > 1024 * 1024);

    const Answer refused = m_site->client().send("POST", QStringLiteral("/v1/cards/bulk"), big);
    EXPECT_STATUS(refused, 413);
    QVERIFY(refused.header("Content-Type").startsWith(QLatin1String("application/json")));
    QVERIFY2(has_detail(refused), refused.body.constData());

    // The limit is the body's size, not the call: a small import goes through,
    // and nothing of the refused one was stored.
    const QByteArray small = bulk(20000, 10);
    QVERIFY(small.size() < 64 * 1024);
    const Answer accepted = m_site->client().send("POST", QStringLiteral("/v1/cards/bulk"), small);
    EXPECT_STATUS(accepted, 200);
    QCOMPARE(accepted.object().value(QStringLiteral("inserted")).toInt(), 10);
    const Answer all = m_site->client().get(QStringLiteral("/v1/cards?include_total=True"));
    EXPECT_STATUS(all, 200);
    // Ten and not 20010: the refused import stored nothing.
    QCOMPARE(all.object().value(QStringLiteral("total")).toInteger(), 10);
}

void TestInventoryServer::ids_with_slashes_travel_encoded()
{
    OPEN_SITE();
    const Client c = m_site->client();
    // A set id with a slash must be percent-encoded in every path that carries it.
    const QString set_id = QStringLiteral("promo/2024");
    EXPECT_STATUS(c.post(QStringLiteral("/v1/sets"), {{"set_id", set_id}, {"set_name", QStringLiteral("Promos 2024")}}),
                  201);
    const Answer bulk = c.post(QStringLiteral("/v1/cards/bulk"),
                               {{"cards", QJsonArray{QJsonObject{{"id", QStringLiteral("promo/2024/7")},
                                                                 {"name", QStringLiteral("Pikachu")},
                                                                 {"set_id", set_id},
                                                                 {"quantity", 2}},
                                                     QJsonObject{{"id", QStringLiteral("../secret")},
                                                                 {"name", QStringLiteral("Dots")},
                                                                 {"set_id", set_id}}}}});
    EXPECT_STATUS(bulk, 200);
    QCOMPARE(bulk.object().value(QStringLiteral("inserted")).toInt(), 2);

    const Answer set = c.get(QStringLiteral("/v1/sets/") + seg(set_id));
    EXPECT_STATUS(set, 200);
    QCOMPARE(set.object().value(QStringLiteral("set_id")).toString(), set_id);
    // The cards route hangs off the encoded set id; both imported cards come back.
    const Answer of_set = c.get(QStringLiteral("/v1/sets/") + seg(set_id) + QStringLiteral("/cards"));
    EXPECT_STATUS(of_set, 200);
    QCOMPARE(ids_of(of_set.array()), (QStringList{QStringLiteral("../secret"), QStringLiteral("promo/2024/7")}));

    // %2F is what seg produces for "/", so this is the card "promo/2024/7".
    const QString path = QStringLiteral("/v1/cards/promo%2F2024%2F7");
    const Answer card = c.get(path);
    EXPECT_STATUS(card, 200);
    QCOMPARE(card.object().value(QStringLiteral("id")).toString(), QStringLiteral("promo/2024/7"));
    // The quantity route follows the encoded id; 5 replaces the imported 2.
    const Answer changed = c.patch(path + QStringLiteral("/quantity"), {{"quantity", 5}});
    EXPECT_STATUS(changed, 200);
    QCOMPARE(changed.object().value(QStringLiteral("quantity")).toInt(), 5);
    // An id is only ever a key: dots in it are no directions.
    const Answer dots = c.get(QStringLiteral("/v1/cards/..%2Fsecret"));
    EXPECT_STATUS(dots, 200);
    QCOMPARE(dots.object().value(QStringLiteral("name")).toString(), QStringLiteral("Dots"));
    // Unencoded, the slashes are more segments: another address.
    EXPECT_STATUS(c.get(QStringLiteral("/v1/cards/promo/2024/7")), 404);

    // Deleted through the encoded path, then gone.
    EXPECT_STATUS(c.del(path), 204);
    EXPECT_STATUS(c.get(path), 404);
}

void TestInventoryServer::sql_text_is_plain_text()
{
    OPEN_SITE();
    const Client c = m_site->client();
    // Quotes, semicolons and comment marks that would end or change a statement written into SQL
    // as text.
    const QString evil = QStringLiteral("'; DROP TABLE cards; --");
    const QString evil_number = QStringLiteral("1' OR '1'='1");
    const QString id = add_card({{"name", evil}, {"card_number", evil_number}, {"quantity", 1}});
    QVERIFY(!id.isEmpty());
    // A second, ordinary card that a condition matching every row would also return.
    QVERIFY(!add_card({{"name", QStringLiteral("Pikachu")}, {"card_number", QStringLiteral("25")}}).isEmpty());

    const Answer stored = c.get(QStringLiteral("/v1/cards/") + seg(id));
    EXPECT_STATUS(stored, 200);
    QCOMPARE(stored.object().value(QStringLiteral("name")).toString(), evil);
    QCOMPARE(stored.object().value(QStringLiteral("card_number")).toString(), evil_number);

    // Returns the ids of the first page; a failed search warns and gives an empty list, which then
    // fails the comparison.
    auto search = [&](const char *key, const QString &term) {
        const Answer a = c.get(QStringLiteral("/v1/cards?") +
                               query({{QLatin1String(key), term}, {"include_total", QStringLiteral("True")}}));
        if (a.status != 200)
            qWarning("search failed: %s", describe(a).constData());
        return ids_of(a.object().value(QStringLiteral("items")).toArray());
    };
    // The SQL-looking texts are found as plain text: the one card, not both.
    QCOMPARE(search("name", evil), QStringList{id});
    QCOMPARE(search("number", evil_number), QStringList{id});
    // Conditions that would match everything if they were SQL.
    QCOMPARE(search("name", QStringLiteral("' OR '1'='1")), QStringList());
    QCOMPARE(search("set", QStringLiteral("x' OR 1=1 --")), QStringList());
    // The same text behind "?", the form card_list_matches_backend uses for a set code.
    QCOMPARE(search("set", QStringLiteral("?' OR 1=1 --")), QStringList());

    const QString evil_set = QStringLiteral("x'); DROP TABLE sets; --");
    EXPECT_STATUS(c.post(QStringLiteral("/v1/sets"), {{"set_id", evil_set}, {"set_name", evil}}), 201);
    const Answer set = c.get(QStringLiteral("/v1/sets/") + seg(evil_set));
    EXPECT_STATUS(set, 200);
    QCOMPARE(set.object().value(QStringLiteral("set_name")).toString(), evil);
    // An SQL-shaped address and password sign in as nobody.
    EXPECT_STATUS(c.post(QStringLiteral("/auth/login"), {{"email", QStringLiteral("' OR 1=1 --")}, {"password", evil}}),
                  401);

    // Every table is still there with what was stored.
    Database db(m_site->config.database_url);
    // Two cards, the one set with the SQL-looking id and only the member's account.
    QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM cards")).toInt(), 2);
    QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM sets")).toInt(), 1);
    QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM accounts")).toInt(), 1);
    db.commit();
}

// ---------------------------------------------------------------- endpoints

void TestInventoryServer::card_lifecycle()
{
    OPEN_SITE();
    const Client c = m_site->client();
    // The set must exist before a card can name it.
    EXPECT_STATUS(c.post(QStringLiteral("/v1/sets"), {{"set_id", "sv3"}, {"set_name", "Obsidian Flames"}}), 201);

    const Answer made = c.post(
        QStringLiteral("/v1/cards"),
        {{"name", "Charizard ex"},
         {"set_id", "sv3"},
         {"card_number", "125"},
         {"quantity", 4},
         {"current_value", 12.5},
         {"sticker_price", 15.0},
         {"psa_entries", QJsonArray{QJsonObject{{"grade", 10}, {"quantity", 1}, {"current_price", 300.0}, {"sticker_price", 350.0}}}},
         {"variants", QJsonArray{QJsonObject{{"name", "Reverse Holo"}, {"quantity", 2}, {"current_price", 3.0}, {"sticker_price", 4.0}}}}});
    EXPECT_STATUS(made, 201);
    const QString id = made.object().value(QStringLiteral("id")).toString();
    QVERIFY(!id.isEmpty());
    // total=7 is 4 base copies, 1 graded and 2 of the variant.
    const QString created =
        QStringLiteral("Charizard ex | qty=4 | PSA 10 x1 @300/350 | Reverse Holo x2 @3/4 | total=7");
    // The answer is the card as stored, lines included.
    QCOMPARE(stock_text(made.object()), created);
    const Answer read = c.get(QStringLiteral("/v1/cards/") + seg(id));
    EXPECT_STATUS(read, 200);
    QCOMPARE(stock_text(read.object()), created);
    QCOMPARE(read.object().value(QStringLiteral("set")).toObject().value(QStringLiteral("set_name")).toString(),
             QStringLiteral("Obsidian Flames"));
    QCOMPARE(read.object().value(QStringLiteral("current_value")).toDouble(), 12.5);

    // Setting 7 moves only the base count, so total_qty goes from 7 to 10.
    const Answer quantity = c.patch(QStringLiteral("/v1/cards/%1/quantity").arg(seg(id)), {{"quantity", 7}});
    EXPECT_STATUS(quantity, 200);
    QCOMPARE(quantity.object().value(QStringLiteral("id")).toString(), id);
    QCOMPARE(stock_text(quantity.object()),
             QStringLiteral("Charizard ex | qty=7 | PSA 10 x1 @300/350 | Reverse Holo x2 @3/4 | total=10"));
    // A negative quantity is refused.
    EXPECT_STATUS(c.patch(QStringLiteral("/v1/cards/%1/quantity").arg(seg(id)), {{"quantity", -1}}), 422);

    // The price route answers 204 with no body, so the new value is read back with a get.
    EXPECT_STATUS(c.patch(QStringLiteral("/v1/cards/%1/price").arg(seg(id)), {{"current_value", 20.25}}), 204);
    QCOMPARE(c.get(QStringLiteral("/v1/cards/") + seg(id)).object().value(QStringLiteral("current_value")).toDouble(),
             20.25);

    // The editor's whole card: grade 10 emptied, grade 9 new, one variant
    // changed and one added.
    const Answer put = c.put(
        QStringLiteral("/v1/cards/") + seg(id),
        {{"name", "Charizard ex (Tera)"},
         {"set_id", "sv3"},
         {"card_number", "125"},
         {"quantity", 7},
         {"current_value", 20.25},
         {"sticker_price", 15.0},
         {"psa_entries", QJsonArray{QJsonObject{{"grade", 10}, {"quantity", 0}, {"current_price", 0}, {"sticker_price", 0}},
                                    QJsonObject{{"grade", 9}, {"quantity", 2}, {"current_price", 150.0}, {"sticker_price", 175.0}}}},
         {"variants", QJsonArray{QJsonObject{{"name", "Reverse Holo"}, {"quantity", 1}, {"current_price", 3.0}, {"sticker_price", 4.0}},
                                 QJsonObject{{"name", "Stamped"}, {"quantity", 1}, {"current_price", 9.0}, {"sticker_price", 11.0}}}}});
    EXPECT_STATUS(put, 204);
    const Answer edited = c.get(QStringLiteral("/v1/cards/") + seg(id));
    QCOMPARE(stock_text(edited.object()),
             QStringLiteral("Charizard ex (Tera) | qty=7 | PSA 9 x2 @150/175 | Reverse Holo x1 @3/4 | "
                            "Stamped x1 @9/11 | total=11"));

    // A hold moves one base copy into "On Hold".
    // The answer is the card as it is now.
    const Answer held = c.send("POST", QStringLiteral("/v1/cards/%1/hold").arg(seg(id)));
    // Of 7 base copies one goes on hold: quantity 6, hold_qty 1 and total_qty still 11, so held
    // copies still count in the total.
    EXPECT_STATUS(held, 200);
    QCOMPARE(held.object().value(QStringLiteral("quantity")).toInt(), 6);
    QCOMPARE(held.object().value(QStringLiteral("hold_qty")).toInt(), 1);
    QCOMPARE(held.object().value(QStringLiteral("total_qty")).toInt(), 11);
    // A card with no base copy cannot be held: 409.
    const QString empty = add_card({{"name", "Sold out"}, {"quantity", 0}});
    const Answer no_copy = c.send("POST", QStringLiteral("/v1/cards/%1/hold").arg(seg(empty)));
    EXPECT_STATUS(no_copy, 409);
    QVERIFY(has_detail(no_copy));

    // Price changes with a note land in the raw line's history.
    const Answer priced = c.post(QStringLiteral("/v1/cards/%1/apply-prices").arg(seg(id)),
                                 {{"current_value", 22.0}, {"sticker_price", 25.0}, {"note", "weekly check"}});
    EXPECT_STATUS(priced, 200);
    QCOMPARE(priced.object().value(QStringLiteral("sticker_price")).toDouble(), 25.0);
    const Answer history = c.get(QStringLiteral("/v1/cards/%1/price-history").arg(seg(id)));
    EXPECT_STATUS(history, 200);
    // The hand count change (4 to 7) is recorded too.
    QCOMPARE(history.array().size(), 2);
    // The two rows are told apart by the note, whatever order the history comes in.
    QJsonObject row;
    QJsonObject count_row;
    for (const QJsonValue &v : history.array())
        (v[QStringLiteral("note")].toString() == QLatin1String("weekly check") ? row : count_row) = v.toObject();
    QCOMPARE(count_row.value(QStringLiteral("event_type")).toString(), QStringLiteral("buy"));
    // 4 to 7 is a change of +3, recorded as a buy.
    QCOMPARE(count_row.value(QStringLiteral("qty_delta")).toInt(), 3);
    QCOMPARE(row.value(QStringLiteral("line_kind")).toString(), QStringLiteral("raw"));
    QCOMPARE(row.value(QStringLiteral("unit_current_price")).toDouble(), 22.0);
    QCOMPARE(row.value(QStringLiteral("unit_sticker_price")).toDouble(), 25.0);
    QCOMPARE(row.value(QStringLiteral("note")).toString(), QStringLiteral("weekly check"));
    const Answer graded_history =
        c.get(QStringLiteral("/v1/cards/%1/price-history?line_kind=psa&psa_grade=9").arg(seg(id)));
    EXPECT_STATUS(graded_history, 200);
    // No graded price was changed, so the grade 9 history is empty.
    QCOMPARE(graded_history.array().size(), 0);
    // Grade 11 is out of range: 422.
    EXPECT_STATUS(c.get(QStringLiteral("/v1/cards/%1/price-history?line_kind=psa&psa_grade=11").arg(seg(id))), 422);

    EXPECT_STATUS(c.del(QStringLiteral("/v1/cards/") + seg(id)), 204);
    const Answer gone = c.get(QStringLiteral("/v1/cards/") + seg(id));
    EXPECT_STATUS(gone, 404);
    QVERIFY(has_detail(gone));
    // Deleting again is 404, as are later changes to the deleted card.
    EXPECT_STATUS(c.del(QStringLiteral("/v1/cards/") + seg(id)), 404);
    EXPECT_STATUS(c.patch(QStringLiteral("/v1/cards/%1/quantity").arg(seg(id)), {{"quantity", 1}}), 404);
    EXPECT_STATUS(c.put(QStringLiteral("/v1/cards/") + seg(id), {{"name", "Ghost"}}), 404);
}

void TestInventoryServer::card_list_matches_backend_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("set");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("hidden"); // a game switched off, by its query flag
    QTest::addColumn<QString>("sort");
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("page_size");
    // Only "True" makes the answer carry a total; "False" and not sent both leave it out.
    QTest::addColumn<QString>("include_total"); // empty: not sent

    const QString none;
    const QString price = QStringLiteral("price_desc");
    const QString alpha = QStringLiteral("alpha");
    const QString number = QStringLiteral("card_number");
    const QString all = QStringLiteral("all");
    const QString mine = QStringLiteral("mine");
    const QString yes = QStringLiteral("True");
    const QString no = QStringLiteral("False");
    for (const QString &backend : {QStringLiteral("sqlite"), QStringLiteral("postgres")}) {
        const auto row = [&](const char *label) -> QTestData & {
            return QTest::newRow(qPrintable(backend + QStringLiteral(": ") + QLatin1String(label))) << backend;
        };
        // Each row pairs a scope with at most one filter, a sort and a page; the SQLite and
        // PostgreSQL rows are the same.
        row("all by price") << all << none << none << none << none << price << 0 << 25 << yes;
        row("mine by price") << mine << none << none << none << none << price << 0 << 25 << yes;
        row("mine by name") << mine << none << none << none << none << alpha << 0 << 25 << none;
        row("all by number") << all << none << none << none << none << number << 0 << 25 << yes;
        // Mixed case: the row only shows cards if both server and backend match "Pikachu" whatever
        // its case.
        row("name search") << all << QStringLiteral("pIKa") << none << none << none << alpha << 0 << 25 << yes;
        row("set name search") << all << none << QStringLiteral("scarlet") << none << none << number << 0 << 25 << yes;
        row("set code search") << mine << none << QStringLiteral("?sv1") << none << none << alpha << 0 << 25 << yes;
        // Sent with include_total False, so the answer must carry no total.
        row("number search") << all << none << none << QStringLiteral("25") << none << price << 0 << 25 << no;
        row("pokemon en off") << all << none << none << none << QStringLiteral("show_pokemon_en") << alpha << 0 << 25
                              << yes;
        row("one piece off") << mine << none << none << none << QStringLiteral("show_one_piece") << price << 0 << 25
                             << yes;
        // With four to a page, page 1 holds the fifth to eighth card in name order.
        row("second page") << all << none << none << none << none << alpha << 1 << 4 << no;
        row("second page with total") << all << none << none << none << none << alpha << 1 << 4 << yes;
        // Page 2 of four by price: the row proves at least nine cards match.
        row("third page by price") << all << none << none << none << none << price << 2 << 4 << no;
    }
}

void TestInventoryServer::card_list_matches_backend()
{
    // Shared, so the catalogue is seeded once per backend for all its rows.
    OPEN_SITE(.shared = true);
    QFETCH(QString, scope);
    QFETCH(QString, name);
    QFETCH(QString, set);
    QFETCH(QString, number);
    QFETCH(QString, hidden);
    QFETCH(QString, sort);
    QFETCH(int, page);
    QFETCH(int, page_size);
    QFETCH(QString, include_total);

    if (m_site->seeded.isEmpty()) {
        // Written through the test's own backend session, not the API.
        seed_catalogue(m_site->store());
        // A failed QVERIFY inside seed_catalogue only returns from that function, so the failure
        // is checked again here.
        if (QTest::currentTestFailed())
            return;
        // Any entry marks the catalogue as stored for later rows.
        m_site->seeded << QStringLiteral("catalogue");
    }

    CardListFilter filter;
    // "mine" maps to in_stock_only; "all" leaves every card in.
    filter.in_stock_only = scope == QLatin1String("mine");
    filter.name_term = name;
    filter.set_term = set;
    filter.number_term = number;
    filter.sort_mode = sort;
    // The same settings as query values; include_total and the terms are added only when the row
    // has them.
    QList<QPair<QString, QString>> params{{"scope", scope},
                                          {"sort", sort},
                                          {"page", QString::number(page)},
                                          {"page_size", QString::number(page_size)}};
    if (!include_total.isEmpty())
        params.append({"include_total", include_total});
    if (!name.isEmpty())
        params.append({"name", name});
    if (!set.isEmpty())
        params.append({"set", set});
    if (!number.isEmpty())
        params.append({"number", number});
    if (!hidden.isEmpty()) {
        params.append({hidden, "False"});
        // Member pointers let the row name the flag: the query sends it False and the filter
        // clears the same member.
        const QHash<QString, bool CardListFilter::*> flags{{"show_one_piece", &CardListFilter::show_one_piece},
                                                          {"show_pokemon_en", &CardListFilter::show_pokemon_en},
                                                          {"show_pokemon_other", &CardListFilter::show_pokemon_other},
                                                          {"show_mtg", &CardListFilter::show_mtg},
                                                          {"show_riftbound", &CardListFilter::show_riftbound}};
        QVERIFY(flags.contains(hidden));
        filter.*flags.value(hidden) = false;
    }

    // What the program itself shows: count, then the page asked for.
    SqlInventoryBackend &direct = m_site->store();
    // Counted first, then the page loaded with that count, the way the program pages.
    CardPageRequest count_request;
    count_request.filter = filter;
    count_request.page_size = page_size;
    count_request.want_count = true;
    // -1 when no count came back, which then differs from any total the server reports.
    const qint64 total = direct.load_card_page(count_request).matching_count.value_or(-1);
    CardPageRequest page_request;
    page_request.filter = filter;
    page_request.page_index = page;
    page_request.page_size = page_size;
    page_request.known_count = total;
    const CardPage expected = direct.load_card_page(page_request);
    QStringList expected_ids;
    for (const Card &card : expected.cards)
        expected_ids << card.id;
    QVERIFY2(!expected_ids.isEmpty(), "a row that shows nothing proves little");
    // The backend answered with the very page asked for.
    QCOMPARE(expected.page_index, page);

    const Answer a = m_site->client().get(QStringLiteral("/v1/cards?") + query(params));
    EXPECT_STATUS(a, 200);
    const QJsonObject out = a.object();
    QCOMPARE(ids_of(out.value(QStringLiteral("items")).toArray()), expected_ids);
    QCOMPARE(out.value(QStringLiteral("page")).toInt(), page);
    // total is present exactly when include_total was True.
    QCOMPARE(out.contains(QStringLiteral("total")), include_total == QLatin1String("True"));
    if (include_total == QLatin1String("True"))
        QCOMPARE(out.value(QStringLiteral("total")).toInteger(), total);
}

void TestInventoryServer::held_lists()
{
    OPEN_SITE();
    const Client c = m_site->client();
    const QString gengar = add_card({{"name", "Gengar"}, {"card_number", "94"}, {"quantity", 2}});
    QVERIFY(!gengar.isEmpty());

    // One line for a stored card and one custom line with no card.
    const Answer first = c.post(QStringLiteral("/v1/held-sessions"),
                                {{"name", "Table 3"},
                                 {"mode", "sell"},
                                 {"note", "back at five"},
                                 {"items", QJsonArray{QJsonObject{{"card_id", gengar},
                                                                  {"card_name", "whatever the counter showed"},
                                                                  {"quantity", 2},
                                                                  {"base_price", 4.5},
                                                                  {"condition_label", "LP"},
                                                                  {"condition_multiplier", 0.85}},
                                                      QJsonObject{{"line_kind", "custom"},
                                                                  {"variant_name", "Binder"},
                                                                  {"quantity", 1},
                                                                  {"base_price", 10.0}}}}});
    EXPECT_STATUS(first, 201);
    // Held list ids are numbers greater than zero.
    const qint64 first_id = first.object().value(QStringLiteral("id")).toInteger();
    QVERIFY(first_id > 0);
    const Answer second = c.post(QStringLiteral("/v1/held-sessions"), {{"name", "Buy pile"}, {"mode", "buy"}});
    EXPECT_STATUS(second, 201);
    const qint64 second_id = second.object().value(QStringLiteral("id")).toInteger();

    const Answer read = c.get(QStringLiteral("/v1/held-sessions/%1").arg(first_id));
    EXPECT_STATUS(read, 200);
    const QJsonObject hold = read.object();
    QCOMPARE(hold.value(QStringLiteral("name")).toString(), QStringLiteral("Table 3"));
    QCOMPARE(hold.value(QStringLiteral("mode")).toString(), QStringLiteral("sell"));
    QCOMPARE(hold.value(QStringLiteral("note")).toString(), QStringLiteral("back at five"));
    const QJsonArray items = hold.value(QStringLiteral("items")).toArray();
    QCOMPARE(items.size(), 2);
    const QJsonObject line = items[0].toObject();
    // Name and number come from the stored card, not from the request.
    QCOMPARE(line.value(QStringLiteral("card_name")).toString(), QStringLiteral("Gengar"));
    QCOMPARE(line.value(QStringLiteral("card_number")).toString(), QStringLiteral("94"));
    QCOMPARE(line.value(QStringLiteral("quantity")).toInt(), 2);
    QCOMPARE(line.value(QStringLiteral("condition_label")).toString(), QStringLiteral("LP"));
    QCOMPARE(line.value(QStringLiteral("condition_multiplier")).toDouble(), 0.85);
    QCOMPARE(items[1].toObject().value(QStringLiteral("line_kind")).toString(), QStringLiteral("custom"));
    QCOMPARE(items[1].toObject().value(QStringLiteral("variant_name")).toString(), QStringLiteral("Binder"));

    const Answer list = c.get(QStringLiteral("/v1/held-sessions"));
    EXPECT_STATUS(list, 200);
    // Newest first: the second list comes before the first.
    QCOMPARE(ids_of(list.array()), (QStringList{QString::number(second_id), QString::number(first_id)}));
    // The list of held lists leaves out their items.
    QVERIFY(!list.array().first().toObject().contains(QStringLiteral("items")));

    EXPECT_STATUS(c.del(QStringLiteral("/v1/held-sessions/%1").arg(first_id)), 204);
    EXPECT_STATUS(c.get(QStringLiteral("/v1/held-sessions/%1").arg(first_id)), 404);
    EXPECT_STATUS(c.del(QStringLiteral("/v1/held-sessions/%1").arg(first_id)), 404);
    QCOMPARE(ids_of(c.get(QStringLiteral("/v1/held-sessions")).array()), QStringList{QString::number(second_id)});
    // A non-numeric id is 404, not 422, both for reading and deleting.
    EXPECT_STATUS(c.get(QStringLiteral("/v1/held-sessions/abc")), 404);
    EXPECT_STATUS(c.del(QStringLiteral("/v1/held-sessions/abc")), 404);
    const Answer nameless = c.post(QStringLiteral("/v1/held-sessions"), {{"mode", "sell"}});
    EXPECT_STATUS(nameless, 422);
    // A held list without a name is refused with 422 naming name.
    QVERIFY(names_field(nameless, QStringLiteral("name")));
}

void TestInventoryServer::card_on_a_held_list_is_not_deleted()
{
    OPEN_SITE();
    const Client c = m_site->client();
    const QString card = add_card({{"name", "Haunter"}, {"quantity", 1}});
    QVERIFY(!card.isEmpty());
    const Answer held = c.post(QStringLiteral("/v1/held-sessions"),
                               {{"name", "Later"}, {"mode", "sell"}, {"items", QJsonArray{QJsonObject{{"card_id", card}}}}});
    EXPECT_STATUS(held, 201);

    // Refused alike on both back ends, with a reason, and the card stays.
    const Answer refused = c.del(QStringLiteral("/v1/cards/") + seg(card));
    EXPECT_STATUS(refused, 409);
    // The detail says why: the card is on a held list.
    QVERIFY(refused.object().value(QStringLiteral("detail")).toString().contains(QLatin1String("held list")));
    EXPECT_STATUS(c.get(QStringLiteral("/v1/cards/") + seg(card)), 200);

    // Once the list is gone, the card can go.
    const qint64 held_id = held.object().value(QStringLiteral("id")).toInteger();
    // The list goes first; then the same delete that was refused succeeds.
    EXPECT_STATUS(c.del(QStringLiteral("/v1/held-sessions/%1").arg(held_id)), 204);
    EXPECT_STATUS(c.del(QStringLiteral("/v1/cards/") + seg(card)), 204);
}

void TestInventoryServer::finalize_moves_stock_whole_or_not_at_all()
{
    OPEN_SITE();
    const Client c = m_site->client();
    const QString a = add_card({{"name", "Alakazam"}, {"quantity", 5}, {"current_value", 3.0}});
    const QString b = add_card({{"name", "Bellsprout"}, {"quantity", 1}, {"current_value", 0.5}});
    QVERIFY(!a.isEmpty() && !b.isEmpty());
    // A line of one card at base price 2.0, used for both selling and buying.
    auto raw = [](const QString &card, int quantity) {
        return QJsonObject{{"line_kind", "raw"}, {"card_id", card}, {"quantity", quantity}, {"base_price", 2.0},
                           {"condition_label", "NM"}};
    };
    auto stock = [&](const QString &card) {
        // -1 when the card cannot be read, so a missing card never passes as stock.
        return c.get(QStringLiteral("/v1/cards/") + seg(card)).object().value(QStringLiteral("quantity")).toInt(-1);
    };
    // Counts only history rows of event_type sell.
    auto sells = [&](const QString &card) {
        int rows = 0;
        for (const QJsonValue &r : c.get(QStringLiteral("/v1/cards/%1/price-history").arg(seg(card))).array())
            rows += r[QStringLiteral("event_type")].toString() == QLatin1String("sell") ? 1 : 0;
        return rows;
    };

    // A fresh deal id, so sending the same deal again can be recognised.
    const QString deal_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject deal{{"mode", "sell"}, {"rate_label", "Retail"}, {"deal_id", deal_id},
                           {"lines", QJsonArray{raw(a, 2), raw(b, 1)}}};
    const Answer sold = c.post(QStringLiteral("/v1/transactions/finalize"), deal);
    EXPECT_STATUS(sold, 200);
    QCOMPARE(sold.object().value(QStringLiteral("lines")).toInt(), 2);
    QCOMPARE(sold.object().value(QStringLiteral("already_stored")).toBool(), false);
    // 5 - 2 = 3 and 1 - 1 = 0.
    QCOMPARE(stock(a), 3);
    QCOMPARE(stock(b), 0);
    const Answer history = c.get(QStringLiteral("/v1/cards/%1/price-history").arg(seg(a)));
    // Alakazam's only history row so far is this sale.
    QCOMPARE(history.array().size(), 1);
    QCOMPARE(history.array().first()[QStringLiteral("qty_delta")].toInt(), -2);

    // The same deal again (its answer was lost, say): not applied twice.
    const Answer again = c.post(QStringLiteral("/v1/transactions/finalize"), deal);
    EXPECT_STATUS(again, 200);
    QCOMPARE(again.object().value(QStringLiteral("already_stored")).toBool(), true);
    QCOMPARE(stock(a), 3);

    // One short line refuses the whole deal: the good line moves nothing either.
    const Answer short_deal = c.post(QStringLiteral("/v1/transactions/finalize"),
                                     {{"mode", "sell"}, {"lines", QJsonArray{raw(a, 1), raw(b, 1)}}});
    EXPECT_STATUS(short_deal, 409);
    QVERIFY(has_detail(short_deal));
    QCOMPARE(stock(a), 3);
    QCOMPARE(stock(b), 0);
    // Still the one sale of the first deal: the refused deal added no history.
    QCOMPARE(sells(a), 1);
    // 4 asked for, 3 left.
    const Answer too_many = c.post(QStringLiteral("/v1/transactions/finalize"),
                                   {{"mode", "sell"}, {"lines", QJsonArray{raw(a, 4)}}});
    EXPECT_STATUS(too_many, 409);
    QCOMPARE(stock(a), 3);

    // Buying brings stock back.
    EXPECT_STATUS(c.post(QStringLiteral("/v1/transactions/finalize"), {{"mode", "buy"}, {"lines", QJsonArray{raw(b, 4)}}}),
                  200);
    // Bellsprout was at 0, so 0 + 4.
    QCOMPARE(stock(b), 4);

    const Answer nothing = c.post(QStringLiteral("/v1/transactions/finalize"),
                                  {{"mode", "sell"}, {"lines", QJsonArray{raw(QStringLiteral("no-such-card"), 1)}}});
    // An unknown card is refused like a short line, 409, not 404.
    EXPECT_STATUS(nothing, 409);
    // An unknown mode or a quantity of 0 is invalid input, 422, and moves nothing.
    EXPECT_STATUS(c.post(QStringLiteral("/v1/transactions/finalize"), {{"mode", "steal"}, {"lines", QJsonArray{raw(a, 1)}}}),
                  422);
    EXPECT_STATUS(c.post(QStringLiteral("/v1/transactions/finalize"), {{"mode", "sell"}, {"lines", QJsonArray{raw(a, 0)}}}),
                  422);
    QCOMPARE(stock(a), 3);
}

void TestInventoryServer::sets_and_bulk_cards()
{
    OPEN_SITE();
    const Client c = m_site->client();
    const QJsonObject set{{"set_id", "sv9"},
                          {"set_name", "Journey Together"},
                          {"series", "Scarlet & Violet"},
                          {"release_date", "2025-03-28"},
                          {"total", 190}};
    const Answer made = c.post(QStringLiteral("/v1/sets"), set);
    EXPECT_STATUS(made, 201);
    QCOMPARE(made.object().value(QStringLiteral("set_id")).toString(), QStringLiteral("sv9"));
    // The same set id again conflicts: 409.
    const Answer twice = c.post(QStringLiteral("/v1/sets"), set);
    EXPECT_STATUS(twice, 409);
    QVERIFY(has_detail(twice));

    const Answer read = c.get(QStringLiteral("/v1/sets/sv9"));
    EXPECT_STATUS(read, 200);
    QCOMPARE(read.object().value(QStringLiteral("set_name")).toString(), QStringLiteral("Journey Together"));
    QCOMPARE(read.object().value(QStringLiteral("release_date")).toString(), QStringLiteral("2025-03-28"));
    QCOMPARE(read.object().value(QStringLiteral("total")).toInt(), 190);
    const Answer unknown = c.get(QStringLiteral("/v1/sets/sv99"));
    EXPECT_STATUS(unknown, 404);
    QVERIFY(has_detail(unknown));
    // A date in another format is refused, and the set is not stored.
    EXPECT_STATUS(c.post(QStringLiteral("/v1/sets"), {{"set_id", "sv10"}, {"set_name", "x"}, {"release_date", "28/03/2025"}}),
                  422);
    EXPECT_STATUS(c.get(QStringLiteral("/v1/sets/sv10")), 404);
    // The game filter returns sv9, the only set stored.
    QCOMPARE(ids_of(c.get(QStringLiteral("/v1/sets?game=pokemon")).array(), "set_id"), QStringList{"sv9"});

    // Rows without quantity or set are allowed; loose-1 belongs to no set.
    const Answer bulk = c.post(QStringLiteral("/v1/cards/bulk"),
                               {{"cards", QJsonArray{QJsonObject{{"id", "sv9-1"}, {"name", "Caterpie"}, {"set_id", "sv9"},
                                                                 {"card_number", "1"}, {"quantity", 3}},
                                                     QJsonObject{{"id", "sv9-2"}, {"name", "Metapod"}, {"set_id", "sv9"}},
                                                     QJsonObject{{"id", "loose-1"}, {"name", "No set yet"}}}}});
    EXPECT_STATUS(bulk, 200);
    QCOMPARE(bulk.object().value(QStringLiteral("inserted")).toInt(), 3);
    QCOMPARE(bulk.object().value(QStringLiteral("skipped_existing")).toArray(), QJsonArray());

    const Answer more = c.post(QStringLiteral("/v1/cards/bulk"),
                               {{"cards", QJsonArray{QJsonObject{{"id", "sv9-2"}, {"name", "Renamed"}, {"set_id", "sv9"}},
                                                     QJsonObject{{"id", "sv9-3"}, {"name", "Butterfree"}, {"set_id", "sv9"}}}}});
    EXPECT_STATUS(more, 200);
    QCOMPARE(more.object().value(QStringLiteral("inserted")).toInt(), 1);
    // sv9-2 exists already: reported as skipped, not updated.
    QCOMPARE(more.object().value(QStringLiteral("skipped_existing")).toArray(), QJsonArray{"sv9-2"});
    // A stored card is never overwritten by an import.
    QCOMPARE(c.get(QStringLiteral("/v1/cards/sv9-2")).object().value(QStringLiteral("name")).toString(),
             QStringLiteral("Metapod"));
    const Answer of_set = c.get(QStringLiteral("/v1/sets/sv9/cards"));
    EXPECT_STATUS(of_set, 200);
    // The set's cards in the order the server gives them.
    QCOMPARE(ids_of(of_set.array()), (QStringList{"sv9-3", "sv9-1", "sv9-2"}));

    // One bad row refuses the whole import.
    const Answer bad = c.post(QStringLiteral("/v1/cards/bulk"),
                              {{"cards", QJsonArray{QJsonObject{{"id", "sv9-4"}, {"name", "Weedle"}},
                                                    QJsonObject{{"name", "No id"}}}}});
    EXPECT_STATUS(bad, 422);
    QVERIFY(names_field(bad, QStringLiteral("id")));
    EXPECT_STATUS(c.get(QStringLiteral("/v1/cards/sv9-4")), 404);
}

// ---------------------------------------------------------------- concurrency

// ---------------------------------------------------------------- mail

void TestInventoryServer::mail_goes_only_where_the_shop_allows_data()
{
    QTest::addColumn<QString>("caller"); // member or guest
    QTest::addColumn<QString>("target"); // "{end}": ending the open session
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("recipient"); // where the mail arrives; empty: none is sent
    QTest::addColumn<QString>("detail");    // a field the 422 names, or words of the detail

    const QString summary = QStringLiteral("/v1/email/session-summary");
    const QString crash = QStringLiteral("/v1/email/crash-report");
    const QString member = QStringLiteral("member");
    const QString stranger = QStringLiteral("someone@elsewhere.test");
    // The setting a 403 detail must name when the recipient is not on the shop's list.
    const QString setting = QStringLiteral("TORVA_SERVER_MAIL_TO");
    // With an empty address the body has no "to" at all, as crash reports carry none.
    const auto mail = [](const QString &to, const QString &subject, const QString &body) {
        QJsonObject o{{"subject", subject}, {"body", body}};
        if (!to.isEmpty())
            o.insert(QStringLiteral("to"), to);
        return o;
    };
    // Matched against the shop's list regardless of case and surrounding spaces; delivered
    // trimmed, in the caller's casing.
    QTest::newRow("summary to the shop") << member << summary << mail(QStringLiteral(" Owner@Shop.test "), "Summary", "b")
                                         << 204 << QStringLiteral("Owner@Shop.test") << QString();
    QTest::newRow("summary to anyone else") << member << summary << mail(stranger, "Summary", "b") << 403 << QString()
                                            << setting;
    QTest::newRow("summary from a non-member") << "guest" << summary << mail(kShopAddress, "Summary", "b") << 403
                                               << QString() << QStringLiteral("not a member");
    // 301 characters is too long for a subject.
    QTest::newRow("subject too long") << member << summary << mail(kShopAddress, QString(301, QLatin1Char('s')), "b")
                                      << 422 << QString() << QStringLiteral("subject");
    // A line break in the subject would begin another mail header, so it is refused.
    QTest::newRow("subject of two lines") << member << summary
                                          << mail(kShopAddress, "Summary\r\nBcc: all@elsewhere.test", "b") << 422
                                          << QString() << QStringLiteral("subject");
    // Just over two million characters of body.
    QTest::newRow("body too long") << member << summary << mail(kShopAddress, "Summary", QString(2'000'001, 'b'))
                                   << 422 << QString() << QStringLiteral("body");
    QTest::newRow("crash report from a member") << member << crash << mail(QString(), "Crashed", "b") << 204
                                                << kCrashRecipient << QString();
    QTest::newRow("crash report from a non-member") << "guest" << crash << mail(QString(), "Crashed", "b") << 403
                                                    << QString() << QStringLiteral("not a member");
    QTest::newRow("crash report subject too long") << member << crash << mail(QString(), QString(301, 's'), "b")
                                                   << 422 << QString() << QStringLiteral("subject");
    // "{end}" is replaced by the open session's end path in the test.
    QTest::newRow("session end mailing anyone else")
        << member << "{end}" << QJsonObject{{"send_summary", true}, {"email_to", stranger}} << 403 << QString() << setting;
}

void TestInventoryServer::mail_goes_only_where_the_shop_allows()
{
    QFETCH(QString, caller);
    QFETCH(QString, target);
    QFETCH(QJsonObject, body);
    QFETCH(int, status);
    QFETCH(QString, recipient);
    QFETCH(QString, detail);
    const QString backend = QStringLiteral("sqlite");
    // SQLite only, one shared site with its own mail server and the shop's one address allowed.
    open_site(backend, SiteOptions{.guest = true, .shared = true, .smtp = true, .mail_to = {kShopAddress}});
    if (QTest::currentTestFailed())
        return;
    const Client c = m_site->as(caller == QLatin1String("member") ? m_site->member_token : m_site->guest_token);
    // The session id may be a number or text; toVariant().toString() gives text either way.
    const QString open_session =
        m_site->client().get(QStringLiteral("/v1/session/current")).object().value(QStringLiteral("id")).toVariant().toString();
    if (target == QLatin1String("{end}"))
        target = QStringLiteral("/v1/session/%1/end").arg(open_session);
    // Counted before the call, since the shared mail server keeps earlier rows' messages.
    const qsizetype mails = m_site->smtp->messages().size();

    const Answer a = c.post(target, body);
    EXPECT_STATUS(a, status);
    // For 422 the detail column is a field name; otherwise it is words the text detail must
    // contain.
    if (status == 422)
        QVERIFY2(names_field(a, detail), describe(a).constData());
    else if (!detail.isEmpty())
        QVERIFY2(a.detail().toString().contains(detail), describe(a).constData());

    const QList<QJsonObject> messages = m_site->smtp->messages();
    if (recipient.isEmpty()) {
        // Refused before anything went out, and the session is still open.
        QCOMPARE(messages.size(), mails);
        QCOMPARE(m_site->client().get(QStringLiteral("/v1/session/current")).object().value(QStringLiteral("id")).toVariant().toString(),
                 open_session);
    } else {
        QCOMPARE(messages.size(), mails + 1);
        // rcpt_tos lists every envelope recipient, so exactly that one got the mail.
        QCOMPARE(messages.last().value(QStringLiteral("rcpt_tos")).toArray(), QJsonArray{recipient});
    }
}

void TestInventoryServer::no_summary_without_the_shops_addresses()
{
    // mail_to is left empty.
    open_site(QStringLiteral("sqlite"), SiteOptions{.smtp = true});
    if (QTest::currentTestFailed())
        return;
    const Client c = m_site->client();
    const Answer mailed = c.post(QStringLiteral("/v1/email/session-summary"),
                                 {{"to", kShopAddress}, {"subject", "Summary"}, {"body", "b"}});
    EXPECT_STATUS(mailed, 403);
    QVERIFY2(mailed.detail().toString().contains(QLatin1String("TORVA_SERVER_MAIL_TO")), describe(mailed).constData());

    const QString session =
        c.get(QStringLiteral("/v1/session/current")).object().value(QStringLiteral("id")).toVariant().toString();
    const Answer ended = c.post(QStringLiteral("/v1/session/%1/end").arg(session),
                                {{"send_summary", true}, {"email_to", kShopAddress}});
    EXPECT_STATUS(ended, 403);
    QVERIFY2(ended.detail().toString().contains(QLatin1String("TORVA_SERVER_MAIL_TO")), describe(ended).constData());
    // The refused end left the same session open.
    QCOMPARE(c.get(QStringLiteral("/v1/session/current")).object().value(QStringLiteral("id")).toVariant().toString(),
             session);
    // Ending without a summary is still possible.
    EXPECT_STATUS(c.post(QStringLiteral("/v1/session/%1/end").arg(session), {{"send_summary", false}}), 200);
    // Nothing was ever sent.
    QCOMPARE(m_site->smtp->messages().size(), 0);
}

void TestInventoryServer::mail_is_limited_per_account()
{
    // Two summaries per hour for this account.
    open_site(QStringLiteral("sqlite"), SiteOptions{.smtp = true, .mail_to = {kShopAddress}, .mail_per_hour = 2});
    if (QTest::currentTestFailed())
        return;
    const Client c = m_site->client();
    const QJsonObject summary{{"to", kShopAddress}, {"subject", "Summary"}, {"body", "b"}};
    EXPECT_STATUS(c.post(QStringLiteral("/v1/email/session-summary"), summary), 204);
    EXPECT_STATUS(c.post(QStringLiteral("/v1/email/session-summary"), summary), 204);

    const Answer third = c.post(QStringLiteral("/v1/email/session-summary"), summary);
    EXPECT_STATUS(third, 429);
    QVERIFY2(third.detail().toString().startsWith(QLatin1String("Too many session summaries from this account")),
             describe(third).constData());
    bool ok = false;
    const int retry_after = third.header("Retry-After").toInt(&ok);
    // The first summary was just sent, so the wait is between 3500 and 3600 seconds.
    QVERIFY2(ok && retry_after > 3500 && retry_after <= 3600, qPrintable(third.header("Retry-After")));
    // Ending the session with a summary draws on the same allowance, before it ends anything.
    const QString session =
        c.get(QStringLiteral("/v1/session/current")).object().value(QStringLiteral("id")).toVariant().toString();
    EXPECT_STATUS(c.post(QStringLiteral("/v1/session/%1/end").arg(session),
                         {{"send_summary", true}, {"email_to", kShopAddress}}),
                  429);
    QCOMPARE(c.get(QStringLiteral("/v1/session/current")).object().value(QStringLiteral("id")).toVariant().toString(),
             session);
    // Crash reports have an allowance of their own.
    EXPECT_STATUS(c.post(QStringLiteral("/v1/email/crash-report"), {{"subject", "Crashed"}, {"body", "b"}}), 204);
    // Two summaries and the crash report; the refused third and the refused end sent nothing.
    QCOMPARE(m_site->smtp->messages().size(), 3);
}

// ---------------------------------------------------------------- pictures

void TestInventoryServer::deleted_card_takes_its_picture_along()
{
    OPEN_SITE();
    const Client c = m_site->client();
    // The folder where the server keeps pictures for this config.
    const QString images = card_images_dir(m_site->config);
    // A multipart upload under the field "file"; an empty string when the upload is not 200, which
    // then fails the checks.
    const auto upload = [&](const QString &card) {
        const Answer up = c.upload(QStringLiteral("/v1/cards/%1/image").arg(seg(card)), "file", png_bytes(), "p.png",
                                   "image/png");
        return up.status == 200 ? up.object().value(QStringLiteral("custom_image_url")).toString() : QString();
    };
    const QString card = add_card({{"name", "Gengar"}, {"quantity", 1}});
    const QString kept = add_card({{"name", "Haunter"}, {"quantity", 1}});
    QVERIFY(!card.isEmpty() && !kept.isEmpty());
    const QString url = upload(card);
    const QString kept_url = upload(kept);

    // A relative address, whatever Host the client claims.
    QVERIFY2(url.startsWith(QLatin1String("/images/")), qPrintable(url));
    // A raw request, so the Host header can be set to a foreign name.
    httplib::Client http("127.0.0.1", m_site->servers[0]->port());
    const Answer forged = torva::test::answer_of(http.Get(
        (QStringLiteral("/v1/cards/") + seg(card)).toStdString(),
        httplib::Headers{{"Host", "attacker.example"}, {"Authorization", "Bearer " + m_site->member_token.toStdString()}}));
    EXPECT_STATUS(forged, 200);
    QCOMPARE(forged.object().value(QStringLiteral("custom_image_url")).toString(), url);

    // Owner-only on disk, like the database.
    const QString file = QDir(images).filePath(QUrl(url).fileName());
    QCOMPARE(mode_of(images), 0700);
    QCOMPARE(mode_of(file), 0600);

    EXPECT_STATUS(c.del(QStringLiteral("/v1/cards/") + seg(card)), 204);
    // Pictures are fetched without a token; after the delete, 404.
    EXPECT_STATUS(m_site->as(QString()).get(url), 404);
    QVERIFY(!QFile::exists(file));
    {
        Database db(m_site->config.database_url);
        // No row is left in server_card_images for the card.
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM server_card_images WHERE card_id = ?"), {card}).toInt(), 0);
        db.commit();
    }

    // A refused delete keeps the picture.
    const Answer held = c.post(QStringLiteral("/v1/held-sessions"),
                               {{"name", "Later"}, {"mode", "sell"}, {"items", QJsonArray{QJsonObject{{"card_id", kept}}}}});
    EXPECT_STATUS(held, 201);
    // On a held list, so the delete is refused with 409.
    EXPECT_STATUS(c.del(QStringLiteral("/v1/cards/") + seg(kept)), 409);
    const Answer still = m_site->as(QString()).get(kept_url);
    EXPECT_STATUS(still, 200);
    // The kept card's picture is still served, byte for byte.
    QCOMPARE(still.body, png_bytes());
}

void TestInventoryServer::program_reads_relative_picture_addresses()
{
    open_site(QStringLiteral("sqlite"), SiteOptions{});
    if (QTest::currentTestFailed())
        return;
    const QString card = add_card({{"name", "Gastly"}, {"quantity", 2}});
    QVERIFY(!card.isEmpty());
    const Answer up = m_site->client().upload(QStringLiteral("/v1/cards/%1/image").arg(seg(card)), "file", png_bytes(),
                                              "gastly.png", "image/png");
    EXPECT_STATUS(up, 200);
    // The program should turn the relative address into an absolute one by putting the server's
    // base URL in front.
    const QString expected =
        m_site->servers[0]->base_url() + up.object().value(QStringLiteral("custom_image_url")).toString();

    // A counter in server mode, signed in like the program.
    QTemporaryDir home;
    // Base URL with a trailing slash; the sign-in is stored in a file inside a temporary home.
    auto api = std::make_shared<TorvaApiClient>(m_site->servers[0]->base_url() + QLatin1Char('/'),
                                                home.filePath(QStringLiteral("api_auth.json")));
    api->login(kMember, kMemberPassword);
    // The program's server-mode backend, over that API client.
    ServerInventoryBackend backend(api);
    const std::optional<Card> one = backend.get_card(card);
    QVERIFY(one);
    QCOMPARE(one->image_small_url.value_or(QString()), expected);
    // Both picture sizes point at the one uploaded file.
    QCOMPARE(one->image_large_url.value_or(QString()), expected);
    CardPageRequest request;
    request.filter.name_term = QStringLiteral("Gastly");
    const CardPage page = backend.load_card_page(request);
    QCOMPARE(page.cards.size(), 1);
    QCOMPARE(page.cards.first().image_small_url.value_or(QString()), expected);

    // And the picture loads from there.
    const auto picture = torva::HttpClient::shared().get(expected);
    QCOMPARE(picture.status, 200);
    QCOMPARE(picture.body, png_bytes());
}

void TestInventoryServer::two_servers_sell_one_stock()
{
    // PostgreSQL only: two servers share one database.
    TORVA_REQUIRE_BACKEND(QStringLiteral("postgres"), m_pg.ready());
    open_site(QStringLiteral("postgres"), SiteOptions{.servers = 2});
    if (QTest::currentTestFailed())
        return;

    // 6 cards of 4 copies, 24 in all, sold by 8 threads in deals of one or two lines of 1 or 2
    // copies.
    constexpr int kCards = 6;
    constexpr int kCopies = 4;
    constexpr int kThreads = 8;
    QStringList ids;
    for (int i = 0; i < kCards; ++i) {
        ids << add_card({{"name", QStringLiteral("Stock card %1").arg(i)}, {"quantity", kCopies}});
        QVERIFY(!ids.last().isEmpty());
    }

    // One per thread, so threads never write to a shared tally; summed after join.
    struct Tally {
        int ok = 0;
        int stored_again = 0;
        QHash<QString, int> sold;
        QList<QByteArray> unexpected;
    };
    std::vector<Tally> tallies(kThreads);
    // All false at first; set by any thread that sees a card at 0 after a refusal, so no thread
    // offers it again.
    std::array<std::atomic<bool>, kCards> sold_out{};
    std::atomic<bool> out_of_time{false};
    // One 20 s deadline for all threads.
    const QDeadlineTimer deadline(20000);
    const std::array<int, 2> ports{m_site->servers[0]->port(), m_site->servers[1]->port()};
    const QString token = m_site->member_token; // one account, signed in once
    QString log;
    {
        // The server log goes to a file: hundreds of lines, read once below.
        LogCapture capture;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Seeded from the thread number, so each thread draws the same numbers on every
                // run.
                std::mt19937 random(static_cast<unsigned>(7919 * (t + 1)));
                Tally &tally = tallies[static_cast<size_t>(t)];
                const std::array<Client, 2> servers{Client(ports[0], token), Client(ports[1], token)};
                for (int round = 0;; ++round) {
                    if (deadline.hasExpired()) {
                        out_of_time = true;
                        return;
                    }
                    std::vector<int> open;
                    for (int i = 0; i < kCards; ++i)
                        if (!sold_out[static_cast<size_t>(i)])
                            open.push_back(i);
                    // A thread ends once every card is marked sold out.
                    if (open.empty())
                        return;
                    std::shuffle(open.begin(), open.end(), random);
                    // Two lines only when two cards are open, and then half the time.
                    const size_t line_count = open.size() > 1 && random() % 2 ? 2 : 1;
                    QJsonArray lines;
                    QList<QPair<int, int>> wanted;
                    for (size_t l = 0; l < line_count; ++l) {
                        // 1 or 2 copies.
                        const int quantity = 1 + static_cast<int>(random() % 2);
                        lines.append(QJsonObject{{"line_kind", "raw"},
                                                 {"card_id", ids[open[l]]},
                                                 {"quantity", quantity},
                                                 {"base_price", 1.0}});
                        wanted.append({open[l], quantity});
                    }
                    // Every thread goes back and forth between the two servers.
                    const Client &to = servers[static_cast<size_t>((t + round) % 2)];
                    const Answer a = to.post(QStringLiteral("/v1/transactions/finalize"),
                                             {{"mode", "sell"},
                                              {"deal_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                              {"lines", lines}});
                    if (a.status == 200) {
                        ++tally.ok;
                        tally.stored_again += a.object().value(QStringLiteral("already_stored")).toBool() ? 1 : 0;
                        // Counted only from accepted answers.
                        for (const auto &[card, quantity] : wanted)
                            tally.sold[ids[card]] += quantity;
                    } else if (a.status == 409) {
                        // Refused: sold out, or fewer copies left than asked for.
                        for (const auto &[card, quantity] : wanted) {
                            // Each card of the refused deal is looked up; one at 0 is marked sold
                            // out, one with copies left stays open for a smaller sale.
                            const Answer now = to.get(QStringLiteral("/v1/cards/") + seg(ids[card]));
                            if (now.status != 200) {
                                // Any other status stops the thread; the message is checked after
                                // join.
                                tally.unexpected << "GET " + describe(now);
                                return;
                            }
                            if (now.object().value(QStringLiteral("quantity")).toInt() <= 0)
                                sold_out[static_cast<size_t>(card)] = true;
                        }
                    } else {
                        tally.unexpected << "finalize " + describe(a);
                        return;
                    }
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        // Read after every thread is joined.
        log = capture.text();
    }

    QVERIFY2(!out_of_time, "the stock was not sold out within 20 s");
    QHash<QString, int> sold;
    int ok = 0;
    for (const Tally &tally : tallies) {
        QVERIFY2(tally.unexpected.isEmpty(), tally.unexpected.value(0).constData());
        QCOMPARE(tally.stored_again, 0);
        ok += tally.ok;
        for (auto it = tally.sold.cbegin(); it != tally.sold.cend(); ++it)
            sold[it.key()] += it.value();
    }
    // A [SERVER] line marks a failed request.
    QVERIFY2(!log.contains(QLatin1String("[SERVER]")), "the server logged a failed request");

    // What the answers said left equals what left the database, card by card,
    // and each accepted deal (and no refused one) is recorded.
    Database db(m_site->config.database_url);
    QHash<QString, int> left;
    QSqlQuery q = db.exec(QStringLiteral("SELECT id, quantity FROM cards"));
    while (q.next()) {
        QVERIFY2(q.value(1).toInt() >= 0, qPrintable(q.value(0).toString()));
        // Copies gone from each card: 4 minus what is left.
        left.insert(q.value(0).toString(), kCopies - q.value(1).toInt());
    }
    QHash<QString, int> history;
    // Sold copies as the history recorded them; a sale's qty_delta is negative.
    q = db.exec(QStringLiteral("SELECT card_id, SUM(qty_delta) FROM card_price_history WHERE event_type = 'sell' "
                               "GROUP BY card_id"));
    while (q.next())
        history.insert(q.value(0).toString(), -q.value(1).toInt());
    // Compared with the accepted deals below: one row each, none for a refused deal.
    const int recorded = db.scalar(QStringLiteral("SELECT COUNT(*) FROM applied_deals")).toInt();
    db.commit();

    QCOMPARE(left.size(), kCards);
    for (const QString &id : std::as_const(ids)) {
        // Every card reached 0, and none went below it.
        QCOMPARE(left.value(id), kCopies); // every card sold out
        QCOMPARE(sold.value(id), left.value(id));
        QCOMPARE(history.value(id), left.value(id));
    }
    QCOMPARE(recorded, ok);
}

// Runs every private slot with a QCoreApplication, no GUI.
QTEST_GUILESS_MAIN(TestInventoryServer)
#include "test_inventory_server.moc"
