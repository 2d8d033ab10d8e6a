"""Requests in flight between a node's workers and an app's asyncio loop.

The node's workers call these objects on their own threads; the app's
handlers use them from its loop. Each side touches the shared state under
the object's lock only, and wakes the loop with call_soon_threadsafe.

- ``Call``: an async-route request. It is the request object of the
  node's bridge (``_armed``, ``take_pending``, ``take_early``, the
  ``deliver`` calls, ``fail_all``) and the future the worker waits on.
- ``StreamCall``: a stream-route request, the stream consumer the worker
  drives (``feed``, ``finish``, ``poll_chunk``, ``poll_outcome``,
  ``consumed_len``, ``consumer_buffers_full``); ``Chunks`` reads its
  payload as an async iterator.
- ``Fixed``: a stream consumer that answers at once.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import threading
from typing import Any, Callable, Optional

__all__ = ["FetchError", "IncompleteBody", "Call", "StreamCall", "Chunks", "Fixed", "call_soon"]


class FetchError(RuntimeError):
    """An outbound request failed; the message is the node's reason."""


class IncompleteBody(ConnectionError):
    """The peer ended a stream before its declared payload was complete."""


class Call:
    """One async-route request in flight; it is also the future the worker
    waits on (``done``, ``result``, ``add_done_callback``)."""

    __slots__ = ("_armed", "loop", "lock", "outbound", "early", "waiters", "next_id", "task", "responded",
                 "failed", "_done", "_result", "_callbacks", "_on_end", "_waker")

    def __init__(self, loop: asyncio.AbstractEventLoop, on_end: Optional[Callable[["Call"], None]] = None) -> None:
        self._armed = False  # the bridge step runs only once respond or fetch was used
        self.loop = loop
        self.lock = threading.Lock()
        # Made on first use: most handlers never fetch nor answer early.
        self.outbound: Optional[list] = None
        self.early: Optional[list] = None
        self.waiters: Optional[dict[tuple[str, int], asyncio.Future]] = None
        self.next_id = 0
        self.task: Optional[asyncio.Task] = None
        self.responded = False
        self.failed: Optional[str] = None
        self._done = False
        self._result: Any = None
        self._callbacks: Optional[list] = None
        self._on_end = on_end
        self._waker: Optional[Callable[[], None]] = None

    @property
    def cf(self) -> "Call":
        return self

    # The future (any thread).
    def done(self) -> bool:
        return self._done

    def result(self, timeout: Optional[float] = None) -> tuple[int, bytes]:
        if not self._done:
            raise concurrent.futures.InvalidStateError("the handler has not finished")
        return self._result

    def add_done_callback(self, fn: Callable[[Any], Any]) -> None:
        with self.lock:
            if not self._done:
                if self._callbacks is None:
                    self._callbacks = []
                self._callbacks.append(fn)
                return
        fn(self)

    # Loop side.
    async def submit(self, kind: str, data: bytes, timeout: float = 0.0,
                     route: tuple = (None, None, None, None)) -> tuple[bool, bytes]:
        """route: (routing int, routing key, push back to the peer,
        connection data (address, True, domain)) of an outbound item."""
        fut = self.loop.create_future()
        with self.lock:
            if self.failed is not None:
                raise FetchError(self.failed)
            pid = self.next_id
            self.next_id += 1
            if kind == "early":
                if self.early is None:
                    self.early = []
                self.early.append((pid, data, False))
            else:
                if self.outbound is None:
                    self.outbound = []
                self.outbound.append((pid, data, timeout, *route))
            if self.waiters is None:
                self.waiters = {}
            self.waiters[(kind, pid)] = fut
            self._armed = True
            waker = self._waker
        if waker is not None:
            waker()  # the worker takes the item on its next step
        return await fut

    def _set_waker(self, waker: Callable[[], None]) -> None:
        """The worker's wake-up for this request: called once work is queued,
        so the worker need not look at the request until then."""
        self._waker = waker

    def finish(self, outcome: tuple[int, bytes]) -> None:
        with self.lock:
            if self._done:
                return
            self._result = outcome
            self._done = True
            callbacks, self._callbacks = self._callbacks, None
        if self._on_end is not None:
            self._on_end(self)
        if callbacks:
            for fn in callbacks:
                try:
                    fn(self)
                except Exception:
                    pass

    # Worker side.
    def take_pending(self) -> Optional[list]:
        with self.lock:
            items, self.outbound = self.outbound, None
        return items

    def take_early(self) -> Optional[list]:
        with self.lock:
            items, self.early = self.early, None
        return items

    def _resolve(self, key: tuple[str, int], value: Any) -> None:
        with self.lock:
            fut = self.waiters.pop(key, None) if self.waiters else None
        if fut is not None:
            call_soon(self.loop, settle, fut, value)

    def deliver(self, pid: int, ok: bool, data: bytes) -> None:
        self._resolve(("outbound", pid), (bool(ok), bytes(data)))

    def deliver_sent(self, pid: int, ok: bool) -> None:
        pass  # the result follows in deliver

    def deliver_early(self, pid: int, written: bool, data: bytes) -> None:
        self._resolve(("early", pid), (bool(written), bytes(data)))

    def fail_all(self, reason: bytes) -> None:
        """The worker let go of the request (answered, timed out, stopping):
        what still waits fails, and a handler still running is cancelled."""
        text = bytes(reason).decode("utf-8", "replace")
        with self.lock:
            self.failed = text
            waiters, self.waiters = self.waiters, None
        if waiters:
            for fut in waiters.values():
                call_soon(self.loop, settle, fut, FetchError(text))
        if not self._done:
            call_soon(self.loop, self._cancel)

    def _cancel(self) -> None:
        if self.task is not None:
            self.task.cancel()


def settle(fut: asyncio.Future, value: Any) -> None:
    if fut.done():
        return
    if isinstance(value, BaseException):
        fut.set_exception(value)
    else:
        fut.set_result(value)


def call_soon(loop: asyncio.AbstractEventLoop, fn: Callable, *args: Any) -> None:
    try:
        loop.call_soon_threadsafe(fn, *args)
    except RuntimeError:
        pass  # the loop is closed: nothing waits any more


class Chunks:
    """The request payload of a stream route as an async iterator of bytes."""

    __slots__ = ("_s",)

    def __init__(self, stream: "StreamCall") -> None:
        self._s = stream

    def __aiter__(self) -> "Chunks":
        return self

    async def __anext__(self) -> bytes:
        s = self._s
        while True:
            with s.lock:
                if s.inbox:
                    chunk = s.inbox.popleft()
                    s.in_bytes -= len(chunk)
                    s.consumed += len(chunk)
                    return chunk
                if s.end is not None:
                    if s.end:
                        raise StopAsyncIteration
                    raise IncompleteBody("the peer ended the request payload early")
                s.reader = s.loop.create_future()
                waiter = s.reader
            await waiter

    async def read(self) -> bytes:
        """The whole rest of the payload."""
        return b"".join([c async for c in self])


class StreamCall:
    """One stream-route request in flight."""

    def __init__(self, loop: asyncio.AbstractEventLoop, limit: int) -> None:
        self.loop, self.limit = loop, limit
        self.lock = threading.Lock()
        self.inbox: collections.deque[bytes] = collections.deque()
        self.in_bytes = 0
        self.consumed = 0
        self.end: Optional[bool] = None  # True: payload complete; False: cut short
        self.reader: Optional[asyncio.Future] = None
        self.outbox: collections.deque[bytes] = collections.deque()
        self.out_bytes = 0
        self.writer: Optional[asyncio.Future] = None
        self.outcome: Optional[tuple[int, bytes]] = None
        self.task: Optional[asyncio.Task] = None
        self.done = concurrent.futures.Future()

    def _wake(self, attr: str) -> None:
        # Called with the lock held.
        fut = getattr(self, attr)
        if fut is not None:
            setattr(self, attr, None)
            call_soon(self.loop, settle, fut, None)

    # Worker side.
    def feed(self, chunk: bytes) -> None:
        with self.lock:
            self.inbox.append(bytes(chunk))
            self.in_bytes += len(chunk)
            self._wake("reader")

    def finish(self, complete: bool) -> None:
        with self.lock:
            self.end = bool(complete)
            self._wake("reader")

    def consumer_buffers_full(self) -> bool:
        return self.in_bytes >= self.limit

    def consumed_len(self) -> int:
        return self.consumed

    def poll_chunk(self) -> Optional[bytes]:
        with self.lock:
            if not self.outbox:
                return None
            chunk = self.outbox.popleft()
            self.out_bytes -= len(chunk)
            if self.out_bytes < self.limit:
                self._wake("writer")
            return chunk

    def poll_outcome(self) -> Optional[tuple[int, bytes]]:
        with self.lock:
            return self.outcome if not self.outbox else None

    # Loop side.
    async def emit(self, data: bytes) -> None:
        with self.lock:
            self.outbox.append(data)
            self.out_bytes += len(data)
            if self.out_bytes < self.limit:
                return
            self.writer = self.loop.create_future()
            waiter = self.writer
        await waiter

    def settle(self, outcome: tuple[int, bytes]) -> None:
        with self.lock:
            if self.outcome is None:
                self.outcome = outcome
        if not self.done.done():
            self.done.set_result(None)


class Fixed:
    """A stream consumer that answers at once and takes nothing."""

    def __init__(self, outcome: tuple[int, bytes]) -> None:
        self._outcome = outcome

    def feed(self, chunk: bytes) -> None:
        pass

    def finish(self, complete: bool) -> None:
        pass

    def consumer_buffers_full(self) -> bool:
        return False

    def consumed_len(self) -> int:
        return 0

    def poll_chunk(self) -> None:
        return None

    def poll_outcome(self) -> tuple[int, bytes]:
        return self._outcome
