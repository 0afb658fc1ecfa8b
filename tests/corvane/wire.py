"""HTTP/1.1 over TLS on 127.0.0.1, written by hand where a test needs the wire to misbehave:
stalls, dropped connections, lying Content-Length, chunked bodies and bodies cut short."""

import http.server
import itertools
import ssl
import threading

from answers import Request

MAX_BODY = 80 * 1024 * 1024
IDLE_TIMEOUT = 30


class TLSServer(http.server.ThreadingHTTPServer):
    """Each connection's TLS handshake runs on its own thread, so a client that stalls or fails
    the handshake (a host name the certificate lacks) never holds up the others."""

    daemon_threads = True
    request_queue_size = 64

    def __init__(self, app, context, port=0):
        self.app = app
        self.context = context
        self.numbers = itertools.count(1)
        self.serving = threading.local()  # the number of the connection this thread serves
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        self.serving.connection = next(self.numbers)
        request.settimeout(IDLE_TIMEOUT)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            tls.close()


class BadRequest(Exception):
    pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT
    disable_nagle_algorithm = True  # a head and a body written apart must not wait for a delayed ACK

    def log_message(self, *args):
        pass

    def handle_expect_100(self):
        # Never "100 Continue": a client that waits for it is answered 417 (see serve).
        self.expect_continue = True
        return True

    def serve(self):
        app = self.server.app
        target = self.requestline.split(" ")[1] if " " in self.requestline else self.path
        headers = list(self.headers.items())
        host = (self.headers.get("Host") or "").strip().lower()
        host = host.rsplit(":", 1)[0] if host.rsplit(":", 1)[-1].isdigit() else host
        request = Request(self.command, target, host, app.role_of(host), headers, b"")
        request.tls_resumed = bool(getattr(self.connection, "session_reused", False))
        request.connection = getattr(self.server.serving, "connection", None)
        if getattr(self, "expect_continue", False):
            self.close_connection = True
            return app.refuse_early(self, request, 417, "expect_refused", "send the body without Expect: 100-continue")
        try:
            request.body = self.read_body()
        except BadRequest as e:
            self.close_connection = True
            return app.refuse_early(self, request, 400, "bad_request", str(e))
        app.serve(self, request)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = serve

    def read_body(self):
        lengths = self.headers.get_all("Content-Length") or []
        chunked = "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()
        if chunked:
            return self.read_chunked()
        if not lengths:
            return b""
        if len(lengths) != 1 or not lengths[0].strip().isdigit():
            raise BadRequest("one Content-Length of decimal digits")
        length = int(lengths[0])
        if length > MAX_BODY:
            raise BadRequest("the body is too large")
        body = self.rfile.read(length)
        if len(body) != length:
            raise BadRequest("the body ended early")
        return body

    def read_chunked(self):
        body = bytearray()
        while True:
            line = self.rfile.readline(1024).strip()
            try:
                size = int(line.split(b";")[0], 16)
            except ValueError:
                raise BadRequest("a chunk size is not hexadecimal") from None
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return bytes(body)
            if len(body) + size > MAX_BODY:
                raise BadRequest("the body is too large")
            body += self.rfile.read(size)
            self.rfile.readline(8)


def json_string_document(size):
    """A JSON text of exactly `size` bytes (a string of "a")."""
    if size < 2:
        raise ValueError("body_size is at least 2")
    return b'"' + b"a" * (size - 2) + b'"'


def deliver(handler, answer, script, wake, record):
    """Writes `answer` with the transport behaviour of `script` ({} for a plain answer). The status
    to log (the number, or "dropped") goes to `record` before the client can see the answer, so a
    test that reads the log as soon as its call returns finds it there."""
    script = script or {}
    if script.get("stall_before"):
        wake.wait(script["stall_before"])
    if script.get("drop"):
        record("dropped")
        handler.close_connection = True
        return

    body = b"" if handler.command == "HEAD" else answer.body
    headers = [(n, v) for n, v in answer.headers if n.lower() not in ("content-length", "transfer-encoding")]
    length = script.get("content_length", True)
    chunked = bool(script.get("chunked"))
    if chunked:
        headers.append(("Transfer-Encoding", "chunked"))
    elif length is True:
        headers.append(("Content-Length", str(len(body))))
    elif length is not False:
        headers.append(("Content-Length", str(int(length))))
    cut = script.get("cut_after")
    close = cut is not None or (not chunked and length is not True)
    if close:
        headers.append(("Connection", "close"))
        handler.close_connection = True

    record(answer.status)
    head = f"HTTP/1.1 {answer.status} {answer.phrase()}\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
    out = handler.wfile
    try:
        out.write(head.encode("latin-1"))
        if script.get("stall_after_head"):
            handler.wfile.flush()
            wake.wait(script["stall_after_head"])
        if cut is not None:
            body = body[:int(cut)]
        if chunked:
            size = max(1, int(script.get("chunk_size", 16384)))
            for at in range(0, len(body), size):
                piece = body[at:at + size]
                if cut is not None and at + size >= len(body):
                    # The cut falls in this frame: its size line promises more than follows.
                    out.write(f"{max(len(piece), size):x}\r\n".encode() + piece)
                    break
                out.write(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
            else:
                if cut is None:
                    out.write(b"0\r\n\r\n")
        else:
            out.write(body)
        out.flush()
        if length is False and cut is None and not chunked:
            # A body that the end of the connection delimits ends with a clean TLS close.
            handler.connection.settimeout(2)
            handler.connection.unwrap()
    except (OSError, ValueError, ssl.SSLError):
        handler.close_connection = True


def serve_plain(handler_class):
    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 64
    return Server(("127.0.0.1", 0), handler_class)
