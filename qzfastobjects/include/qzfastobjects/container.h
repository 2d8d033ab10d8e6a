// Payload containers (TempDataObject): ITP, STP, VFSD, FAT manifest, DMP.
//
// Layout: a 2-byte big-endian type code (1..5), a header whose integers are
// QUIC variable-length integers (1, 2, 4 or 8 bytes; not the wire varint),
// one compression descriptor byte (compress.h), then the body, compressed
// when the descriptor says so. Headers are read field by field against the
// bytes that remain; nothing is allocated from a length before it has been
// checked against the input. Writers use the shortest varint forms and
// refuse values the readers would refuse, so whatever encodes decodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qzfastobjects/coding.h"
#include "qzfastobjects/compress.h"
#include "qzfastobjects/serialization.h"

namespace qz {

enum class ContainerType : uint16_t { Itp = 1, Stp = 2, Vfsd = 3, Fat = 4, Dmp = 5 };

// Raw bytes interpreted by a standard interpretator (2..71) or a custom one.
struct Itp {
  uint16_t standard_code = 2;  // ignored when custom_name is set
  std::optional<std::string> custom_name;
  uint64_t number = 0;
  std::optional<Compression> descriptor;  // absent: chosen by the interpretator
  Bytes body;
  bool operator==(const Itp&) const = default;
};

// One MessagePack value.
struct Stp {
  MsgValue value;
  uint64_t number = 0;
  Compression descriptor;
  bool operator==(const Stp&) const = default;
};

struct VfsdFrame {
  uint16_t type = 0;
  std::string name;
  Bytes abs_id;  // exactly 32 bytes
  uint64_t updated_ns = 0;
  std::optional<Bytes> payload;
  bool operator==(const VfsdFrame&) const = default;
};

struct Vfsd {
  std::string name;
  uint64_t number = 0;
  std::vector<VfsdFrame> frames;
  uint64_t frame_count = 0;  // must equal frames.size() to encode
  uint64_t aux1 = 0, aux2 = 0, aux3 = 0;
  Compression descriptor;
  bool operator==(const Vfsd&) const = default;
};

struct FatManifest {
  uint64_t number = 0;
  uint64_t aux1 = 0;
  uint64_t part_size = 1024;
  uint64_t part_count = 0;
  Bytes checksum;  // empty (none) or 16 bytes
  uint64_t aux2 = 0;
  Bytes parts;  // 32 bytes per part
  Compression descriptor;
  bool operator==(const FatManifest&) const = default;
};

// A value of a named data model.
struct Dmp {
  uint8_t kind = 1;
  std::string name;
  uint64_t number = 0;
  MsgValue value;
  Compression descriptor;
  bool operator==(const Dmp&) const = default;
};

using TempDataObject = std::variant<Itp, Stp, Vfsd, FatManifest, Dmp>;

// The descriptor an ITP without one is written with.
Compression itp_default_compression(const Itp& itp);

// Truncated for fewer than 2 bytes; Invalid "Invalid TempDataObject data"
// for an unknown type code; otherwise the errors of the kind's reader.
WireResult<TempDataObject> decode_object(ByteView data);
WireResult<Bytes> encode_object(const TempDataObject& obj);

// Per-kind readers (each checks the type code) and writers.
WireResult<Itp> decode_itp(ByteView data);
WireResult<Stp> decode_stp(ByteView data);
WireResult<Vfsd> decode_vfsd(ByteView data);
WireResult<FatManifest> decode_fat(ByteView data);
WireResult<Dmp> decode_dmp(ByteView data);
WireStatus encode_itp(const Itp& v, Bytes& out);
WireStatus encode_stp(const Stp& v, Bytes& out);
WireStatus encode_vfsd(const Vfsd& v, Bytes& out);
WireStatus encode_fat(const FatManifest& v, Bytes& out);
WireStatus encode_dmp(const Dmp& v, Bytes& out);

}  // namespace qz
