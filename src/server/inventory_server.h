#pragma once

// The inventory server: the HTTP interface the program's server mode
// speaks, as an adapter over SqlInventoryBackend, so every rule has one
// implementation. Stateless apart from the database: several instances may
// serve one PostgreSQL database.

#include "server/server_config.h"

#include <QString>

#include <memory>

namespace torva::server {

class InventoryServer {
public:
    // Creates the tables that are missing; throws on a database failure.
    explicit InventoryServer(ServerConfig config, const TlsFiles &tls = {});
    ~InventoryServer();
    InventoryServer(const InventoryServer &) = delete;
    InventoryServer &operator=(const InventoryServer &) = delete;

    // Binds (port 0: any free port); returns the port, or -1 with the
    // reason in `error`. A port another process listens on is refused.
    int bind(const QString &host, int port, QString *error = nullptr);
    // Serves until stop(): then idle and slow connections close at once and
    // requests being handled finish first.
    void serve();
    void stop();
    bool is_running() const;
    int open_connections() const;

    const ServerConfig &config() const { return m_config; }

private:
    struct Impl;
    ServerConfig m_config;
    std::unique_ptr<Impl> m_impl;
};

} // namespace torva::server
