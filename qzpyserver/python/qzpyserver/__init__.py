"""A native node of the Qz network."""

from qzpyserver._qzserver import NativeClient, NativeServer, PanicException, _native_version

__all__ = ["NativeClient", "NativeServer", "PanicException", "_native_version"]
