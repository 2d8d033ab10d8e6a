// MessagePack values (MsgValue), their codec, the wire varint and WireError.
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
//   whatever the declared count, and every length is checked against the
//   bytes that remain before anything is copied;
// - the wire varint is 2, 3, 5 or 8 bytes (top two bits of the first byte),
//   big-endian, up to 2^62-1; there is no one-byte form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qzfastobjects/result.h"

namespace qz {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Error of every binary format. Invalid carries a static message.
struct WireError {
  enum class Kind : uint8_t { Truncated, TooLarge, Invalid };
  Kind kind = Kind::Invalid;
  const char* message = "";

  static WireError truncated() { return {Kind::Truncated, ""}; }
  static WireError too_large() { return {Kind::TooLarge, ""}; }
  static WireError invalid(const char* msg) { return {Kind::Invalid, msg}; }

  // "truncated wire buffer", "value too large for wire encoding" or
  // "invalid wire data: <message>".
  std::string display() const;
  // Truncated, TooLarge or Invalid("<message>").
  std::string variant_form() const;
  bool operator==(const WireError& o) const {
    return kind == o.kind && (kind != Kind::Invalid || std::strcmp(message, o.message) == 0);
  }
};

template <class T>
using WireResult = Result<T, WireError>;
using WireStatus = Result<void, WireError>;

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

struct MsgPair;

class MsgValue {
 public:
  enum class Type : uint8_t { Nil, Bool, Int, UInt, Float, Str, Bin, Array, Map, Timestamp, Ext };
  using Array = std::vector<MsgValue>;
  using Map = std::vector<MsgPair>;

  // Special members are defined below MsgPair, where the map element type
  // is complete.
  MsgValue();
  MsgValue(const MsgValue&);
  MsgValue(MsgValue&&) noexcept;
  MsgValue& operator=(const MsgValue&);
  MsgValue& operator=(MsgValue&&) noexcept;
  ~MsgValue();

  static MsgValue boolean(bool b) { return MsgValue(std::in_place_index<1>, b); }
  static MsgValue integer(int64_t i) { return MsgValue(std::in_place_index<2>, i); }
  // Values below 2^63 become Int, others UInt.
  static MsgValue unsigned_integer(uint64_t u) {
    return u < (uint64_t{1} << 63) ? integer(static_cast<int64_t>(u)) : MsgValue(std::in_place_index<3>, u);
  }
  static MsgValue real(double d) { return MsgValue(std::in_place_index<4>, d); }
  static MsgValue str(std::string s) { return MsgValue(std::in_place_index<5>, std::move(s)); }
  static MsgValue bin(Bytes b) { return MsgValue(std::in_place_index<6>, std::move(b)); }
  static MsgValue array(Array a) { return MsgValue(std::in_place_index<7>, std::move(a)); }
  static MsgValue map(Map m);
  static MsgValue timestamp(Timestamp t) { return MsgValue(std::in_place_index<9>, t); }
  static MsgValue ext(int8_t type, Bytes data) { return MsgValue(std::in_place_index<10>, Ext{type, std::move(data)}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is(Type t) const { return type() == t; }

  // Accessors; the caller checks type() first.
  bool as_bool() const { return *std::get_if<1>(&v_); }
  int64_t as_int() const { return *std::get_if<2>(&v_); }
  uint64_t as_uint() const { return *std::get_if<3>(&v_); }
  double as_float() const { return *std::get_if<4>(&v_); }
  const std::string& as_str() const { return *std::get_if<5>(&v_); }
  const Bytes& as_bin() const { return *std::get_if<6>(&v_); }
  const Array& as_array() const { return *std::get_if<7>(&v_); }
  Array& as_array() { return *std::get_if<7>(&v_); }
  const Map& as_map() const { return *std::get_if<8>(&v_); }
  Map& as_map() { return *std::get_if<8>(&v_); }
  const Timestamp& as_timestamp() const { return *std::get_if<9>(&v_); }
  const Ext& as_ext() const { return *std::get_if<10>(&v_); }

  // Structural equality; floats compare by value (NaN != NaN).
  bool operator==(const MsgValue& o) const;

 private:
  template <size_t I, class A>
  MsgValue(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}

  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, Array, Map, Timestamp, Ext> v_;
};

struct MsgPair {
  MsgValue key;
  MsgValue value;
  bool operator==(const MsgPair& o) const { return key == o.key && value == o.value; }
};

inline MsgValue::MsgValue() = default;
inline MsgValue::MsgValue(const MsgValue&) = default;
inline MsgValue::MsgValue(MsgValue&&) noexcept = default;
inline MsgValue& MsgValue::operator=(const MsgValue&) = default;
inline MsgValue& MsgValue::operator=(MsgValue&&) noexcept = default;
inline MsgValue::~MsgValue() = default;
inline MsgValue MsgValue::map(Map m) { return MsgValue(std::in_place_index<8>, std::move(m)); }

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

// ---- Wire varint ------------------------------------------------------
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// Appends v in its shortest form; TooLarge above 2^62-1.
WireStatus wire_varint_encode(uint64_t v, Bytes& out);
struct VarintRead {
  uint64_t value;
  size_t used;
};
// Reads one varint at the start of in; Truncated when in is too short.
WireResult<VarintRead> wire_varint_decode(ByteView in);

}  // namespace qz

#include "qzfastobjects/detail/msgpack_reader.h"
