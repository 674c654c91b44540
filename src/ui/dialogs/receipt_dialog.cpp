/*
 * Shows a deal's receipt as a preview in a chosen layout, with Print and Save PDF buttons. The
 * layout combo stores each layout as its string form, and layout() maps the current choice back.
 * Each change rebuilds m_sheet, the receipt's pages stacked into one image. show_preview fits that
 * image to the scroll area's width whenever the dialog is shown or resized. offer_receipt reads
 * the settings to decide whether to open the dialog at all, and the receipt layout and shop come
 * from the same settings.
 */
#include "ui/dialogs/receipt_dialog.h"

#include "core/settings.h"
#include "ui/prompter.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace torva {

namespace {

// Enough to read every line on screen without the preview filling it.
constexpr qreal kPreviewDpi = 96.0;

} // namespace

ReceiptDialog::ReceiptDialog(const ReceiptDeal &deal, const ReceiptShop &shop, ReceiptLayout layout,
                             Prompter &prompter, QWidget *parent)
    : QDialog(parent), m_deal(deal), m_shop(shop), m_prompter(prompter)
{
    setObjectName(QStringLiteral("receiptDialog"));
    setWindowTitle(QStringLiteral("Receipt – %1").arg(number_text()));
    resize(560, 720);

    auto *outer = new QVBoxLayout(this);
    auto *top = new QHBoxLayout;
    auto *layout_label = new QLabel(QStringLiteral("Layout:"), this);
    m_layout = new QComboBox(this);
    m_layout->setObjectName(QStringLiteral("receiptLayoutCombo"));
    m_layout->setAccessibleName(QStringLiteral("Receipt layout"));
    // Each item's data is the layout's string form, which set_layout finds and layout() parses
    // back.
    m_layout->addItem(QStringLiteral("80 mm roll"), to_string(ReceiptLayout::Roll80mm));
    m_layout->addItem(QStringLiteral("A4 page"), to_string(ReceiptLayout::A4));
    m_layout->addItem(QStringLiteral("Letter page"), to_string(ReceiptLayout::Letter));
    layout_label->setBuddy(m_layout);
    top->addWidget(layout_label);
    top->addWidget(m_layout);
    top->addStretch(1);
    outer->addLayout(top);

    m_preview = new QLabel(this);
    m_preview->setObjectName(QStringLiteral("receiptPreview"));
    m_preview->setAccessibleName(QStringLiteral("Receipt preview"));
    m_preview->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_scroll = new QScrollArea(this);
    m_scroll->setWidget(m_preview);
    m_scroll->setWidgetResizable(true);
    m_scroll->setBackgroundRole(QPalette::Dark);
    outer->addWidget(m_scroll, 1);

    auto *buttons = new QDialogButtonBox(this);
    m_print = buttons->addButton(QStringLiteral("Print…"), QDialogButtonBox::ActionRole);
    m_print->setObjectName(QStringLiteral("printReceiptButton"));
    m_save = buttons->addButton(QStringLiteral("Save PDF…"), QDialogButtonBox::ActionRole);
    m_save->setObjectName(QStringLiteral("saveReceiptPdfButton"));
    QPushButton *close = buttons->addButton(QDialogButtonBox::Close);
    close->setObjectName(QStringLiteral("closeReceiptButton"));
    outer->addWidget(buttons);

    connect(m_print, &QPushButton::clicked, this, [this] { print(); });
    connect(m_save, &QPushButton::clicked, this, [this] { save_pdf(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Any layout change redraws the preview.
    connect(m_layout, &QComboBox::currentIndexChanged, this, [this] { refresh_preview(); });

    // If the chosen layout is the first item, the index does not change and no signal fires, so
    // the preview is also drawn explicitly.
    set_layout(layout);
    refresh_preview();
}

QString ReceiptDialog::number_text() const
{
    return deal_number_text(m_deal.deal.number);
}

ReceiptLayout ReceiptDialog::layout() const
{
    // Unreadable item data falls back to the 80 mm roll.
    return receipt_layout_from_string(m_layout->currentData().toString()).value_or(ReceiptLayout::Roll80mm);
}

void ReceiptDialog::set_layout(ReceiptLayout layout)
{
    // If findData finds nothing it returns -1, which is clamped to the first item.
    m_layout->setCurrentIndex(std::max(0, m_layout->findData(to_string(layout))));
}

void ReceiptDialog::refresh_preview()
{
    // The pages are drawn at 96 dpi times the screen's pixel ratio, so a ratio of 2 draws them at
    // 192 dpi and keeps them sharp.
    const qreal ratio = devicePixelRatioF();
    const QList<QImage> pages = receipt_page_images(m_deal, m_shop, layout(), kPreviewDpi * ratio);
    // Clearing m_sheet makes show_preview do nothing, and setText replaces any earlier picture
    // with the message.
    if (pages.isEmpty()) {
        m_sheet = QImage();
        m_preview->setText(QStringLiteral("The receipt could not be drawn."));
        return;
    }
    // The pages one under the other, with a gap, as they will come out.
    const int gap = qRound(12 * ratio);
    int width = 0;
    int height = 0;
    for (const QImage &page : pages) {
        width = std::max(width, page.width());
        // The gap is added only after a page is already counted. For example, pages 1000 and 800
        // high with a gap of 24 give a sheet 1824 high.
        height += page.height() + (height > 0 ? gap : 0);
    }
    QImage sheet(width, height, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::transparent);
    QPainter p(&sheet);
    int y = 0;
    for (const QImage &page : pages) {
        // Each page is centred across the widest page.
        p.drawImage(QPoint((width - page.width()) / 2, y), page);
        y += page.height() + gap;
    }
    p.end();
    // Setting the ratio makes the label show the sheet at its logical size.
    sheet.setDevicePixelRatio(ratio);
    m_sheet = sheet;
    m_preview->setToolTip(pages.size() == 1 ? QStringLiteral("1 page")
                                            : QStringLiteral("%1 pages").arg(pages.size()));
    show_preview();
}

void ReceiptDialog::show_preview()
{
    if (m_sheet.isNull())
        return;
    // A page wider than the window is shown smaller, whole across.
    const qreal ratio = m_sheet.devicePixelRatio();
    // The room is the viewport width less the frame on both sides and a 16 px margin.
    const int room = m_scroll->viewport()->width() - 2 * m_scroll->frameWidth() - 16;
    QImage shown = m_sheet;
    // For example, at ratio 2 a sheet 1200 px wide is 600 logical px. With 500 px of room it is
    // scaled to 1000 px and shown 500 wide. A room of 100 or less leaves the sheet unscaled.
    if (room > 100 && m_sheet.width() / ratio > room) {
        shown = m_sheet.scaledToWidth(qRound(room * ratio), Qt::SmoothTransformation);
        shown.setDevicePixelRatio(ratio);
    }
    m_preview->setPixmap(QPixmap::fromImage(shown));
}

// The fit depends on the viewport width, so it is redone after every resize.
void ReceiptDialog::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    show_preview();
}

// The viewport has its real width only once the dialog is shown, so the fit is redone then.
void ReceiptDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    show_preview();
}

// A cancelled or blank choice returns false without writing. A name with no suffix gets ".pdf", so
// "receipt" becomes "receipt.pdf", while "receipt.txt" is kept as it is.
bool ReceiptDialog::save_pdf()
{
    const std::optional<QString> chosen =
        m_prompter.save_file(this, QStringLiteral("Save Receipt"), QStringLiteral("%1.pdf").arg(number_text()),
                             QStringLiteral("PDF files (*.pdf)"));
    if (!chosen || chosen->trimmed().isEmpty())
        return false;
    QString path = *chosen;
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".pdf");
    if (!save_receipt_pdf(path, m_deal, m_shop, layout())) {
        m_prompter.critical(this, QStringLiteral("Receipt not saved"),
                            QStringLiteral("The receipt could not be written to %1. Choose a folder you can write "
                                           "to and try again.")
                                .arg(QDir::toNativeSeparators(path)));
        return false;
    }
    return true;
}

// Page ranges are turned off in the print dialog, and closing that dialog without printing returns
// false.
bool ReceiptDialog::print()
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setDocName(QStringLiteral("Receipt %1").arg(number_text()));
    QPrintDialog dialog(&printer, this);
    dialog.setWindowTitle(QStringLiteral("Print Receipt"));
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
    if (!m_prompter.exec_dialog(dialog))
        return false;
    return print_to(printer);
}

bool ReceiptDialog::print_to(QPrinter &printer)
{
    // A print counts as done only if rendering succeeded and the printer is not in an error state
    // afterwards.
    const bool printed = render_receipt(printer, m_deal, m_shop, layout()) && printer.printerState() != QPrinter::Error;
    if (!printed) {
        // The message names the output file when printing to a file, and otherwise the printer; if
        // neither is known, it names no place.
        const QString where = !printer.outputFileName().isEmpty()
                                  ? QDir::toNativeSeparators(printer.outputFileName())
                                  : printer.printerName();
        m_prompter.critical(this, QStringLiteral("Receipt not printed"),
                            QStringLiteral("Receipt %1 could not be printed%2. Check that the printer is on and has "
                                           "paper, then try again, or save the receipt as a PDF.")
                                .arg(number_text(), where.isEmpty() ? QString() : QStringLiteral(" on %1").arg(where)));
    }
    return printed;
}

// Returns false when the settings say never, or when the user says no to the question. It returns
// true once the dialog has been shown, whatever was done in it. The question calls a return a
// return and anything else a deal.
bool offer_receipt(QWidget *parent, Prompter &prompter, const Settings &settings, const ReceiptDeal &deal)
{
    const ReceiptOffer offer = receipt_offer_from(settings);
    if (offer == ReceiptOffer::Never)
        return false;
    const QString number = deal_number_text(deal.deal.number);
    if (offer == ReceiptOffer::Ask &&
        !prompter.question(parent, QStringLiteral("Receipt"),
                           deal.deal.is_return() ? QStringLiteral("Print or save a receipt for return %1?").arg(number)
                                                 : QStringLiteral("Print or save a receipt for deal %1?").arg(number)))
        return false;
    ReceiptDialog dialog(deal, receipt_shop_from(settings), receipt_layout_from(settings), prompter, parent);
    prompter.exec_dialog(dialog);
    return true;
}

} // namespace torva
