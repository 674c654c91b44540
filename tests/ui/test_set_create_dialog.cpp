// The form for a set that imported cards refer to: what it starts with, which
// fields its boxes unlock, and the set it hands back.
#include "ui/dialogs/set_create_dialog.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

using namespace torva;

namespace {

// Turns a data-table QVariant into an optional. An invalid QVariant becomes nullopt and any valid
// one, 0 included, becomes a value, so rows can tell "no total" from "a total of 0".
std::optional<int> opt_int(const QVariant &v) { return v.isValid() ? std::optional<int>(v.toInt()) : std::nullopt; }

// Each text overload prints an absent value as "-". Strings are quoted so an empty string ("")
// differs from an absent one, and dates use ISO form, e.g. 2022-12-02.
QString text(const std::optional<QString> &v) { return v ? QLatin1Char('"') + *v + QLatin1Char('"') : QStringLiteral("-"); }
QString text(const std::optional<int> &v) { return v ? QString::number(*v) : QStringLiteral("-"); }
QString text(const std::optional<QDate> &v) { return v ? v->toString(Qt::ISODate) : QStringLiteral("-"); }

// The whole set on one line, so a difference reads plainly.
QString set_text(const Set &s)
{
    // Field order is id, quoted name, series, release date, total, printed total, logo, symbol,
    // joined by "|". The name is always quoted since it is not optional, e.g. op_OP99|"Romance
    // Dawn"|-|-|-|-|-|-.
    return QStringList{s.set_id,       QLatin1Char('"') + s.set_name + QLatin1Char('"'),
                       text(s.series), text(s.release_date),
                       text(s.total),  text(s.total_printed),
                       text(s.logo_url), text(s.symbol_url)}
        .join(QLatin1Char('|'));
}

} // namespace

// Drives SetCreateDialog through its accessors and the child named "setIdEdit". The tick boxes
// start from the given defaults, each box enables only its own edit, and get_data() builds the Set
// from trimmed texts and ticked fields.
class TestSetCreateDialog : public QObject {
    Q_OBJECT
private slots:
    // Each row gives the optional defaults and which of the three boxes should start ticked. A box
    // is expected ticked exactly when its default is present, and a default of 0 counts as
    // present.
    void defaults_data()
    {
        QTest::addColumn<QDate>("date");       // invalid: none given
        QTest::addColumn<QVariant>("total");   // invalid: none given
        QTest::addColumn<QVariant>("printed"); // invalid: none given
        QTest::addColumn<bool>("date_ticked");
        QTest::addColumn<bool>("total_ticked");
        QTest::addColumn<bool>("printed_ticked");

        QTest::newRow("nothing given") << QDate() << QVariant() << QVariant() << false << false << false;
        QTest::newRow("a date") << QDate(2023, 3, 31) << QVariant() << QVariant() << true << false << false;
        // 0 is a value like any other, not "no total".
        QTest::newRow("a total of 0") << QDate() << QVariant(0) << QVariant() << false << true << false;
        QTest::newRow("both totals") << QDate() << QVariant(258) << QVariant(198) << false << true << true;
    }
    void defaults()
    {
        QFETCH(QDate, date);
        QFETCH(QVariant, total);
        QFETCH(QVariant, printed);
        QFETCH(bool, date_ticked);
        QFETCH(bool, total_ticked);
        QFETCH(bool, printed_ticked);
        // Besides the fetched values only set_name goes into the defaults; the id travels as the
        // constructor's second argument and must show read-only.
        SetCreateDialog::Defaults defaults;
        defaults.set_name = QStringLiteral("op_OP99");
        // An invalid QDate stands for "no date", so release_date stays unset rather than holding
        // an invalid date.
        if (date.isValid())
            defaults.release_date = date;
        defaults.total = opt_int(total);
        defaults.total_printed = opt_int(printed);

        SetCreateDialog dialog(nullptr, QStringLiteral("op_OP99"), defaults);
        auto *id_edit = dialog.findChild<QLineEdit *>(QStringLiteral("setIdEdit"));
        QVERIFY(id_edit);
        QCOMPARE(id_edit->text(), QStringLiteral("op_OP99"));
        QVERIFY(id_edit->isReadOnly());
        QCOMPARE(dialog.set_name_edit()->text(), QStringLiteral("op_OP99"));

        QCOMPARE(dialog.has_release_date()->isChecked(), date_ticked);
        QCOMPARE(dialog.release_date_edit()->isEnabled(), date_ticked);
        // The shown date is checked only when a default was given; with none, only the box and the
        // enabled state are pinned down.
        if (date.isValid())
            QCOMPARE(dialog.release_date_edit()->date(), date);
        QCOMPARE(dialog.has_total()->isChecked(), total_ticked);
        QCOMPARE(dialog.total_edit()->isEnabled(), total_ticked);
        // total.toInt() is 0 for an invalid QVariant, so with no default the disabled spin box is
        // expected to read 0.
        QCOMPARE(dialog.total_edit()->value(), total.toInt());
        QCOMPARE(dialog.has_total_printed()->isChecked(), printed_ticked);
        QCOMPARE(dialog.total_printed_edit()->isEnabled(), printed_ticked);
        QCOMPARE(dialog.total_printed_edit()->value(), printed.toInt());
    }

    void boxes_unlock_their_fields_data()
    {
        QTest::addColumn<QString>("field");
        QTest::newRow("release date") << QStringLiteral("date");
        QTest::newRow("total") << QStringLiteral("total");
        QTest::newRow("printed total") << QStringLiteral("printed");
    }
    // Built with only an id, so every box starts unticked. click() toggles the box as a user
    // would, and the edit must follow it on and then off again.
    void boxes_unlock_their_fields()
    {
        QFETCH(QString, field);
        SetCreateDialog dialog(nullptr, QStringLiteral("xa"));
        // The row's field name picks the matching box and edit; any name other than "date" or
        // "total" falls to the printed total.
        QCheckBox *box = field == QLatin1String("date")    ? dialog.has_release_date()
                         : field == QLatin1String("total") ? dialog.has_total()
                                                           : dialog.has_total_printed();
        // static_cast gives the three branches one QWidget type, since the edits are different
        // widget classes.
        QWidget *edit = field == QLatin1String("date")    ? static_cast<QWidget *>(dialog.release_date_edit())
                        : field == QLatin1String("total") ? static_cast<QWidget *>(dialog.total_edit())
                                                          : static_cast<QWidget *>(dialog.total_printed_edit());
        QVERIFY(!box->isChecked());
        QVERIFY(!edit->isEnabled());
        box->click();
        QVERIFY(edit->isEnabled());
        box->click();
        QVERIFY(!edit->isEnabled());
    }

    // Series and logo go in through the defaults, the name is typed in afterwards, and the
    // expected column is what set_text makes of get_data().
    void handed_back_set_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("series");
        QTest::addColumn<QString>("logo");
        QTest::addColumn<bool>("tick_date");
        QTest::addColumn<bool>("tick_total");
        QTest::addColumn<QString>("expected");

        QTest::newRow("texts trimmed")
            << QStringLiteral("  Romance Dawn  ") << QStringLiteral(" One Piece ")
            << QStringLiteral(" https://img.example/op99.png ") << false << false
            << QStringLiteral("op_OP99|\"Romance Dawn\"|\"One Piece\"|-|-|-|\"https://img.example/op99.png\"|-");
        // Whitespace-only series and logo, including a lone tab, come back absent ("-"), not as
        // empty strings.
        QTest::newRow("blank optional texts are absent")
            << QStringLiteral("Romance Dawn") << QStringLiteral("   ") << QStringLiteral("\t") << false << false
            << QStringLiteral("op_OP99|\"Romance Dawn\"|-|-|-|-|-|-");
        // A blank name is trimmed to "" but stays present, unlike the optional texts.
        QTest::newRow("blank name stays empty")
            << QStringLiteral("   ") << QString() << QString() << false << false
            << QStringLiteral("op_OP99|\"\"|-|-|-|-|-|-");
        // The date 2022-12-02 and total 0 appear only because their boxes are ticked, and 0 comes
        // back as a value, not as "-".
        QTest::newRow("ticked date and zero total")
            << QStringLiteral("Romance Dawn") << QString() << QString() << true << true
            << QStringLiteral("op_OP99|\"Romance Dawn\"|-|2022-12-02|0|-|-|-");
    }
    void handed_back_set()
    {
        QFETCH(QString, name);
        QFETCH(QString, series);
        QFETCH(QString, logo);
        QFETCH(bool, tick_date);
        QFETCH(bool, tick_total);
        SetCreateDialog::Defaults defaults;
        defaults.series = series;
        defaults.logo_url = logo;
        SetCreateDialog dialog(nullptr, QStringLiteral("op_OP99"), defaults);
        dialog.set_name_edit()->setText(name);
        // Values in fields whose box stays unticked are not handed back.
        dialog.release_date_edit()->setDate(QDate(2022, 12, 2));
        // The value 121 is set but has_total_printed is never ticked, so every expected row shows
        // "-" for the printed total.
        dialog.total_printed_edit()->setValue(121);
        // The boxes are set from the row after the values, so rows with both flags false check
        // that typed values alone are not handed back.
        dialog.has_release_date()->setChecked(tick_date);
        dialog.has_total()->setChecked(tick_total);

        QTEST(set_text(dialog.get_data()), "expected");
    }
};

QTEST_MAIN(TestSetCreateDialog)
#include "test_set_create_dialog.moc"
