#pragma once

// The inventory server: the HTTP interface the program's server mode
// speaks, as an adapter over SqlInventoryBackend, so every rule has one
// implementation. Stateless apart from the database: several instances may
// serve one PostgreSQL database.

#include "server/server_config.h"

#include <QString>

#include <atomic>
#include <memory>

namespace httplib {
class Server;
}

namespace torva::server {

class InventoryServer {
public:
    // Creates the tables that are missing; throws on a database failure.
    explicit InventoryServer(ServerConfig config, const TlsFiles &tls = {});
    ~InventoryServer();
    InventoryServer(const InventoryServer &) = delete;
    InventoryServer &operator=(const InventoryServer &) = delete;

    // Binds (port 0: any free port); returns the port, or -1.
    int bind(const QString &host, int port);
    // Serves until stop(); requests in flight finish first.
    void serve();
    void stop();
    bool is_running() const;

    const ServerConfig &config() const { return m_config; }

private:
    struct Impl;
    ServerConfig m_config;
    std::unique_ptr<httplib::Server> m_http;
    std::unique_ptr<Impl> m_impl;
};

} // namespace torva::server
