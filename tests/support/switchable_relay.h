/*
 * One accept thread takes connections on a kernel-chosen loopback port and starts a relay thread
 * per connection, each joined to the upstream port on 127.0.0.1. Every thread reads the shared
 * atomic mode and stop flag, so a set_mode call takes hold within one 20 ms poll round of each
 * relay. The destructor raises the stop flag, unblocks accept, then joins the accept thread before
 * every relay thread.
 */
#pragma once
// A TCP relay on 127.0.0.1 in front of a server, switched between passing
// everything on, going silent (like a server stopped with SIGSTOP: the
// connection is taken, nothing comes back), keeping only the answers back
// (the server does the work, the client never hears of it) and being down
// (every connection is dropped at once).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace torva::test {

class SwitchableRelay {
public:
    enum class Mode { Forward, Silent, HoldAnswers, Down };

    explicit SwitchableRelay(int upstream_port) : m_upstream_port(upstream_port)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back
        // into m_port.
        sockaddr_in addr = loopback(0);
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_listen, 16);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // The accept thread starts last, once the listening socket and m_port are set.
        m_accept = std::thread([this] { accept_loop(); });
    }

    ~SwitchableRelay()
    {
        // Shutting the listening socket makes the blocked accept() fail, so accept_loop returns;
        // relay threads see m_stop after at most one 20 ms poll.
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_accept.join();
        // The accept thread is already joined here, so no relay thread can be added while the list
        // is walked.
        std::lock_guard lock(m_mutex);
        for (std::thread &t : m_relays)
            t.join();
    }
    SwitchableRelay(const SwitchableRelay &) = delete;
    SwitchableRelay &operator=(const SwitchableRelay &) = delete;

    int port() const { return m_port; }
    void set_mode(Mode mode) { m_mode = mode; }
    // Connections taken so far, dropped ones included.
    int connections() const { return m_connections; }

private:
    static sockaddr_in loopback(int port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return addr;
    }

    // Closed with a reset, as a host with nothing on the port answers.
    static void drop(int fd)
    {
        // An enabled linger with a zero timeout makes close() send a reset instead of a normal
        // FIN.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }

    void accept_loop()
    {
        while (!m_stop) {
            const int client = ::accept(m_listen, nullptr, nullptr);
            if (client < 0)
                return;
            ++m_connections;
            // In Down mode the connection is still counted, then reset without any upstream
            // connection being tried.
            if (m_mode == Mode::Down) {
                drop(client);
                continue;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr = loopback(m_upstream_port);
            // If the upstream cannot be reached, the client is reset as well, as a closed port
            // would answer.
            if (::connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
                ::close(server);
                drop(client);
                continue;
            }
            std::lock_guard lock(m_mutex);
            // Finished relay threads stay in the list until the destructor joins them.
            m_relays.emplace_back([this, client, server] { relay(client, server); });
        }
    }

    static bool send_all(int fd, const char *data, ssize_t size)
    {
        while (size > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            // A partial send moves the pointer on and sends the rest.
            const ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= n;
        }
        return true;
    }

    void relay(int client, int server)
    {
        char buf[65536];
        bool dropped = false;
        while (!m_stop) {
            // The mode is read once per round so that both poll masks and the Down check agree.
            const Mode mode = m_mode;
            if (mode == Mode::Down) {
                dropped = true;
                break;
            }
            // What is held back waits in the sockets until the mode changes.
            const short from_client = mode == Mode::Silent ? 0 : POLLIN;
            const short from_server = mode == Mode::Forward ? POLLIN : 0;
            // Silent polls neither socket, HoldAnswers polls only the client and Forward polls
            // both. A zero event mask still reports POLLHUP and POLLERR.
            pollfd fds[2] = {{client, from_client, 0}, {server, from_server, 0}};
            // The 20 ms timeout bounds how long a mode change or m_stop can go unnoticed.
            if (::poll(fds, 2, 20) < 0)
                break;
            // A hang-up or error also leads to recv, which then returns 0 or -1 and ends the
            // relay.
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0 || !send_all(server, buf, n))
                    break;
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(server, buf, sizeof buf, 0);
                if (n <= 0 || !send_all(client, buf, n))
                    break;
            }
        }
        // Only a switch to Down resets the client. Any other ending closes it with an orderly
        // shutdown.
        if (dropped) {
            drop(client);
        } else {
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
        ::close(server);
    }

    int m_upstream_port;
    int m_listen = -1;
    int m_port = 0;
    // Atomic because the test thread, the accept thread and every relay thread read or write these
    // without the mutex.
    std::atomic<Mode> m_mode{Mode::Forward};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_accept;
    // Guards m_relays only.
    std::mutex m_mutex;
    std::vector<std::thread> m_relays;
};

} // namespace torva::test
