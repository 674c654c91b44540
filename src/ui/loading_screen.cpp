/*
 * Builds a small frameless, always-on-top start-up window with an optional logo, a title, a status
 * line and a busy bar, centred on the primary screen. The constructor installs an application-wide
 * event filter, so the window hides while a modal window opened during start-up is shown and shows
 * again when that window hides. set_status paints the new text at once, because start-up work
 * keeps the GUI thread busy between calls. finish removes the filter and closes the window.
 */
#include "ui/loading_screen.h"

#include "core/paths.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

namespace torva {

LoadingScreen::LoadingScreen(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("loadingScreen"));
    setFixedSize(360, 220);
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget#loadingScreen { background: #202124; }"));
    setAccessibleName(QStringLiteral("TORVA is starting"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 26, 28, 22);
    layout->setSpacing(12);
    layout->addStretch(1);

    // The logo from logo_path() comes first and the bundled resource is the fallback; when neither
    // loads, the logo row is left out and the title sits alone above the status.
    QPixmap logo(logo_path());
    if (logo.isNull())
        logo = QPixmap(QStringLiteral(":/torva/Moxel.png"));
    if (!logo.isNull()) {
        auto *logo_label = new QLabel(this);
        logo_label->setObjectName(QStringLiteral("loadingLogo"));
        logo_label->setAccessibleName(QStringLiteral("TORVA logo"));
        logo_label->setPixmap(logo.scaled(88, 88, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        logo_label->setAlignment(Qt::AlignCenter);
        layout->addWidget(logo_label);
    }

    auto *title = new QLabel(QStringLiteral("TORVA"), this);
    title->setObjectName(QStringLiteral("loadingTitle"));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("color: white; font-size: 15px; font-weight: 600;"));
    layout->addWidget(title);

    m_status = new QLabel(QStringLiteral("Starting..."), this);
    m_status->setObjectName(QStringLiteral("loadingStatus"));
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setStyleSheet(QStringLiteral("color: #b5b5b5; font-size: 11px;"));
    layout->addWidget(m_status);

    auto *bar = new QProgressBar(this);
    bar->setObjectName(QStringLiteral("loadingBar"));
    bar->setAccessibleName(QStringLiteral("Loading"));
    // A range of 0 to 0 turns the bar into an indeterminate busy indicator, since start-up reports
    // no measured progress.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(6);
    layout->addWidget(bar);
    layout->addStretch(1);

    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centres the fixed 360 by 220 rect in the screen's available area; with no primary screen
        // the window keeps its default position.
        move(area.center() - rect().center());
    }
    // Installed on qApp, so Show and Hide events of every widget in the program pass through
    // eventFilter, not only this window's.
    qApp->installEventFilter(this);
}

bool LoadingScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Show && event->type() != QEvent::Hide)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || widget == this || !widget->isWindow())
        return false;
    // Only the first modal window shown while this one is visible is remembered; while m_box is
    // set, later modal windows are ignored, and this window returns when that first one hides.
    if (event->type() == QEvent::Show && !m_box && widget->isModal() && isVisible()) {
        m_box = widget;
        hide();
    } else if (event->type() == QEvent::Hide && widget == m_box) {
        m_box.clear();
        if (!m_finished)
            show();
    }
    // Always false: the filter only watches, and every event still reaches its own target.
    return false;
}

void LoadingScreen::set_status(const QString &text)
{
    m_status->setText(text);
    // repaint paints the label now and processEvents lets the window system show it, because the
    // caller blocks the GUI thread until its next status.
    m_status->repaint();
    QApplication::processEvents();
}

QString LoadingScreen::status() const
{
    return m_status->text();
}

void LoadingScreen::finish(QWidget *)
{
    m_finished = true;
    qApp->removeEventFilter(this);
    close();
}

} // namespace torva
