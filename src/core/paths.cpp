#include "core/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace torva {

namespace {
Paths g_paths;
bool g_paths_set = false;
} // namespace

QString executable_dir()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Before the application object exists: resolve /proc/self/exe.
    const QFileInfo exe(QStringLiteral("/proc/self/exe"));
    return QFileInfo(exe.symLinkTarget()).absolutePath();
}

QString get_base_dir(Component component)
{
    const QString overridden = qEnvironmentVariable("TORVA_BASE_DIR").trimmed();
    if (!overridden.isEmpty())
        return QDir(overridden).absolutePath();
    return base_dir_for_executable_in(executable_dir(), component);
}

bool is_installed_copy(const QString &exe_dir)
{
    return QDir::cleanPath(exe_dir) == QDir::cleanPath(QStringLiteral(TORVA_INSTALL_BINDIR));
}

QString base_dir_for_executable_in(const QString &exe_dir, Component component)
{
    // An installed copy cannot write beside itself: the program's files go to
    // the user's data folder (~/.local/share/torva), the server's to the state
    // folder its service owns. A copy run from its build folder keeps them
    // beside it.
    if (!is_installed_copy(exe_dir))
        return exe_dir;
    if (component == Component::Server)
        return QStringLiteral(TORVA_INSTALL_SERVER_STATEDIR);
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/torva");
}

QString installed_server_settings_file()
{
    return QStringLiteral(TORVA_INSTALL_SERVER_CONFDIR "/torva-server.env");
}

Paths make_paths(const QString &base_dir)
{
    Paths p;
    p.base_dir = QDir(base_dir).absolutePath();
    p.images_dir = p.base_dir + QStringLiteral("/Images");
    p.data_dir = p.base_dir + QStringLiteral("/data");
    p.settings_path = p.base_dir + QStringLiteral("/settings.json");
    QDir().mkpath(p.images_dir);
    QDir().mkpath(p.data_dir);
    return p;
}

const Paths &init_paths(const QString &base_dir)
{
    g_paths = make_paths(base_dir);
    g_paths_set = true;
    return g_paths;
}

const Paths &paths()
{
    if (!g_paths_set)
        init_paths();
    return g_paths;
}

QString logo_path()
{
    const QString rel = QStringLiteral("assets/img/Moxel.png");
    if (QFileInfo::exists(rel))
        return rel;
    const QString beside = paths().base_dir + QLatin1Char('/') + rel;
    if (QFileInfo::exists(beside))
        return beside;
    return rel;
}

} // namespace torva
