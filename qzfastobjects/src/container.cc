// Readers and writers of the five payload containers.
#include "qzfastobjects/container.h"

#include <algorithm>

namespace qz {

// Custom-named interpretators and the listed standard codes get the default-constructed
// descriptor; every other standard code gets Compression::zstd(2). encode_itp uses this only when
// the ITP carries no descriptor of its own.
Compression itp_default_compression(const Itp& itp) {
  if (itp.custom_name) return {};
  const uint16_t c = itp.standard_code;
  const bool plain = c == 12 || (c >= 42 && c <= 49) || (c >= 51 && c <= 62) || c == 65 || c == 66 || c == 68 ||
                     c == 70;
  return plain ? Compression{} : Compression::zstd(2);
}

namespace {

// Highest standard interpretator code accepted by both decode_itp and encode_itp; 0 is invalid and
// 1 marks a custom name.
constexpr uint16_t kMaxStandardItp = 71;

// A varint length and that many bytes of UTF-8.
WireResult<std::string> read_text(ByteReader& r) {
  // A length that runs past the input fails inside ByteReader before any UTF-8 check.
  QZ_TRY(n, r.quic_varint());
  QZ_TRY(b, r.bytes(n));
  if (!is_valid_utf8(b.data(), b.size())) return WireError::invalid("invalid utf-8");
  return std::string(as_text(b));
}

// Reads the first two bytes as a big-endian container code and rejects any other type with the
// caller's message.
WireStatus check_type(ByteReader& r, ContainerType want, const char* wrong) {
  QZ_TRY(code, r.be16());
  if (code != static_cast<uint16_t>(want)) return WireError::invalid(wrong);
  return {};
}

// The body as stored, decompressed when the descriptor says so.
WireResult<Bytes> open_body(ByteView stored, const Compression& c) {
  // Repeats compress's algorithm and dictionary checks. The level is not checked because a zstd
  // frame decodes without it. Decompression goes through decompress, so the library's output
  // limits apply.
  if (!c.compressed) return Bytes(stored.begin(), stored.end());
  if (c.dictionary) return WireError::invalid("pretrained map decompression not implemented");
  if (c.algorithm != 0) return WireError::invalid("unknown compression algorithm code");
  return decompress(stored);
}

// One MessagePack value that fills the whole body.
WireResult<MsgValue> body_value(ByteView body) {
  // Every decoder failure becomes the same payload error.
  auto v = decode_exact(body, false);
  if (!v) return WireError::invalid("bad msgpack payload");
  return std::move(*v);
}

// Fails with TooLarge when a descriptor field exceeds its bit width, before anything is appended.
WireStatus put_descriptor(const Compression& c, Bytes& out) {
  QZ_TRY(b, c.to_byte());
  out.push_back(b);
  return {};
}

// Writes the same varint length plus UTF-8 form that read_text reads; invalid UTF-8 is rejected
// before any byte is written.
WireStatus put_text(std::string_view s, Bytes& out) {
  if (!is_valid_utf8(s)) return WireError::invalid("invalid utf-8");
  QZ_CHECK(quic_varint_encode(s.size(), out));
  out.insert(out.end(), s.begin(), s.end());
  return {};
}

void put_type(ContainerType t, Bytes& out) { append_be16(out, static_cast<uint16_t>(t)); }

// Uncompressed bodies are appended directly; compressed ones go through compress first, so its
// algorithm, dictionary and level checks apply.
WireStatus put_body(ByteView body, const Compression& c, Bytes& out) {
  if (!c.compressed) {
    out.insert(out.end(), body.begin(), body.end());
    return {};
  }
  QZ_TRY(packed, compress(body, c));
  out.insert(out.end(), packed.begin(), packed.end());
  return {};
}

WireResult<Bytes> value_body(const MsgValue& v) {
  Bytes body;
  if (!encode(v, body)) return WireError::invalid("bad msgpack payload");
  return body;
}

// ---- VFSD frames ----------------------------------------------------------
WireResult<VfsdFrame> frame_from_value(const MsgValue& v) {
  // A frame is a 5-element array: type (0..65535), name (str), abs_id (exactly 32 bytes),
  // updated_ns (0..kMaxVarint) and payload (bytes or nil).
  if (!v.is(MsgValue::Type::Array) || v.as_array().size() != 5)
    return WireError::invalid("VFSD frame must be a tuple/list of 5 items");
  const auto& a = v.as_array();
  VfsdFrame f;
  if (!a[0].is(MsgValue::Type::Int)) return WireError::invalid("frame type must be int");
  if (a[0].as_int() < 0 || a[0].as_int() > 65535) return WireError::invalid("frame type range");
  f.type = static_cast<uint16_t>(a[0].as_int());
  if (!a[1].is(MsgValue::Type::Str)) return WireError::invalid("frame name must be str");
  f.name = a[1].as_str();
  if (!a[2].is(MsgValue::Type::Bin) || a[2].as_bin().size() != 32)
    return WireError::invalid("frame abs_id must be bytes(32)");
  f.abs_id = a[2].as_bin();
  if (!a[3].is(MsgValue::Type::Int)) return WireError::invalid("frame updated_ns must be int");
  if (a[3].as_int() < 0) return WireError::invalid("value must be >= 0");
  // The negative check above ensures the cast keeps the value.
  if (static_cast<uint64_t>(a[3].as_int()) > kMaxVarint) return WireError::invalid("value exceeds 2^62-1");
  f.updated_ns = static_cast<uint64_t>(a[3].as_int());
  if (a[4].is(MsgValue::Type::Bin)) f.payload = a[4].as_bin();
  else if (!a[4].is(MsgValue::Type::Nil)) return WireError::invalid("frame payload must be bytes or None");
  return f;
}

// The body is msgpack frames packed back to back with no separator. The reserve is capped at 64 so
// a large declared count from the header does not preallocate. The count is checked only after
// every frame has parsed.
WireResult<std::vector<VfsdFrame>> read_frames(ByteView body, uint64_t declared) {
  std::vector<VfsdFrame> frames;
  frames.reserve(static_cast<size_t>(std::min<uint64_t>(declared, 64)));
  size_t pos = 0;
  while (pos < body.size()) {
    auto v = decode(body, pos, DecodeOptions{false, false});
    if (!v) {
      // A frame cut off at the end gets its own message; other decode errors share the generic
      // one.
      if (v.error() == DecodeError::Truncated)
        return WireError::invalid("VFSD payload has trailing incomplete msgpack frame");
      return WireError::invalid("bad msgpack payload");
    }
    QZ_TRY(f, frame_from_value(*v));
    frames.push_back(std::move(f));
  }
  if (frames.size() != declared) return WireError::invalid("VFSD payload frame count mismatch");
  return frames;
}

WireStatus write_frames(const std::vector<VfsdFrame>& frames, Bytes& out) {
  size_t reserve = 0;
  // The 48 bytes per frame are an estimate for the array, type, abs_id and updated_ns encodings
  // around the name and payload.
  for (const auto& f : frames) reserve += f.name.size() + (f.payload ? f.payload->size() : 0) + 48;
  out.reserve(out.size() + reserve);
  namespace w = msgpack_write;
  for (const auto& f : frames) {
    if (f.abs_id.size() != 32) return WireError::invalid("vfsd frame abs_id");
    // Matches the reader's kMaxVarint bound, so every written frame reads back. The type is
    // uint16, so it always fits.
    if (f.updated_ns > kMaxVarint) return WireError::invalid("vfsd frame encode failed");
    if (!w::array_header(out, 5)) return WireError::invalid("vfsd frame encode failed");
    w::uint64(out, f.type);
    if (!is_valid_utf8(f.name) || !w::str(out, f.name.data(), f.name.size()))
      return WireError::invalid("vfsd frame name");
    (void)w::bin(out, f.abs_id.data(), f.abs_id.size());
    w::uint64(out, f.updated_ns);
    if (f.payload) {
      if (!w::bin(out, f.payload->data(), f.payload->size())) return WireError::invalid("vfsd frame payload");
    } else {
      w::nil(out);
    }
  }
  return {};
}

}  // namespace

// ---- Readers ----------------------------------------------------------------
WireResult<Itp> decode_itp(ByteView data) {
  // Layout: type, be16 interpretator (1 is followed by a name), number varint, descriptor byte,
  // then the body as raw bytes.
  ByteReader r(data);
  QZ_CHECK(check_type(r, ContainerType::Itp, "not an ITP container"));
  Itp v;
  QZ_TRY(interp, r.be16());
  if (interp == 0) return WireError::invalid("ITP interpretator type 0 is invalid");
  if (interp == 1) {
    QZ_TRY(name, read_text(r));
    v.custom_name = std::move(name);
  } else {
    v.standard_code = interp;
  }
  QZ_TRY(number, r.quic_varint());
  QZ_TRY(desc, r.u8());
  v.number = number;
  v.descriptor = Compression::from_byte(desc);
  // Custom names skip the code range check. Standard codes are checked only after number and
  // descriptor are read.
  if (!v.custom_name && v.standard_code > kMaxStandardItp)
    return WireError::invalid("Unknown standard interpretator code");
  QZ_TRY(body, open_body(r.rest(), *v.descriptor));
  v.body = std::move(body);
  return v;
}

// Layout: type, number varint, descriptor byte, then a body holding exactly one msgpack value.
WireResult<Stp> decode_stp(ByteView data) {
  ByteReader r(data);
  QZ_CHECK(check_type(r, ContainerType::Stp, "not an STP container"));
  Stp v;
  QZ_TRY(number, r.quic_varint());
  QZ_TRY(desc, r.u8());
  v.number = number;
  v.descriptor = Compression::from_byte(desc);
  QZ_TRY(body, open_body(r.rest(), v.descriptor));
  QZ_TRY(value, body_value(body));
  v.value = std::move(value);
  return v;
}

// Layout: type, number, descriptor, name, frame count, three aux varints, then the frame stream.
// The header count is enforced by read_frames against the frames actually decoded.
WireResult<Vfsd> decode_vfsd(ByteView data) {
  ByteReader r(data);
  QZ_CHECK(check_type(r, ContainerType::Vfsd, "not a VFSD container"));
  Vfsd v;
  QZ_TRY(number, r.quic_varint());
  QZ_TRY(desc, r.u8());
  QZ_TRY(name, read_text(r));
  QZ_TRY(count, r.quic_varint());
  QZ_TRY(aux1, r.quic_varint());
  QZ_TRY(aux2, r.quic_varint());
  QZ_TRY(aux3, r.quic_varint());
  v.number = number;
  v.descriptor = Compression::from_byte(desc);
  v.name = std::move(name);
  v.frame_count = count;
  v.aux1 = aux1, v.aux2 = aux2, v.aux3 = aux3;
  QZ_TRY(body, open_body(r.rest(), v.descriptor));
  QZ_TRY(frames, read_frames(body, count));
  v.frames = std::move(frames);
  return v;
}

// Layout: type, number, descriptor, aux1, part_size (at least 1024), part_count, checksum length,
// checksum bytes, aux2, then 32 bytes per part. Example: part_count 3 needs a 96-byte body after
// decompression.
WireResult<FatManifest> decode_fat(ByteView data) {
  ByteReader r(data);
  QZ_CHECK(check_type(r, ContainerType::Fat, "not a FAT manifest container"));
  FatManifest v;
  QZ_TRY(number, r.quic_varint());
  QZ_TRY(desc, r.u8());
  QZ_TRY(aux1, r.quic_varint());
  QZ_TRY(part_size, r.quic_varint());
  if (part_size < 1024) return WireError::invalid("FAT part_size must be >= 1024 bytes");
  QZ_TRY(part_count, r.quic_varint());
  QZ_TRY(checksum_len, r.quic_varint());
  QZ_TRY(checksum, r.bytes(checksum_len));
  QZ_TRY(aux2, r.quic_varint());
  // The checksum bytes have already been consumed by this point. A length other than 0 or 16 is
  // rejected here, and one that overruns the input fails earlier as truncation.
  if (checksum_len != 0 && checksum_len != 16) return WireError::invalid("checksum must be bytes(16)");
  v.number = number;
  v.descriptor = Compression::from_byte(desc);
  v.aux1 = aux1, v.part_size = part_size, v.part_count = part_count, v.aux2 = aux2;
  v.checksum.assign(checksum.begin(), checksum.end());
  QZ_TRY(body, open_body(r.rest(), v.descriptor));
  if (body.size() % 32 != 0) return WireError::invalid("FAT manifest payload length must be divisible by 32");
  // Compared by division: part_count * 32 could overflow.
  if (body.size() / 32 != part_count) return WireError::invalid("FAT manifest part count mismatch");
  v.parts = std::move(body);
  return v;
}

// Unlike the others, the kind byte and name come before number and descriptor. The body is one
// msgpack value.
WireResult<Dmp> decode_dmp(ByteView data) {
  ByteReader r(data);
  QZ_CHECK(check_type(r, ContainerType::Dmp, "not a DMP container"));
  Dmp v;
  QZ_TRY(kind, r.u8());
  QZ_TRY(name, read_text(r));
  QZ_TRY(number, r.quic_varint());
  QZ_TRY(desc, r.u8());
  v.kind = kind;
  v.name = std::move(name);
  v.number = number;
  v.descriptor = Compression::from_byte(desc);
  QZ_TRY(body, open_body(r.rest(), v.descriptor));
  QZ_TRY(value, body_value(body));
  v.value = std::move(value);
  return v;
}

// Peeks at the type code without consuming it; each decoder then reads and checks the code again
// from the start of data.
WireResult<TempDataObject> decode_object(ByteView data) {
  if (data.size() < 2) return WireError::truncated();
  const uint16_t code = load_be16(data.data());
  // Moves the specific container into the variant, or passes its error through.
  auto wrap = [](auto r) -> WireResult<TempDataObject> {
    if (!r) return r.error();
    return TempDataObject(std::move(*r));
  };
  switch (code) {
    case 1: return wrap(decode_itp(data));
    case 2: return wrap(decode_stp(data));
    case 3: return wrap(decode_vfsd(data));
    case 4: return wrap(decode_fat(data));
    case 5: return wrap(decode_dmp(data));
    default: return WireError::invalid("Invalid TempDataObject data");
  }
}

// ---- Writers ----------------------------------------------------------------
WireStatus encode_itp(const Itp& v, Bytes& out) {
  // Output is appended to out as it goes; on failure the bytes already written stay there, so
  // callers should discard out.
  put_type(ContainerType::Itp, out);
  if (v.custom_name) {
    append_be16(out, 1);  // interpretator 1: named by the text that follows
    QZ_CHECK(put_text(*v.custom_name, out));
  } else {
    // Codes 0 and 1 cannot be written as standard codes: 0 is invalid and 1 is reserved for custom
    // names.
    if (v.standard_code < 2) return WireError::invalid("ITP standard code must be >= 2");
    if (v.standard_code > kMaxStandardItp) return WireError::invalid("Unknown standard interpretator code");
    append_be16(out, v.standard_code);
  }
  // The chosen descriptor is written into the header, so a reader decodes the body the same way
  // whichever source supplied it.
  const Compression c = v.descriptor ? *v.descriptor : itp_default_compression(v);
  QZ_CHECK(quic_varint_encode(v.number, out));
  QZ_CHECK(put_descriptor(c, out));
  return put_body(v.body, c, out);
}

// The value is encoded to msgpack first, because compression needs the whole body.
WireStatus encode_stp(const Stp& v, Bytes& out) {
  put_type(ContainerType::Stp, out);
  QZ_CHECK(quic_varint_encode(v.number, out));
  QZ_CHECK(put_descriptor(v.descriptor, out));
  QZ_TRY(body, value_body(v.value));
  return put_body(body, v.descriptor, out);
}

WireStatus encode_vfsd(const Vfsd& v, Bytes& out) {
  // Checked before anything is appended, so a mismatch leaves out unchanged.
  if (v.frame_count != v.frames.size()) return WireError::invalid("VFSD frame count mismatch");
  put_type(ContainerType::Vfsd, out);
  QZ_CHECK(quic_varint_encode(v.number, out));
  QZ_CHECK(put_descriptor(v.descriptor, out));
  QZ_CHECK(put_text(v.name, out));
  QZ_CHECK(quic_varint_encode(v.frame_count, out));
  QZ_CHECK(quic_varint_encode(v.aux1, out));
  QZ_CHECK(quic_varint_encode(v.aux2, out));
  QZ_CHECK(quic_varint_encode(v.aux3, out));
  // Uncompressed frames are written straight into out; compressed ones are built in a separate
  // buffer, since compress takes the whole body.
  if (!v.descriptor.compressed) return write_frames(v.frames, out);
  Bytes body;
  QZ_CHECK(write_frames(v.frames, body));
  return put_body(body, v.descriptor, out);
}

// These checks match decode_fat so that written manifests read back; in addition the writer
// requires part_count > 0. All checks run before the first byte is appended.
WireStatus encode_fat(const FatManifest& v, Bytes& out) {
  if (v.part_count == 0) return WireError::invalid("parts_count must be > 0");
  if (v.parts.size() % 32 != 0 || v.parts.size() / 32 != v.part_count)
    return WireError::invalid("FAT manifest part count mismatch");
  if (v.part_size < 1024) return WireError::invalid("FAT part_size must be >= 1024 bytes");
  if (!v.checksum.empty() && v.checksum.size() != 16) return WireError::invalid("checksum must be bytes(16)");
  put_type(ContainerType::Fat, out);
  QZ_CHECK(quic_varint_encode(v.number, out));
  QZ_CHECK(put_descriptor(v.descriptor, out));
  QZ_CHECK(quic_varint_encode(v.aux1, out));
  QZ_CHECK(quic_varint_encode(v.part_size, out));
  QZ_CHECK(quic_varint_encode(v.part_count, out));
  QZ_CHECK(quic_varint_encode(v.checksum.size(), out));
  // The checksum bytes follow their varint length, as decode_fat reads them.
  out.insert(out.end(), v.checksum.begin(), v.checksum.end());
  QZ_CHECK(quic_varint_encode(v.aux2, out));
  return put_body(v.parts, v.descriptor, out);
}

// Field order mirrors decode_dmp: kind byte and name before number and descriptor.
WireStatus encode_dmp(const Dmp& v, Bytes& out) {
  put_type(ContainerType::Dmp, out);
  out.push_back(v.kind);
  QZ_CHECK(put_text(v.name, out));
  QZ_CHECK(quic_varint_encode(v.number, out));
  QZ_CHECK(put_descriptor(v.descriptor, out));
  QZ_TRY(body, value_body(v.value));
  return put_body(body, v.descriptor, out);
}

// Dispatches on the variant's held type; any type other than the first four goes to encode_dmp. On
// error the partly written buffer is dropped and only the error is returned.
WireResult<Bytes> encode_object(const TempDataObject& obj) {
  Bytes out;
  const WireStatus s = std::visit(
      [&](const auto& v) -> WireStatus {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Itp>) return encode_itp(v, out);
        else if constexpr (std::is_same_v<T, Stp>) return encode_stp(v, out);
        else if constexpr (std::is_same_v<T, Vfsd>) return encode_vfsd(v, out);
        else if constexpr (std::is_same_v<T, FatManifest>) return encode_fat(v, out);
        else return encode_dmp(v, out);
      },
      obj);
  if (!s) return s.error();
  return out;
}

}  // namespace qz
