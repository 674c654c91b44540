#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;

namespace torva {

// Small frameless window shown while start-up blocks the GUI thread.
class LoadingScreen : public QWidget {
    Q_OBJECT
public:
    explicit LoadingScreen(QWidget *parent = nullptr);

    // Shows the text and paints it at once.
    void set_status(const QString &text);
    void finish(QWidget *window = nullptr);
    QString status() const;

protected:
    // Steps aside while a modal box is open: it stays on top, and a box
    // behind it makes the program look hung.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLabel *m_status = nullptr;
    QPointer<QWidget> m_box; // the box it stepped aside for
    bool m_finished = false;
};

} // namespace torva
