"""The dispatch bridge inside a running cluster: start-time route checks,
handler references across start and stop, and requests over UDP on
loopback from a NativeClient to Python handlers (every outcome kind, the
bridge's 500 answers, the request object, stream routes)."""

import concurrent.futures
import gc
import threading
import weakref

import pytest

from qzpyserver import NativeClient, NativeServer, devca
from qzpyserver.objects import Request, Response, WireError, decode_object
from conftest import wait_for

SERVER_DOMAIN = "node~test"
CLIENT_DOMAIN = "client~test"
TIMEOUT = 10.0
DROPPED = b"handler dropped before outbound completed"

# (routes, exact RuntimeError text)
BAD_ROUTES = [
    ([("api", "get", "/a/{x", None, False)], "register route api get /a/{x: BadPattern(\"unclosed '{'\")"),
    ([("*", "*", "/", None, False), ("s", "post", "/s/{a}/{a}", None, True)],
     "register stream route s post /s/{a}/{a}: BadPattern(\"duplicate param name\")"),
    ([("api", "GET", "/u/{:int}", None, False)], "register route api GET /u/{:int}: BadPattern(\"empty param name\")"),
    ([("api", "get", "!/regex", None, False)], "register route api get !/regex: UnsupportedCustomRegex"),
    ([("api", "get", "/u/{id:^x}", None, False)], "register route api get /u/{id:^x}: UnsupportedCustomRegex"),
]


@pytest.mark.parametrize("routes,message", BAD_ROUTES)
def test_bad_route_table_is_refused_before_start(server_args, routes, message):
    with pytest.raises(RuntimeError) as info:
        NativeServer.start_real(**{**server_args, "routes": routes})
    assert str(info.value) == message


def test_earlier_checks_win_over_the_route_table(server_args):
    with pytest.raises(RuntimeError, match=r"^workers must be >= 1$"):
        NativeServer.start_real(**{**server_args, "workers": 0, "routes": [("api", "get", "/a/{x", None, False)]})


class Handler:
    def __call__(self, *args):
        raise AssertionError("no request is sent")


def test_handler_references_live_as_long_as_the_cluster(server_args):
    dispatch, dispatch_stream = Handler(), Handler()
    refs = weakref.ref(dispatch), weakref.ref(dispatch_stream)
    routes = [("api", "get", "/a/{x:int}", None, False), ("s", "post", "/s", None, True)] * 3
    srv = NativeServer.start_real(**{**server_args, "routes": routes, "workers": 3, "dispatch": dispatch,
                                     "dispatch_stream": dispatch_stream})
    del dispatch, dispatch_stream
    gc.collect()
    assert all(r() is not None for r in refs)
    srv.stop()  # drops the cluster: workers, their handlers and the hooks
    gc.collect()
    assert all(r() is None for r in refs)


# ---- Requests over loopback ----------------------------------------------------------------


def dev_error(resp):
    """The payload map of a "qz:app:500" answer."""
    assert resp.command == "qz:app:500", resp
    return decode_object(resp.payload).value


class Req:
    """A request object for the bridge step; records the calls it gets and
    completes cf with them once `complete_after` deliveries arrived."""

    def __init__(self, cf, pending=(), early=(), complete_after=None, armed=True):
        self._armed = armed
        self.cf = cf
        self.pending, self.early = list(pending), list(early)
        self.complete_after = complete_after
        self.calls = []
        self.lock = threading.Lock()

    def _record(self, call):
        with self.lock:
            self.calls.append(call)
            n = sum(c[0].startswith("deliver") for c in self.calls)
        if self.complete_after is not None and n == self.complete_after and not self.cf.done():
            self.cf.set_result((0, Response("delivered", payload=repr(self.calls).encode()).to_bytes()))

    def take_pending(self):
        items, self.pending = self.pending, []
        return items

    def take_early(self):
        items, self.early = self.early, []
        return items

    def deliver(self, pid, ok, data):
        self._record(("deliver", pid, ok, data))

    def deliver_sent(self, pid, ok):
        self._record(("deliver_sent", pid, ok))

    def deliver_early(self, pid, written, data):
        self._record(("deliver_early", pid, written, data))

    def fail_all(self, reason):
        self._record(("fail_all", reason))


class Polled:
    """A future without add_done_callback: the bridge asks done() each step."""

    def __init__(self):
        self._result = None

    def set_result(self, r):
        self._result = r

    def done(self):
        return self._result is not None

    def result(self):
        return self._result


class App:
    """Handlers by path pattern; every handler gets the decoded request."""

    def __init__(self):
        self.handlers = {}
        self.streams = {}
        self.seen = []
        self.reqs = []

    def dispatch(self, route, method, pattern, kwargs, data):
        self.seen.append((route, method, pattern, kwargs, data))
        return self.handlers[pattern](Request.from_bytes(data))

    def dispatch_stream(self, route, method, pattern, head, tag):
        self.seen.append((route, method, pattern, head, tag))
        return self.streams[pattern](head, tag)


def later(fn, delay=0.05):
    t = threading.Timer(delay, fn)
    t.start()
    return t


RESP = Response("hi", payload=b"answer")
RESP_BYTES = RESP.to_bytes()


def ready(req):
    return (1, (0, RESP_BYTES))


def via_future(req):
    cf = concurrent.futures.Future()
    later(lambda: cf.set_result((0, Response("from cf", payload=req.payload).to_bytes())))
    return (0, cf, None)


def via_polled_future(req):
    cf = Polled()
    later(lambda: cf.set_result((0, Response("from polled cf").to_bytes())))
    return (0, cf)


def defer_with_early(app):
    def handler(req):
        cf = concurrent.futures.Future()
        r = Req(cf, early=[(41, Response("early").to_bytes(), True), (42, Response("too late").to_bytes(), False)])
        app.reqs.append(r)
        cf.set_result((3, b""))
        return (0, cf, r)

    return handler


def outbound(app):
    def handler(req):
        cf = concurrent.futures.Future()
        r = Req(cf, pending=[
            (1, Request("qz://other~test/x").to_bytes(), 2.0, None, "key", None, None),
            (2, Request("qz://other~test/y").to_bytes(), 0.5, None, None, True, None),
            (3, b"\xff", 1.0, None, None, None, None),
        ], complete_after=4)
        app.reqs.append(r)
        return (0, cf, r)

    return handler


# (path, expected dev_error) for the bridge's own 500 answers
BAD_CASES = {
    "raise": "python submit raised",
    "not-a-tuple": "submit did not return (tag: int, obj)",
    "ready-not-pair": "ready obj is not (kind: int, payload: bytes)",
    "tag-2": "unknown submit tag 2",
    "done-raises": "cf.done() raised",
    "result-raises": "handler raised",
    "result-not-pair": "coroutine did not return (kind: int, payload: bytes)",
    "kind-7": "async-fn dispatch kind 7 not allowed",
    "bad-response": None,  # "deserialize QzResponse: <wire error>"
    "bad-proxy": None,  # "deserialize proxy QzRequest: <wire error>"
}


class Raising:
    def __init__(self, where):
        self.where = where

    def done(self):
        if self.where == "done":
            raise OSError("done() failed")
        return True

    def result(self):
        raise KeyError("handler failed")


def bad(req):
    case = req.url.path.rsplit("/", 1)[1]
    if case == "raise":
        raise ValueError("handler exploded")
    return {
        "not-a-tuple": None,
        "ready-not-pair": (1, "x"),
        "tag-2": (2, None),
        "done-raises": (0, Raising("done")),
        "result-raises": (0, Raising("result")),
        "result-not-pair": (0, _done_with("nope")),
        "kind-7": (1, (7, b"")),
        "bad-response": (1, (0, b"\xff")),
        "bad-proxy": (1, (2, b"\xff")),
    }[case]


def _done_with(value):
    cf = concurrent.futures.Future()
    cf.set_result(value)
    return cf


class EchoConsumer:
    """Collects the payload chunks; answers with them joined by "|", written
    as a first piece through poll_chunk and the rest through poll_outcome."""

    def __init__(self, head, tag, split=True):
        self.head, self.tag, self.split = head, tag, split
        self.chunks, self.finished, self.pieces, self.last = [], None, [], None

    def feed(self, chunk):
        self.chunks.append(chunk)

    def finish(self, complete):
        self.finished = complete
        answer = Response("streamed", payload=b"|".join(self.chunks)).to_bytes()
        if self.split:
            self.pieces, self.last = [answer[:3]], answer[3:]
        else:
            self.last = answer

    def poll_chunk(self):
        return self.pieces.pop(0) if self.pieces else None

    def poll_outcome(self):
        return (0, self.last) if self.last is not None and not self.pieces else None

    def consumed_len(self):
        return sum(map(len, self.chunks))

    def consumer_buffers_full(self):
        return False


CHUNK = 4


@pytest.fixture(scope="module")
def app():
    a = App()
    a.handlers.update({
        "/ready": ready,
        "/future": via_future,
        "/polled": via_polled_future,
        "/pass": lambda req: (1, (1, b"")),
        "/proxy": lambda req: (1, (2, Request(f"qz://{SERVER_DOMAIN}/proxied", payload=b"p").to_bytes())),
        "/proxied": lambda req: (1, (0, Response("proxied", payload=req.payload).to_bytes())),
        "/defer": defer_with_early(a),
        "/outbound": outbound(a),
        "/bad/{case}": bad,
        "/{name}": ready,
    })
    a.streams.update({
        "/stream": lambda head, tag: EchoConsumer(head, tag),
        "/stream-whole": lambda head, tag: EchoConsumer(head, tag, split=False),
        "/stream-raise": lambda head, tag: 1 / 0,
    })
    return a


ROUTES = [
    ("*", "*", "/ready", None, False),
    ("*", "*", "/future", None, False),
    ("*", "*", "/polled", None, False),
    ("*", "*", "/pass", None, False),
    ("*", "*", "/proxy", None, False),
    ("*", "*", "/proxied", None, False),
    ("*", "*", "/defer", None, False),
    ("*", "*", "/outbound", None, False),
    ("*", "*", "/bad/{case}", None, False),
    ("*", "*", "/stream", None, True),
    ("*", "*", "/stream-whole", None, True),
    ("*", "*", "/stream-raise", None, True),
    ("*", "*", "/{name}", None, False),  # after a Pass from /pass
]


def start(identity, app, **changes):
    cert, sk, ca_pub = identity
    args = dict(bind_addr="127.0.0.1:0", served_domain=SERVER_DOMAIN, signing_key_expanded=sk, cert=cert,
                ca_pub=ca_pub, cookie_secret=bytes(32), rcms_id=1, kdc_inbound_keys=[], kdc_domain=None,
                second_kdc_domain=None, workers=2, routes=ROUTES, dispatch=app.dispatch,
                dispatch_stream=app.dispatch_stream, default_cors=None, group_cors={},
                dep_fields=(None, False, CHUNK, None, None))
    return NativeServer.start_real(**{**args, **changes})


def new_client(identity, seed):
    cert, sk, ca_pub = identity
    return NativeClient.new_real(served_domain=CLIENT_DOMAIN, signing_key_expanded=sk, cert=cert, ca_pub=ca_pub,
                                 cookie_secret=bytes(32), rate_seed=seed)


@pytest.fixture(scope="module")
def identities():
    return devca.make_test_identity(SERVER_DOMAIN), devca.make_test_identity(CLIENT_DOMAIN)


@pytest.fixture(scope="module")
def server(identities, app):
    srv = start(identities[0], app)
    yield srv
    srv.stop()


@pytest.fixture(scope="module")
def client(identities):
    return new_client(identities[1], 3)


def ask(client, server, path, payload=None, method="get"):
    req = Request(f"qz://{SERVER_DOMAIN}{path}", method=method, payload=payload).to_bytes()
    return Response.from_bytes(client.request(server.local_addr(), SERVER_DOMAIN, req, TIMEOUT))


# (path, answer command and payload, pattern of the route that answered)
OUTCOMES = [
    ("/ready", "hi", b"answer", "/ready"),
    ("/future", "from cf", b"body", "/future"),
    ("/polled", "from polled cf", None, "/polled"),
    ("/pass", "hi", b"answer", "/{name}"),
    ("/proxy", "proxied", b"p", "/proxied"),
]


@pytest.mark.parametrize("path,command,payload,pattern", OUTCOMES)
def test_outcomes(client, server, app, path, command, payload, pattern):
    del app.seen[:]
    resp = ask(client, server, path, payload=b"body")
    assert (resp.command, resp.payload) == (command, payload)
    assert [s[:4] for s in app.seen][-1] == ("*", "*", pattern, {})
    assert len(app.seen) == (2 if path in ("/pass", "/proxy") else 1)
    assert Request.from_bytes(app.seen[0][4]).url.path == path


def test_defer_answers_through_the_early_response(client, server, app):
    resp = ask(client, server, "/defer")
    assert resp.command == "early"
    r = app.reqs[-1]
    assert wait_for(lambda: r.calls if len(r.calls) == 3 else None) == [
        ("deliver_early", 41, True, b""),
        ("deliver_early", 42, False, b"early response not written (peer gone / unsupported)"),
        ("fail_all", DROPPED),
    ]


def test_outbound_items_are_answered(client, server, app):
    """A name that never resolves (the tests' DNS node is silent) and a push
    back to a client that serves nothing both end at their deadlines; the
    push was sent first. An item that does not decode is answered at once."""
    resp = ask(client, server, "/outbound")
    assert resp.command == "delivered"
    calls = eval(resp.payload.decode())  # the Req's own repr of what it was told
    with pytest.raises(WireError) as info:
        Request.from_bytes(b"\xff")
    assert calls == [
        ("deliver", 3, False, f"outbound request decode failed: {info.value}".encode()),
        ("deliver_sent", 2, True),
        ("deliver", 2, False, b'Request("outbound deadline exceeded")'),
        ("deliver", 1, False, b'Request("outbound deadline exceeded")'),
    ]


@pytest.mark.parametrize("case", sorted(BAD_CASES))
def test_bridge_500_answers(client, server, case, capsys):
    resp = ask(client, server, f"/bad/{case}")
    expected = BAD_CASES[case]
    if expected is None:
        with pytest.raises(WireError) as info:
            (Response if case == "bad-response" else Request).from_bytes(b"\xff")
        what = "deserialize QzResponse" if case == "bad-response" else "deserialize proxy QzRequest"
        expected = f"{what}: {info.value}"
    assert dev_error(resp) == {"dev_error": expected}
    err = capsys.readouterr().err
    printed = {"raise": "ValueError: handler exploded", "done-raises": "OSError: done() failed",
               "result-raises": "KeyError: 'handler failed'"}.get(case)
    if printed:
        assert "Traceback (most recent call last)" in err and printed in err


@pytest.mark.parametrize("path,payload,pieces", [
    ("/stream", b"0123456789", [b"0123", b"4567", b"89"]),
    ("/stream", b"", []),
    ("/stream-whole", b"abcdefgh", [b"abcd", b"efgh"]),
])
def test_stream_routes_get_the_payload_in_chunks(client, server, app, path, payload, pieces):
    resp = ask(client, server, path, payload=payload, method="post")
    expected = Response.from_bytes(Response("streamed", payload=b"|".join(pieces)).to_bytes())
    assert (resp.command, resp.payload) == (expected.command, expected.payload)
    route, method, pattern, head, tag = app.seen[-1]
    assert (route, method, pattern) == ("*", "*", path)
    assert Request.read_head(head).request.url.path == path


def test_raising_stream_handler(client, server, capsys):
    resp = ask(client, server, "/stream-raise", method="post")
    assert dev_error(resp)["dev_error"] == "stream submit failed: python _dispatch_submit_stream raised"
    assert "ZeroDivisionError" in capsys.readouterr().err


def test_pending_handlers_are_dropped_with_fail_all_when_the_server_stops(identities):
    reqs = []

    def never(req):
        r = Req(concurrent.futures.Future())
        reqs.append(r)
        return (0, r.cf, r)

    local = App()
    local.handlers["/ready"] = never
    srv = start(identities[0], local, routes=[("*", "*", "/ready", None, False)])
    c = new_client(identities[1], 4)
    req = Request(f"qz://{SERVER_DOMAIN}/ready").to_bytes()
    for _ in range(3):
        with pytest.raises(RuntimeError, match="^send_request: Timeout$"):
            c.request(srv.local_addr(), SERVER_DOMAIN, req, 0.3)
    assert len(reqs) == 3 and all(r.calls == [] for r in reqs)
    srv.stop()
    assert [r.calls for r in reqs] == [[("fail_all", DROPPED)]] * 3


def test_futures_completed_after_the_server_stopped(identities):
    """A waiting handler's done callback outlives its worker: completing the
    futures of handlers dropped at stop (their callbacks ring the wake-up of
    a worker that is gone) does nothing."""
    futures = []

    def never(req):
        futures.append(concurrent.futures.Future())
        return (0, futures[-1])

    local = App()
    local.handlers["/wait"] = never
    srv = start(identities[0], local, routes=[("*", "*", "/wait", None, False)])
    c = new_client(identities[1], 5)
    req = Request(f"qz://{SERVER_DOMAIN}/wait").to_bytes()
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^send_request: Timeout$"):
            c.request(srv.local_addr(), SERVER_DOMAIN, req, 0.3)
    srv.stop()
    del srv
    gc.collect()
    assert len(futures) == 2
    for cf in futures:
        cf.set_result((0, RESP_BYTES))
    assert all(cf.done() for cf in futures)


def test_concurrent_clients_and_workers(identities):
    """Two workers attach concurrently (at the same time on a free-threaded
    interpreter) while client threads wait and pool threads complete the
    handlers' futures."""
    pool = concurrent.futures.ThreadPoolExecutor(4)
    counter = {"n": 0}
    lock = threading.Lock()

    def count(req):
        def work():
            with lock:
                counter["n"] += 1
            return (0, Response("counted", payload=req.payload).to_bytes())

        if req.payload.endswith(b"0"):
            return (1, work())  # answered at once now and then
        return (0, pool.submit(work))

    local = App()
    local.handlers["/count"] = count
    srv = start(identities[0], local, routes=[("*", "*", "/count", None, False)])
    errors, answers = [], []

    def run(n):
        try:
            c = new_client(identities[1], 100 + n)
            for i in range(25):
                payload = f"{n}-{i}".encode()
                req = Request(f"qz://{SERVER_DOMAIN}/count", payload=payload).to_bytes()
                resp = Response.from_bytes(c.request(srv.local_addr(), SERVER_DOMAIN, req, TIMEOUT))
                answers.append((resp.command, resp.payload == payload))
        except Exception as e:  # reported below, with the thread's error
            errors.append(e)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(6)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        srv.stop()
        pool.shutdown()
    assert errors == []
    assert answers == [("counted", True)] * 150 and counter["n"] == 150
