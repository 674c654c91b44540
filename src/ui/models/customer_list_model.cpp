/*
 * Read-only table models for the customer screens. CustomerListModel shows one customer per row in
 * five columns and can find a row by customer id. LedgerModel shows one ledger entry per row and
 * turns an entry's deal id into a deal number through a lookup table passed in with the entries.
 * Each setter replaces all rows inside a model reset, and data answers the alignment and
 * screen-reader roles before the display text.
 */
#include "ui/models/customer_list_model.h"

#include "ui/models/deal_list_model.h"

#include <QLocale>

namespace torva {

// ---------------------------------------------------------------- customers

void CustomerListModel::set_customers(const QList<Customer> &customers)
{
    // A full reset, so views drop any index or selection that pointed into the old list.
    beginResetModel();
    m_customers = customers;
    endResetModel();
}

int CustomerListModel::row_of(const QString &id) const
{
    // Linear search that returns -1 when no customer has the id, so callers must check before
    // building an index.
    for (int row = 0; row < m_customers.size(); ++row)
        if (m_customers.at(row).id == id)
            return row;
    return -1;
}

int CustomerListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_customers.size());
}

int CustomerListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant CustomerListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_customers.size())
        return {};
    const Customer &c = m_customers.at(index.row());
    // Checked before the DisplayRole test, so the balance column keeps right alignment and the
    // name cell gives the spoken summary of name and balance.
    if (role == Qt::TextAlignmentRole && index.column() == Balance)
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (role == Qt::AccessibleTextRole && index.column() == Name)
        return QStringLiteral("%1, store credit %2").arg(c.name, signed_money(c.balance));
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case Name:
        return c.name;
    case Phone:
        return c.phone.value_or(QString());
    case Email:
        return c.email.value_or(QString());
    case Member:
        // Empty for a non-member; a member shows "Since" followed by the ISO date, or "Yes" when
        // no start date is stored.
        if (!c.member)
            return QString();
        return c.member_since ? QStringLiteral("Since %1").arg(c.member_since->toString(Qt::ISODate))
                              : QStringLiteral("Yes");
    case Balance:
        return signed_money(c.balance);
    default:
        return {};
    }
}

QVariant CustomerListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // The titles must follow the order of the column enum, which also sets ColumnCount.
    static const char *const titles[ColumnCount] = {"Name", "Phone", "E-mail", "Member", "Balance"};
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(titles[section]) : QVariant();
}

// ---------------------------------------------------------------- ledger

void LedgerModel::set_entries(const QList<LedgerEntry> &entries, const QHash<QString, QString> &deal_numbers)
{
    // The deal numbers are replaced together with the entries, so the Deal column never reads
    // numbers left from an earlier set.
    beginResetModel();
    m_entries = entries;
    m_deal_numbers = deal_numbers;
    endResetModel();
}

int LedgerModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_entries.size());
}

int LedgerModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant LedgerModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const LedgerEntry &e = m_entries.at(index.row());
    if (role == Qt::TextAlignmentRole && (index.column() == Amount || index.column() == BalanceAfter))
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (role == Qt::AccessibleTextRole && index.column() == When)
        return QStringLiteral("%1, %2, balance %3")
            .arg(ledger_kind_text(e.kind), ledger_amount_text(e.amount), signed_money(e.balance_after));
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case When:
        // The stored timestamp is shown in local time with a fixed pattern, not the locale's own
        // date format.
        return QLocale().toString(e.ts.toLocalTime(), QStringLiteral("yyyy-MM-dd hh:mm"));
    case Kind:
        return ledger_kind_text(e.kind);
    case Amount:
        return ledger_amount_text(e.amount);
    case BalanceAfter:
        return signed_money(e.balance_after);
    case Deal:
        // An entry without a deal shows nothing, and an id missing from the table also gives an
        // empty string, since QHash::value returns a default value.
        return e.deal_id ? m_deal_numbers.value(*e.deal_id) : QString();
    case Reason:
        return e.reason;
    case By:
        return e.user_email;
    case Device:
        return e.device_name;
    default:
        return {};
    }
}

QVariant LedgerModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // As with customers, the titles follow the column enum order.
    static const char *const titles[ColumnCount] = {"When", "Kind", "Amount", "Balance after",
                                                    "Deal", "Reason", "By", "Device"};
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(titles[section]) : QVariant();
}

} // namespace torva
