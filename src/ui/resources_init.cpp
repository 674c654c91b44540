#include "ui/resources_init.h"

#include <QtGlobal>
#include <mutex>

static void register_torva_resources()
{
    // Static libraries drop unreferenced resource objects; this keeps them.
    Q_INIT_RESOURCE(resources);
}

namespace torva {

void init_ui_resources()
{
    static std::once_flag once;
    std::call_once(once, register_torva_resources);
}

} // namespace torva
