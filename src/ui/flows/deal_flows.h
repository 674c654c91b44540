#pragma once

#include "services/deal_journal.h"
#include "ui/flows/flow_context.h"
#include "ui/print/receipt.h"

#include <QObject>
#include <functional>
#include <optional>

namespace torva {

class Settings;

// Finding a stored deal, and returning or voiding it.
class DealFlows : public QObject {
    Q_OBJECT
public:
    // `settings` name this counter in the returns it makes and say how
    // receipts are offered and laid out.
    DealFlows(FlowContext ctx, const Settings &settings, QObject *parent = nullptr);

    // The deal by id or number with its returns; nullopt (after a box) when
    // it cannot be read or is unknown.
    struct Opened {
        JournalDeal deal;
        QList<JournalDeal> returns;
    };
    std::optional<Opened> load(const QString &id_or_number);

    // Shows the deal until closed; its buttons run the flows below.
    void open_deal(const QString &id_or_number);

    // "Return items…" (or, with `everything`, "Void deal" after a question):
    // the dialog stays with its choices while the data source cannot be
    // reached, and a retry of the same choice never applies it twice.
    std::optional<ReturnOutcome> return_items(const JournalDeal &deal, bool everything);

    // The receipt of a deal or return, to print or save.
    void show_receipt(const JournalDeal &deal);

signals:
    // A return was stored (before journal_changed).
    void returned(const torva::JournalDeal &ret);
    // A return was stored: session lists and totals read again.
    void journal_changed();

private:
    QString device_name() const;
    // Asks whether a return may take the customer's credit below zero, and
    // why; empty when not.
    QString ask_credit_reason(const QString &refusal);
    // A return's receipt names the deal it returns.
    ReceiptDeal receipt_of(const JournalDeal &deal);

    FlowContext m_ctx;
    const Settings &m_settings;
    // A return whose outcome is unknown: sent again with the same id while
    // the same lines are asked for.
    struct Unsettled {
        QString deal_id;
        QList<std::tuple<qint64, int, bool>> lines;
        QString return_id;
    };
    std::optional<Unsettled> m_unsettled;
};

} // namespace torva
