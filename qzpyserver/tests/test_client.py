"""NativeClient: construction, argument and error texts, thread binding, and
requests to a NativeServer on loopback: session reuse, the domain check, a
restarted server, the errors of broken answers."""

import concurrent.futures
import gc
import sys
import threading

import pytest

from qzpyserver import NativeClient, NativeServer, PanicException, _qzserver, devca
from qzpyserver.objects import Request, Response
from conftest import wait_for

SERVER_DOMAIN = "node~test"
CLIENT_DOMAIN = "client~test"
UNSENDABLE = "_qzserver::client::NativeClient is unsendable, but sent to another thread"
DROPPED = "_qzserver::client::NativeClient is unsendable, but is being dropped on another thread"


@pytest.fixture(scope="module")
def client_identity():
    return devca.make_test_identity(CLIENT_DOMAIN)


@pytest.fixture(scope="module")
def server_identity():
    return devca.make_test_identity(SERVER_DOMAIN)


@pytest.fixture
def client_args(client_identity):
    cert, sk, ca_pub = client_identity
    return dict(served_domain=CLIENT_DOMAIN, signing_key_expanded=sk, cert=cert, ca_pub=ca_pub,
                cookie_secret=bytes(32), rate_seed=7)


@pytest.fixture
def client(client_args):
    return NativeClient.new_real(**client_args)


BIG = 16 * 1024 * 1024 + 1  # one byte past the response cap


def dispatch(route, method, pattern, kwargs, data):
    """/echo answers with the request's payload, /slow does so 0.3 s later,
    /big with a response past the client's cap, /r (where the origin shield
    takes wrapped requests) with the whole request it got."""
    if pattern == "/r":
        return (1, (0, Response(True, payload=bytes(data)).to_bytes()))
    payload = Request.from_bytes(data).payload
    if pattern == "/slow":
        cf = concurrent.futures.Future()
        threading.Timer(0.3, lambda: cf.set_result((0, Response(True, payload=payload).to_bytes()))).start()
        return (0, cf, None)
    if pattern == "/big":
        payload = bytes(BIG)
    return (1, (0, Response(True, payload=payload).to_bytes()))


ROUTES = [("*", "*", path, None, False) for path in ("/echo", "/slow", "/big", "/r")]


def start_server(server_args, identity, bind_addr="127.0.0.1:0"):
    cert, sk, ca_pub = identity
    return NativeServer.start_real(**{**server_args, "bind_addr": bind_addr, "signing_key_expanded": sk,
                                      "cert": cert, "ca_pub": ca_pub, "workers": 1, "routes": ROUTES,
                                      "dispatch": dispatch})


@pytest.fixture
def server(server_args, server_identity):
    srv = start_server(server_args, server_identity)
    yield srv
    srv.stop()


def ask(client, addr, path="/echo", payload=b"hello", timeout=10.0, domain=SERVER_DOMAIN):
    req = Request(f"qz://{SERVER_DOMAIN}{path}", payload=payload).to_bytes()
    return Response.from_bytes(client.request(addr, domain, req, timeout)).payload


REQ = Request(f"qz://{SERVER_DOMAIN}/echo", payload=b"hello").to_bytes()


def connects_seen(srv):
    """Connect events of the client's sessions the server reported so far."""
    n = 0
    while (ev := srv.poll_event()) is not None:
        n += ev[0] == 0 and ev[1] == CLIENT_DOMAIN
    return n


def test_surface(client):
    with pytest.raises(TypeError):
        NativeClient()
    assert NativeClient.new_real.__text_signature__ == (
        "(served_domain, signing_key_expanded, cert, ca_pub, cookie_secret, rate_seed, custom_dns_domain=None)")
    assert NativeClient.request.__text_signature__ == "($self, server_addr, server_domain, req_bytes, timeout_s)"
    host, port = client.local_addr().rsplit(":", 1)
    assert host == "[::]" and int(port) > 0


def test_new_real_takes_its_last_argument_by_position_or_keyword(client_args):
    for extra in ((None,), ("dns~test",)):
        NativeClient.new_real(*client_args.values(), *extra)
    NativeClient.new_real(**client_args, custom_dns_domain="dns~test")
    NativeClient.new_real(**{**client_args, "cookie_secret": list(range(32))})


# (changes to the valid arguments, exception, exact message or None)
NEW_REAL_ERRORS = [
    ({"signing_key_expanded": bytes(4896)}, RuntimeError,
     "load real signing key (expected 4896B expanded): Malformed"),
    ({"served_domain": b"client~test"}, TypeError, None),
    ({"signing_key_expanded": bytearray(4896)}, TypeError, None),
    ({"cert": "text"}, TypeError, None),
    ({"cookie_secret": bytes(31)}, ValueError, "argument 'cookie_secret': expected a sequence of length 32 (got 31)"),
    ({"cookie_secret": "x" * 32}, TypeError, None),
    ({"rate_seed": -1}, OverflowError, None),
    ({"rate_seed": 1.5}, TypeError, None),
    ({"custom_dns_domain": 5}, TypeError, None),
    ({"unknown": 1}, TypeError, "new_real() got an unexpected keyword argument 'unknown'"),
]


@pytest.mark.parametrize("changes,exc,message", NEW_REAL_ERRORS)
def test_new_real_errors(client_args, changes, exc, message):
    with pytest.raises(exc) as info:
        NativeClient.new_real(**{**client_args, **changes})
    if message is not None:
        assert str(info.value) == message
    elif exc is TypeError:
        assert str(info.value).startswith("argument '")


# (method, arguments, exception, exact message or None); "{port}" is a closed port.
CALL_ERRORS = [
    ("request", ("127.0.0.1:9", SERVER_DOMAIN, b"", 1.0), RuntimeError, "deserialize QzRequest: Truncated"),
    ("request", ("1.2.3.4", SERVER_DOMAIN, REQ, 1.0), RuntimeError,
     "bad server_addr '1.2.3.4': invalid socket address syntax"),
    # The tests' DNS node is a silent loopback port.
    ("request", ("", SERVER_DOMAIN, REQ, 0.2), RuntimeError,
     "dns resolve 'node~test': handshake with dns server failed"),
    ("request_to_qz", ("", SERVER_DOMAIN, REQ, 1.0), RuntimeError,
     "bad server_addr '': invalid socket address syntax"),
    ("request_to_qz", ("127.0.0.1:9", SERVER_DOMAIN, b"", 1.0), RuntimeError, "deserialize QzRequest: Truncated"),
    ("request_to_qz", ("127.0.0.1:9", SERVER_DOMAIN, REQ, 0.2), RuntimeError,
     "handshake to 127.0.0.1:9 (node~test) timed out"),
    ("resolve", ("x~test", 0.2), RuntimeError, "dns resolve 'x~test': handshake with dns server failed"),
    ("resolve", ("1.2.3.4", 0.2), RuntimeError, "dns resolve '1.2.3.4': ip literal without port"),
    ("set_dns", ("dns~test", "nowhere"), RuntimeError, "bad dns_addr 'nowhere': invalid socket address syntax"),
    ("request", (None, SERVER_DOMAIN, REQ, 1.0), TypeError, None),
    ("request", ("127.0.0.1:9", b"node~test", REQ, 1.0), TypeError, None),
    ("request", ("127.0.0.1:9", SERVER_DOMAIN, bytearray(REQ), 1.0), TypeError, None),
    ("request", ("127.0.0.1:9", SERVER_DOMAIN, REQ, "1"), TypeError, None),
    ("request", ("127.0.0.1:9", SERVER_DOMAIN, REQ), TypeError, None),
    ("resolve", ("x~test", None), TypeError, None),
]


@pytest.mark.parametrize("method,args,exc,message", CALL_ERRORS)
def test_call_errors(client, method, args, exc, message):
    with pytest.raises(exc) as info:
        getattr(client, method)(*args)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("timeout", [float("nan"), -1.0, 0, float("-inf")])
def test_a_nan_or_negative_timeout_is_an_immediate_deadline(client, server, timeout):
    addr = server.local_addr()
    with pytest.raises(RuntimeError) as info:
        client.request(addr, SERVER_DOMAIN, REQ, timeout)
    assert str(info.value) == f"handshake to {addr} ({SERVER_DOMAIN}) timed out"


def test_requests_share_one_session(client, server):
    addr = server.local_addr()
    assert ask(client, addr, payload=b"one") == b"one"
    assert ask(client, addr, path="/slow", payload=b"two") == b"two"
    # An established session with an already passed deadline.
    with pytest.raises(RuntimeError, match=r"^send_request: Timeout$"):
        client.request(addr, SERVER_DOMAIN, REQ, float("nan"))
    assert ask(client, addr, payload=b"three") == b"three"
    assert wait_for(lambda: connects_seen(server) or None) == 1


@pytest.fixture
def shield_client(client_args):
    """A client of a deployment whose origin shield is *~shield.test."""
    before = _qzserver.deployment()
    _qzserver.set_deployment(**{**before, "origin_shield_domain": "*~shield.test"})
    try:
        yield NativeClient.new_real(**client_args)
    finally:
        _qzserver.set_deployment(**before)


# The server stands in for the shield: /r answers with the outer request.
def test_request_to_qz_sends_the_request_wrapped_for_the_origin_shield(shield_client, server):
    addr = server.local_addr()
    inner = Request(f"qz://{SERVER_DOMAIN}/echo", transport="qz:quik:dev", method="put", route="api",
                    cookies=[("k", "v"), (7, b"\x00")], payload=b"hello", version=1)
    got = Response.from_bytes(shield_client.request_to_qz(addr, SERVER_DOMAIN, inner.to_bytes(), 10.0))
    outer = Request.from_bytes(got.payload)
    assert str(outer.url) == "qz://*~shield.test/r"
    assert (outer.transport, outer.method, outer.route, outer.version) == ("qz:quik:dev", "post", "api", 1)
    # The inner cookies, then the inner head; the server stamps "client" after them.
    assert list(outer.cookies)[:3] == [("k", "v"), (7, b"\x00"), ("header", inner.head_bytes())]
    assert [k for k, _ in outer.cookies[3:]] == ["client"]
    assert outer.payload == b"hello"
    # Plain requests to the shield node reuse the session.
    assert ask(shield_client, addr) == b"hello"
    assert wait_for(lambda: connects_seen(server) or None) == 1


def test_answers_end_in_their_send_errors_and_leave_the_client_usable(client, server):
    addr = server.local_addr()
    assert ask(client, addr) == b"hello"  # the handshake, outside the short deadline below
    with pytest.raises(RuntimeError, match=r"^send_request: Timeout$"):
        ask(client, addr, path="/slow", timeout=0.1)
    with pytest.raises(RuntimeError, match=r"^send_request: ResponseTooLarge$"):
        ask(client, addr, path="/big")
    assert ask(client, addr) == b"hello"
    assert wait_for(lambda: connects_seen(server) or None) == 1


def test_a_session_for_another_domain_is_not_reused(client, server):
    addr = server.local_addr()
    assert ask(client, addr) == b"hello"
    with pytest.raises(RuntimeError) as info:
        ask(client, addr, domain="other~test", timeout=2.0)
    assert str(info.value) == (f"session at {addr} authenticated for a different domain, not other~test "
                               "\u2014 refusing reuse (identity confusion prevented)")
    assert ask(client, addr) == b"hello"
    assert wait_for(lambda: connects_seen(server) or None) == 1


# The stopping server closes its connections; the client sees the close
# before reusing the session and handshakes with the new server instead.
def test_a_restarted_server_gets_a_new_handshake(client, server_args, server_identity):
    srv = start_server(server_args, server_identity)
    addr = srv.local_addr()
    try:
        assert ask(client, addr, payload=b"before") == b"before"
    finally:
        srv.stop()
    srv = start_server(server_args, server_identity, bind_addr=addr)
    try:
        assert ask(client, addr, payload=b"after") == b"after"
        assert wait_for(lambda: connects_seen(srv) or None) == 1
    finally:
        srv.stop()


def test_the_interpreter_is_released_while_waiting(client, server):
    ticks, done = [0], threading.Event()

    def count():
        while not done.is_set():
            ticks[0] += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        before = ticks[0]
        assert ask(client, server.local_addr(), path="/slow") == b"hello"
        during = ticks[0] - before
    finally:
        done.set()
        t.join()
    assert during > 0


def test_calls_from_another_thread_panic(client):
    seen = []

    def use():
        for call in (client.local_addr, lambda: client.request("1.2.3.4", "x", b"", 1.0)):
            try:
                call()
            except BaseException as e:  # PanicException is no Exception
                seen.append((type(e), str(e)))

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert seen == [(PanicException, UNSENDABLE)] * 2
    assert client.local_addr().startswith("[::]:")  # still usable on its own thread


def test_a_drop_on_another_thread_is_reported_not_freed(client_args, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append((u.exc_type, str(u.exc_value))))
    holder = [NativeClient.new_real(**client_args)]
    gc.collect()  # nothing else of earlier tests is left for the other thread to free

    t = threading.Thread(target=holder.clear)
    t.start()
    t.join()
    if getattr(sys, "_is_gil_enabled", lambda: True)():
        assert reports == [(RuntimeError, DROPPED)]
    else:
        # Without a GIL the interpreter hands an object whose last reference
        # died on another thread back to its owning thread, which frees it:
        # nothing to report.
        gc.collect()
        assert reports == []


def test_a_reentrant_call_is_refused(client):
    inner = []

    class Seconds:
        def __float__(self):
            try:
                client.request("127.0.0.1:9", SERVER_DOMAIN, REQ, 1.0)
            except RuntimeError as e:
                inner.append(str(e))
            inner.append(client.local_addr()[:4])  # shared use is fine
            return 1.0

    with pytest.raises(RuntimeError, match=r"^bad server_addr"):
        client.request("1.2.3.4", SERVER_DOMAIN, REQ, Seconds())
    assert inner == ["Already borrowed", "[::]"]
    # The borrow ends with the call.
    with pytest.raises(RuntimeError, match=r"^bad server_addr"):
        client.request("1.2.3.4", SERVER_DOMAIN, REQ, 1.0)
