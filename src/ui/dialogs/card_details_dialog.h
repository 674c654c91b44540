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

// One card's graded and variant stock with prices, buttons that put a
// graded or variant copy on the buy/sell list, the price history chart of
// one stock line, and the refresh of every price of the card.
class CardDetailsDialog : public QDialog {
    Q_OBJECT
public:
    // One entry of the history's line choice: the raw card, a grade or a variant.
    struct HistoryLine {
        LineKind kind = LineKind::Raw;
        std::optional<int> grade;
        std::optional<QString> variant_name;
    };

    // `prefer_current` tells, at each rebuild, whether the panel prices lines
    // at the current price rather than the sticker price.
    CardDetailsDialog(FlowContext ctx, const Card &card, std::function<bool()> prefer_current,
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
    // What each entry of the line choice names, in its order.
    const QList<HistoryLine> &history_lines() const { return m_history_lines; }
    QComboBox *series_combo() const { return m_series_combo; }
    PriceHistoryChart *chart() const { return m_chart; }
    QPushButton *update_button() const { return m_update_button; }
    QLabel *set_label() const { return m_set_value; }
    QLabel *number_label() const { return m_number_value; }
    QLabel *rarity_label() const { return m_rarity_value; }
    const std::optional<Card> &fresh_card() const { return m_fresh; }

signals:
    // "Add to Buy/Sell" on a graded or variant row: the card as just read,
    // the unit price, the label suffix, the kind, grade or variant name, and
    // which price it is ("Current" or "Sticker").
    void line_requested(const torva::Card &card, double price, const QString &label_suffix, torva::LineKind kind,
                        std::optional<int> grade, std::optional<QString> variant_name, const QString &price_source);

private:
    void fill_details(const Card &card);
    void add_row(QTableWidget *table, int row, const QString &first, int quantity, double current,
                 double sticker, const QString &button_name, const std::function<void(double, QString)> &add);

    FlowContext m_ctx;
    std::function<bool()> m_prefer_current;
    Card m_card;
    std::optional<Card> m_fresh;
    QList<HistoryLine> m_history_lines;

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
