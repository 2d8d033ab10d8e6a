// MessagePack codec and UTF-8 check.
// The encoder writes the shortest standard form; the decoder is the sink-
// driven reader of detail/msgpack_reader.h building MsgValue trees.
#include "qzfastobjects/serialization.h"

#include <algorithm>
#include <memory>

#include "qzfastobjects/detail/msgpack_writer.h"

namespace qz {

const char* to_string(EncodeError e) {
  return e == EncodeError::DepthLimit ? "DepthLimit" : "OutOfRange";
}

const char* to_string(DecodeError e) {
  switch (e) {
    case DecodeError::DepthLimit: return "DepthLimit";
    case DecodeError::Truncated: return "Truncated";
    case DecodeError::TrailingBytes: return "TrailingBytes";
    case DecodeError::ReservedMarker: return "ReservedMarker";
    case DecodeError::InvalidUtf8: return "InvalidUtf8";
    case DecodeError::BadTimestamp: return "BadTimestamp";
    case DecodeError::NegativeExtType: return "NegativeExtType";
  }
  return "?";
}

bool MsgValue::operator==(const MsgValue& o) const {
  if (t_ != o.t_) return false;
  switch (t_) {
    case Type::Nil: return true;
    case Type::Bool: return u_.b == o.u_.b;
    case Type::Int: return u_.i == o.u_.i;
    case Type::UInt: return u_.u == o.u_.u;
    case Type::Float: return u_.d == o.u_.d;
    case Type::Str: return u_.s == o.u_.s;
    case Type::Bin: return u_.bin == o.u_.bin;
    case Type::Array: return u_.a == o.u_.a;
    case Type::Map: return u_.m == o.u_.m;
    case Type::Timestamp: return u_.ts == o.u_.ts;
    case Type::Ext: return u_.e == o.u_.e;
  }
  return false;
}

bool is_valid_utf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) { i += 8; continue; }
    }
    const uint8_t c = p[i];
    if (c < 0x80) { ++i; continue; }
    if (c < 0xc2) return false;  // continuation byte or overlong 2-byte lead
    if (c < 0xe0) {
      if (n - i < 2 || (p[i + 1] & 0xc0) != 0x80) return false;
      i += 2;
      continue;
    }
    if (c < 0xf0) {
      if (n - i < 3 || (p[i + 1] & 0xc0) != 0x80 || (p[i + 2] & 0xc0) != 0x80) return false;
      if (c == 0xe0 && p[i + 1] < 0xa0) return false;   // overlong
      if (c == 0xed && p[i + 1] >= 0xa0) return false;  // surrogates
      i += 3;
      continue;
    }
    if (c < 0xf5) {
      if (n - i < 4 || (p[i + 1] & 0xc0) != 0x80 || (p[i + 2] & 0xc0) != 0x80 || (p[i + 3] & 0xc0) != 0x80)
        return false;
      if (c == 0xf0 && p[i + 1] < 0x90) return false;   // overlong
      if (c == 0xf4 && p[i + 1] >= 0x90) return false;  // above U+10FFFF
      i += 4;
      continue;
    }
    return false;
  }
  return true;
}

// ---- Encoding ---------------------------------------------------------
// The byte table is detail/msgpack_writer.h; these append its output.
namespace msgpack_write {

namespace {

inline void append(Bytes& out, const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }

template <class Put>
inline void put(Bytes& out, Put&& f) {
  uint8_t h[detail::kMaxPut];
  out.insert(out.end(), h, f(h));
}

// Appends a header that may not exist, then n bytes of payload.
template <class Put>
inline EncodeStatus put_then(Bytes& out, Put&& f, const uint8_t* p, size_t n) {
  uint8_t h[detail::kMaxPut];
  const uint8_t* end = f(h);
  if (!end) return EncodeError::OutOfRange;
  append(out, h, static_cast<size_t>(end - h));
  if (n) append(out, p, n);
  return {};
}

}  // namespace

void nil(Bytes& out) { out.push_back(0xc0); }
void boolean(Bytes& out, bool b) { out.push_back(b ? 0xc3 : 0xc2); }
void uint64(Bytes& out, uint64_t v) { put(out, [&](uint8_t* h) { return detail::put_uint(h, v); }); }
void int64(Bytes& out, int64_t v) { put(out, [&](uint8_t* h) { return detail::put_int(h, v); }); }
void float64(Bytes& out, double d) { put(out, [&](uint8_t* h) { return detail::put_float64(h, d); }); }

EncodeStatus str(Bytes& out, const char* p, size_t n) {
  return put_then(out, [&](uint8_t* h) { return detail::put_str_header(h, n); }, reinterpret_cast<const uint8_t*>(p),
                  n);
}

EncodeStatus bin(Bytes& out, const uint8_t* p, size_t n) {
  return put_then(out, [&](uint8_t* h) { return detail::put_bin_header(h, n); }, p, n);
}

EncodeStatus array_header(Bytes& out, size_t n) {
  return put_then(out, [&](uint8_t* h) { return detail::put_array_header(h, n); }, nullptr, 0);
}

EncodeStatus map_header(Bytes& out, size_t n) {
  return put_then(out, [&](uint8_t* h) { return detail::put_map_header(h, n); }, nullptr, 0);
}

EncodeStatus ext(Bytes& out, int8_t type, const uint8_t* p, size_t n) {
  return put_then(out, [&](uint8_t* h) { return detail::put_ext_header(h, type, n); }, p, n);
}

EncodeStatus timestamp(Bytes& out, int64_t s, uint32_t ns) {
  return put_then(out, [&](uint8_t* h) { return detail::put_timestamp(h, s, ns); }, nullptr, 0);
}

}  // namespace msgpack_write

EncodeStatus encode(const MsgValue& v, Bytes& out, uint32_t level) {
  namespace w = msgpack_write;
  switch (v.type()) {
    case MsgValue::Type::Nil: w::nil(out); return {};
    case MsgValue::Type::Bool: w::boolean(out, v.as_bool()); return {};
    case MsgValue::Type::Int: w::int64(out, v.as_int()); return {};
    case MsgValue::Type::UInt: w::uint64(out, v.as_uint()); return {};
    case MsgValue::Type::Float: w::float64(out, v.as_float()); return {};
    case MsgValue::Type::Str: return w::str(out, v.as_str().data(), v.as_str().size());
    case MsgValue::Type::Bin: return w::bin(out, v.as_bin().data(), v.as_bin().size());
    case MsgValue::Type::Timestamp: return w::timestamp(out, v.as_timestamp().seconds, v.as_timestamp().nanoseconds);
    case MsgValue::Type::Ext: return w::ext(out, v.as_ext().type, v.as_ext().data.data(), v.as_ext().data.size());
    case MsgValue::Type::Array: {
      if (level >= kMaxEncodeLevel) return EncodeError::DepthLimit;
      const auto& a = v.as_array();
      if (auto s = w::array_header(out, a.size()); !s) return s;
      for (const auto& e : a)
        if (auto s = encode(e, out, level + 1); !s) return s;
      return {};
    }
    case MsgValue::Type::Map: {
      if (level >= kMaxEncodeLevel) return EncodeError::DepthLimit;
      const auto& m = v.as_map();
      if (auto s = w::map_header(out, m.size()); !s) return s;
      for (const auto& kv : m) {
        if (auto s = encode(kv.key, out, level + 1); !s) return s;
        if (auto s = encode(kv.value, out, level + 1); !s) return s;
      }
      return {};
    }
  }
  return {};
}

EncodeStatus encode_map(std::span<const MsgPair> pairs, Bytes& out) {
  if (auto s = msgpack_write::map_header(out, pairs.size()); !s) return s;
  for (const auto& kv : pairs) {
    if (auto s = encode(kv.key, out, 1); !s) return s;
    if (auto s = encode(kv.value, out, 1); !s) return s;
  }
  return {};
}

// ---- Decoding ---------------------------------------------------------
namespace detail {

// Builds a MsgValue tree from reader events in place: every value is
// constructed in its final slot (the result, or the next element of the
// innermost open container), so nothing is moved after it is read.
// A container is created with as many Nil elements as the reader's bound
// allows and filled through a cursor; only a container whose declared count
// exceeds that bound grows element by element. A slot stays put while its
// container is open, because a container only grows when none of its
// elements is open.
class ValueBuilder {
 public:
  // root: where the top-level value is built (a Nil value).
  ValueBuilder(ByteView in, MsgValue& root) : root_(root), end_(reinterpret_cast<const char*>(in.data() + in.size())) {}
  ValueBuilder(const ValueBuilder&) = delete;
  ValueBuilder& operator=(const ValueBuilder&) = delete;

  bool nil() { slot(); return true; }
  bool boolean(bool b) { MsgValue& v = slot(); v.t_ = MsgValue::Type::Bool, v.u_.b = b; return true; }
  bool int64(int64_t i) { MsgValue& v = slot(); v.t_ = MsgValue::Type::Int, v.u_.i = i; return true; }
  bool uint64(uint64_t u) { MsgValue& v = slot(); v.t_ = MsgValue::Type::UInt, v.u_.u = u; return true; }
  bool float64(double d) { MsgValue& v = slot(); v.t_ = MsgValue::Type::Float, v.u_.d = d; return true; }
  bool str(const char* p, size_t n) {
    MsgValue& v = slot();
    if (n <= kShort && static_cast<size_t>(end_ - p) >= kShort) {
      // A fixed-size copy compiles to two moves where a call to memcpy
      // would not; the excess bytes are part of the input and are cut off.
      v.emplace_str(p, kShort);
      v.u_.s.resize(n);
    } else {
      v.emplace_str(p, n);
    }
    return true;
  }
  bool bin(const uint8_t* p, size_t n) {
    MsgValue& v = slot();
    if (n <= MsgBytes::kInline && static_cast<size_t>(end_ - reinterpret_cast<const char*>(p)) >= MsgBytes::kInline) {
      // As for strings: a fixed-size copy; bytes past n are never read back.
      new (&v.u_.bin) MsgBytes();
      std::memcpy(v.u_.bin.inl_, p, MsgBytes::kInline);
      v.u_.bin.size_ = n;
      v.t_ = MsgValue::Type::Bin;
    } else {
      v.emplace_bin(p, n);
    }
    return true;
  }
  bool timestamp(int64_t s, uint32_t ns) {
    MsgValue& v = slot();
    v.t_ = MsgValue::Type::Timestamp, v.u_.ts = Timestamp{s, ns};
    return true;
  }
  bool ext(int8_t t, const uint8_t* p, size_t n) { slot().emplace_ext(t, p, p + n); return true; }
  bool empty_array() { slot().emplace_array(); return true; }
  bool empty_map() { slot().emplace_map(); return true; }
  bool begin_array(uint32_t, uint32_t reserve) {
    MsgValue& v = slot();
    save();
    v.emplace_array(reserve);
    top_ = Top{&v, v.u_.a.data(), v.u_.a.data() + reserve, Kind::Array};
    return true;
  }
  bool begin_map(uint32_t, uint32_t reserve) {
    MsgValue& v = slot();
    save();
    v.emplace_map(reserve);
    MsgValue::Map& m = v.u_.m;
    top_ = Top{&v, m.data(), m.data() + reserve, Kind::Key};
    return true;
  }
  bool end_container() {
    top_ = frames_[--depth_];
    return true;
  }

 private:
  enum class Kind : uint8_t { Result, Array, Key, Value };  // what the next slot is
  // The innermost open container: `next` and `end` walk its elements
  // (MsgValue for an array, MsgPair for a map).
  struct Top {
    MsgValue* owner;
    void* next;
    void* end;
    Kind kind;
  };
  static constexpr uint32_t kInline = 32;
  static constexpr size_t kShort = 15;  // strings that never leave the std::string object

  [[gnu::always_inline]] MsgValue& slot() {
    switch (top_.kind) {
      case Kind::Array: {
        auto* e = static_cast<MsgValue*>(top_.next);
        if (e == top_.end) [[unlikely]] return grow_array();
        top_.next = e + 1;
        return *e;
      }
      case Kind::Key: {
        auto* e = static_cast<MsgPair*>(top_.next);
        if (e == top_.end) [[unlikely]] e = grow_map();
        top_.kind = Kind::Value;
        return e->key;
      }
      case Kind::Value: {
        auto* e = static_cast<MsgPair*>(top_.next);
        top_.next = e + 1;
        top_.kind = Kind::Key;
        return e->value;
      }
      case Kind::Result: break;
    }
    return root_;
  }

  // Past the reserved elements: one more at a time.
  [[gnu::noinline]] MsgValue& grow_array() {
    MsgValue::Array& a = top_.owner->u_.a;
    a.emplace_back();
    top_.next = top_.end = a.data() + a.size();
    return a.back();
  }
  [[gnu::noinline]] MsgPair* grow_map() {
    MsgValue::Map& m = top_.owner->u_.m;
    m.emplace_back();
    top_.end = m.data() + m.size();
    top_.next = &m.back();
    return &m.back();
  }

  void save() {
    if (depth_ == kInline && frames_ == inline_) {
      // Deep input: move the stack to the heap, sized for the reader's bound.
      deep_.reset(new Top[kMaxOpenContainers]);
      std::copy(inline_, inline_ + kInline, deep_.get());
      frames_ = deep_.get();
    }
    frames_[depth_++] = top_;
  }

  MsgValue& root_;
  const char* end_;
  Top top_{nullptr, nullptr, nullptr, Kind::Result};
  Top inline_[kInline];
  Top* frames_ = inline_;
  uint32_t depth_ = 0;
  std::unique_ptr<Top[]> deep_;
};

}  // namespace detail

Result<MsgValue, DecodeError> decode(ByteView in, size_t& pos, DecodeOptions opt) {
  // The value is built inside the result that is returned (one object on
  // every path, so it is not moved on the way out).
  Result<MsgValue, DecodeError> out{MsgValue()};
  if (pos > in.size()) {
    out = DecodeError::Truncated;
    return out;
  }
  detail::ValueBuilder b(in, *out);
  size_t p = pos;
  const auto r = detail::read_one(in, p, opt, b);
  if (r.stop != detail::ReadOutcome::Stop::Ok) {
    out = r.error;
    return out;
  }
  pos = p;
  return out;
}

Result<MsgValue, DecodeError> decode_exact(ByteView in, bool raw_strings) {
  size_t pos = 0;
  auto r = decode(in, pos, DecodeOptions{raw_strings, true});
  if (r && pos != in.size()) return DecodeError::TrailingBytes;
  return r;
}

Result<void, DecodeError> skip(ByteView in, size_t& pos, uint64_t count) {
  size_t p = pos;
  const size_t n = in.size();
  if (p > n) return DecodeError::Truncated;
  uint64_t left = count;
  while (left > 0) {
    // Every value takes at least one byte, which also bounds `left`.
    if (left > n - p) return DecodeError::Truncated;
    const uint8_t m = in[p++];
    --left;
    const size_t avail = n - p;
    uint64_t data = 0;  // bytes to step over after the header
    if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) {
      continue;
    } else if (m <= 0x8f) {
      left += 2ull * (m & 0x0f);
      continue;
    } else if (m <= 0x9f) {
      left += m & 0x0f;
      continue;
    } else if (m <= 0xbf) {
      data = m & 0x1f;
    } else {
      size_t hl = 0;  // header bytes after the marker
      switch (m) {
        case 0xc1: return DecodeError::ReservedMarker;
        case 0xc4: case 0xd9: hl = 1; if (avail < hl) return DecodeError::Truncated; data = in[p]; break;
        case 0xc5: case 0xda: hl = 2; if (avail < hl) return DecodeError::Truncated; data = load_be16(&in[p]); break;
        case 0xc6: case 0xdb: hl = 4; if (avail < hl) return DecodeError::Truncated; data = load_be32(&in[p]); break;
        case 0xc7: hl = 2; if (avail < hl) return DecodeError::Truncated; data = in[p]; break;
        case 0xc8: hl = 3; if (avail < hl) return DecodeError::Truncated; data = load_be16(&in[p]); break;
        case 0xc9: hl = 5; if (avail < hl) return DecodeError::Truncated; data = load_be32(&in[p]); break;
        case 0xca: data = 4; break;
        case 0xcb: data = 8; break;
        case 0xcc: case 0xd0: data = 1; break;
        case 0xcd: case 0xd1: data = 2; break;
        case 0xce: case 0xd2: data = 4; break;
        case 0xcf: case 0xd3: data = 8; break;
        case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: data = 1 + (uint64_t{1} << (m - 0xd4)); break;
        case 0xdc: case 0xde:
          if (avail < 2) return DecodeError::Truncated;
          left += (m == 0xde ? 2ull : 1ull) * load_be16(&in[p]);
          p += 2;
          continue;
        case 0xdd: case 0xdf:
          if (avail < 4) return DecodeError::Truncated;
          left += (m == 0xdf ? 2ull : 1ull) * load_be32(&in[p]);
          p += 4;
          continue;
        default: break;
      }
      p += hl;
    }
    if (data > n - p) return DecodeError::Truncated;
    p += static_cast<size_t>(data);
  }
  pos = p;
  return {};
}

}  // namespace qz
