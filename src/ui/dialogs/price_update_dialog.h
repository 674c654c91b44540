#pragma once

#include <QDialog>

class QCloseEvent;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace torva {

// The page price refresh's progress window. Shown without blocking the main
// window; closing it does not stop the run.
class PriceUpdateDialog : public QDialog {
    Q_OBJECT
public:
    PriceUpdateDialog(QWidget *parent, int total);

    bool cancel_requested() const { return m_cancel_requested; }

    // Stops the run after the card in flight.
    void request_cancel();
    void set_status(const QString &text);
    void set_progress(int value);
    void append_log(const QString &text);
    // The run ended: shows the summary and allows closing.
    void mark_done(const QString &summary_text = QStringLiteral("Done"));

    QLabel *status_label() const { return m_status; }
    QProgressBar *progress_bar() const { return m_progress; }
    QPlainTextEdit *log_view() const { return m_log; }
    QPushButton *cancel_button() const { return m_cancel; }
    QPushButton *close_button() const { return m_close; }

protected:
    // While the run goes on, the title-bar close and Escape mean Cancel; the
    // window stays to show how the run ended.
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

private:
    bool m_done = false;
    QLabel *m_status = nullptr;
    QProgressBar *m_progress = nullptr;
    QPlainTextEdit *m_log = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_close = nullptr;
    bool m_cancel_requested = false;
};

} // namespace torva
