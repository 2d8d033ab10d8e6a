// The null handshake's message reader and the check of the peer's
// transport parameters that each parameters message goes through.
//
// Input: flags (1) || cuts (3) || CRYPTO stream bytes.
//   flags bit 0: the peer is the server. Each cut byte c places a cut at
//   c * (stream length + 1) / 256; the stream is fed in the pieces between.
// Checks: any cutting gives the messages and the held bytes of one whole
// feed; the messages re-encode to the consumed bytes; a parameter list a
// client may send is one a server may send; and parameters the check
// passes, once decoded and re-encoded by ngtcp2, pass it again.
#include <algorithm>
#include <array>

#include "fuzz_input.h"
#include "fuzz_util.h"
#include "qz_null_hs.h"
#include "qz_transport_params.h"
#include "qzfastobjects/coding.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Messages = std::vector<qz::NullHsReader::Message>;

void check_params(std::span<const uint8_t> payload, bool from_server) {
  const qz::TpVerdict as_client = qz::check_transport_params(payload, false);
  const qz::TpVerdict as_server = qz::check_transport_params(payload, true);
  if (as_client == qz::TpVerdict::Ok) QZ_FUZZ_CHECK(as_server == qz::TpVerdict::Ok);
  if (as_client == qz::TpVerdict::Malformed) QZ_FUZZ_CHECK(as_server == qz::TpVerdict::Malformed);
  const qz::TpVerdict verdict = from_server ? as_server : as_client;
  const auto failure = qz::params_failure(verdict);
  QZ_FUZZ_CHECK(failure.has_value() == (verdict != qz::TpVerdict::Ok));
  if (failure) {
    QZ_FUZZ_CHECK(failure->code == NGTCP2_TRANSPORT_PARAMETER_ERROR);
    return;
  }

  ngtcp2_transport_params params;
  const int rv = ngtcp2_transport_params_decode(&params, payload.data(), payload.size());
  if (rv != 0) {
    QZ_FUZZ_CHECK(qz::decode_failure(rv).has_value());
    return;
  }
  std::array<uint8_t, 4096> buf;
  const ngtcp2_ssize n = ngtcp2_transport_params_encode(buf.data(), buf.size(), &params);
  QZ_FUZZ_CHECK(n >= 0);
  QZ_FUZZ_CHECK(qz::check_transport_params(std::span(buf.data(), static_cast<size_t>(n)), true) ==
                qz::TpVerdict::Ok);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qz::fuzz::Input in({data, size});
  const bool from_server = in.u8() & 1;
  std::array<size_t, 3> cuts;
  for (size_t& c : cuts) c = in.u8();
  const auto stream = in.rest();
  for (size_t& c : cuts) c = c * (stream.size() + 1) / 256;
  std::sort(cuts.begin(), cuts.end());

  qz::NullHsReader whole;
  Messages all;
  whole.feed(stream, all);

  qz::NullHsReader cut;
  Messages pieces;
  size_t from = 0;
  for (size_t c : cuts) {
    cut.feed(stream.subspan(from, c - from), pieces);
    from = c;
  }
  cut.feed(stream.subspan(from), pieces);

  QZ_FUZZ_CHECK(cut.pending() == whole.pending());
  QZ_FUZZ_CHECK(pieces.size() == all.size());
  Bytes again;
  for (size_t i = 0; i < all.size(); ++i) {
    QZ_FUZZ_CHECK(pieces[i].type == all[i].type && pieces[i].payload == all[i].payload);
    const Bytes m = qz::null_hs_message(all[i].type, all[i].payload);
    again.insert(again.end(), m.begin(), m.end());
  }
  QZ_FUZZ_CHECK(again.size() + whole.pending() == stream.size());
  QZ_FUZZ_CHECK(std::equal(again.begin(), again.end(), stream.begin()));
  QZ_FUZZ_CHECK(whole.pending() < qz::kNullHsHeaderLen ||
                qz::load_be16(stream.data() + again.size() + 1) > whole.pending() - qz::kNullHsHeaderLen);

  for (const auto& m : all)
    if (m.type == qz::kNullHsParams) check_params(m.payload, from_server);
  return 0;
}
