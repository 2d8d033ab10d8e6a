from typing import Any, Iterable, NamedTuple, Optional, Union

class WireError(ValueError): ...

class Timestamp:
    seconds: int
    nanoseconds: int
    def __init__(self, seconds: int, nanoseconds: int = ...) -> None: ...

class Ext:
    type: int
    data: bytes
    def __init__(self, type: int, data: bytes) -> None: ...

class Pairs(list[tuple[Any, Any]]):
    def get(self, key: Any, default: Any = ...) -> Any: ...

class Raw(str): ...

def packb(value: Any) -> bytes: ...
def unpackb(data: Any, *, raw_strings: bool = ..., raw_ext: bool = ..., pairs: bool = ...) -> Any: ...
def render_float(value: float) -> str: ...
def parse_query_value(text: str) -> Union[None, bool, int, float, str, Raw]: ...

class Url:
    scheme: str
    outer_tag: Optional[str]
    inner_tag: Optional[str]
    host: Optional[str]
    host_bracketed: bool
    port: Optional[int]
    path: str
    query: list[tuple[str, Union[None, bool, int, float, str, Raw]]]
    fragment: Optional[str]
    def __init__(self, scheme: str = ..., host: Optional[str] = ..., path: str = ..., *,
                 outer_tag: Optional[str] = ..., inner_tag: Optional[str] = ..., host_bracketed: bool = ...,
                 port: Optional[int] = ..., query: Iterable[tuple[str, Any]] = ...,
                 fragment: Optional[str] = ...) -> None: ...
    @classmethod
    def parse(cls, text: str) -> Url: ...
    def render(self, mask: int = ...) -> str: ...

class Compression(NamedTuple):
    compressed: bool = ...
    dictionary: bool = ...
    algorithm: int = ...
    level: int = ...
    @classmethod
    def zstd(cls, level: int = ...) -> Compression: ...

class VfsdFrame(NamedTuple):
    type: int
    name: str
    abs_id: bytes
    updated_ns: int
    payload: Optional[bytes] = ...

class ITP:
    interpretator: Union[int, str]
    body: bytes
    number: int
    compression: Optional[Compression]
    def __init__(self, interpretator: Union[int, str], body: bytes = ..., number: int = ...,
                 compression: Optional[Compression] = ...) -> None: ...
    def to_bytes(self) -> bytes: ...

class STP:
    value: Any
    number: int
    compression: Compression
    def __init__(self, value: Any, number: int = ..., compression: Compression = ...) -> None: ...
    def to_bytes(self) -> bytes: ...

class VFSD:
    name: str
    frames: list[VfsdFrame]
    number: int
    aux: tuple[int, int, int]
    compression: Compression
    def __init__(self, name: str, frames: Iterable[VfsdFrame] = ..., number: int = ...,
                 aux: tuple[int, int, int] = ..., compression: Compression = ...) -> None: ...
    def to_bytes(self) -> bytes: ...

class FAT:
    part_size: int
    parts: bytes
    part_count: int
    checksum: Optional[bytes]
    number: int
    aux1: int
    aux2: int
    compression: Compression
    def __init__(self, part_size: int, parts: bytes, part_count: Optional[int] = ...,
                 checksum: Optional[bytes] = ..., number: int = ..., aux1: int = ..., aux2: int = ...,
                 compression: Compression = ...) -> None: ...
    def to_bytes(self) -> bytes: ...

class DMP:
    kind: int
    name: str
    value: Any
    number: int
    compression: Compression
    def __init__(self, kind: int, name: str, value: Any, number: int = ...,
                 compression: Compression = ...) -> None: ...
    def to_bytes(self) -> bytes: ...

Container = Union[ITP, STP, VFSD, FAT, DMP]
Command = Union[bool, int, str, bytes]

def decode_object(data: Any) -> Container: ...
def encode_object(obj: Container) -> bytes: ...
def command_text(command: Command) -> str: ...

class Request:
    url: Url
    transport: str
    method: str
    route: str
    cookies: Any
    payload: Union[None, bytes, Container]
    version: int
    def __init__(self, url: Union[str, Url], transport: str = ..., method: str = ..., route: str = ...,
                 cookies: Any = ..., payload: Union[None, bytes, Container] = ..., version: int = ...) -> None: ...
    def to_bytes(self) -> bytes: ...
    def head_bytes(self) -> bytes: ...
    @classmethod
    def from_bytes(cls, data: Any) -> Request: ...
    @classmethod
    def read_head(cls, data: Any) -> RequestHead: ...
    def payload_object(self) -> Optional[Container]: ...

class RequestHead(NamedTuple):
    request: Request
    payload_mode: int
    payload_length: int
    head_length: int

class Response:
    command: Command
    cookies: Any
    payload: Union[None, bytes, Container]
    version: int
    def __init__(self, command: Command = ..., cookies: Any = ..., payload: Union[None, bytes, Container] = ...,
                 version: int = ...) -> None: ...
    @property
    def command_text(self) -> str: ...
    def to_bytes(self) -> bytes: ...
    @classmethod
    def from_bytes(cls, data: Any) -> Response: ...
    def payload_object(self) -> Optional[Container]: ...

def pattern_matches(pattern: str, domain: str) -> bool: ...

class DomainSet:
    def __init__(self, entries: Iterable[str] = ...) -> None: ...
    def __contains__(self, domain: str) -> bool: ...
    def contains(self, domain: str) -> bool: ...
