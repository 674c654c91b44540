#pragma once

#include "ui/flows/flow_context.h"

#include <QPointer>

namespace torva {

class TorvaApiClient;

// Server mode: a call refused for want of a sign-in shows the sign-in
// dialog once and is made again; a slow call (one with a busy label) runs
// on a pool thread behind an application-modal busy dialog while the
// window keeps painting.
class ServerCallRunner final : public CallRunner {
public:
    ServerCallRunner(Prompter &prompter, TorvaApiClient &api);

    void set_window(QWidget *window) override { m_window = window; }
    void run(const std::function<void()> &call, const QString &busy_label = QString()) override;

    // The sign-in dialog, over the window when it is shown; true when the
    // user signed in.
    bool sign_in();

private:
    void run_behind_busy_dialog(const std::function<void()> &call, const QString &label);

    Prompter &m_prompter;
    TorvaApiClient &m_api;
    QPointer<QWidget> m_window;
    bool m_blocking_active = false;
};

} // namespace torva
