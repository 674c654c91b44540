#pragma once

// A Prompter that records every box and answers from a queue, so flows run
// without a person. A box without a queued answer is cancelled and noted in `unanswered`.

#include "ui/prompter.h"

#include <QDialog>
#include <QList>
#include <functional>
#include <atomic>
#include <memory>
#include <QQueue>
#include <QString>
#include <QVariant>

namespace torva::test {

struct PromptRecord {
    QString kind; // "information", "warning", "critical", "question", "text", "int", "item", "open", "save"
    QString title;
    QString text;
};

// A progress dialog that records what it was told; `cancel_after_steps`
// makes it report Cancel once set_value has been called that many times.
struct ScriptedProgressState {
    ProgressOptions options;
    QStringList labels;
    QList<int> values;
    bool closed = false;
    int cancel_after_steps = -1;
    // Set from any thread to press Cancel now (while a lookup is waiting).
    std::atomic<bool> cancel_now{false};
};

class ScriptedProgress : public ProgressHandle {
public:
    explicit ScriptedProgress(std::shared_ptr<ScriptedProgressState> state) : m_state(std::move(state)) {}
    void set_label(const QString &text) override { m_state->labels.append(text); }
    void set_value(int value) override { m_state->values.append(value); }
    void set_range(int minimum, int maximum) override
    {
        m_state->options.minimum = minimum;
        m_state->options.maximum = maximum;
    }
    bool was_canceled() const override
    {
        return m_state->cancel_now ||
               (m_state->cancel_after_steps >= 0 && m_state->values.size() >= m_state->cancel_after_steps);
    }
    void close() override { m_state->closed = true; }

private:
    std::shared_ptr<ScriptedProgressState> m_state;
};

class ScriptedPrompter : public Prompter {
public:
    // Every progress dialog opened, in order.
    QList<std::shared_ptr<ScriptedProgressState>> progresses;
    // Cancel settings for the next progress dialogs, in order (-1: never).
    QQueue<int> progress_cancel_after;
    // Handlers for our own dialogs, in order: fill the dialog's controls and
    // return true for OK, false for Cancel. Without one the dialog is cancelled.
    QQueue<std::function<bool(QDialog &)>> dialog_handlers;
    QStringList dialog_titles;

    QList<PromptRecord> records;
    // Answers in order: bool for questions, QString / int for prompts, an
    // invalid QVariant to cancel a prompt.
    QQueue<QVariant> answers;
    // Titles of boxes that found no answer queued (answered No / cancelled).
    QStringList unanswered;

    void information(QWidget *, const QString &title, const QString &text) override
    {
        records.append({QStringLiteral("information"), title, text});
    }
    void warning(QWidget *, const QString &title, const QString &text) override
    {
        records.append({QStringLiteral("warning"), title, text});
    }
    void critical(QWidget *, const QString &title, const QString &text) override
    {
        records.append({QStringLiteral("critical"), title, text});
    }
    bool question(QWidget *, const QString &title, const QString &text) override
    {
        records.append({QStringLiteral("question"), title, text});
        return next(title).toBool();
    }
    // Answered with an int: 0 yes, 1 no, -1 Cancel.
    int choose(QWidget *, const QString &title, const QString &text, const QString &, const QString &,
               const QString &) override
    {
        records.append({QStringLiteral("choice"), title, text});
        const QVariant v = next(title);
        return v.isValid() ? v.toInt() : -1;
    }
    std::optional<QString> get_text(QWidget *, const QString &title, const QString &label, const QString &) override
    {
        records.append({QStringLiteral("text"), title, label});
        const QVariant v = next(title);
        return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt;
    }
    std::optional<int> get_int(QWidget *, const QString &title, const QString &label, int, int, int) override
    {
        records.append({QStringLiteral("int"), title, label});
        const QVariant v = next(title);
        return v.isValid() ? std::optional<int>(v.toInt()) : std::nullopt;
    }
    std::optional<QString> get_item(QWidget *, const QString &title, const QString &label, const QStringList &,
                                    int) override
    {
        records.append({QStringLiteral("item"), title, label});
        const QVariant v = next(title);
        return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt;
    }
    std::optional<QString> open_file(QWidget *, const QString &caption, const QString &) override
    {
        records.append({QStringLiteral("open"), caption, QString()});
        const QVariant v = next(caption);
        return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt;
    }
    std::optional<QString> save_file(QWidget *, const QString &caption, const QString &, const QString &) override
    {
        records.append({QStringLiteral("save"), caption, QString()});
        const QVariant v = next(caption);
        return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt;
    }

    std::unique_ptr<ProgressHandle> progress(QWidget *, const ProgressOptions &options) override
    {
        auto state = std::make_shared<ScriptedProgressState>();
        state->options = options;
        state->labels.append(options.label);
        if (!progress_cancel_after.isEmpty())
            state->cancel_after_steps = progress_cancel_after.dequeue();
        progresses.append(state);
        records.append({QStringLiteral("progress"), options.title, options.label});
        return std::make_unique<ScriptedProgress>(state);
    }

    bool exec_dialog(QDialog &dialog) override
    {
        dialog_titles.append(dialog.windowTitle());
        records.append({QStringLiteral("dialog"), dialog.windowTitle(), QString()});
        if (dialog_handlers.isEmpty()) {
            unanswered.append(dialog.windowTitle());
            return false;
        }
        return dialog_handlers.dequeue()(dialog);
    }

    QStringList titles() const
    {
        QStringList out;
        for (const auto &r : records)
            out.append(r.title);
        return out;
    }

private:
    QVariant next(const QString &title)
    {
        if (answers.isEmpty()) {
            // Tests check this; throwing through Qt's event dispatch is not safe.
            unanswered.append(title);
            return QVariant();
        }
        return answers.dequeue();
    }
};

} // namespace torva::test
