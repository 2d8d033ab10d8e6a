// The KDC client: 32-byte keys of type-1 handshakes, fetched from the key
// distribution centre's node by one getKeys request over the ordinary
// secure transport (type 2: no KDC key is needed to reach the KDC), and
// kept in two tables, by keyId and by domain.
//
// getKeys request: URL "qz://<kdc domain>/api/sys/server/keys", transport
// "qz:quik:real", route "api", method "get", no cookies, version 0, payload
// an STP container (number 0, no compression) holding a MessagePack array:
// one Str per domain, or one [Int keyType, Int id] per keyId.
//
// getKeys answer: an accepted command (the DNS client's rule: Code 200,
// Flag true, Text "ok" or ending ":ok" or ":200", non-empty Bytes) and an
// STP or DMP payload whose value is an array of at most 4096 entries, each
// [[keyType, id], domain, key]: keyType 0..255 and id 0..2^56-1 as
// non-negative Int or UInt, domain a Str, key a Bin of exactly 32 bytes.
// The first bad entry rejects the whole answer.
//
// Keys are secrets: nothing here prints them or puts them into an error
// text; buffers and decoded values that held them are wiped. Nothing here
// reads a clock: time is passed in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qzfastobjects/frame.h"
#include "qzfastobjects/result.h"
#include "qzfastserver/qz_exchange.h"
#include "qzfastserver/qz_keys.h"
#include "qzfastserver/qz_node.h"

namespace qz {

inline constexpr size_t kMaxKdcAnswerEntries = 4096;
// Each table holds at most this many entries; a full table still replaces
// the entries it holds.
inline constexpr size_t kKdcTableCap = 65536;
inline constexpr uint64_t kMaxKeyIdValue = (uint64_t{1} << 56) - 1;
// A full answer (4096 entries of about 80 bytes) is a few hundred KiB; a KDC
// node that sends more is cut off here rather than at the general response
// cap, so that fetches in flight cannot be made to hold megabytes each.
inline constexpr size_t kMaxGetKeysResponseBytes = 512 * 1024;
inline constexpr const char* kGetKeysPath = "/api/sys/server/keys";

struct KdcError {
  enum class Kind : uint8_t {
    HandshakeFailed,  // "handshake with kdc server failed"
    Request,          // "kdc request: <SendError>"
    ServerRefused,    // "kdc server refused: <command text>"
    BadPayload,       // "bad kdc payload: <message>"
  };
  Kind kind = Kind::HandshakeFailed;
  SendError send{};          // Request
  std::string text;          // ServerRefused
  const char* message = "";  // BadPayload: a static text

  static KdcError of(Kind k) { return KdcError{k, {}, {}, ""}; }
  static KdcError request(SendError e) { return KdcError{Kind::Request, e, {}, ""}; }
  static KdcError refused(std::string t) { return KdcError{Kind::ServerRefused, {}, std::move(t), ""}; }
  static KdcError bad_payload(const char* m) { return KdcError{Kind::BadPayload, {}, {}, m}; }

  std::string display() const;
  // HandshakeFailed, Request(Timeout), ServerRefused("qz:error:404"),
  // BadPayload("key not 32 bytes").
  std::string variant_form() const;
  bool operator==(const KdcError& o) const;
};

// One entry of an answer.
struct KdcKeyEntry {
  std::string domain;
  KeyId key_id;
  Key32 key;
};

// A key held for a domain.
struct KdcDomainKey {
  KeyId key_id;
  Key32 key;
};

// The tables' hashes: SipHash-2-4 under a key drawn once per process, one
// key per table. KeyIds reach the owner from inbound handshakes, so their
// senders choose them and must not be able to aim them at one bucket.
struct KdcKeyIdHash {
  KdcKeyIdHash();
  explicit KdcKeyIdHash(std::array<uint64_t, 2> key) : key(key) {}
  size_t operator()(const KeyId& k) const;
  std::array<uint64_t, 2> key;
};
struct KdcDomainHash {
  KdcDomainHash();
  explicit KdcDomainHash(std::array<uint64_t, 2> key) : key(key) {}
  size_t operator()(const std::string& d) const;
  std::array<uint64_t, 2> key;
};

using KdcByKeyId = std::unordered_map<KeyId, Key32, KdcKeyIdHash>;
using KdcByDomain = std::unordered_map<std::string, KdcDomainKey, KdcDomainHash>;

// The serialized getKeys request for domains, or for keyIds, addressed to
// the KDC node kdc_domain. BadPayload "kdc url" when the URL does not parse
// or the domain would change its path, query or fragment; "getKeys
// serialize" when the request does not serialize.
Result<Bytes, KdcError> build_getkeys_by_domains(std::span<const std::string> domains, std::string_view kdc_domain);
Result<Bytes, KdcError> build_getkeys_by_keyids(std::span<const KeyId> key_ids, std::string_view kdc_domain);

// The entries of a getKeys answer payload (none: absent), in answer order.
// BadPayload, checked in this order, the first failure rejecting the whole
// answer: "empty payload", "payload container", "unsupported payload
// container", "payload is not an array", "too many key entries", then per
// entry "entry is not an array", "entry must be [keyId, domain, key]",
// "keyId not an array", "keyId must be [keyType, id]", "keyType not uint",
// "keyId.id not uint", "keyType out of u8 range", "keyId.id exceeds 7-byte
// wire field", "domain not a string", "key not bytes", "key not 32 bytes".
// The decoded value's key bytes are wiped before it is released.
Result<std::vector<KdcKeyEntry>, KdcError> parse_getkeys_answer(std::optional<ByteView> payload);

// A getKeys exchange's outcome as the KDC client sees it: a connect failure
// is HandshakeFailed, a SendError is Request, a response is accepted and
// parsed. The response's payload bytes are wiped.
Result<std::vector<KdcKeyEntry>, KdcError> getkeys_outcome(ExchangeResult r);

// What one getKeys request asks for: domains, or keyIds.
using KdcQuery = std::variant<std::vector<std::string>, std::vector<KeyId>>;

// The entries of an answer that the query asked for: for each domain (or
// keyId) asked, the first entry that names it, in the query's order. Every
// other entry (keys for domains or keyIds nobody asked for) is dropped.
std::vector<KdcKeyEntry> select_asked(const KdcQuery& q, std::vector<KdcKeyEntry> entries);

class KdcClient {
 public:
  explicit KdcClient(std::string kdc_domain);
  KdcClient(const KdcClient&) = delete;
  KdcClient& operator=(const KdcClient&) = delete;
  KdcClient(KdcClient&&) = default;

  const std::string& kdc_domain() const { return kdc_domain_; }
  const std::optional<SocketAddr>& kdc_addr() const { return kdc_addr_; }
  void set_kdc_addr(const SocketAddr& a) { kdc_addr_ = a; }

  // The by_domain entry, without any traffic; null when absent.
  const KdcDomainKey* cached(const std::string& domain) const;

  // Stores key under key_id when by_keyid has room or already holds the id
  // (a rotated key replaces the old one even in a full table), then
  // (key_id, key) under domain when by_domain has room or already holds the
  // domain. Each table that is full and lacks the entry skips it.
  void insert(const std::string& domain, KeyId key_id, const Key32& key);
  // The by_keyid half of insert alone. Returns whether the key was stored.
  bool insert_keyid(KeyId key_id, const Key32& key);
  // The by_domain half of insert alone: where keys fetched by domain go.
  // Returns whether the entry was stored.
  bool insert_domain(const std::string& domain, KeyId key_id, const Key32& key);
  // Removes the domain's entry and then its keyId from by_keyid. Returns
  // whether the domain had an entry.
  bool erase_domain(const std::string& domain);

  // The key for domain: the cached entry; nothing while the KDC address is
  // unknown (no traffic); otherwise one getKeys request through node (a
  // type-2 connection to the KDC first if needed), per_exchange for all of
  // it. The first entry for domain is returned and stored in by_domain when
  // it has room; an answer without one gives nothing. Failures leave the
  // tables unchanged.
  Result<std::optional<KdcDomainKey>, KdcError> fetch_by_domain(const std::string& domain, Node& node,
                                                                 Duration per_exchange);

  const KdcByKeyId& by_keyid() const { return by_keyid_; }
  const KdcByDomain& by_domain() const { return by_domain_; }

 private:
  std::string kdc_domain_;
  std::optional<SocketAddr> kdc_addr_;
  KdcByKeyId by_keyid_;
  KdcByDomain by_domain_;
};

// One non-blocking getKeys fetch through an endpoint: a type-2 connection
// to the KDC node (no KDC key; an existing one is reused), then one
// exchange whose answer is capped at kMaxGetKeysResponseBytes, per_exchange
// for both from the first step. A connection at the KDC's address whose
// peer is not the KDC domain is never used: the fetch ends with
// HandshakeFailed, as it does when no connection is up by the deadline.
// Stepped like a RequestExchange by the endpoint's owner.
class KdcFetch {
 public:
  KdcFetch(std::string kdc_domain, const SocketAddr& kdc_addr, KdcQuery query, Duration per_exchange);
  KdcFetch(const KdcFetch&) = delete;
  KdcFetch& operator=(const KdcFetch&) = delete;
  KdcFetch(KdcFetch&&) = default;
  KdcFetch& operator=(KdcFetch&&) = default;

  // Advances as far as the endpoint allows at now; true once done.
  bool step(Endpoint& ep, uint64_t unix_seconds, Instant now);
  bool done() const { return result_.has_value(); }
  // The latest instant at which step must run again if nothing arrives.
  Instant wake_at() const;
  const KdcQuery& query() const { return query_; }
  // Done only: the entries the query asked for (select_asked), or the
  // failure; moved out.
  Result<std::vector<KdcKeyEntry>, KdcError> take_result();

 private:
  std::string kdc_domain_;
  SocketAddr kdc_addr_;
  KdcQuery query_;
  Duration per_exchange_;
  Bytes request_;
  std::optional<Instant> deadline_;  // set by the first step
  std::unique_ptr<RequestExchange> ex_;
  std::optional<Result<std::vector<KdcKeyEntry>, KdcError>> result_;
};

}  // namespace qz
