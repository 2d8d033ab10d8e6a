// What the server knows about the peer of an inbound request, as it stamps
// it into the request's "client" cookie: {"domain": verified peer domain,
// "client-type": code}. The codes: 0 system, 1 net, 2 server, 3 unknown
// (never computed here), 4 client, 5 local.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "qzfastobjects/serialization.h"
#include "qzfastserver/qz_net.h"

namespace qz {

enum class ClientType : uint8_t { System = 0, Net = 1, Server = 2, Unknown = 3, Client = 4, Local = 5 };

// IPv4 127.0.0.0/8, IPv6 ::1, or 127.0.0.0/8 mapped into IPv6.
bool is_loopback(const SocketAddr& addr);

// The type of a request from peer (verified domain peer_domain) carrying
// cookies, in this order: net when the cookies hold true at "qz" -> "net"
// -> "qz" and the domain ends with the origin-shield suffix after "." or
// "~"; client when the domain is longer than 4 bytes and ends with "~" and
// the client-node label; system when it ends with a reserved system
// suffix; else local for a loopback peer, server otherwise.
ClientType client_type_of(const SocketAddr& peer, std::string_view peer_domain, const std::vector<MsgPair>& cookies);

// Writes the server's view into cookies: an existing "client" map keeps its
// other entries and gets "domain" and "client-type" set (appended when
// missing); any other "client" value is replaced by the map; without one
// the pair is appended. Later duplicates of the "client" key, and of the
// two stamped keys inside the map, are removed, so no reader that lets the
// last duplicate win sees what the client sent.
void stamp_client(std::vector<MsgPair>& cookies, std::string_view peer_domain, ClientType type);

}  // namespace qz
