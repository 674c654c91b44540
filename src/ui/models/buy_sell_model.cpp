/*
 * Turns the counter's buy/sell lines into text and keeps them in a list model. Free functions
 * build each line's label, tooltip and spoken description, and work out the bulk rate from the end
 * of a card's name and its set. BuySellModel stores the lines in one list and serves them by row
 * through Qt roles. Every change goes through a method that checks the row and keeps the quantity
 * at 1 or more, then reports the change through dataChanged, row inserts or removals, or a model
 * reset, so attached views stay in step.
 */
#include "ui/models/buy_sell_model.h"

#include "core/money.h"
#include "services/deal_processing.h"
#include "ui/widgets/card_names.h"

#include <algorithm>

namespace torva {

namespace {

// Name endings that mark a special print, with their short tag.
struct NameTag {
    const char *ending;
    const char *tag;
};

constexpr NameTag kNameTags[] = {{"[Reverse]", "[R]"}, {"[Poke Ball]", "[PB]"}, {"[Master Ball]", "[MB]"}};

// Bulk unit prices by the end of the card name; the first match wins.
struct BulkPrice {
    const char *ending;
    double price;
};

constexpr BulkPrice kBulkPrices[] = {{"[Reverse]", 0.20}, {"[Poke Ball]", 1.00}, {"[Master Ball]", 4.00},
                                     {"ex", 0.20},        {"EX", 0.20},          {" V", 0.20}};

} // namespace

QString deal_money(double value)
{
    // Rounds to cents first and then formats with two fixed decimals, so the formatting step has
    // nothing left to round: 3.5 becomes "$3.50".
    return QStringLiteral("$") + QString::number(round_half_even(value, 2), 'f', 2);
}

QString line_name_part(const Card &card)
{
    QString name = card.name;
    QString tag;
    // For "Pikachu [Reverse]" with number "25", the ending is cut, the space before it trimmed and
    // the tag put in front, giving "[R] Pikachu #25"; only the first matching ending is handled.
    for (const NameTag &t : kNameTags) {
        const QLatin1String ending(t.ending);
        if (name.endsWith(ending)) {
            tag = QLatin1String(t.tag);
            name = name.left(name.size() - ending.size()).trimmed();
            break;
        }
    }
    return tag + QLatin1Char(' ') + name + QStringLiteral(" #") + card.card_number.value_or(QString());
}

QString line_name_part(const BuySellLine &line)
{
    if (line.card)
        return line_name_part(*line.card);
    const QString name = line.variant_name.value_or(QString());
    return name.isEmpty() ? QStringLiteral("Custom item") : name;
}

QString line_label_tail(const BuySellLine &line)
{
    QString tail = QStringLiteral("  ") + deal_money(line.total_price());
    // With suffix "Holo" and a total of 3, the tail is " Holo  $3.00": the suffix comes before the
    // two spaces and the amount.
    if (!line.label_suffix.isEmpty())
        tail.prepend(QLatin1Char(' ') + line.label_suffix);
    return tail;
}

QString line_label(const BuySellLine &line)
{
    return line_name_part(line) + line_label_tail(line);
}

QString line_info(const BuySellLine &line)
{
    return QStringLiteral("| %1 | %2").arg(line.quantity).arg(line.condition_label);
}

QString line_title(const BuySellLine &line)
{
    QString title = line.card ? card_title(*line.card) : line_name_part(line);
    if (!line.label_suffix.isEmpty())
        title += QLatin1Char(' ') + line.label_suffix;
    return title;
}

QString line_description(const BuySellLine &line)
{
    // The "each" amount is the base price times the condition factor, so base 10 with factor 0.95
    // gives "$9.50 each"; the line amount comes from the line's own total_price.
    return QStringLiteral("Quantity %1, %2, %3 each, line %4")
        .arg(line.quantity)
        .arg(line.condition_label, deal_money(line.base_price * line.condition_multiplier),
             deal_money(line.total_price()));
}

std::optional<double> bulk_unit_price(const BuySellLine &line)
{
    if (!line.card)
        return std::nullopt;
    const Card &card = *line.card;
    double price = line.base_price;
    // The first matching ending replaces the base price, and a card with none of these endings
    // keeps its base price. A set id ending in "_ja" or "_ch" then halves whichever price was
    // chosen, so "[Poke Ball]" in such a set gives 0.50.
    for (const BulkPrice &b : kBulkPrices) {
        if (card.name.endsWith(QLatin1String(b.ending))) {
            price = b.price;
            break;
        }
    }
    const QString set_id = card.set_id.value_or(QString());
    if (set_id.endsWith(QLatin1String("_ja")) || set_id.endsWith(QLatin1String("_ch")))
        price /= 2.0;
    return price;
}

// ---------------------------------------------------------------- the model

BuySellModel::BuySellModel(QObject *parent) : QAbstractListModel(parent) {}

int BuySellModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
}

QVariant BuySellModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || !valid(index.row()))
        return {};
    const BuySellLine &line = m_lines.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return line_title(line);
    case Qt::AccessibleDescriptionRole:
        return line_description(line);
    case Qt::ToolTipRole:
        return line_label(line);
    case LineRole:
        return QVariant::fromValue(line);
    default:
        return {};
    }
}

QHash<int, QByteArray> BuySellModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(LineRole, QByteArrayLiteral("line"));
    return names;
}

const BuySellLine &BuySellModel::line_at(int row) const
{
    Q_ASSERT(valid(row));
    return m_lines.at(row);
}

int BuySellModel::add_line(const BuySellLine &line)
{
    const int row = static_cast<int>(m_lines.size());
    // Qt needs the insert announced before the list grows and closed after it. The clamp is
    // applied to the stored copy, so a line passed in with quantity 0 is kept as 1.
    beginInsertRows(QModelIndex(), row, row);
    m_lines.append(line);
    m_lines.last().quantity = std::max(1, line.quantity);
    endInsertRows();
    return row;
}

void BuySellModel::changed(int row)
{
    const QModelIndex i = index(row);
    emit dataChanged(i, i);
}

bool BuySellModel::set_quantity(int row, int quantity)
{
    // Clamping before the comparison means asking for 0 on a line that already has 1 changes
    // nothing and returns false.
    quantity = std::max(1, quantity);
    if (!valid(row) || m_lines.at(row).quantity == quantity)
        return false;
    m_lines[row].quantity = quantity;
    changed(row);
    return true;
}

bool BuySellModel::set_condition(int row, const QString &label)
{
    if (!valid(row))
        return false;
    BuySellLine &line = m_lines[row];
    double factor = line.condition_multiplier;
    // A label known to condition_factor brings its own factor, the bulk label keeps the line's
    // current factor, and any other label is refused before the line is touched.
    if (const std::optional<double> f = condition_factor(label))
        factor = *f;
    else if (label != QLatin1String(BULK_CONDITION))
        return false;
    if (line.condition_label == label && line.condition_multiplier == factor)
        return false;
    line.condition_label = label;
    line.condition_multiplier = factor;
    changed(row);
    return true;
}

bool BuySellModel::set_base_price(int row, double price)
{
    if (!valid(row) || m_lines.at(row).base_price == price)
        return false;
    m_lines[row].base_price = price;
    changed(row);
    return true;
}

bool BuySellModel::apply_bulk_rate(int row)
{
    if (!valid(row))
        return false;
    const std::optional<double> price = bulk_unit_price(m_lines.at(row));
    if (!price)
        return false;
    BuySellLine &line = m_lines[row];
    // The condition factor is left as it was; only the label and base price change, and
    // dataChanged is sent even when both already held these values.
    line.condition_label = QLatin1String(BULK_CONDITION);
    line.base_price = *price;
    changed(row);
    return true;
}

bool BuySellModel::remove(int row)
{
    if (!valid(row))
        return false;
    beginRemoveRows(QModelIndex(), row, row);
    m_lines.removeAt(row);
    endRemoveRows();
    return true;
}

void BuySellModel::clear()
{
    replace({});
}

void BuySellModel::replace(const QList<BuySellLine> &lines)
{
    // A reset rather than row signals, since the whole list may differ; quantities are clamped as
    // in add_line.
    beginResetModel();
    m_lines = lines;
    for (BuySellLine &line : m_lines)
        line.quantity = std::max(1, line.quantity);
    endResetModel();
}

double BuySellModel::total_price() const
{
    // The sum is left unrounded; rounding happens only when it is shown through deal_money.
    double total = 0.0;
    for (const BuySellLine &line : m_lines)
        total += line.total_price();
    return total;
}

} // namespace torva
