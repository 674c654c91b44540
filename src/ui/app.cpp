#include "ui/app.h"

#include "core/config.h"
#include "core/dotenv.h"
#include "core/log.h"
#include "core/paths.h"
#include "data/db/database_url.h"
#include "services/sql_inventory_backend.h"
#include "services/background.h"
#include "services/crash_reporter.h"
#include "services/email_service.h"
#include "ui/loading_screen.h"
#include "ui/main_window.h"
#include "ui/resources_init.h"
#include "ui/torva_application.h"

#include <QApplication>
#include <QDir>
#include <cstdio>
#include <memory>

namespace torva {

namespace {

std::unique_ptr<InventoryBackend> g_pending_mode;

void print_error(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

} // namespace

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

    if (cfg.use_api()) {
        print_error(QStringLiteral("Server mode is not available in this build yet. Set TORVA_DATA_SOURCE=db "
                                   "(or \"data_source\": \"db\" in settings.json) to use the local database."));
        return 2;
    }

    // 3. The Qt application, without the command line.
    static int qt_argc = 1;
    static char *qt_argv[] = {argv && argc > 0 ? argv[0] : const_cast<char *>("torva"), nullptr};
    TorvaApplication app(qt_argc, qt_argv);
    QApplication::setApplicationName(QStringLiteral("TORVA"));
    QApplication::setApplicationVersion(QString::fromLatin1(APP_VERSION));
    init_ui_resources();
    configure_background_threads();

    // 4. Loading window.
    LoadingScreen splash;
    splash.show();
    QApplication::processEvents();

    // 5. The crash reporter, before the database is opened. It stays for the
    // whole process: a crash can come at any time, even during exit.
    auto *reporter = new CrashReporter(p.data_dir + QStringLiteral("/crash_logs"),
                                       [](const QString &subject, const QString &body,
                                          const QStringList &attachments) {
                                           send_crash_email(subject, body, attachments);
                                       },
                                       QStringLiteral("VRQ"), true);
    reporter->set_dialog(show_crash_box);

    // 6.-7. Open the database and create missing tables.
    splash.set_status(QStringLiteral("Connecting to database..."));
    try {
        auto mode = std::make_unique<SqlInventoryBackend>(db_url);
        mode->create_missing_tables();
        g_pending_mode = std::move(mode);
    } catch (const std::exception &e) {
        print_error(QStringLiteral("[ERROR] Could not open the database ") + mask_database_url(db_url) +
                    QStringLiteral(": ") + QString::fromStdString(e.what()));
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
