#pragma once

// The inventory server on 127.0.0.1 for the tests that talk to it over real
// sockets: started on a free port, served on a thread of its own.

#include "data/db/database.h"
#include "server/accounts.h"
#include "server/inventory_server.h"

#include <QDeadlineTimer>
#include <QString>

#include <thread>

namespace torva::test {

// Spins until `condition` holds; false after `timeout_ms`. For conditions
// another thread makes true, where no signal tells.
template <typename F>
bool wait_until(F &&condition, int timeout_ms = 10000)
{
    const QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::yield();
    }
    return true;
}

class RunningServer {
public:
    explicit RunningServer(const server::ServerConfig &config) : m_server(config)
    {
        m_port = m_server.bind(QStringLiteral("127.0.0.1"), 0);
        if (m_port > 0)
            m_thread = std::thread([this] { m_server.serve(); });
    }
    ~RunningServer()
    {
        if (!m_thread.joinable())
            return;
        // A stop() before serve() got going would be lost and leave the thread serving.
        wait_until([this] { return m_server.is_running(); });
        m_server.stop();
        m_thread.join();
    }
    RunningServer(const RunningServer &) = delete;
    RunningServer &operator=(const RunningServer &) = delete;

    int port() const { return m_port; }
    QString base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    bool running() const
    {
        return m_port > 0 && wait_until([this] { return m_server.is_running(); });
    }

private:
    server::InventoryServer m_server;
    int m_port = -1;
    std::thread m_thread;
};

// An account on the server's database; `member`: it belongs to the shop.
inline void add_server_account(const server::ServerConfig &config, const QString &email, const QString &password,
                               bool member = true)
{
    Database db(config.database_url);
    server::AccountStore(db, config).add_account(email, password, member);
}

} // namespace torva::test
