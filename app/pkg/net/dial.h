#pragma once
// Opening connections: TCP to a host and port, a Unix-domain socket, a CONNECT tunnel through an
// HTTP proxy, and TLS that verifies the peer. Each step waits on the connection as conn.h tells, so
// the end of the caller's context stops it at once. Error texts name the step and why it failed,
// never a credential or an address's query.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/pkg/net/conn.h"
#include "app/pkg/net/url.h"
#include "base/context.h"
#include "base/error.h"

namespace net {

// DialTcp connects to host and port, trying every address the name resolves to in turn:
// "dial tcp HOST:PORT: why". The port is a number. A name lookup that the system's resolver has
// already begun cannot be interrupted: the end of ctx cancels it, but the call returns only when
// the lookup does (bounded by the resolver's own time-out).
base::Error DialTcp(const base::Context& ctx, Conn& c, std::string_view host, std::string_view port);

// DialUnix connects to the Unix-domain socket at path: "dial unix PATH: why".
base::Error DialUnix(const base::Context& ctx, Conn& c, const std::string& path);

// Tunnel asks the HTTP proxy at the other end of c for a CONNECT tunnel to hostPort, with the
// proxy's credentials (percent-decoded) when its address has them.
base::Error Tunnel(const base::Context& ctx, Conn& c, const Url& proxy, const std::string& hostPort);

// StartTls makes c a TLS connection: TLS 1.2 at least, the peer's certificate verified against the
// system's trusted roots and against host, which also goes out as the server name unless it is an
// address.
base::Error StartTls(const base::Context& ctx, Conn& c, const std::string& host);

// Dial connects to `to`: straight, or through `proxy` (to the proxy itself for plain http, whose
// requests then name the whole address; through a CONNECT tunnel for everything else), and for
// https and wss completes the TLS handshake with `to`'s host name, also inside a tunnel.
base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const Url& to, const std::optional<Url>& proxy);

}  // namespace net
