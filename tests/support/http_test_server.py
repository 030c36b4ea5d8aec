#!/usr/bin/env python3
"""The loopback HTTP(S) server of the unit tests and the benchmarks (the end-to-end tests use korvex-release serve).

Started by the tests themselves in both builds (under Wine the Windows test binary starts it
as a Unix program), so the same cases run against the same server everywhere:

  http_test_server.py --ports-file FILE --token T [--tls CERT:KEY ...] [--idle-exit SECONDS]

Each --tls adds an HTTPS listener with its own certificate, serving the same routes.

The system picks every port. Once all listeners are up, FILE (written whole, through a
temporary file and a rename) names their ports on one line: the plain one, one per --tls in
order, and last a port that nothing listens on (for tests of a refused connection). GET /ping
answers with the token. The test stops the server with GET /quit; a server left behind exits
after --idle-exit seconds without requests.

Routes (query parameters in brackets):
  /ping                 the token
  /quit                 stops the server
  /data[size,status,length,hang_ms,delay_ms,chunk]
                        size bytes of the pattern byte(i) = i % 251 with the status (200).
                        length: "declared" (default) sends Content-Length: size; "none" sends
                        no length and closes the connection after the body; "chunked" uses
                        chunked transfer coding; a number declares that length, sends size
                        bytes and drops the connection (a body cut short when size < number).
                        delay_ms waits before the response head, hang_ms after the body bytes
                        before the response ends. chunk sets the write size; trickle_ms waits
                        that long after each write (a host that trickles). The header
                        X-Body-Sha256 carries the body's digest (bodies up to 64 MiB).
  /data[...,key,ranges,etag,lastmod,cut,stale,later_status,range_shift]
                        a download that breaks off and is asked again. key names the download:
                        its responses are counted and its requests kept (see /requests).
                        ranges=1 answers "Range: bytes=N-" with 206 and Content-Range, unless
                        If-Range differs from the validator of the body now served (then 200,
                        the whole body); without it every request gets the whole body. etag
                        and lastmod are sent as ETag and Last-Modified. cut=B1,B2,... cuts
                        the key's i-th response once byte B_i of the body has been sent
                        (Content-Length as if whole); later responses are not cut. stale=1:
                        the first response serves another body (byte(i) = (i + 1) % 251) with
                        ETag "stale", as if the file was replaced right after it. later_status
                        answers every response after the first with that status;
                        range_shift=D makes a 206 start D bytes after the asked offset.
  /requests[key]        JSON: the headers (name/value pairs) of each /data request of key
  /redirect[n,code,to,abs]
                        n redirects with status code (302) ending at "to" (/data); abs=1 sends
                        absolute Location values, otherwise relative ones.
  /loop                 redirects to itself for ever
  /echo                 JSON: method, path, headers (name/value pairs), body
  /blob/NAME            PUT or POST stores the request body under NAME; GET returns it
                        (404 when nothing is stored). Tests serve archives they built this way.
  /api/KEY              PUT stores a canned answer for KEY, a JSON object: "status" (200),
                        "headers" (a list of name/value pairs), "body" (text), "delay_ms" (0),
                        "length" (a declared Content-Length; when it exceeds the body, the
                        connection drops after the body: a body cut short).
  /api/KEY/app          answers with KEY's canned answer (404 when none is stored) and keeps
                        the request: KEY acts as an API base address.
  /api/KEY/request      the last request to /api/KEY/app in the JSON of /echo (404 when none).
  absolute-form targets ("GET http://host/x", as sent to a proxy): 200 "proxied <target>"
"""

import argparse
import hashlib
import http.server
import json
import os
import socket
import socketserver
import ssl
import threading
import time
import urllib.parse

PATTERN = bytes(range(251)) * 4096  # about 1 MiB; a whole number of periods of i % 251
last_request = time.monotonic()


def pattern(offset, size):
    """size bytes of the pattern starting at offset."""
    out = bytearray()
    start = offset % 251
    while len(out) < size:
        piece = PATTERN[start:start + (size - len(out))]
        out += piece
        start = 0
    return bytes(out)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "korvex-test"
    sys_version = ""

    def log_message(self, fmt, *args):  # quiet
        pass

    def _begin(self):
        global last_request
        last_request = time.monotonic()
        length = int(self.headers.get("Content-Length") or 0)
        self.request_body = self.rfile.read(length) if length > 0 else b""

    def do_GET(self):
        self._begin()
        self._route()

    do_POST = do_GET
    do_PUT = do_GET
    do_DELETE = do_GET
    do_PATCH = do_GET

    def do_HEAD(self):
        self._begin()
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _simple(self, status, body, headers=()):
        body = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _route(self):
        if self.path.startswith("http://") or self.path.startswith("https://"):
            self._simple(200, "proxied " + self.path, [("X-Proxied", "1")])
            return
        url = urllib.parse.urlsplit(self.path)
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        route = url.path
        if route == "/ping":
            self._simple(200, self.server.token)
        elif route == "/quit":
            self._simple(200, "bye")
            threading.Thread(target=lambda: os._exit(0), daemon=True).start()
        elif route == "/data" and "key" in q:
            self._resumable(q)
        elif route == "/data":
            self._data(q)
        elif route == "/requests":
            with self.server.blobs_lock:
                kept = self.server.downloads.get(q.get("key"), [])
                body = json.dumps(kept)
            self._simple(200, body, [("Content-Type", "application/json")])
        elif route == "/redirect":
            self._redirect(q)
        elif route == "/loop":
            self._simple(302, "", [("Location", "/loop")])
        elif route.startswith("/blob/"):
            self._blob(route[len("/blob/"):])
        elif route.startswith("/api/"):
            self._api(route[len("/api/"):])
        elif route == "/echo":
            self._simple(200, self._echo(), [("Content-Type", "application/json")])
        else:
            self._simple(404, "not found")

    def _echo(self):
        return json.dumps({
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": self.request_body.decode("utf-8", "replace"),
        })

    def _api(self, rest):
        key, _, action = rest.partition("/")
        with self.server.blobs_lock:
            if action == "" and self.command == "PUT":
                self.server.answers[key] = json.loads(self.request_body)
                answer = None
            elif action == "app":
                self.server.requests[key] = self._echo()
                answer = self.server.answers.get(key)
            elif action == "request":
                answer = self.server.requests.get(key)
            else:
                answer = None
        if action == "" and self.command == "PUT":
            self._simple(200, "stored")
        elif answer is None:
            self._simple(404, "not found")
        elif action == "request":
            self._simple(200, answer, [("Content-Type", "application/json")])
        else:
            if answer.get("delay_ms"):
                time.sleep(answer["delay_ms"] / 1000.0)
            body = answer.get("body", "").encode()
            self.send_response(answer.get("status", 200))
            for name, value in answer.get("headers", []):
                self.send_header(name, value)
            self.send_header("Content-Length", str(answer.get("length", len(body))))
            if answer.get("length", len(body)) != len(body):
                self.close_connection = True
            self.end_headers()
            self.wfile.write(body)

    def _blob(self, name):
        with self.server.blobs_lock:
            if self.command in ("PUT", "POST"):
                self.server.blobs[name] = self.request_body
                body = None
            else:
                body = self.server.blobs.get(name)
        if self.command in ("PUT", "POST"):
            self._simple(200, "stored")
        elif body is None:
            self._simple(404, "not found")
        else:
            self._simple(200, body, [("Content-Type", "application/octet-stream")])

    def _redirect(self, q):
        n = int(q.get("n", "1"))
        code = int(q.get("code", "302"))
        to = q.get("to", "/data")
        absolute = q.get("abs") == "1"
        if n > 1:
            rest = dict(q, n=str(n - 1))
            target = "/redirect?" + urllib.parse.urlencode(rest)
        else:
            target = to
        if absolute:
            scheme = "https" if isinstance(self.request, ssl.SSLSocket) else "http"
            target = "%s://%s%s" % (scheme, self.headers.get("Host"), target)
        elif n > 1:
            target = target[len("/"):]  # relative to /redirect: exercises reference resolution
        self._simple(code, "moved", [("Location", target)])

    def _data(self, q):
        size = int(q.get("size", "0"))
        status = int(q.get("status", "200"))
        length = q.get("length", "declared")
        chunk = int(q.get("chunk", "1000000"))
        delay = int(q.get("delay_ms", "0")) / 1000.0
        hang = int(q.get("hang_ms", "0")) / 1000.0
        trickle = int(q.get("trickle_ms", "0")) / 1000.0
        if delay:
            time.sleep(delay)
        self.send_response(status)
        if size <= (64 << 20):
            self.send_header("X-Body-Sha256", hashlib.sha256(pattern(0, size)).hexdigest())
        if length == "declared":
            self.send_header("Content-Length", str(size))
        elif length == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif length == "none":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", length)
            self.close_connection = True
        self.end_headers()
        sent = 0
        while sent < size:
            n = min(chunk, size - sent)
            piece = PATTERN[sent % 251:sent % 251 + n] if sent % 251 + n <= len(PATTERN) else pattern(sent, n)
            if length == "chunked":
                self.wfile.write(b"%x\r\n" % n + piece + b"\r\n")
            else:
                self.wfile.write(piece)
            sent += n
            if trickle:
                self.wfile.flush()
                time.sleep(trickle)
        self.wfile.flush()
        if hang:
            time.sleep(hang)
        if length == "chunked":
            self.wfile.write(b"0\r\n\r\n")


    def _resumable(self, q):
        size = int(q.get("size", "0"))
        key = q["key"]
        with self.server.blobs_lock:
            kept = self.server.downloads.setdefault(key, [])
            number = len(kept)
            kept.append([[k, v] for k, v in self.headers.items()])
        cuts = [int(b) for b in q.get("cut", "").split(",") if b]
        stop = cuts[number] if number < len(cuts) else size
        stale = q.get("stale") == "1" and number == 0
        etag = '"stale"' if stale else q.get("etag")
        lastmod = "Mon, 01 Dec 2025 00:00:00 GMT" if stale else q.get("lastmod")
        if number > 0 and q.get("later_status"):
            self._simple(int(q["later_status"]), "later status")
            return
        first = 0
        asked = self.headers.get("Range", "")
        if q.get("ranges") == "1" and asked.startswith("bytes=") and asked.endswith("-"):
            condition = self.headers.get("If-Range")
            if condition is None or condition in (etag, lastmod):
                first = int(asked[len("bytes="):-1]) + int(q.get("range_shift", "0"))
        self.send_response(206 if first else 200)
        if first:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, size - 1, size))
        if etag:
            self.send_header("ETag", etag)
        if lastmod:
            self.send_header("Last-Modified", lastmod)
        self.send_header("Content-Length", str(size - first))
        if stop < size:
            self.close_connection = True
        self.end_headers()
        sent = first
        while sent < min(stop, size):
            n = min(1000000, min(stop, size) - sent)
            self.wfile.write(pattern(sent + 1, n) if stale else PATTERN[sent % 251:sent % 251 + n]
                             if sent % 251 + n <= len(PATTERN) else pattern(sent, n))
            sent += n
        self.wfile.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False  # HTTPServer sets SO_REUSEADDR by default; a listener never needs it here
    blobs = {}  # shared by the plain and the TLS server
    answers = {}  # /api/KEY: canned answers, and the last request to each
    requests = {}
    downloads = {}  # /data?key=KEY: the headers of each request
    blobs_lock = threading.Lock()

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ports-file", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--tls", action="append", default=[])
    ap.add_argument("--idle-exit", type=float, default=120)
    args = ap.parse_args()
    # Under Wine this Unix program inherits the descriptors of the Windows test that started it, the
    # test runner's output pipe among them: a server left behind would keep the runner waiting for
    # the end of that output until --idle-exit.
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.closerange(3, min(os.sysconf("SC_OPEN_MAX"), 1 << 16))

    servers = []
    plain = Server(("127.0.0.1", 0), Handler)
    plain.token = args.token
    servers.append(plain)
    for spec in args.tls:
        cert, key = spec.split(":", 1)
        tls = Server(("127.0.0.1", 0), Handler)
        tls.token = args.token
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
        servers.append(tls)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    closed = probe.getsockname()[1]
    probe.close()
    ports = [s.server_address[1] for s in servers] + [closed]
    with open(args.ports_file + ".tmp", "w") as f:
        f.write(" ".join(map(str, ports)) + "\n")
    os.replace(args.ports_file + ".tmp", args.ports_file)
    while time.monotonic() - last_request < args.idle_exit:
        time.sleep(0.5)
    os._exit(0)


if __name__ == "__main__":
    main()
