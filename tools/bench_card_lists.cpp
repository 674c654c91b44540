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
#include <QFile>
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
#include <QScrollBar>
#include <httplib.h>
#include <sqlite3.h>
#include <thread>
#include <malloc.h>
#include <unistd.h>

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

double elapsed_ms(const QElapsedTimer &t)
{
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Runs the event loop, as the window does after a user action, until
// `view` has painted tiles beyond `before` (at most 10 s).
void until_painted(const CardTileView *view, int before, const QElapsedTimer &clock)
{
    while (view->tile_delegate()->tiles_painted() == before && clock.elapsed() < 10000)
        QCoreApplication::processEvents();
}

// A user action that rebuilds `view`, timed from its start until the view
// has painted its first screenful of the new tiles.
template <typename Fn>
double time_to_paint(const CardTileView *view, Fn &&fn)
{
    settle();
    QElapsedTimer t;
    t.start();
    fn();
    // Paints of the old tiles while the action ran do not count.
    until_painted(view, view->tile_delegate()->tiles_painted(), t);
    return elapsed_ms(t);
}

// Tiles whose cells lie at least partly on screen.
int tiles_in_view(const CardTileView *view)
{
    const QRect area = view->viewport()->rect();
    int shown = 0;
    for (int row = 0; row < view->model()->rowCount(); ++row)
        shown += view->visualRect(view->model()->index(row, 0)).intersects(area) ? 1 : 0;
    return shown;
}

// Resident memory of this process in MiB.
double resident_mib()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return static_cast<double>(fields.value(1).toLongLong() * sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Until every picture asked for has arrived (at most 60 s).
void until_pictures_in(const CardTileView *view)
{
    QElapsedTimer t;
    t.start();
    while ((view->tile_delegate()->pending_thumbnails() > 0 || active_thumbnail_loaders() > 0) && t.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    settle();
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

// One whole page load of My Cards or Cards, its first page counted again:
// milliseconds until the rows are built, and until its tiles are painted.
std::pair<double, double> load_first_page(MainWindow &w, bool mine, int size)
{
    CardListsFeature &lists = w.card_lists();
    ui::tabs(w)->setCurrentWidget(mine ? static_cast<QWidget *>(ui::my_cards_page(w)) : ui::cards_page(w));
    lists.page_size = size;
    for (CardListController *list : {&lists.my_list(), &lists.all_list()}) {
        list->count_sig.reset();
        list->current_page = 0;
    }
    const CardTileView *view = mine ? ui::my_cards_list(w) : ui::all_cards_list(w);
    settle();
    QElapsedTimer t;
    t.start();
    mine ? lists.load_my_cards() : lists.load_all_cards();
    const double rows = elapsed_ms(t);
    until_painted(view, view->tile_delegate()->tiles_painted(), t);
    return {rows, elapsed_ms(t)};
}

// The value below which `share` of the sorted values lie.
double percentile(std::vector<double> v, double share)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(share * static_cast<double>(v.size())))];
}

// Shows a window as the user sees it: painted, at the benchmark's size.
void show_window(MainWindow &w)
{
    w.resize(1600, 1000);
    w.show();
    settle();
}

// The large set opened in a fresh window: its memory beside an empty list,
// then every frame of scrolling through it while its pictures come in.
void bench_scroll_and_memory(const QString &url)
{
    MainWindow window(std::make_unique<SqlInventoryBackend>(url), std::make_shared<SilentPrompter>());
    show_window(window);
    CardListsFeature &lists = window.card_lists();
    CardTileView *view = ui::all_cards_list(window);

    lists.show_cards_for_set(QStringLiteral("bench-no-such-set"));
    until_pictures_in(view);
    malloc_trim(0);
    const double empty = resident_mib();

    QElapsedTimer clock;
    clock.start();
    lists.show_cards_for_set(QString::fromLatin1(kLargeSet));
    until_painted(view, view->tile_delegate()->tiles_painted(), clock);
    until_pictures_in(view);
    malloc_trim(0);
    const double first_screen = resident_mib();

    // A frame: one step of the scroll bar, then the whole view painted again.
    QScrollBar *bar = view->verticalScrollBar();
    const int step = 120;
    std::vector<double> frames, between;
    for (int value = step; value <= bar->maximum(); value += step) {
        QElapsedTimer t;
        t.start();
        bar->setValue(value);
        view->viewport()->repaint();
        frames.push_back(elapsed_ms(t));
        // The event loop's turn between frames: pictures asked for arrive.
        t.restart();
        QCoreApplication::processEvents();
        between.push_back(elapsed_ms(t));
    }
    until_pictures_in(view);
    const double scrolled_raw = resident_mib();
    malloc_trim(0);
    const double scrolled = resident_mib();
    const CardTileDelegate *delegate = view->tile_delegate();
    std::printf("\nScrolling the 2,000-card set by %d px (%zu frames, %d pictures read):\n", step, frames.size(),
                delegate->thumbnail_requests());
    std::printf("  frame (scroll + repaint of the view): median %.2f ms, 95%% %.2f, 99%% %.2f, max %.2f ms; "
                "%lld of %zu over 8 ms\n",
                median(frames), percentile(frames, 0.95), percentile(frames, 0.99),
                *std::max_element(frames.begin(), frames.end()),
                static_cast<long long>(std::count_if(frames.begin(), frames.end(), [](double f) { return f > 8.0; })),
                frames.size());
    std::printf("  event loop between frames: median %.2f ms, max %.2f ms\n", median(between),
                *std::max_element(between.begin(), between.end()));
    std::printf("Memory (resident, MiB): empty list %.1f; 2,000 tiles, first screen %.1f (+%.1f); "
                "scrolled through %.1f (+%.1f, +%.1f before trimming the heap)\n",
                empty, first_screen, first_screen - empty, scrolled, scrolled - empty, scrolled_raw - empty);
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
        show_window(window);
        // Both windows list in the same order.
        ui::sort_combo(window)->setCurrentIndex(ui::sort_combo(db_window)->currentIndex());
        settle();
        std::printf("\n%-34s %10s %10s %10s\n", "query to painted (median ms)", "database", "server", "ratio");
        for (const bool mine : {true, false}) {
            for (const int size : {25, 200}) {
                std::vector<double> local, remote;
                const qint64 requests_before = api->requests_sent();
                for (int r = 0; r < runs; ++r) {
                    local.push_back(load_first_page(db_window, mine, size).second);
                    remote.push_back(load_first_page(window, mine, size).second);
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
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // A full-HD screen: the offscreen one is 800 x 800 unless told otherwise.
        const QString screen = QDir::temp().filePath(QStringLiteral("torva-bench-screen.json"));
        QFile config(screen);
        if (config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            config.write(R"({"screens": [{"name": "bench", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
                         R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        config.close();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + screen.toLocal8Bit());
    }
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
    const Paths &paths = init_paths(dir);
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
        // and the large set, with its pictures, when they were seeded without.
        Database db(url);
        init_db(db);
        const QVariantList set{QString::fromLatin1(kLargeSet)};
        const bool has_large =
            db.scalar(QStringLiteral("SELECT COUNT(*) FROM cards WHERE set_id = ? AND image_small_url IS NOT NULL"), set)
                .toLongLong()
            == kLargeSetCards;
        if (has_large) {
            db.rollback();
        } else {
            std::printf("Seeding the %d-card set with pictures ...\n", kLargeSetCards);
            std::fflush(stdout);
            db.exec(QStringLiteral("DELETE FROM cards WHERE set_id = ?"), set);
            db.exec(QStringLiteral("DELETE FROM sets WHERE set_id = ?"), set);
            seed_large_set(db, QString::fromLatin1(kLargeSet), kLargeSetCards, paths.images_dir);
        }
    }
    auto owned = std::make_unique<SqlInventoryBackend>(url);
    SqlInventoryBackend &mode = *owned;
    MainWindow window(std::move(owned), std::make_shared<SilentPrompter>());
    show_window(window);
    CardListsFeature &lists = window.card_lists();

    sqlite3 *raw = nullptr;
    sqlite3_open_v2(file.toUtf8().constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    register_sqlite_functions(raw);
    // The statements a list load runs (count, page, stock), through the bare library.
    const auto raw_load = [&](const CardPageRequest &req) {
        Database &db = mode.database();
        const CardPage page = mode.load_card_page(req);
        QStringList ids;
        for (const Card &c : page.cards)
            ids << c.id;
        const qint64 matching = page.matching_count.value_or(0);
        const bool every_match = matching > 0 && req.page_size >= matching;
        return time_ms([&] {
            run_raw(raw, count_statement(db, req.filter));
            run_raw(raw, page_statement(db, req.filter, 0, req.page_size, false, every_match));
            for (const SqlStatement &st : stock_statements(db, ids))
                run_raw(raw, st);
        });
    };

    std::printf("\n%-34s %10s %10s %10s %10s\n", "step (median ms)", "query", "raw sqlite", "rows built", "painted");
    for (const bool mine : {true, false}) {
        for (const int size : {25, 200}) {
            std::vector<double> query, rawq, rows, total;
            for (int r = 0; r < runs; ++r) {
                CardPageRequest req;
                req.filter = lists.filter;
                req.filter.in_stock_only = mine;
                req.page_size = size;
                req.want_count = true;
                query.push_back(time_ms([&] { (void)mode.load_card_page(req); }));
                rawq.push_back(raw_load(req));
                // The whole load: count, page, stock, rows, then the tiles painted.
                const auto [built, painted] = load_first_page(window, mine, size);
                rows.push_back(built);
                total.push_back(painted);
            }
            std::printf("%-34s %10.1f %10.1f %10.1f %10.1f\n",
                        qPrintable(QStringLiteral("%1 first page, %2 tiles").arg(mine ? "My Cards" : "Cards").arg(size)),
                        median(query), median(rawq), median(rows), median(total));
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
    lists.page_size = 25;
    ui::tabs(window)->setCurrentWidget(ui::cards_page(window));
    std::vector<double> search, sort;
    for (int r = 0; r < runs; ++r) {
        ui::search_name_edit(window)->setText(r % 2 ? QStringLiteral("fox") : QStringLiteral("serpent ex"));
        search.push_back(time_to_paint(ui::all_cards_list(window), [&] { lists.search_cards(); }));
        ui::clear_button(window)->click();
        lists.search_cards();
        const int index = ui::sort_combo(window)->currentIndex();
        sort.push_back(time_to_paint(ui::all_cards_list(window), [&] {
            ui::sort_combo(window)->setCurrentIndex((index + 1) % ui::sort_combo(window)->count());
        }));
    }
    std::printf("%-34s %10s %10s %10s %10.1f\n", "Cards search (25 tiles)", "", "", "", median(search));
    std::printf("%-34s %10s %10s %10s %10.1f\n", "Cards sort change (25 tiles)", "", "", "", median(sort));
    // Where a 200-tile page goes: grouping it into rows, then painting the view once.
    {
        CardPageRequest req;
        req.page_size = 200;
        req.want_count = true;
        const CardPage page = mode.load_card_page(req);
        CardListModel &model = lists.all_model();
        std::vector<double> rows, paint;
        ui::tabs(window)->setCurrentWidget(ui::cards_page(window));
        for (int r = 0; r < runs; ++r) {
            rows.push_back(time_ms([&] { model.set_page(page, false); }));
            paint.push_back(time_to_paint(ui::all_cards_list(window), [&] { model.set_page(page, false); }) - rows.back());
        }
        std::printf("%-34s rows %.1f, layout and paint %.1f\n", "200 tiles split (median ms)", median(rows),
                    median(paint));
    }

    std::printf("\nMy Cards matching: %lld, Cards matching: %lld\n",
                static_cast<long long>(lists.my_list().total_cards), static_cast<long long>(lists.all_list().total_cards));

    // A whole set of 2,000 cards opened from the Sets tab onto the Cards tab,
    // counted again as after another list: until the rows are built, then
    // until the first screenful of its tiles is painted.
    {
        std::vector<double> rows, first_paint, rawq;
        int on_screen = 0, painted = 0;
        CardTileView *view = ui::all_cards_list(window);
        for (int r = 0; r < runs; ++r) {
            ui::tabs(window)->setCurrentWidget(ui::sets_page(window));
            lists.all_list().count_sig.reset();
            settle();
            QElapsedTimer t;
            t.start();
            lists.show_cards_for_set(QString::fromLatin1(kLargeSet));
            rows.push_back(elapsed_ms(t));
            const int before = view->tile_delegate()->tiles_painted();
            until_painted(view, before, t);
            first_paint.push_back(elapsed_ms(t));
            painted = view->tile_delegate()->tiles_painted() - before;
            on_screen = tiles_in_view(view);

            CardPageRequest req;
            req.filter = lists.filter;
            req.page_size = lists.page_size;
            req.want_count = true;
            rawq.push_back(raw_load(req));
        }
        std::printf("%-34s %10s %10.1f %10s %10.1f   (%d tiles; rows built in %.1f; %d tiles on screen, %d "
                    "painted)\n",
                    "Open a 2,000-card set", "", median(rawq), "", median(first_paint),
                    lists.all_model().rowCount(), median(rows), on_screen, painted);
        lists.filter.set_term.clear();
        lists.page_size = 25;
    }
    sqlite3_close(raw);

    bench_scroll_and_memory(url);
    bench_server_mode(window, dir, url, runs);

    if (!args.contains(QStringLiteral("--no-thumbs")))
        bench_slow_thumbnails(dir);
    return 0;
}
