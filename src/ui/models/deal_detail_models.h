#pragma once

#include "services/deal_journal.h"

#include <QAbstractTableModel>
#include <QList>

namespace torva {

// "PSA 9", "Reverse Holo" or "" for a plain card.
QString journal_line_detail(const JournalLine &line);
// A journal time as the deal window shows it: local, "yyyy-MM-dd hh:mm:ss".
QString journal_time_text(const QDateTime &utc);

// The lines of one stored deal or return: card, set and number, grade or
// variant, condition, quantity, quantity returned since (a deal's lines
// only), unit price and line price. The counts and prices are right-aligned.
class DealLinesModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Card, Where, Detail, Condition, Quantity, Returned, Unit, Line, ColumnCount };

    explicit DealLinesModel(const JournalDeal &deal, QObject *parent = nullptr);

    const JournalLine &line_at(int row) const { return m_deal.lines.at(row); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    JournalDeal m_deal;
};

// The returns made from one deal, in the order given: number, time,
// counter and the amount refunded (right-aligned).
class DealReturnsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Number, Time, Counter, Refunded, ColumnCount };

    explicit DealReturnsModel(const QList<JournalDeal> &returns, QObject *parent = nullptr);

    const JournalDeal &return_at(int row) const { return m_returns.at(row); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QList<JournalDeal> m_returns;
};

} // namespace torva
