from typing import Any, Optional, Sequence

class PatternError(ValueError): ...
class ParamError(ValueError): ...

class PathPattern:
    text: str
    names: tuple[str, ...]
    kinds: dict[str, str]
    def __init__(self, text: str) -> None: ...
    def match(self, path: str) -> Optional[dict[str, str]]: ...
    def convert(self, captured: dict[str, str]) -> dict[str, Any]: ...

CLIENT_TYPES: dict[int, str]
OBJECT_TYPES: tuple[str, ...]

def client_type_name(code: Optional[int]) -> str: ...

class Cors:
    domains: Optional[Sequence[str]]
    methods: Optional[Sequence[str]]
    client_types: Sequence[str]
    object_types: Sequence[str]
    transports: Optional[Sequence[str]]
    object_type_bypass: Optional[Sequence[str]]
    client_type_bypass: Optional[Sequence[str]]
    def __init__(self, domains: Optional[Sequence[str]] = ..., methods: Optional[Sequence[str]] = ...,
                 client_types: Sequence[str] = ..., object_types: Sequence[str] = ...,
                 transports: Optional[Sequence[str]] = ..., object_type_bypass: Optional[Sequence[str]] = ...,
                 client_type_bypass: Optional[Sequence[str]] = ...) -> None: ...
    def spec(self) -> tuple[Any, ...]: ...
    @classmethod
    def of(cls, value: Cors | dict[str, Any] | None) -> Cors | None: ...
