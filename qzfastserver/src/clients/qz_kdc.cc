// getKeys request and answer, the key tables, the fetch over an endpoint
// and its blocking form.
#include "qzfastserver/qz_kdc.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "qzfastserver/qz_crypto.h"
#include "qzfastserver/qz_dns.h"

namespace qz {

namespace {

// Maps each error kind to its bare name for variant_form; the fallback return covers a value
// outside the four listed kinds.
const char* kind_name(KdcError::Kind k) {
  switch (k) {
    case KdcError::Kind::HandshakeFailed: return "HandshakeFailed";
    case KdcError::Kind::Request: return "Request";
    case KdcError::Kind::ServerRefused: return "ServerRefused";
    case KdcError::Kind::BadPayload: return "BadPayload";
  }
  return "Unknown";
}

// Wipes bytes in place with OPENSSL_cleanse; an empty buffer is skipped, so no call is made on a
// zero-length buffer.
void wipe(const MsgBytes& b) {
  // The bytes belong to a value this file decoded and owns; only the
  // accessor is const.
  if (!b.empty()) OPENSSL_cleanse(const_cast<uint8_t*>(b.data()), b.size());
}

void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// Wipes the key position of every entry of a decoded answer, whatever shape
// the rest has: that is where a KDC puts keys.
struct WipeKeysOnExit {
  const MsgValue* value;
  ~WipeKeysOnExit() {
    if (!value->is(MsgValue::Type::Array)) return;
    for (const MsgValue& e : value->as_array()) {
      if (!e.is(MsgValue::Type::Array)) continue;
      for (const MsgValue& f : e.as_array())
        if (f.is(MsgValue::Type::Bin)) wipe(f.as_bin());
    }
  }
};

Result<Bytes, KdcError> build_getkeys(MsgValue body, std::string_view kdc_domain) {
  QzRequest req;
  std::string text = "qz://";
  text.append(kdc_domain).append(kGetKeysPath);
  // A domain holding "/", "?" or "#" would send the request somewhere else.
  if (!parse_url(text, req.url) || req.url.path != kGetKeysPath || !req.url.query.empty() || req.url.fragment ||
      !req.url.host)
    return KdcError::bad_payload("kdc url");
  // Transport, route, method and version are fixed for every getKeys request; only the URL host
  // and the body vary between calls.
  req.transport = "qz:quik:real";
  req.route = "api";
  req.method = "get";
  req.version = 0;
  // The body travels as an STP container with number 0 and no compression.
  req.payload = TempDataObject{Stp{std::move(body), 0, Compression{}}};
  auto bytes = serialize_request(req);
  if (!bytes) return KdcError::bad_payload("getKeys serialize");
  return std::move(*bytes);
}

// Two fresh OS random words form one 128-bit SipHash key.
std::array<uint64_t, 2> fresh_process_key() { return {os_random_u64(), os_random_u64()}; }

}  // namespace

// Human-readable text; Request nests the send error's own display, so a response cap reads "kdc
// request: response exceeded size cap".
std::string KdcError::display() const {
  switch (kind) {
    case Kind::HandshakeFailed: return "handshake with kdc server failed";
    case Kind::Request: return "kdc request: " + send.display();
    case Kind::ServerRefused: return "kdc server refused: " + text;
    case Kind::BadPayload: return std::string("bad kdc payload: ") + message;
  }
  return "unknown kdc error";
}

// Debug form with the payload text quoted; kinds carrying no data print their bare name.
std::string KdcError::variant_form() const {
  switch (kind) {
    case Kind::Request: return "Request(" + send.variant_form() + ")";
    case Kind::ServerRefused: return "ServerRefused(\"" + text + "\")";
    case Kind::BadPayload: return std::string("BadPayload(\"") + message + "\")";
    default: return kind_name(kind);
  }
}

// Equal only when kinds match and, for kinds with data, that one field matches; BadPayload
// compares message contents through string_view, so two separately built messages with the same
// text are equal.
bool KdcError::operator==(const KdcError& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Request: return send == o.send;
    case Kind::ServerRefused: return text == o.text;
    case Kind::BadPayload: return std::string_view(message) == o.message;
    default: return true;
  }
}

// The function-local static is built once per process, so every KdcKeyIdHash shares one key;
// KdcDomainHash has its own static and hence its own random key.
KdcKeyIdHash::KdcKeyIdHash() {
  static const std::array<uint64_t, 2> process_key = fresh_process_key();
  key = process_key;
}

// Hashes nine bytes: the key type, then the 64-bit id little-endian; all eight id bytes take part,
// so {1, 0} and {1, 1<<55} differ in the seventh id byte.
size_t KdcKeyIdHash::operator()(const KeyId& k) const {
  uint8_t buf[9];
  buf[0] = k.key_type;
  for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<uint8_t>(k.id >> (8 * i));
  return static_cast<size_t>(siphash24(key, buf));
}

KdcDomainHash::KdcDomainHash() {
  static const std::array<uint64_t, 2> process_key = fresh_process_key();
  key = process_key;
}

// SipHash over the domain's bytes under this table's own process key.
size_t KdcDomainHash::operator()(const std::string& d) const {
  return static_cast<size_t>(siphash24(key, as_view(d)));
}

// Body is a flat array of the domain strings in the caller's order; duplicates are sent as given.
Result<Bytes, KdcError> build_getkeys_by_domains(std::span<const std::string> domains, std::string_view kdc_domain) {
  MsgValue::Array a;
  a.reserve(domains.size());
  for (const std::string& d : domains) a.push_back(MsgValue::str(d));
  return build_getkeys(MsgValue::array(std::move(a)), kdc_domain);
}

// Body is an array of [keyType, id] pairs, the type as a signed integer and the id unsigned; an
// empty span still builds a request with an empty array.
Result<Bytes, KdcError> build_getkeys_by_keyids(std::span<const KeyId> key_ids, std::string_view kdc_domain) {
  MsgValue::Array a;
  a.reserve(key_ids.size());
  for (const KeyId& k : key_ids)
    a.push_back(MsgValue::array({MsgValue::integer(k.key_type), MsgValue::unsigned_integer(k.id)}));
  return build_getkeys(MsgValue::array(std::move(a)), kdc_domain);
}

// Checks run in a fixed order and the first failure returns its text: container, array shape,
// entry cap, then per entry its shape, keyId shape, integer types, ranges, domain type, key type
// and key length. Entries come back in answer order, duplicates included.
Result<std::vector<KdcKeyEntry>, KdcError> parse_getkeys_answer(std::optional<ByteView> payload) {
  if (!payload) return KdcError::bad_payload("empty payload");
  auto obj = decode_object(*payload);
  if (!obj) return KdcError::bad_payload("payload container");
  const MsgValue* value = nullptr;
  // Only STP and DMP containers carry a MessagePack value; any other decoded container is refused.
  if (const Stp* s = std::get_if<Stp>(&*obj)) value = &s->value;
  else if (const Dmp* d = std::get_if<Dmp>(&*obj)) value = &d->value;
  else return KdcError::bad_payload("unsupported payload container");
  // Declared after obj so it is destroyed first, wiping key bytes while the decoded value still
  // exists, on every return path including success, after the keys were copied into Key32.
  const WipeKeysOnExit wipe_keys{value};
  if (!value->is(MsgValue::Type::Array)) return KdcError::bad_payload("payload is not an array");
  const MsgValue::Array& list = value->as_array();
  // The cap is checked before any entry is looked at: with a cap of 4096, an answer of 4097
  // entries fails here even if every entry is well formed.
  if (list.size() > kMaxKdcAnswerEntries) return KdcError::bad_payload("too many key entries");

  std::vector<KdcKeyEntry> out;
  out.reserve(list.size());
  for (const MsgValue& e : list) {
    if (!e.is(MsgValue::Type::Array)) return KdcError::bad_payload("entry is not an array");
    const MsgValue::Array& f = e.as_array();
    if (f.size() != 3) return KdcError::bad_payload("entry must be [keyId, domain, key]");
    if (!f[0].is(MsgValue::Type::Array)) return KdcError::bad_payload("keyId not an array");
    const MsgValue::Array& kid = f[0].as_array();
    if (kid.size() != 2) return KdcError::bad_payload("keyId must be [keyType, id]");
    // Both parts are checked for being non-negative integers before either range check, so a
    // real-valued id reports "not uint" rather than a range error.
    const std::optional<uint64_t> type = non_negative_int(kid[0]);
    if (!type) return KdcError::bad_payload("keyType not uint");
    const std::optional<uint64_t> id = non_negative_int(kid[1]);
    if (!id) return KdcError::bad_payload("keyId.id not uint");
    // keyType must fit the u8 of KeyId and id the 7-byte wire field, so kMaxKeyIdValue passes and
    // one more fails.
    if (*type > 255) return KdcError::bad_payload("keyType out of u8 range");
    if (*id > kMaxKeyIdValue) return KdcError::bad_payload("keyId.id exceeds 7-byte wire field");
    if (!f[1].is(MsgValue::Type::Str)) return KdcError::bad_payload("domain not a string");
    if (!f[2].is(MsgValue::Type::Bin)) return KdcError::bad_payload("key not bytes");
    const MsgBytes& key = f[2].as_bin();
    if (key.size() != kKeyLen) return KdcError::bad_payload("key not 32 bytes");
    // The key is copied out of the decoded buffer here; that buffer is then wiped by wipe_keys on
    // return.
    out.push_back(KdcKeyEntry{f[1].as_str(), KeyId{static_cast<uint8_t>(*type), *id},
                              Key32(std::span<const uint8_t, kKeyLen>(key.data(), kKeyLen))});
  }
  return out;
}

// Turns one exchange result into entries or an error: a connect failure becomes HandshakeFailed,
// any other failure is held as a SendError and wrapped as Request.
Result<std::vector<KdcKeyEntry>, KdcError> getkeys_outcome(ExchangeResult r) {
  if (!r) {
    if (std::holds_alternative<ConnectError>(r.error())) return KdcError::of(KdcError::Kind::HandshakeFailed);
    return KdcError::request(std::get<SendError>(r.error()));
  }
  QzResponse& resp = *r;
  // The payload may hold keys whatever the command says.
  struct WipeOnExit {
    Bytes* b;
    ~WipeOnExit() {
      if (b) wipe(*b);
    }
  } const wipe_payload{std::get_if<Bytes>(&resp.payload)};
  // One acceptance rule for every service answer: the DNS client's.
  if (auto accepted = accept_getip_command(resp.command); !accepted) return KdcError::refused(accepted.error().text);
  // Raw bytes are parsed directly, leaving the guard to wipe them afterwards.
  if (wipe_payload.b) return parse_getkeys_answer(ByteView(*wipe_payload.b));
  // An already decoded object is re-encoded and parsed like raw bytes, so both forms meet the same
  // checks; the temporary encoding is wiped right after parsing.
  if (const TempDataObject* o = std::get_if<TempDataObject>(&resp.payload)) {
    // Decoded responses carry raw bytes; an object is judged by its bytes.
    auto bytes = encode_object(*o);
    if (!bytes) return KdcError::bad_payload("payload container");
    auto parsed = parse_getkeys_answer(ByteView(*bytes));
    wipe(*bytes);
    return parsed;
  }
  // A response with no payload reaches here and yields "empty payload".
  return parse_getkeys_answer(std::nullopt);
}

// Keeps, per item asked and in the query's order, the entry at the first answer index naming it;
// an item asked twice is returned once and unasked entries are dropped. Entries are taken by value
// and moved out.
std::vector<KdcKeyEntry> select_asked(const KdcQuery& q, std::vector<KdcKeyEntry> entries) {
  // One pass over each side: a request may ask for a thousand items and an
  // answer hold four thousand entries.
  std::vector<KdcKeyEntry> out;
  if (const auto* domains = std::get_if<std::vector<std::string>>(&q)) {
    std::unordered_map<std::string_view, size_t> first;
    // emplace leaves an existing key untouched, so each domain maps to its earliest index: with
    // c~x at indices 2 and 3, a query for c~x takes index 2.
    for (size_t i = 0; i < entries.size(); ++i) first.emplace(entries[i].domain, i);
    std::unordered_set<std::string_view> seen;
    for (const std::string& d : *domains) {
      auto it = first.find(d);
      if (it != first.end() && seen.insert(d).second) out.push_back(std::move(entries[it->second]));
    }
  } else {
    // Same pass keyed by the whole KeyId, so {2, 1} does not match an entry with {1, 1}.
    std::unordered_map<KeyId, size_t, KdcKeyIdHash> first;
    for (size_t i = 0; i < entries.size(); ++i) first.emplace(entries[i].key_id, i);
    std::unordered_set<KeyId, KdcKeyIdHash> seen;
    for (const KeyId& id : std::get<std::vector<KeyId>>(q)) {
      auto it = first.find(id);
      if (it != first.end() && seen.insert(id).second) out.push_back(std::move(entries[it->second]));
    }
  }
  return out;
}

KdcClient::KdcClient(std::string kdc_domain) : kdc_domain_(std::move(kdc_domain)) {}

// Returns a pointer into by_domain_, valid until that table is next changed.
const KdcDomainKey* KdcClient::cached(const std::string& domain) const {
  auto it = by_domain_.find(domain);
  return it == by_domain_.end() ? nullptr : &it->second;
}

// A keyId already held is always overwritten, even in a full table, so a rotated key takes effect;
// a new keyId is stored only below kKdcTableCap. Returns false only when a new keyId was skipped.
bool KdcClient::insert_keyid(KeyId key_id, const Key32& key) {
  if (auto it = by_keyid_.find(key_id); it != by_keyid_.end()) {
    it->second = key.clone();
    return true;
  }
  if (by_keyid_.size() >= kKdcTableCap) return false;
  by_keyid_.emplace(key_id, key.clone());
  return true;
}

// Same rule as insert_keyid for the domain table: replace whenever present, add only below the
// cap.
bool KdcClient::insert_domain(const std::string& domain, KeyId key_id, const Key32& key) {
  if (auto it = by_domain_.find(domain); it != by_domain_.end()) {
    it->second = KdcDomainKey{key_id, key.clone()};
    return true;
  }
  if (by_domain_.size() >= kKdcTableCap) return false;
  by_domain_.emplace(domain, KdcDomainKey{key_id, key.clone()});
  return true;
}

// Each table applies its own cap independently; either insert may be skipped while the other
// succeeds, and neither result is reported.
void KdcClient::insert(const std::string& domain, KeyId key_id, const Key32& key) {
  insert_keyid(key_id, key);
  insert_domain(domain, key_id, key);
}

// Removes the domain and only the keyId it currently names from by_keyid; keyIds stored earlier
// for that domain stay.
bool KdcClient::erase_domain(const std::string& domain) {
  auto it = by_domain_.find(domain);
  if (it == by_domain_.end()) return false;
  by_keyid_.erase(it->second.key_id);
  by_domain_.erase(it);
  return true;
}

// Returns the domain table's entry without network traffic when cached; with no KDC address set it
// returns an empty optional and sends nothing. Otherwise it drives a KdcFetch to completion,
// stores the one selected entry in by_domain_ only and returns it; a full table still returns the
// key unstored.
Result<std::optional<KdcDomainKey>, KdcError> KdcClient::fetch_by_domain(const std::string& domain, Node& node,
                                                                         Duration per_exchange) {
  using Out = std::optional<KdcDomainKey>;
  // The cached key is cloned so the caller gets its own copy while the table keeps its entry.
  if (const KdcDomainKey* c = cached(domain)) return Out(KdcDomainKey{c->key_id, c->key.clone()});
  if (!kdc_addr_) return Out();
  KdcFetch fetch(kdc_domain_, *kdc_addr_, std::vector<std::string>{domain}, per_exchange);
  run_blocking(
      node, [&](Endpoint& ep, uint64_t unix_seconds, Instant now) { return fetch.step(ep, unix_seconds, now); },
      [&] { return fetch.wake_at(); });
  auto r = fetch.take_result();
  if (!r) return r.error();
  // The KDC had no entry for this domain: an empty optional, and nothing is stored.
  if (r->empty()) return Out();
  // A single-domain query leaves at most one entry after select_asked.
  KdcKeyEntry& e = r->front();
  insert_domain(domain, e.key_id, e.key);
  return Out(KdcDomainKey{e.key_id, std::move(e.key)});
}

KdcFetch::KdcFetch(std::string kdc_domain, const SocketAddr& kdc_addr, KdcQuery query, Duration per_exchange)
    : kdc_domain_(std::move(kdc_domain)), kdc_addr_(kdc_addr), query_(std::move(query)), per_exchange_(per_exchange) {}

// Returns true once result_ holds a value. The first call builds the request and fixes one
// deadline, now + per_exchange, which bounds both connecting and the exchange. While not connected
// it returns false until that deadline passes.
bool KdcFetch::step(Endpoint& ep, uint64_t unix_seconds, Instant now) {
  if (result_) return true;
  if (!deadline_) {
    // The query's alternative decides which body builder is used; a build failure ends the fetch
    // at once without any traffic.
    auto bytes = std::holds_alternative<std::vector<std::string>>(query_)
                     ? build_getkeys_by_domains(std::get<std::vector<std::string>>(query_), kdc_domain_)
                     : build_getkeys_by_keyids(std::get<std::vector<KeyId>>(query_), kdc_domain_);
    if (!bytes) {
      result_.emplace(bytes.error());
      return true;
    }
    request_ = std::move(*bytes);
    deadline_ = now + per_exchange_;
  }
  if (!ex_) {
    if (advance_connect(ep, kdc_addr_, kdc_domain_, std::nullopt, unix_seconds, now) != ConnectProgress::Connected) {
      if (now < *deadline_) return false;
      result_.emplace(KdcError::of(KdcError::Kind::HandshakeFailed));
      return true;
    }
    // A session at the KDC's address with anybody else is not the KDC.
    if (ep.peer_domain(kdc_addr_) != kdc_domain_) {
      result_.emplace(KdcError::of(KdcError::Kind::HandshakeFailed));
      return true;
    }
    ExchangeOptions opts;
    // Responses are capped in size and marked to be wiped, since they carry keys.
    opts.response_cap = kMaxGetKeysResponseBytes;
    opts.wipe_response = true;
    ex_ = std::make_unique<RequestExchange>(kdc_addr_, std::move(request_), *deadline_, std::move(opts));
  }
  // getkeys_outcome and select_asked run only once the exchange is done; the exchange is released
  // right after taking its result.
  if (ex_->step(ep, unix_seconds, now) != RequestExchange::Phase::Done) return false;
  auto r = getkeys_outcome(ex_->take_result());
  ex_.reset();
  if (r) result_.emplace(select_asked(query_, std::move(*r)));
  else result_.emplace(r.error());
  return true;
}

// Tells the blocking loop when to step next: the exchange's own time while one runs, else the
// deadline while still connecting.
Instant KdcFetch::wake_at() const {
  if (ex_) return ex_->wake_at();
  if (deadline_ && !result_) return *deadline_;
  // Not started yet (or done): step at once.
  return Instant::min();
}

// Expects step to have returned true; result_ is moved out and cleared.
Result<std::vector<KdcKeyEntry>, KdcError> KdcFetch::take_result() {
  Result<std::vector<KdcKeyEntry>, KdcError> r = std::move(*result_);
  result_.reset();
  return r;
}

}  // namespace qz
