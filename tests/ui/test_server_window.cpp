// The window in server mode when the server stops answering or cannot be
// reached: the real inventory server on 127.0.0.1 behind a relay that goes
// silent or down. A call that hangs shows the busy dialog, whose Cancel ends
// the wait; a read that fails says so in the status bar and in the list.
#include "core/paths.h"
#include "data/db/database.h"
#include "data/db/schema.h"
#include "data/net/torva_api_client.h"
#include "services/server_inventory_backend.h"
#include "services/sql_inventory_backend.h"
#include "ui/flows/server_call_runner.h"
#include "ui/main_window.h"
#include "ui/pages/card_list_pages.h"
#include "ui/widgets/card_tile_view.h"
#include "ui/models/buy_sell_model.h"

#include "support/running_server.h"
#include "support/scripted_prompter.h"
#include "support/switchable_relay.h"
#include "support/window_parts.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

using namespace torva;
using torva::test::SwitchableRelay;
using Mode = torva::test::SwitchableRelay::Mode;

namespace {

const QString kEmail = QStringLiteral("staff@shop.test");
const QString kPassword = QStringLiteral("pass-word-1");

// Boxes from the script; the busy dialog real, so the test finds and presses it.
class RealBusyPrompter final : public torva::test::ScriptedPrompter {
public:
    std::unique_ptr<ProgressHandle> progress(QWidget *parent, const ProgressOptions &options) override
    {
        records.append({QStringLiteral("progress"), options.title, options.label});
        return QtPrompter().progress(parent, options);
    }
};

// A click sent to the widget's native window, as the windowing system
// delivers a person's click (and not straight to the widget).
void click_as_user(QWidget *widget)
{
    QWidget *top = widget->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, widget->mapTo(top, widget->rect().center()));
}

// What happened while the window waited on a silent server.
struct WaitWatch {
    int ticks = 0;             // of a 10 ms timer: the event loop kept running
    int ticks_at_dialog = -1;  // when the busy dialog showed
    bool modal = false;
    qint64 cancel_to_return_ms = -1;
    QElapsedTimer since_cancel;
};

} // namespace

class TestServerWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void silent_server_search_can_be_cancelled();
    void typing_during_a_short_wait_is_kept();
    void cancelled_deal_keeps_its_id();
    void picture_from_a_silent_server_can_be_cancelled();
    void unreachable_server_is_told_where_the_user_looks();

private:
    MainWindow &open_window();
    // Runs `action` (which waits on the silent server) while a timer looks
    // for the busy dialog and presses its Cancel once `ready_to_cancel` holds.
    // `during_wait` runs once with the dialog up, before Cancel.
    WaitWatch cancel_busy_wait(const std::function<void()> &action,
                               const std::function<bool()> &ready_to_cancel = [] { return true; },
                               const std::function<void()> &during_wait = {});
    QString add_card(const QString &name, int quantity, double price);

    QTemporaryDir m_dir;
    server::ServerConfig m_config;
    std::unique_ptr<torva::test::RunningServer> m_server;
    std::unique_ptr<SqlInventoryBackend> m_direct;
    std::unique_ptr<SwitchableRelay> m_relay;
    std::shared_ptr<TorvaApiClient> m_api;
    std::shared_ptr<RealBusyPrompter> m_prompter;
    std::unique_ptr<MainWindow> m_window;
};

void TestServerWindow::initTestCase()
{
    QVERIFY(m_dir.isValid());
    init_paths(m_dir.filePath(QStringLiteral("base")));
    m_config.data_dir = m_dir.filePath(QStringLiteral("server"));
    m_config.database_url = QStringLiteral("sqlite:///") + m_dir.filePath(QStringLiteral("inventory.db"));
    m_server = std::make_unique<torva::test::RunningServer>(m_config);
    QVERIFY(m_server->running());
    torva::test::add_server_account(m_config, kEmail, kPassword);
    m_direct = std::make_unique<SqlInventoryBackend>(m_config.database_url);
}

void TestServerWindow::init()
{
    m_relay = std::make_unique<SwitchableRelay>(m_server->port());
    m_api = std::make_shared<TorvaApiClient>(QStringLiteral("http://127.0.0.1:%1").arg(m_relay->port()),
                                             m_dir.filePath(QStringLiteral("api_auth.json")));
    m_api->login(kEmail, kPassword);
    m_prompter = std::make_shared<RealBusyPrompter>();
}

void TestServerWindow::cleanup()
{
    m_window.reset();
    m_relay.reset();
    m_api.reset();
    Database &db = m_direct->database();
    QStringList tables = table_names();
    std::reverse(tables.begin(), tables.end());
    tables.prepend(QStringLiteral("server_session_transactions"));
    tables << QStringLiteral("server_sessions");
    for (const QString &t : std::as_const(tables))
        db.exec(QStringLiteral("DELETE FROM %1").arg(t));
    db.commit();
}

MainWindow &TestServerWindow::open_window()
{
    m_window = std::make_unique<MainWindow>(std::make_unique<ServerInventoryBackend>(m_api), m_prompter,
                                            std::make_unique<ServerCallRunner>(*m_prompter, *m_api));
    m_window->show();
    return *m_window;
}

QString TestServerWindow::add_card(const QString &name, int quantity, double price)
{
    CardDraft d;
    d.name = name;
    d.quantity = quantity;
    d.current_value = price;
    d.sticker_price = price;
    return m_direct->create_card(d).id;
}

WaitWatch TestServerWindow::cancel_busy_wait(const std::function<void()> &action,
                                             const std::function<bool()> &ready_to_cancel,
                                             const std::function<void()> &during_wait)
{
    WaitWatch watch;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { ++watch.ticks; });
    heartbeat.start(10);
    QTimer looker;
    QObject::connect(&looker, &QTimer::timeout, [&] {
        auto *busy = m_window->findChild<QWidget *>(QString::fromLatin1(ServerCallRunner::kBusyDialogName));
        if (!busy || !busy->isVisible())
            return;
        if (watch.ticks_at_dialog < 0) {
            watch.ticks_at_dialog = watch.ticks;
            watch.modal = busy->windowModality() == Qt::ApplicationModal;
        }
        // A few heartbeats with the dialog up: the window keeps painting.
        if (watch.ticks < watch.ticks_at_dialog + 5 || !ready_to_cancel() || watch.since_cancel.isValid())
            return;
        auto *cancel = busy->findChild<QPushButton *>();
        if (!cancel)
            return;
        // The way a person clicks: through the dialog's native window.
        if (during_wait)
            during_wait();
        watch.since_cancel.start();
        click_as_user(cancel);
    });
    looker.start(20);
    action();
    if (watch.since_cancel.isValid())
        watch.cancel_to_return_ms = watch.since_cancel.elapsed();
    return watch;
}

void TestServerWindow::silent_server_search_can_be_cancelled()
{
    add_card(QStringLiteral("Cinder Kitten"), 2, 13.0);
    MainWindow &w = open_window();
    QCOMPARE(w.card_lists().my_model().rowCount(), 1);

    QTest::keyClicks(ui::search_name_edit(w), QStringLiteral("Kitten"));
    m_relay->set_mode(Mode::Silent);
    QElapsedTimer whole;
    whole.start();
    const WaitWatch watch =
        cancel_busy_wait([&] { click_as_user(ui::search_button(w)); }, [] { return true; },
                         // No second action starts inside the wait.
                         [&] { click_as_user(ui::clear_button(w)); });
    QVERIFY2(watch.ticks_at_dialog >= 0, "no busy dialog");
    QVERIFY(watch.modal);
    QVERIFY2(watch.ticks >= watch.ticks_at_dialog + 5, qPrintable(QString::number(watch.ticks)));
    QVERIFY2(watch.cancel_to_return_ms >= 0 && watch.cancel_to_return_ms < 3000,
             qPrintable(QString::number(watch.cancel_to_return_ms)));
    QVERIFY2(whole.elapsed() < 10000, qPrintable(QString::number(whole.elapsed())));

    // The dialog is gone, the list says why it is empty, no box was needed.
    auto *busy = w.findChild<QWidget *>(QString::fromLatin1(ServerCallRunner::kBusyDialogName));
    QVERIFY(!busy || !busy->isVisible());
    QCOMPARE(w.card_lists().my_model().rowCount(), 0);
    QVERIFY2(ui::my_cards_list(w)->empty_text().contains(QStringLiteral("stopped waiting")),
             qPrintable(ui::my_cards_list(w)->empty_text()));
    QVERIFY2(ui::status_label(w)->text().contains(QStringLiteral("stopped waiting")), qPrintable(ui::status_label(w)->text()));
    QCOMPARE(ui::search_name_edit(w)->text(), QStringLiteral("Kitten"));
    for (const auto &r : m_prompter->records)
        QCOMPARE(r.kind, QStringLiteral("progress"));

    // The window takes the next click, and the server's answer, as usual.
    m_relay->set_mode(Mode::Forward);
    click_as_user(ui::search_button(w));
    QCOMPARE(w.card_lists().my_model().rowCount(), 1);
    QCOMPARE(ui::my_cards_list(w)->empty_text(), QString());
    QCOMPARE(ui::status_label(w)->text(), QStringLiteral("Ready"));
}

void TestServerWindow::typing_during_a_short_wait_is_kept()
{
    add_card(QStringLiteral("Cinder Kitten"), 2, 13.0);
    MainWindow &w = open_window();
    dynamic_cast<ServerCallRunner &>(w.runner()).set_busy_delay_ms(60000);
    ui::search_name_edit(w)->setFocus();
    QTest::keyClicks(ui::search_name_edit(w), QStringLiteral("Cin"));

    // Keys typed while a search waits (before any busy dialog) act only
    // once it is over, and none is lost: a scanner's next code, say.
    m_relay->set_mode(Mode::Silent);
    QString typed_during_wait;
    QTimer::singleShot(50, [&] {
        for (const Qt::Key key : {Qt::Key_D, Qt::Key_E})
            QTest::keyClick(w.windowHandle(), key);
        typed_during_wait = ui::search_name_edit(w)->text();
        m_relay->set_mode(Mode::Forward);
    });
    QTest::keyClick(w.windowHandle(), Qt::Key_Return);
    QCOMPARE(typed_during_wait, QStringLiteral("Cin"));
    QCOMPARE(w.card_lists().my_model().rowCount(), 1);
    QTRY_COMPARE(ui::search_name_edit(w)->text(), QStringLiteral("Cinde"));
}

void TestServerWindow::cancelled_deal_keeps_its_id()
{
    const QString id = add_card(QStringLiteral("Granite Bear"), 2, 20.0);
    MainWindow &w = open_window();
    w.counter().buy_sell().add_card(*m_direct->get_card(id));
    QCOMPARE(w.counter().buy_sell().model().rowCount(), 1);

    // The server stores the deal; its answer never comes back.
    m_relay->set_mode(Mode::HoldAnswers);
    const WaitWatch watch = cancel_busy_wait([&] { w.counter().full_deal(); }, [&] {
        try {
            return m_direct->get_card(id)->quantity == 1;
        } catch (const BackendError &) {
            return false; // the server is writing just now
        }
    });
    QVERIFY2(watch.ticks_at_dialog >= 0, "no busy dialog");
    QVERIFY2(watch.cancel_to_return_ms >= 0 && watch.cancel_to_return_ms < 3000,
             qPrintable(QString::number(watch.cancel_to_return_ms)));
    QCOMPARE(m_prompter->records.last().title, QStringLiteral("Deal outcome unknown"));
    QVERIFY2(m_prompter->records.last().text.contains(QStringLiteral("may or may not be stored")),
             qPrintable(m_prompter->records.last().text));
    QCOMPARE(w.counter().buy_sell().model().rowCount(), 1);

    // Pressed again once the server answers: the same deal, stored once.
    m_relay->set_mode(Mode::Forward);
    w.counter().full_deal();
    QCOMPARE(m_prompter->records.last().title, QStringLiteral("Deal already saved"));
    QCOMPARE(w.counter().buy_sell().model().rowCount(), 0);
    QCOMPARE(m_direct->get_card(id)->quantity, 1);
    ServerInventoryBackend check(m_api);
    QCOMPARE(check.current_shared_session().count, 1);
    QCOMPARE(check.current_shared_session().transactions.size(), 1);
}

void TestServerWindow::picture_from_a_silent_server_can_be_cancelled()
{
    MainWindow &w = open_window();
    Card card;
    card.id = QStringLiteral("pictured");
    card.name = QStringLiteral("Pictured Card");
    card.image_large_url = QStringLiteral("http://127.0.0.1:%1/media/pictured.png").arg(m_relay->port());

    m_relay->set_mode(Mode::Silent);
    QWidget *opened = nullptr;
    const WaitWatch watch = cancel_busy_wait([&] { opened = w.show_card_image(card); });
    QVERIFY2(watch.ticks_at_dialog >= 0, "no busy dialog");
    QVERIFY2(watch.cancel_to_return_ms >= 0 && watch.cancel_to_return_ms < 3000,
             qPrintable(QString::number(watch.cancel_to_return_ms)));
    // Stopped by the user: no picture window, and nothing to tell.
    QVERIFY(!opened);
    for (const auto &r : m_prompter->records)
        QCOMPARE(r.kind, QStringLiteral("progress"));
}

void TestServerWindow::unreachable_server_is_told_where_the_user_looks()
{
    add_card(QStringLiteral("Ivy Serpent"), 3, 4.0);
    add_card(QStringLiteral("Ivy Sprout"), 1, 2.0);

    // Started while the server cannot be reached.
    m_relay->set_mode(Mode::Down);
    MainWindow &w = open_window();
    QCOMPARE(w.card_lists().my_model().rowCount(), 0);
    QVERIFY2(ui::status_label(w)->text().contains(QStringLiteral("Could not reach TORVA server")),
             qPrintable(ui::status_label(w)->text()));
    QVERIFY2(ui::my_cards_list(w)->empty_text().contains(QStringLiteral("Could not reach TORVA server")),
             qPrintable(ui::my_cards_list(w)->empty_text()));

    // Back: the next search shows the cards and clears the message.
    m_relay->set_mode(Mode::Forward);
    QTest::mouseClick(ui::search_button(w), Qt::LeftButton);
    QCOMPARE(w.card_lists().my_model().rowCount(), 2);
    QCOMPARE(ui::status_label(w)->text(), QStringLiteral("Ready"));
    QCOMPARE(ui::my_cards_list(w)->empty_text(), QString());

    // Gone again: a search leaves no tiles of the last one behind.
    m_relay->set_mode(Mode::Down);
    QTest::keyClicks(ui::search_name_edit(w), QStringLiteral("Sprout"));
    QTest::mouseClick(ui::search_button(w), Qt::LeftButton);
    QCOMPARE(w.card_lists().my_model().rowCount(), 0);
    QVERIFY(ui::status_label(w)->text().contains(QStringLiteral("Could not reach TORVA server")));
    QVERIFY(ui::my_cards_list(w)->empty_text().contains(QStringLiteral("Could not reach TORVA server")));

    m_relay->set_mode(Mode::Forward);
    QTest::mouseClick(ui::search_button(w), Qt::LeftButton);
    QCOMPARE(w.card_lists().my_model().rowCount(), 1);
    QCOMPARE(ui::status_label(w)->text(), QStringLiteral("Ready"));
    QCOMPARE(ui::my_cards_list(w)->empty_text(), QString());
}

QTEST_MAIN(TestServerWindow)
#include "test_server_window.moc"
