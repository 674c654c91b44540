/*
 * Encodes each line to UTF-8 before locking, then writes it with a newline under a function-local
 * mutex, so concurrent calls never interleave.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace torva {

void log_line(const QString &line)
{
    static std::mutex mutex;
    const QByteArray bytes = line.toUtf8();
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace torva
