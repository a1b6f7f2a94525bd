#!/usr/bin/env python3
"""A hostile S3 endpoint on loopback for the end-to-end start-up test.

Usage: hostile_s3.py <port file> <mode file>. Binds a free loopback port and writes it to the port file;
every request reads the mode file anew, so the test can turn a hostile server into a good one:
  500       every request answered 500
  401       every request answered 401
  cycle     listing pages whose markers go round: m1, m2, m1, ...
  endless   a new marker on every page
  huge      one listing page of several megabytes
  deepxml   a listing nested 100,000 elements deep
  trickle   a listing that sends one byte every 100 ms and never ends
  good      a bucket holding a.txt and a file whose name is 300 bytes long (too long for a local name)
"""
import http.server
import socketserver
import sys
import time
from urllib.parse import parse_qs, urlparse


def page(keys, truncated, marker=""):
    body = '<?xml version="1.0"?><ListBucketResult>'
    for k in keys:
        body += ("<Contents><Key>%s</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
                 "<Size>1</Size></Contents>" % k)
    body += "<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false")
    if marker:
        body += "<NextMarker>%s</NextMarker>" % marker
    return body + "</ListBucketResult>"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    pages = 0

    def log_message(self, *args):
        pass

    def send(self, status, body, length=None):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(data) if length is None else length))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass  # the client gave up on the answer: that is the point

    def do_HEAD(self):
        self.send(200, "", 0)

    def do_GET(self):
        with open(MODE_FILE) as f:
            mode = f.read().strip()
        query = parse_qs(urlparse(self.path).query)
        marker = query.get("marker", [""])[0]
        Handler.pages += 1
        if mode == "500":
            self.send(500, "<Error><Code>InternalError</Code></Error>")
        elif mode == "401":
            self.send(401, "<Error><Code>AccessDenied</Code></Error>")
        elif mode == "cycle":
            nxt = "m2" if marker == "m1" else "m1"
            self.send(200, page(["k" + nxt], True, nxt))
        elif mode == "endless":
            nxt = "n%d" % Handler.pages
            self.send(200, page([nxt], True, nxt))
        elif mode == "huge":
            self.send(200, page(["key-%08d" % i for i in range(60000)], False))
        elif mode == "deepxml":
            self.send(200, "<ListBucketResult>" + "<a>" * 100000)
        elif mode == "trickle":
            self.send_response(200)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", "100000000")
            self.end_headers()
            try:
                for _ in range(6000):
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
        else:
            self.send(200, page(["a.txt", "x" * 300], False))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


if __name__ == "__main__":
    PORT_FILE, MODE_FILE = sys.argv[1], sys.argv[2]
    server = Server(("127.0.0.1", 0), Handler)
    with open(PORT_FILE + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(PORT_FILE + ".tmp", PORT_FILE)
    server.serve_forever()
