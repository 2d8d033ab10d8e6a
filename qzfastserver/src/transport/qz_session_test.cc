// Transport connections with the null crypto session, driven in memory on a
// simulated clock: a client and a server connection joined by the simulated
// link (loss, delay, reordering and duplication from a fixed seed); and a
// hand-made peer that writes raw Initial packets (protection is null, so
// the bytes on the wire are the plain QUIC packet).
#include "qzfastserver/qz_session.h"

#include <gtest/gtest.h>

#include "crypto_test_util.h"

#include <array>
#include <map>
#include <random>

#include "qzfastobjects/coding.h"
#include "sim_link.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using testing::earliest;
using testing::LinkOpts;
using testing::run_virtual;
using testing::SimDatagram;
using testing::SimLink;
using Bytes = std::vector<uint8_t>;

// Fixed endpoints for every connection here; step hands a datagram to the server only when its
// destination equals kServerAddr, and to the client otherwise.
const SocketAddr kClientAddr = *SocketAddr::parse("[2001:db8::1]:40000");
const SocketAddr kServerAddr = *SocketAddr::parse("[2001:db8::2]:443");
// Start of every simulated clock, a fixed instant well past Instant's zero value; elapsed time is
// later read as a difference from a saved instant.
const Instant kT0 = Instant{} + 1000h;

using qz::testing::pattern;

// Reason of the first Lost event in ev, or an empty string when there is none, so a test comparing
// it to a text also fails when no Lost event came.
std::string lost_reason(const std::vector<ConnEvent>& ev) {
  for (const auto& e : ev)
    if (e.kind == ConnEventKind::Lost) return e.reason;
  return {};
}

// Counts the events of kind k; each comparison adds 0 or 1.
int count(const std::vector<ConnEvent>& ev, ConnEventKind k) {
  int n = 0;
  for (const auto& e : ev) n += e.kind == k;
  return n;
}

// ---------------------------------------------------------------------------
// Two real connections on a simulated link.

class Pair {
 public:
  // The client is created here at kT0 from ccfg; scfg is only kept, because the server connection
  // is made by accept when the first datagram reaches kServerAddr inside step.
  explicit Pair(TransportConfig ccfg = {}, TransportConfig scfg = {}, LinkOpts link = {})
      : link(link), scfg_(scfg) {
    client = QuicConnection::connect(kClientAddr, kServerAddr, ccfg, now);
  }

  // Steps the simulation until pred holds or `limit` of simulated time has
  // passed or nothing is left to happen.
  template <class Pred>
  bool run_until(Pred pred, Duration limit = 120s) {
    // Next instant anything can happen: the earliest pending arrival on the link or connection
    // timer, with the server's timer included only once the server exists.
    auto next_event = [&] {
      std::optional<Instant> t = earliest(link.next_arrival(), client->expiry());
      return server ? earliest(t, server->expiry()) : t;
    };
    // Returns what run_virtual returns, which the tests read as whether pred came to hold; a
    // predicate that never holds, as in the quiet runs, yields false once the limit passes or no
    // event is left.
    return run_virtual(now, [&] { step(); }, next_event, pred, limit);
  }

  bool handshake() {
    // Also waits for the server to exist, because server stays null until a datagram reaches it;
    // 30s of simulated time bounds the wait.
    return run_until([&] { return server && client->is_connected() && server->is_connected(); }, 30s);
  }

  void step() {
    // Timers come first, so any that fall due at now fire before this step's arrivals are handled
    // and before anything is sent.
    for (QuicConnection* c : {client.get(), server.get()})
      if (c && c->expiry() && *c->expiry() <= now) c->handle_expiry(now);
    for (SimDatagram& d : link.take_arrived(now)) {
      if (d.to == kServerAddr) {
        // accept can return nullptr (see AcceptRejectsWhatIsNoClientInitial); server then stays
        // null, and the next datagram to kServerAddr is offered to accept again.
        if (!server) {
          server = QuicConnection::accept(kServerAddr, kClientAddr, d.bytes, scfg_, now);
          // on_accept runs before the new server's first flush below, so whatever it does, such as
          // the close in CloseDuringTheHandshake, comes before any packet of its own.
          if (server && on_accept) on_accept(*server);
        } else {
          server->recv(d.bytes, now);
        }
      } else {
        client->recv(d.bytes, now);
      }
    }
    // Each side sends after taking in this step's arrivals, so answers go out in the same step and
    // carry the same now.
    flush(*client, kClientAddr, kServerAddr);
    if (server) flush(*server, kServerAddr, kClientAddr);
    // Events are moved into cev and sev every step, so the counts the tests check cover the whole
    // run.
    for (auto& e : client->take_events()) cev.push_back(std::move(e));
    if (server)
      for (auto& e : server->take_events()) sev.push_back(std::move(e));
  }

  // Carries datagrams between the two addresses; tests also set its tap and blackhole and read
  // max_size, the largest datagram it carried.
  SimLink link;
  std::unique_ptr<QuicConnection> client, server;
  std::vector<ConnEvent> cev, sev;
  Instant now = kT0;
  // Called once with the server connection just made by accept, before that connection sends
  // anything.
  std::function<void(QuicConnection&)> on_accept;
  // Both ends write their packets in place, into slots with room around
  // them.
  bool in_place = false;

 private:
  void flush(QuicConnection& c, const SocketAddr& from, const SocketAddr& to) {
    // Each round sends one batch; a round reporting that the connection ran dry ends the flush,
    // and 1000 batches without that fail the test.
    for (int round = 0; round < 1000; ++round) {
      if (in_place ? flush_in_place(c, from, to) : flush_copies(c, from, to)) return;
    }
    ADD_FAILURE() << "send never ran dry";
  }

  bool flush_copies(QuicConnection& c, const SocketAddr& from, const SocketAddr& to) {
    std::vector<Bytes> out;
    // At most 64 packets per call; an empty result is the only sign that nothing is left to send.
    c.send(now, out, 64);
    if (out.empty()) return true;
    EXPECT_LE(out.size(), 64u);
    // Every packet of the batch enters the link with the same send time, now.
    for (auto& p : out) link.send(from, to, std::move(p), now);
    return false;
  }

  // Slots of 7 + packet + 5 bytes; 40 slots, in an area one byte short of
  // the 41st so that the area's end limits the count too. Nothing is
  // written past the area (guard bytes after it).
  bool flush_in_place(QuicConnection& c, const SocketAddr& from, const SocketAddr& to) {
    // With kMaxQuicPacket at 1200, a slot is 1212 bytes and the area 41 * 1212 - 1 = 49691, which
    // holds 40 whole slots but not a 41st; lens has 48 entries, so the area, not lens, keeps the
    // expected count at 40.
    constexpr size_t kHead = 7, kTail = 5, kSlot = kHead + kMaxQuicPacket + kTail, kArea = 41 * kSlot - 1;
    constexpr uint8_t kGuard = 0xC5;
    // The 64 guard bytes past kArea are never part of the span given to send; any change to them
    // shows a write outside the span.
    Bytes buf(kArea + 64, kGuard);
    std::array<size_t, 48> lens;
    // The copy below expects each packet kHead bytes into its slot and the next slot to start
    // kTail bytes after the packet, so offsets follow the reported lengths.
    const size_t n = c.send(now, std::span(buf).first(kArea), kHead, kTail, lens);
    EXPECT_LE(n, 40u);
    for (size_t i = kArea; i < buf.size(); ++i) EXPECT_EQ(buf[i], kGuard) << "written past the area";
    size_t off = 0;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_GT(lens[i], 0u);
      EXPECT_LE(lens[i], kMaxQuicPacket);
      // Copies only the packet bytes out of the slot, leaving the head and tail room behind.
      link.send(from, to, Bytes(buf.begin() + off + kHead, buf.begin() + off + kHead + lens[i]), now);
      off += kHead + lens[i] + kTail;
    }
    // A full batch of 40 may have left more to send, so flush asks again; fewer than 40 counts as
    // the connection running dry.
    return n < 40;
  }

  // Server configuration kept for the accept made in step.
  TransportConfig scfg_;
};

TEST(QuicSession, HandshakeCompletesOnBothSides) {
  Pair p;
  // Default configs on a loss-free link, with 30s of simulated time allowed.
  ASSERT_TRUE(p.handshake());
  // Exactly one event per side, the Connected event, and nothing else such as a Lost.
  EXPECT_EQ(p.cev.size(), 1u);
  EXPECT_EQ(p.sev.size(), 1u);
  EXPECT_EQ(count(p.cev, ConnEventKind::Connected), 1);
  EXPECT_EQ(count(p.sev, ConnEventKind::Connected), 1);
  EXPECT_FALSE(p.client->is_closing());
  // No datagram sent during the handshake, padded Initials included, exceeds kMaxQuicPacket.
  EXPECT_LE(p.link.max_size, kMaxQuicPacket);
  // The handshake settles: no further events, and no traffic forever.
  ASSERT_TRUE(p.run_until([&] { return false; }, 5s) == false);
  EXPECT_EQ(p.cev.size(), 1u);
  EXPECT_EQ(p.sev.size(), 1u);
}

TEST(QuicSession, AcceptRejectsWhatIsNoClientInitial) {
  auto c = QuicConnection::connect(kClientAddr, kServerAddr, {}, kT0);
  std::vector<Bytes> out;
  // The client's first flight, collected with the default count, is a single packet.
  c->send(kT0, out);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), kMaxQuicPacket);  // Initials are padded
  // 1199 bytes, one short of the full Initial, must be turned away, as must 1200 bytes starting
  // 0x40 (long-header bit 0x80 clear) and an empty datagram; the untouched Initial is accepted.
  Bytes shortened(out[0].begin(), out[0].begin() + 1199);
  EXPECT_EQ(QuicConnection::accept(kServerAddr, kClientAddr, shortened, {}, kT0), nullptr);
  EXPECT_EQ(QuicConnection::accept(kServerAddr, kClientAddr, Bytes(1200, 0x40), {}, kT0), nullptr);
  EXPECT_EQ(QuicConnection::accept(kServerAddr, kClientAddr, Bytes{}, {}, kT0), nullptr);
  EXPECT_NE(QuicConnection::accept(kServerAddr, kClientAddr, out[0], {}, kT0), nullptr);
}

// ---------------------------------------------------------------------------
// A hand-made peer: raw long-header packets with null protection, carrying
// null-handshake messages written from their format.

Bytes msg(uint8_t type, const Bytes& payload) {
  // A type byte, a two-byte big-endian payload length, then the payload; for example msg(2, {}) is
  // the three bytes 02 00 00.
  Bytes m(3 + payload.size());
  m[0] = type;
  m[1] = static_cast<uint8_t>(payload.size() >> 8);
  m[2] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), m.begin() + 3);
  return m;
}

// Appends v as a QUIC variable-length integer; a failed encode fails the test.
void put_varint(Bytes& b, uint64_t v) { ASSERT_TRUE(quic_varint_encode(v, b)); }

// The QUIC integer at pos; a cut one fails the test and ends the parse.
uint64_t get_varint(const Bytes& b, size_t& pos) {
  // min keeps subspan from being asked for a start past the end when pos has run beyond the
  // buffer.
  auto r = quic_varint_decode(std::span(b).subspan(std::min(pos, b.size())));
  if (!r) {
    ADD_FAILURE() << "cut integer at " << pos;
    // Moving pos to the end makes every caller's loop over the buffer stop.
    pos = b.size();
    return 0;
  }
  pos += r->used;
  return r->value;
}

// CRYPTO frame (type 0x06): offset and length as QUIC integers, then the data.
Bytes crypto_frame(uint64_t offset, std::span<const uint8_t> data) {
  Bytes f{0x06};
  put_varint(f, offset);
  put_varint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

enum class Space : uint8_t { Initial = 0, Handshake = 2 };

// One long-header packet; Initials are padded to a full 1200-byte datagram.
Bytes long_packet(Space space, const Bytes& dcid, const Bytes& scid, uint32_t pn, Bytes frames) {
  // 0xc3 sets the long-header and fixed bits and a four-byte packet number (low bits 3); the space
  // goes into the type bits, and the next four bytes are version 1.
  Bytes p{static_cast<uint8_t>(0xc3 | (static_cast<uint8_t>(space) << 4)), 0, 0, 0, 1};
  p.push_back(static_cast<uint8_t>(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(static_cast<uint8_t>(scid.size()));
  p.insert(p.end(), scid.begin(), scid.end());
  // Only Initial packets carry a token length; zero means no token follows.
  if (space == Space::Initial) p.push_back(0);  // no token
  // Everything before the frames: the bytes so far, the two-byte Length field and the four-byte
  // packet number.
  size_t header = p.size() + 2 + 4;
  // Example, an Initial with two 8-byte ids: the bytes so far are 24, header is 30, frames are
  // padded to 1170 and Length says 1174; 24 + 2 + 4 + 1170 = 1200. Handshake packets get at least
  // 32 bytes of frames.
  size_t target = space == Space::Initial ? kMaxQuicPacket : std::max<size_t>(header + frames.size(), header + 32);
  // The added zero bytes are PADDING frames, which parse_datagram skips one at a time.
  frames.resize(target - header, 0);  // PADDING
  // Length counts the packet number and the frames; 0x4000 marks a two-byte QUIC integer, so the
  // value must stay below 16384.
  append_be16(p, static_cast<uint16_t>(0x4000 | (frames.size() + 4)));  // two-byte length
  append_be32(p, pn);
  p.insert(p.end(), frames.begin(), frames.end());
  return p;
}

struct Close {
  // code is the error code; application tells an application close (frame 0x1d) from a transport
  // close (frame 0x1c).
  uint64_t code = 0;
  bool application = false;
  std::string reason;
};

// What a datagram of long-header packets carries.
struct Seen {
  Bytes dcid, scid, token;            // of the first packet
  // Index 0 is Initial, 1 Handshake, 2 any other long-header type; each CRYPTO frame is copied to
  // its offset, so gaps read as zero bytes.
  std::array<Bytes, 3> crypto;        // per space, concatenated in offset order
  std::optional<Close> close;
};

Seen parse_datagram(const Bytes& d) {
  Seen s;
  size_t pos = 0;
  // Walks long-header packets (bit 0x80 set) until the datagram ends or a short-header packet
  // begins; short-header packets are not parsed.
  while (pos < d.size() && (d[pos] & 0x80)) {
    // With null protection the type and packet-number-length bits are readable as written.
    uint8_t type = (d[pos] >> 4) & 3;
    size_t pnlen = (d[pos] & 3) + 1;
    // Skips the first byte and the four-byte version.
    pos += 5;
    // Ids and token are stored only while no source id has been; a packet with an empty source id
    // leaves first true for the next one.
    bool first = s.scid.empty();
    size_t dl = d.at(pos++);
    if (first) s.dcid.assign(d.begin() + pos, d.begin() + pos + dl);
    pos += dl;
    size_t sl = d.at(pos++);
    if (first) s.scid.assign(d.begin() + pos, d.begin() + pos + sl);
    pos += sl;
    // Type 0, Initial, is the only type with a token.
    if (type == 0) {
      size_t tl = get_varint(d, pos);
      if (first) s.token.assign(d.begin() + pos, d.begin() + pos + tl);
      pos += tl;
    }
    // Length covers the packet number and the frames, so end is where the next coalesced packet
    // starts.
    size_t len = get_varint(d, pos);
    size_t end = pos + len;
    pos += pnlen;
    // Initial maps to 0, Handshake (type 2) to 1, anything else to 2.
    size_t space = type == 0 ? 0 : type == 2 ? 1 : 2;
    while (pos < end) {
      uint64_t ft = get_varint(d, pos);
      // PADDING, PING and HANDSHAKE_DONE carry nothing after the type.
      if (ft == 0x00 || ft == 0x01 || ft == 0x1e) continue;
      if (ft == 0x02 || ft == 0x03) {
        // ACK fields skipped in turn: largest acknowledged, delay, range count, first range; then
        // a gap and a length per further range, plus three ECN counts for 0x03. One extra range in
        // an 0x03 frame skips 2 + 3 = 5 more integers.
        get_varint(d, pos);
        get_varint(d, pos);
        uint64_t ranges = get_varint(d, pos);
        get_varint(d, pos);
        for (uint64_t i = 0; i < 2 * ranges + (ft == 0x03 ? 3 : 0); ++i) get_varint(d, pos);
      } else if (ft == 0x06) {
        uint64_t off = get_varint(d, pos), n = get_varint(d, pos);
        Bytes& c = s.crypto[space];
        // Grows the space's buffer to offset + length, so a frame arriving before earlier bytes
        // still lands at its offset.
        if (c.size() < off + n) c.resize(off + n);
        std::copy(d.begin() + pos, d.begin() + pos + n, c.begin() + off);
        pos += n;
      } else if (ft == 0x1c || ft == 0x1d) {
        Close c;
        c.application = ft == 0x1d;
        c.code = get_varint(d, pos);
        // A transport close also names the frame type that caused it; that field is read and
        // dropped.
        if (ft == 0x1c) get_varint(d, pos);
        size_t n = get_varint(d, pos);
        c.reason.assign(d.begin() + pos, d.begin() + pos + n);
        pos += n;
        // A later close frame in the datagram replaces an earlier one.
        s.close = c;
      } else {
        // Any other frame has no known length here, so the datagram's parse stops at it.
        ADD_FAILURE() << "unexpected frame " << ft;
        return s;
      }
    }
    // Jumps to the end that Length gave, whatever the frame loop consumed.
    pos = end;
  }
  return s;
}

// Merges the parses of the datagrams in their order.
Seen parse_all(const std::vector<Bytes>& ds) {
  Seen all;
  for (const auto& d : ds) {
    Seen s = parse_datagram(d);
    // Ids and token come from the first datagram whose parse stored a source id.
    if (all.scid.empty()) {
      all.dcid = s.dcid;
      all.scid = s.scid;
      all.token = s.token;
    }
    for (size_t i = 0; i < 3; ++i)
      if (s.crypto[i].size() > all.crypto[i].size()) all.crypto[i] = s.crypto[i];
    // The last close seen wins.
    if (s.close) all.close = s.close;
  }
  return all;
}

// Ids of the hand-made client: kFakeDcid as the destination of its Initials, kFakeScid as its own
// source id.
const Bytes kFakeDcid{0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8};
const Bytes kFakeScid{0x5c, 0x5c, 0x5c, 0x5c, 0x01, 0x02, 0x03, 0x04};

// Transport parameter: id and value length as QUIC integers, then the value bytes.
Bytes tp(uint64_t id, const Bytes& value) {
  Bytes b;
  put_varint(b, id);
  put_varint(b, value.size());
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// Concatenation of byte vectors, used to build parameter lists and raw packets.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The least a client must send: its initial_source_connection_id.
const Bytes kMinimalClientParams = tp(0x0f, kFakeScid);

// Each case puts its crypto bytes into one client Initial at offset 0, hands it to accept and
// reads the server's first sending.
TEST(QuicSession, ServerAnswersTheClientMessagesOrClosesWithTheRightError) {
  struct Case {
    const char* name;
    Bytes crypto;
    uint64_t code;  // 0: the server answers with its parameters
    const char* reason;
  };
  const Bytes ok = kMinimalClientParams;
  // Worked values: {0x44, 0xaf} is a two-byte integer of 1199; {0x80, 0, 0x40, 0} a four-byte
  // 16384; {0xd0, 0, 0, 0, 0, 0, 0, 1} an eight-byte 2^60 + 1; {0x01, 0x05, 0x01} announces
  // parameter 1 with five value bytes where one follows; ok + ok repeats the source id.
  const Case cases[] = {
      {"minimal", msg(1, ok), 0, ""},
      {"unknown parameter ignored", msg(1, ok + tp(0x1b, {1, 2, 3})), 0, ""},
      {"done before parameters", msg(2, {}) + msg(1, ok), 0, ""},
      {"type 3", msg(3, {}), 0x0a, "unknown null-hs message"},
      {"type 0 after parameters", msg(1, ok) + msg(0, {9}), 0x0a, "unknown null-hs message"},
      {"empty parameters", msg(1, {}), 0x08, "malformed"},
      {"truncated varint", msg(1, ok + Bytes{0x40}), 0x08, "malformed"},
      {"value past the end", msg(1, ok + Bytes{0x01, 0x05, 0x01}), 0x08, "malformed"},
      {"duplicate parameter", msg(1, ok + ok), 0x08, "malformed"},
      {"integer with a trailing byte", msg(1, ok + tp(0x01, {0x05, 0x00})), 0x08, "malformed"},
      {"flag with a value", msg(1, ok + tp(0x0c, {0x01})), 0x08, "malformed"},
      {"ack_delay_exponent 21", msg(1, ok + tp(0x0a, {21})), 0x08, "illegal value"},
      {"max_udp_payload_size 1199", msg(1, ok + tp(0x03, {0x44, 0xaf})), 0x08, "illegal value"},
      {"max_ack_delay 2^14", msg(1, ok + tp(0x0b, {0x80, 0x00, 0x40, 0x00})), 0x08, "illegal value"},
      {"active_connection_id_limit 1", msg(1, ok + tp(0x0e, {1})), 0x08, "illegal value"},
      {"max streams 2^60+1", msg(1, ok + tp(0x08, {0xd0, 0, 0, 0, 0, 0, 0, 1})), 0x08, "illegal value"},
      {"reset token from a client", msg(1, ok + tp(0x02, Bytes(16, 7))), 0x08, "illegal value"},
      {"source id that is not the packet's", msg(1, tp(0x0f, kFakeDcid)), 0x08, "illegal value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Source kFakeScid is also the id that kMinimalClientParams names; the last case names
    // kFakeDcid instead.
    Bytes pkt = long_packet(Space::Initial, kFakeDcid, kFakeScid, 0, crypto_frame(0, c.crypto));
    auto srv = QuicConnection::accept(kServerAddr, kClientAddr, pkt, {}, kT0);
    // Every message is accepted as a connection first; its errors show only in what the server
    // sends afterwards.
    ASSERT_NE(srv, nullptr);
    std::vector<Bytes> out;
    srv->send(kT0, out);
    ASSERT_FALSE(out.empty());
    Seen s = parse_all(out);
    if (c.code == 0) {
      EXPECT_FALSE(s.close);
      ASSERT_GE(s.crypto[0].size(), 3u);
      // The answer is a type-1 message in the Initial space and an empty type-2 message in the
      // Handshake space, with no close.
      EXPECT_EQ(s.crypto[0][0], 1);
      EXPECT_EQ(s.crypto[1], msg(2, {}));
    } else {
      ASSERT_TRUE(s.close);
      EXPECT_FALSE(s.close->application);
      EXPECT_EQ(s.close->code, c.code);
      EXPECT_EQ(s.close->reason, c.reason);
      // A server that closes has sent none of its own handshake data.
      EXPECT_TRUE(s.crypto[0].empty());
      auto ev = srv->take_events();
      // 0x08 reads as TRANSPORT_PARAMETER_ERROR, the other code in the table (0x0a) as
      // PROTOCOL_VIOLATION, followed by the reason text.
      EXPECT_EQ(lost_reason(ev), std::string("protocol error: transport error ") +
                                     (c.code == 8 ? "TRANSPORT_PARAMETER_ERROR: " : "PROTOCOL_VIOLATION: ") +
                                     c.reason);
      EXPECT_TRUE(srv->is_closing());
      // The closing period ends and the connection may be forgotten.
      ASSERT_TRUE(srv->expiry());
      // Handling the timer at exactly its expiry instant ends the closing period.
      srv->handle_expiry(*srv->expiry());
      EXPECT_TRUE(srv->is_finished());
    }
  }
}

// The client's parameters cut anywhere, arriving in order or not: the
// server writes nothing of its own before the whole message is there.
// (ngtcp2 itself drops a first Initial whose CRYPTO data does not start at
// offset 0: the client's retransmission brings it.)
TEST(QuicSession, ServerReassemblesParametersCutAnywhere) {
  // The value {0x80, 0x10, 0, 0} is a four-byte integer, which lengthens the message and so widens
  // the range of cut points.
  const Bytes m = msg(1, kMinimalClientParams + tp(0x04, {0x80, 0x10, 0x00, 0x00}));
  std::span<const uint8_t> all(m);
  // Packet number pn carrying bytes [from, to) of m at CRYPTO offset from.
  auto piece = [&](uint32_t pn, size_t from, size_t to) {
    return long_packet(Space::Initial, kFakeDcid, kFakeScid, pn, crypto_frame(from, all.subspan(from, to - from)));
  };
  for (size_t cut = 1; cut < m.size(); ++cut) {
    for (bool reorder : {false, true}) {
      SCOPED_TRACE(::testing::Message() << cut << (reorder ? " reordered" : ""));
      // A reordered run needs [1, cut) to be non-empty, so cut 1 is run in order only.
      if (reorder && cut < 2) continue;
      // In order: [0, cut) then [cut, end). Reordered: [0, 1), [cut, end),
      // then [1, cut).
      std::vector<Bytes> pkts;
      if (!reorder) {
        pkts = {piece(0, 0, cut), piece(1, cut, m.size())};
      } else {
        // Example with cut 5: the packets carry [0, 1), [5, end) and [1, 5), so the middle of the
        // message arrives last.
        pkts = {piece(0, 0, 1), piece(1, cut, m.size()), piece(2, 1, cut)};
      }
      Instant now = kT0;
      auto srv = QuicConnection::accept(kServerAddr, kClientAddr, pkts[0], {}, now);
      ASSERT_NE(srv, nullptr);
      // Before each further packet, whatever the server sends holds no crypto data in either
      // space.
      for (size_t i = 1; i < pkts.size(); ++i) {
        std::vector<Bytes> out;
        srv->send(now, out);
        Seen before = parse_all(out);
        EXPECT_TRUE(before.crypto[0].empty());
        EXPECT_TRUE(before.crypto[1].empty());
        // The clock moves 1ms per packet, so the packets arrive at distinct times.
        now += 1ms;
        srv->recv(pkts[i], now);
      }
      std::vector<Bytes> out;
      srv->send(now, out);
      Seen after = parse_all(out);
      ASSERT_GE(after.crypto[0].size(), 3u);
      EXPECT_EQ(after.crypto[0][0], 1);
      EXPECT_EQ(after.crypto[1], msg(2, {}));
      EXPECT_FALSE(srv->is_closing());
    }
  }
}

// An announced message longer than the crypto buffer is not collected.
TEST(QuicSession, ServerBoundsAnUnfinishedMessage) {
  // The three-byte header announces a 60000-byte payload that is never completed.
  Bytes huge = msg(1, Bytes(60000, 0));
  std::span<const uint8_t> all(huge);
  Instant now = kT0;
  std::unique_ptr<QuicConnection> srv;
  std::optional<Close> close;
  // Sends 1100-byte pieces at rising offsets and stops at the first close; offsets 0 through 19800
  // make 19 pieces, so the close must come before 20900 bytes have been sent.
  for (size_t off = 0, pn = 0; off < 20000 && !close; off += 1100, ++pn) {
    Bytes pkt = long_packet(Space::Initial, kFakeDcid, kFakeScid, static_cast<uint32_t>(pn),
                            crypto_frame(off, all.subspan(off, 1100)));
    // The first piece creates the server through accept; the rest go to recv.
    if (!srv) {
      srv = QuicConnection::accept(kServerAddr, kClientAddr, pkt, {}, now);
      ASSERT_NE(srv, nullptr);
    } else {
      srv->recv(pkt, now);
    }
    std::vector<Bytes> out;
    srv->send(now, out);
    close = parse_all(out).close;
  }
  ASSERT_TRUE(close);
  // Transport error 0x0d with this reason is the only close that passes.
  EXPECT_EQ(close->code, 0x0du);
  EXPECT_EQ(close->reason, "crypto buffer exceeded");
}

// The client's side of the same checks, against a hand-made server.
TEST(QuicSession, ClientClosesOnBadServerMessages) {
  struct Case {
    const char* name;
    Bytes crypto;
    uint64_t code;
    const char* reason;
  };
  // The last case is a server message holding only the source id parameter, which the client must
  // find malformed though the server accepted the like from a client.
  const Case cases[] = {
      {"type 3", msg(3, {}), 0x0a, "unknown null-hs message"},
      {"truncated", msg(1, Bytes{0x40}), 0x08, "malformed"},
      {"ack_delay_exponent 21", msg(1, tp(0x0a, {21})), 0x08, "illegal value"},
      {"missing server ids", msg(1, tp(0x0f, kFakeScid)), 0x08, "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = QuicConnection::connect(kClientAddr, kServerAddr, {}, kT0);
    std::vector<Bytes> out;
    cli->send(kT0, out);
    // The client's first flight names its source id, which the hand-made server must use as
    // destination.
    Seen hello = parse_all(out);
    // Type 1 marks the client's parameters at the start of its Initial crypto data.
    ASSERT_EQ(hello.crypto[0][0], 1);
    // Hand-made server Initial, 1ms later, with the case's crypto bytes at offset 0.
    cli->recv(long_packet(Space::Initial, hello.scid, kFakeScid, 0, crypto_frame(0, c.crypto)), kT0 + 1ms);
    out.clear();
    cli->send(kT0 + 1ms, out);
    Seen s = parse_all(out);
    ASSERT_TRUE(s.close);
    EXPECT_EQ(s.close->code, c.code);
    EXPECT_EQ(s.close->reason, c.reason);
    // Only containment of the reason is checked, not the full Lost text.
    EXPECT_NE(lost_reason(cli->take_events()).find(c.reason), std::string::npos);
  }
}

// A client written from the message format alone, not from our own client
// code, completes the server's handshake.
TEST(QuicSession, ServerCompletesWithAHandMadeClient) {
  // The same minimal client Initial as in the server cases, built without connect.
  Bytes crypto = msg(1, kMinimalClientParams);
  auto srv = QuicConnection::accept(
      kServerAddr, kClientAddr, long_packet(Space::Initial, kFakeDcid, kFakeScid, 0, crypto_frame(0, crypto)), {},
      kT0);
  ASSERT_NE(srv, nullptr);
  std::vector<Bytes> out;
  srv->send(kT0, out);
  Seen s = parse_all(out);
  // The server's source id from its answer becomes the destination of the Handshake packet.
  ASSERT_FALSE(s.scid.empty());
  Bytes done = msg(2, {});
  // A Handshake packet carrying an empty type-2 message completes the server's handshake.
  srv->recv(long_packet(Space::Handshake, s.scid, kFakeScid, 0, crypto_frame(0, done)), kT0 + 1ms);
  EXPECT_TRUE(srv->is_connected());
  auto ev = srv->take_events();
  // Completion raises exactly one event, Connected.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, ConnEventKind::Connected);
}

// Packets a server may send before any state exists: Retry (its integrity
// tag is 16 zero bytes under the null session) and Version Negotiation.
TEST(QuicSession, ClientFollowsARetryWithAZeroTagOnly) {
  // Arbitrary bytes the client must echo: the token in its next Initial, new_scid as its
  // destination.
  const Bytes token{0x70, 0x6b, 0x6e};
  const Bytes new_scid{9, 8, 7, 6, 5, 4, 3, 2};
  for (bool good_tag : {true, false}) {
    SCOPED_TRACE(good_tag);
    auto cli = QuicConnection::connect(kClientAddr, kServerAddr, {}, kT0);
    std::vector<Bytes> out;
    cli->send(kT0, out);
    Seen hello = parse_all(out);
    // 0xf0 is a long header of type Retry with version 1; the client's source id is the
    // destination and new_scid the source, then token and 16-byte tag follow with no length
    // fields.
    Bytes retry{0xf0, 0, 0, 0, 1, static_cast<uint8_t>(hello.scid.size())};
    retry = retry + hello.scid + Bytes{static_cast<uint8_t>(new_scid.size())} + new_scid + token + Bytes(16, 0);
    // Changes the last tag byte, so the tag is no longer all zero.
    if (!good_tag) retry.back() = 1;
    cli->recv(retry, kT0 + 1ms);
    out.clear();
    cli->send(kT0 + 1ms, out);
    Seen again = parse_all(out);
    if (good_tag) {
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(again.dcid, new_scid);
      EXPECT_EQ(again.token, token);
      // The repeated Initial carries the same crypto bytes as the first.
      EXPECT_EQ(again.crypto[0], hello.crypto[0]);
    } else {
      EXPECT_TRUE(out.empty());  // ignored; the Initial is resent on its timer
    }
    // Neither the followed nor the ignored Retry starts a close.
    EXPECT_FALSE(cli->is_closing());
  }
}

TEST(QuicSession, ClientGivesUpOnVersionNegotiation) {
  auto cli = QuicConnection::connect(kClientAddr, kServerAddr, {}, kT0);
  std::vector<Bytes> out;
  cli->send(kT0, out);
  Seen hello = parse_all(out);
  // Version 0 after the 0x80 first byte marks Version Negotiation; the client's ids come swapped,
  // then one listed version.
  Bytes vn{0x80, 0, 0, 0, 0, static_cast<uint8_t>(hello.scid.size())};
  vn = vn + hello.scid + Bytes{static_cast<uint8_t>(hello.dcid.size())} + hello.dcid + Bytes{0x1a, 0x2a, 0x3a, 0x4a};
  cli->recv(vn, kT0 + 1ms);
  // The client is finished at once, with no closing period left.
  EXPECT_TRUE(cli->is_finished());
  EXPECT_EQ(lost_reason(cli->take_events()), "version negotiation");
}

// The server's advertised stateless-reset token is the keyless function of
// its connection ID; a reset carrying it ends the client's connection.
TEST(QuicSession, StatelessResetWithTheKeylessToken) {
  Pair p;
  Bytes server_cid;
  // Records the source id of the first datagram the server puts on the link, the id the reset
  // token is derived from.
  p.link.tap = [&](const SocketAddr& from, const SocketAddr&, const Bytes& pkt) {
    if (from == kServerAddr && server_cid.empty()) server_cid = parse_datagram(pkt).scid;
  };
  ASSERT_TRUE(p.handshake());
  // Only the first 16 of the 32 output bytes are used as the token.
  std::array<uint8_t, 32> f;
  keyless_reset_function(server_cid, f);
  // 0x41 starts a short-header packet; 30 bytes of pattern follow, and the token fills the last 16
  // bytes, 47 in all.
  Bytes reset = Bytes{0x41} + pattern(30, 5) + Bytes(f.begin(), f.begin() + 16);
  // Delivered straight to the client, outside the link, at the current simulated time.
  p.client->recv(reset, p.now);
  EXPECT_EQ(lost_reason(p.client->take_events()), "stateless reset");
  EXPECT_TRUE(p.client->is_closing());
  ASSERT_TRUE(p.client->expiry());
  // The reset leaves the client closing until its timer runs out, then finished.
  p.client->handle_expiry(*p.client->expiry());
  EXPECT_TRUE(p.client->is_finished());
}

// ---------------------------------------------------------------------------
// Streams.

struct Transfer {
  // Stream id, the bytes written, the bytes read so far, and whether the read reached the end.
  int64_t id;
  Bytes sent;
  Bytes got;
  bool fin = false;
};

// In place: packets written into slots of the caller's area, and streams
// read into one reused result.
TEST(QuicSession, StreamsCarryMegabytesBothWaysThroughABadLink) {
  struct Case {
    double loss, dup;
    Duration jitter;
    uint64_t seed;
    bool in_place;
  };
  // Loss and duplication rates, jitter, seed and the in-place choice per case; the first two are a
  // clean link in each mode.
  const Case cases[] = {{0, 0, 0ms, 1, false},       {0, 0, 0ms, 1, true},          {0.05, 0.02, 3ms, 7, true},
                        {0.12, 0.05, 5ms, 99, false}, {0.3, 0.1, 2ms, 5, false},      {0.3, 0.1, 2ms, 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    SCOPED_TRACE(c.in_place ? "in place" : "copies");
    // Both configs stay default; the link takes this case's loss, duplication, jitter and seed.
    Pair p({}, {}, {c.loss, c.dup, 10ms, c.jitter, c.seed});
    p.in_place = c.in_place;
    QuicConnection::ReadResult reused;
    // In place, every read fills the same result and a copy is returned, so callers see no
    // difference between the modes.
    auto read = [&](QuicConnection& conn, int64_t id) {
      if (!c.in_place) return conn.read(id);
      conn.read(id, reused);
      return reused;
    };
    ASSERT_TRUE(p.handshake());
    // Two client streams (one large), each answered by the server with a
    // large body on the same stream.
    std::vector<Transfer> up, down;
    // 3u << 20 is 3145728 bytes; each body takes its size as pattern's second argument, so the two
    // bodies differ.
    for (size_t n : {3u << 20, 100000u}) {
      auto id = p.client->open_bidi();
      ASSERT_TRUE(id);
      up.push_back({*id, pattern(n, static_cast<uint32_t>(n)), {}, false});
      // Each stream is written whole and finished in one call.
      ASSERT_TRUE(p.client->write(*id, up.back().sent, true));
    }
    std::map<int64_t, Transfer> at_server;
    // Runs after each step: picks up new streams at the server, drains them, and once a request is
    // complete answers it on the same stream with 2 MiB (2097152 bytes), finished.
    auto pump = [&] {
      for (int64_t id : p.server->take_new_peer_streams()) at_server[id].id = id;
      for (auto& [id, t] : at_server) {
        // A finished stream is not read again.
        if (t.fin) continue;
        auto r = read(*p.server, id);
        EXPECT_FALSE(r.reset);
        t.got.insert(t.got.end(), r.data.begin(), r.data.end());
        if (r.fin) {
          t.fin = true;
          down.push_back({id, pattern(2u << 20, static_cast<uint32_t>(id)), {}, false});
          EXPECT_TRUE(p.server->write(id, down.back().sent, true));
        }
      }
      for (auto& t : down) {
        if (t.fin) continue;
        auto r = read(*p.client, t.id);
        t.got.insert(t.got.end(), r.data.begin(), r.data.end());
        t.fin = r.fin;
      }
      // Done once both answers exist and both have reached their end at the client.
      return down.size() == 2 && down[0].fin && down[1].fin;
    };
    // 600s of simulated time allows for the heaviest loss cases.
    bool done = p.run_until(pump, 600s);
    ASSERT_TRUE(done);
    ASSERT_EQ(at_server.size(), 2u);
    for (const auto& t : up) EXPECT_EQ(at_server[t.id].got, t.sent);
    for (const auto& t : down) EXPECT_EQ(t.got, t.sent);
    EXPECT_LE(p.link.max_size, kMaxQuicPacket);
    // Everything is acknowledged in the end and no stream is kept.
    p.run_until([] { return false; }, 5s);
    // After a quiet 5s run the server has no answer byte waiting for acknowledgement.
    for (const auto& t : down) EXPECT_EQ(p.server->unacked(t.id), 0u);
    // With both directions finished and acknowledged, neither side keeps the stream, so a read
    // reports gone.
    EXPECT_TRUE(p.client->read(up[0].id).gone);
    EXPECT_TRUE(p.server->read(up[0].id).gone);
    // Loss on the link never ended the connection.
    EXPECT_EQ(count(p.cev, ConnEventKind::Lost), 0);
  }
}

TEST(QuicSession, FlowControlStopsTheSenderUntilTheReaderReads) {
  TransportConfig small;
  // Two streams cannot both fill their own windows here: 2 * 16384 = 32768 is more than the 24576
  // of the connection.
  small.stream_receive_window = 16384;
  small.receive_window = 24576;
  Pair p({}, small);
  ASSERT_TRUE(p.handshake());
  auto a = p.client->open_bidi(), b = p.client->open_bidi();
  ASSERT_TRUE(a && b);
  Bytes big = pattern(100000, 3);
  ASSERT_TRUE(p.client->write(*a, big, true));
  ASSERT_TRUE(p.client->write(*b, big, true));
  // Nobody reads: the link goes quiet with exactly the connection window
  // delivered, neither stream beyond its own window.
  p.run_until([] { return false; }, 10s);
  // After 10s with no reader, both streams have reached the server.
  ASSERT_EQ(p.server->take_new_peer_streams().size(), 2u);
  auto ra = p.server->read(*a);
  auto rb = p.server->read(*b);
  EXPECT_LE(ra.data.size(), 16384u);
  EXPECT_LE(rb.data.size(), 16384u);
  // The sum equals the connection window exactly; how it splits between the streams is free.
  EXPECT_EQ(ra.data.size() + rb.data.size(), 24576u);
  // Of the 200000 bytes written, at least 200000 - 24576 = 175424 stay unacknowledged, since
  // nothing past the connection window was delivered.
  EXPECT_GT(p.client->unacked(*a) + p.client->unacked(*b), 2 * big.size() - 24576 - 1);
  // Reading opens the windows again, until everything has arrived.
  Bytes got_a = ra.data, got_b = rb.data;
  bool fin_a = false, fin_b = false;
  // Each step reads whatever both streams hold, which lets the server raise its windows; the
  // default 120s limit applies.
  ASSERT_TRUE(p.run_until([&] {
    auto x = p.server->read(*a);
    auto y = p.server->read(*b);
    got_a.insert(got_a.end(), x.data.begin(), x.data.end());
    got_b.insert(got_b.end(), y.data.begin(), y.data.end());
    fin_a |= x.fin;
    fin_b |= y.fin;
    return fin_a && fin_b;
  }));
  EXPECT_EQ(got_a, big);
  EXPECT_EQ(got_b, big);
}

// Bytes of a stream that is reset, or that the reader stops, give their
// share of the connection window back: the next stream still gets through.
TEST(QuicSession, AbandonedStreamsReturnTheConnectionWindow) {
  for (bool by_reader : {false, true}) {
    SCOPED_TRACE(by_reader ? "stop_sending" : "reset_stream");
    TransportConfig small;
    // Same windows as above: one stream can hold 16384 of the 24576 connection bytes.
    small.stream_receive_window = 16384;
    small.receive_window = 24576;
    Pair p({}, small);
    ASSERT_TRUE(p.handshake());
    Bytes body = pattern(20000, 4);
    // Four rounds: if an abandoned stream's 16384 bytes stayed counted, the second round's streams
    // would find at most 8192 bytes of connection window left.
    for (int round = 0; round < 4; ++round) {
      auto a = p.client->open_bidi();
      ASSERT_TRUE(a);
      ASSERT_TRUE(p.client->write(*a, body, true));
      // With no reader for 2s, a fills its stream window at the server.
      p.run_until([] { return false; }, 2s);  // a fills its window, unread
      // Exactly one new stream, a, must have reached the server.
      ASSERT_EQ(p.server->take_new_peer_streams(), std::vector<int64_t>{*a});
      if (by_reader) {
        // Stop code 1 from the reader here, reset code 1 from the writer in the other branch.
        p.server->stop_sending(*a, 1);
      } else {
        p.client->reset_stream(*a, 1);
      }
      auto b = p.client->open_bidi();
      ASSERT_TRUE(b);
      ASSERT_TRUE(p.client->write(*b, body, true));
      Bytes got;
      bool seen_b = false;
      // Reads only b; a is never read, so b gets through only if a's share came back.
      ASSERT_TRUE(p.run_until([&] {
        for (int64_t id : p.server->take_new_peer_streams()) seen_b |= id == *b;
        if (!seen_b) return false;
        auto r = p.server->read(*b);
        got.insert(got.end(), r.data.begin(), r.data.end());
        return r.fin;
      }));
      EXPECT_EQ(got, body);
      auto ra = p.server->read(*a);
      // The abandoned stream shows as reset or already forgotten, with no data either way.
      EXPECT_TRUE(ra.reset || ra.gone);
      EXPECT_TRUE(ra.data.empty());
    }
  }
}

TEST(QuicSession, StreamSlotsComeBackAsStreamsClose) {
  TransportConfig two;
  // The server allows the client two bidirectional streams at a time.
  two.max_streams_bidi = 2;
  Pair p({}, two);
  ASSERT_TRUE(p.handshake());
  std::vector<int64_t> open;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto a = p.client->open_bidi(), b = p.client->open_bidi();
    ASSERT_TRUE(a && b);
    // A third stream is refused while both slots are taken.
    EXPECT_FALSE(p.client->open_bidi());
    for (int64_t id : {*a, *b}) ASSERT_TRUE(p.client->write(id, Bytes{1, 2, 3}, true));
    // The server answers each request and finishes; the client reads the
    // answers to their end, and both sides forget the streams.
    std::vector<int64_t> incoming;
    size_t answered = 0;
    ASSERT_TRUE(p.run_until([&] {
      for (int64_t id : p.server->take_new_peer_streams()) incoming.push_back(id);
      // Answered entries are set to -1, so each request is answered once.
      for (int64_t& id : incoming) {
        if (id < 0) continue;
        if (p.server->read(id).fin) {
          EXPECT_TRUE(p.server->write(id, Bytes{9}, true));
          id = -1;
          ++answered;
        }
      }
      bool done = true;
      // The client's streams are gone once their answers were read to the end.
      for (int64_t id : {*a, *b}) done &= p.client->read(id).gone;
      return done && answered == 2;
    }));
    // The server's MAX_STREAMS follows its forgetting the streams.
    p.run_until([] { return false; }, 1s);
  }
}

TEST(QuicSession, ResetAndStopSendingReachThePeer) {
  Pair p;
  ASSERT_TRUE(p.handshake());
  auto a = p.client->open_bidi(), b = p.client->open_bidi();
  ASSERT_TRUE(a && b);
  // Neither stream is finished, so reset and stop_sending act on open streams.
  ASSERT_TRUE(p.client->write(*a, pattern(5000, 1), false));
  ASSERT_TRUE(p.client->write(*b, pattern(5000, 2), false));
  p.run_until([] { return false; }, 2s);
  ASSERT_EQ(p.server->take_new_peer_streams().size(), 2u);
  // The server has read all 5000 bytes of a before the reset.
  EXPECT_EQ(p.server->read(*a).data.size(), 5000u);
  p.client->reset_stream(*a, 5);
  // After reset_stream, writes on a are refused at once.
  EXPECT_FALSE(p.client->write(*a, Bytes{1}, false));
  p.server->stop_sending(*b, 6);
  p.run_until([] { return false; }, 2s);
  auto r = p.server->read(*a);
  // The reset shows at the server as reset, without fin.
  EXPECT_TRUE(r.reset);
  EXPECT_FALSE(r.fin);
  // The client learns of STOP_SENDING by its stream refusing data.
  p.client->write(*b, pattern(5000, 3), false);
  // The write above is not checked; the refusal is checked only after this run.
  p.run_until([] { return false; }, 2s);
  EXPECT_FALSE(p.client->write(*b, Bytes{1}, false));
  // The refused stream leaves nothing waiting for acknowledgement.
  EXPECT_EQ(p.client->unacked(*b), 0u);
  EXPECT_EQ(count(p.cev, ConnEventKind::Lost) + count(p.sev, ConnEventKind::Lost), 0);
}

// ---------------------------------------------------------------------------
// Ends of a connection.

TEST(QuicSession, CloseGivesThePeerCodeAndReason) {
  Pair p;
  ASSERT_TRUE(p.handshake());
  // Data already delivered stays readable after the end.
  auto id = p.server->open_bidi();
  ASSERT_TRUE(id);
  // Three bytes with fin, written just before the close.
  ASSERT_TRUE(p.server->write(*id, Bytes{4, 5, 6}, true));
  // Application close with code 7 at the current time.
  p.server->close(7, "going away", p.now);
  EXPECT_TRUE(p.server->is_closing());
  // A closing connection opens no new stream.
  EXPECT_FALSE(p.server->open_bidi());
  // Runs until the client's latest event is Lost.
  ASSERT_TRUE(p.run_until([&] { return !p.cev.empty() && p.cev.back().kind == ConnEventKind::Lost; }));
  // Lost reasons name who closed (by peer or locally), the kind and code of the error, and the
  // reason text.
  EXPECT_EQ(lost_reason(p.cev), "closed by peer: application error 7: going away");
  EXPECT_EQ(lost_reason(p.sev), "closed locally: application error 7: going away");
  EXPECT_FALSE(p.client->is_connected());
  EXPECT_TRUE(p.client->is_closing());
  // Both ends drain and finish, each reporting Lost exactly once.
  ASSERT_TRUE(p.run_until([&] { return p.client->is_finished() && p.server->is_finished(); }, 30s));
  EXPECT_EQ(count(p.cev, ConnEventKind::Lost), 1);
  EXPECT_EQ(count(p.sev, ConnEventKind::Lost), 1);
  // A finished connection has no timer left.
  EXPECT_FALSE(p.client->expiry());
  p.server->close(8, "again", p.now);
  // Closing a finished connection again raises no event.
  EXPECT_TRUE(p.server->take_events().empty());
}

TEST(QuicSession, CloseWithALongReasonStillFitsAPacket) {
  Pair p;
  ASSERT_TRUE(p.handshake());
  // A 5000-byte reason cannot fit one packet of kMaxQuicPacket bytes.
  p.client->close(1, std::string(5000, 'x'), p.now);
  ASSERT_TRUE(p.run_until([&] { return !p.sev.empty() && p.sev.back().kind == ConnEventKind::Lost; }));
  EXPECT_LE(p.link.max_size, kMaxQuicPacket);
  // Only a prefix is checked, since the reason arrives shortened to fit.
  EXPECT_NE(lost_reason(p.sev).find("closed by peer: application error 1: xxx"), std::string::npos);
}

// Closing at every stage of the handshake, from either side, ends both
// connections (the peer by its close or by idle timeout) without a fault.
TEST(QuicSession, CloseDuringTheHandshake) {
  // Three moments: before the client has sent, after its first step, and inside the server's
  // on_accept.
  enum class Who { ClientBeforeSending, ClientAfterFirstFlight, ServerOnAccept };
  for (Who who : {Who::ClientBeforeSending, Who::ClientAfterFirstFlight, Who::ServerOnAccept}) {
    SCOPED_TRACE(static_cast<int>(who));
    Pair p;
    if (who == Who::ClientBeforeSending) p.client->close(3, "changed my mind", p.now);
    if (who == Who::ServerOnAccept)
      p.on_accept = [&](QuicConnection& s) { s.close(4, "not now", p.now); };
    // One step, so that for ClientAfterFirstFlight the client's first flight is already on the
    // link before its close.
    p.step();
    if (who == Who::ClientAfterFirstFlight) p.client->close(3, "changed my mind", p.now);
    // The server may never exist when the client closes before anything reaches it; 60s covers an
    // idle timeout.
    ASSERT_TRUE(p.run_until([&] { return p.client->is_finished() && (!p.server || p.server->is_finished()); }, 60s));
    EXPECT_EQ(count(p.cev, ConnEventKind::Connected), 0);
    EXPECT_EQ(count(p.cev, ConnEventKind::Lost), 1);
    if (who == Who::ServerOnAccept) {
      // rfind from position 0 checks that the reason starts with the prefix.
      EXPECT_EQ(lost_reason(p.cev).rfind("closed by peer: ", 0), 0u) << lost_reason(p.cev);
    }
    if (who == Who::ClientAfterFirstFlight) {
      EXPECT_EQ(lost_reason(p.sev).rfind("closed by peer: ", 0), 0u) << lost_reason(p.sev);
    }
  }
}

TEST(QuicSession, IdleTimeoutEndsBothSides) {
  Pair p;
  ASSERT_TRUE(p.handshake());
  // From here both sides are left to their idle timers, which must end them 29 to 31 seconds after
  // the link went quiet.
  p.link.blackhole = true;
  Instant quiet = p.now;
  ASSERT_TRUE(p.run_until([&] { return p.client->is_finished() && p.server->is_finished(); }, 120s));
  EXPECT_EQ(lost_reason(p.cev), "idle timeout");
  EXPECT_EQ(lost_reason(p.sev), "idle timeout");
  EXPECT_GE(p.now - quiet, 29s);
  EXPECT_LE(p.now - quiet, 31s);
}

// A client with a keep-alive below the idle timeout holds a quiet session
// for minutes, by PINGs alone (no stream is ever opened); without one, or
// once its PINGs no longer arrive, the idle timeout ends both sides.
TEST(QuicSession, KeepAliveHoldsAQuietSession) {
  // Zero turns keep-alive off; 20s lies below the idle timeout seen in IdleTimeoutEndsBothSides.
  for (Duration keep : {Duration::zero(), Duration(20s)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(keep).count());
    TransportConfig ccfg;
    ccfg.keep_alive = keep;
    Pair p(ccfg);
    ASSERT_TRUE(p.handshake());
    const Instant quiet = p.now;
    if (keep == Duration::zero()) {
      ASSERT_TRUE(p.run_until([&] { return p.client->is_finished() && p.server->is_finished(); }, 300s));
      EXPECT_EQ(lost_reason(p.cev), "idle timeout");
      EXPECT_EQ(lost_reason(p.sev), "idle timeout");
      EXPECT_LE(p.now - quiet, 31s);
      continue;
    }
    // Nothing ends either side: the run stops at its limit, past the last
    // PING before it (eight idle timeouts and more).
    EXPECT_FALSE(p.run_until([&] { return p.client->is_finished() || p.server->is_finished(); }, 300s));
    EXPECT_GE(p.now - quiet, 260s);
    EXPECT_TRUE(p.client->is_connected());
    EXPECT_TRUE(p.server->is_connected());
    EXPECT_EQ(count(p.sev, ConnEventKind::Lost), 0);
    // The session was held with no stream ever opened.
    EXPECT_TRUE(p.server->take_new_peer_streams().empty());
    // Once the PINGs no longer arrive, the server must end by its idle timer within 31s.
    p.link.blackhole = true;
    const Instant cut = p.now;
    ASSERT_TRUE(p.run_until([&] { return p.server->is_finished(); }, 60s));
    EXPECT_EQ(lost_reason(p.sev), "idle timeout");
    EXPECT_LE(p.now - cut, 31s);
  }
}

TEST(QuicSession, ServerThatNeverAnswers) {
  auto c = QuicConnection::connect(kClientAddr, kServerAddr, {}, kT0);
  Instant now = kT0;
  std::vector<Bytes> out;
  // One client alone, with no link: each pass sends (out only grows and is never read), moves the
  // clock to the next timer, never backwards, and handles it; 1000 passes bound the loop.
  for (int i = 0; i < 1000 && !c->is_finished(); ++i) {
    c->send(now, out);
    ASSERT_TRUE(c->expiry());
    now = std::max(now, *c->expiry());
    c->handle_expiry(now);
  }
  EXPECT_TRUE(c->is_finished());
  EXPECT_EQ(lost_reason(c->take_events()), "idle timeout");
  // Resent Initials do not hold the connection past its idle timeout.
  EXPECT_LE(now - kT0, 31s);
}

TEST(QuicSession, ZeroWindowLetsNoStreamDataThrough) {
  TransportConfig shut;
  // A connection window of zero at the server.
  shut.receive_window = 0;
  Pair p({}, shut);
  ASSERT_TRUE(p.handshake());
  auto id = p.client->open_bidi();
  ASSERT_TRUE(id);
  ASSERT_TRUE(p.client->write(*id, Bytes(100, 1), true));
  p.run_until([] { return false; }, 5s);
  // All 100 bytes stay unacknowledged after 5s, and the connection survives.
  EXPECT_EQ(p.client->unacked(*id), 100u);
  EXPECT_EQ(count(p.cev, ConnEventKind::Lost), 0);
}

// ---------------------------------------------------------------------------
// The keyless function.

TEST(KeylessResetFunction, StableAcrossNodesAndInputSensitive) {
  // The same input twice must give the same 32 bytes, and a change in the last input byte must
  // change them.
  std::array<uint8_t, 32> a, b, c;
  keyless_reset_function(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, a);
  keyless_reset_function(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, b);
  keyless_reset_function(Bytes{1, 2, 3, 4, 5, 6, 7, 9}, c);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Pinned output: every node must derive the same tokens.
  std::array<uint8_t, 32> empty;
  keyless_reset_function({}, empty);
  const std::array<uint8_t, 32> kEmpty = {0x5d, 0x2a, 0x92, 0xc1, 0x48, 0x2b, 0xd2, 0x54, 0x8b, 0x8b, 0x57,
                                          0x6d, 0x14, 0x31, 0x73, 0x2e, 0x92, 0x8c, 0xeb, 0x28, 0x6e, 0x77,
                                          0x66, 0xe9, 0x48, 0xff, 0xa5, 0x01, 0x3e, 0x4b, 0x76, 0x33};
  EXPECT_EQ(empty, kEmpty);
}

}  // namespace
}  // namespace qz
