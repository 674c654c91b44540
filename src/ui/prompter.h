#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QDialog;
class QWidget;

namespace torva {

// A progress dialog as flows see it.
class ProgressHandle {
public:
    virtual ~ProgressHandle() = default;
    virtual void set_label(const QString &text) = 0;
    virtual void set_value(int value) = 0;
    virtual void set_range(int minimum, int maximum) = 0;
    // True once the user pressed Cancel.
    virtual bool was_canceled() const = 0;
    virtual void close() = 0;
};

struct ProgressOptions {
    QString title;
    QString label;
    QString cancel_text; // empty: no Cancel button
    int minimum = 0;
    int maximum = 0;     // 0 and 0: a busy indicator
    bool application_modal = false; // else window-modal
    QString object_name; // of the dialog, for tests that look for it
};

// Every box, question and prompt the program shows goes through here, so
// flows can be driven by a script in tests instead of a person.
class Prompter {
public:
    virtual ~Prompter() = default;

    virtual void information(QWidget *parent, const QString &title, const QString &text) = 0;
    virtual void warning(QWidget *parent, const QString &title, const QString &text) = 0;
    virtual void critical(QWidget *parent, const QString &title, const QString &text) = 0;
    // Yes / No; true for Yes.
    virtual bool question(QWidget *parent, const QString &title, const QString &text) = 0;
    // A question with its own buttons: `yes` and `no` (the default), plus
    // Cancel. Returns 0 for yes, 1 for no, -1 for Cancel or a closed box.
    virtual int choose(QWidget *parent, const QString &title, const QString &text, const QString &informative,
                       const QString &yes, const QString &no) = 0;
    virtual std::optional<QString> get_text(QWidget *parent, const QString &title, const QString &label,
                                            const QString &initial = QString()) = 0;
    virtual std::optional<int> get_int(QWidget *parent, const QString &title, const QString &label, int value,
                                       int minimum, int maximum) = 0;
    virtual std::optional<QString> get_item(QWidget *parent, const QString &title, const QString &label,
                                            const QStringList &items, int current = 0) = 0;
    virtual std::optional<QString> open_file(QWidget *parent, const QString &caption, const QString &filter) = 0;
    virtual std::optional<QString> save_file(QWidget *parent, const QString &caption, const QString &name,
                                             const QString &filter) = 0;
    // Opens a progress dialog at once (shown and painted before returning).
    virtual std::unique_ptr<ProgressHandle> progress(QWidget *parent, const ProgressOptions &options) = 0;
    // Runs one of our own modal dialogs; true when it was accepted.
    virtual bool exec_dialog(QDialog &dialog) = 0;
};

// The real boxes.
class QtPrompter : public Prompter {
public:
    void information(QWidget *parent, const QString &title, const QString &text) override;
    void warning(QWidget *parent, const QString &title, const QString &text) override;
    void critical(QWidget *parent, const QString &title, const QString &text) override;
    bool question(QWidget *parent, const QString &title, const QString &text) override;
    int choose(QWidget *parent, const QString &title, const QString &text, const QString &informative,
               const QString &yes, const QString &no) override;
    std::optional<QString> get_text(QWidget *parent, const QString &title, const QString &label,
                                    const QString &initial) override;
    std::optional<int> get_int(QWidget *parent, const QString &title, const QString &label, int value, int minimum,
                               int maximum) override;
    std::optional<QString> get_item(QWidget *parent, const QString &title, const QString &label,
                                    const QStringList &items, int current) override;
    std::optional<QString> open_file(QWidget *parent, const QString &caption, const QString &filter) override;
    std::optional<QString> save_file(QWidget *parent, const QString &caption, const QString &name,
                                     const QString &filter) override;
    std::unique_ptr<ProgressHandle> progress(QWidget *parent, const ProgressOptions &options) override;
    bool exec_dialog(QDialog &dialog) override;
};

} // namespace torva
