// AppContext: reading, routing, handlers, answers and their writes.
#include "qzfastserver/qz_app.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "qzfastobjects/frame.h"
#include "qzfastserver/qz_app_response.h"
#include "qzfastserver/qz_client_type.h"

namespace qz {

namespace {

constexpr uint64_t kDefaultChunkSize = 65536;
// Heads up to this size are parsed again on every arrival; beyond it only
// once the bytes grew by half, so a head trickled in costs linear time.
constexpr size_t kEagerHeadParse = 65536;

bool is_no_response(const QzResponse& r) {
  return r.command.kind == ResponseCommand::Kind::Text && r.command.text == kNoResponseCode;
}

// The number Python uses for an outcome kind.
int kind_number(DispatchOutcome::Kind k) {
  switch (k) {
    case DispatchOutcome::Kind::Response: return 0;
    case DispatchOutcome::Kind::Pass: return 1;
    case DispatchOutcome::Kind::Proxy: return 2;
    case DispatchOutcome::Kind::Defer: return 3;
    case DispatchOutcome::Kind::Pending: break;
  }
  return -1;
}

// Runs poll_end when the bracketed part of a step ends, also by a throw.
struct PollBracket {
  const AppOptions& o;
  explicit PollBracket(const AppOptions& opts) : o(opts) {
    if (o.poll_begin) o.poll_begin();
  }
  ~PollBracket() {
    if (o.poll_end) o.poll_end();
  }
};

}  // namespace

// ---- Wake-ups of parked handlers ---------------------------------------------------

std::shared_ptr<HandlerWakeups> HandlerWakeups::create() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<HandlerWakeups>(new HandlerWakeups(fd));
}

HandlerWakeups::~HandlerWakeups() { ::close(fd_); }

// The descriptor is written and read under the lock, so it is readable
// exactly while tokens wait: a ring is never lost and never leaves the
// descriptor readable for nothing. Each parked handler rings once per
// completion, so the list stays within the handlers that existed.
void HandlerWakeups::ring(uint64_t token) {
  std::lock_guard lock(mu_);
  if (rung_.empty()) {
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);  // fails only when the counter would overflow
  }
  rung_.push_back(token);
}

void HandlerWakeups::take(std::vector<uint64_t>& out) {
  std::lock_guard lock(mu_);
  if (rung_.empty()) return;
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
  out.insert(out.end(), rung_.begin(), rung_.end());
  rung_.clear();
}

size_t AppContext::StreamKeyHash::operator()(const StreamKey& k) const {
  return k.addr.hash() ^ (std::hash<uint64_t>()(k.serial) * 31) ^ (std::hash<int64_t>()(k.stream) * 0x9E3779B97F4A7C15ull);
}

size_t AppContext::ConnKeyHash::operator()(const ConnKey& k) const {
  return k.addr.hash() ^ (std::hash<uint64_t>()(k.serial) * 0x9E3779B97F4A7C15ull);
}

struct AppContext::ConnState {
  ConnKey key;
  std::set<int64_t> reading;         // streams still reading their request; the lowest id is the oldest
  std::unordered_set<int64_t> all;   // every exchange of the connection
  uint64_t held = 0;                 // request bytes read and not yet processed
  bool want_read = false;            // data arrived, a new stream, or room in the budget
};

struct AppContext::Exchange {
  enum class Read : uint8_t { Head, Body, Feed, Done };
  enum class Resp : uint8_t { None, Open, Complete };

  // What each step reads of a listed handler, together in one cache line:
  // a step may look at thousands of them.
  std::unique_ptr<PendingHandler> future;
  Instant deadline{};
  bool listed = false;  // in active_ or polling_
  bool parked = false;  // in parked_ and parked_deadlines_

  StreamKey key;

  // Reading.
  Read read = Read::Head;
  bool reading = false;     // in its connection's reading set
  bool rx_closed = false;   // fin or reset seen, or the receive side stopped
  bool fin = false;
  Bytes in;                 // bytes read; in_off of them already processed
  size_t in_off = 0;
  uint64_t held = 0;        // this exchange's part of its connection's held bytes
  Instant read_deadline{};
  std::string domain;       // verified peer domain
  uint8_t payload_mode = 0;
  uint64_t payload_len = 0;
  size_t head_len = 0;
  size_t head_tried = 0;  // bytes at the last incomplete parse

  // Async handler (future and deadline above).
  std::shared_ptr<ClientReqState> state;
  QzRequest request;  // as dispatched
  size_t route_index = 0;
  DispatchChain chain;
  uint64_t token = 0;   // names the handler to its wake-ups; 0 before it starts
  bool deferred = false;
  bool responded = false;  // an early answer was written

  // Stream handler.
  std::unique_ptr<StreamConsumer> consumer;
  Instant stream_deadline{};
  uint64_t fed = 0;
  bool feed_finished = false;
  bool answer_begun = false;

  // Answer.
  Resp resp = Resp::None;
  Bytes out;
  size_t out_off = 0;
  bool out_fin = false;
  bool queued = false;  // counted in queued_writes_
  Instant write_deadline{};

  size_t out_left() const { return out.size() - out_off; }
};

std::unique_ptr<WorkerApp> make_worker_app(Router router, AppOptions options) {
  return std::make_unique<AppContext>(std::move(router), std::move(options));
}

AppContext::AppContext(Router router, AppOptions options)
    : router_(std::move(router)),
      opts_(std::move(options)),
      chunk_size_(opts_.iter_payload_chunk_size ? opts_.iter_payload_chunk_size : kDefaultChunkSize),
      wakeups_(HandlerWakeups::create()),
      outbound_(opts_.outbound) {}

AppContext::~AppContext() {
  // Handlers go first, inside the bracket: their destructors may call into
  // the bridge's interpreter.
  PollBracket bracket(opts_);
  for (auto& [key, ex] : exchanges_) {
    ex->future.reset();
    ex->consumer.reset();
  }
}

// ---- Step -------------------------------------------------------------------

void AppContext::step(Endpoint& endpoint, Instant now) {
  ep_ = &endpoint;
  now_ = now;
  check_connections();
  {
    PollBracket bracket(opts_);
    accept_streams();
    read_streams();
    check_reading_deadlines();
    poll_pending();
    poll_stream_handlers();
  }
  if (outbound_.busy()) outbound_.step(endpoint, unix_seconds_now().value_or(0), now);
  continue_writes();
  check_flushing();
  drop_emptied();
}

bool AppContext::busy() const {
  return !pending_.empty() || !stream_handlers_.empty() || !writing_.empty() || body_readers_ > 0 ||
         !flushing_.empty() || outbound_.busy();
}

// Outbound commands need no polling: their answers arrive as endpoint
// activity, the owner's as a publication, and their own deadlines and
// retries are in next_timer().
bool AppContext::polls_pending() const {
  return !active_.empty() || !stream_handlers_.empty() || !writing_.empty() || body_readers_ > 0 ||
         !flushing_.empty();
}

void AppContext::set_owner_link(OwnerLink* link) { outbound_.set_owner(link); }

int AppContext::wake_fd() const { return wakeups_ ? wakeups_->fd() : -1; }

std::optional<Instant> AppContext::next_deadline() const {
  std::optional<Instant> t;
  auto take = [&](Instant x) {
    if (!t || x < *t) t = x;
  };
  for (const auto& k : pending_)
    if (auto it = exchanges_.find(k); it != exchanges_.end()) take(it->second->deadline);
  for (const auto& k : stream_handlers_)
    if (auto it = exchanges_.find(k); it != exchanges_.end()) take(it->second->stream_deadline);
  for (const auto& k : writing_)
    if (auto it = exchanges_.find(k); it != exchanges_.end()) take(it->second->write_deadline);
  if (!reading_deadlines_.empty()) take(reading_deadlines_.begin()->first);
  if (!flushing_.empty()) take(flushing_.front().first);
  if (auto o = outbound_.next_deadline()) take(*o);
  return t;
}

// ---- Helpers ------------------------------------------------------------------

AppContext::Exchange* AppContext::find(const StreamKey& key) {
  auto it = exchanges_.find(key);
  return it == exchanges_.end() ? nullptr : it->second.get();
}

QuicConnection* AppContext::connection_of(const StreamKey& key) {
  return ep_->connection(key.addr, key.serial);
}

PeerContext AppContext::peer_of(const Exchange& ex) const {
  PeerContext p;
  p.addr = ex.key.addr;
  p.domain = ex.domain;
  p.state = ex.state;
  if (wakeups_ && ex.token != 0) p.wake = Waker{wakeups_, ex.token};
  return p;
}

bool AppContext::response_done(const Exchange& ex) const { return ex.resp != Exchange::Resp::None; }

void AppContext::release_reading(Exchange& ex) {
  if (ex.read == Exchange::Read::Body) --body_readers_;
  ex.read = Exchange::Read::Done;
  auto c = conns_.find(ConnKey{ex.key.addr, ex.key.serial});
  if (c != conns_.end()) {
    ConnState& cs = *c->second;
    cs.held -= std::min(cs.held, ex.held);
    if (ex.reading) {
      cs.reading.erase(ex.key.stream);
      cs.want_read = true;  // room for the others
    }
  }
  ex.held = 0;
  ex.reading = false;
  ex.in = Bytes();
  ex.in_off = 0;
}

void AppContext::maybe_remove(const StreamKey& key) {
  auto it = exchanges_.find(key);
  if (it == exchanges_.end()) return;
  Exchange& ex = *it->second;
  if (ex.reading || ex.future || ex.consumer || ex.queued || ex.listed) return;
  auto c = conns_.find(ConnKey{key.addr, key.serial});
  if (c != conns_.end()) {
    c->second->all.erase(key.stream);
    if (c->second->all.empty()) emptied_.push_back(c->first);
  }
  exchanges_.erase(it);
}

// A connection without exchanges keeps no state here (its next stream
// makes it anew): every step walks the connection states, and a worker may
// hold a hundred thousand quiet sessions. Done after the step's walks.
void AppContext::drop_emptied() {
  for (const ConnKey& ck : emptied_) {
    auto c = conns_.find(ck);
    if (c == conns_.end() || !c->second->all.empty()) continue;
    auto by = conn_by_addr_.find(ck.addr);
    if (by != conn_by_addr_.end() && by->second == ck) conn_by_addr_.erase(by);
    conns_.erase(c);
  }
  emptied_.clear();
}

// ---- Connections and stream intake ----------------------------------------------

void AppContext::check_connections() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    ConnState& cs = *it->second;
    if (ep_->connection_serial(cs.key.addr) == cs.key.serial) {
      ++it;
      continue;
    }
    // The connection is gone: reading and writing end here; async handlers
    // run on to their outcome, which then finds no connection.
    std::vector<int64_t> ids(cs.all.begin(), cs.all.end());
    PollBracket bracket(opts_);
    for (int64_t id : ids) {
      const StreamKey key{cs.key.addr, cs.key.serial, id};
      Exchange* ex = find(key);
      if (!ex) continue;
      if (ex->reading) release_reading(*ex);
      if (ex->consumer) {
        if (!ex->feed_finished) ex->consumer->finish(false);
        end_stream_handler(*ex);
      }
      if (ex->queued) {
        ex->queued = false;
        --queued_writes_;
        writing_.erase(key);
      }
      ex->out = Bytes();
      ex->out_off = 0;
      ex->resp = Exchange::Resp::Complete;
      ex->rx_closed = true;
      maybe_remove(key);
    }
    if (conn_by_addr_.count(cs.key.addr) && conn_by_addr_[cs.key.addr] == cs.key) conn_by_addr_.erase(cs.key.addr);
    it = conns_.erase(it);
  }
}

void AppContext::accept_streams() {
  for (auto& [addr, ids] : ep_->take_opened_streams()) {
    // A draining node takes no new requests; its closing ends them.
    if (ep_->closing()) continue;
    const std::optional<uint64_t> serial = ep_->connection_serial(addr);
    if (!serial) continue;
    const ConnKey ck{addr, *serial};
    auto& slot = conns_[ck];
    if (!slot) {
      slot = std::make_unique<ConnState>();
      slot->key = ck;
      conn_by_addr_[addr] = ck;
    }
    ConnState& cs = *slot;
    for (int64_t id : ids) {
      const StreamKey key{addr, *serial, id};
      if (exchanges_.count(key)) continue;
      auto ex = std::make_unique<Exchange>();
      ex->key = key;
      ex->reading = true;
      ex->read_deadline = now_ + opts_.limits.head_timeout;
      reading_deadlines_.emplace(ex->read_deadline, key);
      exchanges_.emplace(key, std::move(ex));
      cs.reading.insert(id);
      cs.all.insert(id);
    }
    cs.want_read = true;
  }
  for (const SocketAddr& addr : ep_->take_stream_activity()) {
    auto it = conn_by_addr_.find(addr);
    if (it == conn_by_addr_.end()) continue;
    auto c = conns_.find(it->second);
    if (c != conns_.end()) c->second->want_read = true;
  }
}

void AppContext::read_streams() {
  for (auto& [ck, cs_ptr] : conns_) {
    ConnState& cs = *cs_ptr;
    if (!cs.want_read || cs.reading.empty()) continue;
    cs.want_read = false;
    const std::vector<int64_t> ids(cs.reading.begin(), cs.reading.end());
    for (size_t i = 0; i < ids.size(); ++i) {
      // The oldest request may always read, so it cannot be starved by
      // younger ones holding the budget; the others wait for room.
      if (i > 0 && cs.held >= opts_.limits.conn_read_budget) break;
      Exchange* ex = find(StreamKey{ck.addr, ck.serial, ids[i]});
      if (!ex || !ex->reading) continue;
      read_stream(cs, *ex);
      maybe_remove(ex->key);
    }
  }
}

void AppContext::read_stream(ConnState& cs, Exchange& ex) {
  // A stream handler's backlog is read only once it fell below one chunk.
  if (ex.read == Exchange::Read::Feed && ex.in.size() - ex.in_off >= chunk_size_) return;
  QuicConnection* c = connection_of(ex.key);
  if (!c) return;
  QuicConnection::ReadResult r = c->read(ex.key.stream);
  if (!r.data.empty()) {
    ex.in.insert(ex.in.end(), r.data.begin(), r.data.end());
    ex.held += r.data.size();
    cs.held += r.data.size();
  }
  if (r.fin) ex.fin = ex.rx_closed = true;
  if (r.reset) {
    ex.rx_closed = true;
    if (ex.consumer) {
      if (!ex.feed_finished) {
        ex.consumer->finish(false);
        ex.feed_finished = true;
      }
      release_reading(ex);
      return;
    }
    // An unfinished request the peer gave up: nothing to answer.
    release_reading(ex);
    ex.resp = Exchange::Resp::Complete;
    return;
  }
  switch (ex.read) {
    case Exchange::Read::Head:
    case Exchange::Read::Body:
      advance_reading(ex);
      break;
    case Exchange::Read::Feed:
      feed_consumer(ex);
      break;
    case Exchange::Read::Done:
      break;
  }
}

void AppContext::advance_reading(Exchange& ex) {
  const uint64_t cap = opts_.limits.max_request_size;
  if (ex.read == Exchange::Read::Head) {
    const size_t have = ex.in.size();
    if (!ex.fin && have <= cap && have > kEagerHeadParse && have < ex.head_tried + ex.head_tried / 2) return;
    auto head = deserialize_request_head(ex.in);
    if (!head) {
      // Not enough bytes yet, unless the stream has ended or the partial
      // head alone passes the cap.
      if (head.error().kind == WireError::Kind::Truncated && !ex.fin && have <= cap) {
        ex.head_tried = have;
        return;
      }
      refuse(ex, RefuseCode::Refused);
      return;
    }
    ex.head_len = head->head_len;
    ex.payload_mode = head->payload_mode;
    ex.payload_len = head->payload_len;
    on_head(ex, std::move(head->request));
    return;
  }
  if (ex.read != Exchange::Read::Body) return;
  // Mode 1 runs to the stream's end; the others have a known length.
  const uint64_t have = ex.in.size();
  const uint64_t want = ex.payload_mode == 1 ? 0 : ex.head_len + ex.payload_len;
  if (ex.payload_mode == 1) {
    if (have > cap) return refuse(ex, RefuseCode::Refused);
    if (!ex.fin) return;
  } else if (have < want) {
    if (ex.fin) refuse(ex, RefuseCode::Refused);  // ended short of its declared length
    return;
  }
  start_async(ex);
}

void AppContext::on_head(Exchange& ex, QzRequest request) {
  std::optional<std::string> domain = ep_->peer_domain(ex.key.addr);
  if (!domain) return refuse(ex, RefuseCode::Refused);
  ex.domain = std::move(*domain);
  stamp_client(request.cookies, ex.domain, client_type_of(ex.key.addr, ex.domain, request.cookies));
  PreDispatchResult pre = router_.pre_dispatch(request);
  if (auto* r = std::get_if<Respond>(&pre)) {
    send_response(ex, r->response);
    return;
  }
  if (auto* s = std::get_if<StreamRoute>(&pre)) {
    start_stream_route(ex, std::move(*s));
    return;
  }
  // Async route: the body is read whole first, and must fit the cap.
  const uint64_t cap = opts_.limits.max_request_size;
  if (ex.payload_mode == 2 && (ex.payload_len > cap || ex.head_len + ex.payload_len > cap))
    return refuse(ex, RefuseCode::Refused);
  if (ex.payload_mode == 0 && ex.head_len > cap) return refuse(ex, RefuseCode::Refused);
  ex.read = Exchange::Read::Body;
  ++body_readers_;
  // A complete head may upload its body at any pace within the handler
  // deadline.
  ex.read_deadline = now_ + opts_.limits.handler_timeout;
  reading_deadlines_.emplace(ex.read_deadline, ex.key);
  advance_reading(ex);
}

void AppContext::start_async(Exchange& ex) {
  const uint64_t total = ex.payload_mode == 1 ? ex.in.size() : ex.head_len + ex.payload_len;
  if (total > opts_.limits.max_request_size) return refuse(ex, RefuseCode::Refused);
  auto decoded = deserialize_request(ByteView(ex.in.data(), total));
  if (!decoded) return refuse(ex, RefuseCode::Refused);
  QzRequest request = std::move(*decoded);
  stamp_client(request.cookies, ex.domain, client_type_of(ex.key.addr, ex.domain, request.cookies));
  release_reading(ex);

  // Caps first: no handler starts beyond them.
  size_t& per_peer = async_per_peer_[ex.key.addr];
  if (per_peer >= opts_.limits.max_async_per_peer || pending_.size() >= opts_.limits.max_async_per_worker) {
    if (per_peer == 0) async_per_peer_.erase(ex.key.addr);
    return internal_error(ex, "async-fn handler cap exceeded");
  }
  ex.token = ++next_token_;
  DispatchResult d = router_.dispatch_async(request, peer_of(ex), {}, 0);
  if (auto* r = std::get_if<Respond>(&d)) {
    if (per_peer == 0) async_per_peer_.erase(ex.key.addr);
    send_response(ex, r->response);
    return;
  }
  Deferred& def = std::get<Deferred>(d);
  ++per_peer;
  pending_.insert(ex.key);
  ex.listed = true;
  active_.push_back(&ex);
  ex.future = std::move(def.future);
  ex.state = std::move(def.state);
  ex.route_index = def.route_index;
  ex.chain = DispatchChain{};
  ex.request = std::move(request);
  ex.deadline = now_ + opts_.limits.handler_timeout;
}

void AppContext::start_stream_route(Exchange& ex, StreamRoute route) {
  if (stream_handlers_.size() >= opts_.limits.max_stream_handlers)
    return internal_error(ex, "stream handler cap exceeded");
  QzRequest& request = route.request;
  stamp_client(request.cookies, ex.domain, client_type_of(ex.key.addr, ex.domain, request.cookies));
  if (std::optional<QzResponse> refusal = router_.stream_route_cors(route.route_index, request)) {
    send_response(ex, *refusal);
    return;
  }
  auto head = serialize_request_head(request);
  if (!head) return internal_error(ex, "stream header serialization failed");
  const PeerContext peer = peer_of(ex);
  std::optional<uint64_t> tag;
  if (ex.payload_mode == 2) tag = ex.payload_len;
  const StreamCall call{*head, route.params, peer, tag};
  auto consumer = router_.call_stream_handler(route.route_index, call);
  if (!consumer) return internal_error(ex, "stream submit failed: " + consumer.error());
  ex.consumer = std::move(*consumer);
  ex.stream_deadline = now_ + opts_.limits.handler_timeout;
  stream_handlers_.insert(ex.key);
  ex.read = Exchange::Read::Feed;
  // What follows the head is payload.
  ex.in_off = std::min(ex.head_len, ex.in.size());
  auto c = conns_.find(ConnKey{ex.key.addr, ex.key.serial});
  const uint64_t head_part = std::min<uint64_t>(ex.held, ex.in_off);
  ex.held -= head_part;
  if (c != conns_.end()) c->second->held -= std::min(c->second->held, head_part);
  feed_consumer(ex);
}

void AppContext::check_reading_deadlines() {
  while (!reading_deadlines_.empty() && reading_deadlines_.begin()->first <= now_) {
    const auto [when, key] = *reading_deadlines_.begin();
    reading_deadlines_.erase(reading_deadlines_.begin());
    Exchange* ex = find(key);
    if (!ex || !ex->reading || ex->read_deadline != when) continue;
    if (ex->read != Exchange::Read::Head && ex->read != Exchange::Read::Body) continue;
    refuse(*ex, RefuseCode::Refused);
    maybe_remove(key);
  }
}

// ---- Async handlers -------------------------------------------------------------

void AppContext::end_pending(Exchange& ex) {
  if (!ex.future) return;
  if (ex.parked) unpark(ex);
  if (ex.state) outbound_.abandon(ex.state.get());
  ex.future.reset();
  ex.state.reset();
  pending_.erase(ex.key);
  auto it = async_per_peer_.find(ex.key.addr);
  if (it != async_per_peer_.end() && --it->second == 0) async_per_peer_.erase(it);
}

void AppContext::handler_timeout(Exchange& ex) {
  const StreamKey key = ex.key;
  if (!ex.responded) internal_error(ex, "async handler timeout");
  end_pending(ex);
  maybe_remove(key);
}

void AppContext::park(Exchange& ex) {
  ex.parked = true;
  parked_.emplace(ex.token, ex.key);
  parked_deadlines_.emplace(ex.deadline, ex.token);
}

void AppContext::unpark(Exchange& ex) {
  ex.parked = false;
  parked_.erase(ex.token);
  parked_deadlines_.erase({ex.deadline, ex.token});
}

void AppContext::wake_parked() {
  if (!wakeups_) return;
  rung_.clear();
  wakeups_->take(rung_);
  for (const uint64_t token : rung_) {
    auto it = parked_.find(token);
    if (it == parked_.end()) continue;  // not parked (any more): polled anyway, or ended
    Exchange* ex = find(it->second);
    if (!ex) {
      parked_.erase(it);
      continue;
    }
    unpark(*ex);
    ex->listed = true;
    active_.push_back(ex);
  }
}

void AppContext::expire_parked() {
  while (!parked_deadlines_.empty() && parked_deadlines_.begin()->first <= now_) {
    const uint64_t token = parked_deadlines_.begin()->second;
    auto it = parked_.find(token);
    Exchange* ex = it == parked_.end() ? nullptr : find(it->second);
    if (!ex) {
      parked_deadlines_.erase(parked_deadlines_.begin());
      if (it != parked_.end()) parked_.erase(it);
      continue;
    }
    unpark(*ex);
    handler_timeout(*ex);
  }
}

void AppContext::poll_pending() {
  // Parked handlers cost nothing here: only the rung ones and the ones past
  // their deadline are looked at. A listed handler with nothing to do costs
  // one needs_poll call.
  wake_parked();
  expire_parked();
  polling_.clear();
  polling_.swap(active_);
  for (Exchange* ex : polling_) {
    if (ex->future && now_ < ex->deadline && !ex->future->needs_poll()) {
      active_.push_back(ex);
      continue;
    }
    ex->listed = false;
    const StreamKey key = ex->key;
    if (!ex->future) {
      maybe_remove(key);
      continue;
    }
    if (now_ >= ex->deadline) {
      handler_timeout(*ex);
      continue;
    }
    DispatchOutcome out = ex->future->poll();
    const bool waiting = out.kind == DispatchOutcome::Kind::Pending;
    // Early answers the poll handed over go first: they win over a
    // Response of the same poll.
    drive_state(*ex);
    if (ex->future) handle_outcome(*ex, std::move(out));
    if (ex->future) {
      if (waiting && wakeups_ && ex->future->waits_for_wake()) {
        park(*ex);
      } else {
        ex->listed = true;
        active_.push_back(ex);
      }
    }
    maybe_remove(key);
  }
}

void AppContext::handle_outcome(Exchange& ex, DispatchOutcome out) {
  using K = DispatchOutcome::Kind;
  if (out.kind == K::Pending) return;
  if (ex.responded) {
    // The early answer finished the stream: whatever comes now ends the
    // entry, and a second Response is reported.
    if (out.kind == K::Response) {
      std::fprintf(stderr,
                   "qz-app: async handler returned a Response after request.respond() already finished stream %lld "
                   "(peer %s); ignoring second response (anti-double-respond)\n",
                   static_cast<long long>(ex.key.stream), ex.key.addr.unmapped().to_string().c_str());
    }
    // A Defer ends it too; one last poll hands the early results over.
    if (out.kind == K::Defer) (void)ex.future->poll();
    end_pending(ex);
    return;
  }
  switch (out.kind) {
    case K::Pending:
      return;
    case K::Response:
      end_pending(ex);
      if (!is_no_response(out.response)) send_response(ex, out.response);
      return;
    case K::Pass:
    case K::Proxy:
      if (ex.deferred) {
        end_pending(ex);
        internal_error(ex, "async handler returned Pass/Proxy after defer");
        return;
      }
      if (out.kind == K::Pass) {
        ex.chain.after_pass(ex.route_index);
        QzRequest same = ex.request;
        redispatch(ex, same);
      } else {
        ex.chain.after_proxy(ex.route_index);
        redispatch(ex, out.request);
      }
      return;
    case K::Defer:
      ex.deferred = true;  // the answer comes through the request object
      return;
  }
}

void AppContext::redispatch(Exchange& ex, const QzRequest& request) {
  ex.state.reset();
  DispatchResult d = router_.dispatch_async(request, peer_of(ex), ex.chain.excluded, ex.chain.depth);
  if (auto* r = std::get_if<Respond>(&d)) {
    end_pending(ex);
    send_response(ex, r->response);
    return;
  }
  Deferred& def = std::get<Deferred>(d);
  ex.future = std::move(def.future);  // the old future is dropped here
  ex.state = std::move(def.state);
  ex.route_index = def.route_index;
  ex.request = request;
}

void AppContext::drive_state(Exchange& ex) {
  ClientReqState& st = *ex.state;
  Waker wake;
  if (wakeups_ && ex.token != 0) wake = Waker{wakeups_, ex.token};
  outbound_.take_commands(ex.state, ex.key.addr, ex.key.serial, wake);
  bool ends = false;
  while (std::optional<EarlyResponse> early = st.pop_early()) {
    if (ex.responded || response_done(ex)) {
      st.store_early_result(early->id, false);
      wake();
      continue;
    }
    const bool written = send_response(ex, early->response);
    st.store_early_result(early->id, written);
    wake();  // the result reaches the handler on its next poll
    if (written) {
      ex.responded = true;
      ends = ex.deferred;
    }
  }
  if (ends) {
    // One last poll hands the results to the handler; its outcome is moot.
    (void)ex.future->poll();
    end_pending(ex);
  }
}

// ---- Stream handlers ------------------------------------------------------------

void AppContext::end_stream_handler(Exchange& ex) {
  if (!ex.consumer) return;
  ex.consumer.reset();
  stream_handlers_.erase(ex.key);
  if (ex.reading) {
    stop_reading(ex, RefuseCode::EarlyAnswer);
    release_reading(ex);
  }
}

void AppContext::feed_consumer(Exchange& ex) {
  if (!ex.consumer || ex.feed_finished) return;
  auto conn = conns_.find(ConnKey{ex.key.addr, ex.key.serial});
  ConnState* cs = conn == conns_.end() ? nullptr : conn->second.get();
  const bool known_len = ex.payload_mode != 1;
  const uint64_t total = ex.payload_mode == 2 ? ex.payload_len : 0;
  for (;;) {
    uint64_t avail = ex.in.size() - ex.in_off;
    if (known_len) avail = std::min<uint64_t>(avail, total - ex.fed);
    if (avail == 0) break;
    const bool last = known_len ? ex.fed + avail == total : ex.fin;
    if (avail < chunk_size_ && !last) break;
    if (ex.consumer->consumer_buffers_full()) break;
    const uint64_t n = std::min(avail, chunk_size_);
    ex.consumer->feed(ByteView(ex.in.data() + ex.in_off, n));
    ex.fed += n;
    ex.in_off += n;
    const uint64_t freed = std::min(ex.held, n);
    ex.held -= freed;
    if (cs) {
      cs->held -= std::min(cs->held, freed);
      cs->want_read = true;
    }
  }
  if (ex.in_off > 0 && ex.in_off >= ex.in.size() / 2) {
    ex.in.erase(ex.in.begin(), ex.in.begin() + static_cast<ptrdiff_t>(ex.in_off));
    ex.in_off = 0;
  }
  const bool all_fed = known_len ? ex.fed == total : (ex.fin && ex.in.size() == ex.in_off);
  if (all_fed) {
    ex.consumer->finish(true);
    ex.feed_finished = true;
    release_reading(ex);
  } else if (ex.fin && known_len) {
    // The stream ended short of the declared length.
    ex.consumer->finish(false);
    ex.feed_finished = true;
    release_reading(ex);
  }
}

void AppContext::poll_stream_handlers() {
  const std::vector<StreamKey> keys(stream_handlers_.begin(), stream_handlers_.end());
  for (const StreamKey& key : keys) {
    Exchange* ex = find(key);
    if (!ex || !ex->consumer) continue;
    if (now_ >= ex->stream_deadline) {
      if (ex->answer_begun) refuse(*ex, RefuseCode::StreamTimeout);
      else internal_error(*ex, "stream handler timeout");
      end_stream_handler(*ex);
      maybe_remove(key);
      continue;
    }
    if (ex->reading && ex->in.size() - ex->in_off < chunk_size_) {
      auto c = conns_.find(ConnKey{key.addr, key.serial});
      if (c != conns_.end()) read_stream(*c->second, *ex);
    }
    feed_consumer(*ex);
    bool failed = false;
    while (ex->out_left() < opts_.limits.stream_send_budget) {
      Bytes chunk;
      const StreamConsumer::Poll p = ex->consumer->poll_chunk(chunk);
      if (p == StreamConsumer::Poll::NotYet) break;
      if (p == StreamConsumer::Poll::Failed) {
        failed = true;
        break;
      }
      if (chunk.empty()) break;
      if (ex->resp == Exchange::Resp::Complete) continue;  // refused meanwhile: nothing more goes out
      ex->answer_begun = true;
      ex->resp = Exchange::Resp::Open;
      if (ex->out_off > 0 && ex->out_off >= ex->out.size() / 2) {
        ex->out.erase(ex->out.begin(), ex->out.begin() + static_cast<ptrdiff_t>(ex->out_off));
        ex->out_off = 0;
      }
      ex->out.insert(ex->out.end(), chunk.begin(), chunk.end());
    }
    if (!failed && ex->answer_begun && ex->resp == Exchange::Resp::Open && !write_out(*ex)) {
      end_stream_handler(*ex);
      maybe_remove(key);
      continue;
    }
    DispatchOutcome out;
    const StreamConsumer::Poll p = failed ? StreamConsumer::Poll::Failed : ex->consumer->poll_outcome(out);
    if (p == StreamConsumer::Poll::NotYet) continue;
    if (p == StreamConsumer::Poll::Failed) {
      if (ex->answer_begun) refuse(*ex, RefuseCode::WriteFailed);
      else internal_error(*ex, "stream handler failed");
    } else if (out.kind != DispatchOutcome::Kind::Response) {
      if (ex->answer_begun) refuse(*ex, RefuseCode::WriteFailed);
      else internal_error(*ex, "stream outcome kind " + std::to_string(kind_number(out.kind)) +
                                   " not allowed on stream route");
    } else if (ex->answer_begun) {
      // The raw bytes are the answer's last piece.
      if (ex->resp == Exchange::Resp::Open) {
        ex->out.insert(ex->out.end(), out.raw.begin(), out.raw.end());
        ex->out_fin = true;
        if (write_out(*ex) && ex->resp == Exchange::Resp::Open) queue_rest(*ex);
      }
    } else if (!is_no_response(out.response)) {
      send_response(*ex, out.response);
    }
    end_stream_handler(*ex);
    maybe_remove(key);
  }
}

// ---- Answers ------------------------------------------------------------------------

void AppContext::internal_error(Exchange& ex, std::string dev_error) {
  send_response(ex, router_.internal_error(std::move(dev_error)));
}

void AppContext::stop_reading(Exchange& ex, RefuseCode code) {
  if (ex.rx_closed) return;
  ex.rx_closed = true;
  if (QuicConnection* c = connection_of(ex.key)) c->stop_sending(ex.key.stream, static_cast<uint64_t>(code));
}

void AppContext::refuse(Exchange& ex, RefuseCode code) {
  if (ex.resp == Exchange::Resp::Complete) return;  // never touch a finished answer
  stats_.refused[static_cast<size_t>(code)]++;
  if (QuicConnection* c = connection_of(ex.key)) c->reset_stream(ex.key.stream, static_cast<uint64_t>(code));
  stop_reading(ex, code);
  if (ex.reading) release_reading(ex);
  ex.resp = Exchange::Resp::Complete;
  ex.out = Bytes();
  ex.out_off = 0;
  if (ex.queued) {
    ex.queued = false;
    --queued_writes_;
    writing_.erase(ex.key);
  }
}

bool AppContext::send_response(Exchange& ex, const QzResponse& response) {
  if (response_done(ex)) return false;  // one answer per stream
  if (ex.reading) {
    // Answered before the whole request arrived.
    stop_reading(ex, RefuseCode::EarlyAnswer);
    release_reading(ex);
  }
  if (!connection_of(ex.key)) {
    ex.resp = Exchange::Resp::Complete;  // nobody to answer
    return false;
  }
  auto bytes = serialize_response(response);
  if (!bytes) {
    refuse(ex, RefuseCode::WriteFailed);
    return false;
  }
  ex.out = std::move(*bytes);
  ex.out_off = 0;
  ex.out_fin = true;
  ex.resp = Exchange::Resp::Open;
  if (!write_out(ex)) return false;
  if (ex.resp == Exchange::Resp::Complete) return true;
  return queue_rest(ex);
}

bool AppContext::queue_rest(Exchange& ex) {
  if (ex.queued) return true;
  if (queued_writes_ >= opts_.limits.max_queued_writes) {
    refuse(ex, RefuseCode::WriteFailed);
    return false;
  }
  ex.queued = true;
  ++queued_writes_;
  ex.write_deadline = now_ + opts_.limits.write_timeout;
  writing_.insert(ex.key);
  return true;
}

bool AppContext::write_out(Exchange& ex) {
  QuicConnection* c = connection_of(ex.key);
  if (!c) {
    ex.out = Bytes();
    ex.out_off = 0;
    ex.resp = Exchange::Resp::Complete;
    return true;
  }
  const uint64_t left = ex.out_left();
  const uint64_t unacked = c->unacked(ex.key.stream);
  const uint64_t room = opts_.limits.stream_send_budget > unacked ? opts_.limits.stream_send_budget - unacked : 0;
  const uint64_t n = std::min(left, room);
  if (n == 0 && left > 0) return true;  // the stream has not taken the earlier part yet
  const bool last = n == left;
  if (!c->write(ex.key.stream, ByteView(ex.out.data() + ex.out_off, n), last && ex.out_fin)) {
    refuse(ex, RefuseCode::WriteFailed);
    return false;
  }
  ex.out_off += n;
  if (!last || !ex.out_fin) return true;
  ex.out = Bytes();
  ex.out_off = 0;
  ex.resp = Exchange::Resp::Complete;
  flushing_.emplace_back(now_ + opts_.limits.write_timeout, ex.key);
  if (!ex.rx_closed) {
    // The request was read whole by its length; take the peer's fin if it
    // is there, else release the receive side.
    QuicConnection::ReadResult r = c->read(ex.key.stream);
    if (!r.fin && !r.reset) c->stop_sending(ex.key.stream, static_cast<uint64_t>(RefuseCode::EarlyAnswer));
    ex.rx_closed = true;
  }
  return true;
}

void AppContext::continue_writes() {
  const std::vector<StreamKey> keys(writing_.begin(), writing_.end());
  for (const StreamKey& key : keys) {
    Exchange* ex = find(key);
    if (!ex) {
      writing_.erase(key);
      continue;
    }
    if (now_ >= ex->write_deadline) {
      refuse(*ex, RefuseCode::WriteFailed);
    } else if (write_out(*ex) && ex->resp == Exchange::Resp::Complete && ex->queued) {
      ex->queued = false;
      --queued_writes_;
      writing_.erase(key);
    }
    maybe_remove(key);
  }
}

void AppContext::check_flushing() {
  while (!flushing_.empty()) {
    const auto& [deadline, key] = flushing_.front();
    QuicConnection* c = ep_->connection(key.addr, key.serial);
    if (c && c->unacked(key.stream) > 0 && now_ < deadline) break;
    flushing_.pop_front();
  }
}

}  // namespace qz
