/*
 * Builds a form from stored Settings values: general fields plus a Receipts group. Nothing is
 * written back on OK by the dialog itself. Callers read get_values, get_theme and check_show_mode,
 * and call store_receipt_settings to write the receipt keys. The two receipt combos carry the
 * stored string as item data, so loading selects by the same to_string form that saving writes.
 */
#include "ui/dialogs/settings_dialog.h"

#include "ui/print/receipt.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QVBoxLayout>

namespace torva {

SettingsDialog::SettingsDialog(QWidget *parent, const Settings &settings) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Settings"));
    resize(420, 380);

    auto *outer = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    outer->addLayout(form);

    m_email = new QLineEdit(settings.string(QStringLiteral("email")), this);
    m_email->setObjectName(QStringLiteral("emailEdit"));
    form->addRow(QStringLiteral("Send summary to email:"), m_email);

    m_device = new QLineEdit(settings.string(QStringLiteral("device_name")), this);
    m_device->setObjectName(QStringLiteral("deviceNameEdit"));
    form->addRow(QStringLiteral("Device name:"), m_device);

    m_view_mode = new QComboBox(this);
    m_view_mode->setObjectName(QStringLiteral("viewModeCombo"));
    m_view_mode->addItems({QStringLiteral("Worker"), QStringLiteral("Customer")});
    // This combo is not set from settings here; it starts on its first item, "Worker", unless the
    // caller changes it through view_mode_combo.
    form->addRow(QStringLiteral("View Mode: "), m_view_mode);

    m_theme = new QComboBox(this);
    m_theme->setObjectName(QStringLiteral("themeCombo"));
    m_theme->addItems({QStringLiteral("System"), QStringLiteral("Light"), QStringLiteral("Dark")});
    // Matching is by lowercased label, so a stored "Dark" or "dark" selects Dark. An unknown value
    // leaves index 0, System.
    const QString stored = settings.string(QStringLiteral("theme"), QStringLiteral("system")).toLower();
    int index = 0;
    for (int i = 0; i < m_theme->count(); ++i)
        if (m_theme->itemText(i).toLower() == stored)
            index = i;
    m_theme->setCurrentIndex(index);
    form->addRow(QStringLiteral("Theme:"), m_theme);

    auto *receipts = new QGroupBox(QStringLiteral("Receipts"), this);
    auto *receipt_form = new QFormLayout(receipts);
    outer->addWidget(receipts);
    const auto text_box = [receipts](const QString &text, const QString &name, const QString &accessible, int rows) {
        auto *box = new QPlainTextEdit(text, receipts);
        box->setObjectName(name);
        box->setAccessibleName(accessible);
        // Tab moves focus to the next field instead of inserting a tab character.
        box->setTabChangesFocus(true);
        box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        const QFontMetrics metrics(box->font());
        const qreal margin = box->document()->documentMargin();
        // Height for exactly `rows` lines: line spacing times rows, plus document margin and frame
        // on both top and bottom, rounded up, plus 2 pixels. With spacing 16, 3 rows, margin 4 and
        // frame 1: 48 + 2 × 5 = 58, then 58 + 2 = 60.
        box->setFixedHeight(qCeil(metrics.lineSpacing() * rows + 2 * (margin + box->frameWidth())) + 2);
        return box;
    };
    m_shop_name = new QLineEdit(settings.string(QStringLiteral("receipt_shop_name")), this);
    m_shop_name->setObjectName(QStringLiteral("receiptShopNameEdit"));
    receipt_form->addRow(QStringLiteral("Shop name:"), m_shop_name);
    m_shop_address = text_box(settings.string(QStringLiteral("receipt_shop_address")),
                              QStringLiteral("receiptShopAddressEdit"), QStringLiteral("Shop address"), 3);
    receipt_form->addRow(QStringLiteral("Address:"), m_shop_address);
    m_footer = text_box(settings.string(QStringLiteral("receipt_footer")), QStringLiteral("receiptFooterEdit"),
                        QStringLiteral("Receipt footer"), 2);
    receipt_form->addRow(QStringLiteral("Footer:"), m_footer);

    m_receipt_layout = new QComboBox(this);
    m_receipt_layout->setObjectName(QStringLiteral("receiptLayoutCombo"));
    m_receipt_layout->addItem(QStringLiteral("80 mm roll"), to_string(ReceiptLayout::Roll80mm));
    m_receipt_layout->addItem(QStringLiteral("A4 page"), to_string(ReceiptLayout::A4));
    m_receipt_layout->addItem(QStringLiteral("Letter page"), to_string(ReceiptLayout::Letter));
    // Selects the item whose data equals the string form of the stored layout. A string matching
    // none of the three items makes findData return -1, which leaves no item selected.
    m_receipt_layout->setCurrentIndex(m_receipt_layout->findData(to_string(receipt_layout_from(settings))));
    receipt_form->addRow(QStringLiteral("Paper:"), m_receipt_layout);

    m_receipt_offer = new QComboBox(this);
    m_receipt_offer->setObjectName(QStringLiteral("receiptOfferCombo"));
    m_receipt_offer->addItem(QStringLiteral("Ask after each deal"), to_string(ReceiptOffer::Ask));
    m_receipt_offer->addItem(QStringLiteral("Always, after each deal"), to_string(ReceiptOffer::Always));
    m_receipt_offer->addItem(QStringLiteral("Never"), to_string(ReceiptOffer::Never));
    // Chosen the same way as the layout, by the string form of the stored offer.
    m_receipt_offer->setCurrentIndex(m_receipt_offer->findData(to_string(receipt_offer_from(settings))));
    receipt_form->addRow(QStringLiteral("Offer a receipt:"), m_receipt_offer);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    outer->addWidget(buttons);
}

QPair<QString, QString> SettingsDialog::get_values() const
{
    // Both values are trimmed; empty fields come back as empty strings.
    return {m_email->text().trimmed(), m_device->text().trimmed()};
}

QString SettingsDialog::get_theme() const
{
    const QString label = m_theme->currentText();
    // Maps the shown label back to its lowercase key. Any other label, System included, yields
    // "system".
    if (label == QLatin1String("Light"))
        return QStringLiteral("light");
    if (label == QLatin1String("Dark"))
        return QStringLiteral("dark");
    return QStringLiteral("system");
}

void SettingsDialog::store_receipt_settings(Settings &settings) const
{
    settings.set(QStringLiteral("receipt_shop_name"), m_shop_name->text().trimmed());
    settings.set(QStringLiteral("receipt_shop_address"), m_shop_address->toPlainText().trimmed());
    settings.set(QStringLiteral("receipt_footer"), m_footer->toPlainText().trimmed());
    // Writes the item data, not the label: to_string of the chosen layout rather than, for
    // example, "A4 page".
    settings.set(QStringLiteral("receipt_layout"), m_receipt_layout->currentData().toString());
    settings.set(QStringLiteral("receipt_offer"), m_receipt_offer->currentData().toString());
}

QString SettingsDialog::check_show_mode() const
{
    // Returns the label itself, "Worker" or "Customer".
    return m_view_mode->currentText();
}

} // namespace torva
