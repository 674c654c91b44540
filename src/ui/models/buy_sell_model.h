#pragma once

#include "ui/controllers/buy_sell_lines.h"

#include <QAbstractListModel>
#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

namespace torva {

// "$12.35": an amount of the buy/sell list, a tie going to the even cent.
QString deal_money(double value);

// The name part of a card line: "[R] Pikachu #25" and so on.
QString line_name_part(const Card &card);
// A line's name part: the card's, or a custom line's own name ("Custom item" when empty).
QString line_name_part(const BuySellLine &line);
// What the line shows: name part, suffix, then two spaces and the line total.
QString line_label(const BuySellLine &line);
// The end of line_label that is never cut: the suffix and the line total.
QString line_label_tail(const BuySellLine &line);
// "| 2 | LP": quantity and condition.
QString line_info(const BuySellLine &line);
// What a screen reader calls the line: the whole card name and number with
// the grade or variant ("Pikachu #25 (Psa: 10)"), or a custom line's name.
QString line_title(const BuySellLine &line);
// "Quantity 2, LP, $10.00 each, line $19.00".
QString line_description(const BuySellLine &line);
// The unit price the bulk rate gives a card line (by the end of the card's
// name, halved for a card in another language); nullopt for a custom line.
std::optional<double> bulk_unit_price(const BuySellLine &line);

// The counter's buy/sell lines: the one place they are kept. Totals, deals,
// held lists and the list view all read them here, by row.
class BuySellModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        LineRole = Qt::UserRole + 1, // the BuySellLine
    };

    explicit BuySellModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // `row` must be a valid row.
    const BuySellLine &line_at(int row) const;
    QList<BuySellLine> lines() const { return m_lines; }

    // Appends a line (lines of one card are never merged); returns its row.
    int add_line(const BuySellLine &line);
    // Each setter changes one row and tells it through dataChanged; it is
    // false, and nothing is told, when the row is unknown or nothing changed.
    // The quantity never goes below 1.
    bool set_quantity(int row, int quantity);
    // A label of deal_conditions() with its factor, or "Bulk" keeping the
    // factor; any other label is refused.
    bool set_condition(int row, const QString &label);
    bool set_base_price(int row, double price);
    // Bulk label and bulk unit price together; a custom line is left alone.
    bool apply_bulk_rate(int row);
    bool remove(int row);
    void clear();
    void replace(const QList<BuySellLine> &lines);

    // Sum of the line totals, unrounded.
    double total_price() const;
    // Lines, not copies.
    int total_cards() const { return static_cast<int>(m_lines.size()); }

private:
    bool valid(int row) const { return row >= 0 && row < m_lines.size(); }
    void changed(int row);

    QList<BuySellLine> m_lines;
};

} // namespace torva

Q_DECLARE_METATYPE(torva::BuySellLine)
