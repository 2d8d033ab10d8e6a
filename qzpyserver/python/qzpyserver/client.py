"""Requests from Python to nodes: ``Client`` on the calling thread and
``AsyncClient`` for asyncio code.

Both wrap a ``NativeClient``, which is bound to the thread that made it
and keeps one session to the last server it talked to. ``Client`` works on
the thread that created it; ``AsyncClient`` keeps its NativeClient on a
thread of its own and runs one request at a time there, so the event loop
never waits on the network.

Payloads: a dict goes out as a MessagePack payload (an STP container), a
str as UTF-8 bytes, bytes and containers as they are. ``payload_value``
reads an answer's payload back the same way.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import os
import secrets
import threading
from typing import Any, Optional, Union

from qzpyserver import _qzserver, devca
from qzpyserver.identity import identity_domain, load_identity
from qzpyserver.objects import DMP, STP, Request, Response, WireError, decode_object

__all__ = ["Client", "AsyncClient", "payload_value", "to_payload"]

DEFAULT_TIMEOUT = 10.0


def to_payload(value: Any) -> Any:
    """A request or response payload from a Python value."""
    if isinstance(value, dict):
        return STP(value)
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    return value


def payload_value(message: Union[Request, Response]) -> Any:
    """The payload's MessagePack value when it is an STP or DMP container,
    else the payload as it is (bytes, or None)."""
    payload = message.payload
    if isinstance(payload, (STP, DMP)):
        return payload.value
    if isinstance(payload, bytes):
        try:
            obj = decode_object(payload)
        except WireError:
            return payload
        if isinstance(obj, (STP, DMP)):
            return obj.value
    return payload


class Client:
    """A client node for requests from the calling thread.

    ``domain`` is the client's own name (default: its certificate's). Each
    request goes to the node at ``to`` ("ip:port"), or, without ``to``, to
    the address the network's DNS gives for the server's name; the node must
    prove the name ``server_domain`` (default: the URL's host).
    ``custom_dns_domain`` names a DNS node asked for the network's own names.
    """

    def __init__(self, identity: devca.Identity, domain: Optional[str] = None, *,
                 timeout: float = DEFAULT_TIMEOUT, custom_dns_domain: Optional[str] = None) -> None:
        self.domain = domain or identity_domain(identity)
        self.timeout = timeout
        self._thread = threading.get_ident()
        self._native = _qzserver.NativeClient.new_real(
            self.domain, identity.signing_key, identity.cert, identity.ca_pub, secrets.token_bytes(32),
            secrets.randbits(64), custom_dns_domain)

    @classmethod
    def from_files(cls, prefix: Union[str, os.PathLike], ca: Union[str, os.PathLike], **kw: Any) -> "Client":
        """A client with the identity in PREFIX.cert/PREFIX.key under the CA at ca."""
        return cls(load_identity(prefix, ca), **kw)

    def local_addr(self) -> str:
        self._check_thread()
        return self._native.local_addr()

    def resolve(self, domain: str, timeout: Optional[float] = None) -> str:
        """The address the network's DNS gives for domain ("ip:port")."""
        self._check_thread()
        return self._native.resolve(domain, self.timeout if timeout is None else timeout)

    def set_dns(self, dns_domain: str, dns_addr: str) -> None:
        """Asks every name of this one DNS node from now on."""
        self._check_thread()
        self._native.set_dns(dns_domain, dns_addr)

    def request(self, url: str, *, to: Optional[str] = None, method: str = "get", payload: Any = None, cookies: Any = (),
                route: str = "qz:net", transport: str = "qz:quik:real", server_domain: Optional[str] = None,
                timeout: Optional[float] = None) -> Response:
        """Sends one request built from the arguments; returns the answer.
        RuntimeError when no answer came (handshake, timeout, refusal)."""
        req = Request(url, transport=transport, method=method, route=route, cookies=cookies,
                      payload=to_payload(payload))
        return self.send(req, to=to, server_domain=server_domain, timeout=timeout)

    def send(self, request: Request, *, to: Optional[str] = None, server_domain: Optional[str] = None,
             timeout: Optional[float] = None) -> Response:
        """Sends a Request; returns the answer."""
        self._check_thread()
        domain = server_domain or request.url.host
        if not domain:
            raise ValueError("the URL names no host: pass server_domain")
        data = self._native.request(to or "", domain, request.to_bytes(),
                                    self.timeout if timeout is None else timeout)
        return Response.from_bytes(data)

    def _check_thread(self) -> None:
        if threading.get_ident() != self._thread:
            raise RuntimeError("a Client works only on the thread that created it; use AsyncClient elsewhere")

    def close(self) -> None:
        """Lets the client node go (on its own thread)."""
        self._check_thread()
        self._native = None

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _drop_tracebacks(e: BaseException) -> None:
    seen = set()
    while e is not None and id(e) not in seen:
        seen.add(id(e))
        e.__traceback__ = None
        e = e.__cause__ or e.__context__


class AsyncClient:
    """A client node for asyncio code: requests run one at a time on the
    client's own thread ("qz-client"). Close it (``aclose`` or ``async
    with``) to end the thread."""

    def __init__(self, identity: devca.Identity, domain: Optional[str] = None, *,
                 timeout: float = DEFAULT_TIMEOUT) -> None:
        self._executor = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="qz-client")
        self._box: dict[str, Client] = {}  # the Client lives and dies on the executor's thread
        try:
            self._executor.submit(self._open, identity, domain, timeout).result()
        except BaseException:
            self._executor.shutdown()
            raise
        self.domain = self._box["c"].domain

    @classmethod
    def from_files(cls, prefix: Union[str, os.PathLike], ca: Union[str, os.PathLike], **kw: Any) -> "AsyncClient":
        return cls(load_identity(prefix, ca), **kw)

    def _open(self, identity: devca.Identity, domain: Optional[str], timeout: float) -> None:
        self._box["c"] = Client(identity, domain, timeout=timeout)

    async def _run(self, method: str, *args: Any, **kw: Any) -> Any:
        if not self._box:
            raise RuntimeError("the client is closed")
        fn = functools.partial(self._call, method, args, kw)
        return await asyncio.get_running_loop().run_in_executor(self._executor, fn)

    def _call(self, method: str, args: tuple, kw: dict) -> Any:
        # On the client's thread. The client is referenced from this frame
        # only: an exception's traceback must not carry it to another
        # thread, where its last reference could go.
        client = self._box.get("c")
        if client is None:
            raise RuntimeError("the client is closed")
        fn = getattr(client, method)
        del client
        try:
            return fn(*args, **kw)
        except BaseException as e:
            _drop_tracebacks(e)
            raise
        finally:
            del fn

    async def request(self, url: str, **kw: Any) -> Response:
        """As Client.request."""
        return await self._run("request", url, **kw)

    async def send(self, request: Request, **kw: Any) -> Response:
        """As Client.send."""
        return await self._run("send", request, **kw)

    async def local_addr(self) -> str:
        return await self._run("local_addr")

    async def resolve(self, domain: str, timeout: Optional[float] = None) -> str:
        """As Client.resolve."""
        return await self._run("resolve", domain, timeout)

    async def set_dns(self, dns_domain: str, dns_addr: str) -> None:
        """As Client.set_dns."""
        return await self._run("set_dns", dns_domain, dns_addr)

    def close(self) -> None:
        """Ends the client's thread (blocking until a request in progress ends)."""
        if self._box:
            self._executor.submit(self._box.clear).result()
        self._executor.shutdown()

    async def aclose(self) -> None:
        await asyncio.get_running_loop().run_in_executor(None, self.close)

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.aclose()
