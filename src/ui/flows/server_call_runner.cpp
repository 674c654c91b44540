#include "ui/flows/server_call_runner.h"

#include "core/log.h"
#include "data/net/http_client.h"
#include "ui/dialogs/login_dialog.h"
#include "ui/prompter.h"
#include "ui/widgets/wait_cursor.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace torva {

namespace {

constexpr int kCancelPollMs = 50;

// Calls wait here rather than in the global pool, where a page of pictures
// from a silent server can hold every thread. A thread that stays keeps its
// connection to the server alive between calls.
QThreadPool &call_pool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool(qApp);
        p->setMaxThreadCount(2);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

// While a call is awaited the window paints but acts on no input, so no
// second action starts inside the wait. What the user typed or clicked
// before the busy dialog showed is handed on once the call is over (a
// quick call costs no keystroke, say of a barcode scanner); once the
// dialog shows, only the dialog takes input (Cancel), and the rest is
// dropped. Only what the user does is held back (spontaneous events),
// never what the program sends itself.
class InputBlock final : public QObject {
public:
    InputBlock() : m_modal_before(QApplication::activeModalWidget()) { qApp->installEventFilter(this); }
    ~InputBlock() override
    {
        qApp->removeEventFilter(this);
        for (Held &held : m_held)
            if (held.receiver)
                QCoreApplication::postEvent(held.receiver, held.event.release());
    }
    InputBlock(const InputBlock &) = delete;
    InputBlock &operator=(const InputBlock &) = delete;

    // The busy dialog is up: the user sees the window is busy.
    void busy_shown()
    {
        m_holding = false;
        m_held.clear();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A shortcut would act now, inside the wait.
        const bool shortcut = event->type() == QEvent::Shortcut;
        if (!shortcut && (!event->spontaneous() || !is_input(event->type())))
            return false;
        if (for_busy_dialog(watched))
            return false;
        if (m_holding && !shortcut && is_replayable(event->type()))
            m_held.push_back({watched, std::unique_ptr<QEvent>(event->clone())});
        event->ignore();
        return true;
    }

private:
    struct Held {
        QPointer<QObject> receiver;
        std::unique_ptr<QEvent> event;
    };

    // Input reaches the native window first, then the widget under it.
    bool for_busy_dialog(QObject *watched) const
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == m_modal_before)
            return false;
        if (watched->isWindowType())
            return watched == modal->windowHandle();
        if (watched->isWidgetType()) {
            auto *widget = static_cast<QWidget *>(watched);
            return widget == modal || modal->isAncestorOf(widget);
        }
        return modal->isAncestorOf(qobject_cast<QWidget *>(watched->parent()));
    }

    static bool is_replayable(QEvent::Type type)
    {
        switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
            return true;
        default:
            return false;
        }
    }

    static bool is_input(QEvent::Type type)
    {
        switch (type) {
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::Close:
            return true;
        default:
            return is_replayable(type);
        }
    }

    QPointer<QWidget> m_modal_before;
    bool m_holding = true;
    std::vector<Held> m_held;
};

// What the pool thread hands back. `finished` is set last, after the wake-up
// was posted, so the waiting frame (and its event loop) outlives the call.
struct CallState {
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::optional<BackendError> failure;
    QString error; // any other failure, as text

    bool is_finished()
    {
        std::lock_guard lock(mutex);
        return finished;
    }
};

} // namespace

ServerCallRunner::ServerCallRunner(Prompter &prompter, TorvaApiClient &api) : m_prompter(prompter), m_api(api) {}

bool ServerCallRunner::sign_in()
{
    LoginDialog dialog(m_api, m_window && m_window->isVisible() ? m_window.data() : nullptr);
    return m_prompter.exec_dialog(dialog);
}

void ServerCallRunner::run(const std::function<void()> &call, const QString &busy_label)
{
    // Timers and queued calls still run while a call is awaited; one of them
    // must not start a second wait inside the first.
    if (m_waiting) {
        log_line(QStringLiteral("[API] A call was not made: another server call is running."));
        throw CallNotMade();
    }
    m_waiting = true;
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{m_waiting};

    // A call the server turned away for want of a sign-in is made once more
    // after the sign-in dialog.
    for (int attempt = 1;; ++attempt) {
        try {
            wait_for(call, busy_label);
            return;
        } catch (const CallCancelled &) {
            throw;
        } catch (const BackendError &e) {
            if (e.kind != BackendError::Kind::SignInRequired || attempt > 1 || !sign_in())
                throw;
        }
    }
}

void ServerCallRunner::wait_for(const std::function<void()> &call, const QString &busy_label)
{
    InputBlock block;
    std::optional<WaitCursor> wait_cursor(std::in_place);
    std::unique_ptr<ProgressHandle> busy;
    auto open_busy = [&] {
        if (busy)
            return;
        wait_cursor.reset(); // the dialog's Cancel wants the ordinary pointer
        ProgressOptions options;
        options.label = busy_label.isEmpty() ? QStringLiteral("Waiting for the TORVA server...") : busy_label;
        options.cancel_text = QStringLiteral("Cancel");
        options.minimum = 0;
        options.maximum = 0;
        options.application_modal = true;
        options.object_name = QString::fromLatin1(kBusyDialogName);
        block.busy_shown();
        busy = m_prompter.progress(m_window, options);
    };
    // A slow call says so at once; any other only when it is slow after all.
    if (!busy_label.isEmpty())
        open_busy();

    const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    bool woken = false; // by the call, as it ends
    QEventLoop loop;
    auto state = std::make_shared<CallState>();
    // The call may refer to this frame: the frame waits for it to finish,
    // even after Cancel (which stops its transfers).
    call_pool().start([call, cancel, state, loop = &loop, woken = &woken] {
        std::optional<BackendError> failure;
        QString error;
        {
            const CancelScope scope(cancel);
            try {
                call();
            } catch (const BackendError &e) {
                failure = e;
            } catch (const std::exception &e) {
                error = QString::fromUtf8(e.what());
            } catch (...) {
                error = QStringLiteral("An unknown failure ended the call.");
            }
        }
        QMetaObject::invokeMethod(
            loop,
            [loop, woken] {
                *woken = true;
                loop->quit();
            },
            Qt::QueuedConnection);
        {
            std::lock_guard lock(state->mutex);
            state->failure = std::move(failure);
            state->error = std::move(error);
            state->finished = true;
        }
        state->finished_cv.notify_all();
    });

    QTimer show_busy;
    show_busy.setSingleShot(true);
    QObject::connect(&show_busy, &QTimer::timeout, &loop, [&] {
        if (!state->is_finished())
            open_busy();
    });
    QTimer watch_cancel;
    watch_cancel.setInterval(kCancelPollMs);
    QObject::connect(&watch_cancel, &QTimer::timeout, &loop, [&] {
        if (busy && !cancel->load() && busy->was_canceled()) {
            log_line(QStringLiteral("[API] The wait for the TORVA server was cancelled."));
            cancel->store(true);
            busy->close();
        }
    });
    if (!busy)
        show_busy.start(m_busy_delay_ms);
    watch_cancel.start();
    loop.exec();
    show_busy.stop();
    watch_cancel.stop();
    if (busy)
        busy->close();
    // Ended from outside (the program is quitting): the call is stopped.
    if (!woken)
        cancel->store(true);
    {
        std::unique_lock lock(state->mutex);
        state->finished_cv.wait(lock, [&] { return state->finished; });
    }

    // An answer that came in spite of Cancel still counts.
    if (!state->failure && state->error.isEmpty())
        return;
    if (cancel->load())
        throw CallCancelled();
    if (state->failure)
        throw *state->failure;
    throw BackendError::failure(state->error);
}

} // namespace torva
