"""The dispatch bridge inside a running cluster: start-time route checks,
handler references across start and stop."""

import gc
import weakref

import pytest

from qzpyserver import NativeServer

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
