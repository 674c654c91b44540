#include "ui/dialogs/login_dialog.h"

#include "data/net/torva_api_client.h"
#include "ui/widgets/wait_cursor.h"

#include <QDialogButtonBox>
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
    connect(buttons, &QDialogButtonBox::accepted, this, &LoginDialog::sign_in);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    (email.isEmpty() ? m_email : m_password)->setFocus();
}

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
    if (email.isEmpty() || password.isEmpty()) {
        show_error(QStringLiteral("Enter your email and password."));
        return;
    }
    std::optional<QString> failure;
    m_sign_in->setEnabled(false);
    {
        WaitCursor wait;
        try {
            m_api.login(email, password);
        } catch (const ApiError &e) {
            failure = e.status == 401 ? QStringLiteral("Incorrect email or password.") : e.detail;
        } catch (const TokenFileError &e) {
            failure = QStringLiteral("Signed in, but couldn't save the sign-in to %1: %2").arg(e.path, e.reason);
        }
    }
    m_sign_in->setEnabled(true);
    if (failure) {
        show_error(*failure);
        return;
    }
    if (!m_api.has_inventory_access()) {
        m_api.logout();
        show_error(QStringLiteral("This account doesn't have access to a TORVA inventory. Ask your store's TORVA "
                                  "administrator to add it."));
        return;
    }
    accept();
}

} // namespace torva
