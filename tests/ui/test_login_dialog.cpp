// The sign-in dialog against a stand-in inventory server on 127.0.0.1.
#include "data/net/torva_api_client.h"
#include "support/fake_http_server.h"
#include "ui/dialogs/login_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace torva;

namespace {

// Signs in "staff@shop.example" with "right-password"; "visitor@shop.example"
// signs in too but belongs to no shop.
class FakeInventoryServer {
public:
    // Registers two handlers on the embedded HTTP server. POST /auth/login accepts any e-mail
    // whose password matches and notes whether that e-mail is the shop member. GET /me reports an
    // org_id only when the last accepted login was the member. A refused login returns before
    // touching m_member, so /me keeps answering for the previous success.
    FakeInventoryServer()
    {
        m_http.server().Post("/auth/login", [this](const httplib::Request &req, httplib::Response &res) {
            // A body that is not a JSON object gives an empty object, so the password read below
            // is empty and the request gets the 401 answer.
            const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
            const QString email = body.value(QStringLiteral("email")).toString();
            if (body.value(QStringLiteral("password")).toString() != QLatin1String("right-password")) {
                res.status = 401;
                res.set_content(R"({"detail":"Wrong e-mail or password."})", "application/json");
                return;
            }
            // The comparison is exact. The "member" row types the address with spaces around it,
            // so it is accepted only because the dialog trims the e-mail before sending it.
            m_member = email == QLatin1String("staff@shop.example");
            res.set_content(R"({"access_token":"a1","refresh_token":"r1","token_type":"bearer"})", "application/json");
        });
        m_http.server().Get("/me", [this](const httplib::Request &, httplib::Response &res) {
            // A null org_id is what the "no shop" row turns into its access message.
            res.set_content(m_member ? R"({"org_id":"shop"})" : R"({"org_id":null})", "application/json");
        });
    }
    bool start() { return m_http.start(); }
    QString url() const { return m_http.base_url(); }
    // Counts every request the server received; outcomes() compares it with zero to tell whether
    // the dialog used the network at all.
    int requests() const { return m_http.request_count(); }

private:
    torva::test::FakeHttpServer m_http;
    // Written by the login handler and read by the /me handler, so it is atomic for the HTTP
    // server's threads. It starts false, so /me reports no shop before any login.
    std::atomic<bool> m_member{false};
};

} // namespace

class TestLoginDialog : public QObject {
    Q_OBJECT

private slots:
    void focus_starts_where_typing_is_needed();
    void outcomes_data();
    void outcomes();
    void token_file_that_cannot_be_written();
    void cancel_stops_waiting_for_a_silent_server();
};

// With no e-mail given, focus starts in the e-mail box. With one passed as the third constructor
// argument, focus starts in the password box, which hides what is typed.
void TestLoginDialog::focus_starts_where_typing_is_needed()
{
    QTemporaryDir dir;
    // The base URL is a closed port; the checks here concern only the title and focus.
    TorvaApiClient api(QStringLiteral("http://127.0.0.1:9"), dir.filePath(QStringLiteral("api_auth.json")));
    LoginDialog blank(api);
    QCOMPARE(blank.windowTitle(), QStringLiteral("Sign in to TORVA"));
    QCOMPARE(blank.focusWidget(), blank.email_edit());
    LoginDialog known(api, nullptr, QStringLiteral("staff@shop.example"));
    QCOMPARE(known.focusWidget(), known.password_edit());
    QCOMPARE(known.password_edit()->echoMode(), QLineEdit::Password);
}

// Each row gives what is typed and whether the client points at the running FakeInventoryServer.
// It also gives whether the dialog closes accepted, the prefix the error label must start with,
// and whether the server saw any request.
void TestLoginDialog::outcomes_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("asks_server");
    QTest::newRow("member") << " staff@shop.example " << "right-password" << true << true << QString() << true;
    // Blank or space-only fields are refused before any request, so asks_server is false.
    QTest::newRow("blank email") << "  " << "right-password" << true << false
                                 << "Enter your email and password." << false;
    QTest::newRow("blank password") << "staff@shop.example" << "" << true << false
                                    << "Enter your email and password." << false;
    QTest::newRow("wrong password") << "staff@shop.example" << "wrong" << true << false
                                    << "Incorrect email or password." << true;
    QTest::newRow("no shop") << "visitor@shop.example" << "right-password" << true << false
                             << "This account doesn't have access to a TORVA inventory. Ask your store's TORVA "
                                "administrator to add it."
                             << true;
    // With reachable false the dialog does try the network, but FakeInventoryServer counts
    // nothing. The expected text is only a prefix because the connection error follows it.
    QTest::newRow("server down") << "staff@shop.example" << "right-password" << false << false
                                 << "Could not reach TORVA server: " << false;
}

// Each row gets a fresh server, folder and client. The click returns only once the attempt has
// finished, so every check after it sees the final state.
void TestLoginDialog::outcomes()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(bool, reachable);
    QFETCH(bool, accepted);
    QFETCH(QString, error);
    QFETCH(bool, asks_server);

    FakeInventoryServer server;
    QVERIFY(server.start());
    QTemporaryDir dir;
    // The data folder does not exist yet, so the member row's file check shows that saving the
    // tokens creates it.
    const QString token_path = dir.filePath(QStringLiteral("data/api_auth.json"));
    // A closed port on this machine stands for a server that is down.
    TorvaApiClient api(reachable ? server.url() : QStringLiteral("http://127.0.0.1:9"), token_path, 5.0);
    LoginDialog dialog(api);
    dialog.show();
    dialog.email_edit()->setText(email);
    dialog.password_edit()->setText(password);
    QTest::mouseClick(dialog.sign_in_button(), Qt::LeftButton);

    QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
    QCOMPARE(server.requests() > 0, asks_server);
    // The button is enabled again after every outcome, the accepted one included.
    QCOMPARE(dialog.sign_in_button()->isEnabled(), true);
    if (accepted) {
        QVERIFY(api.has_session());
        QVERIFY(QFile::exists(token_path));
        QVERIFY(dialog.error_label()->isHidden());
        return;
    }
    QVERIFY(dialog.isVisible());
    QVERIFY2(dialog.error_label()->text().startsWith(error), qPrintable(dialog.error_label()->text()));
    QVERIFY(!dialog.error_label()->isHidden());
    // Ready for another try: the password is selected and has the focus.
    QCOMPARE(dialog.focusWidget(), dialog.password_edit());
    // The password is selected for retyping; for the blank-password row both sides are empty.
    QCOMPARE(dialog.password_edit()->selectedText(), password);
    // An account without a shop leaves no sign-in behind.
    QVERIFY(!api.has_session());
    QVERIFY(!QFile::exists(token_path));
}

// The server accepts the member, so the refusal comes only from the token file: the dialog is not
// accepted, and the error names the path it could not write.
void TestLoginDialog::token_file_that_cannot_be_written()
{
    FakeInventoryServer server;
    QVERIFY(server.start());
    QTemporaryDir dir;
    // The token file's folder is a plain file: the sign-in works, saving it cannot.
    const QString blocker = dir.filePath(QStringLiteral("data"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    TorvaApiClient api(server.url(), blocker + QStringLiteral("/api_auth.json"));
    LoginDialog dialog(api);
    dialog.show();
    dialog.email_edit()->setText(QStringLiteral("staff@shop.example"));
    dialog.password_edit()->setText(QStringLiteral("right-password"));
    QTest::mouseClick(dialog.sign_in_button(), Qt::LeftButton);
    // result() returns int, hence the cast.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY2(dialog.error_label()->text().startsWith(QStringLiteral("Signed in, but couldn't save the sign-in to ") +
                                                     blocker),
             qPrintable(dialog.error_label()->text()));
}

// A server that takes the connection and never answers (stopped, say, with
// SIGSTOP): the dialog keeps painting, and Cancel stops the wait, not the dialog.
void TestLoginDialog::cancel_stops_waiting_for_a_silent_server()
{
    // The zeroed address gives port 0, so the system picks a free loopback port. After listen,
    // connections complete into the backlog of 8, but nothing ever accepts or reads, so a request
    // hangs.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
    QVERIFY(::listen(fd, 8) == 0);
    socklen_t len = sizeof addr;
    // getsockname reads back the chosen port in network byte order, and ntohs turns it into the
    // URL's port.
    QVERIFY(::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0);
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(ntohs(addr.sin_port));

    QTemporaryDir dir;
    TorvaApiClient api(url, dir.filePath(QStringLiteral("data/api_auth.json")), 30.0);
    LoginDialog dialog(api);
    dialog.show();
    dialog.email_edit()->setText(QStringLiteral("staff@shop.example"));
    dialog.password_edit()->setText(QStringLiteral("right-password"));
    auto *cancel = dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel);
    bool painted_while_waiting = false;
    // The timer fires only if events are processed while the click still waits on the server.
    // Finding the sign-in button disabled then shows the wait was still under way.
    QTimer::singleShot(300, &dialog, [&] {
        // Still waiting, and the dialog answers: the person presses Cancel.
        painted_while_waiting = !dialog.sign_in_button()->isEnabled();
        QTest::mouseClick(cancel, Qt::LeftButton);
    });
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(dialog.sign_in_button(), Qt::LeftButton);
    // Under five seconds shows the wait ended at the Cancel click, not by the client giving up on
    // its own.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(painted_while_waiting);
    QVERIFY(dialog.isVisible());
    QVERIFY2(dialog.error_label()->text().startsWith(QStringLiteral("You stopped waiting for the TORVA server")),
             qPrintable(dialog.error_label()->text()));
    // Once the wait is stopped, the dialog is ready for another attempt and holds no session.
    QVERIFY(dialog.sign_in_button()->isEnabled());
    QVERIFY(!api.has_session());
    // Cancel again, with nothing under way, closes the dialog.
    QTest::mouseClick(cancel, Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
    ::close(fd);
}

// QTEST_MAIN supplies main(), creating the application object the widgets need.
QTEST_MAIN(TestLoginDialog)
#include "test_login_dialog.moc"
