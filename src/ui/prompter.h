#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace torva {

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
    virtual std::optional<QString> get_text(QWidget *parent, const QString &title, const QString &label,
                                            const QString &initial = QString()) = 0;
    virtual std::optional<int> get_int(QWidget *parent, const QString &title, const QString &label, int value,
                                       int minimum, int maximum) = 0;
    virtual std::optional<QString> get_item(QWidget *parent, const QString &title, const QString &label,
                                            const QStringList &items, int current = 0) = 0;
    virtual std::optional<QString> open_file(QWidget *parent, const QString &caption, const QString &filter) = 0;
    virtual std::optional<QString> save_file(QWidget *parent, const QString &caption, const QString &name,
                                             const QString &filter) = 0;
};

// The real boxes.
class QtPrompter : public Prompter {
public:
    void information(QWidget *parent, const QString &title, const QString &text) override;
    void warning(QWidget *parent, const QString &title, const QString &text) override;
    void critical(QWidget *parent, const QString &title, const QString &text) override;
    bool question(QWidget *parent, const QString &title, const QString &text) override;
    std::optional<QString> get_text(QWidget *parent, const QString &title, const QString &label,
                                    const QString &initial) override;
    std::optional<int> get_int(QWidget *parent, const QString &title, const QString &label, int value, int minimum,
                               int maximum) override;
    std::optional<QString> get_item(QWidget *parent, const QString &title, const QString &label,
                                    const QStringList &items, int current) override;
    std::optional<QString> open_file(QWidget *parent, const QString &caption, const QString &filter) override;
    std::optional<QString> save_file(QWidget *parent, const QString &caption, const QString &name,
                                     const QString &filter) override;
};

} // namespace torva
