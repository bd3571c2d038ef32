"""A grpcio server with the package's standard configuration.

The same configuration as the library's C++ GRPCServer, for services
written in Python: a larger receive-message limit, keep-alive rules relaxed
for long-lived streams, optional default compression, a bound on
concurrently served calls, and one call that opens a plain or TLS port with
the key and certificate named by TLS_KEY_PATH and TLS_CERT_PATH.

    server = GRPCServer(max_workers=32)
    my_pb2_grpc.add_MyServicer_to_server(MyServicer(), server.server)
    port = server.add_port_to_server("0.0.0.0:0", enable_tls=True)
    server.start()
    server.wait_for_termination()

At most max_workers handlers run at once and up to max_qsize further calls
wait for one of them; a call beyond that is refused at once with
RESOURCE_EXHAUSTED instead of waiting in an unbounded queue.
"""

import logging
import os
from concurrent import futures

import grpc

# Largest message the server accepts by default (64 MiB).
DEFAULT_MAX_MSG_LENGTH = 67108864
# Calls allowed beyond the workers by default.
DEFAULT_MAX_QSIZE = 10

logger = logging.getLogger("tessaro_protocol")


def _read_tls_file(variable):
    path = os.environ.get(variable, "")
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise RuntimeError(f"Cannot read {variable} file '{path}': {e.strerror}") from e


class GRPCServer:
    """Thread-safety: configure (add_port_to_server) and start() from one
    thread; stop() and wait_for_termination() from any thread after it."""

    def __init__(self, max_workers, max_msg_length=DEFAULT_MAX_MSG_LENGTH,
                 max_qsize=DEFAULT_MAX_QSIZE, compression=None):
        if max_workers < 1:
            raise ValueError(f"max_workers must be at least 1, got {max_workers}")
        if max_qsize is not None and max_qsize < 0:
            raise ValueError(f"max_qsize must not be negative, got {max_qsize}")
        self.options = [
            ("grpc.max_receive_message_length", max_msg_length),
            ("grpc.http2.min_ping_interval_without_data_ms", 60000),
            ("grpc.keepalive_permit_without_calls", 1),
        ]
        if compression is not None:
            self.options.append(("grpc.default_compression_algorithm", int(compression)))
        self.max_concurrent_rpcs = None if max_qsize is None else max_workers + max_qsize
        self.port_addresses = []
        self.server = grpc.server(
            futures.ThreadPoolExecutor(max_workers=max_workers, thread_name_prefix="grpc-server"),
            options=self.options,
            maximum_concurrent_rpcs=self.max_concurrent_rpcs,
            compression=compression)

    def add_port_to_server(self, addr, enable_tls=False):
        """Adds a listening port on addr ("host:port") and returns the port
        bound (the one the system chose for port 0). With enable_tls, serves
        TLS with the private key read from TLS_KEY_PATH and the certificate
        chain from TLS_CERT_PATH, requesting no client certificate. Raises
        RuntimeError naming the variable and the file when one cannot be
        read, or when addr cannot be bound."""
        if enable_tls:
            private_key = _read_tls_file("TLS_KEY_PATH")
            certificate_chain = _read_tls_file("TLS_CERT_PATH")
            logger.info("Adding secure port %s", addr)
            credentials = grpc.ssl_server_credentials([(private_key, certificate_chain)])
            port = self.server.add_secure_port(addr, credentials)
        else:
            logger.info("Adding insecure port %s", addr)
            port = self.server.add_insecure_port(addr)
        if port == 0:
            raise RuntimeError(f"The gRPC server could not bind {addr}")
        self.port_addresses.append(addr)
        return port

    def start(self):
        self.server.start()

    def stop(self, grace=None):
        """Stops accepting calls; running ones get `grace` seconds (None:
        cancelled at once). Returns an event set once the server is down."""
        return self.server.stop(grace)

    def wait_for_termination(self, timeout=None):
        return self.server.wait_for_termination(timeout)
