#pragma once

#include "core/records.h"

#include "ui/flows/flow_context.h"

#include <QDialog>
#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace torva {

class PriceHistoryChart;

// Item data roles of the line choice's entries.
inline constexpr int kLineKindRole = Qt::UserRole;          // "raw", "psa" or "variant"
inline constexpr int kLineGradeRole = Qt::UserRole + 1;     // int, "psa" entries
inline constexpr int kLineVariantRole = Qt::UserRole + 2;   // text, "variant" entries

// One card's graded and variant stock with prices, buttons that put a
// graded or variant copy on the buy/sell list, the price history chart of
// one stock line, and the refresh of every price of the card.
class CardDetailsDialog : public QDialog {
    Q_OBJECT
public:
    // Puts a graded or variant copy on the buy/sell list:
    // (card, unit price, label suffix, kind, grade, variant name, price source).
    using AddLine = std::function<void(const Card &, double, const QString &, LineKind, std::optional<int>,
                                       std::optional<QString>, const QString &)>;
    // `prefer_current` tells, at each rebuild, whether the panel prices lines
    // at the current price rather than the sticker price.
    CardDetailsDialog(FlowContext ctx, const Card &card, std::function<bool()> prefer_current, AddLine add_line,
                      QWidget *parent = nullptr);

    // Reloads the card and refills the tables and the line choice (back on
    // "Raw"); when the card cannot be loaded everything stays as it was.
    void rebuild_tables();
    void redraw_chart();
    // "Update Price from PriceCharting".
    void update_all_prices();

    QTableWidget *psa_table() const { return m_psa_table; }
    QTableWidget *variant_table() const { return m_variant_table; }
    QComboBox *line_combo() const { return m_line_combo; }
    QComboBox *series_combo() const { return m_series_combo; }
    PriceHistoryChart *chart() const { return m_chart; }
    QPushButton *update_button() const { return m_update_button; }
    QLabel *set_label() const { return m_set_value; }
    QLabel *number_label() const { return m_number_value; }
    QLabel *rarity_label() const { return m_rarity_value; }
    const std::optional<Card> &fresh_card() const { return m_fresh; }

private:
    void fill_details(const Card &card);
    void add_row(QTableWidget *table, int row, const QString &first, int quantity, double current,
                 double sticker, const QString &button_name, const std::function<void(double, QString)> &add);

    FlowContext m_ctx;
    std::function<bool()> m_prefer_current;
    AddLine m_add_line;
    Card m_card;
    std::optional<Card> m_fresh;

    QLabel *m_set_value = nullptr;
    QLabel *m_number_value = nullptr;
    QLabel *m_rarity_value = nullptr;
    QTableWidget *m_psa_table = nullptr;
    QTableWidget *m_variant_table = nullptr;
    QComboBox *m_line_combo = nullptr;
    QComboBox *m_series_combo = nullptr;
    PriceHistoryChart *m_chart = nullptr;
    QPushButton *m_update_button = nullptr;
    QPushButton *m_close_button = nullptr;
};

} // namespace torva
