#pragma once

// Shared by the source files of SqlInventoryBackend only.

#include "data/db/database.h"
#include "services/deal_processing.h"
#include "services/inventory_backend.h"

namespace torva {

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
