#pragma once

#include "core/customer_records.h"
#include "ui/flows/flow_context.h"

#include <QObject>
#include <optional>

class QWidget;

namespace torva {

class Settings;

// Adding, changing and merging customers, their store credit and their
// ledger's export, written once against the backend and the prompter.
class CustomerFlows : public QObject {
    Q_OBJECT
public:
    // `settings` name this counter in the ledger entries it makes and give
    // the shop's name and layout to the credit slip.
    CustomerFlows(FlowContext ctx, const Settings &settings, QObject *parent = nullptr);

    // "Add Customer" until stored or cancelled; `name` fills the form. An
    // e-mail another customer has offers that customer instead (returned,
    // and announced by open_requested).
    std::optional<Customer> create(QWidget *parent, const QString &name = QString());
    std::optional<Customer> edit(const Customer &customer);

    // Asks for the other customer and merges it into `into` after a question.
    std::optional<Customer> merge(const Customer &into);
    // `from` joins `into` after the question; the kept customer as stored now.
    std::optional<Customer> merge(const Customer &into, const Customer &from);

    // "Adjust Credit": the dialog until stored or cancelled. While the outcome
    // is unknown the same change is sent again with the same entry id, so
    // a retry applies it once.
    std::optional<AdjustmentOutcome> adjust_credit(const Customer &customer);

    // The whole ledger as a CSV file the user chooses; false when cancelled
    // or not written (told).
    bool export_ledger(const Customer &customer);

    // The credit slip: printed or saved as a PDF.
    void credit_slip(const Customer &customer);

    // The customer as stored now; nullopt (after a box) when it cannot be read.
    std::optional<Customer> reload(const QString &id);

signals:
    // The user asked to see this customer (the one holding a duplicate e-mail).
    void open_requested(const torva::Customer &customer);
    // A customer or its credit changed: lists showing customers read again.
    void customers_changed();

private:
    // Stores the dialog's draft (`id` empty: a new customer), the dialog
    // again after a refusal; nullopt when the user gave up.
    std::optional<Customer> save(const std::optional<Customer> &original, QWidget *parent, const QString &name);
    QString device_name() const;
    QList<LedgerEntry> whole_ledger(const QString &customer_id);

    FlowContext m_ctx;
    const Settings &m_settings;
    // An adjustment whose outcome is unknown, to send again with its id.
    struct Unsettled {
        QString customer_id;
        double amount = 0.0;
        QString reason;
        QString entry_id;
    };
    std::optional<Unsettled> m_unsettled;
};

} // namespace torva
