/*
 * Turns one stored deal and the returns made from it into two read-only tables for the deal
 * window. DealLinesModel copies the deal when built and gives one row per line. Each row joins set
 * and number, shows grade or variant, and marks written-off lines using the deal's return flag.
 * DealReturnsModel copies the returns and gives one row per return: number, time, counter and
 * refund. Both answer only the display, accessible-text and alignment roles. They share one header
 * helper and take money and number text from the deal list model's helpers.
 */
#include "ui/models/deal_detail_models.h"

#include "ui/models/deal_list_model.h"

#include <QLocale>

namespace torva {

// A PSA line with no grade, a variant line with no name, and any other kind of line all fall
// through to the empty string.
QString journal_line_detail(const JournalLine &line)
{
    if (line.line_kind == LineKind::Psa && line.psa_grade)
        return QStringLiteral("PSA %1").arg(*line.psa_grade);
    if (line.line_kind == LineKind::Variant && line.variant_name)
        return *line.variant_name;
    return QString();
}

// Converts the stored UTC time to the machine's zone before formatting; DealListModel's Time
// column uses the same pattern, so both windows show a deal's time alike.
QString journal_time_text(const QDateTime &utc)
{
    return QLocale().toString(utc.toLocalTime(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

namespace {

// Shared by both models so every numeric column lines up the same way.
QVariant right_aligned()
{
    return QVariant(Qt::AlignRight | Qt::AlignVCenter);
}

// The horizontal titles from `titles`; the rest as the base model has them.
QVariant header(const QAbstractTableModel &model, const QStringList &titles, int section,
                Qt::Orientation orientation, int role)
{
    // Row numbers in the vertical header, and roles other than display, keep the base class's
    // behaviour.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return model.QAbstractTableModel::headerData(section, orientation, role);
    // A section past the end of `titles` gives an empty header rather than an out-of-range read.
    return section >= 0 && section < titles.size() ? QVariant(titles.at(section)) : QVariant();
}

} // namespace

// The deal is copied, so later changes to the caller's JournalDeal never reach this model, which
// has no way to refresh.
DealLinesModel::DealLinesModel(const JournalDeal &deal, QObject *parent) : QAbstractTableModel(parent), m_deal(deal) {}

int DealLinesModel::rowCount(const QModelIndex &parent) const
{
    // A flat table: only the invisible root has rows, so views never ask for children.
    return parent.isValid() ? 0 : static_cast<int>(m_deal.lines.size());
}

int DealLinesModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant DealLinesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_deal.lines.size())
        return {};
    if (role == Qt::TextAlignmentRole)
        return index.column() >= Quantity ? right_aligned() : QVariant();
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return {};
    const JournalLine &l = m_deal.lines.at(index.row());
    switch (index.column()) {
    case Card:
        return l.name;
    case Where: {
        // Set "base1" with number "4" gives "base1 #4"; no set gives " #4", trimmed to "#4"; an
        // empty or missing number leaves the set alone.
        QString where = l.set_id.value_or(QString());
        if (l.card_number && !l.card_number->isEmpty())
            where += QStringLiteral(" #") + *l.card_number;
        return where.trimmed();
    }
    case Detail:
        return journal_line_detail(l);
    case Condition:
        // On a return, a line not put back into stock reads e.g. "NM, written off"; a sale's or
        // purchase's line shows its condition bare.
        return m_deal.is_return() && !l.restock ? QStringLiteral("%1, written off").arg(l.condition) : l.condition;
    case Quantity:
        return QString::number(l.quantity);
    case Returned:
        // A return's own lines carry no returned count, so the cell is blank rather than "0".
        return m_deal.is_return() ? QString() : QString::number(l.returned_quantity);
    case Unit:
        return signed_money(l.unit_price);
    case Line:
        return signed_money(l.line_price);
    default:
        return {};
    }
}

QVariant DealLinesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const QStringList titles{QStringLiteral("Card"),      QStringLiteral("Set / No."),
                                    QStringLiteral("Grade / variant"), QStringLiteral("Condition"),
                                    QStringLiteral("Qty"),       QStringLiteral("Returned"),
                                    QStringLiteral("Unit"),      QStringLiteral("Line")};
    return header(*this, titles, section, orientation, role);
}

// The returns are copied and shown in the order given, with no sorting here.
DealReturnsModel::DealReturnsModel(const QList<JournalDeal> &returns, QObject *parent)
    : QAbstractTableModel(parent), m_returns(returns)
{
}

int DealReturnsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_returns.size());
}

int DealReturnsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant DealReturnsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_returns.size())
        return {};
    // Only the refund amount is right-aligned; number, time and counter keep the view's default.
    if (role == Qt::TextAlignmentRole)
        return index.column() == Refunded ? right_aligned() : QVariant();
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return {};
    const JournalDeal &r = m_returns.at(index.row());
    switch (index.column()) {
    case Number:
        return deal_number_text(r.number);
    case Time:
        return journal_time_text(r.ts);
    case Counter:
        return r.device_name;
    case Refunded:
        return signed_money(r.final_amount);
    default:
        return {};
    }
}

QVariant DealReturnsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const QStringList titles{QStringLiteral("Return"), QStringLiteral("When"), QStringLiteral("Counter"),
                                    QStringLiteral("Refunded")};
    return header(*this, titles, section, orientation, role);
}

} // namespace torva
