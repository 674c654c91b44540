#pragma once

#include "core/session_records.h"

#include <QAbstractTableModel>
#include <QList>

#include <optional>
#include <utility>

namespace torva {

// "$12.50": an amount as the Session tab shows it.
QString session_money(double value);

// The session's transactions, oldest first (in server mode: the shared
// session's, in the server's order), one row each: time, device (server
// mode), mode, deal type, total price and final amount.
class SessionLogModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role {
        RecordRole = Qt::UserRole + 1, // the SessionTransaction
    };

    // `shared`: the shop's shared session, with a Device column.
    explicit SessionLogModel(bool shared, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    bool shared() const { return m_shared; }
    // `row` must be a valid row.
    const SessionTransaction &record_at(int row) const;
    QList<SessionTransaction> records() const { return m_records; }
    // The row of the record with this server id; nullopt when not listed.
    std::optional<int> row_of_id(const QString &id) const;

    // Appends a committed deal; returns its row.
    int add(const SessionTransaction &record);
    // The whole log as loaded (the shared session).
    void replace(const QList<SessionTransaction> &records);

    // (total sales, total purchases): final amounts of the "Sell" and "Buy" records.
    std::pair<double, double> summary_totals() const;
    // The transaction part of the summary e-mail.
    QString detailed_report() const;

private:
    QStringList columns() const;

    bool m_shared;
    QList<SessionTransaction> m_records;
};

} // namespace torva

Q_DECLARE_METATYPE(torva::SessionTransaction)
