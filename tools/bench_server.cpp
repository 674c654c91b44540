// torva_bench_server: the inventory server over TLS against the same
// operations called on the backend directly, in one run.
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

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace torva;
using namespace torva::server;

namespace {

struct Stats {
    double p50 = 0, p99 = 0, per_second = 0;
};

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
    return openssl.waitForFinished(60000) && openssl.exitCode() == 0;
}

// One keep-alive TLS connection that checks the server's certificate.
std::unique_ptr<httplib::SSLClient> client_for(int port, const std::string &ca, const std::string &token)
{
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    c->set_ca_cert_path(ca.c_str());
    c->enable_server_certificate_verification(true);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(60, 0);
    c->set_bearer_token_auth(token.c_str());
    return c;
}

using Call = std::function<bool(httplib::SSLClient &, int i)>;

// Runs `per_client` calls on each of `clients` connections at once.
std::pair<Stats, int> run_http(int clients, int per_client, int port, const std::string &ca, const std::string &token,
                               const Call &call)
{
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
                if (!call(*client, c * per_client + i))
                    ++failures;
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
        // A card with stock to sell and buy back, so the stock stays level.
        db.exec(QStringLiteral("UPDATE cards SET quantity = 1000000 WHERE id = (SELECT MIN(id) FROM cards)"));
        db.commit();
    }
    if (!make_certificate(dir)) {
        std::fprintf(stderr, "openssl could not make a test certificate\n");
        return 1;
    }

    ServerConfig config;
    config.data_dir = dir;
    config.database_url = url;
    const QString email = QStringLiteral("bench@torva-shop.example");
    const QString password = QStringLiteral("bench-password-1");
    {
        Database db(url);
        create_account_tables(db);
        AccountStore accounts(db, config);
        if (accounts.list_accounts().isEmpty())
            accounts.add_account(email, password, true);
    }
    InventoryServer server(config, TlsFiles{dir + QStringLiteral("/cert.pem"), dir + QStringLiteral("/key.pem")});
    const int port = server.bind(QStringLiteral("127.0.0.1"), 0);
    std::thread serving([&server] { server.serve(); });
    while (!server.is_running())
        std::this_thread::yield();

    const std::string ca = (dir + QStringLiteral("/cert.pem")).toStdString();
    std::string token;
    {
        httplib::SSLClient c("127.0.0.1", port);
        c.set_ca_cert_path(ca.c_str());
        c.enable_server_certificate_verification(true);
        const QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
        const auto res = c.Post("/auth/login", QJsonDocument(body).toJson().toStdString(), "application/json");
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

    SqlInventoryBackend direct(url);
    const QString stock_card =
        direct.database().scalar(QStringLiteral("SELECT MIN(id) FROM cards")).toString();
    direct.database().rollback();
    const int pages = std::max(1, cards / 200);

    const auto page_call = [&](int size) -> Call {
        return [size, pages](httplib::SSLClient &c, int i) {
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
            req.known_count = static_cast<qint64>(req.page_index + 1) * size;
            direct.load_card_page(req);
        };
    };
    const auto deal_body = [&](int i) {
        const QJsonObject line{{QStringLiteral("card_id"), stock_card}, {QStringLiteral("line_kind"), QStringLiteral("raw")},
                               {QStringLiteral("quantity"), 1},           {QStringLiteral("base_price"), 1.0},
                               {QStringLiteral("condition_label"), QStringLiteral("NM")}};
        return QJsonObject{{QStringLiteral("mode"), i % 2 ? QStringLiteral("buy") : QStringLiteral("sell")},
                           {QStringLiteral("rate_label"), QStringLiteral("Sell (100%)")},
                           {QStringLiteral("lines"), QJsonArray{line}}};
    };
    const Call deal_call = [&](httplib::SSLClient &c, int i) {
        const auto res = c.Post("/v1/transactions/finalize", QJsonDocument(deal_body(i)).toJson().toStdString(),
                                "application/json");
        return res && res->status == 200;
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
    const std::vector<Case> cases = {{"list_cards, page of 25", page_call(25), page_direct(25), requests},
                                     {"list_cards, page of 200", page_call(200), page_direct(200), requests / 4},
                                     {"finalize_transaction", deal_call, deal_direct, requests / 2}};

    std::printf("\n%-26s %10s %10s | %10s %10s %10s | %10s %10s %10s | %8s\n", "operation", "direct p50",
                "direct p99", "1 cl. p50", "1 cl. p99", "1 cl. /s", "8 cl. p50", "8 cl. p99", "8 cl. /s", "8 vs 1");
    int failures = 0;
    for (const Case &c : cases) {
        run_direct(std::max(5, c.count / 10), c.direct); // warm the caches
        const Stats d = run_direct(c.count, c.direct);
        const auto [one, f1] = run_http(1, c.count, port, ca, token, c.http);
        const auto [eight, f8] = run_http(8, std::max(1, c.count / 8), port, ca, token, c.http);
        failures += f1 + f8;
        std::printf("%-26s %10.2f %10.2f | %10.2f %10.2f %10.0f | %10.2f %10.2f %10.0f | %7.2fx\n", c.name, d.p50, d.p99,
                    one.p50, one.p99, one.per_second, eight.p50, eight.p99, eight.per_second,
                    one.per_second > 0 ? eight.per_second / one.per_second : 0.0);
        if (QLatin1String(c.name) == QLatin1String("list_cards, page of 25"))
            std::printf("%-26s HTTP p50 / direct p50: %.2fx (goal: within 2x)\n", "", d.p50 > 0 ? one.p50 / d.p50 : 0.0);
    }
    if (failures)
        std::printf("\n%d requests failed\n", failures);
    server.stop();
    serving.join();
    return failures ? 1 : 0;
}
