/*
 * Works out which client a request came from when it may have passed through trusted proxies.
 * Addresses are parsed into Ip, which keeps IPv4 as 4 bytes and unwraps IPv4-mapped IPv6, so one
 * client always has one form. Proxy pairs an address with a prefix length and tests coverage bit
 * by bit. client_address parses the peer and the trusted list, silently dropping unusable entries.
 * Only when the peer is covered does it read X-Forwarded-For, starting from its right end.
 * unusable_proxy_entries uses the same parser to report the entries that parse_proxies skips.
 */
#include "server/client_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

namespace torva::server {

namespace {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address.
struct Ip {
    // Either 4 or 16 once parsed. Bytes past size stay zero, so operator== comparing the whole
    // arrays is meaningful.
    int size = 0;
    std::array<unsigned char, 16> bytes{};

    bool operator==(const Ip &other) const { return size == other.size && bytes == other.bytes; }
    QString text() const
    {
        std::array<char, INET6_ADDRSTRLEN> out{};
        // The buffer fits the longest IPv6 text. If inet_ntop fails, the result is an empty
        // string.
        if (!inet_ntop(size == 4 ? AF_INET : AF_INET6, bytes.data(), out.data(), out.size()))
            return QString();
        return QString::fromLatin1(out.data());
    }
};

// Strict dotted-quad IPv4 or IPv6 text; an IPv4 address mapped into IPv6
// comes back as IPv4.
std::optional<Ip> parse_ip(const QString &text)
{
    const QByteArray latin = text.toLatin1();
    // Rejects empty text, text too long to be any address, and text with characters outside
    // Latin-1, since the round trip would change those characters.
    if (latin.isEmpty() || latin.size() >= INET6_ADDRSTRLEN || QString::fromLatin1(latin) != text)
        return std::nullopt;
    Ip ip;
    if (inet_pton(AF_INET, latin.constData(), ip.bytes.data()) == 1) {
        ip.size = 4;
        return ip;
    }
    if (inet_pton(AF_INET6, latin.constData(), ip.bytes.data()) != 1)
        return std::nullopt;
    ip.size = 16;
    // The first 12 bytes of an IPv4-mapped address (::ffff:a.b.c.d). The last 4 bytes are moved to
    // the front and the rest zeroed, so the result equals the plain parsed IPv4 form.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), mapped, sizeof mapped) == 0) {
        std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
        std::memset(ip.bytes.data() + 4, 0, 12);
        ip.size = 4;
    }
    return ip;
}

// One entry of X-Forwarded-For: an address, also "[v6]", "[v6]:port" or
// "v4:port", as some proxies write them.
std::optional<Ip> parse_forwarded(QString text)
{
    text = text.trimmed();
    // For bracketed IPv6, only nothing or ':' plus a port up to 65535 may follow the ']'. For
    // example, "[::1]:8443" yields ::1.
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        const QString rest = text.mid(close + 1);
        bool port_ok = rest.isEmpty();
        if (rest.startsWith(QLatin1Char(':')))
            rest.mid(1).toUShort(&port_ok);
        if (!port_ok)
            return std::nullopt;
        text = text.mid(1, close - 1);
    } else if (text.count(QLatin1Char(':')) == 1) {
        bool port_ok = false;
        text.section(QLatin1Char(':'), 1).toUShort(&port_ok);
        if (!port_ok)
            return std::nullopt;
        text = text.section(QLatin1Char(':'), 0, 0);
    }
    return parse_ip(text);
}

// An address, or a subnet "address/prefix".
struct Proxy {
    Ip ip;
    int prefix = 0; // bits that must match

    bool covers(const Ip &address) const
    {
        if (address.size != ip.size)
            return false;
        // Compares whole bytes first, then the leftover bits under a mask. For example, prefix 20
        // checks two bytes, then the top 4 bits of the third with mask 0xf0.
        const int whole = prefix / 8;
        if (std::memcmp(address.bytes.data(), ip.bytes.data(), static_cast<size_t>(whole)) != 0)
            return false;
        const int rest = prefix % 8;
        if (rest == 0)
            return true;
        const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
        return (address.bytes[static_cast<size_t>(whole)] & mask) == (ip.bytes[static_cast<size_t>(whole)] & mask);
    }
};

std::optional<Proxy> parse_proxy(const QString &entry)
{
    const QString text = entry.trimmed();
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    const std::optional<Ip> ip = parse_ip(slash < 0 ? text : text.left(slash));
    if (!ip)
        return std::nullopt;
    // Without a '/', the prefix is the full width, so the entry covers only that one address.
    Proxy proxy{*ip, ip->size * 8};
    if (slash >= 0) {
        bool ok = false;
        const QString bits = text.mid(slash + 1);
        proxy.prefix = bits.toInt(&ok);
        // A mapped IPv4 subnet counts its prefix over the 128 bits.
        if (ok && ip->size == 4 && text.left(slash).contains(QLatin1Char(':')))
            proxy.prefix -= 96;
        if (!ok || bits.startsWith(QLatin1Char('+')) || proxy.prefix < 0 || proxy.prefix > ip->size * 8)
            return std::nullopt;
    }
    return proxy;
}

bool is_trusted(const Ip &address, const QList<Proxy> &proxies)
{
    for (const Proxy &p : proxies)
        if (p.covers(address))
            return true;
    return false;
}

// The usable entries of a trusted-proxy list.
QList<Proxy> parse_proxies(const QStringList &trusted_proxies)
{
    QList<Proxy> proxies;
    for (const QString &entry : trusted_proxies)
        if (const std::optional<Proxy> p = parse_proxy(entry))
            proxies.append(*p);
    return proxies;
}

} // namespace

QString client_address(const QString &peer, const QByteArray &x_forwarded_for, const QStringList &trusted_proxies)
{
    const std::optional<Ip> peer_ip = parse_ip(peer.trimmed());
    if (!peer_ip)
        return peer;

    const QList<Proxy> proxies = parse_proxies(trusted_proxies);
    if (!is_trusted(*peer_ip, proxies))
        return peer_ip->text();

    // A client may send the header itself and the proxy appends to it, so
    // only entries from the proxy's end are believed.
    QList<Ip> chain;
    // An absent header splits into one empty part, which fails to parse, so the peer is returned.
    // Any unreadable entry likewise discards the whole header.
    for (const QByteArray &part : x_forwarded_for.split(',')) {
        const std::optional<Ip> ip = parse_forwarded(QString::fromLatin1(part));
        if (!ip)
            return peer_ip->text();
        chain.append(*ip);
    }
    // Walks from the right, skipping trusted hops, and the first untrusted entry is the client.
    // The chain cannot be empty here, because split yields at least one part and every part
    // parsed.
    for (qsizetype i = chain.size() - 1; i >= 0; --i)
        if (!is_trusted(chain[i], proxies))
            return chain[i].text();
    return chain.first().text();
}

bool is_trusted_proxy(const QString &peer, const QStringList &trusted_proxies)
{
    const std::optional<Ip> peer_ip = parse_ip(peer.trimmed());
    return peer_ip && is_trusted(*peer_ip, parse_proxies(trusted_proxies));
}

// Uses the same parse_proxy as parse_proxies, so these are exactly the entries client_address
// ignores.
QStringList unusable_proxy_entries(const QStringList &trusted_proxies)
{
    QStringList out;
    for (const QString &entry : trusted_proxies)
        if (!parse_proxy(entry))
            out.append(entry);
    return out;
}

} // namespace torva::server
