"""Path patterns, CORS policies and client types on the Python side of a node.

The node's router picks the route; this module reads a matched path again
to give handlers typed parameters. A pattern is literal text with
parameters written ``{name}`` or ``{name:type}``; the types and what each
captures are the router's: ``str`` (up to the next "/"), ``path`` (the
rest, "/" included), ``int`` (ASCII digits, no sign), ``float`` and
``decimal`` (an optional sign, digits, an optional fraction), ``bool``
("true", "false", "0" or "1"), ``uuid``, ``date`` (YYYY-MM-DD), ``time``
(HH:MM:SS with an optional fraction) and ``datetime`` (a date, "T", a
time, an optional "Z"). A pattern "*" matches every path. A path with a
trailing "/" also matches without it, and one without with it.

The router checks the shape only; converting the captured text to its
Python type (``datetime.date`` refuses a month 13) may still fail, and then
the route does not serve the request.
"""

from __future__ import annotations

import dataclasses
import datetime
import decimal
import re
import uuid
from typing import Any, Callable, Optional, Sequence

__all__ = [
    "PathPattern", "PatternError", "ParamError", "Cors", "CLIENT_TYPES", "OBJECT_TYPES", "client_type_name",
]

_DIGITS = "[0-9]"
_DATE = "[0-9]{4}-[0-9]{2}-[0-9]{2}"
_TIME = "[0-9]{2}:[0-9]{2}:[0-9]{2}"
_HEX = "[0-9a-fA-F]"

# Regular expressions that try the router's candidate lengths in the
# router's order (longest first); possessive fractions are taken whole.
_KIND_RE = {
    "str": "[^/]+",
    "path": ".+",
    "int": f"{_DIGITS}+",
    "float": rf"[+-]?{_DIGITS}+(?:\.{_DIGITS}++)?",
    "bool": "(?:true|false|[01])",
    "uuid": f"{_HEX}{{8}}-{_HEX}{{4}}-{_HEX}{{4}}-{_HEX}{{4}}-{_HEX}{{12}}",
    "date": _DATE,
    "time": rf"{_TIME}(?:\.{_DIGITS}++)?",
    "datetime": rf"{_DATE}T{_TIME}(?:\.{_DIGITS}++)?Z?",
}

_CONVERT: dict[str, Callable[[str], Any]] = {
    "str": str,
    "path": str,
    "int": int,
    "float": float,
    "decimal": decimal.Decimal,
    "bool": lambda t: t in ("true", "1"),
    "uuid": uuid.UUID,
    "date": datetime.date.fromisoformat,
    "time": datetime.time.fromisoformat,
    "datetime": datetime.datetime.fromisoformat,
}


class PatternError(ValueError):
    """A path pattern the router would refuse (the router's own texts)."""


class ParamError(ValueError):
    """A captured parameter that does not convert to its type."""


def _alternative(path: str) -> tuple[str, Optional[str]]:
    """(primary, alternative) paths as the router tries them."""
    if path in ("", "/"):
        return "/", None
    if path.endswith("/"):
        return path, path.rstrip("/") or "/"
    return path, path + "/"


class PathPattern:
    """A compiled path pattern: ``match`` gives the captured texts,
    ``convert`` their typed values."""

    __slots__ = ("text", "names", "kinds", "_re")

    def __init__(self, text: str) -> None:
        self.text = text or "/"
        self.names: tuple[str, ...] = ()
        self.kinds: dict[str, str] = {}
        self._re: Optional[re.Pattern[str]] = None
        if self.text == "*":
            return
        if len(self.text) >= 2 and self.text[0] == "!":
            raise PatternError("UnsupportedCustomRegex")
        parts, names, pos, text = [], [], 0, self.text
        while (start := text.find("{", pos)) >= 0:
            end = text.find("}", start + 1)
            if end < 0:
                raise PatternError("BadPattern(\"unclosed '{'\")")
            name, _, kind = text[start + 1:end].partition(":")
            kind = kind or "str"
            if not name:
                raise PatternError('BadPattern("empty param name")')
            if name in self.kinds:
                raise PatternError('BadPattern("duplicate param name")')
            if kind.startswith("^"):
                raise PatternError("UnsupportedCustomRegex")
            kind = kind if kind in _CONVERT else "str"
            parts.append(re.escape(text[pos:start]))
            parts.append(f"({_KIND_RE['float' if kind == 'decimal' else kind]})")
            names.append(name)
            self.kinds[name] = kind
            pos = end + 1
        parts.append(re.escape(text[pos:]))
        self.names = tuple(names)
        self._re = re.compile("".join(parts), re.DOTALL)

    def match(self, path: str) -> Optional[dict[str, str]]:
        """The captured texts by name, or None when the path does not match."""
        if self._re is None:
            return {}
        for candidate in _alternative(path):
            if candidate is not None and (m := self._re.fullmatch(candidate)):
                return dict(zip(self.names, m.groups()))
        return None

    def convert(self, captured: dict[str, str]) -> dict[str, Any]:
        """Typed values of captured texts; ParamError names the first that fails."""
        out = {}
        for name, text in captured.items():
            try:
                out[name] = _CONVERT[self.kinds[name]](text)
            except (ValueError, ArithmeticError):
                raise ParamError(f"path parameter {name}: {text!r} is not a valid {self.kinds[name]}") from None
        return out

    def __repr__(self) -> str:
        return f"PathPattern({self.text!r})"


# Client type codes stamped by the node, by name; 0 (system) skips the
# CORS type checks.
CLIENT_TYPES = {0: "system", 1: "net", 2: "server", 3: "unknown", 4: "client", 5: "local"}
OBJECT_TYPES = ("vel", "user", "company", "project", "product", "service", "doo", "federation", "region",
                "freenet")


def client_type_name(code: Optional[int]) -> str:
    """The name of a stamped client type code ("unknown" past the table)."""
    if code is None:
        return "net"
    return CLIENT_TYPES.get(code, "unknown") if code >= 0 else "unknown"


def _strs(v: Optional[Sequence[str]]) -> Optional[list[str]]:
    if v is None:
        return None
    if isinstance(v, str):
        raise TypeError("a list of strings is expected, not a str")
    return [str(x) for x in v]


@dataclasses.dataclass(frozen=True)
class Cors:
    """A CORS policy. Every field left at its default allows everything;
    ``domains`` takes exact names and patterns ("*" one label, "**" any)."""

    domains: Optional[Sequence[str]] = None
    methods: Optional[Sequence[str]] = None
    client_types: Sequence[str] = tuple(n for c, n in CLIENT_TYPES.items() if c)
    object_types: Sequence[str] = OBJECT_TYPES
    transports: Optional[Sequence[str]] = None
    object_type_bypass: Optional[Sequence[str]] = None
    client_type_bypass: Optional[Sequence[str]] = None

    def spec(self) -> tuple:
        """The 7-tuple the node takes."""
        return (_strs(self.domains), _strs(self.methods), _strs(self.client_types), _strs(self.object_types),
                _strs(self.transports), _strs(self.object_type_bypass), _strs(self.client_type_bypass))

    @classmethod
    def of(cls, value: "Cors | dict | None") -> "Cors | None":
        """A policy from a Cors, a dict of its keyword arguments, or None."""
        if value is None or isinstance(value, Cors):
            return value
        if isinstance(value, dict):
            return cls(**value)
        raise TypeError(f"cors must be a Cors or a dict, not {type(value).__name__}")
