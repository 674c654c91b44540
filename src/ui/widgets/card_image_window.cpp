/*
 * Finds a card's large picture on disk, downloading it when missing, and shows it scaled to the
 * primary screen in a self-deleting non-modal dialog centred there. The dialog is recorded in the
 * caller's open_dialogs list and removes itself from it on destruction, guarded by a shared flag
 * so that removal is skipped once the main window has been destroyed.
 */
#include "ui/widgets/card_image_window.h"

#include "core/log.h"
#include "ui/prompter.h"
#include "ui/widgets/image_utils.h"

#include <QDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace torva {

namespace {

// Room left around the picture on each axis, and the largest width or height it is scaled to, in
// pixels.
constexpr int kScreenMargin = 200;
constexpr int kMaxSide = 2000;

QPixmap load_if_exists(const QString &path)
{
    // A null pixmap when the file is missing or unreadable; callers test it with isNull.
    QPixmap pixmap;
    if (QFileInfo::exists(path))
        pixmap.load(path);
    return pixmap;
}

} // namespace

QWidget *show_card_image(QWidget *main_window, const Card &card, Prompter &prompter,
                         QList<QPointer<QWidget>> &open_dialogs, const PictureFetch &fetch)
{
    const QString large_path = get_card_image_paths(card).second;
    QPixmap picture;
    // A local file that fails to load is logged and treated as missing, so it falls through to the
    // download path.
    if (QFileInfo::exists(large_path)) {
        picture.load(large_path);
        if (picture.isNull())
            log_line(QStringLiteral("[IMG] Failed to load local large image: ") + large_path);
    }

    if (picture.isNull()) {
        // Without a URL there is nothing to download.
        if (!card.image_large_url || card.image_large_url->isEmpty()) {
            prompter.information(main_window, QStringLiteral("No image"),
                                 QStringLiteral("No image available for this card."));
            return nullptr;
        }
        // With no fetch the download runs here and now; with one, a false answer means the user
        // stopped it and the function ends without a message.
        if (!fetch)
            ensure_card_images_downloaded(card);
        else if (!fetch(card))
            return nullptr;
        picture = load_if_exists(large_path);
        if (picture.isNull()) {
            prompter.warning(main_window, QStringLiteral("Error"),
                             QStringLiteral("Failed to load image from local file."));
            return nullptr;
        }
        log_line(QStringLiteral("[IMG] Loaded large image from downloaded file: ") + large_path);
    }

    QScreen *screen = QGuiApplication::primaryScreen();
    // With no primary screen a 1280 by 800 area is assumed.
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    // Each bound is the available size minus the margin, kept between 1 and kMaxSide: a 1920 by
    // 1080 area gives 1720 by 880, and the picture is scaled to fit inside that while keeping its
    // shape.
    const int max_w = std::clamp(available.width() - kScreenMargin, 1, kMaxSide);
    const int max_h = std::clamp(available.height() - kScreenMargin, 1, kMaxSide);
    const QPixmap scaled = picture.scaled(max_w, max_h, Qt::KeepAspectRatio, Qt::SmoothTransformation);

    auto *window = new QDialog(main_window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setModal(false);
    window->setWindowTitle(card.name);
    auto *layout = new QVBoxLayout(window);
    auto *label = new QLabel(window);
    label->setPixmap(scaled);
    label->setAlignment(Qt::AlignCenter);
    label->setAccessibleName(card.name);
    layout->addWidget(label);

    // The dialog is 40 pixels wider and 80 taller than the picture, then centred on the available
    // area.
    const QSize size(scaled.width() + 40, scaled.height() + 80);
    window->resize(size);
    window->move(available.center() - QPoint(size.width() / 2, size.height() / 2));

    // The list usually belongs to the main window, whose members are gone by
    // the time it deletes its child windows; its destroyed() comes first.
    auto list_alive = std::make_shared<bool>(true);
    if (main_window)
        QObject::connect(main_window, &QObject::destroyed, window, [list_alive] { *list_alive = false; });
    // Holds the list's address; the flag tells whether it is still usable, so the lambda returns
    // early during the main window's teardown. Entries already null are dropped along with the
    // closed window.
    QObject::connect(window, &QObject::destroyed, [list_alive, list = &open_dialogs](QObject *gone) {
        if (!*list_alive)
            return;
        list->removeIf([gone](const QPointer<QWidget> &w) { return w.isNull() || w.data() == gone; });
    });

    open_dialogs.append(window);
    window->show();
    return window;
}

} // namespace torva
