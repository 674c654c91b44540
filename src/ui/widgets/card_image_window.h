#pragma once

#include "core/records.h"

#include <QList>
#include <QPointer>

#include <functional>

class QWidget;

namespace torva {

class Prompter;

// Downloads the card's missing pictures; false when the user stopped it.
using PictureFetch = std::function<bool(const Card &card)>;

// Opens the card's large picture in its own non-modal window, downloading it
// first when needed (through `fetch` when given, else here and now); tells
// the user through `prompter` when there is none. The window is added to
// `open_dialogs` and taken out again when destroyed. Returns the window, or
// nullptr when none was opened.
QWidget *show_card_image(QWidget *main_window, const Card &card, Prompter &prompter,
                         QList<QPointer<QWidget>> &open_dialogs, const PictureFetch &fetch = {});

} // namespace torva
