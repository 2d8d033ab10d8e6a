// Inbound request handling of one worker: from a stream a peer opens until
// a QzResponse has been written on it or the stream has been refused.
//
// A request is read until its head decodes (ReadingHead), stamped with the
// server's view of the peer (the "client" cookie), and routed: an async
// route reads the rest (ReadingBody), decodes the whole request, stamps it
// again and starts the handler, then polls it on every step, except while
// the handler is parked (waits_for_wake) until its wake-up rings; a stream
// route starts its handler at once and feeds it the payload in chunks.
// Answers are written through send_response; what the stream does not take
// at once waits as a queued write.
//
// Refusals reset the send side and stop the receive side with a code:
//   0  receive side stopped: the answer came before the whole request
//   1  request refused: no verified peer domain, head or request
//      undecodable, above the size cap, head or body not in time
//   2  the answer could not be serialized or written, or a write queue
//      slot was not available
//   3  a stream handler ran out of time (or failed) after its answer began
//
// Bounds: every cap and deadline is in AppLimits. A connection holds at
// most conn_read_budget bytes of unprocessed request data (plus the open
// request of its oldest stream, which may always read, so it cannot be
// starved): beyond it the streams are not read, so the transport's flow
// control stops the peer. Each exchange is keyed by the connection serial
// as well as the address, so nothing of a closed connection ever reaches a
// later connection from the same address.
//
// An AppContext belongs to its worker thread; it takes no lock. The shared
// objects are each handler's ClientReqState and the wake-ups of parked
// handlers.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qzfastobjects/objects.h"
#include "qzfastserver/qz_app_config.h"
#include "qzfastserver/qz_client_req_state.h"
#include "qzfastserver/qz_endpoint.h"
#include "qzfastserver/qz_outbound.h"
#include "qzfastserver/qz_route_handler.h"
#include "qzfastserver/qz_router.h"

namespace qz {

struct AppLimits {
  uint64_t max_request_size = 16 * 1024 * 1024;  // head plus payload
  Duration handler_timeout = std::chrono::seconds(30);
  Duration head_timeout = std::chrono::seconds(30);  // from the stream's opening
  size_t max_async_per_peer = 64;
  size_t max_async_per_worker = 4096;
  size_t max_stream_handlers = 4096;
  size_t max_queued_writes = 4096;
  Duration write_timeout = std::chrono::seconds(30);  // a queued write, and the wait for its acknowledgement
  // Unprocessed request bytes one connection may hold before its streams
  // are no longer read (the transport's connection window by default).
  uint64_t conn_read_budget = 64 * 1024 * 1024;
  // Unacknowledged answer bytes per stream before the rest waits.
  uint64_t stream_send_budget = 4 * 1024 * 1024;
};

struct AppOptions {
  uint64_t iter_payload_chunk_size = 0;  // 0 counts as 65,536
  AppLimits limits;
  OutboundLimits outbound;
  // Bracket the handler polls (and stream handler calls) of one step, so a
  // bridge can attach to its interpreter once per step. Either may be empty.
  std::function<void()> poll_begin, poll_end;
};

// The worker's application layer; the cluster drives it through WorkerApp.
std::unique_ptr<WorkerApp> make_worker_app(Router router, AppOptions options);

// Stream application error codes of refusals.
enum class RefuseCode : uint64_t { EarlyAnswer = 0, Refused = 1, WriteFailed = 2, StreamTimeout = 3 };

struct AppStats {
  std::array<uint64_t, 4> refused{};  // streams reset, by RefuseCode
};

// The code text that asks for no answer at all.
inline constexpr std::string_view kNoResponseCode = "qz:transport:0";

class AppContext final : public WorkerApp {
 public:
  AppContext(Router router, AppOptions options);
  ~AppContext() override;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // New streams, stream data, handler polls, early answers and outbound
  // commands, deadlines, queued writes: everything due at now.
  void step(Endpoint& endpoint, Instant now) override;
  // Requests in flight: a body being read, handlers running, answers not
  // yet written or not yet acknowledged.
  bool busy() const override;
  // busy() without the parked handlers: they need no step until woken.
  bool polls_pending() const override;
  // Readable while a parked handler's wake-up waits for the next step.
  int wake_fd() const override;
  void set_owner_link(OwnerLink* link) override;
  // The earliest deadline the context waits for, if any.
  std::optional<Instant> next_deadline() const;
  // The outgoing calls' timers: the rest of next_deadline() is looked at
  // within the worker's idle wait anyway.
  std::optional<Instant> next_timer() const override { return outbound_.next_deadline(); }

  // Counters for tests and metrics.
  size_t pending_handlers() const { return pending_.size(); }
  size_t parked_handlers() const { return parked_.size(); }
  size_t stream_handlers() const { return stream_handlers_.size(); }
  size_t queued_writes() const { return queued_writes_; }
  // Connections with exchanges in progress (a quiet one holds no state).
  size_t tracked_connections() const { return conns_.size(); }
  size_t exchanges() const { return exchanges_.size(); }
  const OutboundEngine& outbound() const { return outbound_; }
  const AppStats& stats() const { return stats_; }

  struct Exchange;
  struct ConnState;
  struct StreamKey {
    SocketAddr addr;
    uint64_t serial = 0;  // the endpoint's connection serial
    int64_t stream = 0;
    bool operator==(const StreamKey&) const = default;
  };
  struct StreamKeyHash {
    size_t operator()(const StreamKey& k) const;
  };
  struct ConnKey {
    SocketAddr addr;
    uint64_t serial = 0;
    bool operator==(const ConnKey&) const = default;
  };
  struct ConnKeyHash {
    size_t operator()(const ConnKey& k) const;
  };

 private:
  // Stream intake.
  void check_connections();
  void accept_streams();
  void read_streams();
  void read_stream(ConnState& conn, Exchange& ex);
  void advance_reading(Exchange& ex);
  void on_head(Exchange& ex, QzRequest request);
  void start_async(Exchange& ex);
  void start_stream_route(Exchange& ex, StreamRoute route);
  void check_reading_deadlines();

  // Handlers.
  void poll_pending();
  void wake_parked();
  void expire_parked();
  void park(Exchange& ex);
  void unpark(Exchange& ex);
  void handler_timeout(Exchange& ex);
  PeerContext peer_of(const Exchange& ex) const;
  void handle_outcome(Exchange& ex, DispatchOutcome out);
  void redispatch(Exchange& ex, const QzRequest& request);
  void drive_state(Exchange& ex);
  void end_pending(Exchange& ex);
  void poll_stream_handlers();
  void feed_consumer(Exchange& ex);
  void end_stream_handler(Exchange& ex);

  // Answers. send_response: true when the answer was handed to the stream
  // or queued (written), false when nothing could be written.
  bool send_response(Exchange& ex, const QzResponse& response);
  // Queues what the stream did not take yet; refuses with code 2 when no
  // queue slot is free.
  bool queue_rest(Exchange& ex);
  void internal_error(Exchange& ex, std::string dev_error);
  void refuse(Exchange& ex, RefuseCode code);
  void stop_reading(Exchange& ex, RefuseCode code);
  // Writes the exchange's outgoing bytes as far as the stream takes them;
  // false on a write failure (the stream is then reset with code 2).
  bool write_out(Exchange& ex);
  void continue_writes();
  void check_flushing();

  QuicConnection* connection_of(const StreamKey& key);
  Exchange* find(const StreamKey& key);
  void release_reading(Exchange& ex);
  void maybe_remove(const StreamKey& key);
  bool response_done(const Exchange& ex) const;
  void drop_emptied();

  // Constant after construction.
  Router router_;
  AppOptions opts_;
  uint64_t chunk_size_;

  // The step in progress.
  Endpoint* ep_ = nullptr;
  Instant now_{};

  std::unordered_map<StreamKey, std::unique_ptr<Exchange>, StreamKeyHash> exchanges_;
  std::unordered_map<ConnKey, std::unique_ptr<ConnState>, ConnKeyHash> conns_;
  std::unordered_map<SocketAddr, ConnKey, SocketAddrHash> conn_by_addr_;
  // Connections whose last exchange ended this step (drop_emptied).
  std::vector<ConnKey> emptied_;
  // Exchanges in each phase; each set is bounded by its cap.
  std::unordered_set<StreamKey, StreamKeyHash> pending_;
  // Pending handlers looked at on the next step (an exchange stays alive
  // while listed here); the others are parked, by token and by deadline
  // (each parked handler in both, nothing else).
  std::vector<Exchange*> active_, polling_;
  std::unordered_map<uint64_t, StreamKey> parked_;
  std::set<std::pair<Instant, uint64_t>> parked_deadlines_;
  std::shared_ptr<HandlerWakeups> wakeups_;  // null: handlers are never parked
  std::vector<uint64_t> rung_;
  OutboundEngine outbound_;
  uint64_t next_token_ = 0;
  std::unordered_set<StreamKey, StreamKeyHash> stream_handlers_;
  std::unordered_set<StreamKey, StreamKeyHash> writing_;
  size_t queued_writes_ = 0;
  AppStats stats_;
  size_t body_readers_ = 0;
  std::unordered_map<SocketAddr, size_t, SocketAddrHash> async_per_peer_;
  // Reading deadlines in the order they were set (head: from the opening;
  // body: from the head's completion); stale entries are skipped.
  std::multimap<Instant, StreamKey> reading_deadlines_;
  // Answers handed to the transport, until acknowledged, in write order.
  std::deque<std::pair<Instant, StreamKey>> flushing_;
};

}  // namespace qz
