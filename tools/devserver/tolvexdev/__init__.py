"""A local stand-in for the assistance server, for tests and technicians.

protocol: the wire format as pure functions; server: DevServer with its
synchronous API; console: the technician REPL; fake_agent: a tiny agent-side
client for testing the server itself; certs: throw-away TLS certificates.
"""
from .protocol import CLOSE_DEVICE_DELETED, DEFAULT_PATH, REJECT_MODES  # noqa: F401
from .server import (AgentConnection, AgentGone, DevServer, DevServerError,  # noqa: F401
                     Reply)
