"""The dispatch bridge driven on this thread through its test entries
(_bridge_probe, _stream_probe): call shapes, outcomes, every 500 text, the
request-object step and the stream consumer wrappers. The end-to-end tests
over UDP are in test_dispatch_e2e.py."""

import concurrent.futures
import sys

import pytest

from qzpyserver import _qzserver
from qzpyserver.objects import STP, Request, Response, WireError

ROUTE = ("r", "get", "/p/{x}")
REQ = Request("qz://node~test/p/1", cookies={"a": 1}, payload=b"body")
REQ_BYTES = REQ.to_bytes()
RESP = Response("hi", payload=b"answer")
RESP_BYTES = RESP.to_bytes()
PROXY = Request("qz://other~test/q")
PROXY_BYTES = PROXY.to_bytes()
DROPPED = b"handler dropped before outbound completed"


def error_500(text):
    """The bridge's own internal error answer, serialized."""
    return Response("qz:app:500", payload=STP({"dev_error": text})).to_bytes()


def wire_text(fn, data):
    with pytest.raises(WireError) as info:
        fn(data)
    return str(info.value)


def probe(dispatch, request=REQ_BYTES):
    return _qzserver._bridge_probe(dispatch, request, *ROUTE)


def answer(kind, data=b""):
    return (kind, data, None) if kind else (kind, data, b"")


class FakeFuture:
    """A cf without add_done_callback; counts done() calls."""

    def __init__(self, result=None, done=False, done_exc=None, result_exc=None):
        self._result, self._done = result, done
        self._done_exc, self._result_exc = done_exc, result_exc
        self.done_calls = 0

    def done(self):
        self.done_calls += 1
        if self._done_exc:
            raise self._done_exc
        return self._done

    def result(self):
        if self._result_exc:
            raise self._result_exc
        return self._result


class CallbackFuture(FakeFuture):
    """A cf with add_done_callback that keeps the callbacks for the test."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self.callbacks = []

    def add_done_callback(self, fn):
        self.callbacks.append(fn)

    def complete(self, result):
        self._result, self._done = result, True
        for fn in self.callbacks:
            fn(self)


# ---- Submission -----------------------------------------------------------------------


def test_dispatch_call_shape():
    calls = []

    def dispatch(*args):
        calls.append(args)
        args[3]["mutated"] = True  # each call gets its own new dict
        return (1, (0, RESP_BYTES))

    for _ in range(2):
        assert probe(dispatch).poll() == answer(0, RESP_BYTES)
    assert [a[:4] for a in calls] == [(*ROUTE, {"mutated": True})] * 2
    assert all(type(a[4]) is bytes and a[4] == REQ_BYTES for a in calls)


# (what dispatch returns, the answer of the first poll)
SUBMIT_CASES = [
    ((1, (0, RESP_BYTES)), answer(0, RESP_BYTES)),
    ([1, (0, RESP_BYTES), None], answer(0, RESP_BYTES)),
    ((1, (1, b"ignored")), answer(1)),
    ((1, (2, PROXY_BYTES)), answer(2, PROXY_BYTES)),
    ((1, (3, b"")), answer(3)),
    ((True, (3, b"")), answer(3)),
    ((1, "x"), answer(0, error_500("ready obj is not (kind: int, payload: bytes)"))),
    ((1, [0, RESP_BYTES]), answer(0, error_500("ready obj is not (kind: int, payload: bytes)"))),
    ((1, (0, bytearray(RESP_BYTES))), answer(0, error_500("ready obj is not (kind: int, payload: bytes)"))),
    ((1, (0, RESP_BYTES, 1)), answer(0, error_500("ready obj is not (kind: int, payload: bytes)"))),
    ((1, ("0", RESP_BYTES)), answer(0, error_500("ready obj is not (kind: int, payload: bytes)"))),
    ((1, (7, b"")), answer(0, error_500("async-fn dispatch kind 7 not allowed"))),
    ((1, (-1, b"")), answer(0, error_500("async-fn dispatch kind -1 not allowed"))),
    ((1, (2**70, b"")), answer(0, error_500(f"async-fn dispatch kind {2**70} not allowed"))),
    ((1, (0, b"\xff")),
     answer(0, error_500("deserialize QzResponse: " + wire_text(Response.from_bytes, b"\xff")))),
    ((1, (2, b"\xff")),
     answer(0, error_500("deserialize proxy QzRequest: " + wire_text(Request.from_bytes, b"\xff")))),
    ((2, None), answer(0, error_500("unknown submit tag 2"))),
    ((-5, None), answer(0, error_500("unknown submit tag -5"))),
    ((2**64, None), answer(0, error_500(f"unknown submit tag {2**64}"))),
    (("1", (0, RESP_BYTES)), answer(0, error_500("submit did not return (tag: int, obj)"))),
    ((1,), answer(0, error_500("submit did not return (tag: int, obj)"))),
    ((), answer(0, error_500("submit did not return (tag: int, obj)"))),
    (None, answer(0, error_500("submit did not return (tag: int, obj)"))),
    ({0: 1, 1: 2}, answer(0, error_500("submit did not return (tag: int, obj)"))),
]


@pytest.mark.parametrize("returned,expected", SUBMIT_CASES)
def test_submit_outcomes(returned, expected):
    assert probe(lambda *a: returned).poll() == expected


def test_raising_dispatch_answers_500_and_prints_the_traceback(capsys, monkeypatch):
    def dispatch(*args):
        raise ValueError("boom in dispatch")

    for name in ("last_exc", "last_type", "last_value", "last_traceback"):
        monkeypatch.setattr(sys, name, None, raising=False)
    assert probe(dispatch).poll() == answer(0, error_500("python submit raised"))
    err = capsys.readouterr().err
    assert "Traceback (most recent call last)" in err
    assert "ValueError: boom in dispatch" in err
    # Printed without being recorded as the last exception.
    assert (sys.last_exc, sys.last_type, sys.last_value) == (None, None, None)


def test_system_exit_in_a_handler_is_printed_not_obeyed(capsys):
    def dispatch(*args):
        raise SystemExit(3)

    assert probe(dispatch).poll() == answer(0, error_500("python submit raised"))
    assert "SystemExit: 3" in capsys.readouterr().err


# ---- Waiting on cf ------------------------------------------------------------------------


@pytest.mark.parametrize("make", [FakeFuture, CallbackFuture])
def test_future_outcomes(make, capsys):
    cases = [
        (dict(result=(0, RESP_BYTES)), answer(0, RESP_BYTES)),
        (dict(result=(2, PROXY_BYTES)), answer(2, PROXY_BYTES)),
        (dict(result=(3, b"")), answer(3)),
        (dict(result=(7, b"")), answer(0, error_500("async-fn dispatch kind 7 not allowed"))),
        (dict(result="nope"),
         answer(0, error_500("coroutine did not return (kind: int, payload: bytes)"))),
        (dict(result_exc=KeyError("in handler")), answer(0, error_500("handler raised"))),
        (dict(done_exc=OSError("in done")), answer(0, error_500("cf.done() raised"))),
    ]
    for kw, expected in cases:
        cf = make(done=True, **kw)
        p = probe(lambda *a: (0, cf))
        assert p.poll() is None  # the submission only hands over cf
        assert p.poll() == expected, kw
    err = capsys.readouterr().err
    assert "KeyError: 'in handler'" in err and "OSError: in done" in err


def test_done_is_asked_on_every_poll_without_add_done_callback():
    cf = FakeFuture()
    p = probe(lambda *a: (0, cf))
    for _ in range(5):
        assert p.poll() is None
    assert cf.done_calls == 4
    cf._done, cf._result = True, (1, b"")
    assert p.poll() == answer(1)


def test_done_callback_replaces_polling():
    cf = CallbackFuture()
    p = probe(lambda *a: (0, cf))
    assert p.poll() is None
    assert len(cf.callbacks) == 1
    # The first poll after the submission asks once (cf may have completed
    # before the callback was registered); later polls ask only once the
    # callback has fired.
    for _ in range(5):
        assert p.poll() is None
    assert cf.done_calls == 1
    cf.complete((0, RESP_BYTES))
    assert p.poll() == answer(0, RESP_BYTES)
    assert cf.done_calls == 2


def test_done_before_registration_is_seen_on_the_first_poll():
    cf = CallbackFuture(done=True, result=(3, b""))  # never calls its callbacks
    p = probe(lambda *a: (0, cf))
    assert p.poll() is None
    assert p.poll() == answer(3)


def test_failing_add_done_callback_falls_back_to_polling(capsys):
    class Refusing(FakeFuture):
        def add_done_callback(self, fn):
            raise RuntimeError("no callbacks here")

    cf = Refusing()
    p = probe(lambda *a: (0, cf))
    for _ in range(4):
        assert p.poll() is None
    assert cf.done_calls == 3
    cf._done, cf._result = True, (0, RESP_BYTES)
    assert p.poll() == answer(0, RESP_BYTES)
    assert "RuntimeError: no callbacks here" in capsys.readouterr().err


def test_concurrent_future_completed_from_another_thread():
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        gate = concurrent.futures.Future()
        cf = pool.submit(lambda: gate.result() or (0, RESP_BYTES))
        p = probe(lambda *a: (0, cf))
        assert p.poll() is None
        assert p.poll() is None
        gate.set_result(None)
        cf.result(timeout=5)
        assert p.poll() == answer(0, RESP_BYTES)


# ---- The request object --------------------------------------------------------------------


class FakeReq:
    """A request object recording the bridge's calls."""

    def __init__(self, pending=(), early=(), armed=True):
        self._armed = armed
        self.pending, self.early = list(pending), list(early)
        self.calls = []

    def take_pending(self):
        self.calls.append(("take_pending",))
        items, self.pending = self.pending, []
        return items

    def take_early(self):
        self.calls.append(("take_early",))
        items, self.early = self.early, []
        return items or None

    def deliver(self, pid, ok, data):
        self.calls.append(("deliver", pid, ok, data))

    def deliver_sent(self, pid, ok):
        self.calls.append(("deliver_sent", pid, ok))

    def deliver_early(self, pid, written, data):
        self.calls.append(("deliver_early", pid, written, data))

    def fail_all(self, reason):
        self.calls.append(("fail_all", reason))

    def reported(self):
        return [c for c in self.calls if c[0] not in ("take_pending", "take_early")]


def waiting_probe(req):
    cf = FakeFuture()
    p = probe(lambda *a: (0, cf, req))
    assert p.poll() is None
    return p, cf


class RingingReq(FakeReq):
    """A request object that takes the worker's wake-up."""

    waker = None

    def _set_waker(self, fn):
        self.waker = fn


@pytest.mark.parametrize("req,deferred,parks", [
    (RingingReq(), False, True),
    (RingingReq(armed=False), False, True),
    (RingingReq(), True, True),
    (FakeReq(), False, False),  # _armed must be read on every step
    (FakeReq(), True, False),
])
def test_a_handler_with_a_request_object_parks_only_when_the_object_rings(req, deferred, parks):
    cf = CallbackFuture()
    p = probe(lambda *a: (0, cf, req))
    assert p.poll() is None
    if deferred:
        cf.complete((3, b""))
        assert p.poll() == (3, b"", None)
    else:
        assert p.poll() is None  # the first poll after the submission asks cf.done()
    assert p.parks() is parks
    assert p.rings() == (1 if deferred else 0)  # a completing future rings
    if isinstance(req, RingingReq):
        req.waker()  # what the request object does after queueing work
        req.waker()
        assert p.rings() == 2
        p.drop()
        req.waker()  # a stale wake-up is harmless
        assert p.rings() == 1


def test_request_object_takes_part_only_when_armed():
    class Unreadable(FakeReq):
        _armed = property(lambda self: 1 / 0, lambda self, v: None)

    for req in (FakeReq(armed=False), FakeReq(armed=0), Unreadable()):
        p, _ = waiting_probe(req)
        p.poll()
        assert req.calls == []
        p.drop()
        assert req.calls == [("fail_all", DROPPED)]
    armed = FakeReq()
    p, _ = waiting_probe(armed)
    assert armed.calls == []  # the step runs from the poll after the submission on
    p.poll()
    assert armed.calls == [("take_pending",), ("take_early",)]


def test_no_request_object():
    for returned in ((0, FakeFuture()), (0, FakeFuture(), None)):
        p = probe(lambda *a: returned)
        assert p.poll() is None and p.poll() is None
        p.drop()  # nothing to tell


def item(pid=1, request=REQ_BYTES, timeout=5.0, rint=None, key=None, reverse=None, conn=None):
    return (pid, request, timeout, rint, key, reverse, conn)


# (outbound item, (destination, seconds left, routing key, routing int)); None: no command
OUTBOUND_CASES = [
    (item(), ("url", 5.0, None, None)),
    (item(timeout=0.0), ("url", 0.001, None, None)),
    (item(timeout=-3.0), ("url", 0.001, None, None)),
    (item(timeout=float("nan")), ("url", 0.001, None, None)),
    (item(timeout=1e12), ("url", 1e9, None, None)),
    (item(timeout=2), ("url", 2.0, None, None)),
    (item(rint=7, key="k"), ("url", 5.0, "k", 7)),
    (item(rint=2**32 - 1, key=b"\x00k"), ("url", 5.0, b"\x00k", 2**32 - 1)),
    (item(rint=2**32, key=2**64 - 1), ("url", 5.0, 2**64 - 1, None)),
    (item(rint=-1, key=-1), ("url", 5.0, None, None)),
    (item(rint="7", key=1.5), ("url", 5.0, None, None)),
    (item(reverse=True, key="k"), ("reverse", 5.0, None, None)),
    (item(reverse=1), ("url", 5.0, None, None)),
    (item(conn=("127.0.0.1:4000", True, "dst~test")), (("addr", "127.0.0.1:4000", "dst~test"), 5.0, None, None)),
    (item(conn=("[::1]:4000", 1, "dst~test"), reverse=True),
     (("addr", "[::1]:4000", "dst~test"), 5.0, None, None)),
    (item(conn=("127.0.0.1:4000", False, "dst~test")), ("url", 5.0, None, None)),
    (item(conn=("127.0.0.1", True, "dst~test")), ("url", 5.0, None, None)),
    (item(conn=("127.0.0.1:4000", True, None)), ("url", 5.0, None, None)),
    (item(conn=("127.0.0.1:4000", True)), ("url", 5.0, None, None)),
    (item(conn=["127.0.0.1:4000", True, "dst~test"]), ("url", 5.0, None, None)),
    ((1, REQ_BYTES, 5.0), ("url", 5.0, None, None)),
    (item(pid=None), None),
    (item(pid="1"), None),
    (item(request=bytearray(REQ_BYTES)), None),
    (item(timeout=None), None),
    (item(timeout="5"), None),
    (item(timeout=10**400), None),
    ((1, REQ_BYTES), None),
    ([1, REQ_BYTES, 5.0], None),
]


@pytest.mark.parametrize("entry,expected", OUTBOUND_CASES)
def test_outbound_items(entry, expected):
    req = FakeReq(pending=[entry])
    p, _ = waiting_probe(req)
    p.poll()
    commands = p.take_outbound()
    if expected is None:
        assert commands == []
        # An item whose id is readable is still answered, so its await ends.
        readable = isinstance(entry, tuple) and type(entry[0]) is int
        assert req.reported() == ([("deliver", entry[0], False, b"malformed outbound item")] if readable else [])
        return
    assert req.reported() == []
    [(cid, dest, request, left, key, rint)] = commands
    assert cid == 0
    assert request == REQ_BYTES
    assert (dest, key, rint) == (expected[0], expected[2], expected[3])
    timeout = expected[1]
    assert timeout * 0.9 < left <= timeout


def test_outbound_decode_failure_and_results():
    bad = b"\xff"
    decode_text = "outbound request decode failed: " + wire_text(Request.from_bytes, bad)
    req = FakeReq(pending=[
        item(pid=10),
        item(pid=11, request=bad),
        item(pid=12, request=bad, reverse=True),
        item(pid=13),
        item(pid=14, reverse=True),
        item(pid=15),
    ])
    p, _ = waiting_probe(req)
    p.poll()
    assert req.reported() == [
        ("deliver", 11, False, decode_text.encode()),
        ("deliver_sent", 12, False),
        ("deliver", 12, False, decode_text.encode()),
    ]
    assert [c[0] for c in p.take_outbound()] == [0, 1, 2, 3]  # pids 10, 13, 14, 15
    req.calls.clear()
    p.store_sent(0, True)
    p.store_outbound(0, RESP_BYTES)
    p.store_outbound(1, None, 6, "outbound requests not available")  # NoServer
    p.store_sent(2, False)
    p.store_outbound(3, None, 7, None)  # NoTarget, no value
    p.store_outbound(99, RESP_BYTES)  # unknown id: dropped
    p.poll()
    assert req.reported() == [
        ("deliver_sent", 10, True),
        ("deliver_sent", 14, False),
        ("deliver", 10, True, RESP_BYTES),
        ("deliver", 13, False, b'NoServer("outbound requests not available")'),
        ("deliver", 15, False, b"NoTarget"),
    ]
    # Each result is reported once.
    req.calls.clear()
    p.store_outbound(0, RESP_BYTES)
    p.poll()
    assert req.reported() == []


def test_early_responses():
    bad = b"\xff"
    req = FakeReq(early=[(5, RESP_BYTES, True), (6, bad, False), (7, RESP_BYTES, False), ("x", RESP_BYTES, True)])
    p, _ = waiting_probe(req)
    p.poll()
    assert req.reported() == [
        ("deliver_early", 6, False, ("early response decode failed: " + wire_text(Response.from_bytes, bad)).encode()),
    ]
    assert p.take_early() == [(0, RESP_BYTES, True), (1, RESP_BYTES, False)]
    req.calls.clear()
    p.store_early(0, True)
    p.store_early(1, False)
    p.poll()
    assert req.reported() == [
        ("deliver_early", 5, True, b""),
        ("deliver_early", 7, False, b"early response not written (peer gone / unsupported)"),
    ]


def test_raising_request_methods_are_printed_and_the_step_goes_on(capsys):
    class Grumpy(FakeReq):
        def deliver(self, pid, ok, data):
            super().deliver(pid, ok, data)
            raise ValueError(f"deliver {pid}")

        def fail_all(self, reason):
            super().fail_all(reason)
            raise ValueError("fail_all")

    req = Grumpy(pending=[item(pid=1, request=b"\xff"), item(pid=2, request=b"\xfe"), item(pid=3)])
    p, _ = waiting_probe(req)
    p.poll()
    assert [c[1] for c in req.reported()] == [1, 2]
    assert len(p.take_outbound()) == 1
    p.drop()
    assert req.reported()[-1] == ("fail_all", DROPPED)
    err = capsys.readouterr().err
    assert "ValueError: deliver 1" in err and "ValueError: deliver 2" in err and "ValueError: fail_all" in err

    class Broken(FakeReq):
        def take_pending(self):
            raise KeyError("take_pending")

    req = Broken(early=[(5, RESP_BYTES, True)])
    p, _ = waiting_probe(req)
    p.poll()
    assert len(p.take_early()) == 1  # take_early still ran
    assert "KeyError: 'take_pending'" in capsys.readouterr().err


def test_a_deferred_handler_keeps_running_the_request_step():
    req = FakeReq()
    p, cf = waiting_probe(req)
    cf._done, cf._result = True, (3, b"")
    assert p.poll() == answer(3)
    asked = cf.done_calls
    req.early.append((9, RESP_BYTES, False))
    assert p.poll() == answer(3)
    assert cf.done_calls == asked  # the done future is not asked again
    assert p.take_early() == [(0, RESP_BYTES, False)]
    p.store_early(0, True)
    assert p.poll() == answer(3)
    assert req.reported() == [("deliver_early", 9, True, b"")]


def test_drop_tells_the_request_object_once():
    req = FakeReq()
    p, _ = waiting_probe(req)
    p.poll()
    p.drop()
    p.drop()
    assert req.reported() == [("fail_all", DROPPED)]
    # Also when the handler had already answered.
    req = FakeReq()
    p, cf = waiting_probe(req)
    cf._done, cf._result = True, (0, RESP_BYTES)
    assert p.poll() == answer(0, RESP_BYTES)
    p.drop()
    assert req.reported() == [("fail_all", DROPPED)]


# ---- Stream routes ----------------------------------------------------------------------------

HEAD = REQ.head_bytes()


class Consumer:
    """Returns the scripted value (or raises it) from each method."""

    def __init__(self, **script):
        self.script = script
        self.calls = []

    def _answer(self, name, *args):
        self.calls.append((name, *args))
        v = self.script.get(name)
        if isinstance(v, BaseException):
            raise v
        return v

    def feed(self, chunk):
        return self._answer("feed", chunk)

    def finish(self, complete):
        return self._answer("finish", complete)

    def poll_outcome(self):
        return self._answer("poll_outcome")

    def poll_chunk(self):
        return self._answer("poll_chunk")

    def consumed_len(self):
        return self._answer("consumed_len")

    def consumer_buffers_full(self):
        return self._answer("consumer_buffers_full")


def stream_probe(consumer, tag=None):
    calls = []

    def dispatch_stream(*args):
        calls.append(args)
        return consumer

    return _qzserver._stream_probe(dispatch_stream, HEAD, tag, *ROUTE), calls


def test_stream_call_shape_and_feeding():
    c = Consumer()
    for tag in (None, 7, 2**64 - 1):
        p, calls = stream_probe(c, tag)
        assert calls == [(*ROUTE, HEAD, tag)]
    p.feed(b"ab")
    p.feed(b"")
    p.finish(True)
    p.finish(False)
    assert c.calls == [("feed", b"ab"), ("feed", b""), ("finish", True), ("finish", False)]


def test_raising_dispatch_stream(capsys):
    def dispatch_stream(*args):
        raise LookupError("no stream")

    with pytest.raises(RuntimeError, match=r"^python _dispatch_submit_stream raised$"):
        _qzserver._stream_probe(dispatch_stream, HEAD, None, *ROUTE)
    assert "LookupError: no stream" in capsys.readouterr().err


# (method of the probe, what the consumer returns or raises, what the probe reports)
STREAM_WRAPPER_CASES = [
    ("consumed_len", 5, 5),
    ("consumed_len", 2**64 - 1, 2**64 - 1),
    ("consumed_len", -1, 0),
    ("consumed_len", 2**64, 0),
    ("consumed_len", "5", 0),
    ("consumed_len", ValueError("x"), 0),
    ("buffers_full", True, True),
    ("buffers_full", False, False),
    ("buffers_full", 1, False),
    ("buffers_full", ValueError("x"), False),
    ("poll_chunk", None, "not yet"),
    ("poll_chunk", b"piece", b"piece"),
    ("poll_chunk", b"", b""),
    ("poll_chunk", "piece", "failed"),
    ("poll_chunk", ValueError("x"), "failed"),
    ("poll_outcome", None, "not yet"),
    ("poll_outcome", (0, RESP_BYTES), (0, RESP_BYTES, RESP_BYTES)),
    ("poll_outcome", (0, b"tail"),
     (0, error_500("deserialize QzResponse: " + wire_text(Response.from_bytes, b"tail")), b"tail")),
    ("poll_outcome", (1, b""), answer(1)),
    ("poll_outcome", (9, b""), answer(0, error_500("async-fn dispatch kind 9 not allowed"))),
    ("poll_outcome", "x", "failed"),
    ("poll_outcome", ValueError("x"), "failed"),
]


@pytest.mark.parametrize("method,returned,reported", STREAM_WRAPPER_CASES)
def test_stream_wrappers(method, returned, reported):
    name = {"buffers_full": "consumer_buffers_full"}.get(method, method)
    p, _ = stream_probe(Consumer(**{name: returned}))
    assert getattr(p, method)() == reported


def test_stream_feed_and_finish_failures_are_printed(capsys):
    c = Consumer(feed=ValueError("feed failed"), finish=ValueError("finish failed"))
    p, _ = stream_probe(c)
    p.feed(b"x")
    p.finish(True)
    assert len(c.calls) == 2
    err = capsys.readouterr().err
    assert "ValueError: feed failed" in err and "ValueError: finish failed" in err
