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

QString get_base_dir()
{
    const QString overridden = qEnvironmentVariable("TORVA_BASE_DIR").trimmed();
    if (!overridden.isEmpty())
        return QDir(overridden).absolutePath();
    QString exe_dir;
    if (QCoreApplication::instance()) {
        exe_dir = QCoreApplication::applicationDirPath();
    } else {
        // Before the application object exists: resolve /proc/self/exe.
        const QFileInfo exe(QStringLiteral("/proc/self/exe"));
        exe_dir = QFileInfo(exe.symLinkTarget()).absolutePath();
    }
    return base_dir_for_executable_in(exe_dir);
}

QString base_dir_for_executable_in(const QString &exe_dir)
{
    // An installed copy cannot write beside itself: its files go to the
    // user's data folder (the program's AppDataLocation, ~/.local/share/torva).
    // A copy run from its build folder keeps them beside it.
    if (QDir::cleanPath(exe_dir) == QDir::cleanPath(QStringLiteral(TORVA_INSTALL_BINDIR)))
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/torva");
    return exe_dir;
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
