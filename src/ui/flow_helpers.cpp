#include "ui/flow_helpers.h"

#include "core/log.h"
#include "data/db/database.h"
#include "services/price_charting.h"
#include "ui/modes/data_mode.h"

#include <QLocale>

namespace torva {

QString error_text(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

void quiet_rollback(Database &db)
{
    try {
        db.rollback();
    } catch (...) {
    }
}

void quiet_rollback(DataMode &mode)
{
    try {
        mode.rollback_after_failure();
    } catch (...) {
        // A lost connection is replaced by the next ensure_db_session.
    }
}

QString two_decimals(double value)
{
    return QString::number(value, 'f', 2);
}

QString console_number(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // No ".0" after an exponent, "inf" or "nan".
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && !text.contains(QLatin1Char('n')))
        text += QStringLiteral(".0");
    return text;
}

bool unset_or_zero(const std::optional<double> &price)
{
    return !price || *price == 0.0;
}

std::optional<double> lookup_price(const PriceFetchSnapshot &snapshot, const std::optional<QString> &variant,
                                   const QString &failure_prefix)
{
    try {
        return fetch_card_price(snapshot, variant);
    } catch (const std::exception &e) {
        log_line(failure_prefix + error_text(e));
        return std::nullopt;
    }
}

} // namespace torva
