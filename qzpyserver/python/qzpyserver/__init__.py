"""A native node of the Qz network, and an asyncio framework on top of it."""

from qzpyserver._qzserver import NativeClient, NativeServer, PanicException, _native_version
from qzpyserver.app import App, AppRequest, FetchError, IncompleteBody, Server, StreamResponse
from qzpyserver.client import AsyncClient, Client, payload_value
from qzpyserver.deployment import DeploymentError, load_deployment
from qzpyserver.identity import identity_domain, load_identity
from qzpyserver.objects import Request, Response
from qzpyserver.routing import Cors

__all__ = [
    "NativeClient", "NativeServer", "PanicException", "_native_version",
    "App", "AppRequest", "Cors", "FetchError", "IncompleteBody", "Server", "StreamResponse",
    "AsyncClient", "Client", "payload_value", "identity_domain", "load_identity",
    "Request", "Response", "DeploymentError", "load_deployment",
]
