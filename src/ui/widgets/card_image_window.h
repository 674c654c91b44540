#pragma once

#include "core/records.h"

#include <QList>
#include <QPointer>

class QWidget;

namespace torva {

class Prompter;

// Opens the card's large picture in its own non-modal window, downloading it
// first when needed; tells the user through `prompter` when there is none.
// The window is added to `open_dialogs` and taken out again when destroyed.
// Returns the window, or nullptr when none was opened.
QWidget *show_card_image(QWidget *main_window, const Card &card, Prompter &prompter,
                         QList<QPointer<QWidget>> &open_dialogs);

} // namespace torva
