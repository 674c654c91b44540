#pragma once

#include "core/bounds.h"
#include "core/records.h"
#include "services/inventory_backend.h"

#include <QDialog>
#include <QList>
#include <optional>

class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace torva {


// What one row of the PSA table reads.
struct CardDialogPsaRow {
    int grade = 0;
    int quantity = 0;
    double current_price = 0.0;
    double sticker_price = 0.0;
};

// What one row of the variant table reads; the name as typed.
struct CardDialogVariantRow {
    QString name;
    int quantity = 0;
    double current_price = 0.0;
    double sticker_price = 0.0;
};

// The card editor: base fields, one row per PSA grade 1 to 10 and one per
// variant. It only shows values; the flow that opened it writes after OK.
class CardDialog : public QDialog {
    Q_OBJECT
public:
    // `card` absent: a new card.
    CardDialog(QWidget *parent, const std::optional<Card> &card);

    // Appends a variant row; the sticker cell shows `cur` when `stk` is 0.
    void add_variant_row(const QString &name = QString(), int qty = 0, double cur = 0.0, double stk = 0.0);

    // The values of the price and sticker price boxes.
    double current_value() const;
    double current_sticker_price() const;

    QList<CardDialogPsaRow> psa_rows() const;
    QList<CardDialogVariantRow> variant_rows() const;

    // Everything the editor holds, for the backend to store.
    CardDraft draft() const;
    // What it held when it opened: the values a save changes from.
    const CardDraft &initial_draft() const { return m_initial; }

    const std::optional<Card> &card() const { return m_card; }

    QLineEdit *name = nullptr;
    QLineEdit *card_number = nullptr;
    QLineEdit *set_name = nullptr; // holds the set identifier
    QSpinBox *quantity = nullptr;
    QDoubleSpinBox *price = nullptr;
    QDoubleSpinBox *sticker_price = nullptr;
    QTableWidget *psa_table = nullptr;
    QTableWidget *variant_table = nullptr;
    QPushButton *add_variant_button = nullptr;
    QLabel *name_error = nullptr; // shown when OK is pressed without a name

    // Refuses to close while the name is empty.
    void accept() override;

    // What the shop stores, as the backend checks it.
    static constexpr int kMaxQuantity = bounds::kMaxCopies;
    static constexpr double kMaxPrice = bounds::kMaxPrice;

private:
    void fill_from_card(const Card &card);

    std::optional<Card> m_card;
    CardDraft m_initial;
};

} // namespace torva
