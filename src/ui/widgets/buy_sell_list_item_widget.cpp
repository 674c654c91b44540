/*
 * A widget for one buy/sell line inside a QListWidget item. It holds the optional card, the line
 * kind, grade, variant, unit price, quantity and condition, and shows them as a name-and-total
 * label, an info label and "Opt" and "X" buttons. The "Opt" menu and the setters change the
 * fields; refresh_labels then rewrites the texts and accessible names, and write_roles copies the
 * state into the item's bs_role data. apply_change does both, then calls the recalc callback. The
 * "X" button only calls the remove callback and leaves removing the line to the owner.
 */
#include "ui/widgets/buy_sell_list_item_widget.h"

#include "core/money.h"
#include "ui/main_window.h"
#include "ui/widgets/buy_sell_list_widget.h"
#include "ui/widgets/card_names.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidgetItem>
#include <QMenu>
#include <QPushButton>

#include <algorithm>
#include <cmath>

namespace torva {

namespace {

// Name endings that mark a special print, with their short tag.
struct NameTag {
    QString ending;
    QString tag;
};

// Checked in order and only the first matching ending is replaced, so a name gets at most one tag.
const QList<NameTag> &name_tags()
{
    static const QList<NameTag> tags{
        {QStringLiteral("[Reverse]"), QStringLiteral("[R]")},
        {QStringLiteral("[Poke Ball]"), QStringLiteral("[PB]")},
        {QStringLiteral("[Master Ball]"), QStringLiteral("[MB]")},
    };
    return tags;
}

// Bulk unit prices by the end of the card name; the first match wins.
struct BulkPrice {
    QString ending;
    double price;
};

const QList<BulkPrice> &bulk_prices()
{
    // Endings are case-sensitive, so "ex" and "EX" need entries of their own; the leading space in
    // " V" keeps names that just end in the letter V from matching.
    static const QList<BulkPrice> prices{
        {QStringLiteral("[Reverse]"), 0.20},   {QStringLiteral("[Poke Ball]"), 1.00},
        {QStringLiteral("[Master Ball]"), 4.00}, {QStringLiteral("ex"), 0.20},
        {QStringLiteral("EX"), 0.20},          {QStringLiteral(" V"), 0.20},
    };
    return prices;
}

} // namespace

// Rounds to cents, then prints two decimals; e.g. 3.5 gives "$3.50".
QString deal_money(double value)
{
    return QStringLiteral("$") + QString::number(round_half_even(value, 2), 'f', 2);
}

const QList<Condition> &conditions()
{
    // Six conditions, each with two texts and a price multiplier, from NM at 1.0 down to P at 0.2.
    static const QList<Condition> list{
        {QStringLiteral("NM 100%"), QStringLiteral("NM"), 1.0},  {QStringLiteral("LP 95%"), QStringLiteral("LP"), 0.95},
        {QStringLiteral("MP 85%"), QStringLiteral("MP"), 0.85},  {QStringLiteral("HP 65%"), QStringLiteral("HP"), 0.65},
        {QStringLiteral("DMG 40%"), QStringLiteral("DMG"), 0.4}, {QStringLiteral("P 20%"), QStringLiteral("P"), 0.2},
    };
    return list;
}

// e.g. "Pikachu [Reverse]" number "25" gives "[R] Pikachu #25"; an untagged name starts with the
// space, " Pikachu #25", and a card without a number ends in " #".
QString line_name_part(const Card &card)
{
    QString name = card.name;
    QString tag;
    for (const NameTag &t : name_tags()) {
        if (name.endsWith(t.ending)) {
            tag = t.tag;
            name = name.left(name.size() - t.ending.size()).trimmed();
            break;
        }
    }
    return tag + QLatin1Char(' ') + name + QStringLiteral(" #") + card.card_number.value_or(QString());
}

BuySellListItemWidget::BuySellListItemWidget(std::optional<Card> card_, QListWidgetItem *list_item_,
                                             std::function<void()> remove_callback,
                                             std::function<void()> recalc_callback, const LineOptions &options,
                                             QWidget *parent)
    : QWidget(parent), card(std::move(card_)), list_item(list_item_), line_kind(options.line_kind),
      psa_grade(options.psa_grade), variant_name(options.variant_name), label_suffix(options.label_suffix),
      price_source_label(options.price_source_label), m_remove_callback(std::move(remove_callback)),
      m_recalc_callback(std::move(recalc_callback))
{
    // An explicit base price wins; else the card's current value, or 0.0 when it has none; with
    // neither, base_price keeps its initial value.
    if (options.base_price)
        base_price = *options.base_price;
    else if (card)
        base_price = card->current_value.value_or(0.0);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(6);

    // The dock is narrow: the name gives way, so the price, "Opt" and "X"
    // stay whole and in reach.
    m_main_label = new ElidedLabel(this);
    m_main_label->setObjectName(QStringLiteral("lineMainLabel"));
    layout->addWidget(m_main_label, 1);

    m_info_label = new QLabel(this);
    m_info_label->setObjectName(QStringLiteral("lineInfoLabel"));
    layout->addWidget(m_info_label);

    m_options_button = new QPushButton(QStringLiteral("Opt"), this);
    m_options_button->setObjectName(QStringLiteral("lineOptionsButton"));
    // As small as its text allows: styles pad push buttons to a wide minimum.
    const QFontMetrics metrics(m_options_button->font());
    // The height is the button's own minimum size hint, so it matches the style's usual button
    // height.
    m_options_button->setFixedSize(metrics.horizontalAdvance(QStringLiteral("Opt")) + 16,
                                   m_options_button->minimumSizeHint().height());
    layout->addWidget(m_options_button);

    m_remove_button = new QPushButton(QStringLiteral("X"), this);
    m_remove_button->setObjectName(QStringLiteral("lineRemoveButton"));
    m_remove_button->setFixedSize(22, 22);
    layout->addWidget(m_remove_button);

    connect(m_options_button, &QPushButton::clicked, this, [this] {
        QMenu *menu = build_menu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_options_button->mapToGlobal(QPoint(0, m_options_button->height())));
    });
    // The widget does not remove itself; without a callback "X" does nothing.
    connect(m_remove_button, &QPushButton::clicked, this, [this] {
        if (m_remove_callback)
            m_remove_callback();
    });

    // Written once at construction so the item carries the line's state before any edit.
    refresh_labels();
    write_roles();
}

BuySellLine BuySellListItemWidget::line() const
{
    BuySellLine out;
    out.card_id = card_id;
    // A card_id set on the widget wins; otherwise the card's own id is used.
    if (!out.card_id && card)
        out.card_id = card->id;
    out.card = card;
    out.kind = line_kind;
    out.psa_grade = psa_grade;
    out.variant_name = variant_name;
    out.label_suffix = label_suffix;
    out.price_source_label = price_source_label;
    out.base_price = base_price;
    out.quantity = quantity;
    out.condition_label = condition_label;
    out.condition_multiplier = condition_multiplier;
    return out;
}

double BuySellListItemWidget::get_total_price() const
{
    // e.g. 4.00 × 3 × 0.85 = 10.20; nothing is rounded here, only deal_money rounds for display.
    return base_price * quantity * condition_multiplier;
}

void BuySellListItemWidget::increase_quantity()
{
    ++quantity;
    apply_change();
}

void BuySellListItemWidget::decrease_quantity()
{
    // Never below 1; at 1 nothing is redrawn and no recalc runs.
    if (quantity <= 1)
        return;
    --quantity;
    apply_change();
}

void BuySellListItemWidget::set_quantity(int value)
{
    // 0 or a negative value gives 1; unlike apply_change, this does not call the recalc callback.
    quantity = std::max(1, value);
    refresh_labels();
    write_roles();
}

void BuySellListItemWidget::bulk_rate()
{
    // Without a card nothing changes.
    if (!card)
        return;
    // The label becomes "Bulk" while condition_multiplier keeps its old value, so the total still
    // applies the previous condition's factor.
    condition_label = QStringLiteral("Bulk");
    const QString set_id = card->set_id.value_or(QString());
    const bool other_language = set_id.endsWith(QLatin1String("_ja")) || set_id.endsWith(QLatin1String("_ch"));
    for (const BulkPrice &b : bulk_prices()) {
        if (card->name.endsWith(b.ending)) {
            base_price = b.price;
            break;
        }
    }
    // Halving runs even when no ending matched, on the price as it was; e.g. a "_ja" set's
    // "Charizard ex" gets 0.20 / 2 = 0.10.
    if (other_language)
        base_price /= 2.0;
    apply_change();
}

void BuySellListItemWidget::custom_rate()
{
    const QString title = QStringLiteral("Select Value");
    const QString text = QStringLiteral("Enter an integer:");
    constexpr int minimum = 0;
    constexpr int maximum = 999999;
    // Whole dollars of the unit price; cents first, so a stored 69.999999999 presets 70.
    const int preset =
        static_cast<int>(std::clamp(std::floor(round_half_even(base_price, 2)), double(minimum), double(maximum)));

    std::optional<int> value;
    // Order of askers: a given ask_int, then the main window's prompter reached through the list
    // widget, then a plain QtPrompter box.
    if (ask_int) {
        value = ask_int(title, text, preset, minimum, maximum);
    } else {
        auto *list = list_item ? qobject_cast<BuySellListWidget *>(list_item->listWidget()) : nullptr;
        if (list && list->main_window()) {
            value = list->main_window()->prompter().get_int(this, title, text, preset, minimum, maximum);
        } else {
            QtPrompter boxes;
            value = boxes.get_int(this, title, text, preset, minimum, maximum);
        }
    }
    // Cancel leaves the price and everything else unchanged.
    if (!value)
        return;
    base_price = double(std::clamp(*value, minimum, maximum));
    apply_change();
}

void BuySellListItemWidget::set_condition(const QString &label, double multiplier)
{
    condition_label = label;
    condition_multiplier = multiplier;
    apply_change();
}

// Recalc runs last, after the labels and the item's roles hold the new values.
void BuySellListItemWidget::apply_change()
{
    refresh_labels();
    write_roles();
    if (m_recalc_callback)
        m_recalc_callback();
}

QMenu *BuySellListItemWidget::build_menu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    menu->setAccessibleName(QStringLiteral("Options for ") + accessibleName());
    // Actions use this widget as their receiver, so they are cut off if the widget is destroyed
    // while the menu is open.
    menu->addAction(QStringLiteral("Increase quantity"), this, &BuySellListItemWidget::increase_quantity);
    menu->addAction(QStringLiteral("Decrease quantity"), this, &BuySellListItemWidget::decrease_quantity);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Bulk Rate"), this, &BuySellListItemWidget::bulk_rate);
    menu->addAction(QStringLiteral("Custom"), this, &BuySellListItemWidget::custom_rate);
    for (const Condition &c : conditions()) {
        const QString label = c.label;
        const double multiplier = c.multiplier;
        menu->addAction(c.menu_text, this, [this, label, multiplier] { set_condition(label, multiplier); });
    }
    return menu;
}

QString BuySellListItemWidget::name_part() const
{
    if (card)
        return line_name_part(*card);
    const QString name = variant_name.value_or(QString());
    // A card wins; else the variant name, or "Custom item" when it is absent or empty.
    return name.isEmpty() ? QStringLiteral("Custom item") : name;
}

void BuySellListItemWidget::refresh_labels()
{
    // The name gives way to the room; the grade or variant and the price
    // never do, so the lines of one card stay apart.
    QString tail = QStringLiteral("  ") + deal_money(get_total_price());
    if (!label_suffix.isEmpty())
        tail.prepend(QLatin1Char(' ') + label_suffix);
    m_main_label->set_text(name_part() + tail, tail);

    // Screen readers hear the whole card, not the cut name of the label.
    QString title = card ? card_title(*card) : name_part();
    if (!label_suffix.isEmpty())
        title += QLatin1Char(' ') + label_suffix;
    setAccessibleName(title);
    m_options_button->setAccessibleName(QStringLiteral("Options for ") + title);
    m_remove_button->setAccessibleName(QStringLiteral("Remove ") + title);
    // e.g. "| 3 | NM".
    m_info_label->setText(QStringLiteral("| %1 | %2").arg(quantity).arg(condition_label));
    // The list's item is what a screen reader reaches, not this widget.
    if (list_item) {
        list_item->setData(Qt::AccessibleTextRole, title);
        // e.g. "Quantity 3, NM, $10.20".
        list_item->setData(Qt::AccessibleDescriptionRole, QStringLiteral("Quantity %1, %2, %3")
                                                              .arg(quantity)
                                                              .arg(condition_label, deal_money(get_total_price())));
    }
}

void BuySellListItemWidget::write_roles()
{
    // A widget without a list item stores nothing.
    if (!list_item)
        return;
    list_item->setData(bs_role::ConditionMultiplier, condition_multiplier);
    list_item->setData(bs_role::ConditionLabel, condition_label);
    list_item->setData(bs_role::LineKind, to_string(line_kind));
    // An absent grade or variant is stored as an invalid QVariant, so readers can tell absent from
    // an empty variant name.
    list_item->setData(bs_role::PsaGrade, psa_grade ? QVariant(*psa_grade) : QVariant());
    list_item->setData(bs_role::VariantName, variant_name ? QVariant(*variant_name) : QVariant());
    list_item->setData(bs_role::BasePrice, base_price);
    list_item->setData(bs_role::PriceSource, price_source_label);
    list_item->setData(bs_role::Quantity, quantity);
}

} // namespace torva
