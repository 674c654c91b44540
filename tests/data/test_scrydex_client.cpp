/*
 * Tests the catalogue client and the caching service built on it against FakeCatalogue, a local
 * server that logs each request and can play scripted answers before serving its lists. Every
 * client gets a Sleeper from Waits, so retry back-offs are recorded in seconds instead of slept.
 * The tests cover the settings taken from the program Config, the request headers, paging, retry
 * and back-off, error text that never contains the API key, a time-out counted in seconds, a
 * one-hour expansion cache that survives failed refreshes and does not block readers, and the
 * choice of an expansion's display name.
 */
#include "data/net/scrydex_client.h"

#include "core/config.h"
#include "support/fake_catalogue.h"

#include <QElapsedTimer>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace torva;
using torva::test::FakeCatalogue;
using torva::test::ScriptedAnswer;

// Lets ScriptedAnswer, and lists of it, be QTest column types.
Q_DECLARE_METATYPE(torva::test::ScriptedAnswer)

namespace {

// A recognisable key; the tests require that no error message ever contains it.
const QString kKey = QStringLiteral("sk-live-7f3a9c1e-KEY");
const QString kTeam = QStringLiteral("torva-test");
// A Retry-After given in the HTTP-date form instead of a number of seconds.
const QByteArray kDateRetryAfter = "Wed, 21 Oct 2015 07:28:00 GMT";

// A port on 127.0.0.1 that is bound but not listening, so a connect is refused.
class ClosedPort {
public:
    ClosedPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        auto *raw = reinterpret_cast<sockaddr *>(&addr);
        socklen_t len = sizeof(addr);
        if (::bind(m_fd, raw, sizeof(addr)) == 0 && ::getsockname(m_fd, raw, &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~ClosedPort() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Fills only key, team and base URL, so timeout and max_retries keep their defaults unless a test
// sets them.
ScrydexConfig config_at(const QString &base_url, const QString &key = kKey)
{
    ScrydexConfig c;
    c.api_key = key;
    c.team_id = kTeam;
    c.base_url = base_url;
    return c;
}

// Collects the waits the client asks for instead of sleeping through them.
struct Waits {
    QList<int> seconds;
    // The lambda captures this, so a Waits must outlive every client given its sleeper.
    ScrydexClient::Sleeper sleeper()
    {
        return [this](int s) { seconds.append(s); };
    }
};

// Returns the ScrydexError text, or an empty string when the call succeeds. Other exception types
// are not caught and pass through.
QString error_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const ScrydexError &e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

ScriptedAnswer status(int code) { return ScriptedAnswer::status_code(code); }
ScriptedAnswer rate_limited(const QByteArray &retry_after = {}) { return ScriptedAnswer::rate_limited(retry_after); }

} // namespace

class TestScrydexClient : public QObject {
    Q_OBJECT

private slots:
    void config_from_program_config_data();
    void config_from_program_config();
    void headers_data();
    void headers();
    void paging_data();
    void paging();
    void paging_query_params();
    void page_without_data_is_empty_data();
    void page_without_data_is_empty();
    void retries_data();
    void retries();
    void unreachable_catalogue_is_retried();
    void timeout_is_in_seconds();

    void service_caches_for_an_hour_data();
    void service_caches_for_an_hour();
    void service_failed_fetch_keeps_cache();
    void service_refresh_does_not_block_readers();
    void display_name_data();
    void display_name();
};

// An absent scrydex_api_key must become an empty api_key, not an error.
void TestScrydexClient::config_from_program_config_data()
{
    QTest::addColumn<std::optional<QString>>("key");
    QTest::addColumn<QString>("expected_key");
    QTest::newRow("key set") << std::optional<QString>(kKey) << kKey;
    QTest::newRow("key absent") << std::optional<QString>() << QString();
}

void TestScrydexClient::config_from_program_config()
{
    QFETCH(std::optional<QString>, key);
    QFETCH(QString, expected_key);

    Config config;
    config.scrydex_base_url = QStringLiteral("https://catalogue.example/pokemon/v1");
    config.scrydex_onepiece_base_url = QStringLiteral("https://catalogue.example/onepiece/v1");
    config.scrydex_api_key = key;
    config.scrydex_team_id = kTeam;

    const ScrydexConfig pokemon = ScrydexConfig::pokemon(config);
    const ScrydexConfig one_piece = ScrydexConfig::one_piece(config);
    QCOMPARE(pokemon.base_url, config.scrydex_base_url);
    QCOMPARE(one_piece.base_url, config.scrydex_onepiece_base_url);
    // Both games' configs share key, team and the defaults: a 60 s time-out and 5 attempts.
    for (const ScrydexConfig &c : {pokemon, one_piece}) {
        QCOMPARE(c.api_key, expected_key);
        QCOMPARE(c.team_id, kTeam);
        QCOMPARE(c.timeout, 60);
        QCOMPARE(c.max_retries, 5);
    }
}

void TestScrydexClient::headers_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("with key") << kKey;
    QTest::newRow("without key") << QString();
}

void TestScrydexClient::headers()
{
    QFETCH(QString, key);

    FakeCatalogue catalogue;
    QVERIFY(catalogue.start());
    Waits waits;
    const ScrydexClient client(config_at(catalogue.base_url(), key), nullptr, waits.sleeper());

    // The path given is relative; the request arrives under the base URL's path, /pokemon/v1.
    client._get(QStringLiteral("/expansions"));

    QCOMPARE(catalogue.request_count(), 1);
    const FakeCatalogue::Request req = catalogue.requests().first();
    QCOMPARE(req.path, QStringLiteral("/pokemon/v1/expansions"));
    // With no key, the X-Api-Key header is left out entirely rather than sent empty.
    if (key.isEmpty())
        QVERIFY(!req.header("X-Api-Key").has_value());
    else
        QCOMPARE(req.header("X-Api-Key"), std::optional<QByteArray>(key.toUtf8()));
    QCOMPARE(req.header("X-Team-ID"), std::optional<QByteArray>(kTeam.toUtf8()));
    QCOMPARE(req.header("Accept"), std::optional<QByteArray>("application/json"));
}

// Pages hold 100 items and paging stops after a page shorter than that, so calls = count / 100 +
// 1. For example, 250 gives pages of 100, 100 and 50, making 3 calls. 100 needs a second, empty
// page, making 2. 0 needs one empty page.
void TestScrydexClient::paging_data()
{
    QTest::addColumn<bool>("cards");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("calls");
    QTest::newRow("no expansions") << false << 0 << 1;
    QTest::newRow("99 expansions") << false << 99 << 1;
    QTest::newRow("100 expansions") << false << 100 << 2;
    QTest::newRow("250 expansions") << false << 250 << 3;
    QTest::newRow("100 cards") << true << 100 << 2;
    QTest::newRow("250 cards") << true << 250 << 3;
}

void TestScrydexClient::paging()
{
    QFETCH(bool, cards);
    QFETCH(int, count);
    QFETCH(int, calls);

    FakeCatalogue catalogue;
    QVERIFY(catalogue.start());
    const QJsonArray served = FakeCatalogue::numbered(cards ? QStringLiteral("sv1-") : QStringLiteral("sv"), count);
    // The other list is filled too, so a wrong path would show.
    catalogue.set_expansions(cards ? FakeCatalogue::numbered(QStringLiteral("x"), 3) : served);
    catalogue.set_cards(QStringLiteral("sv1"), cards ? served : FakeCatalogue::numbered(QStringLiteral("y"), 3));
    Waits waits;
    const ScrydexClient client(config_at(catalogue.base_url()), nullptr, waits.sleeper());

    const QJsonArray got = cards ? client.get_expansion_cards(QStringLiteral("sv1")) : client.get_expansions();

    QCOMPARE(got, served);
    const QString path = cards ? QStringLiteral("/pokemon/v1/expansions/sv1/cards")
                               : QStringLiteral("/pokemon/v1/expansions");
    QCOMPARE(catalogue.request_count(path), calls);
    QCOMPARE(catalogue.request_count(), calls);
    const QList<FakeCatalogue::Request> requests = catalogue.requests();
    // Pages are requested in order from 1, each with a page_size of 100.
    for (int i = 0; i < requests.size(); ++i) {
        QCOMPARE(requests[i].param(QStringLiteral("page")), std::optional<QString>(QString::number(i + 1)));
        QCOMPARE(requests[i].param(QStringLiteral("page_size")), std::optional<QString>(QStringLiteral("100")));
    }
    // A successful listing never asks to wait.
    QVERIFY(waits.seconds.isEmpty());
}

void TestScrydexClient::paging_query_params()
{
    FakeCatalogue catalogue;
    QVERIFY(catalogue.start());
    catalogue.set_expansions(FakeCatalogue::numbered(QStringLiteral("sv"), 60));
    Waits waits;
    const ScrydexClient client(config_at(catalogue.base_url()), nullptr, waits.sleeper());
    // The select value is the fields constant used for expansions.
    const QString select = QString::fromLatin1(scrydex_fields::POKEMON_SETS);

    // 60 items at a page size of 50 take 2 requests, 50 items then 10. Each request has exactly 4
    // parameters, and q is left out when not given.
    QCOMPARE(client.get_expansions(std::nullopt, select, QStringLiteral("release_date"), 50).size(), 60);

    QList<FakeCatalogue::Request> requests = catalogue.requests();
    QCOMPARE(requests.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const FakeCatalogue::Request &r = requests[i];
        QCOMPARE(r.param(QStringLiteral("page")), std::optional<QString>(QString::number(i + 1)));
        QCOMPARE(r.param(QStringLiteral("page_size")), std::optional<QString>(QStringLiteral("50")));
        QCOMPARE(r.param(QStringLiteral("select")), std::optional<QString>(select));
        QCOMPARE(r.param(QStringLiteral("orderBy")), std::optional<QString>(QStringLiteral("release_date")));
        QVERIFY(!r.param(QStringLiteral("q")).has_value());
        QCOMPARE(r.query.size(), 4);
    }

    catalogue.clear_requests();
    // A card search sends q, and leaves out select and orderBy when they are not given; 0 cards
    // take a single request.
    client.get_expansion_cards(QStringLiteral("sv3pt5"), QStringLiteral("name:Pikachu"));
    requests = catalogue.requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].path, QStringLiteral("/pokemon/v1/expansions/sv3pt5/cards"));
    QCOMPARE(requests[0].param(QStringLiteral("q")), std::optional<QString>(QStringLiteral("name:Pikachu")));
    QVERIFY(!requests[0].param(QStringLiteral("select")).has_value());
    QVERIFY(!requests[0].param(QStringLiteral("orderBy")).has_value());
}

// A 200 answer whose data is missing or null counts as an empty list; it is not retried and not an
// error.
void TestScrydexClient::page_without_data_is_empty_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("no data") << QByteArray(R"({"page":1})");
    QTest::newRow("null data") << QByteArray(R"({"data":null})");
}

void TestScrydexClient::page_without_data_is_empty()
{
    QFETCH(QByteArray, body);

    FakeCatalogue catalogue;
    QVERIFY(catalogue.start());
    catalogue.set_expansions(FakeCatalogue::numbered(QStringLiteral("sv"), 5));
    ScriptedAnswer answer = status(200);
    answer.body = body;
    catalogue.script_answers({answer});
    Waits waits;
    const ScrydexClient client(config_at(catalogue.base_url()), nullptr, waits.sleeper());

    QCOMPARE(client.get_expansions(), QJsonArray());
    QCOMPARE(catalogue.request_count(), 1);
}

// Scripted answers are played first, and the list is served after them, so a row that recovers
// makes one more call than it has answers. Back-off waits run 1, 1, 2, 3, 5 by attempt, and each
// failed attempt records one wait. A numeric Retry-After replaces the back-off, with 0 raised to
// 1, while the date form falls back to the back-off for that attempt; the third-attempt row
// therefore waits 1, 1, 2. Once attempts run out, the message reports the last failure other than
// a 429, or the generic text when every answer was 429.
void TestScrydexClient::retries_data()
{
    QTest::addColumn<QList<ScriptedAnswer>>("answers");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QList<int>>("waits");
    QTest::addColumn<int>("calls");
    QTest::addColumn<QString>("error"); // empty: the list comes back

    const QString failed = QStringLiteral("Scrydex request failed");
    const QString answered_500 = QStringLiteral("Scrydex answered 500 for /expansions");
    const QString not_json = QStringLiteral("The card catalogue sent an answer that is not JSON (/expansions)");

    QTest::newRow("429 Retry-After 30, then served")
        << QList<ScriptedAnswer>{rate_limited("30")} << 5 << QList<int>{30} << 2 << QString();
    QTest::newRow("429 Retry-After 0 still waits a second")
        << QList<ScriptedAnswer>{rate_limited("0")} << 5 << QList<int>{1} << 2 << QString();
    QTest::newRow("429 Retry-After as a date waits the back-off")
        << QList<ScriptedAnswer>{rate_limited(kDateRetryAfter)} << 5 << QList<int>{1} << 2 << QString();
    QTest::newRow("429 date form on the third attempt")
        << QList<ScriptedAnswer>{rate_limited(), rate_limited(), rate_limited(kDateRetryAfter)} << 5
        << QList<int>{1, 1, 2} << 4 << QString();
    QTest::newRow("429 without Retry-After")
        << QList<ScriptedAnswer>{rate_limited()} << 5 << QList<int>{1} << 2 << QString();
    QTest::newRow("503, then 429 Retry-After 7")
        << QList<ScriptedAnswer>{status(503), rate_limited("7")} << 5 << QList<int>{1, 7} << 3 << QString();
    QTest::newRow("404 is retried") << QList<ScriptedAnswer>{status(404)} << 5 << QList<int>{1} << 2 << QString();
    QTest::newRow("not JSON is retried")
        << QList<ScriptedAnswer>{ScriptedAnswer::not_json()} << 5 << QList<int>{1} << 2 << QString();

    QTest::newRow("five 429s") << QList<ScriptedAnswer>(5, rate_limited()) << 5 << QList<int>{1, 1, 2, 3, 5} << 5
                               << failed;
    QTest::newRow("500, then four 429s")
        << QList<ScriptedAnswer>{status(500), rate_limited(), rate_limited(), rate_limited(), rate_limited()} << 5
        << QList<int>{1, 1, 2, 3, 5} << 5 << answered_500;
    QTest::newRow("not JSON, then 404 last")
        << QList<ScriptedAnswer>{ScriptedAnswer::not_json(), status(500), status(500), status(500), status(404)}
        << 5 << QList<int>{1, 1, 2, 3, 5} << 5 << QStringLiteral("Scrydex answered 404 for /expansions");
    QTest::newRow("five answers that are not JSON") << QList<ScriptedAnswer>(5, ScriptedAnswer::not_json()) << 5
                                                    << QList<int>{1, 1, 2, 3, 5} << 5 << not_json;
    ScriptedAnswer echo = status(500);
    echo.body = "invalid key " + kKey.toUtf8();
    QTest::newRow("five 500s that echo the key")
        << QList<ScriptedAnswer>(5, echo) << 5 << QList<int>{1, 1, 2, 3, 5} << 5 << answered_500;
    // max_retries is the total number of attempts, so only 2 of the 3 scripted answers are used.
    QTest::newRow("two attempts in all")
        << QList<ScriptedAnswer>(3, status(500)) << 2 << QList<int>{1, 1} << 2 << answered_500;
}

void TestScrydexClient::retries()
{
    QFETCH(QList<ScriptedAnswer>, answers);
    QFETCH(int, attempts);
    QFETCH(QList<int>, waits);
    QFETCH(int, calls);
    QFETCH(QString, error);

    FakeCatalogue catalogue;
    QVERIFY(catalogue.start());
    const QJsonArray served = FakeCatalogue::numbered(QStringLiteral("sv"), 3);
    catalogue.set_expansions(served);
    catalogue.script_answers(answers);
    Waits recorded;
    ScrydexConfig config = config_at(catalogue.base_url());
    config.max_retries = attempts;
    const ScrydexClient client(config, nullptr, recorded.sleeper());

    QJsonArray got;
    const QString message = error_of([&] { got = client.get_expansions(); });

    QCOMPARE(message, error);
    // Holds even when the server's answer body echoes the key.
    QVERIFY2(!message.contains(kKey), qPrintable(message));
    if (error.isEmpty())
        QCOMPARE(got, served);
    QCOMPARE(recorded.seconds, waits);
    QCOMPARE(catalogue.request_count(), calls);
}

// A refused connect is retried like an error answer, using all five back-off waits, and the
// message adds the connect error after a fixed prefix.
void TestScrydexClient::unreachable_catalogue_is_retried()
{
    ClosedPort closed;
    QVERIFY(closed.port() > 0);
    Waits waits;
    const ScrydexClient client(config_at(QStringLiteral("http://127.0.0.1:%1/pokemon/v1").arg(closed.port())),
                               nullptr, waits.sleeper());

    const QString message = error_of([&] { client.get_expansions(); });

    QVERIFY2(message.startsWith(QLatin1String("Could not reach the card catalogue: ")), qPrintable(message));
    QVERIFY2(message.size() > QLatin1String("Could not reach the card catalogue: ").size(), qPrintable(message));
    QVERIFY2(!message.contains(kKey), qPrintable(message));
    QCOMPARE(waits.seconds, (QList<int>{1, 1, 2, 3, 5}));
}

void TestScrydexClient::timeout_is_in_seconds()
{
    FakeCatalogue catalogue;
    QVERIFY(catalogue.start());
    // hold stops the catalogue from answering, so the single attempt can only end by time-out.
    catalogue.hold();
    Waits waits;
    ScrydexConfig config = config_at(catalogue.base_url());
    config.timeout = 1;
    config.max_retries = 1;
    const ScrydexClient client(config, nullptr, waits.sleeper());

    QElapsedTimer timer;
    timer.start();
    const QString message = error_of([&] { client.get_expansions(); });
    const qint64 elapsed = timer.elapsed();
    catalogue.release();

    QVERIFY2(message.startsWith(QLatin1String("Could not reach the card catalogue: ")), qPrintable(message));
    // At least 0.9 s and under 8 s: timeout = 1 is one second, not one millisecond and not the 60
    // s default.
    QVERIFY2(elapsed >= 900 && elapsed < 8000, qPrintable(QString::number(elapsed)));
    // Even the single attempt records a wait of 1 after failing.
    QCOMPARE(waits.seconds, QList<int>{1});
}

// The cached list is still served at exactly 3600 s and is fetched again at 3601 s; force fetches
// again at any age.
void TestScrydexClient::service_caches_for_an_hour_data()
{
    QTest::addColumn<double>("later");
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("fetches_again");
    QTest::newRow("at once") << 0.0 << false << false;
    QTest::newRow("after exactly an hour") << 3600.0 << false << false;
    QTest::newRow("after an hour and a second") << 3601.0 << false << true;
    QTest::newRow("forced at once") << 0.0 << true << true;
    QTest::newRow("forced after a minute") << 60.0 << true << true;
}

void TestScrydexClient::service_caches_for_an_hour()
{
    QFETCH(double, later);
    QFETCH(bool, force);
    QFETCH(bool, fetches_again);

    FakeCatalogue catalogue;
    QVERIFY(catalogue.start());
    const QJsonArray first = FakeCatalogue::numbered(QStringLiteral("sv"), 3);
    const QJsonArray second = FakeCatalogue::numbered(QStringLiteral("sv"), 4);
    catalogue.set_expansions(first);
    Waits waits;
    const ScrydexClient client(config_at(catalogue.base_url()), nullptr, waits.sleeper());
    double now = 1'700'000'000.0;
    // The clock lambda reads now by reference, so adding to now moves the service's time.
    ScrydexService service(client, [&] { return now; });

    QCOMPARE(service.get_all_expansions_cached(), first);
    const FakeCatalogue::Request req = catalogue.requests().first();
    // The service lists expansions with the expansion select fields, ordered by release_date, 100
    // per page.
    QCOMPARE(req.param(QStringLiteral("select")), std::optional<QString>(scrydex_fields::POKEMON_SETS));
    QCOMPARE(req.param(QStringLiteral("orderBy")), std::optional<QString>(QStringLiteral("release_date")));
    QCOMPARE(req.param(QStringLiteral("page_size")), std::optional<QString>(QStringLiteral("100")));

    catalogue.set_expansions(second);
    now += later;
    QCOMPARE(service.get_all_expansions_cached(force), fetches_again ? second : first);
    QCOMPARE(catalogue.request_count(), fetches_again ? 2 : 1);
}

void TestScrydexClient::service_failed_fetch_keeps_cache()
{
    FakeCatalogue catalogue;
    QVERIFY(catalogue.start());
    const QJsonArray first = FakeCatalogue::numbered(QStringLiteral("sv"), 3);
    const QJsonArray second = FakeCatalogue::numbered(QStringLiteral("sv"), 4);
    catalogue.set_expansions(first);
    Waits waits;
    const ScrydexClient client(config_at(catalogue.base_url()), nullptr, waits.sleeper());
    double now = 1'700'000'000.0;
    ScrydexService service(client, [&] { return now; });

    // Before anything is cached a failure has nothing to fall back on.
    catalogue.script_answers(QList<ScriptedAnswer>(5, status(502)));
    QCOMPARE(error_of([&] { service.get_all_expansions_cached(); }),
             QStringLiteral("Scrydex answered 502 for /expansions"));
    QCOMPARE(service.get_all_expansions_cached(), first);

    catalogue.set_expansions(second);
    catalogue.script_answers(QList<ScriptedAnswer>(5, status(500)));
    // The forced refresh fails 600 s after the cached fetch. The cache keeps its original time, so
    // 600 + 3001 = 3601 s later it is stale and is fetched again.
    now += 600;
    QCOMPARE(error_of([&] { service.get_all_expansions_cached(true); }),
             QStringLiteral("Scrydex answered 500 for /expansions"));
    const int calls = catalogue.request_count();

    // The failed refresh neither dropped the list nor restarted its hour.
    QCOMPARE(service.get_all_expansions_cached(), first);
    QCOMPARE(catalogue.request_count(), calls);
    now += 3001;
    QCOMPARE(service.get_all_expansions_cached(), second);
    QCOMPARE(catalogue.request_count(), calls + 1);
}

void TestScrydexClient::service_refresh_does_not_block_readers()
{
    FakeCatalogue catalogue;
    QVERIFY(catalogue.start());
    const QJsonArray first = FakeCatalogue::numbered(QStringLiteral("sv"), 3);
    catalogue.set_expansions(first);
    Waits waits;
    const ScrydexClient client(config_at(catalogue.base_url()), nullptr, waits.sleeper());
    // The clock never moves, so only the forced call refetches.
    ScrydexService service(client, [] { return 1'700'000'000.0; });
    QCOMPARE(service.get_all_expansions_cached(), first);

    catalogue.set_expansions(FakeCatalogue::numbered(QStringLiteral("sv"), 4));
    catalogue.hold();
    std::atomic<bool> refreshed = false;
    std::thread refresh([&] {
        try {
            service.get_all_expansions_cached(true);
        } catch (...) {
        }
        refreshed = true;
    });
    // Waits until the refresh's request has reached the held catalogue.
    QTRY_COMPARE(catalogue.request_count(), 2);

    // The refresh is stuck at the catalogue; the cached list is still served.
    QCOMPARE(service.get_all_expansions_cached(), first);
    QVERIFY(!refreshed);

    catalogue.release();
    refresh.join();
    // After the release the refresh finishes and the new list of 4 is served.
    QCOMPARE(service.get_all_expansions_cached().size(), 4);
}

void TestScrydexClient::display_name_data()
{
    QTest::addColumn<QJsonObject>("exp");
    QTest::addColumn<QString>("name");

    // Builds an expansion whose own name has surrounding spaces and whose English translation name
    // is the given value.
    const auto translated = [](const QJsonValue &english) {
        return QJsonObject{{QStringLiteral("name"), QStringLiteral(" Karmesin & Purpur ")},
                           {QStringLiteral("translation"),
                            QJsonObject{{QStringLiteral("en"), QJsonObject{{QStringLiteral("name"), english}}}}}};
    };
    // A non-blank text English name wins, trimmed. An empty, blank or non-text one falls back to
    // the trimmed own name, as does a translation in another language only. With no name at all
    // the result is an empty string.
    QTest::newRow("English translation") << translated(QStringLiteral(" Scarlet & Violet "))
                                         << QStringLiteral("Scarlet & Violet");
    QTest::newRow("empty translation") << translated(QString()) << QStringLiteral("Karmesin & Purpur");
    QTest::newRow("blank translation") << translated(QStringLiteral("   ")) << QStringLiteral("Karmesin & Purpur");
    QTest::newRow("translation not text") << translated(QJsonValue(7)) << QStringLiteral("Karmesin & Purpur");
    const QJsonObject japanese{{QStringLiteral("ja"), QJsonObject{{QStringLiteral("name"), QStringLiteral("x")}}}};
    QTest::newRow("other language only")
        << QJsonObject{{QStringLiteral("name"), QStringLiteral("Base")}, {QStringLiteral("translation"), japanese}}
        << QStringLiteral("Base");
    QTest::newRow("no translation") << QJsonObject{{QStringLiteral("name"), QStringLiteral("Jungle ")}}
                                    << QStringLiteral("Jungle");
    QTest::newRow("nothing") << QJsonObject() << QString();
}

void TestScrydexClient::display_name()
{
    QFETCH(QJsonObject, exp);
    QFETCH(QString, name);
    QCOMPARE(ScrydexService::expansion_display_name(exp), name);
}

QTEST_GUILESS_MAIN(TestScrydexClient)
#include "test_scrydex_client.moc"
