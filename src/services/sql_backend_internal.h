#pragma once

// Shared by the source files of SqlInventoryBackend only.

#include "core/bounds.h"
#include "data/db/database.h"
#include "services/deal_processing.h"
#include "services/inventory_backend.h"

#include <optional>

namespace torva {

// The bounds of what the shop stores, checked before a unit writes: the
// first value out of bounds refuses the whole unit (BackendError::invalid,
// under the flow's title, naming the field and the value).
class BoundsCheck {
public:
    explicit BoundsCheck(QString title) : m_title(std::move(title)) {}

    void copies(const QString &field, const QString &what, qint64 copies) const
    {
        refuse_if(field, bounds::copies_problem(what, copies));
    }
    void price(const QString &field, const QString &what, double price) const
    {
        refuse_if(field, bounds::price_problem(what, price));
    }
    void price(const QString &field, const QString &what, const std::optional<double> &price) const
    {
        if (price)
            this->price(field, what, *price);
    }
    void grade(const QString &field, const QString &what, qint64 grade) const
    {
        refuse_if(field, bounds::grade_problem(what, grade));
    }
    void text(const QString &field, const QString &what, const QString &text, int max_chars) const
    {
        refuse_if(field, bounds::text_problem(what, text, max_chars));
    }
    void text(const QString &field, const QString &what, const std::optional<QString> &text, int max_chars) const
    {
        if (text)
            this->text(field, what, *text, max_chars);
    }
    // An empty problem passes.
    void refuse_if(const QString &field, const QString &problem) const
    {
        if (!problem.isEmpty())
            throw BackendError::invalid(field, m_title, problem);
    }

private:
    QString m_title;
};

// A price as stored: to the cent.
inline std::optional<double> stored_price(const std::optional<double> &price)
{
    if (!price)
        return std::nullopt;
    return bounds::to_cents(*price);
}

// Runs one backend call and turns the storage layer's failures into
// BackendError, so callers see one kind of failure whatever the mode.
template <typename F>
auto translated(F &&body) -> decltype(body())
{
    try {
        return body();
    } catch (const BackendError &) {
        throw;
    } catch (const DealRefused &refused) {
        if (!refused.field.isEmpty())
            throw BackendError::invalid(refused.field, refused.title, refused.text);
        throw BackendError::refused(refused.title, refused.text);
    } catch (const DatabaseError &e) {
        if (Database::is_timeout(e))
            throw BackendError::failure(QStringLiteral("The database is busy: another counter is working on the same "
                                                       "cards. Nothing was changed; try again in a moment.\n(%1)")
                                            .arg(e.message()));
        BackendError failure = BackendError::failure(e.message());
        failure.line = e.line();
        throw failure;
    } catch (const std::exception &e) {
        throw BackendError::failure(QString::fromUtf8(e.what()));
    }
}

} // namespace torva
