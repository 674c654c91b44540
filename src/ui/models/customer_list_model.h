#pragma once

#include "core/customer_records.h"
#include "ui/print/credit_slip.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QList>

namespace torva {

// Customers as a table: Name, Phone, E-mail, Member, Balance.
class CustomerListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Name, Phone, Email, Member, Balance, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    void set_customers(const QList<Customer> &customers);
    const Customer &customer_at(int row) const { return m_customers.at(row); }
    const QList<Customer> &customers() const { return m_customers; }
    // The row of the customer with this id; -1 when not shown.
    int row_of(const QString &id) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QList<Customer> m_customers;
};

// A customer's store-credit ledger as a table, newest first: When, Kind,
// Amount, Balance after, Deal, Reason, By, Device.
class LedgerModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { When, Kind, Amount, BalanceAfter, Deal, Reason, By, Device, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    // `deal_numbers` names the entries' deals by number ("D-000042"); an
    // entry whose deal is not among them shows none.
    void set_entries(const QList<LedgerEntry> &entries, const QHash<QString, QString> &deal_numbers = {});
    const LedgerEntry &entry_at(int row) const { return m_entries.at(row); }
    const QList<LedgerEntry> &entries() const { return m_entries; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QList<LedgerEntry> m_entries;
    QHash<QString, QString> m_deal_numbers;
};

} // namespace torva
