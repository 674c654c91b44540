#pragma once

#include "ui/flows/flow_context.h"

#include <QPointer>

namespace torva {

class TorvaApiClient;

// Server mode: every call runs on a thread of its own while the window
// keeps painting and takes no input. A call that takes longer than a moment
// (a slow one, with a busy label, at once) shows an application-modal busy
// dialog whose Cancel stops the wait; the call then fails with CallCancelled.
// A call refused for want of a sign-in shows the sign-in dialog once and is
// made again.
class ServerCallRunner final : public CallRunner {
public:
    // How long a call without a busy label may take before the busy dialog shows.
    static constexpr int kDefaultBusyDelayMs = 400;
    // The busy dialog's object name.
    static constexpr const char *kBusyDialogName = "serverBusyDialog";

    ServerCallRunner(Prompter &prompter, TorvaApiClient &api);

    void set_window(QWidget *window) override { m_window = window; }
    void run(const std::function<void()> &call, const QString &busy_label = QString()) override;

    // The sign-in dialog, over the window when it is shown; true when the
    // user signed in.
    bool sign_in();

    void set_busy_delay_ms(int ms) { m_busy_delay_ms = ms; }

private:
    void wait_for(const std::function<void()> &call, const QString &busy_label);

    Prompter &m_prompter;
    TorvaApiClient &m_api;
    QPointer<QWidget> m_window;
    bool m_waiting = false;
    int m_busy_delay_ms = kDefaultBusyDelayMs;
};

} // namespace torva
