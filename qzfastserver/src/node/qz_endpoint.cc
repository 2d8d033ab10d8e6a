// Endpoint: peer table, handshakes, sessions and transport connections.
#include "qzfastserver/qz_endpoint.h"

#include <algorithm>
#include <cstring>

namespace qz {

namespace {
constexpr auto kSecond = std::chrono::seconds(1);
constexpr auto kPendingLifetime = std::chrono::seconds(120);
constexpr auto kIdleSessionLifetime = std::chrono::seconds(120);
constexpr auto kSendKeyLifetime = std::chrono::seconds(3600);
constexpr uint64_t kRotateAfterDatagrams = uint64_t{1} << 32;
constexpr Instant kNoTimer = Instant::max();

// A second copy of a key choice, made explicitly: a pending handshake keeps
// one to restart with.
std::optional<KdcKeyChoice> copy_choice(const std::optional<KdcKeyChoice>& c) {
  if (!c) return std::nullopt;
  return c->clone();
}

// Whole seconds elapsed; a clock that went backwards counts as 0.
int64_t whole_seconds(Instant from, Instant to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Length of the valid UTF-8 sequence at p[0, n), or the length of its
// maximal invalid prefix (at least 1) negated.
ptrdiff_t utf8_sequence(const uint8_t* p, size_t n) {
  const uint8_t b = p[0];
  if (b < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (size_t i = 1; i < len; ++i) {
    if (i >= n) return -static_cast<ptrdiff_t>(i);
    const uint8_t c = p[i];
    const bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return -static_cast<ptrdiff_t>(i);
  }
  return static_cast<ptrdiff_t>(len);
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

uint64_t load_le64(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

uint64_t siphash24(std::array<uint64_t, 2> key, std::span<const uint8_t> data) {
  uint64_t v0 = 0x736f6d6570736575ull ^ key[0], v1 = 0x646f72616e646f6dull ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ull ^ key[0], v3 = 0x7465646279746573ull ^ key[1];
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t m = load_le64(data.data() + i, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  const uint64_t last = load_le64(data.data() + i, n - i) | (uint64_t{n & 0xff} << 56);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

PeerAddrHash::PeerAddrHash() {
  static const std::array<uint64_t, 2> process_key{os_random_u64(), os_random_u64()};
  key = process_key;
}

size_t PeerAddrHash::operator()(const SocketAddr& a) const {
  // What equality compares, in the IPv6 form every key of the table has.
  const sockaddr_in6 v6 = a.to_v6();
  uint8_t buf[26];
  std::memcpy(buf, &v6.sin6_addr, 16);
  std::memcpy(buf + 16, &v6.sin6_port, 2);
  std::memcpy(buf + 18, &v6.sin6_flowinfo, 4);
  std::memcpy(buf + 22, &v6.sin6_scope_id, 4);
  return static_cast<size_t>(siphash24(key, buf));
}

bool ForeignQueue::push(const SocketAddr& src, std::span<const uint8_t> bytes) {
  if (q_.size() >= max_count_ || bytes_ > max_bytes_ || bytes.size() > max_bytes_ - bytes_) {
    dropped_++;
    return false;
  }
  q_.push_back({src, std::vector<uint8_t>(bytes.begin(), bytes.end()), 0});
  bytes_ += bytes.size();
  return true;
}

std::optional<UnhandledDatagram> ForeignQueue::pop() {
  if (q_.empty()) return std::nullopt;
  UnhandledDatagram d = std::move(q_.front());
  q_.pop_front();
  bytes_ -= d.data.size();
  return d;
}

void ForeignQueue::clear() {
  q_.clear();
  bytes_ = 0;
}

std::string peer_text(std::string_view raw, size_t cap) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(std::min(raw.size(), cap));
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  size_t i = 0;
  while (i < raw.size()) {
    const ptrdiff_t r = utf8_sequence(p + i, raw.size() - i);
    const size_t take = r > 0 ? static_cast<size_t>(r) : 3;
    if (out.size() + take > cap) break;
    if (r > 0) {
      out.append(raw.data() + i, take);
      i += take;
    } else {
      out.append(kReplacement, 3);
      i += static_cast<size_t>(-r);
    }
  }
  return out;
}

Endpoint::Endpoint(SocketAddr local, EndpointConfig cfg)
    : local_(local),
      identity_(cfg.identity),
      tcfg_(cfg.transport),
      peer_capacity_(cfg.peer_capacity),
      scratch_(kSlotSize) {
  ServerHandshakeConfig hc;
  hc.served_domains = std::move(cfg.served_domains);
  hc.identity = cfg.identity;
  hc.cookie_secret = std::move(cfg.cookie_secret);
  hc.rate_seed = cfg.rate_seed;
  hc.unix_now = cfg.unix_now;
  server_hs_ = std::make_unique<ServerHandshakeContext>(std::move(hc));
}

Endpoint::~Endpoint() = default;

void Endpoint::set_type2_peer_set(const std::optional<std::vector<std::string>>& patterns) {
  if (!patterns) {
    type2_peers_.reset();
    return;
  }
  DomainSet set;
  for (const auto& p : *patterns) set.add(p);
  type2_peers_ = std::move(set);
}

bool Endpoint::uses_egress(const SocketAddr& dst) const {
  auto it = peers_.find(key_of(dst));
  if (it == peers_.end()) return false;
  if (std::holds_alternative<PendingClient>(it->second)) return true;
  return std::get<Session>(it->second).outbound;
}

void Endpoint::queue_handshake(const SocketAddr& dst, Datagrams&& d) {
  for (auto& bytes : d) hs_out_.push_back({dst, 0, 0, std::move(bytes)});
}

void Endpoint::mark_for_poll(const SocketAddr& addr) {
  if (poll_set_.count(addr)) return;
  // A node the set gave up before: marking allocates nothing once a node
  // has been marked as many connections as it runs.
  if (spare_poll_nodes_.empty()) {
    poll_set_.insert(addr);
  } else {
    auto node = std::move(spare_poll_nodes_.back());
    spare_poll_nodes_.pop_back();
    node.value() = addr;
    poll_set_.insert(std::move(node));
  }
  poll_list_.push_back(addr);
}

void Endpoint::unmark_for_poll(const SocketAddr& addr) {
  if (auto node = poll_set_.extract(addr)) spare_poll_nodes_.push_back(std::move(node));
}

void Endpoint::push_event(LifecycleEvent ev) {
  if (events_.size() >= kMaxQueuedEvents) events_.pop_front();
  events_.push_back(std::move(ev));
}

void Endpoint::remove_peer(const SocketAddr& addr) {
  auto it = peers_.find(addr);
  if (it == peers_.end()) return;
  if (auto* s = std::get_if<Session>(&it->second)) {
    auto d = directory_.find(s->domain);
    if (d != directory_.end() && d->second == addr) directory_.erase(d);
  }
  peers_.erase(it);
  pending_clients_.erase(addr);
}

void Endpoint::handle_datagram(const SocketAddr& src, std::span<const uint8_t> bytes,
                               std::optional<uint64_t> unix_seconds, Instant now, bool from_egress) {
  // Bytes that must not change are opened in place in a copy.
  if (copy_datagrams_ || bytes.size() > scratch_.size()) {
    receive(src, bytes, {}, unix_seconds, now, from_egress);
    return;
  }
  std::copy(bytes.begin(), bytes.end(), scratch_.begin());
  const std::span<uint8_t> copy(scratch_.data(), bytes.size());
  receive(src, copy, copy, unix_seconds, now, from_egress);
}

void Endpoint::handle_datagram_in_place(const SocketAddr& src, std::span<uint8_t> bytes,
                                        std::optional<uint64_t> unix_seconds, Instant now, bool from_egress) {
  receive(src, bytes, copy_datagrams_ ? std::span<uint8_t>() : bytes, unix_seconds, now, from_egress);
}

void Endpoint::receive(const SocketAddr& src_in, std::span<const uint8_t> bytes, std::span<uint8_t> writable,
                       std::optional<uint64_t> unix_seconds, Instant now, bool from_egress) {
  const SocketAddr src = key_of(src_in);
  const uint64_t unix_now = unix_seconds.value_or(0);
  auto it = peers_.find(src);

  if (it != peers_.end()) {
    if (auto* pc = std::get_if<PendingClient>(&it->second)) {
      ClientStep step = pc->hs.on_datagram(bytes, unix_now, now);
      if (auto* send = std::get_if<ClientSend>(&step)) {
        queue_handshake(src, std::move(send->datagrams));
        pc->next_retransmit = now + kSecond;
      } else if (auto* est = std::get_if<ClientEstablished>(&step)) {
        on_client_established(src, *pc, *est, now);
      }
      // An error leaves the attempt to its retransmission.
      return;
    }
    Session& s = std::get<Session>(it->second);
    if (s.refused) {
      stats_.refused_datagrams++;
      return;
    }
    if (bytes.size() >= kDgOverhead && !writable.empty()) {
      // A datagram that does not open comes back unchanged for what follows.
      if (s.enc.open_in_place(writable, now) == DgOpenError::Ok) {
        feed_transport(src, writable.subspan(kDgHeaderLen, writable.size() - kDgOverhead), now);
        return;
      }
    } else if (bytes.size() >= kDgOverhead) {
      const size_t n = bytes.size() - kDgOverhead;
      if (s.enc.open(bytes, now, std::span<uint8_t>(scratch_.data(), n)) == DgOpenError::Ok) {
        feed_transport(src, std::span<const uint8_t>(scratch_.data(), n), now);
        return;
      }
    }
    session_open_failed(src, bytes, unix_now, now, from_egress);
    return;
  }
  if (closing_) return;
  first_contact(src, bytes, unix_now, now, from_egress, false);
}

void Endpoint::session_open_failed(const SocketAddr& src, std::span<const uint8_t> bytes, uint64_t unix_now,
                                   Instant now, bool from_egress) {
  stats_.session_open_failures++;
  if (closing_) return;
  // A new handshake from an address with a session may replace it (a peer
  // restarted on the same port). While a connection runs, only datagrams
  // that name one of this node's selectors go on; the rest is noise.
  if (conns_.count(src) && !names_our_selector(bytes, unix_now)) return;
  first_contact(src, bytes, unix_now, now, from_egress, true);
}

void Endpoint::handle_segments_in_place(const SocketAddr& src_in, std::span<uint8_t> bytes, size_t stride,
                                        std::optional<uint64_t> unix_seconds, Instant now, bool from_egress) {
  size_t off = 0;
  auto segment = [&] { return bytes.subspan(off, std::min(stride, bytes.size() - off)); };
  const SocketAddr src = key_of(src_in);
  auto conn = conns_.find(src);
  Session* s = session_at(src);
  if (!copy_datagrams_ && s && !s->refused && conn != conns_.end()) {
    // Session datagrams of a running connection: nothing in the loop changes
    // the tables. The first that does not open takes the way of any such
    // datagram (which may change them), and the rest the general way.
    QuicConnection& c = *conn->second;
    bool fed = false;
    for (; off < bytes.size(); off += stride) {
      const auto dg = segment();
      if (dg.size() < kDgOverhead || s->enc.open_in_place(dg, now) != DgOpenError::Ok) break;
      c.recv(dg.subspan(kDgHeaderLen, dg.size() - kDgOverhead), now);
      fed = true;
    }
    if (fed) note_stream_activity(src);
    if (off < bytes.size()) {
      session_open_failed(src, segment(), unix_seconds.value_or(0), now, from_egress);
      off += stride;
    }
  }
  for (; off < bytes.size(); off += stride) handle_datagram_in_place(src_in, segment(), unix_seconds, now, from_egress);
}

void Endpoint::first_contact(const SocketAddr& src, std::span<const uint8_t> bytes, uint64_t unix_now, Instant now,
                             bool from_egress, bool had_entry) {
  if (hs_out_.size() >= kMaxHandshakeRepliesPerStep) {
    stats_.reply_budget_drops++;
    return;
  }
  FirstContactResult r = server_hs_->first_contact(src, bytes, unix_now, now);
  if (auto* reply = std::get_if<ServerReply>(&r)) {
    queue_handshake(src, std::move(reply->datagrams));
    return;
  }
  if (auto* drop = std::get_if<ServerDrop>(&r)) {
    stats_.drops[static_cast<size_t>(drop->code)]++;
    if (drop->may_be_legacy() && !had_entry && legacy_enabled_) legacy_.push(src, bytes);
    if (drop->code == HandshakeCode::NoKdcKey && drop->missing_key && missing_keys_.size() < kMaxMissingKeys)
      missing_keys_.try_emplace(*drop->missing_key, now);
    return;
  }
  auto& est = std::get<ServerEstablished>(r);
  const bool refused = est.handshake_type == 2 && type2_peers_ && !type2_peers_->contains(est.peer_domain);
  if (!had_entry && peers_.size() >= peer_capacity_) return;  // no room: no ServerFinished, no state
  if (conns_.count(src)) {
    // A running connection gives way only to the same verified peer,
    // restarted on its address; for anyone else the handshake ends here,
    // without ServerFinished, and the connection runs on.
    const Session* s = session_at(src);
    if (!s || s->domain != est.peer_domain) {
      stats_.replacements_refused++;
      return;
    }
    retire_connection(src, "replaced by a new session of the peer");
    stats_.sessions_replaced++;
  }
  queue_handshake(src, std::move(est.datagrams));
  remove_peer(src);
  peers_.emplace(src, Session{std::move(est.enc), est.peer_domain, std::nullopt, est.handshake_type, from_egress,
                              refused, now});
  if (!from_egress && !refused) {
    for (auto d = directory_.begin(); d != directory_.end();) {
      if (d->second == src)
        d = directory_.erase(d);
      else
        ++d;
    }
    directory_.insert_or_assign(est.peer_domain, src);
  }
}

bool Endpoint::names_our_selector(std::span<const uint8_t> bytes, uint64_t unix_now) {
  return server_hs_->names_selector(bytes, unix_now);
}

void Endpoint::retire_connection(const SocketAddr& addr, std::string_view reason) {
  auto it = conns_.find(addr);
  if (it == conns_.end()) return;
  QuicConnection& c = *it->second;
  // A connection already closing has reported (or holds) its own loss.
  const bool lost = c.is_closing();
  const Session* s = session_at(addr);
  report_events(addr, s, c.take_events());
  if (!lost) {
    LifecycleEvent le;
    le.kind = LifecycleEvent::Kind::Disconnect;
    le.addr = addr;
    if (s) le.domain = peer_text(s->domain);
    le.reason = std::string(reason);
    push_event(std::move(le));
  }
  // Its streams end with it: the application sees the serial change.
  forget_connection(addr, false);
}

Endpoint::Session* Endpoint::session_at(const SocketAddr& addr) {
  auto it = peers_.find(addr);
  return it != peers_.end() ? std::get_if<Session>(&it->second) : nullptr;
}

void Endpoint::report_events(const SocketAddr& addr, const Session* s, std::vector<ConnEvent> events) {
  for (auto& ev : events) {
    LifecycleEvent le;
    le.addr = addr;
    if (s) le.domain = peer_text(s->domain);
    if (ev.kind == ConnEventKind::Connected) {
      connected_.insert(addr);
      le.kind = LifecycleEvent::Kind::Connect;
    } else {
      le.kind = LifecycleEvent::Kind::Disconnect;
      le.reason = peer_text(ev.reason);
    }
    push_event(std::move(le));
  }
}

void Endpoint::on_client_established(const SocketAddr& src, PendingClient& pc, ClientEstablished& est, Instant now) {
  std::optional<KeyId> key_id;
  if (pc.kdc) key_id = pc.kdc->key_id;
  std::string domain = pc.domain;
  Session s{std::move(est.enc), std::move(domain), key_id, est.handshake_type, true, false, now};
  pending_clients_.erase(src);
  peers_.erase(src);  // pc is dead from here on
  peers_.emplace(src, std::move(s));
  if (auto c = QuicConnection::connect(local_, src, tcfg_, now)) add_connection(src, std::move(c));
}

void Endpoint::feed_transport(const SocketAddr& src, std::span<const uint8_t> packet, Instant now) {
  if (auto it = conns_.find(src); it != conns_.end()) {
    it->second->recv(packet, now);
    note_stream_activity(src);
    return;
  }
  // Only addresses with a session get here, so a new connection is
  // accepted at once, without transport-level address validation.
  if (auto c = QuicConnection::accept(local_, src, packet, tcfg_, now)) add_connection(src, std::move(c));
}

void Endpoint::note_stream_activity(const SocketAddr& src) {
  // A run of datagrams from one peer marks it once.
  if (last_fed_ == src) return;
  mark_for_poll(src);
  stream_activity_.insert(src);
  last_fed_ = src;
}

void Endpoint::add_connection(const SocketAddr& addr, std::unique_ptr<QuicConnection> c) {
  conns_[addr] = std::move(c);
  conn_serials_[addr] = next_conn_serial_++;
  mark_for_poll(addr);
}

void Endpoint::start_connect(const SocketAddr& addr_in, const std::string& domain, std::optional<KdcKeyChoice> kdc,
                             uint64_t unix_seconds, Instant now) {
  const SocketAddr addr = key_of(addr_in);
  if (is_connecting_or_connected(addr)) return;
  if (peers_.size() >= peer_capacity_ && !peers_.count(addr)) return;
  std::optional<KdcKeyChoice> kdc_copy = copy_choice(kdc);
  auto started = ClientHandshake::start(domain, identity_->ca_pub, identity_->cert, identity_, std::move(kdc),
                                        unix_seconds);
  auto* ok = std::get_if<ClientHandshake::Started>(&started);
  if (!ok) return;
  // A session without a connection (or a refused one) gives way.
  if (conns_.count(addr)) forget_connection(addr, false);
  remove_peer(addr);
  Datagrams d;
  d.push_back(std::move(ok->client_init));
  queue_handshake(addr, std::move(d));
  peers_.emplace(addr, PendingClient{domain, std::move(kdc_copy), std::move(ok->hs), now, now + kSecond, 0});
  pending_clients_.insert(addr);
  if (!retransmit_deadline_ || now + kSecond < *retransmit_deadline_) retransmit_deadline_ = now + kSecond;
}

void Endpoint::retransmit_client_handshakes(uint64_t unix_seconds, Instant now) {
  if (!retransmit_deadline_ || now < *retransmit_deadline_) return;
  std::optional<Instant> next;
  for (auto it = pending_clients_.begin(); it != pending_clients_.end();) {
    auto p = peers_.find(*it);
    if (p == peers_.end() || !std::holds_alternative<PendingClient>(p->second)) {
      it = pending_clients_.erase(it);
      continue;
    }
    PendingClient& pc = std::get<PendingClient>(p->second);
    if (now < pc.next_retransmit) {
      if (!next || pc.next_retransmit < *next) next = pc.next_retransmit;
      ++it;
      continue;
    }
    auto started = ClientHandshake::start(pc.domain, identity_->ca_pub, identity_->cert, identity_,
                                          copy_choice(pc.kdc), unix_seconds);
    auto* ok = std::get_if<ClientHandshake::Started>(&started);
    if (!ok) {
      peers_.erase(p);
      it = pending_clients_.erase(it);
      continue;
    }
    pc.hs = std::move(ok->hs);
    Datagrams d;
    d.push_back(std::move(ok->client_init));
    queue_handshake(*it, std::move(d));
    pc.next_retransmit = now + std::chrono::seconds(uint64_t{1} << std::min<uint32_t>(pc.attempts + 1, 6));
    pc.attempts++;
    if (!next || pc.next_retransmit < *next) next = pc.next_retransmit;
    ++it;
  }
  retransmit_deadline_ = next;
}

OutboundState Endpoint::outbound_state(const SocketAddr& addr_in, const std::string& domain, std::optional<KeyId> key) const {
  const SocketAddr addr = key_of(addr_in);
  auto it = peers_.find(addr);
  if (it == peers_.end()) return OutboundState::None;
  if (auto* pc = std::get_if<PendingClient>(&it->second)) {
    std::optional<KeyId> mine;
    if (pc->kdc) mine = pc->kdc->key_id;
    return pc->domain == domain && mine == key ? OutboundState::Usable : OutboundState::Conflict;
  }
  const Session& s = std::get<Session>(it->second);
  if (!connected_.count(addr)) return OutboundState::None;
  return s.outbound && s.domain == domain && s.key_id == key ? OutboundState::Usable : OutboundState::Conflict;
}

QuicConnection* Endpoint::connection(const SocketAddr& addr_in) {
  const SocketAddr addr = key_of(addr_in);
  auto it = conns_.find(addr);
  if (it == conns_.end()) return nullptr;
  mark_for_poll(addr);
  return it->second.get();
}

std::optional<uint64_t> Endpoint::connection_serial(const SocketAddr& addr) const {
  auto it = conn_serials_.find(key_of(addr));
  if (it == conn_serials_.end()) return std::nullopt;
  return it->second;
}

QuicConnection* Endpoint::connection(const SocketAddr& addr, uint64_t serial) {
  if (connection_serial(addr) != serial) return nullptr;
  return connection(addr);
}

bool Endpoint::is_connected(const SocketAddr& addr) const { return connected_.count(key_of(addr)) != 0; }

bool Endpoint::is_connecting_or_connected(const SocketAddr& addr_in) const {
  const SocketAddr addr = key_of(addr_in);
  auto it = peers_.find(addr);
  if (it != peers_.end() && std::holds_alternative<PendingClient>(it->second)) return true;
  return connected_.count(addr) != 0;
}

std::optional<std::string> Endpoint::peer_domain(const SocketAddr& addr) const {
  auto it = peers_.find(key_of(addr));
  if (it == peers_.end()) return std::nullopt;
  if (auto* s = std::get_if<Session>(&it->second)) return s->domain;
  return std::nullopt;
}

bool Endpoint::has_peer(const SocketAddr& addr) const { return peers_.count(key_of(addr)) != 0; }

std::optional<SocketAddr> Endpoint::find_inbound_peer(const std::string& domain) const {
  auto d = directory_.find(domain);
  if (d == directory_.end()) return std::nullopt;
  auto it = peers_.find(d->second);
  if (it == peers_.end()) return std::nullopt;
  const auto* s = std::get_if<Session>(&it->second);
  if (!s || s->outbound || s->refused || s->domain != domain || !connected_.count(d->second)) return std::nullopt;
  return d->second;
}

bool Endpoint::closes_sent() const {
  for (const auto& [addr, c] : conns_)
    if (!c->close_sent()) return false;
  return true;
}

void Endpoint::close_all(uint64_t code, std::string_view reason, Instant now) {
  closing_ = true;
  for (auto& [addr, c] : conns_) {
    if (!c->is_closing()) c->close(code, reason, now);
    mark_for_poll(addr);
  }
}

std::unordered_map<KeyId, Instant, KeyIdHash> Endpoint::take_missing_keys() {
  return std::exchange(missing_keys_, {});
}

std::unordered_map<SocketAddr, std::vector<int64_t>, SocketAddrHash> Endpoint::take_opened_streams() {
  return std::exchange(opened_streams_, {});
}

std::unordered_set<SocketAddr, SocketAddrHash> Endpoint::take_stream_activity() {
  last_fed_.reset();
  return std::exchange(stream_activity_, {});
}

void Endpoint::forget_connection(const SocketAddr& addr, bool drop_session) {
  conns_.erase(addr);
  conn_serials_.erase(addr);
  stream_activity_.erase(addr);
  connected_.erase(addr);
  timer_pushed_.erase(addr);
  opened_streams_.erase(addr);
  last_fed_.reset();
  unmark_for_poll(addr);  // its entry in poll_list_ is skipped
  if (drop_session) {
    auto it = peers_.find(addr);
    if (it != peers_.end() && std::holds_alternative<Session>(it->second)) remove_peer(addr);
  }
}

void Endpoint::fire_timers(Instant now) {
  while (!timers_.empty() && timers_.top().first <= now) {
    const auto [at, addr] = timers_.top();
    timers_.pop();
    auto it = conns_.find(addr);
    if (it == conns_.end()) continue;
    auto exp = it->second->expiry();
    if (!exp || *exp > now) {
      // The connection's timer moved later since this entry was pushed: the
      // entry that stood for it stands for the later time now.
      auto pushed = timer_pushed_.find(addr);
      if (exp && pushed != timer_pushed_.end() && pushed->second == at) {
        timers_.push({*exp, addr});
        pushed->second = *exp;
      }
      continue;
    }
    it->second->handle_expiry(now);
    if (auto pushed = timer_pushed_.find(addr); pushed != timer_pushed_.end() && pushed->second == at)
      pushed->second = kNoTimer;  // kept, so that the next push takes no node
    mark_for_poll(addr);
  }
}

std::optional<Instant> Endpoint::next_timer() const {
  std::optional<Instant> t;
  // Stale heap entries only make the wait shorter, never longer.
  if (!timers_.empty()) t = timers_.top().first;
  if (retransmit_deadline_ && (!t || *retransmit_deadline_ < *t)) t = retransmit_deadline_;
  // The housekeeping also ages out the server's pending handshakes.
  const bool keeping = !peers_.empty() || server_hs_->pending_count() > 0;
  if (housekeeping_deadline_ && keeping && (!t || *housekeeping_deadline_ < *t)) t = housekeeping_deadline_;
  return t;
}

void Endpoint::housekeeping(Instant now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    const SocketAddr addr = it->first;
    if (auto* pc = std::get_if<PendingClient>(&it->second)) {
      if (whole_seconds(pc->created, now) >= kPendingLifetime.count()) {
        pending_clients_.erase(addr);
        it = peers_.erase(it);
        continue;
      }
      ++it;
      continue;
    }
    Session& s = std::get<Session>(it->second);
    const bool sent = s.enc.send_counter() > 0 || s.enc.send_epoch() > 0;
    if (sent && (s.enc.send_counter() >= kRotateAfterDatagrams ||
                 whole_seconds(s.key_age, now) >= kSendKeyLifetime.count())) {
      s.enc.rotate_send_key();
      s.key_age = now;
    }
    if (whole_seconds(s.key_age, now) >= kIdleSessionLifetime.count() && !conns_.count(addr)) {
      auto d = directory_.find(s.domain);
      if (d != directory_.end() && d->second == addr) directory_.erase(d);
      pending_clients_.erase(addr);
      it = peers_.erase(it);
      continue;
    }
    ++it;
  }
  // Without first contacts nothing else would age these out.
  server_hs_->expire_pending(now);
  for (auto it = missing_keys_.begin(); it != missing_keys_.end();) {
    if (whole_seconds(it->second, now) >= 120)
      it = missing_keys_.erase(it);
    else
      ++it;
  }
  if (timers_.size() > 4 * std::max<size_t>(1, conns_.size())) {
    decltype(timers_) fresh;
    for (const auto& [addr, t] : timer_pushed_)
      if (t != kNoTimer) fresh.push({t, addr});
    timers_ = std::move(fresh);
  }
  // Every connection is polled in this round. The sweep has a list of its
  // own: marking each in the poll set would cost hashing every connection
  // twice more, every second.
  sweep_list_.clear();
  for (const auto& [addr, c] : conns_) sweep_list_.push_back(addr);
  housekeeping_deadline_ = now + kSecond;
}

void Endpoint::poll_connection(const SocketAddr& addr, Instant now, SendBatch* batch) {
  auto it = conns_.find(addr);
  if (it == conns_.end()) return;
  QuicConnection& c = *it->second;
  // The session is looked up only when there is something to seal or
  // report: most polls (the housekeeping's sweep of quiet connections) find
  // neither.
  if (batch) {
    // Each packet written into its datagram's place in the batch and sealed
    // there; a packet for an address without a session is never sent, and
    // an exhausted key seals nothing more.
    constexpr size_t kSlot = kDgHeaderLen + kMaxQuicPacket + kAeadTagLen;
    for (;;) {
      const auto area = batch->reserve(kPollBatch * kSlot);
      const size_t n = c.send(now, area, kDgHeaderLen, kAeadTagLen, send_lens_);
      Session* s = n > 0 ? session_at(addr) : nullptr;
      bool sealing = s != nullptr;
      for (size_t i = 0, off = 0; i < n && sealing; ++i) {
        const size_t len = send_lens_[i] + kDgOverhead;
        sealing = s->enc.seal_in_place(area.subspan(off, len));
        if (sealing) batch->commit(addr, len);
        off += len;
      }
      if (n < kPollBatch) break;
    }
  } else {
    std::vector<std::vector<uint8_t>> packets;
    for (;;) {
      packets.clear();
      c.send(now, packets, kPollBatch);
      Session* s = packets.empty() ? nullptr : session_at(addr);
      for (auto& p : packets) {
        if (!s) continue;  // a packet for an address without a session is never sent
        auto sealed = s->enc.seal(p);
        if (sealed) session_out_.push_back({addr, 0, 0, std::move(*sealed)});
      }
      if (packets.size() < kPollBatch) break;
    }
  }
  if (std::vector<ConnEvent> events = c.take_events(); !events.empty())
    report_events(addr, session_at(addr), std::move(events));
  for (int64_t id : c.take_new_peer_streams()) opened_streams_[addr].push_back(id);

  if (c.is_finished()) {
    forget_connection(addr, true);
    return;
  }
  // timer_pushed_ holds the earliest live heap entry of each connection
  // (kNoTimer: none). A timer that moved later keeps its entry, which is
  // pushed again for the later time when it comes up (fire_timers): a busy
  // connection, whose timer moves with every packet, does not grow the heap.
  auto exp = c.expiry();
  if (!exp) {
    timer_pushed_.erase(addr);
  } else {
    auto t = timer_pushed_.find(addr);
    if (t == timer_pushed_.end()) {
      timers_.push({*exp, addr});
      timer_pushed_.emplace(addr, *exp);
    } else if (*exp < t->second) {
      timers_.push({*exp, addr});
      t->second = *exp;
    }
  }
}

void Endpoint::poll_all(Instant now, SendBatch* batch) {
  if (!housekeeping_deadline_ || now >= *housekeeping_deadline_) housekeeping(now);
  last_fed_.reset();
  for (const SocketAddr& addr : sweep_list_) {
    if (!poll_set_.empty()) unmark_for_poll(addr);  // polled here, not again below
    poll_connection(addr, now, batch);
  }
  sweep_list_.clear();
  // Polling may mark more addresses, which are polled in the same round.
  for (size_t i = 0; i < poll_list_.size(); ++i) {
    const SocketAddr addr = poll_list_[i];
    if (!poll_set_.count(addr)) continue;  // forgotten since it was marked, or polled already
    unmark_for_poll(addr);
    poll_connection(addr, now, batch);
  }
  poll_list_.clear();
}

void Endpoint::poll_batch(Instant now, SendBatch& batch, std::vector<Transmit>& out) {
  poll_all(now, copy_datagrams_ ? nullptr : &batch);
  for (auto& t : hs_out_) out.push_back(std::move(t));
  for (auto& t : session_out_) out.push_back(std::move(t));
  hs_out_.clear();
  session_out_.clear();
}

void Endpoint::poll_transmits(Instant now, std::vector<Transmit>& out) {
  own_batch_.clear();
  poll_batch(now, own_batch_, out);
  for (const auto& run : own_batch_.runs()) {
    for (size_t k = 0; k < run.count; ++k) {
      const auto d = own_batch_.datagram(run, k);
      out.push_back({run.dst, 0, 0, std::vector<uint8_t>(d.begin(), d.end())});
    }
  }
}

}  // namespace qz
