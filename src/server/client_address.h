#pragma once

// Which address a request comes from, when a TLS proxy in front of the
// server forwards it: the sign-in throttle counts per client, not per proxy.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace torva::server {

// The client's address. `peer` itself, unless the peer is one of
// `trusted_proxies` (addresses, or subnets such as 10.0.0.0/8): then the
// right-most address in `x_forwarded_for` (several headers of that name
// joined with commas) that is no trusted proxy, or the left-most one when
// all of them are. A header that is missing or not a list of addresses
// leaves the peer. Addresses come back in one form (an IPv4 address mapped
// into IPv6 as plain IPv4), so one client is counted once.
QString client_address(const QString &peer, const QByteArray &x_forwarded_for, const QStringList &trusted_proxies);

// Whether `peer` is one of `trusted_proxies`.
bool is_trusted_proxy(const QString &peer, const QStringList &trusted_proxies);

// The entries of a trusted-proxy list that are neither an address nor a
// subnet; empty when all can be used.
QStringList unusable_proxy_entries(const QStringList &trusted_proxies);

} // namespace torva::server
