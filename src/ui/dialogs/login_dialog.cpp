/*
 * Provides a modal sign-in form whose Sign in button runs sign_in rather than closing the dialog.
 * sign_in copies the email and password and runs the login and the inventory-access check on a
 * worker thread through QtConcurrent. A local QEventLoop keeps the dialog painting and answering
 * until the worker finishes. m_cancel holds a shared atomic flag only while a sign-in is under
 * way: reject and closeEvent set it instead of closing, and sign_in reads and drops it afterwards.
 * The dialog accepts only on the SignedIn outcome, and every other outcome reaches show_error.
 */
#include "ui/dialogs/login_dialog.h"

#include "data/net/torva_api_client.h"
#include "ui/widgets/wait_cursor.h"

#include "data/net/http_client.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

namespace torva {

LoginDialog::LoginDialog(TorvaApiClient &api, QWidget *parent, const QString &email) : QDialog(parent), m_api(api)
{
    setWindowTitle(QStringLiteral("Sign in to TORVA"));
    setModal(true);
    setMinimumWidth(360);
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    m_email = new QLineEdit(email, this);
    m_email->setObjectName(QStringLiteral("loginEmail"));
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("loginPassword"));
    m_password->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Email"), m_email);
    form->addRow(QStringLiteral("Password"), m_password);
    layout->addLayout(form);

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("loginError"));
    m_error->setStyleSheet(QStringLiteral("color: #c0392b;"));
    m_error->setWordWrap(true);
    m_error->hide();
    layout->addWidget(m_error);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    m_sign_in = buttons->addButton(QStringLiteral("Sign in"), QDialogButtonBox::AcceptRole);
    m_sign_in->setObjectName(QStringLiteral("loginSignIn"));
    m_sign_in->setDefault(true);
    // Accept goes to sign_in, not to accept, so the dialog closes only after the server lets the
    // account in.
    connect(buttons, &QDialogButtonBox::accepted, this, &LoginDialog::sign_in);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    (email.isEmpty() ? m_email : m_password)->setFocus();
}

// The password is selected so that typing again replaces it.
void LoginDialog::show_error(const QString &text)
{
    m_error->setText(text);
    m_error->show();
    m_password->selectAll();
    m_password->setFocus();
}

void LoginDialog::sign_in()
{
    const QString email = m_email->text().trimmed();
    const QString password = m_password->text();
    // The email is trimmed before the check, so spaces alone count as empty. The password is taken
    // as typed.
    if (email.isEmpty() || password.isEmpty()) {
        show_error(QStringLiteral("Enter your email and password."));
        return;
    }
    // The nested event loop below keeps delivering events, so this can be called again during a
    // wait; a second call returns without starting another sign-in.
    if (m_cancel)
        return; // a sign-in is under way
    enum class Outcome { SignedIn, Failed, NoAccess };
    struct Result {
        Outcome outcome = Outcome::Failed;
        QString failure;
    };
    // The server may be slow or frozen: the dialog keeps painting and its
    // Cancel stops the wait, leaving the dialog open to try again.
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    // These are re-enabled after the loop on every path, before any error is shown.
    m_email->setEnabled(false);
    m_password->setEnabled(false);
    m_sign_in->setEnabled(false);
    m_error->hide();
    WaitCursor wait;
    QFutureWatcher<Result> watcher;
    QEventLoop loop;
    // The watcher's finish quits the local loop. exec is entered only while the worker has not yet
    // finished.
    connect(&watcher, &QFutureWatcher<Result>::finished, &loop, &QEventLoop::quit);
    TorvaApiClient &api = m_api;
    // The worker gets copies of the email, password and flag pointer, and holds the flag alive on
    // its own. Only the client is shared, by reference.
    watcher.setFuture(QtConcurrent::run([&api, email, password, cancel = m_cancel] {
        CancelScope scope(cancel);
        Result r;
        try {
            api.login(email, password);
            // An account that signs in without inventory access is logged out again, so no session
            // is kept for it.
            if (!api.has_inventory_access()) {
                api.logout();
                r.outcome = Outcome::NoAccess;
                return r;
            }
            r.outcome = Outcome::SignedIn;
        } catch (const ApiError &e) {
            // A 401 becomes a credentials message; any other API status shows the server's own
            // detail.
            r.failure = e.status == 401 ? QStringLiteral("Incorrect email or password.") : e.detail;
        } catch (const TokenFileError &e) {
            r.failure = QStringLiteral("Signed in, but couldn't save the sign-in to %1: %2").arg(e.path, e.reason);
        } catch (const std::exception &e) {
            r.failure = QString::fromUtf8(e.what());
        }
        return r;
    }));
    if (!watcher.isFinished())
        loop.exec();
    const Result result = watcher.result();
    // The flag is read before the reset below, which ends the "under way" state for reject and
    // closeEvent.
    const bool cancelled = m_cancel->load();
    m_cancel.reset();
    m_email->setEnabled(true);
    m_password->setEnabled(true);
    m_sign_in->setEnabled(true);
    // A cancel counts only when the sign-in did not succeed. A sign-in that finished anyway is
    // still accepted.
    if (cancelled && result.outcome != Outcome::SignedIn) {
        show_error(QStringLiteral("You stopped waiting for the TORVA server. Sign in again when it answers."));
        return;
    }
    switch (result.outcome) {
    case Outcome::Failed:
        show_error(result.failure);
        return;
    case Outcome::NoAccess:
        show_error(QStringLiteral("This account doesn't have access to a TORVA inventory. Ask your store's TORVA "
                                  "administrator to add it."));
        return;
    case Outcome::SignedIn:
        accept();
        return;
    }
}

// While a sign-in is under way, Cancel and Escape only set the flag, and the dialog stays open for
// sign_in to report.
void LoginDialog::reject()
{
    // While signing in, Cancel (or Escape) stops the wait rather than the dialog.
    if (m_cancel) {
        m_cancel->store(true);
        return;
    }
    QDialog::reject();
}

// Closing the window during a sign-in is refused and turned into a cancel, for the same reason as
// reject.
void LoginDialog::closeEvent(QCloseEvent *event)
{
    if (m_cancel) {
        m_cancel->store(true);
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace torva
