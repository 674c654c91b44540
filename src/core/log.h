#pragma once

#include <QString>

namespace torva {

// Writes one diagnostic line to standard output and flushes at once, so a
// killed or crashed program loses none. Safe to call from any thread.
void log_line(const QString &line);

} // namespace torva
