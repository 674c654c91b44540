#pragma once

#include <QDialog>

#include <atomic>
#include <memory>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace torva {

class TorvaApiClient;

// Sign-in to the inventory server. Accepted only after a sign-in whose
// account has access to a shop's inventory; every error keeps it open.
class LoginDialog : public QDialog {
    Q_OBJECT
public:
    LoginDialog(TorvaApiClient &api, QWidget *parent = nullptr, const QString &email = QString());

    QLineEdit *email_edit() const { return m_email; }
    QLineEdit *password_edit() const { return m_password; }
    QLabel *error_label() const { return m_error; }
    QPushButton *sign_in_button() const { return m_sign_in; }

public slots:
    // Signs in off the GUI thread; returns when the server answered or
    // Cancel stopped the wait.
    void sign_in();
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void show_error(const QString &text);

    std::shared_ptr<std::atomic<bool>> m_cancel; // set while a sign-in is under way

    TorvaApiClient &m_api;
    QLineEdit *m_email = nullptr;
    QLineEdit *m_password = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_sign_in = nullptr;
};

} // namespace torva
