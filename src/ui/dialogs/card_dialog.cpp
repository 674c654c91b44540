/*
 * Builds the card editor: a base-card form, a fixed ten-row PSA table with one row per grade, and
 * a variant table that grows one row at a time. Every editable cell is a spin box or line edit
 * placed as a cell widget, so values are read back from widgets rather than from table items. When
 * a card is given, fill_from_card copies its values into those widgets. Only after that does the
 * constructor snapshot draft() as the initial draft. psa_rows and variant_rows read the cells back
 * by column index, draft() gathers them with the base fields, and accept closes only once a
 * non-blank name is present.
 */
#include "ui/dialogs/card_dialog.h"


#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace torva {

namespace {

// Column order is part of the layout contract: fill_from_card and psa_rows address columns 1 to 3
// by index as quantity, current price and sticker price.
const QStringList kPsaHeaders = {QStringLiteral("Grade"), QStringLiteral("Quantity"), QStringLiteral("Current Price"),
                                 QStringLiteral("Sticker Price")};
// Same four columns as the PSA table, with a name edit in column 0 where the PSA table has its
// grade item.
const QStringList kVariantHeaders = {QStringLiteral("Variant Name"), QStringLiteral("Quantity"),
                                     QStringLiteral("Current Price"), QStringLiteral("Sticker Price")};

// Quantity boxes start at 0 to kMaxQuantity; show_value may widen this range later to fit a stored
// value.
QSpinBox *make_quantity_spin(QWidget *parent, const QString &accessible)
{
    auto *spin = new QSpinBox(parent);
    spin->setRange(0, CardDialog::kMaxQuantity);
    spin->setAccessibleName(accessible);
    return spin;
}

// Two decimals so prices keep whole cents; the range 0 to kMaxPrice can also be widened by
// show_value.
QDoubleSpinBox *make_price_spin(QWidget *parent, const QString &accessible)
{
    auto *spin = new QDoubleSpinBox(parent);
    spin->setDecimals(2);
    spin->setRange(0.0, CardDialog::kMaxPrice);
    spin->setAccessibleName(accessible);
    return spin;
}

// OK saves what the boxes show, so a stored value outside the usual range
// widens the box instead of being clipped to it.
void show_value(QSpinBox *spin, int value)
{
    // The range has to be widened before setValue, because a spin box clamps to its range.
    // Example: a box of 0 to kMaxQuantity given a stored -3 becomes -3 to kMaxQuantity and shows
    // -3, where setting the value first would have shown 0.
    spin->setRange(std::min(spin->minimum(), value), std::max(spin->maximum(), value));
    spin->setValue(value);
}

void show_value(QDoubleSpinBox *spin, double value)
{
    // Same widening for prices: a stored 2.5 above kMaxPrice raises the maximum to that value
    // instead of being cut to kMaxPrice.
    spin->setRange(std::min(spin->minimum(), value), std::max(spin->maximum(), value));
    spin->setValue(value);
}

// The table is created with empty cells; callers set the items or cell widgets themselves. The
// vertical header is hidden, so a PSA row's grade shows only in column 0.
QTableWidget *make_table(QWidget *parent, int rows, const QStringList &headers, const QString &object_name,
                         const QString &accessible)
{
    auto *table = new QTableWidget(rows, static_cast<int>(headers.size()), parent);
    table->setObjectName(object_name);
    table->setAccessibleName(accessible);
    table->setHorizontalHeaderLabels(headers);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setVisible(false);
    return table;
}

} // namespace

// m_card keeps the optional exactly as passed, so card() still tells a new card (empty) from an
// edited one.
CardDialog::CardDialog(QWidget *parent, const std::optional<Card> &card) : QDialog(parent), m_card(card)
{
    setWindowTitle(card ? QStringLiteral("Card - ") + card->name : QStringLiteral("Card"));
    resize(600, 700);

    auto *layout = new QVBoxLayout(this);

    auto *base_group = new QGroupBox(QStringLiteral("Base Card"), this);
    auto *form = new QFormLayout(base_group);
    name = new QLineEdit(base_group);
    name->setObjectName(QStringLiteral("nameEdit"));
    name->setAccessibleName(QStringLiteral("Name"));
    card_number = new QLineEdit(base_group);
    card_number->setObjectName(QStringLiteral("numberEdit"));
    card_number->setAccessibleName(QStringLiteral("Number"));
    set_name = new QLineEdit(base_group);
    set_name->setObjectName(QStringLiteral("setEdit"));
    set_name->setAccessibleName(QStringLiteral("Set"));
    quantity = make_quantity_spin(base_group, QStringLiteral("Quantity"));
    quantity->setObjectName(QStringLiteral("quantitySpin"));
    price = make_price_spin(base_group, QStringLiteral("Current Price"));
    price->setObjectName(QStringLiteral("priceSpin"));
    sticker_price = make_price_spin(base_group, QStringLiteral("Sticker Price"));
    sticker_price->setObjectName(QStringLiteral("stickerSpin"));
    form->addRow(QStringLiteral("Name"), name);
    form->addRow(QStringLiteral("Number"), card_number);
    form->addRow(QStringLiteral("Set"), set_name);
    form->addRow(QStringLiteral("Quantity"), quantity);
    form->addRow(QStringLiteral("Current Price"), price);
    form->addRow(QStringLiteral("Sticker Price"), sticker_price);
    layout->addWidget(base_group);

    auto *psa_group = new QGroupBox(QStringLiteral("PSA Grades"), this);
    auto *psa_layout = new QVBoxLayout(psa_group);
    // Row index is grade minus one, which is the mapping fill_from_card uses to find a grade's
    // row.
    psa_table = make_table(psa_group, 10, kPsaHeaders, QStringLiteral("psaTable"), QStringLiteral("PSA Grades"));
    for (int row = 0; row < 10; ++row) {
        const int grade = row + 1;
        auto *grade_item = new QTableWidgetItem(QString::number(grade));
        // Neither editable nor selectable: the grade is the row's key.
        grade_item->setFlags(Qt::ItemIsEnabled);
        psa_table->setItem(row, 0, grade_item);
        const QString prefix = QStringLiteral("PSA %1 ").arg(grade);
        // Accessible names carry the grade, e.g. row 6 gets "PSA 7 quantity", so each box can be
        // told apart without its position.
        psa_table->setCellWidget(row, 1, make_quantity_spin(psa_table, prefix + QStringLiteral("quantity")));
        psa_table->setCellWidget(row, 2, make_price_spin(psa_table, prefix + QStringLiteral("current price")));
        psa_table->setCellWidget(row, 3, make_price_spin(psa_table, prefix + QStringLiteral("sticker price")));
    }
    psa_layout->addWidget(psa_table);
    layout->addWidget(psa_group);

    auto *variant_group = new QGroupBox(QStringLiteral("Variants"), this);
    auto *variant_layout = new QVBoxLayout(variant_group);
    // Starts with no rows; fill_from_card and the Add Variant button append them.
    variant_table =
        make_table(variant_group, 0, kVariantHeaders, QStringLiteral("variantTable"), QStringLiteral("Variants"));
    variant_layout->addWidget(variant_table);
    add_variant_button = new QPushButton(QStringLiteral("Add Variant"), variant_group);
    add_variant_button->setObjectName(QStringLiteral("addVariantButton"));
    // The lambda calls add_variant_row with all defaults, so each click appends a blank row with
    // zero quantity and prices.
    connect(add_variant_button, &QPushButton::clicked, this, [this] { add_variant_row(); });
    variant_layout->addWidget(add_variant_button);
    layout->addWidget(variant_group);

    name_error = new QLabel(QStringLiteral("A card needs a name."), this);
    name_error->setObjectName(QStringLiteral("nameError"));
    name_error->setStyleSheet(QStringLiteral("color: #c62828;"));
    name_error->hide();
    layout->addWidget(name_error);
    // This only hides the error; it is shown only by accept. Typing into an empty box therefore
    // never raises the message before OK is pressed.
    connect(name, &QLineEdit::textChanged, name_error, [this](const QString &text) {
        if (!text.trimmed().isEmpty())
            name_error->hide();
    });

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    // The connection calls accept virtually, so it reaches CardDialog::accept, and OK is refused
    // while the name is blank.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    if (card)
        fill_from_card(*card);
    // Taken after filling, so the snapshot matches what the widgets show, including widened values
    // and the sticker fallbacks. For a new card it holds the empty defaults.
    m_initial = draft();
}

void CardDialog::accept()
{
    // A nameless card would be a blank tile nobody can find.
    if (name->text().trimmed().isEmpty()) {
        // Shows the error and refocuses the name while leaving the dialog open, so exec() does not
        // return yet.
        name_error->show();
        name->setFocus();
        return;
    }
    QDialog::accept();
}

void CardDialog::fill_from_card(const Card &card)
{
    name->setText(card.name);
    // Absent number or set shows as empty text, and a missing quantity or current value shows 0.
    card_number->setText(card.card_number.value_or(QString()));
    set_name->setText(card.set_id.value_or(QString()));
    show_value(quantity, card.quantity.value_or(0));
    const double current = card.current_value.value_or(0.0);
    show_value(price, current);
    // Only a missing sticker price falls back; an explicit 0 stays 0.
    show_value(sticker_price, card.sticker_price ? *card.sticker_price : current);

    // Grades outside 1 to 10 have no row. If two entries share a grade, the later one overwrites
    // the earlier in that row.
    for (const CardPSA &psa : card.psa_entries) {
        if (psa.grade < 1 || psa.grade > 10)
            continue; // never shown, never touched
        // e.g. grade 7 lands in row 6.
        const int row = psa.grade - 1;
        const double cur = psa.current_price.value_or(0.0);
        const double stored = psa.sticker_price.value_or(0.0);
        show_value(qobject_cast<QSpinBox *>(psa_table->cellWidget(row, 1)), psa.quantity.value_or(0));
        show_value(qobject_cast<QDoubleSpinBox *>(psa_table->cellWidget(row, 2)), cur);
        // Here a stored 0 also falls back: sticker 0 with current 12.50 shows 12.50, unlike the
        // base sticker price above, where only a missing value falls back.
        show_value(qobject_cast<QDoubleSpinBox *>(psa_table->cellWidget(row, 3)), stored != 0.0 ? stored : cur);
    }

    // Variants are appended in stored order; add_variant_row applies the same zero-sticker
    // fallback.
    for (const CardVariant &variant : card.variants)
        add_variant_row(variant.name, variant.quantity.value_or(0), variant.current_price.value_or(0.0),
                        variant.sticker_price.value_or(0.0));
}

void CardDialog::add_variant_row(const QString &variant_name, int qty, double cur, double stk)
{
    // A new row always goes at the end, so earlier rows keep their indices.
    const int row = variant_table->rowCount();
    variant_table->insertRow(row);
    // Rows are numbered from 1 in accessible names, e.g. the third row's boxes are "Variant 3
    // ...".
    const QString prefix = QStringLiteral("Variant %1 ").arg(row + 1);
    auto *name_edit = new QLineEdit(variant_name, variant_table);
    name_edit->setAccessibleName(prefix + QStringLiteral("name"));
    auto *qty_spin = make_quantity_spin(variant_table, prefix + QStringLiteral("quantity"));
    auto *cur_spin = make_price_spin(variant_table, prefix + QStringLiteral("current price"));
    auto *stk_spin = make_price_spin(variant_table, prefix + QStringLiteral("sticker price"));
    show_value(qty_spin, qty);
    show_value(cur_spin, cur);
    // Example: stk 0 and cur 4.00 shows 4.00 in the sticker box.
    show_value(stk_spin, stk != 0.0 ? stk : cur);
    variant_table->setCellWidget(row, 0, name_edit);
    variant_table->setCellWidget(row, 1, qty_spin);
    variant_table->setCellWidget(row, 2, cur_spin);
    variant_table->setCellWidget(row, 3, stk_spin);
}

double CardDialog::current_value() const
{
    return price->value();
}

double CardDialog::current_sticker_price() const
{
    return sticker_price->value();
}

// Reads the widgets as they stand without checking the name; that check lives only in accept.
CardDraft CardDialog::draft() const
{
    CardDraft d;
    d.name = name->text();
    const QString set_text = set_name->text();
    // An empty set box becomes no value, while an empty number box becomes an empty string.
    d.set_id = set_text.isEmpty() ? std::nullopt : std::optional<QString>(set_text);
    // As typed: an empty box is an empty number, not NULL.
    d.card_number = card_number->text().isNull() ? QStringLiteral("") : card_number->text();
    // The PSA list always holds ten entries, including grades whose values are all zero.
    d.quantity = quantity->value();
    d.current_value = current_value();
    d.sticker_price = current_sticker_price();
    for (const CardDialogPsaRow &row : psa_rows())
        d.psa.append({row.grade, row.quantity, row.current_price, row.sticker_price});
    for (const CardDialogVariantRow &row : variant_rows())
        d.variants.append({row.name, row.quantity, row.current_price, row.sticker_price});
    return d;
}

QList<CardDialogPsaRow> CardDialog::psa_rows() const
{
    QList<CardDialogPsaRow> rows;
    // The grade is parsed from the column-0 text. The casts are dereferenced directly, relying on
    // the widget types the constructor placed in each column.
    for (int row = 0; row < psa_table->rowCount(); ++row) {
        CardDialogPsaRow r;
        r.grade = psa_table->item(row, 0)->text().toInt();
        r.quantity = qobject_cast<QSpinBox *>(psa_table->cellWidget(row, 1))->value();
        r.current_price = qobject_cast<QDoubleSpinBox *>(psa_table->cellWidget(row, 2))->value();
        r.sticker_price = qobject_cast<QDoubleSpinBox *>(psa_table->cellWidget(row, 3))->value();
        rows.append(r);
    }
    return rows;
}

QList<CardDialogVariantRow> CardDialog::variant_rows() const
{
    QList<CardDialogVariantRow> rows;
    for (int row = 0; row < variant_table->rowCount(); ++row) {
        CardDialogVariantRow r;
        // Names are taken untrimmed; blank names and rows with zero quantity are still returned.
        r.name = qobject_cast<QLineEdit *>(variant_table->cellWidget(row, 0))->text();
        r.quantity = qobject_cast<QSpinBox *>(variant_table->cellWidget(row, 1))->value();
        r.current_price = qobject_cast<QDoubleSpinBox *>(variant_table->cellWidget(row, 2))->value();
        r.sticker_price = qobject_cast<QDoubleSpinBox *>(variant_table->cellWidget(row, 3))->value();
        rows.append(r);
    }
    return rows;
}

} // namespace torva
