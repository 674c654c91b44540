#pragma once

#include "core/records.h"
#include "services/inventory_backend.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <type_traits>

class QWidget;

namespace torva {

class Prompter;

// The user stopped waiting for a call (Cancel in the busy dialog). It may
// still have done its work, so it counts as an outcome not known.
class CallCancelled : public BackendError {
public:
    CallCancelled()
        : BackendError(Kind::Unknown, QStringLiteral("You stopped waiting for the TORVA server."),
                       QStringLiteral("Cancelled"))
    {
    }
};

// The call was not made: another one was still awaited. Nothing to tell;
// the user's own actions wait their turn anyway.
class CallNotMade : public BackendError {
public:
    CallNotMade() : BackendError(Kind::SignInRequired, QStringLiteral("Another server call is running.")) {}
};

// How a user action makes a backend call. What differs between the data
// modes lives here: the database is called directly; the inventory server
// adds a busy dialog for slow calls and one retry after a fresh sign-in.
class CallRunner {
public:
    virtual ~CallRunner() = default;
    // Runs `call`; a failure leaves as BackendError. `busy_label` marks a
    // slow call (a price quote, ending the session).
    virtual void run(const std::function<void()> &call, const QString &busy_label = QString()) = 0;
    // The window its dialogs belong to.
    virtual void set_window(QWidget *) {}
};

// Database mode: every call is quick and needs no sign-in.
class DirectCallRunner final : public CallRunner {
public:
    void run(const std::function<void()> &call, const QString &) override { call(); }
};

// Where the flows tell the window what changed; the window decides which
// lists to reload. Nothing patches a tile it found by itself.
class InventoryEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    // New prices of a card that open lists and dialogs may show.
    void card_prices_changed(const torva::Card &card);
    // Stock or card fields changed; reload the named lists.
    void stock_changed(bool my_cards, bool all_cards);
    // A card was added, deleted or got a new picture: reload the current list.
    void cards_changed();
    // A card's whole stock crossed zero: it enters or leaves My Cards.
    void my_cards_membership_changed();
    // A base quantity typed on a tile was saved; tiles of the card take it
    // as the value their next change starts from.
    void base_quantity_saved(const QString &card_id, int quantity);
    // Market prices of a set were saved.
    void set_prices_changed(const QString &set_id);
};

// What every flow works with.
struct FlowContext {
    InventoryBackend &backend;
    Prompter &prompter;
    CallRunner &runner;
    InventoryEvents &events;
    QWidget *window = nullptr; // parent of the boxes
};

// Runs one backend call through the runner and hands back its result.
template <typename F>
auto call_backend(CallRunner &runner, F &&fn, const QString &busy_label = QString()) -> decltype(fn())
{
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
        runner.run([&] { fn(); }, busy_label);
    } else {
        std::optional<R> result;
        runner.run([&] { result.emplace(fn()); }, busy_label);
        return std::move(*result);
    }
}

// The usual box for a failed call: a refusal shows its own title and text;
// a storage failure is a critical "DB Error" box with `failed` on the first
// line and the error on the next; a sign-in that was not given, or a wait
// the user cancelled, shows nothing.
void report_backend_error(Prompter &prompter, QWidget *parent, const BackendError &e, const QString &failed);

} // namespace torva
