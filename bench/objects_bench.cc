// Object library benchmarks. MessagePack decode and encode run against
// msgpack-c on the same bytes in the same process; the main prints the
// ratio reference_time / our_time for each pair (above 1.0: we are faster).
// Requests, responses and URLs are reported per operation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <msgpack.hpp>
#include <string>

#include "qzfastobjects/frame.h"
#include "qzfastobjects/serialization.h"
#include "qzfastobjects/url.h"

namespace {

using qz::MsgValue;

MsgValue S(const char* s) { return MsgValue::str(s); }
MsgValue I(int64_t i) { return MsgValue::integer(i); }

// A cookie map as a server sees it: about ten entries with a nested client.
MsgValue cookie_value() {
  MsgValue::Map client = {{S("domain"), S("node-17~edge.example")}, {S("type"), I(4)}, {S("verified"), MsgValue::boolean(true)}};
  MsgValue::Map m = {
      {S("client"), MsgValue::map(client)},
      {S("session"), S("9f2c1e7a-55b1-4c1e-9d0e-2b7a1f3c8e44")},
      {S("lang"), S("en")},
      {S("ts"), I(1700000123)},
      {S("ttl"), I(3600)},
      {S("trace"), MsgValue::bin(qz::Bytes(16, 0x5a))},
      {S("retries"), I(0)},
      {S("weight"), MsgValue::real(0.75)},
      {S("flags"), MsgValue::array({I(1), I(2), I(3)})},
      {S("region"), S("eu-central")},
  };
  return MsgValue::map(std::move(m));
}

// About 1 KiB of mixed values.
MsgValue mixed_array() {
  // 24 rounds of five values give 120 elements. Every third round (i = 0, 3, …, 21) puts a nil
  // where the boolean goes, eight nils in all. The integers run from -5000 at i = 0 up to 22995069
  // at i = 23.
  MsgValue::Array a;
  for (int i = 0; i < 24; ++i) {
    a.push_back(I(i * 1000003 - 5000));
    a.push_back(MsgValue::real(i * 1.25));
    a.push_back(MsgValue::str("item-" + std::to_string(i)));
    a.push_back(i % 3 == 0 ? MsgValue() : MsgValue::boolean(i % 2));
    a.push_back(MsgValue::bin(qz::Bytes(8, static_cast<uint8_t>(i))));
  }
  return MsgValue::array(std::move(a));
}

// Returns the bytes qz::encode appends to an empty buffer; the encode status is not looked at.
qz::Bytes encoded(const MsgValue& v) {
  qz::Bytes b;
  (void)qz::encode(v, b);
  return b;
}

// Each sample is encoded once, on first use, so registration and every benchmark read the same
// bytes.
const qz::Bytes& cookie_bytes() { static const qz::Bytes b = encoded(cookie_value()); return b; }
const qz::Bytes& mixed_bytes() { static const qz::Bytes b = encoded(mixed_array()); return b; }

void qz_decode(benchmark::State& st, const qz::Bytes& in) {
  for (auto _ : st) {
    // pos starts at 0 each pass, so every iteration decodes the whole buffer from its start.
    size_t pos = 0;
    auto v = qz::decode(in, pos, {});
    benchmark::DoNotOptimize(v);
  }
  // Throughput counts input bytes: iterations times the encoded size.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void ref_decode(benchmark::State& st, const qz::Bytes& in) {
  for (auto _ : st) {
    msgpack::object_handle oh = msgpack::unpack(reinterpret_cast<const char*>(in.data()), in.size());
    benchmark::DoNotOptimize(oh.get());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void qz_encode(benchmark::State& st, const qz::Bytes& in) {
  size_t pos = 0;
  // The value is decoded once before the loop, so only encoding is timed; out is reused across
  // iterations.
  const MsgValue v = *qz::decode(in, pos, {});
  qz::Bytes out;
  for (auto _ : st) {
    out.clear();
    (void)qz::encode(v, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void ref_encode(benchmark::State& st, const qz::Bytes& in) {
  // The reference packs an object unpacked once from the same bytes, so both sides encode
  // identical content.
  msgpack::object_handle oh = msgpack::unpack(reinterpret_cast<const char*>(in.data()), in.size());
  msgpack::sbuffer out;
  for (auto _ : st) {
    out.clear();
    msgpack::pack(out, oh.get());
    benchmark::DoNotOptimize(out.data());
  }
}

// Each pair shares a case name, giving run names such as "qz_decode/cookie" and
// "ref_decode/cookie", which main pairs up for the ratio lines.
BENCHMARK_CAPTURE(qz_decode, cookie, cookie_bytes());
BENCHMARK_CAPTURE(ref_decode, cookie, cookie_bytes());
BENCHMARK_CAPTURE(qz_decode, mixed_1k, mixed_bytes());
BENCHMARK_CAPTURE(ref_decode, mixed_1k, mixed_bytes());
BENCHMARK_CAPTURE(qz_encode, cookie, cookie_bytes());
BENCHMARK_CAPTURE(ref_encode, cookie, cookie_bytes());
BENCHMARK_CAPTURE(qz_encode, mixed_1k, mixed_bytes());
BENCHMARK_CAPTURE(ref_encode, mixed_1k, mixed_bytes());

// A request with a parsed qz URL, the cookie map from cookie_value and a 256-byte payload.
qz::QzRequest sample_request() {
  qz::QzRequest r;
  (void)qz::parse_url("qz://node-17~edge.example/api/v1/items?id=42&full=True", r.url);
  r.method = "post";
  r.route = "api";
  r.cookies = cookie_value().as_map();
  r.payload = qz::Bytes(256, 7);
  return r;
}

void request_serialize(benchmark::State& st) {
  const qz::QzRequest r = sample_request();
  for (auto _ : st) benchmark::DoNotOptimize(qz::serialize_request(r));
}
void request_deserialize(benchmark::State& st) {
  // Serialized once, so only deserialization is timed.
  const qz::Bytes b = *qz::serialize_request(sample_request());
  for (auto _ : st) benchmark::DoNotOptimize(qz::deserialize_request(b));
}
void response_serialize(benchmark::State& st) {
  qz::QzResponse r;
  r.command = qz::ResponseCommand::of_code(200);
  r.payload = qz::Bytes(256, 7);
  for (auto _ : st) benchmark::DoNotOptimize(qz::serialize_response(r));
}
void response_deserialize(benchmark::State& st) {
  qz::QzResponse r;
  r.command = qz::ResponseCommand::of_code(200);
  r.payload = qz::Bytes(256, 7);
  const qz::Bytes b = *qz::serialize_response(r);
  for (auto _ : st) benchmark::DoNotOptimize(qz::deserialize_response(b));
}
void url_parse(benchmark::State& st) {
  // The text has a prefix before the scheme, a port, three query pairs and a fragment.
  const std::string text = "x~qz://node-17~edge.example:8443/api/v1/items?id=42&full=True&w=1.5#top";
  for (auto _ : st) {
    qz::QzUrl u;
    benchmark::DoNotOptimize(qz::parse_url(text, u));
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(request_serialize);
BENCHMARK(request_deserialize);
BENCHMARK(response_serialize);
BENCHMARK(response_deserialize);
BENCHMARK(url_parse);

// Keeps each benchmark's CPU time per iteration (ns) for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  // An iteration run is kept only if its name is not yet stored, and an aggregate only if it is
  // the median. With three repetitions, the first repetition is stored first and the median then
  // overwrites it.
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median stands for the benchmark.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration ? !ns.count(r.run_name.str()) : r.aggregate_name == "median")
        ns[r.run_name.str()] = r.GetAdjustedCPUTime();
    // The usual console table still prints after the times are recorded.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Each ratio is the msgpack-c time over ours. For example, msgpack-c at 300 ns and ours at 200
  // ns give 1.50.
  std::printf("\nratio = msgpack-c time / qzfastobjects time (>= 1.0: at least as fast)\n");
  for (const char* op : {"decode", "encode"})
    for (const char* what : {"cookie", "mixed_1k"}) {
      const std::string ours = std::string("qz_") + op + "/" + what, ref = std::string("ref_") + op + "/" + what;
      // A line is printed only when both sides ran, so a filter that drops either side skips that
      // pair.
      if (rep.ns.count(ours) && rep.ns.count(ref))
        std::printf("%-8s %-9s qz %8.1f ns  msgpack-c %8.1f ns  ratio %.2f\n", op, what, rep.ns[ours], rep.ns[ref],
                    rep.ns[ref] / rep.ns[ours]);
    }
  benchmark::Shutdown();
  return 0;
}
