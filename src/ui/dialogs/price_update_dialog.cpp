/*
 * Provides a non-modal progress window for a price run. The run's driver calls set_status,
 * set_progress and append_log, polls cancel_requested, and calls mark_done when it ends. Until
 * mark_done, the Cancel button, Escape and the title-bar close all go to request_cancel, which
 * only raises a flag for the driver to see. Close is enabled only by mark_done, and from then on
 * closing works normally.
 */
#include "ui/dialogs/price_update_dialog.h"

#include <QCloseEvent>

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

namespace torva {

PriceUpdateDialog::PriceUpdateDialog(QWidget *parent, int total) : QDialog(parent)
{
    setObjectName(QStringLiteral("priceUpdateDialog"));
    setWindowTitle(QStringLiteral("Updating Page Prices"));
    // The window is not modal, so the main window stays usable during the run.
    setModal(false);
    resize(700, 500);

    auto *layout = new QVBoxLayout(this);
    m_status = new QLabel(QStringLiteral("Preparing..."), this);
    m_status->setObjectName(QStringLiteral("priceUpdateStatus"));
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("priceUpdateProgress"));
    m_progress->setAccessibleName(QStringLiteral("Price update progress"));
    // A total of 0 makes the range 0 to 0, which QProgressBar shows as a busy indicator.
    m_progress->setRange(0, total);
    m_progress->setValue(0);
    layout->addWidget(m_progress);

    m_log = new QPlainTextEdit(this);
    m_log->setObjectName(QStringLiteral("priceUpdateLog"));
    m_log->setAccessibleName(QStringLiteral("Price update log"));
    m_log->setReadOnly(true);
    layout->addWidget(m_log, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("priceUpdateCancel"));
    // Neither button becomes the default, so Enter in the window does not press Cancel or Close.
    m_cancel->setAutoDefault(false);
    m_close = new QPushButton(QStringLiteral("Close"), this);
    m_close->setObjectName(QStringLiteral("priceUpdateClose"));
    m_close->setAutoDefault(false);
    m_close->setEnabled(false);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_close);
    layout->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &PriceUpdateDialog::request_cancel);
    connect(m_close, &QPushButton::clicked, this, &QDialog::close);
}

// This runs once. Later calls return early, so the log gets a single cancel line and the status is
// not overwritten.
void PriceUpdateDialog::request_cancel()
{
    if (m_cancel_requested)
        return;
    m_cancel_requested = true;
    set_status(QStringLiteral("Cancelling after current card..."));
    m_cancel->setEnabled(false);
    append_log(QStringLiteral("[INFO] Cancel requested. Stopping after current card..."));
}

void PriceUpdateDialog::set_status(const QString &text)
{
    m_status->setText(text);
}

void PriceUpdateDialog::set_progress(int value)
{
    m_progress->setValue(value);
}

void PriceUpdateDialog::append_log(const QString &text)
{
    m_log->appendPlainText(text);
    QScrollBar *bar = m_log->verticalScrollBar();
    // The log stays scrolled to its newest line.
    bar->setValue(bar->maximum());
}

// Before mark_done, the close is ignored and becomes a cancel request, so the window stays open.
void PriceUpdateDialog::closeEvent(QCloseEvent *event)
{
    if (!m_done) {
        request_cancel();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Before mark_done, Escape also means Cancel and leaves the window open.
void PriceUpdateDialog::reject()
{
    if (!m_done) {
        request_cancel();
        return;
    }
    QDialog::reject();
}

// The run is marked as done here, which also lets closeEvent and reject close the window.
void PriceUpdateDialog::mark_done(const QString &summary_text)
{
    m_done = true;
    set_status(summary_text);
    m_cancel->setEnabled(false);
    m_close->setEnabled(true);
}

} // namespace torva
