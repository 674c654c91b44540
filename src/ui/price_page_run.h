#pragma once

#include "core/records.h"
#include "ui/dialogs/price_update_dialog.h"

#include <QList>
#include <QPointer>

namespace torva {

// One run of the page price refresh. Only the callbacks of the run's
// lookups hold it.
struct PricePageRun {
    QList<Card> cards; // in page order
    int index = 0;     // the next card
    int updated = 0;
    int unchanged = 0;
    int errors = 0;
    QPointer<PriceUpdateDialog> dlg;
};

} // namespace torva
