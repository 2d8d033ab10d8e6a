"""Asyncio applications on a Qz node.

An ``App`` holds routes: ``async def`` or plain functions registered with
decorators (``route``, ``get``, ``post``, ... and ``stream``). ``serve``
starts a node (``NativeServer``) whose workers hand each routed request to
the app's own asyncio loop, which runs on a thread of its own; plain
functions run in a thread pool beside it. A handler is called as
``handler(request, **params)`` (a stream handler as
``handler(request, chunks, **params)``), where ``request`` is an
``AppRequest`` and ``params`` are the typed path parameters its signature
names.

What a handler returns becomes the answer: a ``Response`` as it is, bytes
or a str as the payload of an "ok" answer, a dict as its MessagePack
payload (an STP container), None as an "ok" answer without payload. A
stream handler may also return (or be) an async iterator of byte chunks,
or a ``StreamResponse``; the answer is then written piece by piece while
the chunks come. A handler that raises answers "qz:app:500" whose payload
carries only the fixed dev_error "handler raised"; the exception and its
traceback go to the "qzpyserver.app" logger.

The node answers a request within 30 s or gives up on it; a stream answer
must be complete by then as well.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import functools
import inspect
import logging
import secrets
import signal
import sys
import threading
from dataclasses import dataclass
from typing import Any, AsyncIterator, Callable, Optional, Sequence, Union

from qzpyserver import _qzserver
from qzpyserver._inflight import Call, Chunks, FetchError, Fixed, IncompleteBody, StreamCall, call_soon
from qzpyserver.client import to_payload
from qzpyserver.devca import Identity
from qzpyserver.identity import identity_domain
from qzpyserver.objects import STP, Request, Response, Url, _n
from qzpyserver.routing import Cors, ParamError, PathPattern, client_type_name

__all__ = ["App", "AppRequest", "NodeKeys", "Server", "StreamResponse", "FetchError", "IncompleteBody", "to_response"]

log = logging.getLogger("qzpyserver.app")

DEV_ERROR = "handler raised"
STOPPING = "server stopping"
# Bytes of request payload (and of answer) a stream keeps in memory before
# the other side has to wait.
STREAM_BUFFER = 1 << 20
# A streamed answer's first piece is held back until it is longer than
# this: a shorter frame could read as a one-byte short form.
_SHORT_FRAME_MAX = 16
# The node gives up on a request after this many seconds.
HANDLER_DEADLINE = 30.0
# The default grace period of a stop: in-flight handlers still running after
# it are cancelled.
STOP_GRACE = 10.0


def _error(code: str, fields: dict[str, str]) -> bytes:
    return Response(code, payload=STP(fields)).to_bytes()


_ERROR_500 = (0, _error("qz:app:500", {"dev_error": DEV_ERROR}))
_STOPPING = (0, _error("qz:app:503", {"message": STOPPING}))
_PASS = (1, b"")


_CONVERTED = (dict, str, bytearray, memoryview)


_response_to_bytes = _n._response_to_bytes


def _answer(value: Any) -> bytes:
    """The wire bytes of the answer a handler's return value stands for."""
    if type(value) is bytes:
        return _response_to_bytes(True, [], value, 0)
    return to_response(value).to_bytes()


def to_response(value: Any) -> Response:
    """The answer a handler's return value stands for; a Response whose
    payload is a dict or a str gets it converted as a returned one would."""
    if isinstance(value, Response):
        if isinstance(value.payload, _CONVERTED):
            return Response(value.command, value.cookies, to_payload(value.payload), value.version)
        return value
    if value is None:
        return Response(True)
    if isinstance(value, (bytes, *_CONVERTED)):
        return Response(True, payload=to_payload(value))
    raise TypeError(f"a handler returned {type(value).__name__}; expected Response, bytes, str, dict or None")


class StreamResponse:
    """A streamed answer of a stream route: its command and cookies, then
    the payload as the chunks come."""

    __slots__ = ("chunks", "command", "cookies")

    def __init__(self, chunks: AsyncIterator[bytes], command: Any = True, cookies: Any = ()) -> None:
        self.chunks = chunks
        self.command = command
        self.cookies = cookies


class AppRequest(Request):
    """The request a handler gets: a ``Request`` with its typed path
    parameters, the peer's verified domain and client type (from the
    "client" cookie the node stamps), ``respond`` and ``fetch``."""

    __slots__ = ("params", "peer_domain", "client_type", "_call")

    @property
    def client_type_name(self) -> str:
        return client_type_name(self.client_type)

    async def respond(self, answer: Any) -> bool:
        """Answers now while the handler goes on; True once written, False
        when it could not be (the peer is gone, or the request was already
        answered). What the handler returns afterwards is ignored."""
        call = self._bridge("early responses")
        written, _ = await call.submit("early", to_response(answer).to_bytes())
        if written:
            call.responded = True
        return written

    async def fetch(self, request: Union[Request, str], *, timeout: float = 10.0,
                    to: Optional[tuple[str, str]] = None, push_back: bool = False,
                    routing_key: Union[int, str, bytes, None] = None,
                    routing_int: Optional[int] = None) -> Response:
        """Sends a request to another node through this node and returns its
        answer. The URL's host names the node (resolved through the
        network's DNS, or a socket address); ``to=(address, domain)`` sends
        to that address instead, handshaking against domain; ``push_back``
        sends it to this request's own peer over its connection. With
        ``routing_key`` or ``routing_int`` (layer routing data) the request
        goes to a layer node the planner picks for the key, or through the
        rgate, as the node's deployment says. FetchError
        with the node's reason ("Kind(\"text\")") when it fails."""
        call = self._bridge("outbound requests")
        req = request if isinstance(request, Request) else Request(request)
        conn = None
        if to is not None:
            addr, domain = to
            conn = (str(addr), True, str(domain))
        route = (routing_int, routing_key, bool(push_back), conn)
        ok, data = await call.submit("outbound", req.to_bytes(), float(timeout), route)
        if not ok:
            raise FetchError(data.decode("utf-8", "replace"))
        return Response.from_bytes(data)

    def _bridge(self, what: str) -> "Call":
        if self._call is None:
            raise RuntimeError(f"{what} are not available on stream routes")
        return self._call

    @staticmethod
    def _of(req: "AppRequest", params: dict, call: Optional["Call"]) -> "AppRequest":
        req.params, req._call = params, call
        client = req.cookies.get("client") if hasattr(req.cookies, "get") else None
        client = client if isinstance(client, dict) else {}
        domain, code = client.get("domain"), client.get("client-type")
        req.peer_domain = domain if isinstance(domain, str) else None
        req.client_type = code if isinstance(code, int) and not isinstance(code, bool) else None
        return req


def _set_query(url: Url, captured: dict[str, str]) -> None:
    """Writes the captured texts into the query as the router does (the
    router's own copies come back retyped, "007" as 7)."""
    query = list(url.query)
    index = {k: i for i, (k, _) in enumerate(query)}
    for name, text in captured.items():
        if name in index:
            query[index[name]] = (name, text)
        else:
            query.append((name, text))
    url.query = query


# ---- Routes -------------------------------------------------------------------------


class _Route:
    __slots__ = ("fn", "pattern", "route", "methods", "cors", "stream", "is_async", "asyncgen", "kw_names",
                 "kw_any", "plain", "no_kwargs")

    def __init__(self, fn: Callable, pattern: str, route: str, methods: Sequence[str], cors: Optional[Cors],
                 stream: bool) -> None:
        self.fn, self.route, self.methods, self.cors, self.stream = fn, route, tuple(methods), cors, stream
        self.pattern = PathPattern(pattern)
        self.asyncgen = inspect.isasyncgenfunction(fn)
        self.is_async = inspect.iscoroutinefunction(fn) or self.asyncgen
        if stream and not self.is_async:
            raise TypeError(f"stream route {pattern}: the handler must be an async function or async generator")
        if self.asyncgen and not stream:
            raise TypeError(f"route {pattern}: an async generator answers only on a stream route")
        # Path parameters go in as keywords when the signature names them;
        # the positional request (and chunks) are never among them.
        sig = inspect.signature(fn)
        positional = [p for p in sig.parameters.values()
                      if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)][:2 if stream else 1]
        taken = {p.name for p in positional}
        self.kw_any = any(p.kind == p.VAR_KEYWORD for p in sig.parameters.values())
        self.kw_names = {n for n in self.pattern.names if n in sig.parameters and n not in taken}
        # A pattern without parameters captures nothing: the router's match
        # is the whole answer.
        self.plain = not self.pattern.names
        self.no_kwargs = self.plain or (not self.kw_any and not self.kw_names)

    def kwargs(self, params: dict) -> dict:
        if self.no_kwargs:
            return {}
        if self.kw_any:
            return dict(params)
        return {k: v for k, v in params.items() if k in self.kw_names}

    def describe(self) -> str:
        return f"{'/'.join(self.methods)} {self.pattern.text} (route {self.route})"


class App:
    """Routes and CORS policies of a node, and the handlers behind them.

    ``default_cors`` governs routes without a policy of their own or of
    their group; ``group_cors`` maps route names to policies. Policies are
    ``Cors`` objects or dicts of its keyword arguments.
    """

    def __init__(self, *, default_cors: Union[Cors, dict, None] = None,
                 group_cors: Optional[dict[str, Union[Cors, dict]]] = None) -> None:
        self.default_cors = Cors.of(default_cors)
        self.group_cors = {k: Cors.of(v) for k, v in (group_cors or {}).items()}
        self._routes: list[_Route] = []
        self._table: dict[tuple[str, str, str], _Route] = {}

    def route(self, path: str, *, methods: Union[str, Sequence[str]] = "get", route: str = "*",
              cors: Union[Cors, dict, None] = None, stream: bool = False) -> Callable[[Callable], Callable]:
        """Registers a handler for path (a pattern), its methods ("*": any)
        and route name ("*": any); routes are tried in registration order."""
        names = [methods] if isinstance(methods, str) else list(methods)
        if not names:
            raise ValueError("at least one method is required")

        def register(fn: Callable) -> Callable:
            r = _Route(fn, path, route, [m.lower() for m in names], Cors.of(cors), stream)
            keys = [(route, m, r.pattern.text) for m in r.methods]
            for key in keys:
                if key in self._table:
                    raise ValueError(f"route {key[0]} {key[1]} {key[2]} is registered twice")
            for key in keys:
                self._table[key] = r
            self._routes.append(r)
            return fn

        return register

    def get(self, path: str, **kw: Any) -> Callable[[Callable], Callable]:
        return self.route(path, methods="get", **kw)

    def post(self, path: str, **kw: Any) -> Callable[[Callable], Callable]:
        return self.route(path, methods="post", **kw)

    def put(self, path: str, **kw: Any) -> Callable[[Callable], Callable]:
        return self.route(path, methods="put", **kw)

    def delete(self, path: str, **kw: Any) -> Callable[[Callable], Callable]:
        return self.route(path, methods="delete", **kw)

    def patch(self, path: str, **kw: Any) -> Callable[[Callable], Callable]:
        return self.route(path, methods="patch", **kw)

    def stream(self, path: str, *, methods: Union[str, Sequence[str]] = "post", **kw: Any) -> Callable[[Callable], Callable]:
        """A stream route: its handler gets the payload as it arrives and may
        answer with chunks as they are made."""
        return self.route(path, methods=methods, stream=True, **kw)

    def route_table(self) -> list[tuple]:
        """The routes as the node takes them."""
        return [(r.route, m, r.pattern.text, r.cors.spec() if r.cors else None, r.stream)
                for r in self._routes for m in r.methods]

    def serve(self, identity: Identity, *, domain: Optional[str] = None, bind: str = "127.0.0.1:0",
              workers: int = 1, chunk_size: int = 65536, threads: Optional[int] = None,
              keys: Optional["NodeKeys"] = None) -> "Server":
        """Starts a node serving this app; ``domain`` defaults to the
        certificate's; ``keys`` gives its KDC settings. Returns the running
        Server."""
        return Server(self, identity, domain=domain, bind=bind, workers=workers, chunk_size=chunk_size,
                      threads=threads, keys=keys)

    def run(self, identity: Identity, *, grace: float = STOP_GRACE,
            on_start: Optional[Callable[["Server"], None]] = None, **serve_kw: Any) -> None:
        """Serves until SIGINT or SIGTERM, then stops gracefully. Signals are
        caught only when called on the main thread."""
        stop = threading.Event()
        caught = {}
        if threading.current_thread() is threading.main_thread():
            for sig in (signal.SIGINT, signal.SIGTERM):
                caught[sig] = signal.signal(sig, lambda *_: stop.set())
        try:
            server = self.serve(identity, **serve_kw)
            try:
                if on_start is not None:
                    on_start(server)
                stop.wait()
            finally:
                server.stop(grace)
        finally:
            for sig, previous in caught.items():
                signal.signal(sig, previous)


@dataclass(frozen=True)
class NodeKeys:
    """A node's KDC settings: its region id, the inbound type-1 keys it
    starts with ((keyType, id), 32-byte key), the KDC domain it fetches
    keys from (None: no KDC), whether it may fetch inbound keys by id, and
    its encryption-type policy ((pattern, type) pairs; None: the default)."""

    rcms_id: int = 1
    inbound: Sequence[tuple[tuple[int, int], bytes]] = ()
    kdc_domain: Optional[str] = None
    fetch_inbound: bool = False
    enctype_policy: Optional[Sequence[tuple[str, int]]] = None

    def __repr__(self) -> str:  # never the keys themselves
        return (f"NodeKeys(rcms_id={self.rcms_id}, inbound={[k for k, _ in self.inbound]}, "
                f"kdc_domain={self.kdc_domain!r}, fetch_inbound={self.fetch_inbound}, "
                f"enctype_policy={self.enctype_policy!r})")


def _peer(domain: Optional[str]) -> str:
    return domain if domain is not None else "?"


class Server:
    """A running node of an App: the NativeServer, the app's asyncio loop on
    its own thread ("qz-app-loop") and a thread pool for plain functions."""

    def __init__(self, app: App, identity: Identity, *, domain: Optional[str], bind: str, workers: int,
                 chunk_size: int, threads: Optional[int], keys: Optional["NodeKeys"] = None) -> None:
        if not app._routes:
            raise ValueError("the app has no routes")
        self.app = app
        self.domain = domain or identity_domain(identity)
        self._table = dict(app._table)
        self._lock = threading.Condition(threading.Lock())
        # Requests handed from the workers to the loop: one wake-up of the
        # loop takes every request queued since the last one.
        self._queue: list = []
        self._queue_lock = threading.Lock()
        self._queued = False
        self._inflight = 0
        self._draining = False
        self._stopped = False
        self._calls: set = set()
        self._limit = max(STREAM_BUFFER, 4 * chunk_size)
        self._executor = concurrent.futures.ThreadPoolExecutor(threads, thread_name_prefix="qz-app-fn")
        # The loop runs once the node is up; requests that come first wait
        # in its queue.
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run_loop, name="qz-app-loop", daemon=True)
        keys = keys or NodeKeys()
        try:
            self._native = _qzserver.NativeServer.start_real(
                bind_addr=bind, served_domain=self.domain, signing_key_expanded=identity.signing_key,
                cert=identity.cert, ca_pub=identity.ca_pub, cookie_secret=secrets.token_bytes(32),
                rcms_id=keys.rcms_id, kdc_inbound_keys=list(keys.inbound), kdc_domain=keys.kdc_domain,
                second_kdc_domain=None, workers=workers,
                routes=app.route_table(), dispatch=self._dispatch, dispatch_stream=self._dispatch_stream,
                default_cors=app.default_cors.spec() if app.default_cors else None,
                group_cors={k: v.spec() for k, v in app.group_cors.items()},
                dep_fields=(keys.enctype_policy, keys.fetch_inbound, chunk_size, None, None))
        except BaseException:
            self._loop.close()
            self._executor.shutdown()
            raise
        self._thread.start()
        self.addr = self._native.local_addr()

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    @property
    def native(self) -> "_qzserver.NativeServer":
        return self._native

    @property
    def draining(self) -> bool:
        return self._draining

    def inflight(self) -> int:
        """Handlers started and not finished yet."""
        with self._lock:
            return self._inflight

    def stop(self, grace: float = STOP_GRACE) -> None:
        """Stops taking new requests (they are answered "qz:app:503"), waits
        up to grace seconds for the handlers in flight, cancels the rest,
        then stops the node, which writes the last answers. Idempotent."""
        if threading.current_thread() is self._thread:
            raise RuntimeError("a server cannot be stopped from its own handlers")
        with self._lock:
            if self._stopped:
                return
            self._stopped = self._draining = True
            drained = self._lock.wait_for(lambda: self._inflight == 0, timeout=grace)
            late = list(self._calls)
        if not drained:
            log.warning("stopping with %d handlers still running; they are cancelled", len(late))
            for call in late:
                call_soon(self._loop, _cancel_task, call)
            with self._lock:
                self._lock.wait_for(lambda: self._inflight == 0, timeout=1.0)
        self._native.stop()
        self._close_loop()

    def _close_loop(self) -> None:
        call_soon(self._loop, self._loop.stop)
        self._thread.join()
        self._executor.shutdown(wait=False, cancel_futures=True)

    def _run_loop(self) -> None:
        loop = self._loop
        asyncio.set_event_loop(loop)
        try:
            loop.run_forever()
            tasks = asyncio.all_tasks(loop)
            for t in tasks:
                t.cancel()
            loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            loop.close()

    # ---- Accounting (any thread) ----

    def _begin(self, call: Any) -> bool:
        with self._lock:
            if self._draining:
                return False
            self._inflight += 1
            self._calls.add(call)
            return True

    def _end(self, call: Any) -> None:
        with self._lock:
            self._calls.discard(call)
            self._inflight -= 1
            if self._inflight == 0:
                self._lock.notify_all()

    # ---- Worker side: the node's dispatch callables ----

    def _match(self, r: _Route, req: Request) -> Optional[dict]:
        captured = r.pattern.match(req.url.path)
        if captured is None:
            return None
        params = r.pattern.convert(captured)
        if captured:
            _set_query(req.url, captured)
        return params

    def _dispatch(self, route: str, method: str, pattern: str, _kwargs: dict, data: bytes) -> tuple:
        try:
            r = self._table[(route, method, pattern)]
            req = AppRequest.from_bytes(data)
            if r.plain:
                params = {}
            else:
                try:
                    params = self._match(r, req)
                except ParamError as e:
                    log.debug("%s passes %s: %s", r.describe(), req.url.path, e)
                    return (1, _PASS)  # the next matching route, or 404
                if params is None:
                    return (1, _PASS)
            call = Call(self._loop, self._end)
            if not self._begin(call):
                return (1, _STOPPING)
        except Exception:
            log.exception("dispatch of %s %s %s failed", route, method, pattern)
            return (1, _ERROR_500)
        request = AppRequest._of(req, params, call)
        with self._queue_lock:
            self._queue.append((r, request, call))
            if self._queued:
                return (0, call, call)
            self._queued = True
        call_soon(self._loop, self._start_queued)
        return (0, call, call)

    def _dispatch_stream(self, route: str, method: str, pattern: str, head: bytes, _tag: Optional[int]) -> Any:
        try:
            r = self._table[(route, method, pattern)]
            req = AppRequest.read_head(head).request
            try:
                params = self._match(r, req)
            except ParamError as e:
                log.debug("%s refuses %s: %s", r.describe(), req.url.path, e)
                params = None
            if params is None:
                return Fixed((0, _error("qz:app:404", {"message": f"Path not found: {req.url.path}"})))
            call = StreamCall(self._loop, self._limit)
            if not self._begin(call):
                return Fixed(_STOPPING)
        except Exception:
            log.exception("dispatch of stream %s %s %s failed", route, method, pattern)
            return Fixed(_ERROR_500)
        call.done.add_done_callback(lambda _: self._end(call))
        request = AppRequest._of(req, params, None)
        call_soon(self._loop, self._start_stream, r, request, call)
        return call

    # ---- Loop side ----

    def _start_queued(self) -> None:
        with self._queue_lock:
            items, self._queue = self._queue, []
            self._queued = False
        for r, req, call in items:
            self._start(r, req, call)

    def _start(self, r: _Route, req: AppRequest, call: Call) -> None:
        if call.failed is not None:
            call.finish(_ERROR_500)  # the worker let go before the handler started
            return
        try:
            call.task = _new_task(self._run(r, req, call), self._loop)
        except Exception:
            log.exception("handler %s could not start", r.describe())
            call.finish(_ERROR_500)

    async def _invoke(self, r: _Route, *args: Any, **kw: Any) -> Any:
        result = await self._loop.run_in_executor(self._executor, functools.partial(r.fn, *args, **kw))
        if inspect.isawaitable(result):  # a callable object whose __call__ is async
            result = await result
        return result

    async def _run(self, r: _Route, req: AppRequest, call: Call) -> None:
        outcome = _ERROR_500
        try:
            if not r.is_async:
                result = await self._invoke(r, req, **r.kwargs(req.params))
            elif r.no_kwargs:
                result = await r.fn(req)
            else:
                result = await r.fn(req, **r.kwargs(req.params))
            if call.responded:
                if result is not None:
                    log.warning("%s returned an answer after respond(); it is dropped", r.describe())
                outcome = (3, b"")  # the early answer was the answer
            else:
                outcome = (0, _answer(result))
        except asyncio.CancelledError:
            raise
        except Exception:
            log.exception("handler %s raised (peer %s)", r.describe(), _peer(req.peer_domain))
            if call.responded:
                outcome = (3, b"")
        finally:
            call.finish(outcome)

    def _start_stream(self, r: _Route, req: AppRequest, call: StreamCall) -> None:
        task = call.task = self._loop.create_task(self._run_stream(r, req, call))
        # The node drops a stream handler past its deadline without telling:
        # the task ends then too, instead of waiting for chunks forever.
        timer = self._loop.call_later(HANDLER_DEADLINE, task.cancel)
        task.add_done_callback(lambda _: timer.cancel())

    async def _run_stream(self, r: _Route, req: AppRequest, call: StreamCall) -> None:
        outcome: Optional[tuple[int, bytes]] = None
        emitted = False
        try:
            args = (req, Chunks(call))
            kw = r.kwargs(req.params)
            result = r.fn(*args, **kw) if r.asyncgen else await r.fn(*args, **kw)
            if isinstance(result, StreamResponse):
                command, cookies, chunks = result.command, result.cookies, result.chunks
            elif hasattr(result, "__aiter__"):
                command, cookies, chunks = True, (), result
            else:
                outcome = (0, to_response(result).to_bytes())
                return
            head = _stream_head(command, cookies)
            pending = bytearray(head)
            async for piece in chunks:
                if isinstance(piece, str):
                    piece = piece.encode()
                elif not isinstance(piece, (bytes, bytearray, memoryview)):
                    raise TypeError(f"a streamed answer got {type(piece).__name__}; expected bytes")
                if emitted:
                    if piece:
                        await call.emit(bytes(piece))
                    continue
                pending += piece
                if len(pending) > _SHORT_FRAME_MAX:
                    emitted = True
                    await call.emit(bytes(pending))
            if emitted:
                outcome = (0, b"")  # the answer's pieces are all out
            else:
                outcome = (0, Response(command, cookies, bytes(pending[len(head):])).to_bytes())
        except asyncio.CancelledError:
            raise
        except Exception:
            log.exception("stream handler %s raised (peer %s)", r.describe(), _peer(req.peer_domain))
        finally:
            # A failure after the first piece cannot be answered any more: an
            # outcome that is no answer makes the node reset the stream.
            call.settle(outcome if outcome is not None else _PASS if emitted else _ERROR_500)


if sys.version_info >= (3, 12):
    def _new_task(coro: Any, loop: asyncio.AbstractEventLoop) -> asyncio.Task:
        # Runs the handler at once up to its first wait: a handler that
        # never waits is done without a trip through the loop's queue.
        return asyncio.Task(coro, loop=loop, eager_start=True)
else:
    def _new_task(coro: Any, loop: asyncio.AbstractEventLoop) -> asyncio.Task:
        return loop.create_task(coro)


def _cancel_task(call: Any) -> None:
    if call.task is not None:
        call.task.cancel()


def _stream_head(command: Any, cookies: Any) -> bytes:
    """The frame head of a response whose payload runs to the end of the
    stream: the head with an empty payload, without its payload length
    (a two-byte wire varint 0) and with the run-to-end bit."""
    frame = Response(command, cookies, b"").to_bytes()
    return bytes([frame[0] | 0x01]) + frame[1:-2]
