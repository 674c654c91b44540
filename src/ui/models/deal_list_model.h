#pragma once

#include "services/deal_journal.h"

#include <QAbstractTableModel>
#include <QList>

namespace torva {

// Deals and returns of the journal as a table, newest first.
class DealListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Number, Time, Kind, Mode, Device, Account, Rate, Total, Amount, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    void set_deals(const QList<JournalDeal> &deals);
    const JournalDeal &deal_at(const QModelIndex &index) const { return m_deals.at(index.row()); }
    const QList<JournalDeal> &deals() const { return m_deals; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QList<JournalDeal> m_deals;
};

// "$12.50", "-$12.50".
QString signed_money(double value);
// "Sale", "Purchase", "Return of a sale", "Return of a purchase".
QString deal_kind_text(const JournalDeal &deal);

} // namespace torva
