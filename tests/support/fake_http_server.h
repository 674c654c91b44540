#pragma once

// An HTTP peer inside the test process, on 127.0.0.1 and a random port.
// Register handlers through server() before start(); stop() (or the
// destructor) shuts it down. Handlers that block must wait on a Gate so a
// failed test never leaves a server thread stuck.

#include <httplib.h>

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace torva::test {

// Closed until open(); waiters give up after their time-out.
class Gate {
public:
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// `size` zero bytes gzip-compressed, made piece by piece so the test never
// holds them: a few KiB that decode to as much as asked (a "gzip bomb").
inline std::string gzip_of_zeros(qint64 size)
{
    constexpr qint64 piece = 1024 * 1024;
    const std::string block(static_cast<size_t>(piece), '\0');
    httplib::detail::gzip_compressor gzip;
    std::string out;
    for (qint64 left = size; left > 0; left -= piece) {
        const size_t n = static_cast<size_t>(std::min(left, piece));
        gzip.compress(block.data(), n, left <= piece, [&](const char *data, size_t len) {
            out.append(data, len);
            return true;
        });
    }
    return out;
}

class FakeHttpServer {
public:
    FakeHttpServer()
    {
        // A client that gave up leaves a closed socket for the handler to write to.
        std::signal(SIGPIPE, SIG_IGN);
        m_server.set_tcp_nodelay(true);
        // Idle keep-alive connections would hold stop() for seconds.
        m_server.set_keep_alive_timeout(0);
        m_server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_total;
            ++m_by_path[req.path];
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    ~FakeHttpServer() { stop(); }
    FakeHttpServer(const FakeHttpServer &) = delete;
    FakeHttpServer &operator=(const FakeHttpServer &) = delete;

    httplib::Server &server() { return m_server; }

    // Binds and serves; false when no port could be had.
    bool start()
    {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            return false;
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!m_server.is_running()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    void stop()
    {
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }

    int port() const { return m_port; }
    QString base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QString url(const QString &path) const { return base_url() + path; }

    int request_count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_total;
    }
    int request_count(const std::string &path) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_by_path.find(path);
        return it == m_by_path.end() ? 0 : it->second;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    int m_total = 0;
    std::map<std::string, int> m_by_path;
};

} // namespace torva::test
