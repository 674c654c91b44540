#pragma once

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

private:
    QLabel *m_status = nullptr;
};

} // namespace torva
