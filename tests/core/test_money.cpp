#include "core/money.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace torva;

class TestMoney : public QObject {
    Q_OBJECT
private slots:
    void rounds_exact_binary_value_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("places");
        QTest::addColumn<double>("expected");
        // Stored below the tie: a decimal half that is not a binary one.
        QTest::newRow("2.675 stored low") << 2.675 << 2 << 2.67;
        QTest::newRow("1.45 stored low") << 1.45 << 1 << 1.4;
        QTest::newRow("1.15 stored low") << 1.15 << 1 << 1.1;
        QTest::newRow("1.005 stored low") << 1.005 << 2 << 1.0;
        // Stored just above the tie.
        QTest::newRow("1.35 stored high") << 1.35 << 1 << 1.4;
        // Exact binary ties go to the even digit.
        QTest::newRow("0.125 tie to even down") << 0.125 << 2 << 0.12;
        QTest::newRow("0.375 tie to even up") << 0.375 << 2 << 0.38;
        QTest::newRow("1.25 tie down") << 1.25 << 1 << 1.2;
        QTest::newRow("0.75 tie up") << 0.75 << 1 << 0.8;
        QTest::newRow("2.5 to 0 places") << 2.5 << 0 << 2.0;
        QTest::newRow("3.5 to 0 places") << 3.5 << 0 << 4.0;
        QTest::newRow("negative tie") << -0.125 << 2 << -0.12;
        QTest::newRow("negative stored low") << -2.675 << 2 << -2.67;
        // Ordinary rounding and values that need none.
        QTest::newRow("5.017 up") << 5.017 << 2 << 5.02;
        QTest::newRow("0.0435 down to zero") << 0.0435 << 1 << 0.0;
        QTest::newRow("whole number") << 15.0 << 2 << 15.0;
        QTest::newRow("huge whole number") << 1e300 << 2 << 1e300;
        QTest::newRow("tiny") << 1e-300 << 2 << 0.0;
        QTest::newRow("subnormal") << std::numeric_limits<double>::denorm_min() << 22 << 0.0;
        QTest::newRow("zero") << 0.0 << 2 << 0.0;
        QTest::newRow("22 places") << 0.1 << 22 << 0.1;
    }
    void rounds_exact_binary_value()
    {
        QFETCH(double, value);
        QFETCH(int, places);
        QFETCH(double, expected);
        const double got = round_half_even(value, places);
        // Bit-exact: the result must be the double nearest the rounded decimal.
        QVERIFY2(got == expected, qPrintable(QStringLiteral("%1 -> %2, want %3")
                                                 .arg(value, 0, 'g', 17)
                                                 .arg(got, 0, 'g', 17)
                                                 .arg(expected, 0, 'g', 17)));
        QCOMPARE(std::signbit(got), std::signbit(expected));
    }

    void non_finite_values_pass_through()
    {
        QVERIFY(std::isnan(round_half_even(std::numeric_limits<double>::quiet_NaN(), 2)));
        QCOMPARE(round_half_even(std::numeric_limits<double>::infinity(), 2),
                 std::numeric_limits<double>::infinity());
    }

    void places_out_of_range_throw()
    {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, round_half_even(1.0, -1));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, round_half_even(1.0, 23));
    }
};

QTEST_APPLESS_MAIN(TestMoney)
#include "test_money.moc"
