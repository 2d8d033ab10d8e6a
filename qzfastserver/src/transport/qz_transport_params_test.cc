// The check of a peer's transport parameters, for either role of the peer:
// structure, range limits at their edges, and the parameters only a server
// may send.
#include "qz_transport_params.h"

#include <gtest/gtest.h>

#include <vector>

#include "qzfastobjects/coding.h"

namespace qz {
namespace {

// Encodes v as a QUIC varint; a failed encode marks the test failed without stopping it.
Bytes vi(uint64_t v) {
  Bytes b;
  EXPECT_TRUE(quic_varint_encode(v, b));
  return b;
}

// Takes a by value, so a chain like tp_int(...) + tp_int(...) builds on copies and leaves its
// operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One parameter in wire form. For example, tp_int(0x04, 1) is the three bytes 04 01 01: the id,
// the value length 1, and the varint 1.
Bytes tp(uint64_t id, const Bytes& value) { return vi(id) + vi(value.size()) + value; }
Bytes tp_int(uint64_t id, uint64_t v) { return tp(id, vi(v)); }

// preferred_address with a connection ID of cidlen bytes.
Bytes preferred_address(size_t cidlen) {
  // Zeroed addresses and ports fill bytes 0 to 23 and the ID length sits at byte 24, followed by
  // the ID and token as 0x5a; cidlen 8 gives 49 bytes.
  Bytes v(4 + 2 + 16 + 2, 0);
  v.push_back(static_cast<uint8_t>(cidlen));
  v.resize(v.size() + cidlen + 16, 0x5a);
  return v;
}

// Each encoding is checked once as a client's and once as a server's, with the verdict expected
// for each role.
TEST(TransportParams, CheckByRole) {
  using V = TpVerdict;
  struct Case {
    const char* name;
    Bytes encoded;
    V from_client, from_server;
  };
  // In the structure cases, 0x40 opens a two-byte varint with nothing after it, 0x80 opens a
  // four-byte length with only one byte after it, and a length of 5 is followed by a single byte.
  // Among the preferred_address cases, preferred_address(8) plus one byte is 50 bytes, 24 bytes
  // stop just before the ID length, and a 21-byte ID is one byte past the largest that
  // initial_source_connection_id accepts.
  const Case cases[] = {
      {"empty", {}, V::Ok, V::Ok},
      {"unknown id with a value", tp(0x1b, {1, 2, 3}), V::Ok, V::Ok},
      // Structure.
      {"cut id", Bytes{0x40}, V::Malformed, V::Malformed},
      {"cut length", Bytes{0x01, 0x80, 0x00}, V::Malformed, V::Malformed},
      {"value past the end", Bytes{0x01, 0x05, 0x01}, V::Malformed, V::Malformed},
      {"repeated id", tp_int(0x04, 1) + tp_int(0x04, 1), V::Malformed, V::Malformed},
      {"integer with a trailing byte", tp(0x01, {0x05, 0x00}), V::Malformed, V::Malformed},
      {"integer without a value", tp(0x04, {}), V::Malformed, V::Malformed},
      {"flag with a value", tp(0x0c, {0}), V::Malformed, V::Malformed},
      {"grease_quic_bit with a value", tp(0x2ab2, {0}), V::Malformed, V::Malformed},
      {"flags without values", tp(0x0c, {}) + tp(0x2ab2, {}), V::Ok, V::Ok},
      {"initial_source_connection_id of 21 bytes", tp(0x0f, Bytes(21, 1)), V::Malformed, V::Malformed},
      {"initial_source_connection_id of 20 bytes", tp(0x0f, Bytes(20, 1)), V::Ok, V::Ok},
      {"version_information of 3 bytes", tp(0x11, {0, 0, 0}), V::Malformed, V::Malformed},
      {"version_information of 6 bytes", tp(0x11, Bytes(6, 0)), V::Malformed, V::Malformed},
      {"version_information of 8 bytes", tp(0x11, Bytes(8, 0)), V::Ok, V::Ok},
      // Ranges, each at its edge.
      {"max_udp_payload_size 1199", tp_int(0x03, 1199), V::IllegalValue, V::IllegalValue},
      {"max_udp_payload_size 1200", tp_int(0x03, 1200), V::Ok, V::Ok},
      {"max_udp_payload_size 65527", tp_int(0x03, 65527), V::Ok, V::Ok},
      {"max_udp_payload_size 65528", tp_int(0x03, 65528), V::IllegalValue, V::IllegalValue},
      {"initial_max_streams_bidi 2^60", tp_int(0x08, uint64_t{1} << 60), V::Ok, V::Ok},
      {"initial_max_streams_bidi 2^60+1", tp_int(0x08, (uint64_t{1} << 60) + 1), V::IllegalValue, V::IllegalValue},
      {"initial_max_streams_uni 2^60+1", tp_int(0x09, (uint64_t{1} << 60) + 1), V::IllegalValue, V::IllegalValue},
      {"ack_delay_exponent 20", tp_int(0x0a, 20), V::Ok, V::Ok},
      {"ack_delay_exponent 21", tp_int(0x0a, 21), V::IllegalValue, V::IllegalValue},
      {"max_ack_delay 2^14-1", tp_int(0x0b, 16383), V::Ok, V::Ok},
      {"max_ack_delay 2^14", tp_int(0x0b, 16384), V::IllegalValue, V::IllegalValue},
      {"active_connection_id_limit 2", tp_int(0x0e, 2), V::Ok, V::Ok},
      {"active_connection_id_limit 1", tp_int(0x0e, 1), V::IllegalValue, V::IllegalValue},
      // Server-only parameters.
      {"original_destination_connection_id", tp(0x00, Bytes(8, 1)), V::IllegalValue, V::Ok},
      {"original_destination_connection_id of 21 bytes", tp(0x00, Bytes(21, 1)), V::Malformed, V::Malformed},
      {"retry_source_connection_id", tp(0x10, Bytes(8, 1)), V::IllegalValue, V::Ok},
      {"stateless_reset_token", tp(0x02, Bytes(16, 7)), V::IllegalValue, V::Ok},
      {"stateless_reset_token of 15 bytes", tp(0x02, Bytes(15, 7)), V::Malformed, V::Malformed},
      {"preferred_address", tp(0x0d, preferred_address(8)), V::IllegalValue, V::Ok},
      {"preferred_address with an empty connection ID", tp(0x0d, preferred_address(0)), V::IllegalValue,
       V::IllegalValue},
      {"preferred_address one byte long", tp(0x0d, preferred_address(8) + Bytes{0}), V::Malformed, V::Malformed},
      {"preferred_address cut before the ID length", tp(0x0d, Bytes(24, 0)), V::Malformed, V::Malformed},
      {"preferred_address with a 21-byte ID", tp(0x0d, preferred_address(21)), V::Malformed, V::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // false: the peer is a client.
    EXPECT_EQ(check_transport_params(c.encoded, false), c.from_client);
    EXPECT_EQ(check_transport_params(c.encoded, true), c.from_server);
  }
}

}  // namespace
}  // namespace qz
