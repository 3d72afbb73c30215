#!/usr/bin/python3
"""The update server of the Windows end-to-end test, behind a web proxy.

The agent is built for the update server https://<host> (a name that no
resolver knows). This program is the proxy the agent's WinHTTP is told to
use: it listens on 127.0.0.1, on a port of the system's choosing, accepts
"CONNECT <host>:443" for that one host only, and answers inside the tunnel
as the HTTPS server of --dir with --cert/--key. Every request made through
it is appended to --log as one line. It prints "ready <port>" once it
accepts connections and ends when its standard input closes.
"""
import argparse
import functools
import http.server
import ssl
import sys
import threading


class FileHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def parse_request(self):
        # Inside the tunnel wine's WinHTTP names the whole address, which a
        # server must take as well as the path alone.
        if not super().parse_request():
            return False
        if self.path.startswith("https://"):
            self.path = "/" + self.path.split("/", 3)[3] if self.path.count("/") >= 3 else "/"
        return True

    def log_request(self, code="-", size="-"):
        with open(self.server.request_log, "a") as log:
            log.write(f"{self.command} {self.path} {code}\n")


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        if self.path != f"{self.server.host}:443":
            self.send_error(403, "this proxy reaches the update server only")
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        tunnel = self.server.tls.wrap_socket(self.connection, server_side=True)
        # The tunnel's requests, one after the other, until the client closes.
        self.server.files(tunnel, self.client_address, self.server)
        self.close_connection = True


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ProxyHandler)
    server.daemon_threads = True
    server.host = args.host
    server.request_log = args.log
    server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.tls.load_cert_chain(args.cert, args.key)
    server.files = functools.partial(FileHandler, directory=args.dir)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready", server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
