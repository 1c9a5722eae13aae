#!/usr/bin/env python3
"""A local model hub for tests, benchmarks and trying the client: serves the repositories
found under --root on 127.0.0.1 and never reaches the network.

Layout: <root>/<models|datasets|spaces>/<repository id>/<files...>

Requests it answers (the hub's own forms):
  GET  /api/<type>/<id>/revision/<rev>        {"siblings": [{"rfilename": ...}, ...]}
  HEAD|GET /<id>/resolve/<rev>/<file>         models (datasets and spaces: /<type>/<id>/...)
  GET  /api/whoami-v2                         needs "Authorization: Bearer <--token>"
Every file answer carries X-Repo-Commit (a 40-digit commit derived from the repository id),
ETag (the quoted SHA-256 of the content) and Content-Length; ranges are honoured.

Behaviour switches, set by POST /_control with a JSON list of rules; the first rule whose
"match" (a regular expression searched in the request path) and optional "method" fit, and
whose "times" is not used up, applies:
  "status": N                answer N with an empty body
  "headers": {name: value}   set (or, with null, drop) response header fields
  "redirect": "relative"     307 to a path on this host (HEAD and GET)
  "redirect": "absolute"     302 to http://localhost:<port>/_storage/..., another host name
  "ignore_range": true       answer ranged requests with 200 and the whole file
  "drop_after": N            close the connection after N body bytes
  "stall_after": N           stop sending after N body bytes for "stall_seconds" (default 60)
  "body": text               answer with this body (listings, whoami)
  "endless": {"prefix": text, "repeat": text, "status": N, "headers": {...}, "chunked": bool}
                             answer N (default 200) with the header fields given, then the
                             prefix, then the repeat over and over until the client hangs up
                             (no Content-Length, or chunked; an answer that never ends)
  "trickle": N               send a file's body N bytes a second
  "rate": N                  send a file's body at N bytes a second, evenly (about 50 pieces a
                             second): a network of that speed
  "header_line": N           add one header field "X-Filler" of N bytes to the answer
  "header_lines": N          add N header fields "X-Filler-<i>" of 100 bytes each
  "times": K                 apply to K requests only (default: every request)
GET /_log returns every request so far ({"method", "path", "headers"}); POST /_log/clear
forgets them; POST /_control with [] clears the rules.

Prints "PORT <n>" on standard output once it listens (--port 0 picks a free port).
"""

import argparse
import hashlib
import json
import os
import re
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPO_TYPES = ("models", "datasets", "spaces")
SEND_PIECE = 1 << 20


class State:
    def __init__(self, root, token):
        self.root = os.path.abspath(root)
        self.token = token
        self.lock = threading.Lock()
        self.rules = []
        self.log = []
        self.hashes = {}

    def take_rule(self, method, path):
        with self.lock:
            for rule in self.rules:
                if rule.get("times", -1) == 0:
                    continue
                if "method" in rule and rule["method"] != method:
                    continue
                if not re.search(rule.get("match", ""), path):
                    continue
                if rule.get("times", -1) > 0:
                    rule["times"] -= 1
                return dict(rule)
        return {}

    def sha256(self, path):
        stat = os.stat(path)
        key = (path, stat.st_size, stat.st_mtime_ns)
        with self.lock:
            if key in self.hashes:
                return self.hashes[key]
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for piece in iter(lambda: f.read(SEND_PIECE), b""):
                digest.update(piece)
        with self.lock:
            self.hashes[key] = digest.hexdigest()
        return self.hashes[key]


def commit_for(repo_id):
    return hashlib.sha1(repo_id.encode()).hexdigest()


def split_repo_path(parts):
    """(type, id, rest) from path segments starting with an optional type word."""
    repo_type = "models"
    if parts and parts[0] in ("datasets", "spaces"):
        repo_type, parts = parts[0], parts[1:]
    return repo_type, parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "HubEmulator/1"

    def log_message(self, *args):
        pass

    @property
    def state(self):
        return self.server.state

    def record(self):
        with self.state.lock:
            self.state.log.append({"method": self.command, "path": self.path,
                                   "headers": {k: v for k, v in self.headers.items()}})

    # --- dispatch ---

    def do_POST(self):
        self.rule = {}
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        if self.path == "/_control":
            with self.state.lock:
                self.state.rules = json.loads(body or b"[]")
            return self.reply(200, b"{}")
        if self.path == "/_log/clear":
            with self.state.lock:
                self.state.log = []
            return self.reply(200, b"{}")
        self.record()
        self.reply(404, b"")

    def do_HEAD(self):
        self.rule = {}
        self.handle_request(head=True)

    def do_GET(self):
        self.rule = {}
        if self.path == "/_log":
            with self.state.lock:
                data = json.dumps(self.state.log).encode()
            return self.reply(200, data, {"Content-Type": "application/json"})
        self.handle_request(head=False)

    def handle_request(self, head):
        self.record()
        path = urllib.parse.urlsplit(self.path).path
        rule = self.state.take_rule(self.command, path)
        self.rule = rule
        if "endless" in rule:
            return self.endless(rule["endless"], head)
        if "status" in rule:
            return self.reply(rule["status"], rule.get("body", "").encode(), rule.get("headers"), head)
        if "body" in rule:
            return self.reply(200, rule["body"].encode(), rule.get("headers"), head)
        segments = [urllib.parse.unquote(s) for s in path.split("/")[1:]]
        if segments[:2] == ["api", "whoami-v2"]:
            return self.whoami(rule, head)
        if segments[:1] == ["api"] and len(segments) > 1 and segments[1] in REPO_TYPES:
            return self.listing(segments[1:], rule, head)
        if segments[:1] in (["_storage"], ["_rel"]):
            repo_type, rest = segments[1], segments[2:]
            return self.serve_stored(repo_type, rest, rule, head)
        return self.resolve(segments, rule, head)

    # --- answers ---

    def whoami(self, rule, head):
        if self.headers.get("Authorization") != "Bearer " + self.state.token:
            return self.reply(401, b'{"error": "Invalid credentials"}', rule.get("headers"), head)
        body = json.dumps({"type": "user", "name": "emulated-user"}).encode()
        self.reply(200, body, {"Content-Type": "application/json", **(rule.get("headers") or {})}, head)

    def listing(self, parts, rule, head):
        repo_type, rest = parts[0], parts[1:]
        if "revision" not in rest:
            return self.reply(404, b"", None, head)
        at = len(rest) - 1 - rest[::-1].index("revision")
        repo_id = "/".join(rest[:at])
        folder = os.path.join(self.state.root, repo_type, repo_id)
        if not os.path.isdir(folder):
            return self.reply(404, b'{"error": "Repository not found"}', None, head)
        names = []
        for base, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                names.append(os.path.relpath(os.path.join(base, name), folder).replace(os.sep, "/"))
        body = json.dumps({"id": repo_id, "siblings": [{"rfilename": n} for n in names]}).encode()
        self.reply(200, body, {"Content-Type": "application/json", **(rule.get("headers") or {})}, head)

    def resolve(self, segments, rule, head):
        repo_type, parts = split_repo_path(segments)
        if "resolve" not in parts:
            return self.reply(404, b"", None, head)
        at = parts.index("resolve")
        repo_id = "/".join(parts[:at])
        if len(parts) < at + 3:
            return self.reply(404, b"", None, head)
        file_path = "/".join(parts[at + 2:])
        redirect = rule.get("redirect")
        if redirect:
            quoted = urllib.parse.quote(f"{repo_type}/{repo_id}/{file_path}")
            if redirect == "relative":
                location = f"/_rel/{quoted}?via=relative"
                status = 307
            else:
                port = self.server.server_address[1]
                location = f"http://localhost:{port}/_storage/{quoted}"
                status = 302
            extra = self.file_headers(repo_type, repo_id, file_path, linked=True)
            if extra is None:
                return self.reply(404, b"", None, head)
            extra["Location"] = location
            extra["Content-Length"] = "0"
            return self.send_head(status, self.apply_header_rules(extra, rule))
        self.serve_file(repo_type, repo_id, file_path, rule, head)

    def serve_stored(self, repo_type, rest, rule, head):
        # /_storage/<type>/<id...>/<file...>: the id is the first two segments when a repo
        # folder exists with them, else the first one.
        for id_len in (2, 1):
            repo_id = "/".join(rest[:id_len])
            if os.path.isdir(os.path.join(self.state.root, repo_type, repo_id)):
                return self.serve_file(repo_type, repo_id, "/".join(rest[id_len:]), rule, head)
        self.reply(404, b"", None, head)

    def file_headers(self, repo_type, repo_id, file_path, linked=False):
        path = os.path.join(self.state.root, repo_type, repo_id, file_path)
        if not os.path.isfile(path):
            return None
        size = os.path.getsize(path)
        etag = '"' + self.state.sha256(path) + '"'
        headers = {"X-Repo-Commit": commit_for(repo_id)}
        if linked:
            headers["X-Linked-Etag"] = etag
            headers["X-Linked-Size"] = str(size)
        else:
            headers["ETag"] = etag
            headers["Content-Length"] = str(size)
        return headers

    def serve_file(self, repo_type, repo_id, file_path, rule, head):
        path = os.path.join(self.state.root, repo_type, repo_id, file_path)
        headers = self.file_headers(repo_type, repo_id, file_path)
        if headers is None:
            return self.reply(404, b'{"error": "Entry not found"}', None, head)
        size = int(headers["Content-Length"])
        start, status = 0, 200
        wanted = self.headers.get("Range")
        match = re.fullmatch(r"bytes=(\d+)-", wanted or "")
        if match and not rule.get("ignore_range") and not head:
            start = int(match.group(1))
            if start >= size and size > 0 or start > size:
                return self.reply(416, b"", {"Content-Range": f"bytes */{size}"})
            status = 206
            headers["Content-Range"] = f"bytes {start}-{size - 1}/{size}"
            headers["Content-Length"] = str(size - start)
        headers["Accept-Ranges"] = "bytes"
        self.send_head(status, self.apply_header_rules(headers, rule))
        if head:
            return
        self.send_body(path, start, size - start, rule)

    def send_body(self, path, offset, count, rule):
        if rule.get("trickle"):
            return self.trickle(path, offset, count, rule["trickle"])
        if rule.get("rate"):
            return self.paced(path, offset, count, rule["rate"])
        drop_after = rule.get("drop_after")
        stall_after = rule.get("stall_after")
        limit = count
        if drop_after is not None:
            limit = min(limit, drop_after)
        if stall_after is not None:
            limit = min(limit, stall_after)
        sock = self.connection
        with open(path, "rb") as f:
            sent = 0
            while sent < limit:
                n = os.sendfile(sock.fileno(), f.fileno(), offset + sent, min(SEND_PIECE * 8, limit - sent))
                if n == 0:
                    break
                sent += n
        if stall_after is not None and sent >= stall_after and sent < count:
            time.sleep(rule.get("stall_seconds", 60))
            self.close_connection = True
            return
        if drop_after is not None and sent < count:
            self.close_connection = True
            try:
                sock.shutdown(2)
            except OSError:
                pass

    def paced(self, path, offset, count, per_second):
        piece = max(1, min(SEND_PIECE, per_second // 50))
        start = time.monotonic()
        sent = 0
        with open(path, "rb") as f:
            f.seek(offset)
            try:
                while sent < count:
                    data = f.read(min(piece, count - sent))
                    if not data:
                        break
                    self.wfile.write(data)
                    sent += len(data)
                    ahead = sent / per_second - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
            except OSError:
                self.close_connection = True

    def trickle(self, path, offset, count, per_second):
        self.close_connection = True
        with open(path, "rb") as f:
            f.seek(offset)
            try:
                while count > 0:
                    piece = f.read(min(per_second, count))
                    if not piece:
                        break
                    self.wfile.write(piece)
                    self.wfile.flush()
                    count -= len(piece)
                    time.sleep(1)
            except OSError:
                pass

    def endless(self, shape, head):
        chunked = shape.get("chunked", False)
        self.send_response_only(shape.get("status", 200))
        for name, value in (shape.get("headers") or {}).items():
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if head:
            return
        repeat = shape.get("repeat", "x").encode() or b"x"
        piece = repeat * max(1, SEND_PIECE // len(repeat))

        def framed(data):
            return b"%x\r\n%s\r\n" % (len(data), data) if chunked and data else data

        try:
            self.wfile.write(framed(shape.get("prefix", "").encode()))
            while True:
                self.wfile.write(framed(piece))
        except OSError:
            pass

    def apply_header_rules(self, headers, rule):
        for name, value in (rule.get("headers") or {}).items():
            for existing in [k for k in headers if k.lower() == name.lower()]:
                del headers[existing]
            if value is not None:
                headers[name] = value
        return headers

    def send_head(self, status, headers):
        self.send_response_only(status)
        for name, value in headers.items():
            self.send_header(name, value)
        rule = getattr(self, "rule", None) or {}
        if "header_line" in rule:
            self.send_header("X-Filler", "a" * rule["header_line"])
        for i in range(rule.get("header_lines", 0)):
            self.send_header(f"X-Filler-{i}", "a" * 100)
        try:
            self.end_headers()
        except OSError:
            self.close_connection = True

    def reply(self, status, body, headers=None, head=False):
        all_headers = {"Content-Length": str(len(body))}
        all_headers.update(headers or {})
        self.send_head(status, all_headers)
        if not head and body:
            try:
                self.wfile.write(body)
            except OSError:
                self.close_connection = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="folder holding <type>/<repository id>/")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--token", default="emulator-token", help="the token whoami accepts")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(args.root, args.token)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
