// Router, path patterns and CORS: compilation, matching of every parameter
// kind, the step budget, route and method selection, policy order, every
// CORS refusal, and the dispatch chain.
#include "qzfastserver/qz_router.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qzfastobjects/frame.h"
#include "qzfastserver/qz_app_response.h"
#include "qzfastserver/qz_client_req_state.h"

namespace qz {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---- Helpers --------------------------------------------------------

// The string map of an error response, read back from its wire form.
Pairs error_map(const QzResponse& r) {
  // Round-trips the response through its wire form, then expects an Stp numbered 0, uncompressed,
  // whose value is a map of string pairs. Any failure is recorded and yields an empty list, so the
  // caller's own comparison still runs.
  auto bytes = serialize_response(r);
  EXPECT_TRUE(bytes.ok());
  if (!bytes.ok()) return {};
  auto back = deserialize_response(*bytes);
  EXPECT_TRUE(back.ok());
  if (!back.ok()) return {};
  EXPECT_TRUE(back->cookies.empty());
  auto obj = payload_as_object(back->payload);
  EXPECT_TRUE(obj.ok() && *obj && std::holds_alternative<Stp>(**obj));
  if (!obj.ok() || !*obj || !std::holds_alternative<Stp>(**obj)) return {};
  const Stp& stp = std::get<Stp>(**obj);
  EXPECT_EQ(stp.number, 0u);
  EXPECT_EQ(stp.descriptor.compressed, 0);
  EXPECT_TRUE(stp.value.is(MsgValue::Type::Map));
  if (!stp.value.is(MsgValue::Type::Map)) return {};
  Pairs out;
  for (const MsgPair& p : stp.value.as_map()) {
    EXPECT_TRUE(p.key.is(MsgValue::Type::Str) && p.value.is(MsgValue::Type::Str));
    if (p.key.is(MsgValue::Type::Str) && p.value.is(MsgValue::Type::Str))
      out.emplace_back(p.key.as_str(), p.value.as_str());
  }
  return out;
}

// Command text and the "message" entry, the form every refusal takes.
std::pair<std::string, std::string> refusal(const QzResponse& r) {
  // Expects exactly one entry, keyed "message"; an empty map gives an empty message.
  const Pairs m = error_map(r);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(!m.empty() && m[0].first == "message");
  return {command_text(r.command), m.empty() ? "" : m[0].second};
}

QzRequest request(std::string route, std::string method, std::string path) {
  // Only route, method and path are set; cookies, query and transport stay at their defaults.
  QzRequest r;
  r.route = std::move(route);
  r.method = std::move(method);
  r.url.path = std::move(path);
  return r;
}

MsgValue str(const char* s) { return MsgValue::str(s); }
MsgValue map(std::vector<std::pair<MsgValue, MsgValue>> entries) {
  // Keeps entries in the given order, which the server-side lookup sees as written.
  MsgValue::Map m;
  for (auto& [k, v] : entries) m.emplace_back(std::move(k), std::move(v));
  return MsgValue::map(std::move(m));
}

// The "client" stamp as the server writes it.
MsgPair client_stamp(std::optional<const char*> domain, std::optional<MsgValue> type) {
  // Domain and type are each optional, and type is any MsgValue, so tests can omit either or send
  // a value of the wrong type.
  std::vector<std::pair<MsgValue, MsgValue>> e;
  if (domain) e.emplace_back(str("domain"), str(*domain));
  if (type) e.emplace_back(str("client-type"), std::move(*type));
  return {str("client"), map(std::move(e))};
}

MsgPair object_type(MsgValue v) {
  // Nests the value under "qz" then "tavr" then "object_type".
  return {str("qz"), map({{str("tavr"), map({{str("object_type"), std::move(v)}})}})};
}

// ---- Fakes of the bridge --------------------------------------------

struct Started {
  // What a handler received, copied so it outlives the dispatch.
  int handler;
  QzRequest request;
  PeerContext peer;
};

struct StreamStarted {
  int handler;
  // Copied out of call.head so the bytes outlive the call.
  Bytes head;
  RouteParams params;
  std::optional<std::string> domain;
  std::optional<uint64_t> tag;
};

class FakePending : public PendingHandler {
 public:
  // Holds only the handler id so a test can tell which handler produced a Deferred's future.
  explicit FakePending(int h) : handler(h) {}
  DispatchOutcome poll() override { return {}; }
  int handler;
};

class FakeConsumer : public StreamConsumer {
 public:
  // Never makes progress; tests only check that a consumer was returned.
  void feed(ByteView) override {}
  void finish(bool) override {}
  Poll poll_outcome(DispatchOutcome&) override { return Poll::NotYet; }
  Poll poll_chunk(Bytes&) override { return Poll::NotYet; }
  uint64_t consumed_len() override { return 0; }
  bool consumer_buffers_full() override { return false; }
};

struct Calls {
  // Shared by all fake handlers of one router, in call order.
  std::vector<Started> started;
  std::vector<StreamStarted> streams;
};

class FakeHandler : public RouteHandler {
 public:
  // When stream_error is set, start_stream still records the call and then fails with that text.
  FakeHandler(int id, Calls* calls, std::optional<std::string> stream_error = std::nullopt)
      : id_(id), calls_(calls), stream_error_(std::move(stream_error)) {}

  std::unique_ptr<PendingHandler> start(QzRequest request, const PeerContext& peer) override {
    calls_->started.push_back({id_, std::move(request), peer});
    return std::make_unique<FakePending>(id_);
  }

  Result<std::unique_ptr<StreamConsumer>, std::string> start_stream(const StreamCall& call) override {
    calls_->streams.push_back(
        {id_, Bytes(call.head.begin(), call.head.end()), call.params, call.peer.domain, call.tag});
    if (stream_error_) return *stream_error_;
    return std::unique_ptr<StreamConsumer>(std::make_unique<FakeConsumer>());
  }

 private:
  int id_;
  Calls* calls_;
  std::optional<std::string> stream_error_;
};

// A router over routes whose handlers record into calls; handler ids are
// the route indices, and every state the router asked for is kept in order.
struct Fixture {
  Calls calls;
  std::vector<std::shared_ptr<ClientReqState>> states;

  // Ids restart at 0 for every build, so handler id equals route index as long as every spec
  // registers.
  Router build(const std::vector<RouteSpec>& routes, std::optional<CorsSpec> default_cors = std::nullopt,
               std::map<std::string, CorsSpec> groups = {}) {
    int next_handler = 0;
    auto built = build_router(
        "node.example", routes, default_cors, groups,
        [&](const RouteSpec&) { return std::make_shared<FakeHandler>(next_handler++, &calls); },
        [this] { return states.emplace_back(std::make_shared<ClientReqState>()); });
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    return std::move(*built);
  }
};

RouteSpec async_route(std::string name, std::string method, std::string path,
                      std::optional<CorsSpec> cors = std::nullopt) {
  // The last field is the stream flag.
  return {std::move(name), std::move(method), std::move(path), std::move(cors), false};
}
RouteSpec stream_route(std::string name, std::string method, std::string path,
                       std::optional<CorsSpec> cors = std::nullopt) {
  return {std::move(name), std::move(method), std::move(path), std::move(cors), true};
}

PeerContext peer(const char* domain) {
  // A documentation address and the given domain; the state is left empty.
  PeerContext p;
  p.addr = *SocketAddr::parse("192.0.2.7:4433");
  p.domain = domain;
  return p;
}

// ---- Pattern compilation ----------------------------------------------

TEST(PathPatternCompile, SegmentsOfGoodPatterns) {
  using K = Segment::Kind;
  using P = ParamKind;
  // Compiles each text and compares the whole segment list, including the default Str kind that
  // literals carry.
  struct Case {
    const char* text;
    std::vector<Segment> want;
  };
  const Case cases[] = {
      {"", {}},
      {"/", {{K::Literal, "/", P::Str}}},
      {"/users/{id:int}", {{K::Literal, "/users/", P::Str}, {K::Param, "id", P::Int}}},
      {"/a/{x}/{y}", {{K::Literal, "/a/", P::Str}, {K::Param, "x", P::Str}, {K::Literal, "/", P::Str},
                      {K::Param, "y", P::Str}}},
      {"{a:path}{b:int}{c:float}{d:decimal}{e:bool}{f:uuid}{g:datetime}{h:date}{i:time}",
       {{K::Param, "a", P::Path}, {K::Param, "b", P::Int}, {K::Param, "c", P::Float}, {K::Param, "d", P::Float},
        {K::Param, "e", P::Bool}, {K::Param, "f", P::Uuid}, {K::Param, "g", P::Datetime}, {K::Param, "h", P::Date},
        {K::Param, "i", P::Time}}},
      // Unknown words, an empty type and case variants are all str.
      {"{a:str}{b:}{c:INT}{d:slug}", {{K::Param, "a", P::Str}, {K::Param, "b", P::Str}, {K::Param, "c", P::Str},
                                      {K::Param, "d", P::Str}}},
      // The type is what follows the first ":".
      {"{t:time:x}", {{K::Param, "t", P::Str}}},
      // A lone "!" and "!" after the start are literal, as is a "}" alone.
      {"!", {{K::Literal, "!", P::Str}}},
      {"/!x}", {{K::Literal, "/!x}", P::Str}}},
      {"/v/{n:float}x", {{K::Literal, "/v/", P::Str}, {K::Param, "n", P::Float}, {K::Literal, "x", P::Str}}},
  };
  // None of these is "*", so is_any must be false even for "" and "!".
  for (const Case& c : cases) {
    auto p = PathPattern::compile(c.text);
    ASSERT_TRUE(p.ok()) << c.text;
    EXPECT_FALSE(p->is_any()) << c.text;
    EXPECT_EQ(p->segments(), c.want) << c.text;
  }
  // Only the exact text "*" turns into the match-anything pattern, and it carries no segments.
  auto any = PathPattern::compile("*");
  ASSERT_TRUE(any.ok());
  EXPECT_TRUE(any->is_any());
  EXPECT_TRUE(any->segments().empty());
}

// Checks both equality (BadPattern texts compared by content) and the display form each error
// renders to.
TEST(PathPatternCompile, ErrorsAndTheirDisplayForm) {
  using K = PatternError::Kind;
  struct Case {
    const char* text;
    PatternError want;
    const char* display;
  };
  const Case cases[] = {
      {"!x", {K::UnsupportedCustomRegex}, "UnsupportedCustomRegex"},
      {"/{n:^[0-9]+}", {K::UnsupportedCustomRegex}, "UnsupportedCustomRegex"},
      {"/{a", {K::BadPattern, "unclosed '{'"}, "BadPattern(\"unclosed '{'\")"},
      {"/{a:int}/{", {K::BadPattern, "unclosed '{'"}, "BadPattern(\"unclosed '{'\")"},
      {"/{}", {K::BadPattern, "empty param name"}, "BadPattern(\"empty param name\")"},
      {"/{:int}", {K::BadPattern, "empty param name"}, "BadPattern(\"empty param name\")"},
      {"/{a}/{a:int}", {K::BadPattern, "duplicate param name"}, "BadPattern(\"duplicate param name\")"},
      // Checks run in order: the name before the type, the first brace first.
      {"/{:^x}", {K::BadPattern, "empty param name"}, "BadPattern(\"empty param name\")"},
      {"/{a}/{a:^x}", {K::BadPattern, "duplicate param name"}, "BadPattern(\"duplicate param name\")"},
      {"/{a:^x}/{", {K::UnsupportedCustomRegex}, "UnsupportedCustomRegex"},
  };
  // Every case must fail, and the first error found is the one reported.
  for (const Case& c : cases) {
    auto p = PathPattern::compile(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error(), c.want) << c.text;
    EXPECT_EQ(p.error().display(), c.display) << c.text;
  }
}

// ---- Matching ----------------------------------------------------------

struct MatchCase {
  // params is expected only when matches is true.
  const char* pattern;
  const char* path;
  bool matches;
  Pairs params;
};

void run_match_cases(const std::vector<MatchCase>& cases) {
  for (const MatchCase& c : cases) {
    // The "kept" entry shows that a match appends after existing params and that a failure leaves
    // them untouched.
    auto p = PathPattern::compile(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern;
    RouteParams got{{"kept", "x"}};
    const PathMatch m = p->match(c.path, got);
    EXPECT_EQ(m, c.matches ? PathMatch::Matched : PathMatch::NoMatch) << c.pattern << " on " << c.path;
    Pairs want{{"kept", "x"}};
    if (c.matches) want.insert(want.end(), c.params.begin(), c.params.end());
    EXPECT_EQ(got, want) << c.pattern << " on " << c.path;
  }
}

TEST(PathPatternMatch, LiteralsStrPathAndInt) {
  // "/users/" against "/users" fails because neither the pattern nor the path is rewritten here;
  // slash alternatives belong to the router. "/files/{rest:path}" on "/files/" fails since every
  // parameter needs at least one byte. "/{p:path}/x" on "/a/x/b/x" takes the longest p, "a/x/b".
  // "/n/{a:int}{b:int}" on "/n/123": a="123" leaves nothing for b, so a drops to "12" and b gets
  // "3".
  run_match_cases({
      {"*", "/anything/at/all", true, {}},
      {"/users", "/users", true, {}},
      {"/users", "/Users", false, {}},
      {"/users", "/users/", false, {}},
      {"", "", true, {}},
      {"", "/", false, {}},
      {"/a/{x}/{y}", "/a/b/c", true, {{"x", "b"}, {"y", "c"}}},
      {"/files/{name}", "/files/a/b", false, {}},
      {"/files/{name}", "/files/", false, {}},
      {"/{a}{b}", "/xyz", true, {{"a", "xy"}, {"b", "z"}}},
      {"/{a}.{b}", "/x.y.z", true, {{"a", "x.y"}, {"b", "z"}}},
      {"/files/{rest:path}", "/files/a/b/c", true, {{"rest", "a/b/c"}}},
      {"/files/{rest:path}", "/files/", false, {}},
      {"/{p:path}/x", "/a/x/b/x", true, {{"p", "a/x/b"}}},
      {"/users/{id:int}", "/users/42", true, {{"id", "42"}}},
      {"/users/{id:int}", "/users/abc", false, {}},
      {"/users/{id:int}", "/users/-1", false, {}},
      {"/users/{id:int}", "/users/4x", false, {}},
      {"/n/{a:int}{b:int}", "/n/123", true, {{"a", "12"}, {"b", "3"}}},
  });
}

TEST(PathPatternMatch, FloatAndBool) {
  // "/v/{a:float}{b:int}" on "/v/1.5": a="1.5" leaves nothing, and a="1" leaves ".5", which no int
  // accepts, so no split fits. "/v/{a:float}.{b:int}" on "/v/3.14": a="3.14" leaves no dot for the
  // literal, so a drops to "3". "/v/{n:float}x" on "/v/12x" shows the whole part stops at the
  // first non-digit.
  run_match_cases({
      {"/v/{n:float}", "/v/-1.25", true, {{"n", "-1.25"}}},
      {"/v/{n:float}", "/v/+7", true, {{"n", "+7"}}},
      {"/v/{n:decimal}", "/v/3.0", true, {{"n", "3.0"}}},
      {"/v/{n:float}x", "/v/12x", true, {{"n", "12"}}},
      {"/v/{n:float}", "/v/1.", false, {}},
      {"/v/{n:float}", "/v/.5", false, {}},
      {"/v/{n:float}", "/v/-", false, {}},
      {"/v/{n:float}", "/v/1e5", false, {}},
      // The whole fraction is one candidate; it is given up for the digits alone.
      {"/v/{a:float}.{b:int}", "/v/3.14", true, {{"a", "3"}, {"b", "14"}}},
      {"/v/{a:float}{b:int}", "/v/1.5", false, {}},
      {"/v/{a:float}{b:float}", "/v/12.5", true, {{"a", "1"}, {"b", "2.5"}}},
      {"/b/{x:bool}", "/b/true", true, {{"x", "true"}}},
      {"/b/{x:bool}", "/b/false", true, {{"x", "false"}}},
      {"/b/{x:bool}", "/b/0", true, {{"x", "0"}}},
      {"/b/{x:bool}", "/b/1", true, {{"x", "1"}}},
      {"/b/{x:bool}", "/b/True", false, {}},
      {"/b/{x:bool}", "/b/yes", false, {}},
      {"/b/{x:bool}", "/b/10", false, {}},
      {"/b/{x:bool}{y}", "/b/truex", true, {{"x", "true"}, {"y", "x"}}},
  });
}

TEST(PathPatternMatch, UuidDateTimeAndDatetime) {
  // Values are not range-checked, so "2024-13-99" and "99:99:99" pass. "/t/{x:time}.{f}": the
  // fraction length leaves no dot, so x drops to 8 bytes. "{when:datetime}Z" keeps the ".5"
  // fraction but not the Z, while "{when:datetime}.5Z" falls back to the bare 19 bytes.
  run_match_cases({
      {"/u/{id:uuid}", "/u/123e4567-e89b-12d3-a456-426614174000", true,
       {{"id", "123e4567-e89b-12d3-a456-426614174000"}}},
      {"/u/{id:uuid}", "/u/123E4567-E89B-12D3-A456-426614174000", true,
       {{"id", "123E4567-E89B-12D3-A456-426614174000"}}},
      {"/u/{id:uuid}", "/u/123e4567-e89b-12d3-a456-42661417400", false, {}},
      {"/u/{id:uuid}", "/u/123e4567e-89b-12d3-a456-426614174000", false, {}},
      {"/u/{id:uuid}", "/u/123g4567-e89b-12d3-a456-426614174000", false, {}},
      {"/d/{x:date}", "/d/2024-01-02", true, {{"x", "2024-01-02"}}},
      {"/d/{x:date}", "/d/2024-13-99", true, {{"x", "2024-13-99"}}},
      {"/d/{x:date}", "/d/2024-1-02", false, {}},
      {"/d/{x:date}", "/d/2024/01/02", false, {}},
      {"/t/{x:time}", "/t/03:04:05", true, {{"x", "03:04:05"}}},
      {"/t/{x:time}", "/t/03:04:05.123", true, {{"x", "03:04:05.123"}}},
      {"/t/{x:time}", "/t/99:99:99", true, {{"x", "99:99:99"}}},
      {"/t/{x:time}", "/t/03:04:05.", false, {}},
      {"/t/{x:time}", "/t/3:04:05", false, {}},
      {"/t/{x:time}.{f}", "/t/03:04:05.123", true, {{"x", "03:04:05"}, {"f", "123"}}},
      {"/t/{when:datetime}", "/t/2024-01-02T03:04:05.123Z", true, {{"when", "2024-01-02T03:04:05.123Z"}}},
      {"/t/{when:datetime}", "/t/2024-01-02T03:04:05", true, {{"when", "2024-01-02T03:04:05"}}},
      {"/t/{when:datetime}", "/t/2024-01-02T03:04:05Z", true, {{"when", "2024-01-02T03:04:05Z"}}},
      {"/t/{when:datetime}", "/t/2024-01-02 03:04:05", false, {}},
      {"/t/{when:datetime}", "/t/2024-01-02T03:04", false, {}},
      {"/t/{when:datetime}Z", "/t/2024-01-02T03:04:05.5Z", true, {{"when", "2024-01-02T03:04:05.5"}}},
      {"/t/{when:datetime}.5Z", "/t/2024-01-02T03:04:05.5Z", true, {{"when", "2024-01-02T03:04:05"}}},
  });
}

// ---- Step budget --------------------------------------------------------

TEST(PathPatternBudget, PathologicalSearchesStopAtTheBudget) {
  // Each case ends in a literal the path cannot supply, so no fit exists and the search would try
  // every split before failing.
  struct Case {
    const char* pattern;
    std::string path;
  };
  // With four parameters over 300 bytes the splits grow combinatorially. The last case has one
  // parameter but two million candidate lengths, each costing at least a step, which the test
  // expects to exceed kMaxMatchSteps.
  const Case cases[] = {
      {"/{a}{b}{c}{d}/x", "/" + std::string(300, 'a') + "/y"},
      {"/{a:int}{b:int}{c:int}{d:int}/x", "/" + std::string(300, '1') + "/y"},
      {"/{a:path}{b:path}{c:path}x", "/" + std::string(400, '/')},
      // One parameter over a long path: a million candidates that each fail.
      {"/{p:path}x", "/" + std::string(2'000'000, 'a')},
  };
  for (const Case& c : cases) {
    auto p = PathPattern::compile(c.pattern);
    ASSERT_TRUE(p.ok());
    RouteParams params{{"kept", "x"}};
    MatchCost cost;
    EXPECT_EQ(p->match(c.path, params, &cost), PathMatch::OverBudget) << c.pattern;
    // The step that crossed the budget is counted too, hence exactly one over.
    EXPECT_EQ(cost.steps, kMaxMatchSteps + 1) << c.pattern;
    // A search cut short behaves like a failure: no partial captures reach params.
    EXPECT_EQ(params, (RouteParams{{"kept", "x"}})) << c.pattern;
    // Every attempt starts from zero.
    MatchCost again;
    EXPECT_EQ(p->match(c.path, params, &again), PathMatch::OverBudget);
    EXPECT_EQ(again.steps, cost.steps);
  }
}

// Backtracking asks for the same fraction digits from every split of the
// digits before them; the work must follow the steps, not steps x path.
TEST(PathPatternBudget, WorkStaysLinearInStepsAndPath) {
  // Each path ends in "/x" against the pattern's "/y", so every split is explored and the result
  // is NoMatch within the budget.
  struct Case {
    const char* pattern;
    std::string path;
  };
  // The fraction is 1 << 22 = 4194304 zero bytes, well beyond kRememberedRun, so it takes the
  // cached path in fraction_run.
  const std::string digits(1000, '1'), fraction(1 << 22, '0');
  // The int parameters split 1000 digits every way. Each split reaches the float, time or datetime
  // at the same dot and asks for the same fraction, which is counted once and then read from the
  // cache.
  const Case cases[] = {
      {"/{a:int}{b:float}/y", "/" + digits + "." + fraction + "/x"},
      {"/{a:int}{b:int}{c:time}/y", "/" + digits + "03:04:05." + fraction + "/x"},
      {"/{a:int}{b:int}{c:datetime}/y", "/" + digits + "2024-01-02T03:04:05." + fraction + "Z/x"},
  };
  for (const Case& c : cases) {
    auto p = PathPattern::compile(c.pattern);
    ASSERT_TRUE(p.ok());
    RouteParams params;
    MatchCost cost;
    EXPECT_EQ(p->match(c.path, params, &cost), PathMatch::NoMatch) << c.pattern;
    EXPECT_LT(cost.steps, kMaxMatchSteps) << c.pattern;
    // Rescanning the fraction once per split would be ~1000 x 4 MiB.
    EXPECT_LT(cost.bytes_examined, 100ull * cost.steps + 4ull * c.path.size()) << c.pattern;
  }
}

TEST(RouterBudget, ExhaustedRouteIsSkippedForTheNext) {
  // Route 0 runs out of budget on the path and again on its slash-appended alternative. The router
  // treats that as no match and moves on to route 1.
  Fixture f;
  Router r = f.build({async_route("*", "*", "/{a}{b}{c}{d}/x"), async_route("*", "*", "/{rest:path}")});
  auto res = r.dispatch_async(request("api", "get", "/" + std::string(300, 'a') + "/y"), peer("p.example"), {}, 0);
  ASSERT_TRUE(std::holds_alternative<Deferred>(res));
  EXPECT_EQ(std::get<Deferred>(res).route_index, 1u);
}

// ---- Route and method selection ----------------------------------------

struct Want {
  // Respond uses code and message, Stream uses index and params, and Async in dispatch_async uses
  // index and params.
  enum class Kind { Async, Stream, Respond } kind;
  size_t index = 0;  // Stream (pre_dispatch) or the started route (dispatch_async)
  Pairs params;
  const char* code = "";
  std::string message;
};
// Params become the expected query of the started request, each as a string.
Want async_at(size_t i, Pairs params = {}) { return {Want::Kind::Async, i, std::move(params), "", ""}; }
Want stream_at(size_t i, Pairs params = {}) { return {Want::Kind::Stream, i, std::move(params), "", ""}; }
Want respond(const char* code, std::string message) { return {Want::Kind::Respond, 0, {}, code, std::move(message)}; }

// Mixed-case methods check lowercasing; route 4's empty path is compiled as "/".
std::vector<RouteSpec> selection_table() {
  return {
      async_route("api", "GET", "/users/{id:int}"),     // 0
      async_route("api", "post", "/items"),             // 1
      stream_route("*", "*", "/wild"),                  // 2
      stream_route("*", "get", "/files/{rest:path}"),   // 3
      async_route("other", "Get", ""),                  // 4: "/"
      async_route("*", "put", "/files/{rest:path}"),    // 5
  };
}

// Each request goes through both pre_dispatch and dispatch_async on the same router, since they
// choose differently for stream routes.
TEST(RouterSelection, PreDispatchAndDispatchAsync) {
  struct Case {
    QzRequest req;
    Want pre;
    Want dispatch;
  };
  // "/users/42/" reaches route 0 through its alternative without the slash, and "/items//" loses
  // both slashes. A PUT on "/users/42" matches route 0's path, so it is a 405 with the lowercased
  // method. Route 5, named "*", serves request route "x". "nope" with an empty path quotes the
  // empty path in its 404.
  const Case cases[] = {
      {request("api", "GET", "/users/42"), async_at(0), async_at(0, {{"id", "42"}})},
      {request("api", "get", "/users/42/"), async_at(0), async_at(0, {{"id", "42"}})},
      {request("api", "get", "/users/abc"), respond("qz:app:404", "Path not found: /users/abc"),
       respond("qz:app:404", "Path not found: /users/abc")},
      {request("api", "PUT", "/users/42"), respond("qz:app:405", "Method put not allowed for path: /users/42"),
       respond("qz:app:405", "Method put not allowed for path: /users/42")},
      {request("api", "post", "/items//"), async_at(1), async_at(1)},
      {request("api", "get", "/items"), respond("qz:app:405", "Method get not allowed for path: /items"),
       respond("qz:app:405", "Method get not allowed for path: /items")},
      // Stream routes: found by pre_dispatch, a method mismatch for dispatch_async.
      {request("api", "delete", "/wild"), stream_at(2),
       respond("qz:app:405", "Method delete not allowed for path: /wild")},
      {request("x", "get", "/files/a/b"), stream_at(3, {{"rest", "a/b"}}),
       respond("qz:app:405", "Method get not allowed for path: /files/a/b")},
      {request("x", "PUT", "/files/a/b"), async_at(5), async_at(5, {{"rest", "a/b"}})},
      // A request for route "*" is served only by routes named "*".
      {request("*", "get", "/wild"), stream_at(2), respond("qz:app:405", "Method get not allowed for path: /wild")},
      {request("*", "get", "/users/42"), respond("qz:app:404", "Path not found: /users/42"),
       respond("qz:app:404", "Path not found: /users/42")},
      // An empty pattern is "/"; an empty path, "/" and "///" all reach it.
      {request("other", "get", ""), async_at(4), async_at(4)},
      {request("other", "get", "/"), async_at(4), async_at(4)},
      {request("other", "get", "///"), async_at(4), async_at(4)},
      {request("other", "get", "/x"), respond("qz:app:404", "Path not found: /x"),
       respond("qz:app:404", "Path not found: /x")},
      {request("nope", "get", ""), respond("qz:app:404", "Path not found: "),
       respond("qz:app:404", "Path not found: ")},
  };
  Fixture f;
  const Router r = f.build(selection_table());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.route + " " + c.req.method + " " + c.req.url.path);
    PreDispatchResult pre = r.pre_dispatch(c.req);
    switch (c.pre.kind) {
      case Want::Kind::Async:
        EXPECT_TRUE(std::holds_alternative<AsyncRoute>(pre));
        break;
      case Want::Kind::Stream: {
        ASSERT_TRUE(std::holds_alternative<StreamRoute>(pre));
        const StreamRoute& s = std::get<StreamRoute>(pre);
        EXPECT_EQ(s.route_index, c.pre.index);
        EXPECT_EQ(s.params, c.pre.params);
        // pre_dispatch hands back the request as received; captures travel separately in params.
        EXPECT_EQ(s.request.url, c.req.url);  // unchanged copy
        EXPECT_EQ(s.request.method, c.req.method);
        break;
      }
      case Want::Kind::Respond:
        ASSERT_TRUE(std::holds_alternative<Respond>(pre));
        EXPECT_EQ(refusal(std::get<Respond>(pre).response), std::make_pair(std::string(c.pre.code), c.pre.message));
        break;
    }
    // pre_dispatch never calls a handler, even for an async hit.
    EXPECT_TRUE(f.calls.started.empty());  // pre_dispatch starts nothing

    DispatchResult res = r.dispatch_async(c.req, peer("p.example"), {}, 0);
    if (c.dispatch.kind == Want::Kind::Respond) {
      ASSERT_TRUE(std::holds_alternative<Respond>(res));
      EXPECT_EQ(refusal(std::get<Respond>(res).response),
                std::make_pair(std::string(c.dispatch.code), c.dispatch.message));
      EXPECT_TRUE(f.calls.started.empty());
    } else {
      ASSERT_TRUE(std::holds_alternative<Deferred>(res));
      EXPECT_EQ(std::get<Deferred>(res).route_index, c.dispatch.index);
      ASSERT_EQ(f.calls.started.size(), 1u);
      EXPECT_EQ(f.calls.started[0].handler, static_cast<int>(c.dispatch.index));
      // The requests carry no query, so the started request's query must be exactly the captures,
      // each as a string.
      std::vector<std::pair<std::string, QueryValue>> want_query;
      for (const auto& [k, v] : c.dispatch.params) want_query.emplace_back(k, QueryValue::of_str(v));
      EXPECT_EQ(f.calls.started[0].request.url.query, want_query);
    }
    // Cleared so the next case's started list begins empty.
    f.calls.started.clear();
  }
}

TEST(RouterDispatch, HandlerGetsParamsInQueryPeerAndFreshState) {
  Fixture f;
  const Router r = f.build({async_route("api", "get", "/u/{id:int}/{tab}/{extra}")});
  QzRequest req = request("api", "get", "/u/7/info/more");
  // "tab" already holds an int; the capture overwrites it in place with a string, while "keep" is
  // untouched.
  req.url.query = {{"tab", QueryValue::of_int(3)}, {"keep", QueryValue::of_bool(true)}};
  PeerContext in = peer("client~a.example");
  in.state = std::make_shared<ClientReqState>();  // replaced by the dispatch's own

  // The depth passed in comes back in Deferred unchanged; only DispatchChain::after_proxy
  // increments it.
  DispatchResult first = r.dispatch_async(req, in, {}, 4);
  DispatchResult second = r.dispatch_async(req, in, {}, 0);
  ASSERT_TRUE(std::holds_alternative<Deferred>(first) && std::holds_alternative<Deferred>(second));
  const Deferred& d1 = std::get<Deferred>(first);
  const Deferred& d2 = std::get<Deferred>(second);
  EXPECT_EQ(d1.depth, 4u);
  EXPECT_EQ(d2.depth, 0u);
  ASSERT_TRUE(d1.future && d1.state && d2.state);
  EXPECT_EQ(static_cast<FakePending*>(d1.future.get())->handler, 0);
  // One state per dispatch, in order, and none of them is the caller's own.
  ASSERT_EQ(f.states.size(), 2u);
  EXPECT_EQ(d1.state, f.states[0]);
  EXPECT_EQ(d2.state, f.states[1]);

  ASSERT_EQ(f.calls.started.size(), 2u);
  const Started& s = f.calls.started[0];
  // The state the handler saw in its peer is the one returned to the caller.
  EXPECT_EQ(s.peer.state, d1.state);
  EXPECT_EQ(f.calls.started[1].peer.state, d2.state);
  EXPECT_EQ(s.peer.domain, "client~a.example");
  EXPECT_EQ(s.peer.addr, in.addr);
  // A captured name replaces the value in place; new names follow in capture order.
  const std::vector<std::pair<std::string, QueryValue>> want = {
      {"tab", QueryValue::of_str("info")},
      {"keep", QueryValue::of_bool(true)},
      {"id", QueryValue::of_str("7")},
      {"extra", QueryValue::of_str("more")},
  };
  EXPECT_EQ(s.request.url.query, want);
  EXPECT_EQ(s.request.url.path, "/u/7/info/more");
  EXPECT_EQ(req.url.query.size(), 2u);  // the caller's request is not touched
}

TEST(RouterDispatch, ProxyDepthLimit) {
  Fixture f;
  // A "*" name, method and pattern accepts any request.
  const Router r = f.build({async_route("*", "*", "*")});
  // A depth equal to the limit is still served.
  for (uint32_t depth : {0u, 5u}) {
    DispatchResult res = r.dispatch_async(request("api", "get", "/"), peer("p.example"), {}, depth);
    ASSERT_TRUE(std::holds_alternative<Deferred>(res)) << depth;
    EXPECT_EQ(std::get<Deferred>(res).depth, depth);
  }
  // Above the limit the router answers 500 itself, naming the limit in dev_error and the router in
  // user_error.
  for (uint32_t depth : {6u, UINT32_MAX}) {
    DispatchResult res = r.dispatch_async(request("api", "get", "/"), peer("p.example"), {}, depth);
    ASSERT_TRUE(std::holds_alternative<Respond>(res)) << depth;
    const QzResponse& resp = std::get<Respond>(res).response;
    EXPECT_EQ(command_text(resp.command), "qz:app:500");
    EXPECT_EQ(error_map(resp), (Pairs{{"dev_error", "proxy recursion limit 5 exceeded"},
                                      {"user_error", "Server request error node.example"}}));
  }
  // Only the two allowed depths started a handler.
  EXPECT_EQ(f.calls.started.size(), 2u);
}

// Pass moves on past every route up to the one that passed; Proxy skips
// only the proxying route and goes one level deeper, up to the limit.
TEST(RouterDispatch, PassAndProxyChains) {
  // Route 1 matches the path but only for post, so a get request skips it and raises a method
  // mismatch while it is still eligible.
  Fixture f;
  const Router r = f.build({
      async_route("*", "*", "/p"),     // 0
      async_route("*", "post", "/p"),  // 1
      async_route("*", "*", "/p"),     // 2
      async_route("*", "*", "/q"),     // 3
  });
  const QzRequest req = request("api", "get", "/p");
  auto dispatch = [&](const DispatchChain& chain) {
    return r.dispatch_async(req, peer("p.example"), chain.excluded, chain.depth);
  };
  auto index_of = [](const DispatchResult& res) -> std::optional<size_t> {
    if (!std::holds_alternative<Deferred>(res)) return std::nullopt;
    return std::get<Deferred>(res).route_index;
  };

  DispatchChain pass;
  // Route 0 serves first; after passing from it, route 1 mismatches on method and route 2 serves.
  EXPECT_EQ(index_of(dispatch(pass)), 0u);
  pass.after_pass(0);
  EXPECT_EQ(index_of(dispatch(pass)), 2u);
  pass.after_pass(2);
  // Passing never deepens the chain.
  EXPECT_EQ(pass.depth, 0u);
  // Route 1 went out with 0..2 although it never served: 404, not 405.
  auto last = dispatch(pass);
  ASSERT_TRUE(std::holds_alternative<Respond>(last));
  EXPECT_EQ(refusal(std::get<Respond>(last).response),
            std::make_pair(std::string("qz:app:404"), std::string("Path not found: /p")));

  // Passing from the only route with the method leaves a method mismatch.
  Fixture g;
  const Router two = g.build({async_route("*", "*", "/p"), async_route("*", "post", "/p")});
  DispatchChain only;
  only.after_pass(0);
  auto mismatch = two.dispatch_async(req, peer("p.example"), only.excluded, only.depth);
  ASSERT_TRUE(std::holds_alternative<Respond>(mismatch));
  EXPECT_EQ(refusal(std::get<Respond>(mismatch).response),
            std::make_pair(std::string("qz:app:405"), std::string("Method get not allowed for path: /p")));

  // Each proxy hands over to the next route, one level deeper; the seventh
  // hop is refused though routes remain.
  Fixture h;
  // Eight identical catch-all routes, so each hop is served by the lowest index not yet excluded.
  const Router many = h.build(std::vector<RouteSpec>(8, async_route("*", "*", "*")));
  DispatchChain proxy;
  // Runs kMaxProxyDepth + 1 hops: hop n is served by route n at depth n.
  for (size_t hop = 0; hop <= kMaxProxyDepth; ++hop) {
    auto res = many.dispatch_async(req, peer("p.example"), proxy.excluded, proxy.depth);
    ASSERT_EQ(index_of(res), hop);
    EXPECT_EQ(std::get<Deferred>(res).depth, hop);
    proxy.after_proxy(hop);
  }
  auto over = many.dispatch_async(req, peer("p.example"), proxy.excluded, proxy.depth);
  ASSERT_TRUE(std::holds_alternative<Respond>(over));
  EXPECT_EQ(command_text(std::get<Respond>(over).response.command), "qz:app:500");

  // Exclusions accumulate over the chain, each index once.
  DispatchChain chain;
  // after_pass(1) adds 1 but not 0, which the proxy already excluded; two proxies give depth 2.
  chain.after_proxy(2);
  chain.after_proxy(0);
  chain.after_pass(1);
  EXPECT_EQ(chain.excluded, (std::vector<size_t>{2, 0, 1}));
  EXPECT_EQ(chain.depth, 2u);
  // With routes 0, 1 and 2 excluded only "/q" remains, so "/p" is refused.
  EXPECT_TRUE(std::holds_alternative<Respond>(dispatch(chain)));
}

// ---- Stream routes ------------------------------------------------------

TEST(RouterStream, CallStreamHandler) {
  Calls calls;
  // A null state factory does no harm here, since this test never calls dispatch_async.
  Router r("node.example", nullptr);
  ASSERT_TRUE(r.register_route(async_route("*", "*", "/a"), std::make_shared<FakeHandler>(0, &calls)).ok());
  ASSERT_TRUE(r.register_stream_route(stream_route("*", "*", "/s/{x}"), std::make_shared<FakeHandler>(1, &calls)).ok());
  ASSERT_TRUE(r.register_stream_route(stream_route("*", "*", "/f"),
                                      std::make_shared<FakeHandler>(2, &calls, "python _dispatch_submit_stream raised"))
                  .ok());
  const Bytes head = {1, 2, 3};
  const RouteParams params = {{"x", "y"}};
  const PeerContext p = peer("p.example");
  // The trailing 9 is the tag, which the handler must receive unchanged.
  const StreamCall call{head, params, p, 9};

  // Index 0 is an async route, 3 is past the end and SIZE_MAX is far past it; all three get the
  // same message and no handler runs.
  for (size_t bad : {size_t{0}, size_t{3}, SIZE_MAX}) {
    auto res = r.call_stream_handler(bad, call);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), "route_idx " + std::to_string(bad) + " is not a stream route");
  }
  EXPECT_TRUE(calls.streams.empty());

  // Only route 1 records the call, with head, params, peer domain and tag as given.
  auto ok = r.call_stream_handler(1, call);
  ASSERT_TRUE(ok.ok());
  EXPECT_NE(ok->get(), nullptr);
  ASSERT_EQ(calls.streams.size(), 1u);
  EXPECT_EQ(calls.streams[0].handler, 1);
  EXPECT_EQ(calls.streams[0].head, head);
  EXPECT_EQ(calls.streams[0].params, params);
  EXPECT_EQ(calls.streams[0].domain, "p.example");
  EXPECT_EQ(calls.streams[0].tag, 9u);

  // The handler's error text is returned verbatim.
  auto failed = r.call_stream_handler(2, call);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "python _dispatch_submit_stream raised");
}

// ---- Policy order -------------------------------------------------------

TEST(RouterPolicy, OwnThenGroupThenDefault) {
  // Each policy refuses this request through a different check, so the code returned shows which
  // policy governed.
  CorsSpec own;  // refuses every domain
  own.client_types = {"net"};
  own.object_types = {"vel"};
  own.domains = std::vector<std::string>{};
  CorsSpec group;  // refuses every method
  group.client_types = {"net"};
  group.object_types = {"vel"};
  group.methods = std::vector<std::string>{};
  CorsSpec fallback;  // refuses every client type
  const std::map<std::string, CorsSpec> groups = {{"grp", group}};
  const std::vector<RouteSpec> routes = {
      stream_route("grp", "*", "/a", own),  // 0: own beats group
      stream_route("grp", "*", "/b"),       // 1: group
      stream_route("solo", "*", "/c"),      // 2: default
  };
  const QzRequest req = request("grp", "get", "/a");
  struct Case {
    size_t index;
    const char* with_default;  // expected code
    const char* without_default;
  };
  // The fixed "own" policy makes route 0 fail on domain (701), the group makes route 1 fail on
  // method (702), and the default refuses route 2 by client type (703). Without a default, route 2
  // has no policy and passes.
  const Case cases[] = {
      {0, "qz:cors:701", "qz:cors:701"},
      {1, "qz:cors:702", "qz:cors:702"},
      {2, "qz:cors:703", nullptr},
      {3, nullptr, nullptr},  // out of range passes
  };
  Fixture f;
  const Router with = f.build(routes, fallback, groups);
  const Router without = f.build(routes, std::nullopt, groups);
  for (const Case& c : cases) {
    // Both routers share the route table and groups and differ only in the default.
    for (auto [router, want] : {std::pair{&with, c.with_default}, std::pair{&without, c.without_default}}) {
      std::optional<QzResponse> got = router->stream_route_cors(c.index, req);
      EXPECT_EQ(got.has_value(), want != nullptr) << c.index;
      // Every policy here refuses this request, so a refusal is returned exactly when a policy
      // governs.
      EXPECT_EQ(router->governing_policy(c.index) != nullptr, want != nullptr) << c.index;
      if (got && want) {
        EXPECT_EQ(command_text(got->command), want) << c.index;
      }
    }
  }

  // dispatch_async applies the same policy before the handler runs.
  Fixture g;
  // The async route inherits the group policy, which refuses the method before any handler starts.
  const Router async = g.build({async_route("grp", "*", "/a")}, fallback, groups);
  auto res = async.dispatch_async(req, peer("p.example"), {}, 0);
  ASSERT_TRUE(std::holds_alternative<Respond>(res));
  EXPECT_EQ(refusal(std::get<Respond>(res).response),
            std::make_pair(std::string("qz:cors:702"), std::string("Method get not allowed for CORS. Allowed []")));
  EXPECT_TRUE(g.calls.started.empty());
}

// ---- CORS ------------------------------------------------------------------

CorsSpec open_policy() {
  // Lists all the client and object type names the tests below expect, so the remaining fields
  // decide each case.
  CorsSpec s;
  s.client_types = {"net", "server", "unknown", "client", "local"};
  s.object_types = {"vel", "user", "company", "project", "product", "service", "doo", "federation", "region",
                    "freenet"};
  return s;
}

TEST(Cors, ClientTypeFromTheStamp) {
  struct Case {
    std::vector<MsgPair> cookies;
    const char* name;  // nullptr: code 0, both type checks skipped
  };
  // 2 to the power 63 as an unsigned value, out of range for a signed 64-bit integer.
  const MsgValue uint63 = MsgValue::unsigned_integer(uint64_t{1} << 63);
  // Per these cases, no stamp means "net"; integer 0 skips both type checks; integers 1 to 5 have
  // names, and other integers are "unknown". A non-integer type, an unsigned value above the
  // signed range, a missing type, a non-map stamp or a "Client" key all count as "net".
  const Case cases[] = {
      {{}, "net"},
      {{client_stamp("d", MsgValue::integer(0))}, nullptr},
      {{client_stamp("d", MsgValue::integer(1))}, "net"},
      {{client_stamp("d", MsgValue::integer(2))}, "server"},
      {{client_stamp("d", MsgValue::integer(3))}, "unknown"},
      {{client_stamp("d", MsgValue::integer(4))}, "client"},
      {{client_stamp("d", MsgValue::integer(5))}, "local"},
      {{client_stamp("d", MsgValue::integer(6))}, "unknown"},
      {{client_stamp("d", MsgValue::integer(INT64_MAX))}, "unknown"},
      {{client_stamp("d", MsgValue::integer(-1))}, "unknown"},
      {{client_stamp("d", uint63)}, "net"},
      {{client_stamp("d", str("2"))}, "net"},
      {{client_stamp("d", MsgValue::real(2.0))}, "net"},
      {{client_stamp("d", std::nullopt)}, "net"},
      {{{str("client"), map({})}}, "net"},
      {{{str("client"), MsgValue::integer(2)}}, "net"},
      {{{str("Client"), map({{str("client-type"), MsgValue::integer(2)}})}}, "net"},
  };
  CorsSpec none;  // allows no client type and no object type
  const CorsPolicy refuse = CorsPolicy::compile(none);
  for (const Case& c : cases) {
    QzRequest req = request("api", "get", "/");
    req.cookies = c.cookies;
    std::optional<QzResponse> got = cors_check(refuse, req);
    // A null name marks a request that passes even this refusing policy.
    if (!c.name) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(refusal(*got), std::make_pair(std::string("qz:cors:703"), std::string("Client type ") + c.name +
                                                                           " not allowed for CORS. Allowed []"));
  }
}

TEST(Cors, ObjectTypeOfNetClients) {
  struct Case {
    std::vector<MsgPair> cookies;
    const char* name;  // nullptr: no object type check
  };
  // A net client (no stamp or type 1) is checked for its object type. Integers 0, 1, 10, negative
  // values, values above 32 bits and non-integers are reported as "vel", while 2 to 9 and 255 have
  // their own names. A client stamped with type 2 or 0 has no object type check.
  const Case cases[] = {
      {{}, "vel"},
      {{object_type(MsgValue::integer(0))}, "vel"},
      {{object_type(MsgValue::integer(1))}, "vel"},
      {{object_type(MsgValue::integer(2))}, "user"},
      {{object_type(MsgValue::integer(3))}, "company"},
      {{object_type(MsgValue::integer(4))}, "project"},
      {{object_type(MsgValue::integer(5))}, "product"},
      {{object_type(MsgValue::integer(6))}, "service"},
      {{object_type(MsgValue::integer(7))}, "doo"},
      {{object_type(MsgValue::integer(8))}, "federation"},
      {{object_type(MsgValue::integer(9))}, "region"},
      {{object_type(MsgValue::integer(10))}, "vel"},
      {{object_type(MsgValue::integer(255))}, "freenet"},
      {{object_type(MsgValue::integer((int64_t{1} << 32) + 2))}, "vel"},
      {{object_type(MsgValue::integer(-2))}, "vel"},
      {{object_type(str("user"))}, "vel"},
      {{{str("qz"), map({{str("tavr"), map({})}})}}, "vel"},
      {{{str("qz"), MsgValue::integer(2)}}, "vel"},
      {{client_stamp("d", MsgValue::integer(1)), object_type(MsgValue::integer(2))}, "user"},
      // Only net clients have an object type checked.
      {{client_stamp("d", MsgValue::integer(2)), object_type(MsgValue::integer(2))}, nullptr},
      {{client_stamp("d", MsgValue::integer(0)), object_type(MsgValue::integer(2))}, nullptr},
  };
  // Client types stay open and object types are emptied, so only the object type check can refuse.
  CorsSpec spec = open_policy();
  spec.object_types = {};
  const CorsPolicy policy = CorsPolicy::compile(spec);
  for (const Case& c : cases) {
    QzRequest req = request("api", "get", "/");
    req.cookies = c.cookies;
    std::optional<QzResponse> got = cors_check(policy, req);
    if (!c.name) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(refusal(*got), std::make_pair(std::string("qz:cors:708"), std::string("Object type ") + c.name +
                                                                           " not allowed for CORS. Allowed []"));
  }
}

// Every check in turn, and the order between them.
TEST(Cors, CodesMessagesAndOrder) {
  using Edit = void (*)(CorsSpec&, QzRequest&);
  // The edits are captureless lambdas, so they convert to the plain function pointer Edit.
  struct Case {
    const char* what;
    Edit edit;
    const char* code;  // nullptr: passes
    const char* message;
  };
  // Bypass domains must match exactly and skip only their own type check; an empty bypass entry
  // does not match a request without a domain. Code 0 skips only the type checks. Method matching
  // is exact, with no lowercasing. Only a listed transport is checked: the default transport is
  // refused when absent, while "qz:raw:dev" passes an empty list. The order cases show the
  // sequence 703, 708, 701, 702, 704.
  const Case cases[] = {
      {"open policy, no cookies", [](CorsSpec&, QzRequest&) {}, nullptr, nullptr},
      {"client type list", [](CorsSpec& s, QzRequest&) { s.client_types = {"server", "client"}; }, "qz:cors:703",
       "Client type net not allowed for CORS. Allowed [\"server\", \"client\"]"},
      {"client type bypass domain",
       [](CorsSpec& s, QzRequest& r) {
         s.client_types = {};
         s.client_type_bypass_domains = std::vector<std::string>{"x.example", "t.example"};
         r.cookies = {client_stamp("t.example", MsgValue::integer(4))};
       },
       nullptr, nullptr},
      {"client type bypass needs the exact domain",
       [](CorsSpec& s, QzRequest& r) {
         s.client_types = {};
         s.client_type_bypass_domains = std::vector<std::string>{"*.example"};
         r.cookies = {client_stamp("t.example", MsgValue::integer(4))};
       },
       "qz:cors:703", "Client type client not allowed for CORS. Allowed []"},
      {"client type bypass leaves the object type check",
       [](CorsSpec& s, QzRequest& r) {
         s.client_types = {};
         s.object_types = {"vel", "user"};
         s.client_type_bypass_domains = std::vector<std::string>{"t.example"};
         r.cookies = {client_stamp("t.example", MsgValue::integer(1)), object_type(MsgValue::integer(3))};
       },
       "qz:cors:708", "Object type company not allowed for CORS. Allowed [\"vel\", \"user\"]"},
      {"object type bypass domain",
       [](CorsSpec& s, QzRequest& r) {
         s.object_types = {};
         s.object_type_bypass_domains = std::vector<std::string>{"t.example"};
         r.cookies = {client_stamp("t.example", std::nullopt)};
       },
       nullptr, nullptr},
      {"bypass without a known domain",
       [](CorsSpec& s, QzRequest&) {
         s.object_types = {};
         s.object_type_bypass_domains = std::vector<std::string>{""};
       },
       "qz:cors:708", "Object type vel not allowed for CORS. Allowed []"},
      {"code 0 skips both type checks, not the domain check",
       [](CorsSpec& s, QzRequest& r) {
         s.client_types = {};
         s.object_types = {};
         s.domains = std::vector<std::string>{"a.example"};
         r.cookies = {client_stamp("b.example", MsgValue::integer(0))};
       },
       "qz:cors:701", "Domain not allowed for CORS"},
      {"code 0 still checks the method",
       [](CorsSpec& s, QzRequest& r) {
         s.client_types = {};
         s.methods = std::vector<std::string>{"post"};
         r.cookies = {client_stamp("b.example", MsgValue::integer(0))};
       },
       "qz:cors:702", "Method get not allowed for CORS. Allowed [\"post\"]"},
      {"code 0 still checks the transport",
       [](CorsSpec& s, QzRequest& r) {
         s.client_types = {};
         s.transports = std::vector<std::string>{"qz:quik:dev"};
         r.cookies = {client_stamp("b.example", MsgValue::integer(0))};
       },
       "qz:cors:704", "Transport protocol not allowed for CORS"},
      {"domain list without a client domain",
       [](CorsSpec& s, QzRequest&) { s.domains = std::vector<std::string>{"a.example"}; }, "qz:cors:701",
       "Domain not allowed for CORS"},
      {"domain exact",
       [](CorsSpec& s, QzRequest& r) {
         s.domains = std::vector<std::string>{"a.example"};
         r.cookies = {client_stamp("a.example", std::nullopt)};
       },
       nullptr, nullptr},
      {"domain exact is case-sensitive",
       [](CorsSpec& s, QzRequest& r) {
         s.domains = std::vector<std::string>{"a.example"};
         r.cookies = {client_stamp("A.example", std::nullopt)};
       },
       "qz:cors:701", "Domain not allowed for CORS"},
      {"method exact, as the request has it",
       [](CorsSpec& s, QzRequest& r) {
         s.methods = std::vector<std::string>{"get", "post"};
         r.method = "GET";
       },
       "qz:cors:702", "Method GET not allowed for CORS. Allowed [\"get\", \"post\"]"},
      {"method listed", [](CorsSpec& s, QzRequest&) { s.methods = std::vector<std::string>{"post", "get"}; }, nullptr,
       nullptr},
      {"empty method list", [](CorsSpec& s, QzRequest&) { s.methods = std::vector<std::string>{}; }, "qz:cors:702",
       "Method get not allowed for CORS. Allowed []"},
      {"transport not listed (real)",
       [](CorsSpec& s, QzRequest&) { s.transports = std::vector<std::string>{"qz:quik:dev"}; }, "qz:cors:704",
       "Transport protocol not allowed for CORS"},
      {"transport listed (dev)",
       [](CorsSpec& s, QzRequest& r) {
         s.transports = std::vector<std::string>{"qz:quik:dev"};
         r.transport = "qz:quik:dev";
       },
       nullptr, nullptr},
      {"other transports always pass",
       [](CorsSpec& s, QzRequest& r) {
         s.transports = std::vector<std::string>{};
         r.transport = "qz:raw:dev";
       },
       nullptr, nullptr},
      {"order: client type first",
       [](CorsSpec& s, QzRequest& r) {
         s = CorsSpec{};
         s.domains = s.methods = s.transports = std::vector<std::string>{};
         r.cookies = {client_stamp("a.example", MsgValue::integer(3))};
       },
       "qz:cors:703", "Client type unknown not allowed for CORS. Allowed []"},
      {"order: object type before domain",
       [](CorsSpec& s, QzRequest&) {
         s.object_types = {};
         s.domains = s.methods = s.transports = std::vector<std::string>{};
       },
       "qz:cors:708", "Object type vel not allowed for CORS. Allowed []"},
      {"order: domain before method",
       [](CorsSpec& s, QzRequest&) { s.domains = s.methods = s.transports = std::vector<std::string>{}; },
       "qz:cors:701", "Domain not allowed for CORS"},
      {"order: method before transport",
       [](CorsSpec& s, QzRequest&) { s.methods = s.transports = std::vector<std::string>{}; }, "qz:cors:702",
       "Method get not allowed for CORS. Allowed []"},
  };
  // Each case starts from the open policy and a plain lowercase get with no cookies or transport
  // set.
  for (const Case& c : cases) {
    CorsSpec spec = open_policy();
    QzRequest req = request("api", "get", "/");
    c.edit(spec, req);
    std::optional<QzResponse> got = cors_check(CorsPolicy::compile(spec), req);
    ASSERT_EQ(got.has_value(), c.code != nullptr) << c.what;
    if (got) {
      EXPECT_EQ(refusal(*got), std::make_pair(std::string(c.code), std::string(c.message))) << c.what;
    }
  }
}

// Per these cases, "*" needs at least one byte and crosses no "." or "~". "**" matches anything,
// including the empty string and the separators. "***" matches across separators but still needs a
// byte before ".example".
TEST(Cors, DomainGlobs) {
  struct Case {
    const char* entry;
    const char* domain;
    bool allowed;
  };
  const Case cases[] = {
      {"*.example", "a.example", true},     {"*.example", "a.b.example", false},
      {"*.example", ".example", false},     {"*.example", "example", false},
      {"**.example", "a.example", true},    {"**.example", "a.b.example", true},
      {"**.example", ".example", true},     {"**.example", "example", false},
      {"*~example", "a~example", true},     {"*~example", "a~b~example", false},
      {"***.example", "a.b.c.example", true}, {"***.example", ".example", false},
      {"**", "", true},
  };
  for (const Case& c : cases) {
    CorsSpec spec = open_policy();
    // The exact entry never matches these domains, so the glob alone decides.
    spec.domains = std::vector<std::string>{"exact.example", c.entry};
    QzRequest req = request("api", "get", "/");
    req.cookies = {client_stamp(c.domain, std::nullopt)};
    EXPECT_EQ(!cors_check(CorsPolicy::compile(spec), req).has_value(), c.allowed) << c.entry << " " << c.domain;
  }
  // A domain beyond the glob limit matches no glob, though an exact entry still works.
  const std::string longest(kMaxPatternText + 1, 'a');
  CorsSpec spec = open_policy();
  spec.domains = std::vector<std::string>{"**"};
  QzRequest req = request("api", "get", "/");
  req.cookies = {client_stamp(longest.c_str(), std::nullopt)};
  EXPECT_TRUE(cors_check(CorsPolicy::compile(spec), req).has_value());
  spec.domains->push_back(longest);
  EXPECT_FALSE(cors_check(CorsPolicy::compile(spec), req).has_value());
}

// ---- Building the route table ------------------------------------------

TEST(RouteTable, FirstRegistrationFailureNamesTheRoute) {
  // A case with an error lists a failing spec first; later specs, valid or not, are never
  // reported.
  struct Case {
    std::vector<RouteSpec> routes;
    std::optional<std::string> error;
  };
  // The first case is valid although its stream path is empty and its last route has method "b"
  // with pattern "*".
  const Case cases[] = {
      {{async_route("api", "GET", "/u/{id:int}"), stream_route("*", "*", ""), async_route("a", "b", "*")},
       std::nullopt},
      {{async_route("api", "GET", "/{a}/{a}")},
       "register route api GET /{a}/{a}: BadPattern(\"duplicate param name\")"},
      {{async_route("api", "get", "/ok"), stream_route("api", "post", "/up/{x")},
       "register stream route api post /up/{x: BadPattern(\"unclosed '{'\")"},
      {{async_route("r", "*", "!abc"), async_route("r", "*", "/{}")},
       "register route r * !abc: UnsupportedCustomRegex"},
      {{stream_route("s", "get", "/{x:^\\d+}")}, "register stream route s get /{x:^\\d+}: UnsupportedCustomRegex"},
  };
  for (const Case& c : cases) {
    // Checking with policies installed gives the same first error as building without any.
    EXPECT_EQ(check_route_table(c.routes, open_policy(), {{"api", open_policy()}}), c.error);
    int made = 0;
    auto built = build_router(
        "n", c.routes, std::nullopt, {},
        [&](const RouteSpec&) { return std::make_shared<FakeHandler>(made++, nullptr); }, nullptr);
    EXPECT_EQ(built.ok(), !c.error.has_value());
    if (c.error && !built.ok()) {
      EXPECT_EQ(built.error(), *c.error);
    }
  }
}

TEST(RouteTable, RoutesKeepOrderKindAndLowerCaseMethod) {
  const std::vector<RouteSpec> specs = {async_route("api", "GET", "/a", open_policy()), stream_route("*", "PoSt", ""),
                                        async_route("x", "*", "*")};
  std::vector<std::string> seen;
  // The factory sees each spec as written, with the original method case and the empty path.
  auto built = build_router(
      "n", specs, std::nullopt, {},
      [&](const RouteSpec& s) {
        seen.push_back(s.route + " " + s.method + " " + s.path);
        return std::make_shared<FakeHandler>(static_cast<int>(seen.size()), nullptr);
      },
      nullptr);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"api GET /a", "* PoSt ", "x * *"}));
  // Stored routes keep table order and kind, carry the lowercased method, and have a policy only
  // where the spec gave one.
  const std::vector<Route>& routes = built->routes();
  ASSERT_EQ(routes.size(), 3u);
  struct Expect {
    RouteKind kind;
    const char* name;
    const char* method;
    bool any;
    bool policy;
  };
  const Expect want[] = {{RouteKind::Async, "api", "get", false, true},
                       {RouteKind::Stream, "*", "post", false, false},
                       {RouteKind::Async, "x", "*", true, false}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(routes[i].kind, want[i].kind) << i;
    EXPECT_EQ(routes[i].name, want[i].name) << i;
    EXPECT_EQ(routes[i].method, want[i].method) << i;
    EXPECT_EQ(routes[i].pattern.is_any(), want[i].any) << i;
    EXPECT_EQ(routes[i].policy.has_value(), want[i].policy) << i;
    EXPECT_NE(routes[i].handler, nullptr) << i;
  }
  // The empty stream path was stored as the single literal "/".
  EXPECT_EQ(routes[1].pattern.segments(), (std::vector<Segment>{{Segment::Kind::Literal, "/", ParamKind::Str}}));
}

TEST(AppResponse, InternalErrorEntriesInOrder) {
  // The entries come in order, dev_error then user_error, and user_error names the server.
  const QzResponse r = internal_error_response("async handler timeout", "srv.example");
  EXPECT_EQ(command_text(r.command), "qz:app:500");
  EXPECT_EQ(r.version, 0);
  EXPECT_EQ(error_map(r),
            (Pairs{{"dev_error", "async handler timeout"}, {"user_error", "Server request error srv.example"}}));
  // The router fills in its own name as the server.
  Router router("w.example", nullptr);
  EXPECT_EQ(error_map(router.internal_error("x")),
            (Pairs{{"dev_error", "x"}, {"user_error", "Server request error w.example"}}));
}

}  // namespace
}  // namespace qz
