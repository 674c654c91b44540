#pragma once

#include <QString>

namespace torva {

// Where the program keeps its files. Computed once at start-up.
struct Paths {
    QString base_dir;      // also known as APP_DIR
    QString images_dir;    // base_dir/Images
    QString data_dir;      // base_dir/data
    QString settings_path; // base_dir/settings.json
};

// The program and the inventory server share the layout; only an installed
// copy puts their files in different places.
enum class Component { Program, Server };

// TORVA_BASE_DIR when that is set and not empty, else the base directory of
// this copy (base_dir_for_executable_in).
QString get_base_dir(Component component = Component::Program);
// The base directory of a copy whose executable is in `exe_dir`. An installed
// program uses the user's data folder and an installed server its state folder
// (/var/lib/torva-server); a copy run from its build folder uses `exe_dir`.
QString base_dir_for_executable_in(const QString &exe_dir, Component component = Component::Program);

// The directory of the running executable.
QString executable_dir();
// Whether `exe_dir` is where the install rules put the executables.
bool is_installed_copy(const QString &exe_dir);
// The settings file of an installed server (/etc/torva-server/torva-server.env),
// read after the environment and .env.
QString installed_server_settings_file();

// Computes the layout for base_dir and creates Images and data (with parents).
Paths make_paths(const QString &base_dir);

// The process-wide layout; init_paths must run first (main does it).
const Paths &paths();
const Paths &init_paths(const QString &base_dir = get_base_dir());

// Relative path of the logo and placeholder picture, looked up from the
// working directory; falls back to the copy beside the executable.
QString logo_path();

} // namespace torva
