// MessagePack values (MsgValue) and their codec.
//
// Format rules enforced here:
// - the encoder always writes the shortest standard form; floats are always
//   written as 64-bit (0xCB); timestamps are extension type -1 in the 32-,
//   64- or 96-bit form chosen by value;
// - lengths and counts of 2^32 or more, negative Ext types and timestamps
//   with nanoseconds >= 10^9 do not encode (OutOfRange); arrays and maps at
//   nesting level 512 or deeper do not encode (DepthLimit);
// - the decoder is iterative: at most kMaxOpenContainers containers may be
//   open, storage is reserved for at most kMaxReserve elements per container
//   whatever the declared count (and never for more than the remaining bytes
//   could encode), and every length is checked against the bytes that remain
//   before anything is copied.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <new>
#include <utility>
#include <vector>

#include "qzfastobjects/coding.h"
#include "qzfastobjects/result.h"

namespace qz {

struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool operator==(const Timestamp&) const = default;
};

struct Ext {
  int8_t type = 0;
  Bytes data;
  bool operator==(const Ext&) const = default;
};

namespace detail {
class ValueBuilder;
}

// The bytes of a Bin value. Up to kInline bytes live inside the object, so
// the short identifiers and tags of decoded values cost no allocation;
// longer ones are kept in a Bytes. Reads like a const Bytes (data, size,
// iteration, comparison) and converts to Bytes and to ByteView.
class MsgBytes {
 public:
  static constexpr size_t kInline = 24;

  MsgBytes() noexcept {}
  MsgBytes(const uint8_t* p, size_t n) {
    if (n <= kInline) {
      if (n) std::memcpy(inl_, p, n);
    } else {
      new (&heap_) Bytes(p, p + n);
    }
    size_ = n;
  }
  explicit MsgBytes(const Bytes& b) : MsgBytes(b.data(), b.size()) {}
  explicit MsgBytes(Bytes&& b) noexcept {
    const size_t n = b.size();
    if (n <= kInline) {
      if (n) std::memcpy(inl_, b.data(), n);
    } else {
      new (&heap_) Bytes(std::move(b));
    }
    size_ = n;
  }
  MsgBytes(const MsgBytes& o) : MsgBytes(o.data(), o.size()) {}
  MsgBytes(MsgBytes&& o) noexcept { take(o); }
  MsgBytes& operator=(const MsgBytes& o) {
    if (this != &o) *this = MsgBytes(o);
    return *this;
  }
  MsgBytes& operator=(MsgBytes&& o) noexcept {
    if (this != &o) {
      clear();
      take(o);
    }
    return *this;
  }
  ~MsgBytes() { clear(); }

  const uint8_t* data() const { return heap() ? heap_.data() : inl_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  const uint8_t* cbegin() const { return begin(); }
  const uint8_t* cend() const { return end(); }
  const uint8_t& operator[](size_t i) const { return data()[i]; }
  const uint8_t& front() const { return data()[0]; }
  const uint8_t& back() const { return data()[size_ - 1]; }
  ByteView view() const { return {data(), size_}; }
  operator Bytes() const { return Bytes(begin(), end()); }  // NOLINT: reads as a Bytes

  friend bool operator==(const MsgBytes& a, const MsgBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }
  friend bool operator==(const MsgBytes& a, const Bytes& b) {
    return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  friend class detail::ValueBuilder;

  bool heap() const { return size_ > kInline; }
  void clear() noexcept {
    if (heap()) heap_.~Bytes();
    size_ = 0;
  }
  void take(MsgBytes& o) noexcept {
    if (o.heap()) {
      new (&heap_) Bytes(std::move(o.heap_));
      o.heap_.~Bytes();
    } else {
      std::memcpy(inl_, o.inl_, kInline);
    }
    size_ = o.size_;
    o.size_ = 0;
  }

  union {
    uint8_t inl_[kInline];
    Bytes heap_;  // exactly size_ bytes
  };
  size_t size_ = 0;
};

struct MsgPair;

// A tagged union. Scalars live inline; strings, byte strings, arrays, maps
// and extensions own their storage. Copying and destroying scalars never
// touches the heap-owning members.
class MsgValue {
 public:
  enum class Type : uint8_t { Nil, Bool, Int, UInt, Float, Str, Bin, Array, Map, Timestamp, Ext };
  using Array = std::vector<MsgValue>;
  using Map = std::vector<MsgPair>;

  MsgValue() noexcept {}
  MsgValue(const MsgValue& o) { copy_from(o); }
  MsgValue(MsgValue&& o) noexcept { move_from(o); }
  MsgValue& operator=(const MsgValue& o);
  MsgValue& operator=(MsgValue&& o) noexcept;
  ~MsgValue() {
    // Strings are most owning values and mostly short: their check for
    // heap storage is inline, the rest goes through one call.
    if (t_ == Type::Str) u_.s.~basic_string();
    else if (owns_storage()) release();
  }

  static MsgValue boolean(bool b) { MsgValue v; v.t_ = Type::Bool, v.u_.b = b; return v; }
  static MsgValue integer(int64_t i) { MsgValue v; v.t_ = Type::Int, v.u_.i = i; return v; }
  // Values below 2^63 become Int, others UInt.
  static MsgValue unsigned_integer(uint64_t u) {
    MsgValue v;
    if (u < (uint64_t{1} << 63)) v.t_ = Type::Int, v.u_.i = static_cast<int64_t>(u);
    else v.t_ = Type::UInt, v.u_.u = u;
    return v;
  }
  static MsgValue real(double d) { MsgValue v; v.t_ = Type::Float, v.u_.d = d; return v; }
  static MsgValue str(std::string s) { MsgValue v; v.emplace_str(std::move(s)); return v; }
  static MsgValue bin(Bytes b) { MsgValue v; v.emplace_bin(std::move(b)); return v; }
  static MsgValue array(Array a) { MsgValue v; v.emplace_array(std::move(a)); return v; }
  static MsgValue map(Map m);
  static MsgValue timestamp(Timestamp t) { MsgValue v; v.t_ = Type::Timestamp, v.u_.ts = t; return v; }
  static MsgValue ext(int8_t type, Bytes data) { MsgValue v; v.emplace_ext(type, std::move(data)); return v; }

  Type type() const { return t_; }
  bool is(Type t) const { return t_ == t; }

  // Accessors; the caller checks type() first (debug builds assert it).
  bool as_bool() const { return assert(is(Type::Bool)), u_.b; }
  int64_t as_int() const { return assert(is(Type::Int)), u_.i; }
  uint64_t as_uint() const { return assert(is(Type::UInt)), u_.u; }
  double as_float() const { return assert(is(Type::Float)), u_.d; }
  const std::string& as_str() const { return assert(is(Type::Str)), u_.s; }
  const MsgBytes& as_bin() const { return assert(is(Type::Bin)), u_.bin; }
  const Array& as_array() const { return assert(is(Type::Array)), u_.a; }
  Array& as_array() { return assert(is(Type::Array)), u_.a; }
  const Map& as_map() const { return assert(is(Type::Map)), u_.m; }
  Map& as_map() { return assert(is(Type::Map)), u_.m; }
  const Timestamp& as_timestamp() const { return assert(is(Type::Timestamp)), u_.ts; }
  const Ext& as_ext() const { return assert(is(Type::Ext)), u_.e; }

  // Structural equality; floats compare by value (NaN != NaN).
  bool operator==(const MsgValue& o) const;

 private:
  friend class detail::ValueBuilder;

  static constexpr uint32_t kOwning = (1u << static_cast<int>(Type::Str)) | (1u << static_cast<int>(Type::Bin)) |
                                      (1u << static_cast<int>(Type::Array)) | (1u << static_cast<int>(Type::Map)) |
                                      (1u << static_cast<int>(Type::Ext));
  bool owns_storage() const { return (kOwning >> static_cast<int>(t_)) & 1u; }

  // The emplace_* members expect a value that owns nothing (Nil or a scalar).
  template <class... A>
  void emplace_str(A&&... a) { new (&u_.s) std::string(std::forward<A>(a)...); t_ = Type::Str; }
  template <class... A>
  void emplace_bin(A&&... a) { new (&u_.bin) MsgBytes(std::forward<A>(a)...); t_ = Type::Bin; }
  template <class... A>
  void emplace_array(A&&... a) { new (&u_.a) Array(std::forward<A>(a)...); t_ = Type::Array; }
  template <class... A>
  void emplace_map(A&&... a);
  template <class... A>
  void emplace_ext(int8_t type, A&&... a) { new (&u_.e) Ext{type, Bytes(std::forward<A>(a)...)}; t_ = Type::Ext; }

  void release() noexcept;  // destroys the owning member; leaves Nil
  void copy_from(const MsgValue& o);
  void move_from(MsgValue& o) noexcept;

  union Storage {
    Storage() {}
    ~Storage() {}
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    Timestamp ts;
    std::string s;
    MsgBytes bin;
    Array a;
    Map m;
    Ext e;
  };
  Type t_ = Type::Nil;
  Storage u_;
};

struct MsgPair {
  // Not an aggregate, so that containers of pairs sized up front are not
  // zero-filled before each pair sets its two tags.
  MsgPair() noexcept {}
  MsgPair(MsgValue k, MsgValue v) noexcept : key(std::move(k)), value(std::move(v)) {}

  MsgValue key;
  MsgValue value;
  bool operator==(const MsgPair& o) const { return key == o.key && value == o.value; }
};

template <class... A>
void MsgValue::emplace_map(A&&... a) {
  new (&u_.m) Map(std::forward<A>(a)...);
  t_ = Type::Map;
}
inline MsgValue MsgValue::map(Map m) { MsgValue v; v.emplace_map(std::move(m)); return v; }

// The value of a UInt, or of an Int that is not negative; none otherwise.
inline std::optional<uint64_t> non_negative_int(const MsgValue& v) {
  if (v.is(MsgValue::Type::UInt)) return v.as_uint();
  if (v.is(MsgValue::Type::Int) && v.as_int() >= 0) return static_cast<uint64_t>(v.as_int());
  return std::nullopt;
}

inline void MsgValue::release() noexcept {
  switch (t_) {
    case Type::Str: u_.s.~basic_string(); break;
    case Type::Bin: u_.bin.~MsgBytes(); break;
    case Type::Array: u_.a.~Array(); break;
    case Type::Map: u_.m.~Map(); break;
    case Type::Ext: u_.e.~Ext(); break;
    default: break;
  }
  t_ = Type::Nil;
}

inline void MsgValue::move_from(MsgValue& o) noexcept {
  switch (o.t_) {
    case Type::Nil: break;
    case Type::Bool: u_.b = o.u_.b; break;
    case Type::Int: u_.i = o.u_.i; break;
    case Type::UInt: u_.u = o.u_.u; break;
    case Type::Float: u_.d = o.u_.d; break;
    case Type::Timestamp: u_.ts = o.u_.ts; break;
    case Type::Str: new (&u_.s) std::string(std::move(o.u_.s)); break;
    case Type::Bin: new (&u_.bin) MsgBytes(std::move(o.u_.bin)); break;
    case Type::Array: new (&u_.a) Array(std::move(o.u_.a)); break;
    case Type::Map: new (&u_.m) Map(std::move(o.u_.m)); break;
    case Type::Ext: new (&u_.e) Ext(std::move(o.u_.e)); break;
  }
  t_ = o.t_;
}

inline void MsgValue::copy_from(const MsgValue& o) {
  switch (o.t_) {
    case Type::Str: new (&u_.s) std::string(o.u_.s); break;
    case Type::Bin: new (&u_.bin) MsgBytes(o.u_.bin); break;
    case Type::Array: new (&u_.a) Array(o.u_.a); break;
    case Type::Map: new (&u_.m) Map(o.u_.m); break;
    case Type::Ext: new (&u_.e) Ext(o.u_.e); break;
    default: move_from(const_cast<MsgValue&>(o)); return;  // scalars: a plain copy
  }
  t_ = o.t_;
}

inline MsgValue& MsgValue::operator=(const MsgValue& o) {
  if (this != &o) {
    MsgValue tmp(o);  // o may live inside *this
    *this = std::move(tmp);
  }
  return *this;
}

inline MsgValue& MsgValue::operator=(MsgValue&& o) noexcept {
  if (this != &o) {
    if (owns_storage()) {
      MsgValue old(std::move(*this));  // o may live inside *this
      release();
      move_from(o);
    } else {
      move_from(o);
    }
  }
  return *this;
}

enum class EncodeError : uint8_t { DepthLimit, OutOfRange };
enum class DecodeError : uint8_t {
  DepthLimit,
  Truncated,
  TrailingBytes,
  ReservedMarker,
  InvalidUtf8,
  BadTimestamp,
  NegativeExtType,
};
using EncodeStatus = Result<void, EncodeError>;
const char* to_string(EncodeError e);
const char* to_string(DecodeError e);

inline constexpr uint32_t kMaxEncodeLevel = 512;      // containers at this level do not encode
inline constexpr uint32_t kMaxOpenContainers = 1024;  // decoder stack bound
inline constexpr uint32_t kMaxReserve = 4096;         // elements reserved per container on decode

// ---- Encoding ---------------------------------------------------------
// Appends the shortest MessagePack form of v. level is the nesting level of
// v (0 at top level). On failure out may hold a partial encoding.
EncodeStatus encode(const MsgValue& v, Bytes& out, uint32_t level = 0);
// A map header for pairs.size() pairs, then each key and value at level 1.
EncodeStatus encode_map(std::span<const MsgPair> pairs, Bytes& out);

// Primitive writers shared by encode() and other packers (the Python face
// packs its objects with these, so the byte table exists once).
namespace msgpack_write {
void nil(Bytes& out);
void boolean(Bytes& out, bool b);
void int64(Bytes& out, int64_t v);
void uint64(Bytes& out, uint64_t v);
void float64(Bytes& out, double d);
EncodeStatus str(Bytes& out, const char* p, size_t n);
EncodeStatus bin(Bytes& out, const uint8_t* p, size_t n);
EncodeStatus array_header(Bytes& out, size_t n);
EncodeStatus map_header(Bytes& out, size_t n);
EncodeStatus ext(Bytes& out, int8_t type, const uint8_t* p, size_t n);
EncodeStatus timestamp(Bytes& out, int64_t seconds, uint32_t nanoseconds);
}  // namespace msgpack_write

// ---- Decoding ---------------------------------------------------------
struct DecodeOptions {
  bool raw_strings = false;  // strings come back as Bin, without UTF-8 check
  bool raw_ext = true;       // ext types 17..27 and 29 come back as Bin
};

// Decodes one value at pos and moves pos just past it; bytes after the
// value are not examined. No partial value is returned on failure.
Result<MsgValue, DecodeError> decode(ByteView in, size_t& pos, DecodeOptions opt);
// One value from position 0 with raw_ext set; TrailingBytes unless it ends
// exactly at the end of in.
Result<MsgValue, DecodeError> decode_exact(ByteView in, bool raw_strings);
// Moves pos over count complete values without building them; checks
// lengths and the reserved marker only.
Result<void, DecodeError> skip(ByteView in, size_t& pos, uint64_t count);

bool is_valid_utf8(const uint8_t* p, size_t n);
inline bool is_valid_utf8(std::string_view s) { return is_valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace qz

#include "qzfastobjects/detail/msgpack_reader.h"
