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

// TORVA_BASE_DIR when that is set and not empty, else the base directory of
// this copy (base_dir_for_executable_in).
QString get_base_dir();
// The base directory of a copy whose executable is in `exe_dir`: the user's
// data folder for an installed copy, else `exe_dir` itself.
QString base_dir_for_executable_in(const QString &exe_dir);

// Computes the layout for base_dir and creates Images and data (with parents).
Paths make_paths(const QString &base_dir);

// The process-wide layout; init_paths must run first (main does it).
const Paths &paths();
const Paths &init_paths(const QString &base_dir = get_base_dir());

// Relative path of the logo and placeholder picture, looked up from the
// working directory; falls back to the copy beside the executable.
QString logo_path();

} // namespace torva
