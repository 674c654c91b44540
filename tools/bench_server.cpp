// torva_bench_server: the inventory server over TLS against the same
// operations called on the backend directly, in one run; then the same
// pages while 1,000 idle and 8 slow connections hang on the server.
//   torva_bench_server [--dir DIR] [--cards N] [--requests R] [--db URL]
// The SQLite catalogue is built once in DIR (default /tmp/torva-bench-server)
// and reused; --db points at another database (PostgreSQL) instead.
#include "seeding.h"

#include "core/config.h"
#include "core/paths.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "server/accounts.h"
#include "server/inventory_server.h"
#include "services/sql_inventory_backend.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlQuery>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace torva;
using namespace torva::server;

namespace {

// Latencies in milliseconds and throughput in calls per second, as filled in by stats_of.
struct Stats {
    double p50 = 0, p99 = 0, per_second = 0;
};

// Sorts a copy of the latencies. p50 is the element at size / 2, with no averaging, and p99 the
// element at floor(size * 0.99), capped at the last one. With 400 calls, p50 is the 201st value
// and p99 the 397th; with 50 calls, p99 is the slowest. Throughput is calls over wall time, so 400
// calls in 2000 ms give 200 per second. An empty list gives all zeros.
Stats stats_of(std::vector<double> ms, double wall_ms)
{
    Stats s;
    if (ms.empty())
        return s;
    std::sort(ms.begin(), ms.end());
    s.p50 = ms[ms.size() / 2];
    s.p99 = ms[std::min(ms.size() - 1, static_cast<size_t>(ms.size() * 0.99))];
    s.per_second = wall_ms > 0 ? ms.size() * 1000.0 / wall_ms : 0;
    return s;
}

// Finds the flag anywhere in the list. A missing flag, or a flag at the end with no value, gives
// the fallback; values are not checked here.
QString arg_value(const QStringList &args, const QString &name, const QString &fallback)
{
    const qsizetype i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
}

bool make_certificate(const QString &dir)
{
    if (QFile::exists(dir + QStringLiteral("/cert.pem")))
        return true;
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                   QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                   QStringLiteral("-keyout"), dir + QStringLiteral("/key.pem"), QStringLiteral("-out"),
                   dir + QStringLiteral("/cert.pem")});
    // Fails if openssl has not finished within a minute or exits nonzero; main then exits with 1.
    return openssl.waitForFinished(60000) && openssl.exitCode() == 0;
}

// One keep-alive TLS connection that checks the server's certificate.
std::unique_ptr<httplib::SSLClient> client_for(int port, const std::string &ca, const std::string &token)
{
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    // Trusting only the generated certificate lets verification pass for this server alone.
    // Keep-alive reuses one TLS session for all of a client's calls, so handshakes are not part of
    // each call's time.
    c->set_ca_cert_path(ca.c_str());
    c->enable_server_certificate_verification(true);
    c->set_keep_alive(true);
    // Small requests go out at once instead of being held back by Nagle's algorithm, which would
    // add delay to each call.
    c->set_tcp_nodelay(true);
    c->set_read_timeout(60, 0);
    c->set_bearer_token_auth(token.c_str());
    return c;
}

// `client`: which of the concurrent clients calls; `i`: the call's number.
using Call = std::function<bool(httplib::SSLClient &, int client, int i)>;

// Runs `per_client` calls on each of `clients` connections at once.
std::pair<Stats, int> run_http(int clients, int per_client, int port, const std::string &ca, const std::string &token,
                               const Call &call)
{
    // Each client thread gets its own vector, so times are recorded without a lock; only the
    // failure count is shared, so it is atomic.
    std::vector<std::vector<double>> times(static_cast<size_t>(clients));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    QElapsedTimer wall;
    wall.start();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            auto client = client_for(port, ca, token);
            for (int i = 0; i < per_client; ++i) {
                QElapsedTimer t;
                t.start();
                // Call numbers run across all clients without overlap: with 50 calls each, client
                // 2 uses 100 to 149. Clients thus spread over different pages and alternate
                // between buy and sell.
                if (!call(*client, c, c * per_client + i))
                    ++failures;
                // Failed calls are timed too, so their durations count in the percentiles.
                times[static_cast<size_t>(c)].push_back(t.nsecsElapsed() / 1e6);
            }
        });
    for (std::thread &t : threads)
        t.join();
    const double wall_ms = wall.nsecsElapsed() / 1e6;
    std::vector<double> all;
    for (const auto &v : times)
        all.insert(all.end(), v.begin(), v.end());
    return {stats_of(all, wall_ms), failures.load()};
}

// Plain TCP connections to the server that send nothing (idle) or a TLS
// record a byte at a time (slow), for as long as the object lives.
class Loiterers {
public:
    // Connections that fail to open are dropped, so count() may be below idle + slow. Indices
    // below idle become idle connections and the rest become slow ones.
    Loiterers(int port, int idle, int slow)
    {
        for (int i = 0; i < idle + slow; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            (i < idle ? m_idle : m_slow).push_back(fd);
        }
        // A handshake record announced at 512 bytes, then sent 1 byte per 50 ms.
        for (int fd : m_slow)
            ::send(fd, "\x16\x03\x01\x02\x00", 5, MSG_NOSIGNAL);
        // Every 50 ms one byte goes to each slow socket, about 20 bytes a second, so the announced
        // 512-byte record takes some 25 seconds to complete. MSG_NOSIGNAL turns a closed peer into
        // a send error instead of a SIGPIPE that would end the process.
        m_trickler = std::thread([this] {
            while (!m_stop) {
                for (int fd : m_slow)
                    ::send(fd, "\x01", 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    // The trickler is stopped and joined before any socket is closed, so it never sends on a
    // closed descriptor or on one the system has handed out again.
    ~Loiterers()
    {
        m_stop = true;
        m_trickler.join();
        for (int fd : m_idle)
            ::close(fd);
        for (int fd : m_slow)
            ::close(fd);
    }
    int count() const { return static_cast<int>(m_idle.size() + m_slow.size()); }

private:
    std::vector<int> m_idle;
    std::vector<int> m_slow;
    // Atomic because the destructor sets it on one thread while the trickler reads it on another.
    std::atomic<bool> m_stop{false};
    std::thread m_trickler;
};

// Calls the backend one after another on this thread and returns the same statistics as run_http,
// so the two can be set side by side.
Stats run_direct(int count, const std::function<void(int)> &call)
{
    std::vector<double> times;
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < count; ++i) {
        QElapsedTimer t;
        t.start();
        call(i);
        times.push_back(t.nsecsElapsed() / 1e6);
    }
    return stats_of(times, wall.nsecsElapsed() / 1e6);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString dir = arg_value(args, QStringLiteral("--dir"), QStringLiteral("/tmp/torva-bench-server"));
    const int cards = arg_value(args, QStringLiteral("--cards"), QStringLiteral("100000")).toInt();
    const int requests = arg_value(args, QStringLiteral("--requests"), QStringLiteral("400")).toInt();
    QDir().mkpath(dir);
    init_paths(dir);
    set_config(Config{});
    const QString url =
        arg_value(args, QStringLiteral("--db"), QStringLiteral("sqlite:///") + dir + QStringLiteral("/inventory.db"));

    {
        // Seeds only when the database holds fewer cards than asked for, so a catalogue built by
        // an earlier launch is reused. A database given with --db is seeded the same way.
        Database db(url);
        init_db(db);
        const qint64 have = db.scalar(QStringLiteral("SELECT COUNT(*) FROM cards")).toLongLong();
        db.commit();
        if (have < cards) {
            std::printf("seeding %d cards...\n", cards);
            SeedOptions options;
            options.cards = cards;
            options.sets = 500;
            seed_inventory(db, options);
        }
        // Cards with stock to sell and buy back, so the stock stays level:
        // one all clients share, and one for each of eight clients.
        db.exec(QStringLiteral("UPDATE cards SET quantity = 5000 WHERE id IN "
                               "(SELECT id FROM cards ORDER BY id LIMIT 9)"));
        // Committed here, before the server and the direct backend open their own connections.
        db.commit();
    }
    if (!make_certificate(dir)) {
        std::fprintf(stderr, "openssl could not make a test certificate\n");
        return 1;
    }

    // The per-address limit set below leaves room for the 1,008 loitering connections plus the
    // eight measuring clients.
    ServerConfig config;
    config.data_dir = dir;
    config.database_url = url;
    // Every loitering connection comes from 127.0.0.1 here.
    config.transport.max_connections_per_address = 2000;
    const QString email = QStringLiteral("bench@torva-shop.example");
    const QString password = QStringLiteral("bench-password-1");
    {
        Database db(url);
        create_account_tables(db);
        AccountStore accounts(db, config);
        // An account is added only when the store has none. These credentials therefore exist only
        // if this launch or an earlier one created that account.
        if (accounts.list_accounts().isEmpty())
            accounts.add_account(email, password, true);
    }
    InventoryServer server(config, TlsFiles{dir + QStringLiteral("/cert.pem"), dir + QStringLiteral("/key.pem")});
    // Port 0 lets the system pick a free port; every client connects to the number returned here.
    const int port = server.bind(QStringLiteral("127.0.0.1"), 0);
    std::thread serving([&server] { server.serve(); });
    // Requests start only once the serving thread reports that it is running.
    while (!server.is_running())
        std::this_thread::yield();

    const std::string ca = (dir + QStringLiteral("/cert.pem")).toStdString();
    std::string token;
    {
        // A one-off connection just for sign-in. The token it returns is sent as a bearer token on
        // every measured connection.
        httplib::SSLClient c("127.0.0.1", port);
        c.set_ca_cert_path(ca.c_str());
        c.enable_server_certificate_verification(true);
        const QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
        const auto res = c.Post("/auth/login", QJsonDocument(body).toJson().toStdString(), "application/json");
        // On failure the server is stopped and its thread joined before returning, since
        // destroying a joinable std::thread would end the program.
        if (!res || res->status != 200) {
            std::fprintf(stderr, "sign-in failed\n");
            server.stop();
            serving.join();
            return 1;
        }
        token = QJsonDocument::fromJson(QByteArray::fromStdString(res->body))
                    .object()
                    .value(QStringLiteral("access_token"))
                    .toString()
                    .toStdString();
    }

    // A second backend on the same database, used for the direct figures and to find the stock
    // cards.
    SqlInventoryBackend direct(url);
    QStringList stock_cards;
    // Uses the same ORDER BY id LIMIT 9 as the UPDATE above, so these are exactly the nine cards
    // given 5000 in stock. Index 0 is shared, and 1 to 8 belong to one client each.
    for (QSqlQuery q = direct.database().exec(QStringLiteral("SELECT id FROM cards ORDER BY id LIMIT 9")); q.next();)
        stock_cards.append(q.value(0).toString());
    direct.database().rollback();
    const QString stock_card = stock_cards.value(0);
    // Page indexes wrap at this count. 100,000 cards give 500 pages, so pages of 200 cover the
    // catalogue, while pages of 25 reach only the first 12,500 rows of the sort.
    const int pages = std::max(1, cards / 200);

    const auto page_call = [&](int size) -> Call {
        return [size, pages](httplib::SSLClient &c, int, int i) {
            const std::string path = "/v1/cards?scope=all&sort=price_desc&page=" + std::to_string(i % pages) +
                                     "&page_size=" + std::to_string(size);
            const auto res = c.Get(path.c_str());
            return res && res->status == 200;
        };
    };
    const auto page_direct = [&](int size) {
        return [&direct, size, pages](int i) {
            CardPageRequest req;
            req.page_index = i % pages;
            req.page_size = size;
            // Set to the rows up to and including this page; page 3 with 25 per page gives 100.
            req.known_count = static_cast<qint64>(req.page_index + 1) * size;
            direct.load_card_page(req);
        };
    };
    const auto deal_body = [&](const QString &card, int i) {
        const QJsonObject line{{QStringLiteral("card_id"), card}, {QStringLiteral("line_kind"), QStringLiteral("raw")},
                               {QStringLiteral("quantity"), 1},           {QStringLiteral("base_price"), 1.0},
                               {QStringLiteral("condition_label"), QStringLiteral("NM")}};
        // The mode follows the parity of the call number: call 0 sells, call 1 buys, call 2 sells.
        return QJsonObject{{QStringLiteral("mode"), i % 2 ? QStringLiteral("buy") : QStringLiteral("sell")},
                           {QStringLiteral("rate_label"), QStringLiteral("Sell (100%)")},
                           {QStringLiteral("lines"), QJsonArray{line}}};
    };
    const auto post_deal = [&](httplib::SSLClient &c, const QString &card, int i) {
        const auto res = c.Post("/v1/transactions/finalize", QJsonDocument(deal_body(card, i)).toJson().toStdString(),
                                "application/json");
        return res && res->status == 200;
    };
    const Call deal_call = [&](httplib::SSLClient &c, int, int i) { return post_deal(c, stock_card, i); };
    const Call own_card_deal_call = [&](httplib::SSLClient &c, int client, int i) {
        // client % 8 + 1 maps clients 0 to 7 onto stock_cards 1 to 8; the single-client run uses
        // card 1.
        return post_deal(c, stock_cards.value(1 + client % 8), i);
    };
    const auto deal_direct = [&](int i) {
        DealRequest deal;
        deal.mode = i % 2 ? DealMode::Buy : DealMode::Sell;
        deal.rate_label = QStringLiteral("Sell (100%)");
        DealLineInput line;
        line.card_id = stock_card;
        line.quantity = 1;
        line.base_price = 1.0;
        line.condition_label = QStringLiteral("NM");
        deal.lines.append(line);
        direct.commit_deal(deal);
    };

    struct Case {
        const char *name;
        Call http;
        std::function<void(int)> direct;
        int count;
    };
    // With the default 400 requests, the cases make 400, 100, 200 and 200 calls. The eight-client
    // runs split that count, e.g. 50 calls each for 400.
    const std::vector<Case> cases = {{"list_cards, page of 25", page_call(25), page_direct(25), requests},
                                     {"list_cards, page of 200", page_call(200), page_direct(200), requests / 4},
                                     {"finalize_transaction", deal_call, deal_direct, requests / 2},
                                     {"finalize, own card each", own_card_deal_call, deal_direct, requests / 2}};

    std::printf("\n%-26s %10s %10s | %10s %10s %10s | %10s %10s %10s | %8s\n", "operation", "direct p50",
                "direct p99", "1 cl. p50", "1 cl. p99", "1 cl. /s", "8 cl. p50", "8 cl. p99", "8 cl. /s", "8 vs 1");
    int failures = 0;
    for (const Case &c : cases) {
        run_direct(std::max(5, c.count / 10), c.direct); // warm the caches
        const Stats d = run_direct(c.count, c.direct);
        // Direct, one-client and eight-client runs go in this order, so the HTTP runs also start
        // on warm caches.
        const auto [one, f1] = run_http(1, c.count, port, ca, token, c.http);
        const auto [eight, f8] = run_http(8, std::max(1, c.count / 8), port, ca, token, c.http);
        failures += f1 + f8;
        // The last column is eight-client throughput over one-client throughput: 1500 against 300
        // per second prints 5.00x.
        std::printf("%-26s %10.2f %10.2f | %10.2f %10.2f %10.0f | %10.2f %10.2f %10.0f | %7.2fx\n", c.name, d.p50, d.p99,
                    one.p50, one.p99, one.per_second, eight.p50, eight.p99, eight.per_second,
                    one.per_second > 0 ? eight.per_second / one.per_second : 0.0);
        // Only the first case gets the latency goal line. For example, 1.2 ms over HTTP against
        // 0.8 ms direct prints 1.50x.
        if (QLatin1String(c.name) == QLatin1String("list_cards, page of 25"))
            std::printf("%-26s HTTP p50 / direct p50: %.2fx (goal: within 2x)\n", "", d.p50 > 0 ? one.p50 / d.p50 : 0.0);
    }

    // Idle and slow connections must not take the workers from the others.
    {
        const Call page25 = page_call(25);
        // The quiet run comes before the loiterers exist and makes the same calls with the same
        // client count as the busy run, so only the loiterers differ.
        const auto [quiet, fq] = run_http(8, std::max(1, requests / 8), port, ca, token, page25);
        Loiterers loiterers(port, 1000, 8);
        // Waits until the server holds every connection that opened, so the busy run starts with
        // all of them in place. count() gives the number actually opened, not the 1,008 asked for.
        while (server.open_connections() < loiterers.count())
            std::this_thread::yield();
        // The loiterers stay open through this run and are closed when the block ends.
        const auto [busy, fb] = run_http(8, std::max(1, requests / 8), port, ca, token, page25);
        failures += fq + fb;
        std::printf("\n%-44s p50 %8.2f  p99 %8.2f\n", "list_cards (25), 8 clients, quiet", quiet.p50, quiet.p99);
        std::printf("%-44s p50 %8.2f  p99 %8.2f\n",
                    qPrintable(QStringLiteral("... beside %1 idle and slow connections").arg(loiterers.count())),
                    busy.p50, busy.p99);
        // For example, a busy p99 of 4 ms against a quiet p99 of 3 ms prints 1.33x.
        std::printf("%-44s %.2fx (goal: at most 2x)\n", "p99 beside them / quiet p99",
                    quiet.p99 > 0 ? busy.p99 / quiet.p99 : 0.0);
    }
    // Failures from every HTTP run add up here. Any failure makes the exit code 1, returned after
    // the server is stopped and its thread joined.
    if (failures)
        std::printf("\n%d requests failed\n", failures);
    server.stop();
    serving.join();
    return failures ? 1 : 0;
}
