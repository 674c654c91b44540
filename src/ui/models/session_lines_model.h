#pragma once

#include "core/session_records.h"

#include <QAbstractTableModel>
#include <QList>

namespace torva {

// The lines of one session transaction, one row each: card name, set,
// number, variant or grade, condition, base price, quantity and line price.
class SessionLinesModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Name, Set, Number, VariantOrPsa, Condition, BasePrice, Quantity, LinePrice, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    // The lines shown; none empties the table.
    void set_lines(const QList<SessionLine> &lines);
    const QList<SessionLine> &lines() const { return m_lines; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QList<SessionLine> m_lines;
};

} // namespace torva
