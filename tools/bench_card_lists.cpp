// torva_bench_lists: times the card lists on a large SQLite catalogue.
//   torva_bench_lists [--dir DIR] [--cards N] [--sets M] [--runs R]
// The database is built once in DIR (default /tmp/torva-bench) and reused.
#include "seeding.h"
#include "support/window_parts.h"

#include "core/paths.h"
#include "data/db/card_list_query.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "services/background.h"
#include "ui/main_window.h"
#include "ui/widgets/card_tile_view.h"
#include "data/net/torva_api_client.h"
#include "server/accounts.h"
#include "server/inventory_server.h"
#include "services/server_inventory_backend.h"
#include "ui/flows/server_call_runner.h"
#include "data/db/sqlite_functions.h"
#include "services/sql_inventory_backend.h"
#include "ui/pages/card_list_pages.h"
#include "ui/pages/sets_page.h"
#include "ui/widgets/image_utils.h"
#include "data/db/card_repository.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTabWidget>
#include <algorithm>
#include <cstdio>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QThreadPool>
#include <QTimer>
#include <httplib.h>
#include <sqlite3.h>
#include <thread>

using namespace torva;

namespace {

// One set as large as the largest the shop keeps, opened whole on the Cards tab.
constexpr char kLargeSet[] = "bench-large";
constexpr int kLargeSetCards = 2000;

// Boxes are never shown: the benchmark only loads lists.
class SilentPrompter : public QtPrompter {
public:
    bool question(QWidget *, const QString &, const QString &) override { return true; }
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The window returns to its event loop between user actions; so does the
// benchmark, outside the timed part, so queued work does not pile up.
void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

template <typename Fn>
double time_ms(Fn &&fn)
{
    settle();
    QElapsedTimer t;
    t.start();
    fn();
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Runs one statement through the bare SQLite library and steps every row.
void run_raw(sqlite3 *db, const SqlStatement &st)
{
    sqlite3_stmt *stmt = nullptr;
    const QByteArray sql = st.sql.toUtf8();
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "prepare failed: %s\n", sqlite3_errmsg(db));
        return;
    }
    int i = 1;
    for (const QVariant &v : st.binds) {
        if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong)
            sqlite3_bind_int64(stmt, i, v.toLongLong());
        else {
            const QByteArray text = v.toString().toUtf8();
            sqlite3_bind_text(stmt, i, text.constData(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        ++i;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c)
            (void)sqlite3_column_text(stmt, c);
    }
    sqlite3_finalize(stmt);
}

// 200 tiles whose picture server answers after a second each: the page must
// show at once with placeholders, and the window must keep breathing.
void bench_slow_thumbnails(const QString &root)
{
    QByteArray png;
    {
        QImage img(60, 84, QImage::Format_RGB32);
        img.fill(Qt::darkCyan);
        QBuffer buf(&png);
        buf.open(QIODevice::WriteOnly);
        img.save(&buf, "PNG");
    }
    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.Get(R"(/img/(\d+)\.png)", [&png](const httplib::Request &, httplib::Response &res) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        res.set_content(png.toStdString(), "image/png");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::yield();

    const QString dir = root + QStringLiteral("/thumbs");
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    init_paths(dir);
    const QString url = QStringLiteral("sqlite:///") + dir + QStringLiteral("/thumbs.db");
    {
        Database db(url);
        init_db(db);
        for (int i = 0; i < 200; ++i) {
            Card c;
            c.id = QStringLiteral("slow-%1").arg(i);
            c.name = QStringLiteral("Slow picture %1").arg(i);
            c.set_id = QStringLiteral("slow");
            c.card_number = QString::number(i + 1);
            c.quantity = 1;
            c.image_small_url = QStringLiteral("http://127.0.0.1:%1/img/%2.png").arg(port).arg(i);
            insert_card(db, c);
        }
        db.commit();
    }
    MainWindow window(std::make_unique<SqlInventoryBackend>(url), std::make_shared<SilentPrompter>());
    window.showNormal();
    window.resize(1600, 1000);
    settle();
    window.card_lists().page_size = 200;
    window.card_lists().my_list().current_page = 0;
    QElapsedTimer clock;
    clock.start();
    window.card_lists().load_my_cards();
    // The first paint asks for the pictures of the tiles in view.
    ui::my_cards_list(window)->doItemsLayout();
    (void)ui::my_cards_list(window)->viewport()->grab();
    const double shown_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    const CardTileDelegate *delegate = ui::my_cards_list(window)->tile_delegate();
    const int asked = delegate->pending_thumbnails();
    // Measure how late a 10 ms timer runs while the pictures come in.
    qint64 last = clock.elapsed();
    qint64 worst_gap = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worst_gap = std::max(worst_gap, now - last);
        last = now;
    });
    ticker.start(10);
    while ((delegate->pending_thumbnails() > 0 || active_thumbnail_loaders() > 0) && clock.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ticker.stop();
    std::printf("\n200 tiles, pictures 1 s each (pool of %d threads):\n", QThreadPool::globalInstance()->maxThreadCount());
    std::printf("  page painted in %.1f ms with placeholders, %d pictures asked for by the tiles in view\n",
                shown_ms, asked);
    std::printf("  all pictures in after %.1f s; longest event-loop gap meanwhile %lld ms\n",
                static_cast<double>(clock.elapsed()) / 1000.0, static_cast<long long>(worst_gap));
    server.stop();
    listener.join();
}

} // namespace

// The same window in server mode, against the inventory server on the same
// file, in the same run: a whole page load (count, page, tiles) each way.
void bench_server_mode(MainWindow &db_window, const QString &dir, const QString &url, int runs)
{
    server::ServerConfig config;
    config.data_dir = dir + QStringLiteral("/server");
    config.database_url = url;
    server::InventoryServer inventory_server(config);
    const int port = inventory_server.bind(QStringLiteral("127.0.0.1"), 0);
    std::thread serving([&] { inventory_server.serve(); });
    while (!inventory_server.is_running())
        std::this_thread::yield();
    const QString email = QStringLiteral("bench@shop.test");
    const QString password = QStringLiteral("bench-pass-1");
    {
        Database db(url);
        server::AccountStore accounts(db, config);
        try {
            accounts.add_account(email, password, true);
        } catch (const server::AccountError &) {
            // kept from an earlier run
        }
    }
    auto api = std::make_shared<TorvaApiClient>(QStringLiteral("http://127.0.0.1:%1").arg(port),
                                                config.data_dir + QStringLiteral("/api_auth.json"));
    api->login(email, password);
    auto prompter = std::make_shared<SilentPrompter>();
    {
        MainWindow window(std::make_unique<ServerInventoryBackend>(api), prompter,
                          std::make_unique<ServerCallRunner>(*prompter, *api));
        window.resize(1600, 1000);
        std::printf("\n%-34s %10s %10s %10s\n", "whole page load (median ms)", "database", "server", "ratio");
        for (const bool mine : {true, false}) {
            for (const int size : {25, 200}) {
                std::vector<double> local, remote;
                const qint64 requests_before = api->requests_sent();
                for (int r = 0; r < runs; ++r) {
                    for (MainWindow *w : {&db_window, &window}) {
                        w->card_lists().page_size = size;
                        w->card_lists().my_list().count_sig.reset();
                        w->card_lists().all_list().count_sig.reset();
                        w->card_lists().my_list().current_page = 0;
                        w->card_lists().all_list().current_page = 0;
                        const double ms = time_ms([&] { mine ? w->card_lists().load_my_cards() : w->card_lists().load_all_cards(); });
                        (w == &window ? remote : local).push_back(ms);
                    }
                }
                const double l = median(local), rm = median(remote);
                std::printf("%-34s %10.1f %10.1f %9.2fx   (%lld requests for %d loads)\n",
                            qPrintable(QStringLiteral("%1 first page, %2 tiles").arg(mine ? "My Cards" : "Cards").arg(size)),
                            l, rm, rm / l, static_cast<long long>(api->requests_sent() - requests_before), runs);
            }
        }
    }
    inventory_server.stop();
    serving.join();
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    configure_background_threads();
    QStringList args = QApplication::arguments();
    args.removeFirst();
    QString dir = QStringLiteral("/tmp/torva-bench");
    SeedOptions seed;
    seed.cards = 100000;
    seed.sets = 500;
    int runs = 5;
    for (qsizetype i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--no-thumbs")) {
            --i;
            continue;
        }
        if (args[i] == QLatin1String("--dir"))
            dir = args[i + 1];
        else if (args[i] == QLatin1String("--cards"))
            seed.cards = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--sets"))
            seed.sets = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--runs"))
            runs = std::max(1, args[i + 1].toInt());
    }
    QDir().mkpath(dir);
    init_paths(dir);
    const QString file = QDir(dir).absoluteFilePath(QStringLiteral("bench-%1.db").arg(seed.cards));
    const QString url = QStringLiteral("sqlite:///") + file;
    if (!QFileInfo::exists(file)) {
        std::printf("Seeding %d cards in %d sets into %s ...\n", seed.cards, seed.sets, qPrintable(file));
        std::fflush(stdout);
        Database db(url);
        init_db(db);
        const double ms = time_ms([&] { seed_inventory(db, seed); });
        std::printf("  seeded in %.0f ms\n", ms);
    }

    {
        // Existing benchmark files get any index added since they were built,
        // and the large set when they were seeded without it.
        Database db(url);
        init_db(db);
        const bool has_large = db.scalar(QStringLiteral("SELECT COUNT(*) FROM sets WHERE set_id = ?"),
                                         {QString::fromLatin1(kLargeSet)})
                                   .toLongLong()
                               > 0;
        if (has_large)
            db.rollback();
        else
            seed_large_set(db, QString::fromLatin1(kLargeSet), kLargeSetCards);
    }
    auto owned = std::make_unique<SqlInventoryBackend>(url);
    SqlInventoryBackend &mode = *owned;
    MainWindow window(std::move(owned), std::make_shared<SilentPrompter>());
    window.resize(1600, 1000);

    sqlite3 *raw = nullptr;
    sqlite3_open_v2(file.toUtf8().constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    register_sqlite_functions(raw);

    std::printf("\n%-34s %10s %10s %10s %10s\n", "step (median ms)", "query", "raw sqlite", "rebuild", "total");
    for (const bool mine : {true, false}) {
        for (const int size : {25, 200}) {
            std::vector<double> query, rawq, total;
            for (int r = 0; r < runs; ++r) {
                window.card_lists().page_size = size;
                CardPageRequest req;
                req.filter.in_stock_only = mine;
                req.filter.sort_mode = window.card_lists().filter.sort_mode;
                req.page_size = size;
                req.want_count = true;
                query.push_back(time_ms([&] { (void)mode.load_card_page(req); }));
                // The same statements through the bare library: count, page, stock.
                Database &db = mode.database();
                const CardPage page = mode.load_card_page(req);
                QStringList ids;
                for (const Card &c : page.cards)
                    ids << c.id;
                rawq.push_back(time_ms([&] {
                    run_raw(raw, count_statement(db, req.filter));
                    run_raw(raw, page_statement(db, req.filter, 0, size));
                    for (const SqlStatement &st : stock_statements(ids))
                        run_raw(raw, st);
                }));
                // The whole load: count, page, stock, tiles.
                window.card_lists().my_list().count_sig.reset();
                window.card_lists().all_list().count_sig.reset();
                window.card_lists().my_list().current_page = 0;
                window.card_lists().all_list().current_page = 0;
                total.push_back(time_ms([&] {
                    if (mine)
                        window.card_lists().load_my_cards();
                    else
                        window.card_lists().load_all_cards();
                }));
            }
            const double q = median(query), t = median(total);
            std::printf("%-34s %10.1f %10.1f %10.1f %10.1f\n",
                        qPrintable(QStringLiteral("%1 first page, %2 tiles").arg(mine ? "My Cards" : "Cards").arg(size)),
                        q, median(rawq), t - q, t);
        }
    }

    // The first, middle and last page of Cards at 25, counted once: a page
    // past the middle is read from the end of the list.
    {
        CardPageRequest req;
        req.page_size = 25;
        req.want_count = true;
        const qint64 matching = mode.load_card_page(req).matching_count.value_or(0);
        const int pages = page_count(matching, req.page_size);
        req.want_count = false;
        req.known_count = matching;
        for (const auto &[label, index] : {std::pair{"Cards page 1 (25)", 0}, std::pair{"Cards middle page (25)", pages / 2},
                                           std::pair{"Cards last page (25)", pages - 1}}) {
            std::vector<double> times;
            req.page_index = index;
            for (int r = 0; r < runs; ++r)
                times.push_back(time_ms([&] { (void)mode.load_card_page(req); }));
            std::printf("%-34s %10.1f\n", label, median(times));
        }
    }

    // A search and a sort change on the Cards tab at the default page size.
    window.card_lists().page_size = 25;
    ui::tabs(window)->setCurrentWidget(ui::cards_page(window));
    std::vector<double> search, sort;
    for (int r = 0; r < runs; ++r) {
        ui::search_name_edit(window)->setText(r % 2 ? QStringLiteral("fox") : QStringLiteral("serpent ex"));
        search.push_back(time_ms([&] { window.card_lists().search_cards(); }));
        ui::clear_button(window)->click();
        window.card_lists().search_cards();
        const int index = ui::sort_combo(window)->currentIndex();
        sort.push_back(time_ms([&] { ui::sort_combo(window)->setCurrentIndex((index + 1) % ui::sort_combo(window)->count()); }));
    }
    std::printf("%-34s %10s %10s %10s %10.1f\n", "Cards search (25 tiles)", "", "", "", median(search));
    std::printf("%-34s %10s %10s %10s %10.1f\n", "Cards sort change (25 tiles)", "", "", "", median(sort));
    // Where a 200-tile page goes: grouping it into rows, then painting the view once.
    {
        CardPageRequest req;
        req.page_size = 200;
        req.want_count = true;
        const CardPage page = mode.load_card_page(req);
        CardListModel *model = &window.card_lists().all_model();
        std::vector<double> rows, paint;
        for (int r = 0; r < runs; ++r) {
            rows.push_back(time_ms([&] { model->set_page(page, false); }));
            paint.push_back(time_ms([&] { (void)ui::all_cards_list(window)->viewport()->grab(); }));
        }
        std::printf("%-34s rows %.1f, paint %.1f\n", "200 tiles split (median ms)", median(rows), median(paint));
    }

    std::printf("\nMy Cards matching: %lld, Cards matching: %lld\n", static_cast<long long>(window.card_lists().my_list().total_cards),
                static_cast<long long>(window.card_lists().all_list().total_cards));

    // A whole set of 2,000 cards opened from the Sets tab onto the Cards tab.
    {
        std::vector<double> open, paint;
        for (int r = 0; r < runs; ++r) {
            ui::tabs(window)->setCurrentWidget(ui::sets_page(window));
            open.push_back(time_ms([&] { window.card_lists().show_cards_for_set(QString::fromLatin1(kLargeSet)); }));
            paint.push_back(time_ms([&] { (void)ui::all_cards_list(window)->viewport()->grab(); }));
        }
        std::printf("%-34s %10s %10s %10s %10.1f   (%d tiles, painted in %.1f)\n", "Open a 2,000-card set", "", "",
                    "", median(open), window.card_lists().all_model().rowCount(), median(paint));
        window.card_lists().filter.set_term.clear();
        window.card_lists().page_size = 25;
    }
    sqlite3_close(raw);

    bench_server_mode(window, dir, url, runs);

    if (!args.contains(QStringLiteral("--no-thumbs")))
        bench_slow_thumbnails(dir);
    return 0;
}
