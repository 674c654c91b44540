#pragma once

namespace torva {

// Registers the embedded pictures (the logo); safe to call more than once.
void init_ui_resources();

} // namespace torva
