/*
 * Shows one card in a dialog: its set, number and rarity, tables of PSA grades and variants with
 * add buttons, and a price-history chart. rebuild_tables reloads the card through the backend,
 * refills the tables, and refills the line selector together with m_history_lines in the same
 * order. redraw_chart uses that selector index to fetch history, and runs whenever either selector
 * changes. An add button emits line_requested with a price fixed when the row was built. The
 * update button refreshes prices and then rebuilds the tables and the chart, but only if the
 * dialog still exists.
 */
#include "ui/dialogs/card_details_dialog.h"

#include "core/log.h"
#include "ui/flows/price_refresh_flows.h"
#include "ui/widgets/price_history_chart.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include <array>

namespace torva {

namespace {

// The PSA table always has these four rows, and the line selector lists all four, even when no
// copies exist.
constexpr std::array<int, 4> kGrades{7, 8, 9, 10};

QString money(double value)
{
    // Two decimals, so 3.5 shows as $3.50.
    return QStringLiteral("$%1").arg(value, 0, 'f', 2);
}

// The sticker shown for a stock line: the sticker price when set and not 0,
// else the current price.
double shown_sticker(const std::optional<double> &sticker, double current)
{
    // A sticker of 0 or none falls back to the current price. For example, a sticker of 0 and a
    // current of 12 give 12.
    return sticker && *sticker != 0.0 ? *sticker : current;
}

QTableWidget *make_table(const QString &first_column, const QString &object_name, QWidget *parent)
{
    // Four text columns and, in column 4, the add button that add_row places there.
    auto *table = new QTableWidget(0, 5, parent);
    table->setObjectName(object_name);
    table->setHorizontalHeaderLabels({first_column, QStringLiteral("Qty"), QStringLiteral("Current"),
                                      QStringLiteral("Sticker"), QStringLiteral("Add")});
    table->verticalHeader()->setVisible(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(4, QHeaderView::ResizeToContents);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return table;
}

// Tall enough for `rows` rows (at least one), so short tables need no scrolling.
void fit_height(QTableWidget *table, int rows)
{
    const int row_height = table->verticalHeader()->defaultSectionSize();
    // Zero rows are still sized for one. More than six rows are sized for six, and the scroll bar
    // appears as needed.
    const int shown = std::clamp(rows, 1, 6);
    table->setFixedHeight(table->horizontalHeader()->sizeHint().height() + shown * row_height
                          + 2 * table->frameWidth() + 2);
}

} // namespace

CardDetailsDialog::CardDetailsDialog(FlowContext ctx, const Card &card, std::function<bool()> prefer_current,
                                     QWidget *parent)
    : QDialog(parent),
      m_ctx(ctx),
      m_prefer_current(std::move(prefer_current)),
      m_card(card)
{
    setObjectName(QStringLiteral("cardDetailsDialog"));
    setWindowTitle(QStringLiteral("Card Details \u2013 %1").arg(card.name));

    auto *layout = new QVBoxLayout(this);

    auto *form = new QFormLayout;
    auto *details = new QWidget(this);
    auto *details_row = new QHBoxLayout(details);
    details_row->setContentsMargins(0, 0, 0, 0);
    m_set_value = new QLabel(details);
    m_set_value->setObjectName(QStringLiteral("detailsSet"));
    m_number_value = new QLabel(details);
    m_number_value->setObjectName(QStringLiteral("detailsNumber"));
    m_rarity_value = new QLabel(details);
    m_rarity_value->setObjectName(QStringLiteral("detailsRarity"));
    for (auto [caption, value] : {std::pair{QStringLiteral("Set:"), m_set_value},
                                  std::pair{QStringLiteral("No:"), m_number_value},
                                  std::pair{QStringLiteral("Rarity:"), m_rarity_value}}) {
        auto *label = new QLabel(caption, details);
        label->setBuddy(value);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        details_row->addWidget(label);
        details_row->addWidget(value);
        details_row->addSpacing(12);
    }
    details_row->addStretch(1);
    form->addRow(QStringLiteral("Details:"), details);
    layout->addLayout(form);
    // The details are first filled from the card passed in, and rebuild_tables refills them from a
    // fresh load.
    fill_details(card);

    auto *psa_group = new QGroupBox(QStringLiteral("PSA-graded copies (7\u201310)"), this);
    auto *psa_layout = new QVBoxLayout(psa_group);
    m_psa_table = make_table(QStringLiteral("Grade"), QStringLiteral("psaTable"), psa_group);
    m_psa_table->setAccessibleName(QStringLiteral("PSA-graded copies"));
    fit_height(m_psa_table, static_cast<int>(kGrades.size()));
    psa_layout->addWidget(m_psa_table);
    layout->addWidget(psa_group);

    auto *variant_group = new QGroupBox(QStringLiteral("Variants"), this);
    auto *variant_layout = new QVBoxLayout(variant_group);
    m_variant_table = make_table(QStringLiteral("Variant"), QStringLiteral("variantTable"), variant_group);
    m_variant_table->setAccessibleName(QStringLiteral("Variants"));
    // Starts at one row tall; rebuild_tables resizes it to the number of variants.
    fit_height(m_variant_table, 1);
    variant_layout->addWidget(m_variant_table);
    layout->addWidget(variant_group);

    auto *history_group = new QGroupBox(QStringLiteral("Price History"), this);
    auto *history_layout = new QVBoxLayout(history_group);
    auto *choices = new QHBoxLayout;
    auto *line_label = new QLabel(QStringLiteral("Line:"), history_group);
    m_line_combo = new QComboBox(history_group);
    m_line_combo->setObjectName(QStringLiteral("lineCombo"));
    m_line_combo->setAccessibleName(QStringLiteral("Line"));
    line_label->setBuddy(m_line_combo);
    auto *series_label = new QLabel(QStringLiteral("Price:"), history_group);
    m_series_combo = new QComboBox(history_group);
    m_series_combo->setObjectName(QStringLiteral("seriesCombo"));
    m_series_combo->setAccessibleName(QStringLiteral("Price"));
    m_series_combo->addItems({QStringLiteral("Sticker"), QStringLiteral("Current"), QStringLiteral("Both")});
    m_series_combo->setCurrentIndex(0);
    series_label->setBuddy(m_series_combo);
    choices->addWidget(line_label);
    choices->addWidget(m_line_combo, 1);
    choices->addWidget(series_label);
    choices->addWidget(m_series_combo);
    history_layout->addLayout(choices);
    m_chart = new PriceHistoryChart(history_group);
    history_layout->addWidget(m_chart);
    layout->addWidget(history_group, 1);

    auto *buttons = new QHBoxLayout;
    m_update_button = new QPushButton(QStringLiteral("Update Price from PriceCharting"), this);
    m_update_button->setObjectName(QStringLiteral("updatePriceButton"));
    m_update_button->setAutoDefault(false);
    m_close_button = new QPushButton(QStringLiteral("Close"), this);
    m_close_button->setObjectName(QStringLiteral("closeButton"));
    m_close_button->setAutoDefault(false);
    buttons->addWidget(m_update_button);
    buttons->addStretch(1);
    buttons->addWidget(m_close_button);
    layout->addLayout(buttons);

    connect(m_update_button, &QPushButton::clicked, this, &CardDetailsDialog::update_all_prices);
    connect(m_close_button, &QPushButton::clicked, this, &QDialog::reject);

    // The tables are rebuilt before the chart is drawn because redraw_chart reads m_history_lines.
    // The selectors are connected afterwards, so this first fill does not also trigger a redraw.
    rebuild_tables();
    redraw_chart();
    connect(m_line_combo, &QComboBox::currentIndexChanged, this, &CardDetailsDialog::redraw_chart);
    connect(m_series_combo, &QComboBox::currentIndexChanged, this, &CardDetailsDialog::redraw_chart);

    // Only the width is fixed; the height follows the layout.
    resize(600, sizeHint().height());
    m_close_button->setFocus();
}

void CardDetailsDialog::fill_details(const Card &card)
{
    QString set_text = card.set_id.value_or(QString());
    // A non-empty set name wins over the raw set id.
    if (card.set && !card.set->set_name.isEmpty())
        set_text = card.set->set_name;
    m_set_value->setText(set_text);
    m_number_value->setText(card.card_number.value_or(QString()));
    m_rarity_value->setText(card.rarity.value_or(QString()));
}

void CardDetailsDialog::add_row(QTableWidget *table, int row, const QString &first, int quantity, double current,
                                double sticker, const QString &button_name,
                                const std::function<void(double, QString)> &add)
{
    const QStringList cells{first, QString::number(quantity), money(current), money(sticker)};
    for (int col = 0; col < cells.size(); ++col) {
        auto *item = new QTableWidgetItem(cells[col]);
        item->setTextAlignment(col == 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
        table->setItem(row, col, item);
    }
    // The price is fixed now: a later change of the panel's price choice
    // applies from the next rebuild.
    const bool current_first = m_prefer_current && m_prefer_current();
    const double price = current_first ? current : sticker;
    const QString source = current_first ? QStringLiteral("Current") : QStringLiteral("Sticker");
    auto *button = new QPushButton(QStringLiteral("Add to Buy/Sell"), table);
    button->setObjectName(button_name);
    button->setAccessibleName(QStringLiteral("Add %1 to Buy/Sell").arg(first));
    button->setAutoDefault(false);
    // Price and source are captured by value, so later selector changes do not alter this button.
    connect(button, &QPushButton::clicked, this, [add, price, source] { add(price, source); });
    table->setCellWidget(row, 4, button);
}

void CardDetailsDialog::rebuild_tables()
{
    std::optional<Card> fresh;
    try {
        // When the load fails or the card is gone, everything keeps its previous contents and
        // m_fresh is unchanged.
        fresh = call_backend(m_ctx.runner, [&] { return m_ctx.backend.get_card(m_card.id); });
    } catch (const BackendError &e) {
        log_line(QStringLiteral("[DETAILS] Failed to load card %1: %2").arg(m_card.id, e.text));
        return;
    }
    if (!fresh)
        return;
    m_fresh = fresh;
    const Card &card = *m_fresh;
    fill_details(card);

    {
        // The blocker stops the clear and the additions from redrawing once per item. The selector
        // also goes back to Raw, and it is the caller that redraws.
        const QSignalBlocker block(m_line_combo);
        m_line_combo->clear();
        m_history_lines.clear();
        m_line_combo->addItem(QStringLiteral("Raw"));
        m_history_lines.append({LineKind::Raw, std::nullopt, std::nullopt});
        for (int grade : kGrades) {
            m_line_combo->addItem(QStringLiteral("PSA %1").arg(grade));
            m_history_lines.append({LineKind::Psa, grade, std::nullopt});
        }
        for (const CardVariant &v : card.variants) {
            m_line_combo->addItem(QStringLiteral("Variant: %1").arg(v.name));
            m_history_lines.append({LineKind::Variant, std::nullopt, v.name});
        }
        m_line_combo->setCurrentIndex(0);
    }

    // Dropping to 0 rows first discards the old items and buttons before the new rows are made.
    m_psa_table->setRowCount(0);
    m_psa_table->setRowCount(static_cast<int>(kGrades.size()));
    for (int row = 0; row < static_cast<int>(kGrades.size()); ++row) {
        const int grade = kGrades[static_cast<std::size_t>(row)];
        int quantity = 0;
        double current = 0.0, sticker = 0.0;
        // Only the first entry for a grade counts. A grade without one shows zeros, and its button
        // adds a price of 0.
        for (const CardPSA &p : card.psa_entries) {
            if (p.grade != grade)
                continue;
            quantity = p.quantity.value_or(0);
            current = p.current_price.value_or(0.0);
            sticker = shown_sticker(p.sticker_price, current);
            break;
        }
        add_row(m_psa_table, row, QString::number(grade), quantity, current, sticker,
                QStringLiteral("addPsa%1").arg(grade), [this, card, grade](double price, const QString &source) {
                    // The line is labelled "(PSA 9)" for grade 9 and carries the captured copy of
                    // the card.
                    emit line_requested(card, price, QStringLiteral("(PSA %1)").arg(grade), LineKind::Psa, grade,
                                        std::nullopt, source);
                });
    }

    m_variant_table->setRowCount(0);
    m_variant_table->setRowCount(static_cast<int>(card.variants.size()));
    for (int row = 0; row < static_cast<int>(card.variants.size()); ++row) {
        const CardVariant &v = card.variants[row];
        const double current = v.current_price.value_or(0.0);
        const QString name = v.name;
        add_row(m_variant_table, row, name, v.quantity.value_or(0), current, shown_sticker(v.sticker_price, current),
                QStringLiteral("addVariant%1").arg(row), [this, card, name](double price, const QString &source) {
                    emit line_requested(card, price, QStringLiteral("(Variant: %1)").arg(name), LineKind::Variant,
                                        std::nullopt, name, source);
                });
    }
    fit_height(m_variant_table, m_variant_table->rowCount());
}

void CardDetailsDialog::redraw_chart()
{
    const auto unavailable = [this](const std::exception &e) {
        log_line(QStringLiteral("[HISTORY] Failed to load chart data: %1").arg(QString::fromUtf8(e.what())));
        m_chart->show_message(QStringLiteral("History unavailable"));
    };
    std::optional<Card> card;
    try {
        // The card is reloaded only to confirm it still exists before its history is loaded.
        card = call_backend(m_ctx.runner, [&] { return m_ctx.backend.get_card(m_card.id); });
    } catch (const BackendError &e) {
        unavailable(e);
        return;
    }
    if (!card) {
        m_chart->show_message(QStringLiteral("Card not found"));
        return;
    }
    const int index = m_line_combo->currentIndex();
    // The index is -1 when the selector is empty, and it can run past m_history_lines if the two
    // fall out of step.
    if (index < 0 || index >= m_history_lines.size()) {
        m_chart->show_message(QStringLiteral("No history selected"));
        return;
    }
    const HistoryLine &line = m_history_lines[index];
    QList<CardPriceHistory> rows;
    try {
        rows = call_backend(m_ctx.runner, [&] {
            return m_ctx.backend.price_history(m_card.id, line.kind, line.grade, line.variant_name);
        });
    } catch (const BackendError &e) {
        unavailable(e);
        return;
    }
    // The series choice is passed as its visible text: Sticker, Current or Both.
    m_chart->show_history(m_line_combo->itemText(index), rows, m_series_combo->currentText());
}

void CardDetailsDialog::update_all_prices()
{
    // The server-mode update finishes later; the dialog may be gone by then.
    QPointer<CardDetailsDialog> self(this);
    // Before any successful rebuild, m_fresh is empty and the card passed in is used. When the
    // finish callback fires after the dialog is destroyed, the QPointer is null and nothing runs.
    PriceRefreshFlows(m_ctx).update_all_prices_from_details(this, m_fresh.value_or(m_card), [self] {
        if (!self)
            return;
        self->rebuild_tables();
        self->redraw_chart();
    });
}

} // namespace torva
