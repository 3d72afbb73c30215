#!/usr/bin/python3
"""A restic REST backend for the tests, on 127.0.0.1, over plain HTTP.

Keeps a repository in a folder and speaks what restic's REST backend asks
for (version 2 of its listing): create, config, and the files of each type,
with ranged reads. Every request must log in with HTTP basic authentication
as the given user and password; any other is answered with 401 and a line
"refused <method> <path>" on standard output.

Usage: rest_server.py <folder> <user> <password>
Prints "ready <port>" once it accepts connections; runs until it is ended.
"""
import base64
import http.server
import json
import os
import re
import sys
import threading

TYPES = {"data", "keys", "locks", "snapshots", "index"}
V2 = "application/vnd.x.restic.rest.v2"

folder, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
expected = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", content_type="application/octet-stream", headers=None):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def allowed(self):
        if self.headers.get("Authorization") == expected:
            return True
        with lock:
            print(f"refused {self.command} {self.path}", flush=True)
        self.reply(401, b"unauthorized\n", "text/plain", {"WWW-Authenticate": 'Basic realm="restic"'})
        return False

    def target(self):
        """The file a path names, or a folder for a listing, or None."""
        path = self.path.split("?")[0].strip("/")
        if path == "config":
            return os.path.join(folder, "config"), False
        parts = path.split("/")
        if parts[0] not in TYPES or len(parts) > 2:
            return None, False
        if len(parts) == 1 or parts[1] == "":
            return os.path.join(folder, parts[0]), True
        if not re.fullmatch(r"[0-9a-f]{1,64}", parts[1]):
            return None, False
        return os.path.join(folder, parts[0], parts[1]), False

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_POST(self):
        if not self.allowed():
            return
        if self.path.startswith("/?create=true"):
            self.body()
            for t in TYPES:
                os.makedirs(os.path.join(folder, t), exist_ok=True)
            return self.reply(200)
        name, listing = self.target()
        data = self.body()
        if name is None or listing:
            return self.reply(400)
        if os.path.exists(name):
            return self.reply(403)
        with open(name + ".part", "wb") as f:
            f.write(data)
        os.replace(name + ".part", name)
        self.reply(200)

    def do_GET(self):
        if not self.allowed():
            return
        name, listing = self.target()
        if name is None:
            return self.reply(400)
        if listing:
            if not os.path.isdir(name):
                return self.reply(404)
            entries = [{"name": n, "size": os.path.getsize(os.path.join(name, n))}
                       for n in sorted(os.listdir(name)) if not n.endswith(".part")]
            return self.reply(200, json.dumps(entries).encode(), V2)
        if not os.path.isfile(name):
            return self.reply(404)
        with open(name, "rb") as f:
            data = f.read()
        wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if wanted:
            start = int(wanted.group(1))
            end = int(wanted.group(2)) if wanted.group(2) else len(data) - 1
            part = data[start:end + 1]
            return self.reply(206, part, headers={
                "Content-Range": f"bytes {start}-{start + len(part) - 1}/{len(data)}"})
        self.reply(200, data)

    def do_HEAD(self):
        if not self.allowed():
            return
        name, listing = self.target()
        if name is None or listing or not os.path.isfile(name):
            return self.reply(404)
        self.send_response(200)
        self.send_header("Content-Length", str(os.path.getsize(name)))
        self.end_headers()

    def do_DELETE(self):
        if not self.allowed():
            return
        name, listing = self.target()
        if name is None or listing:
            return self.reply(400)
        if not os.path.isfile(name):
            return self.reply(404)
        os.remove(name)
        self.reply(200)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(f"ready {server.server_address[1]}", flush=True)
server.serve_forever()
