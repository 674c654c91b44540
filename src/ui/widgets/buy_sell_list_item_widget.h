#pragma once

#include "core/records.h"
#include "ui/controllers/buy_sell_lines.h"
#include "ui/widgets/elided_label.h"

#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QListWidgetItem;
class QMenu;
class QPushButton;

namespace torva {

// Item data roles of a buy/sell line, offsets from Qt::UserRole.
namespace bs_role {
inline constexpr int CardId = Qt::UserRole;
inline constexpr int ConditionMultiplier = Qt::UserRole + 1;
inline constexpr int ConditionLabel = Qt::UserRole + 2;
inline constexpr int LineKind = Qt::UserRole + 3;
inline constexpr int PsaGrade = Qt::UserRole + 4;
inline constexpr int VariantName = Qt::UserRole + 5;
inline constexpr int BasePrice = Qt::UserRole + 6;
inline constexpr int PriceSource = Qt::UserRole + 7;
inline constexpr int Quantity = Qt::UserRole + 8;
} // namespace bs_role

// One condition of the line menu: "NM 100%" sets ("NM", 1.0), and so on.
struct Condition {
    QString menu_text;
    QString label;
    double multiplier;
};
const QList<Condition> &conditions();

// "$12.35": an amount of the buy/sell list, a tie going to the even cent.
QString deal_money(double value);

// Named values of a new line.
struct LineOptions {
    QString label_suffix;
    std::optional<double> base_price; // absent: the card's current value (0 when none)
    LineKind line_kind = LineKind::Raw;
    std::optional<int> psa_grade;
    std::optional<QString> variant_name;
    QString price_source_label;
};

// One line of the buy/sell list, shown inside `list_item`; it mirrors its
// state into the item's roles after every change, for drag and drop and
// accessibility. The list's owner reads the line itself (`line()`), never
// the roles.
class BuySellListItemWidget : public QWidget {
    Q_OBJECT
public:
    BuySellListItemWidget(std::optional<Card> card, QListWidgetItem *list_item, std::function<void()> remove_callback,
                          std::function<void()> recalc_callback, const LineOptions &options = {},
                          QWidget *parent = nullptr);

    std::optional<Card> card;
    std::optional<QString> card_id; // kept even when the card is gone
    QListWidgetItem *list_item = nullptr;
    LineKind line_kind = LineKind::Raw;
    std::optional<int> psa_grade;
    std::optional<QString> variant_name;
    QString label_suffix;
    QString price_source_label;
    double base_price = 0.0;
    int quantity = 1;
    QString condition_label = QStringLiteral("NM");
    double condition_multiplier = 1.0;

    double get_total_price() const;
    // The line as a plain value.
    BuySellLine line() const;
    int get_quantity() const { return quantity; }
    QString get_condition_label() const { return condition_label; }
    double get_condition_multiplier() const { return condition_multiplier; }
    double get_base_price() const { return base_price; }

    void increase_quantity();
    void decrease_quantity();
    void bulk_rate();
    void custom_rate(); // asks through the main window's prompter when one is set
    void set_condition(const QString &label, double multiplier);
    // Sets the quantity (never below 1) and refreshes labels and roles, without recalculating.
    void set_quantity(int value);
    // "[R] Pikachu #25", or a custom line's own name ("Custom item" when empty).
    QString name_part() const;
    // Labels, item roles and the totals: the step that ends every change.
    void apply_change();

    // The line's menu, for the "Opt" button and for tests.
    QMenu *build_menu(QWidget *parent);
    // Asks for the whole-dollar custom price: (title, text, preset, min, max) -> value or cancel.
    std::function<std::optional<int>(const QString &, const QString &, int, int, int)> ask_int;

    QLabel *main_label() const { return m_main_label; }
    QLabel *info_label() const { return m_info_label; }
    QPushButton *options_button() const { return m_options_button; }
    QPushButton *remove_button() const { return m_remove_button; }

private:
    void refresh_labels();
    void write_roles();

    std::function<void()> m_remove_callback;
    std::function<void()> m_recalc_callback;
    ElidedLabel *m_main_label = nullptr; // name, then the price it never cuts
    QLabel *m_info_label = nullptr;
    QPushButton *m_options_button = nullptr;
    QPushButton *m_remove_button = nullptr;
};

// The name part of a card line: "[R] Pikachu #25" and so on.
QString line_name_part(const Card &card);

} // namespace torva
