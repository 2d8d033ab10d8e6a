// Request heads and response frames: writers and bounded readers.
#include "qzfastobjects/frame.h"

#include <array>

namespace qz {

namespace {

// Pairs a wire text with its small numeric code; the three tables below map known transports,
// methods and routes to codes that fit in a four-bit field once one is added.
struct Coded {
  std::string_view text;
  uint8_t code;
};
// Codes are written as code + 1, so a zero nibble or byte means the field is not coded.
constexpr std::array<Coded, 3> kTransports{{{"qz:quik:dev", 0}, {"qz:raw:dev", 1}, {"qz:quik:net", 2}}};
// Codes 5 and 6 are absent, so a reader that gets method nibble 6 or 7 finds no text and rejects
// the head.
constexpr std::array<Coded, 6> kMethods{{{"get", 0}, {"post", 1}, {"put", 2}, {"delete", 3}, {"patch", 4}, {"qz:sys", 7}}};
constexpr std::array<Coded, 2> kRoutes{{{"api", 0}, {"qz:net", 1}}};

// Linear search by code; returns an empty view when the code is absent, which the method reader
// treats as an error.
template <size_t N>
std::string_view coded_text(const std::array<Coded, N>& table, uint8_t code) {
  for (const auto& c : table)
    if (c.code == code) return c.text;
  return {};
}

// How one head field is written: 2 means it equals the default and is omitted, 1 means it is
// written as a table code, 0 means its text is written with a one-byte length.
struct FieldMode {
  uint8_t mode;  // 2 default, 1 coded, 0 inline
  uint8_t code;
};

// The default is tested first, so a default value is never written as a code even if it is also in
// the table. Inline text longer than 255 bytes is rejected with err as the message, because its
// length must fit in one byte.
template <size_t N>
WireResult<FieldMode> classify(std::string_view v, std::string_view dflt, const std::array<Coded, N>& table,
                               const char* err) {
  if (v == dflt) return FieldMode{2, 0};
  for (const auto& c : table)
    if (c.text == v) return FieldMode{1, c.code};
  if (v.size() >= 256) return WireError::invalid(err);
  return FieldMode{0, 0};
}

// Picks the big-endian width for a length: 0, 1, 2 or 3 for 1, 2, 4 or 8 bytes. For example, 300
// gives 1, so two bytes are written.
uint8_t width_code(uint64_t n) {
  if (n < 0x100) return 0;
  if (n < 0x10000) return 1;
  if (n <= 0xffffffffull) return 2;
  return 3;
}

// A length of 1 << code bytes; code comes from width_code(v).
void put_be(uint64_t v, uint8_t code, Bytes& out) {
  switch (code) {
    case 0: out.push_back(static_cast<uint8_t>(v)); break;
    case 1: append_be16(out, static_cast<uint16_t>(v)); break;
    case 2: append_be32(out, static_cast<uint32_t>(v)); break;
    default: append_be64(out, v); break;
  }
}

// An empty list yields empty bytes, and write_request then leaves the cookie bit clear and writes
// no cookie section.
WireResult<Bytes> cookie_bytes(const std::vector<MsgPair>& cookies) {
  Bytes out;
  if (cookies.empty()) return out;
  out.reserve(64);
  if (!encode_map(cookies, out)) return WireError::invalid("bad msgpack payload");
  return out;
}

// Payload bytes to write: a view of raw bytes, or the container encoded
// into scratch.
WireResult<ByteView> payload_view(const Payload& p, Bytes& scratch) {
  // The returned view points into p or into scratch, so both must outlive every use of it. A
  // monostate payload gives an empty view.
  if (auto* b = std::get_if<Bytes>(&p)) return ByteView(*b);
  if (auto* o = std::get_if<TempDataObject>(&p)) {
    QZ_TRY(enc, encode_object(*o));
    scratch = std::move(enc);
    return ByteView(scratch);
  }
  return ByteView();
}

// Only ASCII A to Z are changed; other bytes, including UTF-8 sequences, are copied as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// with_payload false writes the full head, including the declared payload length, but leaves out
// the payload bytes.
WireResult<Bytes> write_request(const QzRequest& req, bool with_payload) {
  // The version is packed into the top two bits of the first byte.
  if (req.version > 3) return WireError::invalid("version must be 0..3");
  // Only the method is lowercased before matching; transport and route are matched
  // case-sensitively.
  const std::string method = ascii_lower(req.method);
  QZ_TRY(t, classify(req.transport, kDefaultTransport, kTransports, "transport"));
  QZ_TRY(m, classify(method, kDefaultMethod, kMethods, "method"));
  QZ_TRY(r, classify(req.route, kDefaultRoute, kRoutes, "route"));
  QZ_TRY(cookies, cookie_bytes(req.cookies));
  Bytes scratch;
  QZ_TRY(payload, payload_view(req.payload, scratch));
  // Presence comes from the variant, so an empty Bytes payload still sets the payload bit and
  // writes a length of 0.
  const bool has_payload = !std::holds_alternative<std::monostate>(req.payload);
  const std::string url = render_url(req.url, kUrlAll);

  Bytes out;
  out.reserve(url.size() + (with_payload ? payload.size() : 0) + cookies.size() + 64);
  // First byte: version in bits 6 and 7, then the transport, method and route modes. For example,
  // version 1, default transport, coded "post" and inline route gives 0x40 | 0x20 | 0x04 = 0x64.
  out.push_back(static_cast<uint8_t>(req.version << 6 | t.mode << 4 | m.mode << 2 | r.mode));
  // One shared byte carries the transport code in its high nibble and the method code in its low
  // nibble; in the example above it is 0x02.
  if (t.mode == 1 || m.mode == 1)
    out.push_back(static_cast<uint8_t>((t.mode == 1 ? t.code + 1 : 0) << 4 | (m.mode == 1 ? m.code + 1 : 0)));
  if (r.mode == 1) out.push_back(static_cast<uint8_t>(r.code + 1));
  // All inline lengths come before all inline texts, the order that read_raw_head reads them in.
  if (t.mode == 0) out.push_back(static_cast<uint8_t>(req.transport.size()));
  if (m.mode == 0) out.push_back(static_cast<uint8_t>(method.size()));
  if (r.mode == 0) out.push_back(static_cast<uint8_t>(req.route.size()));
  if (t.mode == 0) out.insert(out.end(), req.transport.begin(), req.transport.end());
  if (m.mode == 0) out.insert(out.end(), method.begin(), method.end());
  if (r.mode == 0) out.insert(out.end(), req.route.begin(), req.route.end());

  // Layout byte: bit 7 payload, bit 6 cookies, bits 4 and 5 URL width, bits 2 and 3 cookie width.
  // Bit 0 stays clear, so a reader expects a declared payload length. For example, a 40-byte URL,
  // 300 bytes of cookies and a payload give 0x80 | 0x40 | 0x04 = 0xC4.
  const uint8_t url_w = width_code(url.size());
  const uint8_t cookie_w = width_code(cookies.size());
  uint8_t layout = static_cast<uint8_t>(url_w << 4);
  if (has_payload) layout |= 0x80;
  if (!cookies.empty()) layout |= static_cast<uint8_t>(0x40 | cookie_w << 2);
  out.push_back(layout);
  put_be(url.size(), url_w, out);
  out.insert(out.end(), url.begin(), url.end());
  if (!cookies.empty()) {
    put_be(cookies.size(), cookie_w, out);
    out.insert(out.end(), cookies.begin(), cookies.end());
  }
  if (has_payload) {
    // The declared length is written even when the payload bytes are left out, so a head-only
    // reader still learns how many bytes follow.
    QZ_CHECK(wire_varint_encode(payload.size(), out));
    if (with_payload) out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// ---- Reading ------------------------------------------------------------------
// A length of 1 << code bytes.
WireResult<uint64_t> read_be(ByteReader& r, uint8_t code) {
  switch (code) {
    case 0: { QZ_TRY(v, r.u8()); return v; }
    case 1: { QZ_TRY(v, r.be16()); return v; }
    case 2: { QZ_TRY(v, r.be32()); return v; }
    default: return r.be64();
  }
}

// The view must hold exactly one MessagePack value, and that value must be a map; bytes left over
// after it are rejected.
WireResult<std::vector<MsgPair>> read_cookies(ByteView b) {
  size_t pos = 0;
  auto v = decode(b, pos, DecodeOptions{false, true});
  if (!v || pos != b.size()) return WireError::invalid("bad msgpack payload");
  if (!v->is(MsgValue::Type::Map)) return WireError::invalid("cookies must be msgpack map");
  return std::move(v->as_map());
}

// Takes the payload that follows a head of head_len bytes.
WireResult<Payload> read_payload(ByteView in, size_t head_len, uint8_t mode, uint64_t declared) {
  const size_t rest = in.size() - head_len;
  switch (mode) {
    case 0:
      if (rest != 0) return WireError::invalid("Trailing bytes");
      return Payload();
    case 1:
      return Payload(Bytes(in.begin() + static_cast<ptrdiff_t>(head_len), in.end()));
    default:
      if (declared > rest) return WireError::truncated();
      if (declared != rest) return WireError::invalid("Trailing bytes");
      return Payload(Bytes(in.begin() + static_cast<ptrdiff_t>(head_len), in.end()));
  }
}

// The url and cookies views point into the input buffer and stay unparsed until finish_head, so
// the input must outlive this struct.
struct RawHead {
  QzRequest req;
  ByteView url;
  ByteView cookies;
  bool has_cookies = false;
  uint8_t mode = 0;
  uint64_t declared = 0;
  size_t head_len = 0;
};

WireResult<std::string> inline_text(ByteReader& c, uint8_t len) {
  QZ_TRY(b, c.bytes(len));
  if (!is_valid_utf8(b.data(), b.size())) return WireError::invalid("invalid utf-8");
  return std::string(as_text(b));
}

// Reads fields in the order write_request writes them and stops after the declared payload length.
// head_len is where the payload begins.
WireResult<RawHead> read_raw_head(ByteView in) {
  ByteReader c(in);
  RawHead h;
  QZ_TRY(flags, c.u8());
  h.req.version = flags >> 6;
  const uint8_t tmode = (flags >> 4) & 3, mmode = (flags >> 2) & 3, rmode = flags & 3;
  if (tmode == 1 || (mmode & 1)) {
    QZ_TRY(code, c.u8());
    if (tmode == 1) {
      const uint8_t n = code >> 4;
      // Transport codes must be 1 to 3; minus one, they index the three table entries.
      if (n < 1 || n > 3) return WireError::invalid("transport");
      h.req.transport = std::string(coded_text(kTransports, static_cast<uint8_t>(n - 1)));
    }
    if (mmode == 1) {
      const uint8_t n = code & 0x0f;
      const std::string_view m = n ? coded_text(kMethods, static_cast<uint8_t>(n - 1)) : std::string_view();
      if (m.empty()) return WireError::invalid("method");
      h.req.method = std::string(m);
    }
  }
  if (rmode == 1) {
    QZ_TRY(code, c.u8());
    // Route codes must be 1 or 2, matching the two route entries.
    if (code < 1 || code > 2) return WireError::invalid("route");
    h.req.route = std::string(coded_text(kRoutes, static_cast<uint8_t>(code - 1)));
  }
  uint8_t tlen = 0, mlen = 0, rlen = 0;
  if (tmode == 0) { QZ_TRY(n, c.u8()); tlen = n; }
  if (mmode == 0) { QZ_TRY(n, c.u8()); mlen = n; }
  if (rmode == 0) { QZ_TRY(n, c.u8()); rlen = n; }
  if (tmode == 0) { QZ_TRY(s, inline_text(c, tlen)); h.req.transport = std::move(s); }
  if (mmode == 0) { QZ_TRY(s, inline_text(c, mlen)); h.req.method = std::move(s); }
  if (rmode == 0) { QZ_TRY(s, inline_text(c, rlen)); h.req.route = std::move(s); }

  QZ_TRY(layout, c.u8());
  // Payload mode: 0 when there is no payload, 1 when bit 0 is also set (the payload runs to the
  // end with no length), 2 when a varint length follows.
  h.mode = (layout & 0x80) ? ((layout & 1) ? 1 : 2) : 0;
  QZ_TRY(url_len, read_be(c, (layout >> 4) & 3));
  QZ_TRY(url, c.bytes(url_len));
  h.url = url;
  if (layout & 0x40) {
    QZ_TRY(cookie_len, read_be(c, (layout >> 2) & 3));
    QZ_TRY(cookies, c.bytes(cookie_len));
    h.cookies = cookies;
    h.has_cookies = true;
  }
  if (h.mode == 2) {
    QZ_TRY(declared, c.wire_varint());
    h.declared = declared;
  }
  h.head_len = c.position();
  return h;
}

// URL and cookies of a head that has been read.
WireStatus finish_head(RawHead& h) {
  if (!is_valid_utf8(h.url.data(), h.url.size())) return WireError::invalid("invalid utf-8 in url");
  if (!parse_url(as_text(h.url), h.req.url)) return WireError::invalid("invalid url");
  if (h.has_cookies) {
    QZ_TRY(cookies, read_cookies(h.cookies));
    h.req.cookies = std::move(cookies);
  }
  return {};
}

// ---- Response -------------------------------------------------------------------
WireResult<Bytes> write_response(const QzResponse& resp, ByteView cookies, ByteView payload, bool has_payload,
                                 bool widen_length) {
  ResponseCommand::Kind kind = resp.command.kind;
  bool flag = resp.command.flag;
  // Text "ok" is sent as a true flag; command_text still gives "ok" for it, but the reader returns
  // a Flag command.
  if (kind == ResponseCommand::Kind::Text && resp.command.text == "ok") kind = ResponseCommand::Kind::Flag, flag = true;
  const bool has_cookies = !cookies.empty();

  Bytes out;
  out.reserve(payload.size() + cookies.size() + resp.command.text.size() + resp.command.bytes.size() + 64);
  uint8_t first = static_cast<uint8_t>(resp.version << 6 | static_cast<uint8_t>(kind) << 4);
  ByteView data;
  uint64_t value = 0;
  if (kind == ResponseCommand::Kind::Text) data = as_view(resp.command.text), value = data.size();
  if (kind == ResponseCommand::Kind::Bytes) data = resp.command.bytes, value = data.size();
  if (kind == ResponseCommand::Kind::Code) value = resp.command.code;

  if (kind == ResponseCommand::Kind::Flag) {
    // Flag frames carry everything in the first byte: bit 3 cookies, bit 2 payload, bit 1 the flag
    // value.
    first |= static_cast<uint8_t>((has_cookies ? 0x08 : 0) | (has_payload ? 0x04 : 0) | (flag ? 0x02 : 0));
    out.push_back(first);
  } else if (!has_cookies && !has_payload) {
    // Direct form. Version 0 can put values 0 to 14 in the nibble, with 15 as the varint marker.
    // Other versions stop at 4 so that bits 2 and 3 stay clear, which the reader takes as an
    // inline value. For example, version 0 text "hi" gives 0x22 followed by "hi".
    const uint64_t direct_limit = resp.version == 0 ? 15 : 4;
    if (value < direct_limit) {
      out.push_back(static_cast<uint8_t>(first | value));
    } else {
      out.push_back(first | 0x0f);
      QZ_CHECK(wire_varint_encode(value, out));
    }
  } else {
    // With cookies or a payload, bits 3 and 2 flag them and the value always follows as a varint.
    out.push_back(static_cast<uint8_t>(first | (has_cookies ? 0x08 : 0) | (has_payload ? 0x04 : 0)));
    // One byte more than the shortest form of these small values, so the
    // total length no longer matches the low nibble.
    if (widen_length) QZ_CHECK(wire_varint_encode_as(value, 3, out));
    else QZ_CHECK(wire_varint_encode(value, out));
  }
  // Text and Bytes data follows the value; for other kinds data is empty.
  out.insert(out.end(), data.begin(), data.end());
  if (has_cookies) {
    QZ_CHECK(wire_varint_encode(cookies.size(), out));
    out.insert(out.end(), cookies.begin(), cookies.end());
  }
  if (has_payload) {
    QZ_CHECK(wire_varint_encode(payload.size(), out));
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// True when a version-0 reader would take these bytes for a one-value
// Text or Bytes frame by their total length.
bool looks_like_direct_frame(ByteView b) {
  const uint8_t first = b[0];
  const uint8_t kind = (first >> 4) & 3, nib = first & 0x0f;
  return first <= 63 && (kind == 2 || kind == 3) && nib != 15 && b.size() == size_t{nib} + 1u;
}

}  // namespace

WireResult<Bytes> serialize_request(const QzRequest& req) { return write_request(req, true); }
WireResult<Bytes> serialize_request_head(const QzRequest& req) { return write_request(req, false); }

WireResult<QzRequest> deserialize_request(ByteView data) {
  QZ_TRY(h, read_raw_head(data));
  // Payload framing is checked before the URL and cookies are parsed, so framing errors are
  // reported first.
  QZ_TRY(payload, read_payload(data, h.head_len, h.mode, h.declared));
  QZ_CHECK(finish_head(h));
  h.req.payload = std::move(payload);
  return std::move(h.req);
}

// The payload is not checked here. Mode, declared length and head length are returned so the
// caller can find the payload in data or read it later.
WireResult<RequestHead> deserialize_request_head(ByteView data) {
  QZ_TRY(h, read_raw_head(data));
  QZ_CHECK(finish_head(h));
  return RequestHead{std::move(h.req), h.mode, h.declared, h.head_len};
}

// Cookies and payload are encoded before the version is checked, so their errors are reported
// first.
WireResult<Bytes> serialize_response(const QzResponse& resp) {
  QZ_TRY(cookies, cookie_bytes(resp.cookies));
  Bytes scratch;
  QZ_TRY(payload, payload_view(resp.payload, scratch));
  if (resp.version > 3) return WireError::invalid("version must be 0..3");
  const bool has_payload = !std::holds_alternative<std::monostate>(resp.payload);
  QZ_TRY(out, write_response(resp, cookies, payload, has_payload, false));
  // Only version 0 frames that carry cookies or a payload can collide with the direct form; when
  // they do, the frame is rebuilt with a widened value so that its length no longer matches.
  if (resp.version == 0 && (out[0] & 0x0c) != 0 && looks_like_direct_frame(out))
    return write_response(resp, cookies, payload, has_payload, true);
  return out;
}

WireResult<QzResponse> deserialize_response(ByteView data) {
  if (data.empty()) return WireError::truncated();
  const uint8_t first = data[0];
  const uint8_t kind = (first >> 4) & 3, nib = first & 0x0f;
  QzResponse resp;
  resp.version = first >> 6;
  // Direct frames exist only in version 0, and a nibble of 15 always means a varint value follows.
  if (first <= 63 && nib != 15) {
    // A Code frame is direct only when it is exactly one byte.
    if (kind == 1 && data.size() == 1) {
      resp.command = ResponseCommand::of_code(nib);
      return resp;
    }
    if ((kind == 2 || kind == 3) && data.size() == size_t{nib} + 1u) {
      const ByteView b = data.subspan(1);
      if (kind == 2) {
        if (!is_valid_utf8(b.data(), b.size())) return WireError::invalid("invalid utf-8 in command");
        resp.command = ResponseCommand::of_text(std::string(as_text(b)));
      } else {
        resp.command = ResponseCommand::of_bytes(Bytes(b.begin(), b.end()));
      }
      return resp;
    }
  }

  ByteReader c(data);
  (void)c.u8();
  bool has_cookies = false, has_payload = false, to_end = false;
  uint64_t value = 0;
  if (kind == 0) {
    has_cookies = first & 0x08, has_payload = first & 0x04, to_end = first & 0x01;
    resp.command = ResponseCommand::of_flag(first & 0x02);
  } else {
    if (nib == 0x0f) {
      QZ_TRY(v, c.wire_varint());
      value = v;
    } else if ((nib & 0x0c) == 0) {
      value = nib;
    } else {
      // Otherwise bits 3, 2 and 0 give cookies, payload and payload-to-end, and the value follows
      // as a varint.
      has_cookies = first & 0x08, has_payload = first & 0x04, to_end = first & 0x01;
      QZ_TRY(v, c.wire_varint());
      value = v;
    }
    if (kind == 1) {
      resp.command = ResponseCommand::of_code(value);
    } else {
      QZ_TRY(b, c.bytes(value));
      if (kind == 2) {
        if (!is_valid_utf8(b.data(), b.size())) return WireError::invalid("invalid utf-8");
        resp.command = ResponseCommand::of_text(std::string(as_text(b)));
      } else {
        resp.command = ResponseCommand::of_bytes(Bytes(b.begin(), b.end()));
      }
    }
  }
  ByteView cookies;
  if (has_cookies) {
    QZ_TRY(n, c.wire_varint());
    QZ_TRY(b, c.bytes(n));
    cookies = b;
  }
  const uint8_t mode = has_payload ? (to_end ? 1 : 2) : 0;
  uint64_t declared = 0;
  if (mode == 2) {
    QZ_TRY(n, c.wire_varint());
    declared = n;
  }
  // The payload framing is checked before the cookie bytes are decoded.
  QZ_TRY(payload, read_payload(data, c.position(), mode, declared));
  if (has_cookies) {
    QZ_TRY(list, read_cookies(cookies));
    resp.cookies = std::move(list);
  }
  resp.payload = std::move(payload);
  return resp;
}

}  // namespace qz
