/*
 * Formats journal deals for the list view and supplies the money and deal-kind text that the
 * detail models reuse. signed_money and deal_kind_text turn an amount, or a deal's mode and return
 * flag, into text. DealListModel holds a copied list that set_deals replaces whole, with one row
 * per deal in the order given. Alignment applies to the two money columns, and the Number cell
 * also gives an accessible summary of the row.
 */
#include "ui/models/deal_list_model.h"

#include <QLocale>

namespace torva {

QString signed_money(double value)
{
    // The sign is dropped here and written in front of the "$" below, so amounts read "-$12.50"
    // rather than "$-12.50".
    const QString digits = QString::number(std::abs(value), 'f', 2);
    // Anything that rounds to 0.00 gets no minus sign: -0.004 gives "$0.00", while -0.01 gives
    // "-$0.01".
    return value < -0.004 ? QStringLiteral("-$") + digits : QStringLiteral("$") + digits;
}

QString deal_kind_text(const JournalDeal &deal)
{
    // Any mode other than Sell counts as a purchase.
    const bool sale = deal.mode == DealMode::Sell;
    if (deal.is_return())
        return sale ? QStringLiteral("Return of a sale") : QStringLiteral("Return of a purchase");
    return sale ? QStringLiteral("Sale") : QStringLiteral("Purchase");
}

void DealListModel::set_deals(const QList<JournalDeal> &deals)
{
    // A reset makes attached views drop their rows and selection and read everything again.
    beginResetModel();
    m_deals = deals;
    endResetModel();
}

int DealListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_deals.size());
}

int DealListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant DealListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_deals.size())
        return {};
    const JournalDeal &d = m_deals.at(index.row());
    // Checked before the display-role filter, which would otherwise return nothing for this role.
    if (role == Qt::TextAlignmentRole && (index.column() == Total || index.column() == Amount))
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    // Only the Number cell has accessible text: number, kind and amount in one phrase, e.g. "…,
    // Sale, $12.50". The other cells give none.
    if (role == Qt::AccessibleTextRole && index.column() == Number)
        return QStringLiteral("%1, %2, %3").arg(deal_number_text(d.number), deal_kind_text(d), signed_money(d.final_amount));
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case Number:
        return deal_number_text(d.number);
    case Time:
        // The same local-time pattern as journal_time_text in the deal window.
        return QLocale().toString(d.ts.toLocalTime(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    case Kind:
        return deal_kind_text(d);
    case Mode:
        return d.mode == DealMode::Sell ? QStringLiteral("Sell") : QStringLiteral("Buy");
    case Device:
        return d.device_name;
    case Account:
        return d.user_email;
    case Rate:
        return d.rate_label;
    case Total:
        return signed_money(d.total_price);
    case Amount:
        return signed_money(d.final_amount);
    default:
        return {};
    }
}

QVariant DealListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const char *const titles[ColumnCount] = {"Number", "Time", "Kind", "Mode", "Device",
                                                    "Account", "Rate", "Total", "Amount"};
    // Sections outside the title array give an empty header instead of indexing past it.
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(titles[section]) : QVariant();
}

} // namespace torva
