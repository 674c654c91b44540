/*
 * Formats deal numbers as "D-" plus at least six zero-padded digits and parses them back from the
 * forms staff type.
 */
#include "core/deal_records.h"

#include <QRegularExpression>

namespace torva {

QString deal_number_text(qint64 number)
{
    // Numbers over six digits print in full: 1234567 gives "D-1234567".
    return QStringLiteral("D-%1").arg(number, 6, 10, QLatin1Char('0'));
}

std::optional<qint64> parse_deal_number(const QString &text)
{
    // Leading zeros are skipped before the 1 to 15 digit capture, so "D-004213" captures 4213; "0"
    // still captures "0", which n <= 0 rejects.
    static const QRegularExpression form(QStringLiteral("^\\s*(?:[dD]-?)?0*(\\d{1,15})\\s*$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 n = m.captured(1).toLongLong(&ok);
    if (!ok || n <= 0)
        return std::nullopt;
    return n;
}

} // namespace torva
