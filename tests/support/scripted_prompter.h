#pragma once

// A Prompter that records every box and answers from a queue, so flows run
// without a person. A box without a queued answer is cancelled and noted in `unanswered`.

#include "ui/prompter.h"

#include <QList>
#include <QQueue>
#include <QString>
#include <QVariant>

namespace torva::test {

struct PromptRecord {
    QString kind; // "information", "warning", "critical", "question", "text", "int", "item", "open", "save"
    QString title;
    QString text;
};

class ScriptedPrompter : public Prompter {
public:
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
