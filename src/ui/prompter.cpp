/*
 * Implements the Prompter interface with the real Qt dialogs, each run modally and its outcome
 * turned into a bool, an index or an optional, where Cancel yields false, -1 or nullopt. The
 * progress method returns a QtProgress that owns its QProgressDialog, so the dialog lasts as long
 * as the caller keeps the handle.
 */
#include "ui/prompter.h"

#include <QApplication>
#include <QFileDialog>
#include <QProgressDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

namespace torva {

void QtPrompter::information(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::information(parent, title, text);
}

void QtPrompter::warning(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::warning(parent, title, text);
}

void QtPrompter::critical(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::critical(parent, title, text);
}

bool QtPrompter::question(QWidget *parent, const QString &title, const QString &text)
{
    // Any answer other than Yes, including closing the box, gives false.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

int QtPrompter::choose(QWidget *parent, const QString &title, const QString &text, const QString &informative,
                       const QString &yes, const QString &no)
{
    // NoButton starts the box empty, so only the two labelled buttons and Cancel added below
    // appear.
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    box.setInformativeText(informative);
    QPushButton *yes_button = box.addButton(yes, QMessageBox::YesRole);
    QPushButton *no_button = box.addButton(no, QMessageBox::NoRole);
    box.addButton(QMessageBox::Cancel);
    // Enter picks `no`, the answer the header promises as the default.
    box.setDefaultButton(no_button);
    box.exec();
    // Buttons are matched by pointer; Cancel or Escape matches neither and falls through to -1.
    if (box.clickedButton() == yes_button)
        return 0;
    if (box.clickedButton() == no_button)
        return 1;
    return -1;
}

std::optional<QString> QtPrompter::get_text(QWidget *parent, const QString &title, const QString &label,
                                            const QString &initial)
{
    bool ok = false;
    const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
    // Only Cancel clears ok; an accepted empty field still returns an empty string, not nullopt.
    if (!ok)
        return std::nullopt;
    return text;
}

std::optional<int> QtPrompter::get_int(QWidget *parent, const QString &title, const QString &label, int value,
                                       int minimum, int maximum)
{
    bool ok = false;
    // Step is 1; the spin box keeps the accepted value within minimum and maximum.
    const int v = QInputDialog::getInt(parent, title, label, value, minimum, maximum, 1, &ok);
    if (!ok)
        return std::nullopt;
    return v;
}

std::optional<QString> QtPrompter::get_item(QWidget *parent, const QString &title, const QString &label,
                                            const QStringList &items, int current)
{
    bool ok = false;
    // The false makes the combo box read-only, so an accepted result is always one of `items`.
    const QString item = QInputDialog::getItem(parent, title, label, items, current, false, &ok);
    if (!ok)
        return std::nullopt;
    return item;
}

std::optional<QString> QtPrompter::open_file(QWidget *parent, const QString &caption, const QString &filter)
{
    const QString path = QFileDialog::getOpenFileName(parent, caption, QString(), filter);
    // The file dialogs report Cancel only as an empty path, so empty maps to nullopt.
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

std::optional<QString> QtPrompter::save_file(QWidget *parent, const QString &caption, const QString &name,
                                             const QString &filter)
{
    const QString path = QFileDialog::getSaveFileName(parent, caption, name, filter);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

namespace {

class QtProgress : public ProgressHandle {
public:
    QtProgress(QWidget *parent, const ProgressOptions &o) : m_dialog(o.label, o.cancel_text, o.minimum, o.maximum, parent)
    {
        if (!o.title.isEmpty())
            m_dialog.setWindowTitle(o.title);
        m_dialog.setObjectName(o.object_name);
        // Removing the button is how empty cancel_text gives the dialog without Cancel that
        // ProgressOptions describes.
        if (o.cancel_text.isEmpty())
            m_dialog.setCancelButton(nullptr);
        m_dialog.setWindowModality(o.application_modal ? Qt::ApplicationModal : Qt::WindowModal);
        // Zero duration shows the dialog at once; with auto close and reset off, reaching the
        // maximum neither hides nor rewinds it, so callers must call close().
        m_dialog.setMinimumDuration(0);
        m_dialog.setAutoClose(false);
        m_dialog.setAutoReset(false);
        m_dialog.setValue(o.minimum);
        m_dialog.show();
        // Lets the dialog paint before the constructor returns, as progress() promises, since the
        // caller may then block.
        QApplication::processEvents();
    }
    void set_label(const QString &text) override { m_dialog.setLabelText(text); }
    void set_value(int value) override { m_dialog.setValue(value); }
    void set_range(int minimum, int maximum) override { m_dialog.setRange(minimum, maximum); }
    bool was_canceled() const override { return m_dialog.wasCanceled(); }
    void close() override { m_dialog.close(); }

private:
    QProgressDialog m_dialog;
};

} // namespace

std::unique_ptr<ProgressHandle> QtPrompter::progress(QWidget *parent, const ProgressOptions &options)
{
    return std::make_unique<QtProgress>(parent, options);
}

bool QtPrompter::exec_dialog(QDialog &dialog)
{
    // Rejecting, including closing the window, gives false.
    return dialog.exec() == QDialog::Accepted;
}

} // namespace torva
