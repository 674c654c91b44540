#pragma once

#include "ui/print/receipt.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QPrinter;
class QPushButton;
class QScrollArea;

namespace torva {

class Prompter;
class Settings;

// "Receipt – D-000042": a preview of the receipt, printed through the
// system's print dialog or saved as a PDF.
class ReceiptDialog : public QDialog {
    Q_OBJECT
public:
    ReceiptDialog(const ReceiptDeal &deal, const ReceiptShop &shop, ReceiptLayout layout, Prompter &prompter,
                  QWidget *parent = nullptr);

    ReceiptLayout layout() const;
    void set_layout(ReceiptLayout layout);

    // Asks where to save the PDF and writes it; false when the choice was
    // cancelled or the file could not be written (told in a box).
    bool save_pdf();
    // Shows the print dialog and prints; false when it was cancelled or the
    // printer failed (told in a box).
    bool print();
    // Prints on `printer` without asking; false (told) when it failed.
    bool print_to(QPrinter &printer);

    QLabel *preview() const { return m_preview; }
    // The receipt's pages as the preview shows them before fitting them to
    // the window's width.
    const QImage &preview_image() const { return m_sheet; }
    QComboBox *layout_combo() const { return m_layout; }
    QPushButton *print_button() const { return m_print; }
    QPushButton *save_button() const { return m_save; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void refresh_preview();
    void show_preview();
    QString number_text() const;

    ReceiptDeal m_deal;
    ReceiptShop m_shop;
    Prompter &m_prompter;
    QComboBox *m_layout = nullptr;
    QLabel *m_preview = nullptr;
    QScrollArea *m_scroll = nullptr;
    QImage m_sheet;
    QPushButton *m_print = nullptr;
    QPushButton *m_save = nullptr;
};

// After a deal, as the "receipt_offer" setting says: asks first ("ask"),
// opens the receipt dialog at once ("always") or does nothing ("never").
// True when the receipt dialog was shown.
bool offer_receipt(QWidget *parent, Prompter &prompter, const Settings &settings, const ReceiptDeal &deal);

} // namespace torva
