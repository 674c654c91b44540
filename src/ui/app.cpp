#include "ui/app.h"

#include "core/config.h"
#include "core/dotenv.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "data/db/database_url.h"
#include "data/db/schema.h"
#include "data/net/torva_api_client.h"
#include "services/server_inventory_backend.h"
#include "services/sql_inventory_backend.h"
#include "services/background.h"
#include "services/crash_reporter.h"
#include "services/email_service.h"
#include "ui/dialogs/login_dialog.h"
#include "ui/flows/server_call_runner.h"
#include "ui/loading_screen.h"
#include "ui/main_window.h"
#include "ui/prompter.h"
#include "ui/resources_init.h"
#include "ui/torva_application.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <cstdio>
#include <memory>

namespace torva {

namespace {

std::unique_ptr<InventoryBackend> g_pending_mode;

// The signed-in server client once start-up sign-in is done; the crash
// reporter's server-mode mail step reads it.
std::shared_ptr<TorvaApiClient> g_current_api;

void print_error(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

// Start-up problems are shown in a box as well: started from a desktop
// launcher, nobody reads standard error. There is no box without a display
// (the offscreen and minimal platforms), nor when TORVA_NO_STARTUP_BOXES is
// set to anything but 0: the start-up tests run the real program with no one
// there to close it.
bool startup_boxes_wanted()
{
    const QString skip = qEnvironmentVariable("TORVA_NO_STARTUP_BOXES");
    if (!skip.isEmpty() && skip != QLatin1String("0"))
        return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void startup_box(LoadingScreen &splash, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    // The log tells what the user was (or would have been) shown.
    if (!startup_boxes_wanted()) {
        log_line(QStringLiteral("[STARTUP] Message not shown: ") + title);
        return;
    }
    log_line(QStringLiteral("[STARTUP] Message shown: ") + title);
    // The loading window stays on top and would hide the box.
    const bool splash_shown = splash.isVisible();
    splash.hide();
    QMessageBox box(icon, title, text, QMessageBox::Ok);
    box.exec();
    if (splash_shown)
        splash.show();
}

// The tables of an existing SQLite file, read without changing it; empty
// when it cannot be read (opening it properly then says why).
QStringList sqlite_tables(const QString &path)
{
    const QString connection = QStringLiteral("torva_startup_check");
    QStringList tables;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' "
                                      "AND name NOT LIKE 'sqlite_%' ORDER BY name")))
                while (q.next())
                    tables.append(q.value(0).toString());
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return tables;
}

// Why an existing SQLite file must not be opened: it has tables but not our
// card table, so it belongs to another program. Empty when it may be opened.
// Names as common as "customers" prove nothing; every database of ours has
// had "cards" from the start.
QString foreign_sqlite_problem(const QString &path)
{
    if (!QFileInfo(path).isFile())
        return QString();
    const QStringList tables = sqlite_tables(path);
    if (tables.contains(QStringLiteral("cards")))
        return QString();
    if (tables.isEmpty())
        return QString();
    QStringList shown = tables.mid(0, 5);
    if (tables.size() > shown.size())
        shown.append(QStringLiteral("..."));
    return QStringLiteral("The database file %1 belongs to another program: it has tables (%2) but none of "
                          "this program's. Set DATABASE_URL to another file, or move this one away.")
        .arg(QDir::toNativeSeparators(path), shown.join(QStringLiteral(", ")));
}

// Why changes to an existing SQLite file would fail; empty when they can be saved.
QString read_only_sqlite_problem(const QString &path)
{
    const QFileInfo file(path);
    if (!file.isFile())
        return QString();
    if (!file.isWritable())
        return QStringLiteral("The database file %1 is read-only: changes cannot be saved.")
            .arg(QDir::toNativeSeparators(path));
    // SQLite writes its journal next to the file.
    if (!QFileInfo(file.absolutePath()).isWritable())
        return QStringLiteral("The folder of the database file %1 is read-only: changes cannot be saved.")
            .arg(QDir::toNativeSeparators(path));
    return QString();
}

} // namespace

bool start_despite_unreadable_settings(Prompter &prompter, const QString &path, const QString &error)
{
    const QString text =
        QStringLiteral("Could not read the settings file %1:\n%2\n\nIt may name the data source to use "
                       "(\"data_source\": \"db\" for the local database). Start with the default settings, "
                       "against the TORVA server at %3? The file is kept as it is: fix it, or set "
                       "TORVA_DATA_SOURCE, to use what it says.")
            .arg(QDir::toNativeSeparators(path), error, config().torva_api_url);
    return prompter.choose(nullptr, QStringLiteral("Settings not loaded"), text, QString(),
                           QStringLiteral("Start with defaults"), QStringLiteral("Quit")) == 0;
}

std::shared_ptr<TorvaApiClient> create_api_client(const QString &base_url, LoadingScreen &splash,
                                                  const QString &ca_file)
{
    auto api = std::make_shared<TorvaApiClient>(base_url, paths().data_dir + QStringLiteral("/api_auth.json"), 30.0,
                                                nullptr, ca_file);
    // Pictures the server serves are fetched through the same trust.
    trust_ca_for(base_url, ca_file);
    if (api->has_session()) {
        try {
            if (api->belongs_to_shop())
                return api;
            api->logout(); // an account without a shop: sign in as another
        } catch (const AuthRequired &) {
        } catch (const ApiError &e) {
            // Unreachable or failing now: start anyway; each call reports it.
            log_line(QStringLiteral("[API] TORVA server not reached at start-up: ") + e.detail);
            return api;
        }
    }
    const bool splash_shown = splash.isVisible();
    splash.hide();
    LoginDialog dialog(*api);
    if (dialog.exec() != QDialog::Accepted)
        return nullptr;
    if (splash_shown)
        splash.show();
    return api;
}

MainWindow *run_app(QApplication &, LoadingScreen &splash, int *exit_code)
{
    if (!g_pending_mode) {
        *exit_code = 2;
        return nullptr;
    }
    auto *window = new MainWindow(std::move(g_pending_mode));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    splash.finish(window);
    *exit_code = 0;
    return window;
}

int app_main(int argc, char **argv)
{
    // 1. Directory layout. The executable's directory is known from /proc
    // before the application object exists.
    const Paths &p = init_paths();

    // 2. .env and the configuration, before any window.
    load_dotenv(QDir::currentPath());
    try {
        set_config(read_config(process_env, p.settings_path));
    } catch (const ConfigError &e) {
        print_error(QStringLiteral("[ERROR] Invalid configuration: ") + QString::fromStdString(e.what()));
        return 1;
    }
    const Config &cfg = config();

    // The database location is resolved (and printed) in both modes.
    const QString db_url = get_database_url(cfg.database_url, p.base_dir + QStringLiteral("/db/data"));

    // An unreadable settings file hides the data source it names.
    QString settings_problem;
    if (cfg.use_api()) {
        const std::optional<QString> chosen = process_env(QStringLiteral("TORVA_DATA_SOURCE"));
        if (!chosen || chosen->isEmpty())
            settings_problem = read_settings(p.settings_path).error;
    }

    // 3. The Qt application, without the command line.
    static int qt_argc = 1;
    static char *qt_argv[] = {argv && argc > 0 ? argv[0] : const_cast<char *>("torva"), nullptr};
    TorvaApplication app(qt_argc, qt_argv);
    QApplication::setApplicationName(QStringLiteral("TORVA"));
    QApplication::setApplicationVersion(QString::fromLatin1(APP_VERSION));
    init_ui_resources();
    // The menu entry this window belongs to, and its icon for task bars; the
    // theme's copy of an installed icon, else the one built in.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.torvashop.Torva"));
    QApplication::setWindowIcon(
        QIcon::fromTheme(QStringLiteral("org.torvashop.Torva"), QIcon(QStringLiteral(":/torva/torva.svg"))));
    configure_background_threads();

    if (!settings_problem.isEmpty()) {
        // Asked before the loading window exists, so nothing hides the box.
        QtPrompter prompter;
        if (!startup_boxes_wanted() || !start_despite_unreadable_settings(prompter, p.settings_path, settings_problem)) {
            print_error(QStringLiteral("[ERROR] Could not read the settings file %1: %2. Fix or remove it, or set "
                                       "TORVA_DATA_SOURCE=db to use the local database.")
                            .arg(QDir::toNativeSeparators(p.settings_path), settings_problem));
            return 1;
        }
        log_line(QStringLiteral("[STARTUP] Starting with the default settings; %1 is kept as it is")
                     .arg(QDir::toNativeSeparators(p.settings_path)));
        // The window does not ask about the same file again.
        settings_problem_told(p.settings_path);
    }

    // 4. Loading window.
    LoadingScreen splash;
    splash.show();
    QApplication::processEvents();

    // 5. The crash reporter, before the database is opened. It stays for the
    // whole process: a crash can come at any time, even during exit.
    auto *reporter = new CrashReporter(p.data_dir + QStringLiteral("/crash_logs"),
                                       [server_mode = cfg.use_api()](const QString &subject, const QString &body,
                                                                     const QStringList &attachments) {
                                           if (server_mode)
                                               send_crash_report_via_api(g_current_api.get(), subject, body,
                                                                         attachments);
                                           else
                                               send_crash_email(subject, body, attachments);
                                       },
                                       QStringLiteral("VRQ"), true);
    reporter->set_dialog(show_crash_box);

    if (cfg.use_api()) {
        splash.set_status(QStringLiteral("Signing in to the TORVA server..."));
        std::shared_ptr<TorvaApiClient> api =
            create_api_client(cfg.torva_api_url, splash, cfg.torva_api_ca_file.value_or(QString()).trimmed());
        if (!api)
            return 0; // sign-in cancelled
        g_current_api = api;
        auto prompter = std::make_shared<QtPrompter>();
        auto runner = std::make_unique<ServerCallRunner>(*prompter, *api);
        splash.set_status(QStringLiteral("Loading your collection..."));
        auto *window = new MainWindow(std::make_unique<ServerInventoryBackend>(api), prompter, std::move(runner));
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        splash.finish(window);
        return QApplication::exec();
    }

    // 6.-7. Open the database and create missing tables.
    splash.set_status(QStringLiteral("Connecting to database..."));
    const DatabaseTarget target = parse_database_url(db_url);
    if (target.kind == DatabaseTarget::Kind::Sqlite) {
        // Our tables are never added to another program's file.
        const QString foreign = foreign_sqlite_problem(target.sqlite_path);
        if (!foreign.isEmpty()) {
            print_error(QStringLiteral("[ERROR] ") + foreign);
            startup_box(splash, QMessageBox::Critical, QStringLiteral("Wrong database file"), foreign);
            return 1;
        }
        const QString read_only = read_only_sqlite_problem(target.sqlite_path);
        if (!read_only.isEmpty()) {
            print_error(QStringLiteral("[WARNING] ") + read_only);
            startup_box(splash, QMessageBox::Warning, QStringLiteral("Database is read-only"), read_only);
        }
    }
    try {
        auto mode = std::make_unique<SqlInventoryBackend>(db_url);
        mode->create_missing_tables();
        g_pending_mode = std::move(mode);
    } catch (const std::exception &e) {
        const QString text = QStringLiteral("Could not open the database ") + mask_database_url(db_url) +
                             QStringLiteral(": ") + QString::fromStdString(e.what());
        print_error(QStringLiteral("[ERROR] ") + text);
        startup_box(splash, QMessageBox::Critical, QStringLiteral("Database unavailable"),
                    text + QStringLiteral("\n\nThe program will close."));
        return 1;
    }

    // 8.-9. The main window.
    splash.set_status(QStringLiteral("Loading your collection..."));
    int exit_code = 0;
    MainWindow *window = run_app(app, splash, &exit_code);
    if (!window)
        return exit_code;

    // 10. The event loop.
    return QApplication::exec();
}

} // namespace torva
