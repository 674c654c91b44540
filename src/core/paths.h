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

// The executable's directory, or TORVA_BASE_DIR when that is set and not empty.
QString get_base_dir();

// Computes the layout for base_dir and creates Images and data (with parents).
Paths make_paths(const QString &base_dir);

// The process-wide layout; init_paths must run first (main does it).
const Paths &paths();
const Paths &init_paths(const QString &base_dir = get_base_dir());

// Relative path of the logo and placeholder picture, looked up from the
// working directory; falls back to the copy beside the executable.
QString logo_path();

} // namespace torva
