/*
 * Holds the session's transactions for the Session tab and computes the figures reported from
 * them. The constructor's `shared` flag is fixed for the model's life and puts a Device column
 * second. columns, columnCount and data all shift by that one position together. Rows grow one at
 * a time through add, or are replaced whole through replace. record_at, row_of_id and RecordRole
 * map between rows and transactions. summary_totals and detailed_report read the same list.
 */
#include "ui/models/session_log_model.h"

#include "services/session_report.h"

namespace torva {

QString session_money(double value)
{
    // A return's money is negative: "-$2.00".
    return value < 0 ? QStringLiteral("-$") + money2(-value) : QStringLiteral("$") + money2(value);
}

SessionLogModel::SessionLogModel(bool shared, QObject *parent) : QAbstractTableModel(parent), m_shared(shared) {}

QStringList SessionLogModel::columns() const
{
    QStringList out = {QStringLiteral("Time"), QStringLiteral("Mode"), QStringLiteral("Type"),
                       QStringLiteral("Total Price"), QStringLiteral("Final Amount")};
    // Device goes at index 1, after Time, matching where data inserts the device cell.
    if (m_shared)
        out.insert(1, QStringLiteral("Device"));
    return out;
}

int SessionLogModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_records.size());
}

int SessionLogModel::columnCount(const QModelIndex &parent) const
{
    // Must stay in step with columns(): five titles, plus Device when shared.
    return parent.isValid() ? 0 : (m_shared ? 6 : 5);
}

QVariant SessionLogModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_records.size())
        return {};
    const SessionTransaction &t = m_records.at(index.row());
    // Hands back the whole transaction; this depends on the Q_DECLARE_METATYPE in the header.
    if (role == RecordRole)
        return QVariant::fromValue(t);
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return {};
    // All cells of the row are built on each call and one is picked; when shared, column 1 is the
    // device and mode moves to column 2.
    QStringList cells = {t.timestamp, t.mode, t.rate_label, session_money(t.total_price), session_money(t.final_amount)};
    if (m_shared)
        cells.insert(1, t.device);
    // A column beyond the built cells gives an empty value.
    return index.column() < cells.size() ? QVariant(cells.at(index.column())) : QVariant();
}

QVariant SessionLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    const QStringList names = columns();
    return section >= 0 && section < names.size() ? QVariant(names.at(section)) : QVariant();
}

const SessionTransaction &SessionLogModel::record_at(int row) const
{
    Q_ASSERT(row >= 0 && row < m_records.size());
    return m_records.at(row);
}

std::optional<int> SessionLogModel::row_of_id(const QString &id) const
{
    // A linear scan where the first match wins, so with duplicate ids only the earliest row is
    // found.
    for (int row = 0; row < m_records.size(); ++row)
        if (m_records.at(row).id == id)
            return row;
    return std::nullopt;
}

int SessionLogModel::add(const SessionTransaction &record)
{
    const int row = static_cast<int>(m_records.size());
    // Inserting at row == size appends at the end; the begin and end signals let views add the one
    // row without a reset.
    beginInsertRows(QModelIndex(), row, row);
    m_records.append(record);
    endInsertRows();
    return row;
}

void SessionLogModel::replace(const QList<SessionTransaction> &records)
{
    // A reset, since the loaded list may differ from the old one anywhere.
    beginResetModel();
    m_records = records;
    endResetModel();
}

std::pair<double, double> SessionLogModel::summary_totals() const
{
    double sales = 0.0;
    double purchases = 0.0;
    for (const SessionTransaction &t : m_records) {
        // Modes are compared exactly and case-sensitively. A record with any other mode counts in
        // neither total. Amounts add as stored, so a return's negative amount lowers its side's
        // total.
        if (t.mode == QLatin1String("Sell"))
            sales += t.final_amount;
        else if (t.mode == QLatin1String("Buy"))
            purchases += t.final_amount;
    }
    return {sales, purchases};
}

QString SessionLogModel::detailed_report() const
{
    return build_detailed_report(m_records);
}

} // namespace torva
