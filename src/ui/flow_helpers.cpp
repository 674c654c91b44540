/*
 * Converts a std::exception's UTF-8 message into text the flows show.
 */
#include "ui/flow_helpers.h"

namespace torva {

QString error_text(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace torva
