"""Deployment files: how a development or test network overrides the
compiled deployment of the public network.

A deployment file is TOML with only these keys, each optional::

    # The DNS node every name is asked of, and where it listens.
    core_dns_domain = "devnet~dns.qz"
    core_dns_addr = "127.0.0.1:5353"      # "a.b.c.d:port" or "[v6]:port"

    [egress]                 # which destination addresses a node may reach
    allow_loopback = true
    allow_unspecified = false
    deny_private = false
    deny_link_local = true

    [planner]                # planner, routing gateway and origin shield
    planner_suffix = "..."
    rgate_domain = "..."
    origin_shield_domain = "..."
    use_planner = false
    use_rgate = false

Keys left out keep their compiled values. ``load_deployment`` checks the
file and hands it to the native module; it applies to servers and clients
started afterwards in the same process, and replaces any deployment loaded
before (an empty file brings back the compiled one).
"""

from __future__ import annotations

import ipaddress
import json
import os
import tomllib
from typing import Any, Mapping, Union

from qzpyserver import _qzserver

__all__ = ["DeploymentError", "FIELDS", "read_deployment", "check_deployment", "apply_deployment",
           "load_deployment", "dump_deployment", "write_deployment", "parse_socket_addr"]

# Native keyword -> (table it sits in, None for the top level; its type).
FIELDS: dict[str, tuple[str | None, type]] = {
    "core_dns_domain": (None, str),
    "core_dns_addr": (None, str),
    "allow_loopback": ("egress", bool),
    "allow_unspecified": ("egress", bool),
    "deny_private": ("egress", bool),
    "deny_link_local": ("egress", bool),
    "planner_suffix": ("planner", str),
    "rgate_domain": ("planner", str),
    "origin_shield_domain": ("planner", str),
    "use_planner": ("planner", bool),
    "use_rgate": ("planner", bool),
}
_TABLES = ("egress", "planner")
_TYPE_NAMES = {str: "a string", bool: "a boolean (true or false)"}


class DeploymentError(ValueError):
    """A deployment file that cannot be read, or a key that is unknown or
    of the wrong type; the message names the file and the key."""


def _kind(value: Any) -> str:
    return {bool: "boolean", int: "integer", float: "float", str: "string", dict: "table",
            list: "array"}.get(type(value), type(value).__name__)


def parse_socket_addr(text: str) -> tuple[str, int]:
    """(ip, port) of "a.b.c.d:port" or "[v6]:port"; ValueError otherwise."""
    if text.startswith("["):
        host, sep, port = text[1:].partition("]:")
        if not sep:
            raise ValueError("expected [v6]:port")
        ip = ipaddress.IPv6Address(host)
    else:
        host, sep, port = text.rpartition(":")
        if not sep:
            raise ValueError("expected a.b.c.d:port or [v6]:port")
        ip = ipaddress.IPv4Address(host)
    if not (port.isascii() and port.isdigit()) or not 0 < int(port) < 65536:
        raise ValueError(f"port must be 1..65535, not {port!r}")
    return str(ip), int(port)


def check_deployment(doc: Mapping[str, Any], source: str = "deployment") -> dict[str, Any]:
    """The native keyword arguments of a parsed deployment document, after
    refusing unknown keys, wrong types and malformed values."""
    fields: dict[str, Any] = {}
    for key, value in doc.items():
        if key in _TABLES:
            if not isinstance(value, dict):
                raise DeploymentError(f"{source}: {key} must be a table, not {_kind(value)}")
            items = [(f"{key}.{k}", k, v) for k, v in value.items()]
        else:
            items = [(key, key, value)]
        for path, name, v in items:
            spec = FIELDS.get(name)
            if spec is None or spec[0] != (key if key in _TABLES else None):
                raise DeploymentError(f"{source}: unknown key {path}")
            want = spec[1]
            if type(v) is not want:  # bool is an int: exact types only
                raise DeploymentError(f"{source}: {path} must be {_TYPE_NAMES[want]}, not {_kind(v)}")
            fields[name] = v
    if "core_dns_domain" in fields and not fields["core_dns_domain"]:
        raise DeploymentError(f"{source}: core_dns_domain must not be empty")
    if "core_dns_addr" in fields:
        try:
            parse_socket_addr(fields["core_dns_addr"])
        except ValueError as e:
            raise DeploymentError(f"{source}: core_dns_addr {fields['core_dns_addr']!r}: {e}") from None
    return fields


def read_deployment(path: Union[str, os.PathLike]) -> dict[str, Any]:
    """The checked fields of a deployment file, without applying them."""
    try:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
    except tomllib.TOMLDecodeError as e:
        raise DeploymentError(f"{path}: not valid TOML: {e}") from None
    except OSError as e:
        raise DeploymentError(f"{path}: {e.strerror or e}") from None
    return check_deployment(doc, str(path))


def apply_deployment(fields: Mapping[str, Any]) -> None:
    """Hands checked fields to the native module."""
    setter = getattr(_qzserver, "set_deployment", None)
    if setter is None:
        raise RuntimeError("this build of the native module cannot take a deployment (no set_deployment)")
    setter(**fields)


def load_deployment(path: Union[str, os.PathLike]) -> dict[str, Any]:
    """Checks the deployment file at path and applies it to the servers and
    clients started afterwards; returns the fields applied."""
    fields = read_deployment(path)
    apply_deployment(fields)
    return fields


def _document(fields: Mapping[str, Any]) -> dict[str, Any]:
    doc: dict[str, Any] = {}
    for key, value in fields.items():
        if key not in FIELDS:
            raise DeploymentError(f"fields: unknown key {key}")
        table = FIELDS[key][0]
        (doc.setdefault(table, {}) if table else doc)[key] = value
    return doc


def dump_deployment(**fields: Any) -> str:
    """TOML text of a deployment, from the native keyword arguments."""
    doc = _document(fields)
    check_deployment(doc, "fields")
    lines = []
    for table in (None, *_TABLES):
        values = doc if table is None else doc.get(table, {})
        keys = [k for k in values if k not in _TABLES]
        if not keys:
            continue
        if table is not None:
            lines += ["", f"[{table}]"]
        for k in keys:
            v = values[k]
            # A JSON string is a valid TOML basic string.
            lines.append(f"{k} = {json.dumps(v) if isinstance(v, str) else str(v).lower()}")
    return "\n".join(lines).lstrip("\n") + "\n"


def write_deployment(path: Union[str, os.PathLike], **fields: Any) -> None:
    """Writes a deployment file from the native keyword arguments."""
    text = dump_deployment(**fields)
    tmp = f"{path}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
