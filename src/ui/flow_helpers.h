#pragma once

#include "core/money.h"

#include <QString>
#include <exception>

namespace torva {

// Small pieces the main window's flows share.

// The exception's message as text.
QString error_text(const std::exception &e);

} // namespace torva
