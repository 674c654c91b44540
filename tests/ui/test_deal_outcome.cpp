// A deal whose commit reached the server but whose answer was lost: the
// counter is told the outcome is unknown, and pressing the deal button again
// never stores the deal twice.
#include "support/cutting_proxy.h"
#include "support/pg_env.h"
#include "support/test_databases.h"
#include "support/window_fixture.h"
#include "ui/pages/session_page.h"
#include "ui/widgets/buy_sell_list_widget.h"

#include <QTest>
#include <QUrl>

using namespace torva;
using torva::test::CuttingProxy;
using torva::test::ProgramDatabase;

class TestDealOutcome : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { m_pg.create(); }
    void cleanupTestCase() { m_pg.drop(); }

    void sale_cut_after_commit_is_stored_once()
    {
        TORVA_REQUIRE_PG(server);
        Q_UNUSED(server);
        QVERIFY2(m_pg.ready(), "the test database could not be created");
        const QUrl direct(m_pg.url());
        CuttingProxy proxy(direct.host(), direct.port(5432));
        QUrl through = direct;
        through.setPort(proxy.port());

        torva::test::WindowFixture f(through.toString(QUrl::FullyEncoded));
        f.seed([](Database &db) {
            Card c;
            c.id = QStringLiteral("pika");
            c.name = QStringLiteral("Pikachu");
            c.quantity = 5;
            c.sticker_price = 10.0;
            insert_card(db, c);
        });
        MainWindow &w = f.open();
        w.add_card_to_buy_sell_list(f.card(QStringLiteral("pika")));
        QCOMPARE(w.buy_sell_cards_list->count(), 1);

        auto stored = [&] {
            Database db(m_pg.url());
            const int quantity = db.scalar(QStringLiteral("SELECT quantity FROM cards WHERE id = 'pika'")).toInt();
            const int rows = db.scalar(QStringLiteral("SELECT COUNT(*) FROM card_price_history")).toInt();
            db.rollback();
            return std::pair{quantity, rows};
        };

        proxy.cut_after_next_commit();
        w.on_full_deal_clicked();
        QCOMPARE(proxy.cuts(), 1);
        QCOMPARE(f.prompter->titles(), QStringList{QStringLiteral("Deal outcome unknown")});
        QVERIFY(f.prompter->records.last().text.contains(QLatin1String("may or may not be stored")));
        // It was stored; the list stays for the second press.
        QCOMPARE(stored(), (std::pair{4, 1}));
        QCOMPARE(w.buy_sell_cards_list->count(), 1);
        QCOMPARE(w.session_page->_sessions.size(), 0);

        w.on_full_deal_clicked();
        QCOMPARE(f.prompter->titles().last(), QStringLiteral("Deal already saved"));
        QCOMPARE(stored(), (std::pair{4, 1}));
        QCOMPARE(w.buy_sell_cards_list->count(), 0);
        QCOMPARE(w.session_page->_sessions.size(), 1);

        // A new deal of the same card is a new deal.
        w.add_card_to_buy_sell_list(f.card(QStringLiteral("pika")));
        w.on_full_deal_clicked();
        QCOMPARE(stored(), (std::pair{3, 2}));
        QCOMPARE(w.session_page->_sessions.size(), 2);
    }

private:
    ProgramDatabase m_pg{QStringLiteral("torva_test_deal_outcome")};
};

QTEST_MAIN(TestDealOutcome)
#include "test_deal_outcome.moc"
