#pragma once

#include <QString>
#include <QList>
#include <QPair>

namespace torva {

// The first ".env" found in start_dir or one of its parents, or "" if none.
QString find_dotenv(const QString &start_dir);

// Parses .env text: KEY=VALUE lines, "export " prefix allowed, blanks and
// '#' comments skipped, lines without '=' ignored, matching quotes removed.
QList<QPair<QString, QString>> parse_dotenv(const QString &text);

// Loads the KEY=VALUE lines of `path` into the environment; variables
// already set keep their value. False when the file cannot be read.
bool load_env_file(const QString &path);

// Loads the first .env from start_dir upwards into the environment;
// variables already set keep their value. Returns the file used, or "".
QString load_dotenv(const QString &start_dir);

} // namespace torva
