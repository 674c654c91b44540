#include "ui/flows/server_call_runner.h"

#include "services/background.h"
#include "ui/dialogs/login_dialog.h"
#include "ui/prompter.h"
#include "ui/widgets/wait_cursor.h"

#include <QEventLoop>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <memory>

namespace torva {

ServerCallRunner::ServerCallRunner(Prompter &prompter, TorvaApiClient &api) : m_prompter(prompter), m_api(api) {}

bool ServerCallRunner::sign_in()
{
    LoginDialog dialog(m_api, m_window && m_window->isVisible() ? m_window.data() : nullptr);
    return m_prompter.exec_dialog(dialog);
}

void ServerCallRunner::run(const std::function<void()> &call, const QString &busy_label)
{
    const bool blocking = !busy_label.isEmpty();
    if (blocking) {
        // Timers and queued calls still run while the busy dialog waits;
        // one of them must not start a second wait inside the first.
        if (m_blocking_active)
            throw BackendError(BackendError::Kind::SignInRequired, QStringLiteral("Another server call is running."));
        m_blocking_active = true;
    }
    struct Reset {
        bool &flag;
        bool armed;
        ~Reset()
        {
            if (armed)
                flag = false;
        }
    } reset{m_blocking_active, blocking};

    // A call the server turned away for want of a sign-in is made once more
    // after the sign-in dialog.
    for (int attempt = 1;; ++attempt) {
        try {
            if (blocking) {
                run_behind_busy_dialog(call, busy_label);
            } else {
                const WaitCursor wait;
                call();
            }
            return;
        } catch (const BackendError &e) {
            if (e.kind != BackendError::Kind::SignInRequired || attempt > 1 || !sign_in())
                throw;
        }
    }
}

void ServerCallRunner::run_behind_busy_dialog(const std::function<void()> &call, const QString &label)
{
    ProgressOptions options;
    options.label = label;
    options.minimum = 0;
    options.maximum = 0;
    options.application_modal = true;
    const std::unique_ptr<ProgressHandle> busy = m_prompter.progress(m_window, options);

    struct Outcome {
        bool done = false;
        std::optional<BackendError> failure;
        QString error;
    };
    auto outcome = std::make_shared<Outcome>();
    QEventLoop loop;
    QPointer<QEventLoop> waiting(&loop);
    // The call only touches values that outlive this wait.
    static KeepAliveSet in_flight;
    run_in_background(
        std::function<QVariant()>([call, outcome] {
            try {
                call();
            } catch (const BackendError &e) {
                outcome->failure = e;
            }
            return QVariant();
        }),
        [outcome, waiting](const QVariant &) {
            outcome->done = true;
            if (waiting)
                waiting->quit();
        },
        [outcome, waiting](const QString &message, const QString &) {
            outcome->done = true;
            outcome->error = message;
            if (waiting)
                waiting->quit();
        },
        &in_flight);
    if (!outcome->done)
        loop.exec();
    busy->close();
    if (outcome->failure)
        throw *outcome->failure;
    if (!outcome->error.isEmpty())
        throw BackendError::failure(outcome->error);
}

} // namespace torva
