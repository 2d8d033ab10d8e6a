"""Values and wire formats of the Qz network, backed by the native library.

MessagePack (``packb``/``unpackb`` with ``Timestamp``, ``Ext`` and ``Pairs``),
requests and responses (``Request``, ``Response``), request URLs (``Url``),
payload containers (``ITP``, ``STP``, ``VFSD``, ``FAT``, ``DMP`` with
``decode_object``/``encode_object``) and domain patterns (``pattern_matches``,
``DomainSet``). Every malformed input raises ``WireError``.
"""

from __future__ import annotations

from typing import Any, Iterable, NamedTuple, Optional, Union

from qzpyserver import _qzserver as _n

__all__ = [
    "WireError", "Timestamp", "Ext", "Pairs", "Raw", "packb", "unpackb",
    "Url", "Request", "RequestHead", "Response", "command_text",
    "Compression", "VfsdFrame", "ITP", "STP", "VFSD", "FAT", "DMP",
    "decode_object", "encode_object", "pattern_matches", "DomainSet",
    "render_float", "parse_query_value",
]


class WireError(ValueError):
    """Malformed or unencodable wire data. The message is the display text:
    "truncated wire buffer", "value too large for wire encoding" or
    "invalid wire data: ..."."""


class Timestamp:
    """MessagePack timestamp (extension type -1)."""

    __slots__ = ("seconds", "nanoseconds")

    def __init__(self, seconds: int, nanoseconds: int = 0) -> None:
        self.seconds = seconds
        self.nanoseconds = nanoseconds

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Timestamp):
            return NotImplemented
        return (self.seconds, self.nanoseconds) == (other.seconds, other.nanoseconds)

    def __hash__(self) -> int:
        return hash((Timestamp, self.seconds, self.nanoseconds))

    def __repr__(self) -> str:
        return f"Timestamp({self.seconds}, {self.nanoseconds})"


class Ext:
    """MessagePack extension value of type 0..127."""

    __slots__ = ("type", "data")

    def __init__(self, type: int, data: bytes) -> None:
        self.type = type
        self.data = bytes(data)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Ext):
            return NotImplemented
        return (self.type, self.data) == (other.type, other.data)

    def __hash__(self) -> int:
        return hash((Ext, self.type, self.data))

    def __repr__(self) -> str:
        return f"Ext({self.type}, {self.data!r})"


class Pairs(list):
    """A MessagePack map kept as a list of (key, value) tuples: order and
    duplicate keys survive decoding and encoding."""

    __slots__ = ()

    def get(self, key: Any, default: Any = None) -> Any:
        """The value of the first pair whose key equals ``key``."""
        for k, v in self:
            if k == key:
                return v
        return default

    def __repr__(self) -> str:
        return f"Pairs({list.__repr__(self)})"


class Raw(str):
    """A URL query value kept exactly as written (integers beyond 64 bits,
    bracketed expressions)."""

    __slots__ = ()

    def __repr__(self) -> str:
        return f"Raw({str.__repr__(self)})"


_n._objects_register(WireError, Timestamp, Ext, Pairs, Raw)


# The native functions themselves, bound without a Python wrapper, whose call
# would cost as much as packing or decoding a small map. packb(value) gives
# the MessagePack bytes of ``value`` in the shortest form: maps from dict or
# Pairs, arrays from list or tuple, bin from bytes-like objects.
packb = _n._packb

# unpackb(data, *, raw_strings=False, raw_ext=True,
# pairs=False) gives the one value in ``data``; ``raw_strings`` gives strings
# as bytes, ``raw_ext`` extension types 17..27 and 29 as bytes, ``pairs`` maps
# as ``Pairs`` (order and duplicate keys kept) instead of dict.
unpackb = _n._unpackb


def render_float(value: float) -> str:
    """Text of a float exactly as ``repr`` gives it."""
    return _n._render_float(value)


def parse_query_value(text: str) -> Any:
    """A query value typed like a Python literal: None, bool, int, float,
    str, or Raw."""
    return _n._parse_query_value(text)


# ---- URL ----------------------------------------------------------------------
class Url:
    """A request URL: ``[outer~inner~]scheme://host[:port]/path?query#fragment``."""

    __slots__ = ("scheme", "outer_tag", "inner_tag", "host", "host_bracketed", "port", "path", "query", "fragment")

    def __init__(self, scheme: str = "", host: Optional[str] = None, path: str = "/", *,
                 outer_tag: Optional[str] = None, inner_tag: Optional[str] = None,
                 host_bracketed: bool = False, port: Optional[int] = None,
                 query: Iterable[tuple[str, Any]] = (), fragment: Optional[str] = None) -> None:
        self.scheme = scheme
        self.outer_tag = outer_tag
        self.inner_tag = inner_tag
        self.host = host
        self.host_bracketed = host_bracketed
        self.port = port
        self.path = path
        self.query = list(query)
        self.fragment = fragment

    @classmethod
    def parse(cls, text: str) -> "Url":
        """Parses ``text``; ValueError names the failure, for example
        ``BadAuthority("h:x")``."""
        return cls._from_fields(_n._url_parse(text))

    @classmethod
    def _from_fields(cls, f: tuple) -> "Url":
        u = cls.__new__(cls)
        (u.scheme, u.outer_tag, u.inner_tag, u.host, u.host_bracketed, u.port, u.path, u.query, u.fragment) = f
        return u

    def _fields(self) -> tuple:
        return (self.scheme, self.outer_tag, self.inner_tag, self.host, self.host_bracketed, self.port,
                self.path, self.query, self.fragment)

    def render(self, mask: int = 0x7F) -> str:
        """The parts selected by ``mask``: 0x07 scheme, 0x08 authority,
        0x10 path, 0x20 query, 0x40 fragment."""
        return _n._url_render(self._fields(), mask)

    def __str__(self) -> str:
        return _n._url_render(self._fields(), 0x7F)

    def __repr__(self) -> str:
        return f"Url.parse({str(self)!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Url):
            return NotImplemented
        return self._fields() == other._fields()

    __hash__ = None  # type: ignore[assignment]


# ---- Containers ---------------------------------------------------------------
class Compression(NamedTuple):
    """Compression descriptor of a container body (level 0..3 = zstd 1, 6, 9, 19)."""

    compressed: bool = False
    dictionary: bool = False
    algorithm: int = 0
    level: int = 0

    @classmethod
    def zstd(cls, level: int = 2) -> "Compression":
        return cls(True, False, 0, level)


class VfsdFrame(NamedTuple):
    type: int
    name: str
    abs_id: bytes
    updated_ns: int
    payload: Optional[bytes] = None


class _Container:
    __slots__ = ()
    _kind = 0

    def _native(self) -> tuple:
        return (self._kind, self._fields())

    def to_bytes(self) -> bytes:
        return _n._encode_object(self._kind, self._fields())

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self._fields() == other._fields()  # type: ignore[attr-defined]

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        body = ", ".join(f"{k}={getattr(self, k)!r}" for k in self.__slots__)
        return f"{type(self).__name__}({body})"


class ITP(_Container):
    """Raw bytes for a standard interpretator (int 2..71) or a custom one
    (str). Without ``compression`` the interpretator chooses it."""

    __slots__ = ("interpretator", "body", "number", "compression")
    _kind = 1

    def __init__(self, interpretator: Union[int, str], body: bytes = b"", number: int = 0,
                 compression: Optional[Compression] = None) -> None:
        self.interpretator = interpretator
        self.body = body
        self.number = number
        self.compression = compression

    def _fields(self) -> tuple:
        return (self.interpretator, self.number, self.compression, self.body)

    @classmethod
    def _from_fields(cls, f: tuple) -> "ITP":
        return cls(f[0], f[3], f[1], Compression(*f[2]) if f[2] is not None else None)


class STP(_Container):
    """One MessagePack value."""

    __slots__ = ("value", "number", "compression")
    _kind = 2

    def __init__(self, value: Any, number: int = 0, compression: Compression = Compression()) -> None:
        self.value = value
        self.number = number
        self.compression = compression

    def _fields(self) -> tuple:
        return (self.value, self.number, self.compression)

    @classmethod
    def _from_fields(cls, f: tuple) -> "STP":
        return cls(f[0], f[1], Compression(*f[2]))


class VFSD(_Container):
    """Named list of frames."""

    __slots__ = ("name", "frames", "number", "aux", "compression")
    _kind = 3

    def __init__(self, name: str, frames: Iterable[VfsdFrame] = (), number: int = 0,
                 aux: tuple[int, int, int] = (0, 0, 0), compression: Compression = Compression()) -> None:
        self.name = name
        self.frames = [VfsdFrame(*f) for f in frames]
        self.number = number
        self.aux = tuple(aux)
        self.compression = compression

    def _fields(self) -> tuple:
        return (self.name, self.number, self.frames, len(self.frames), *self.aux, self.compression)

    @classmethod
    def _from_fields(cls, f: tuple) -> "VFSD":
        return cls(f[0], f[2], f[1], (f[4], f[5], f[6]), Compression(*f[7]))


class FAT(_Container):
    """Manifest of a file in parts: a table of 32 bytes per part."""

    __slots__ = ("part_size", "parts", "part_count", "checksum", "number", "aux1", "aux2", "compression")
    _kind = 4

    def __init__(self, part_size: int, parts: bytes, part_count: Optional[int] = None,
                 checksum: Optional[bytes] = None, number: int = 0, aux1: int = 0, aux2: int = 0,
                 compression: Compression = Compression()) -> None:
        self.part_size = part_size
        self.parts = parts
        self.part_count = len(parts) // 32 if part_count is None else part_count
        self.checksum = checksum
        self.number = number
        self.aux1 = aux1
        self.aux2 = aux2
        self.compression = compression

    def _fields(self) -> tuple:
        return (self.number, self.aux1, self.part_size, self.part_count, self.checksum, self.aux2, self.parts,
                self.compression)

    @classmethod
    def _from_fields(cls, f: tuple) -> "FAT":
        return cls(f[2], f[6], f[3], f[4], f[0], f[1], f[5], Compression(*f[7]))


class DMP(_Container):
    """A value of a named data model."""

    __slots__ = ("kind", "name", "value", "number", "compression")
    _kind = 5

    def __init__(self, kind: int, name: str, value: Any, number: int = 0,
                 compression: Compression = Compression()) -> None:
        self.kind = kind
        self.name = name
        self.value = value
        self.number = number
        self.compression = compression

    def _fields(self) -> tuple:
        return (self.kind, self.name, self.number, self.value, self.compression)

    @classmethod
    def _from_fields(cls, f: tuple) -> "DMP":
        return cls(f[0], f[1], f[3], f[2], Compression(*f[4]))


_CONTAINERS = {1: ITP, 2: STP, 3: VFSD, 4: FAT, 5: DMP}
Container = Union[ITP, STP, VFSD, FAT, DMP]


def decode_object(data: Any) -> Container:
    """The container in payload bytes."""
    kind, fields = _n._decode_object(data)
    return _CONTAINERS[kind]._from_fields(fields)


def encode_object(obj: Container) -> bytes:
    """Payload bytes of a container."""
    if not isinstance(obj, _Container):
        raise TypeError(f"expected a container, got {type(obj).__name__}")
    return obj.to_bytes()


def _payload_arg(p: Any) -> Any:
    return p._native() if isinstance(p, _Container) else p


def _cookies_arg(c: Any) -> Any:
    return c if isinstance(c, (dict, list)) else list(c)


# ---- Requests and responses ----------------------------------------------------
class Request:
    """A QzRequest. ``cookies`` is a dict or a sequence of (key, value) pairs;
    ``payload`` is None, bytes or a container."""

    __slots__ = ("url", "transport", "method", "route", "cookies", "payload", "version")

    def __init__(self, url: Union[str, Url], transport: str = "qz:quik:real", method: str = "get",
                 route: str = "qz:net", cookies: Any = (), payload: Any = None, version: int = 0) -> None:
        self.url = url if isinstance(url, Url) else Url.parse(url)
        self.transport = transport
        self.method = method
        self.route = route
        self.cookies = cookies
        self.payload = payload
        self.version = version

    def _args(self) -> tuple:
        return (self.url._fields(), self.transport, self.method, self.route, _cookies_arg(self.cookies),
                _payload_arg(self.payload), self.version)

    def to_bytes(self) -> bytes:
        return _n._request_to_bytes(*self._args(), False)

    def head_bytes(self) -> bytes:
        """The head alone (it still declares the payload length)."""
        return _n._request_to_bytes(*self._args(), True)

    @classmethod
    def _from_fields(cls, f: tuple) -> "Request":
        r = cls.__new__(cls)
        r.url = Url._from_fields(f[0])
        r.transport, r.method, r.route, r.cookies, r.payload, r.version = f[1:]
        return r

    @classmethod
    def from_bytes(cls, data: Any) -> "Request":
        """Cookies come back as Pairs; the payload as bytes (or None)."""
        return cls._from_fields(_n._request_from_bytes(data, False))

    @classmethod
    def read_head(cls, data: Any) -> "RequestHead":
        """Reads only the head: the request without payload, the payload mode
        (0 none, 1 rest of the data, 2 declared length), the declared length
        and the head length."""
        f, mode, length, head_len = _n._request_from_bytes(data, True)
        return RequestHead(cls._from_fields(f), mode, length, head_len)

    def payload_object(self) -> Optional[Container]:
        """The payload as a container, decoded once and kept; None without a
        payload. On failure the payload stays as it was."""
        if self.payload is None or isinstance(self.payload, _Container):
            return self.payload
        self.payload = decode_object(self.payload)
        return self.payload

    def __repr__(self) -> str:
        return (f"Request({str(self.url)!r}, transport={self.transport!r}, method={self.method!r}, "
                f"route={self.route!r}, cookies={self.cookies!r}, payload={self.payload!r}, version={self.version})")


class RequestHead(NamedTuple):
    request: Request
    payload_mode: int
    payload_length: int
    head_length: int


def command_text(command: Union[bool, int, str, bytes]) -> str:
    """Text form of a response command: "ok" for True and 200,
    "qz:error:false", "qz:error:<n>", the text, or the bytes decoded with
    replacement."""
    return _n._command_text(command)


class Response:
    """A QzResponse; ``command`` is a bool (Flag), int (Code), str (Text) or
    bytes (Bytes)."""

    __slots__ = ("command", "cookies", "payload", "version")

    def __init__(self, command: Union[bool, int, str, bytes] = True, cookies: Any = (), payload: Any = None,
                 version: int = 0) -> None:
        self.command = command
        self.cookies = cookies
        self.payload = payload
        self.version = version

    @property
    def command_text(self) -> str:
        return _n._command_text(self.command)

    def to_bytes(self) -> bytes:
        return _n._response_to_bytes(self.command, _cookies_arg(self.cookies), _payload_arg(self.payload),
                                     self.version)

    @classmethod
    def from_bytes(cls, data: Any) -> "Response":
        r = cls.__new__(cls)
        r.command, r.cookies, r.payload, r.version = _n._response_from_bytes(data)
        return r

    payload_object = Request.payload_object

    def __repr__(self) -> str:
        return (f"Response({self.command!r}, cookies={self.cookies!r}, payload={self.payload!r}, "
                f"version={self.version})")


# ---- Domain patterns -------------------------------------------------------------
def pattern_matches(pattern: str, domain: str) -> bool:
    """Whole-text match: "*" is one or more characters other than "." and
    "~", "**" any run; texts above 8192 bytes never match."""
    return _n._pattern_matches(pattern, domain)


class DomainSet:
    """Exact names plus patterns (entries containing "*"); immutable."""

    __slots__ = ("_set", "_entries")

    def __init__(self, entries: Iterable[str] = ()) -> None:
        self._entries = tuple(entries)
        self._set = _n._domain_set_new(list(self._entries))

    def __contains__(self, domain: str) -> bool:
        return _n._domain_set_contains(self._set, domain)

    def contains(self, domain: str) -> bool:
        return _n._domain_set_contains(self._set, domain)

    def __repr__(self) -> str:
        return f"DomainSet({list(self._entries)!r})"
