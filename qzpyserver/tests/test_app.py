"""The asyncio app framework on a running node, asked over loopback by a
client node: every route kind, typed path parameters, what handlers return,
raising handlers, early answers, outbound requests, stream uploads and
streamed answers, CORS, and a graceful stop with a request in flight."""

import asyncio
import concurrent.futures
import datetime
import decimal
import hashlib
import logging
import threading
import uuid

import pytest

from qzpyserver import App, AppRequest, Client, Cors, FetchError, StreamResponse, devca, payload_value
from qzpyserver.app import to_response
from qzpyserver.objects import STP, Request, Response
from qzpyserver.routing import PathPattern, PatternError
from conftest import running, wait_for

NODE = "node~app"
CLIENT = "cli~app"
ADMIN = "admin~app"
SECRET = "the secret 42 must not leave"
UUID = "0f8fad5b-d9cb-469f-a165-70867728950e"
BIG = 3 * 1024 * 1024 + 7  # past the stream buffer: the writer has to wait for the worker

app = App(group_cors={"ops": Cors(client_types=["server"])})
log_seen = []  # (name, value) pairs handlers leave for the tests
early_done: dict[str, concurrent.futures.Future] = {}


@app.get("/hello/{name}")
async def hello(req, name):
    return {"hello": name, "peer": req.peer_domain, "type": req.client_type_name, "code": req.client_type}


@app.get("/plain")
def plain(req):
    return f"plain on {threading.current_thread().name}"


@app.post("/echo")
async def echo(req):
    return req.payload


@app.get("/created")
async def created(req):
    return Response(201, cookies={"k": "v"}, payload=b"made")


@app.get("/nothing")
def nothing(req):
    return None


@app.route("/multi", methods=("put", "DELETE"))
async def multi(req):
    return req.method


@app.get("/named", route="api")
async def named(req):
    return "api only"


@app.get("/ops", route="ops")
async def ops(req):
    return "ops"


@app.get("/admin", cors=Cors(domains=[ADMIN]))
async def admin(req):
    return "admin"


@app.get("/admin-dict", cors={"methods": ["post"]})
async def admin_dict(req):
    return "never"


def typed(req, **params):
    return {"params": {k: [type(v).__name__, str(v)] for k, v in req.params.items()},
            "kw": sorted(params), "query": [list(q) for q in req.url.query]}


for pattern in ("/p/int/{v:int}", "/p/float/{v:float}", "/p/dec/{v:decimal}", "/p/bool/{v:bool}",
                "/p/uuid/{v:uuid}", "/p/date/{v:date}", "/p/time/{v:time}", "/p/dt/{v:datetime}",
                "/p/path/{v:path}", "/p/two/{x}/{y}", "/p/date/{raw}"):
    app.get(pattern)(typed)


@app.get("/kw/{n:int}/{s}")
async def kw_only_named(req, n):
    return {"n": n, "kw": "s" in req.params}


class AsyncCallable:
    async def __call__(self, req):
        return "awaited"


app.get("/callable")(AsyncCallable())


@app.get("/boom")
async def boom(req):
    raise ValueError(SECRET)


@app.get("/boom-plain")
def boom_plain(req):
    raise KeyError(SECRET)


@app.get("/bad-return")
async def bad_return(req):
    return {1, 2}


@app.get("/early/{tag}")
async def early(req, tag):
    first = await req.respond(f"early {tag}")
    second = await req.respond("again")
    early_done[tag].set_result((first, second))
    return "late"


@app.get("/fetch")
async def fetch(req):
    try:
        await req.fetch("qz://other~app/x", timeout=1.0)
    except FetchError as e:
        return f"FetchError: {e}"
    return "fetched?"


@app.stream("/upload/{tag}")
async def upload(req, chunks, tag):
    n, h, size = 0, hashlib.sha256(), 0
    async for c in chunks:
        n, size = n + 1, size + len(c)
        h.update(c)
    return {"tag": tag, "chunks": n, "size": size, "sha": h.hexdigest(), "head_payload": req.payload}


@app.stream("/count/{n:int}", methods="get")
async def count(req, chunks, n):
    for i in range(n):
        yield f"{i},".encode()


@app.stream("/big")
async def big(req, chunks):
    body = await chunks.read()

    async def pieces():
        for i in range(0, BIG, 100_000):
            yield bytes([i % 251]) * min(100_000, BIG - i)

    return StreamResponse(pieces(), command="big", cookies={"len": len(body)})


@app.stream("/stream-small")
async def stream_small(req, chunks):
    return "not streamed"


@app.stream("/stream-raise/{when}")
async def stream_raise(req, chunks, when):
    if when == "before":
        raise RuntimeError(SECRET)
    yield b"x" * 64
    raise RuntimeError(SECRET)


@app.stream("/stream-extras")
async def stream_extras(req, chunks):
    for name, fn in (("respond", lambda: req.respond("x")), ("fetch", lambda: req.fetch("qz://a~b/"))):
        try:
            await fn()
        except RuntimeError as e:
            log_seen.append((name, str(e)))
    return "ok"


@pytest.fixture(scope="module")
def identities():
    return {d: devca.make_test_identity(d) for d in (NODE, CLIENT, ADMIN)}


@pytest.fixture(scope="module")
def server(identities):
    srv = app.serve(identities[NODE], workers=2, chunk_size=4096)
    yield srv
    srv.stop()


@pytest.fixture(scope="module")
def client(identities):
    with Client(identities[CLIENT]) as c:
        yield c


def ask(client, server, path, method="get", payload=None, route="qz:net"):
    return client.request(f"qz://{NODE}{path}", to=server.addr, method=method, payload=payload, route=route)


def answer(resp):
    return resp.command_text, payload_value(resp)


# (method, path, payload, command text, payload value)
ROUTE_KINDS = [
    ("get", "/hello/ada", None, "ok", {"hello": "ada", "peer": CLIENT, "type": "local", "code": 5}),
    ("post", "/echo", b"\x00\x01raw", "ok", b"\x00\x01raw"),
    ("post", "/echo", {"a": [1, 2]}, "ok", {"a": [1, 2]}),
    ("get", "/created", None, "qz:error:201", b"made"),
    ("get", "/nothing", None, "ok", None),
    ("get", "/callable", None, "ok", b"awaited"),
    ("put", "/multi", None, "ok", b"put"),
    ("delete", "/multi", None, "ok", b"delete"),
    ("post", "/multi", None, "qz:app:405", {"message": "Method post not allowed for path: /multi"}),
    ("get", "/missing", None, "qz:app:404", {"message": "Path not found: /missing"}),
    ("get", "/stream-small", None, "qz:app:405", {"message": "Method get not allowed for path: /stream-small"}),
    ("post", "/stream-small", b"ignored", "ok", b"not streamed"),
]


@pytest.mark.parametrize("method,path,payload,command,value", ROUTE_KINDS)
def test_route_kinds(client, server, method, path, payload, command, value):
    assert answer(ask(client, server, path, method, payload)) == (command, value)


def test_a_plain_function_runs_in_the_pool_and_cookies_come_back(client, server):
    assert answer(ask(client, server, "/plain"))[1].startswith(b"plain on qz-app-fn")
    assert dict(ask(client, server, "/created").cookies) == {"k": "v"}


@pytest.mark.parametrize("route,command", [("api", "ok"), ("qz:net", "qz:app:404")])
def test_route_names(client, server, route, command):
    assert ask(client, server, "/named", route=route).command_text == command


# (path, params as [type, text], query after routing)
TYPED = [
    ("/p/int/007?v=1&q=x", {"v": ["int", "7"]}, [["v", "007"], ["q", "x"]]),
    ("/p/float/-1.25", {"v": ["float", "-1.25"]}, [["v", "-1.25"]]),
    ("/p/dec/1.10", {"v": ["Decimal", "1.10"]}, [["v", "1.10"]]),
    ("/p/bool/true", {"v": ["bool", "True"]}, [["v", "true"]]),
    ("/p/bool/0", {"v": ["bool", "False"]}, [["v", "0"]]),
    (f"/p/uuid/{UUID}", {"v": ["UUID", UUID]}, [["v", UUID]]),
    ("/p/date/2024-02-29", {"v": ["date", "2024-02-29"]}, [["v", "2024-02-29"]]),
    ("/p/time/03:04:05.5", {"v": ["time", "03:04:05.500000"]}, [["v", "03:04:05.5"]]),
    ("/p/dt/2024-01-02T03:04:05.123Z", {"v": ["datetime", "2024-01-02 03:04:05.123000+00:00"]},
     [["v", "2024-01-02T03:04:05.123Z"]]),
    ("/p/path/a/b/c", {"v": ["str", "a/b/c"]}, [["v", "a/b/c"]]),
    ("/p/two/b/c/", {"x": ["str", "b"], "y": ["str", "c"]}, [["x", "b"], ["y", "c"]]),
    ("/p/two/'q'/1.50", {"x": ["str", "'q'"], "y": ["str", "1.50"]}, [["x", "'q'"], ["y", "1.50"]]),
    # Shaped like a date but no date: the route passes to the next one.
    ("/p/date/2024-13-45", {"raw": ["str", "2024-13-45"]}, [["raw", "2024-13-45"]]),
]


@pytest.mark.parametrize("path,params,query", TYPED)
def test_typed_path_parameters(client, server, path, params, query):
    got = payload_value(ask(client, server, path))
    assert got == {"params": params, "kw": sorted(params), "query": query}


@pytest.mark.parametrize("path", ["/p/int/abc", "/p/bool/yes", "/p/uuid/0f8fad5b", "/p/path/"])
def test_paths_that_no_typed_route_takes(client, server, path):
    assert ask(client, server, path).command_text == "qz:app:404"


def test_only_parameters_the_signature_names_are_passed(client, server):
    assert payload_value(ask(client, server, "/kw/12/x")) == {"n": 12, "kw": True}


@pytest.mark.parametrize("path,where", [("/boom", "ValueError"), ("/boom-plain", "KeyError"),
                                        ("/bad-return", "TypeError: a handler returned set")])
def test_a_raising_handler_answers_500_and_logs_its_traceback(client, server, caplog, path, where):
    with caplog.at_level(logging.ERROR, logger="qzpyserver.app"):
        resp = ask(client, server, path)
    assert answer(resp) == ("qz:app:500", {"dev_error": "handler raised"})
    assert SECRET.encode() not in resp.to_bytes()
    (record,) = [r for r in caplog.records if r.name == "qzpyserver.app"]
    assert record.exc_info is not None and f"get {path} " in record.getMessage()
    assert "Traceback (most recent call last)" in caplog.text and where in caplog.text


@pytest.mark.parametrize("when,fails", [("before", False), ("after", True)])
def test_a_raising_stream_handler(client, server, caplog, when, fails):
    with caplog.at_level(logging.ERROR, logger="qzpyserver.app"):
        if fails:  # the answer had begun: the stream is reset
            with pytest.raises(RuntimeError, match="^send_request: "):
                ask(client, server, f"/stream-raise/{when}", "post")
        else:
            assert answer(ask(client, server, f"/stream-raise/{when}", "post")) == (
                "qz:app:500", {"dev_error": "handler raised"})
    assert f"RuntimeError: {SECRET}" in caplog.text


def test_early_response(client, server, caplog):
    early_done["a"] = concurrent.futures.Future()
    with caplog.at_level(logging.WARNING, logger="qzpyserver.app"):
        assert answer(ask(client, server, "/early/a")) == ("ok", b"early a")
        assert early_done["a"].result(timeout=10) == (True, False)  # a second answer is not written
        # Logged on the app's loop once the handler returns.
        assert wait_for(lambda: "returned an answer after respond()" in caplog.text or None)


def test_a_fetch_that_outlives_its_timeout_fails_cleanly(client, server):
    # The tests' DNS node never answers: the name is still unresolved when
    # the fetch's own second is up.
    assert answer(ask(client, server, "/fetch")) == ("ok", b'FetchError: Request("outbound deadline exceeded")')


def test_stream_routes_have_no_respond_or_fetch(client, server):
    del log_seen[:]
    assert answer(ask(client, server, "/stream-extras", "post")) == ("ok", b"ok")
    assert log_seen == [("respond", "early responses are not available on stream routes"),
                        ("fetch", "outbound requests are not available on stream routes")]


# (payload size, chunks the handler sees with chunk_size 4096)
UPLOADS = [(0, 0), (1, 1), (4096, 1), (4097, 2), (300_000, 74)]


@pytest.mark.parametrize("size,chunks", UPLOADS)
def test_stream_upload(client, server, size, chunks):
    data = bytes(i % 253 for i in range(size))
    got = payload_value(ask(client, server, f"/upload/u{size}", "post", data))
    assert got == {"tag": f"u{size}", "chunks": chunks, "size": size, "sha": hashlib.sha256(data).hexdigest(),
                   "head_payload": None}


@pytest.mark.parametrize("n", [0, 1, 6, 8, 500])
def test_streamed_answer(client, server, n):
    # Short answers go out whole, longer ones piece by piece: both read the same.
    assert answer(ask(client, server, f"/count/{n}")) == ("ok", "".join(f"{i}," for i in range(n)).encode())


def test_big_streamed_answer_with_command_and_cookies(client, server):
    resp = ask(client, server, "/big", "post", b"12345")
    assert resp.command == "big" and dict(resp.cookies) == {"len": 5}
    expected = b"".join(bytes([i % 251]) * min(100_000, BIG - i) for i in range(0, BIG, 100_000))
    assert len(resp.payload) == BIG and resp.payload == expected


# (client, route name, path, command text)
CORS_CASES = [
    (CLIENT, "qz:net", "/admin", "qz:cors:701"),
    (ADMIN, "qz:net", "/admin", "ok"),
    (ADMIN, "qz:net", "/admin-dict", "qz:cors:702"),
    (CLIENT, "ops", "/ops", "qz:cors:703"),  # group policy of the route name "ops"
]


@pytest.mark.parametrize("who,route,path,command", CORS_CASES)
def test_cors(identities, server, client, who, route, path, command):
    if who == CLIENT:
        assert ask(client, server, path, route=route).command_text == command
    else:
        with Client(identities[who]) as other:
            assert ask(other, server, path, route=route).command_text == command


# (returned value, answer it stands for)
RETURNS = [
    (None, Response(True)),
    (b"b", Response(True, payload=b"b")),
    (bytearray(b"ba"), Response(True, payload=b"ba")),
    ("s\u00e9", Response(True, payload="s\u00e9".encode())),
    ({"k": 1}, Response(True, payload=STP({"k": 1}))),
    (Response(3, cookies={"c": 1}, payload={"k": 1}), Response(3, cookies={"c": 1}, payload=STP({"k": 1}))),
    (Response("x", payload="text"), Response("x", payload=b"text")),
]


@pytest.mark.parametrize("value,expected", RETURNS)
def test_what_a_return_value_answers(value, expected):
    assert to_response(value).to_bytes() == expected.to_bytes()


@pytest.mark.parametrize("value", [1, [b"x"], {b"x"}, 1.5])
def test_return_values_that_answer_nothing(value):
    with pytest.raises(TypeError, match=f"^a handler returned {type(value).__name__}; expected Response"):
        to_response(value)


# (registration, exception, message)
REGISTRATION_ERRORS = [
    (lambda a: a.get("/x")(hello) and a.get("/x")(hello), ValueError, "route * get /x is registered twice"),
    (lambda a: a.get("/a/{x")(hello), PatternError, "BadPattern(\"unclosed '{'\")"),
    (lambda a: a.get("/a/{x}/{x}")(hello), PatternError, 'BadPattern("duplicate param name")'),
    (lambda a: a.get("/a/{:int}")(hello), PatternError, 'BadPattern("empty param name")'),
    (lambda a: a.get("!/a")(hello), PatternError, "UnsupportedCustomRegex"),
    (lambda a: a.stream("/s")(plain), TypeError, "stream route /s: the handler must be an async function or async generator"),
    (lambda a: a.get("/g")(count), TypeError, "route /g: an async generator answers only on a stream route"),
    (lambda a: a.route("/m", methods=())(hello), ValueError, "at least one method is required"),
    (lambda a: a.get("/c", cors=[1])(hello), TypeError, "cors must be a Cors or a dict, not list"),
]


@pytest.mark.parametrize("register,exc,message", REGISTRATION_ERRORS)
def test_registration_errors(register, exc, message):
    with pytest.raises(exc) as info:
        register(App())
    assert str(info.value) == message


def test_the_route_table_the_node_gets():
    a = App()
    a.route("/r/{id:int}", methods=["GET", "put"], route="api", cors=Cors(domains=["x~y"], methods=["get"]))(hello)
    a.stream("/s")(upload)
    spec = Cors(domains=["x~y"], methods=["get"]).spec()
    assert a.route_table() == [("api", "get", "/r/{id:int}", spec, False), ("api", "put", "/r/{id:int}", spec, False),
                               ("*", "post", "/s", None, True)]
    assert spec[:2] == (["x~y"], ["get"]) and "local" in spec[2] and "system" not in spec[2]


# (pattern, path, captured texts or None): the router's own cases
MATCHES = [
    ("/users/{id:int}", "/users/42", {"id": "42"}),
    ("/users/{id:int}", "/users/42/", {"id": "42"}),
    ("/users/{id:int}", "/users/abc", None),
    ("/files/{rest:path}", "/files/a/b/c", {"rest": "a/b/c"}),
    ("/files/{name}", "/files/a/b", None),
    ("/a/{x}/{y}", "/a/b/c", {"x": "b", "y": "c"}),
    ("/v/{n:float}", "/v/-1.25", {"n": "-1.25"}),
    ("/v/{n:float}x", "/v/12x", {"n": "12"}),
    ("/v/{n:float}.5", "/v/1.25.5", {"n": "1.25"}),
    ("/v/{n:float}5", "/v/1.25", None),  # a fraction is taken whole
    ("/t/{when:datetime}", "/t/2024-01-02T03:04:05.123Z", {"when": "2024-01-02T03:04:05.123Z"}),
    ("/t/{when:datetime}", "/t/2024-01-02 03:04:05", None),
    ("/t/{when:datetime}Z", "/t/2024-01-02T03:04:05Z", {"when": "2024-01-02T03:04:05"}),
    ("/b/{f:bool}{rest}", "/b/1x", {"f": "1", "rest": "x"}),
    ("/u/{id:uuid}", f"/u/{UUID.upper()}", {"id": UUID.upper()}),
    ("*", "/anything/at/all", {}),
    ("", "/", {}),
    ("/x", "/x/", {}),
    ("/x/", "/x", {}),
]


@pytest.mark.parametrize("pattern,path,captured", MATCHES)
def test_path_pattern_matching(pattern, path, captured):
    assert PathPattern(pattern).match(path) == captured


def test_path_parameter_conversion():
    p = PathPattern("/{a:int}/{b:decimal}/{c:date}/{d:time}/{e:uuid}/{f:bool}/{g:str}/{h:other}")
    got = p.convert(p.match(f"/9/2.50/2024-01-02/03:04:05/{UUID}/false/x/y"))
    assert got == {"a": 9, "b": decimal.Decimal("2.50"), "c": datetime.date(2024, 1, 2),
                   "d": datetime.time(3, 4, 5), "e": uuid.UUID(UUID), "f": False, "g": "x", "h": "y"}


# ---- Stopping -----------------------------------------------------------------------


def test_graceful_stop_answers_the_request_in_flight(identities):
    started, gate = threading.Event(), concurrent.futures.Future()
    a = App()

    @a.get("/slow")
    async def slow(req):
        started.set()
        await asyncio.wrap_future(gate)
        return "finished"

    @a.get("/fast")
    async def fast(req):
        return "fast"

    srv = a.serve(identities[NODE], workers=2)
    results = {}

    def ask_slow(done):
        with Client(identities[CLIENT]) as c:
            results["slow"] = answer(ask(c, srv, "/slow"))

    def stop(done):
        started.wait(10)
        srv.stop()
        results["stopped"] = True

    try:
        with running(ask_slow, stop):
            assert started.wait(10)
            assert wait_for(lambda: srv.draining or None) is True
            with Client(identities[ADMIN]) as c:  # a new request while draining
                results["late"] = answer(ask(c, srv, "/fast"))
            assert srv.inflight() == 1
            gate.set_result(None)
    finally:
        srv.stop()
    assert results == {"slow": ("ok", b"finished"), "late": ("qz:app:503", {"message": "server stopping"}),
                       "stopped": True}
    assert srv.inflight() == 0


def test_a_stop_past_its_grace_cancels_the_handler(identities, caplog):
    started, cancelled = threading.Event(), threading.Event()
    a = App()

    @a.get("/forever")
    async def forever(req):
        started.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            cancelled.set()
            raise

    srv = a.serve(identities[NODE])
    results = {}

    def ask_forever(done):
        with Client(identities[CLIENT]) as c:
            results["forever"] = answer(ask(c, srv, "/forever"))

    try:
        with running(ask_forever):
            assert started.wait(10)
            with caplog.at_level(logging.WARNING, logger="qzpyserver.app"):
                srv.stop(grace=0)
    finally:
        srv.stop()
    assert cancelled.is_set()
    assert results == {"forever": ("qz:app:500", {"dev_error": "handler raised"})}
    assert "stopping with 1 handlers still running" in caplog.text


def app_threads():
    return sum(t.name == "qz-app-loop" or t.name.startswith("qz-app-fn") for t in threading.enumerate())


def test_a_node_that_does_not_start_leaves_no_thread(identities):
    a = App()
    a.get("/")(nothing)
    before = app_threads()
    with pytest.raises(RuntimeError, match="^bad bind_addr 'nowhere': "):
        a.serve(identities[NODE], bind="nowhere")
    assert app_threads() == before


def test_serve_needs_routes_and_stops_once(identities):
    with pytest.raises(ValueError, match="^the app has no routes$"):
        App().serve(identities[NODE])
    a = App()
    a.get("/")(nothing)
    loops = lambda: sum(t.name == "qz-app-loop" for t in threading.enumerate())  # noqa: E731
    before = loops()
    with a.serve(identities[NODE]) as srv:
        assert srv.domain == NODE and srv.addr.startswith("127.0.0.1:")
        assert loops() == before + 1
    srv.stop()  # a second stop does nothing
    assert loops() == before


@pytest.mark.parametrize("cookies,peer", [
    ({"client": {"domain": "d~x", "client-type": 4}}, ("d~x", 4, "client")),
    ({"client": {"domain": "d~x", "client-type": 9}}, ("d~x", 9, "unknown")),
    ({"client": "not a map"}, (None, None, "net")),
    ({}, (None, None, "net")),
])
def test_app_request_reads_the_stamped_client_cookie(cookies, peer):
    req = AppRequest._of(AppRequest.from_bytes(Request("qz://a~b/", cookies=cookies).to_bytes()), {}, None)
    assert (req.peer_domain, req.client_type, req.client_type_name) == peer
