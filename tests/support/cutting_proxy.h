/*
 * Listens on a port the kernel picks on loopback and forwards each accepted client to a fresh
 * upstream connection, with one relay thread per pair. cut_after_next_commit() sets a flag shared
 * by all relays; the first relay that forwards a client chunk containing the text COMMIT consumes
 * it. That relay then drops the server's next reply and closes both sockets, counting one cut. The
 * destructor sets the stop flag and closes the listener, then joins the accept thread before the
 * relays.
 */
#pragma once
// A TCP relay on 127.0.0.1 between the program and a PostgreSQL server that
// can drop the connection right after a COMMIT reached the server, before
// its answer gets back: the commit happened, the client cannot know.
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace torva::test {

class CuttingProxy {
public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The
    // accept thread starts only once m_port is known.
    CuttingProxy(QString upstream_host, int upstream_port)
        : m_host(std::move(upstream_host)), m_upstream_port(upstream_port)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_listen, 16);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_accept = std::thread([this] { accept_loop(); });
    }

    // Shutting down the listener wakes the blocked accept so its thread can be joined. The accept
    // thread is joined before the relays so no relay is added while they are joined; each relay
    // notices m_stop within one 200 ms poll.
    ~CuttingProxy()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_accept.join();
        std::lock_guard lock(m_mutex);
        for (std::thread &t : m_relays)
            t.join();
    }

    int port() const { return m_port; }
    // The next COMMIT a client sends is the last thing its connection does.
    void cut_after_next_commit() { m_armed = true; }
    // How many connections were cut so far.
    int cuts() const { return m_cuts; }

private:
    // m_host goes through inet_pton, so it is read as a dotted IPv4 address, not a name. Returns
    // -1 when the connection is refused.
    int connect_upstream() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_upstream_port));
        ::inet_pton(AF_INET, m_host.toLatin1().constData(), &addr.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // A failed accept, including the one caused by closing the listener, ends the loop. If
    // upstream cannot be reached, only that client is closed and accepting continues.
    void accept_loop()
    {
        while (!m_stop) {
            const int client = ::accept(m_listen, nullptr, nullptr);
            if (client < 0)
                return;
            const int server = connect_upstream();
            if (server < 0) {
                ::close(client);
                continue;
            }
            std::lock_guard lock(m_mutex);
            m_relays.emplace_back([this, client, server] { relay(client, server); });
        }
    }

    // Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into a false return
    // instead of a SIGPIPE.
    static bool send_all(int fd, const char *data, ssize_t size)
    {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= n;
        }
        return true;
    }

    // The 200 ms poll timeout makes the loop recheck m_stop even when both sides are idle. Any
    // read, write or poll failure ends the relay and closes both sockets.
    void relay(int client, int server)
    {
        char buf[65536];
        bool cutting = false;
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (!m_stop) {
            if (::poll(fds, 2, 200) < 0)
                break;
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                // The chunk is forwarded before it is scanned, so the COMMIT always reaches the
                // server before the cut is decided.
                if (n <= 0 || !send_all(server, buf, n))
                    break;
                // A simple-protocol query message carrying COMMIT.
                if (m_armed && std::string_view(buf, static_cast<size_t>(n)).find("COMMIT") != std::string_view::npos) {
                    m_armed = false;
                    cutting = true;
                }
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(server, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                // Once cutting is set, the first server data after the COMMIT ends the relay
                // without being forwarded.
                if (cutting) {
                    // The server has answered the COMMIT: it is stored. Drop
                    // the answer and the line.
                    ++m_cuts;
                    break;
                }
                if (!send_all(client, buf, n))
                    break;
            }
        }
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
        ::close(server);
    }

    QString m_host;
    int m_upstream_port;
    int m_listen = -1;
    int m_port = 0;
    // Atomic because relay threads read m_stop and m_armed and increment m_cuts while the test
    // thread sets or reads them.
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_armed{false};
    std::atomic<int> m_cuts{0};
    std::thread m_accept;
    // Guards m_relays against the accept thread appending while the destructor joins.
    std::mutex m_mutex;
    std::vector<std::thread> m_relays;
};

} // namespace torva::test
