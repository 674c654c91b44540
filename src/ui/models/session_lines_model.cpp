/*
 * Shows the lines of one session transaction as a flat, read-only table. set_lines swaps in a
 * copied list with a model reset. data maps each column to one field of SessionLine, giving a
 * blank cell for a missing set or number. Prices are formatted by session_money from the session
 * log model. Only the display and accessible-text roles are answered, and cell alignment is left
 * to the view.
 */
#include "ui/models/session_lines_model.h"

#include "ui/models/session_log_model.h"

namespace torva {

void SessionLinesModel::set_lines(const QList<SessionLine> &lines)
{
    // The reset makes attached views re-read every row; an empty list leaves the table empty.
    beginResetModel();
    m_lines = lines;
    endResetModel();
}

int SessionLinesModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
}

int SessionLinesModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant SessionLinesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_lines.size())
        return {};
    // No alignment role is answered, so every cell, prices included, sits where the view puts it
    // by default.
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return {};
    const SessionLine &l = m_lines.at(index.row());
    switch (index.column()) {
    case Name:
        return l.name;
    case Set:
        // A line with no set or number shows a blank cell, not a null value.
        return l.set.value_or(QString());
    case Number:
        return l.number.value_or(QString());
    case VariantOrPsa:
        return l.variant_or_psa;
    case Condition:
        return l.condition;
    case BasePrice:
        // Prices go through session_money, so a return's negative price reads "-$2.00".
        return session_money(l.base_price);
    case Quantity:
        return QString::number(l.quantity);
    case LinePrice:
        return session_money(l.line_price);
    default:
        return {};
    }
}

QVariant SessionLinesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row numbers as the table of cells drew them: vertically centred, at the left.
    if (orientation == Qt::Vertical && role == Qt::TextAlignmentRole)
        return QVariant(Qt::AlignVCenter);
    // Every vertical role except alignment, and every non-display horizontal role, keeps the base
    // class's answer.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const char *const titles[ColumnCount] = {"Card Name", "Set",        "Number",   "Variant/PSA",
                                                    "Condition", "Base Price", "Quantity", "Line Price"};
    // Sections outside the title array give an empty header.
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(titles[section]) : QVariant();
}

} // namespace torva
