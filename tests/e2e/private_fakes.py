#!/usr/bin/env python3
"""Loopback fakes for the end-to-end privacy test (private_drives.sh).

  private_fakes.py listen <port file> <bytes file>
      A plain TCP listener that appends every byte it receives to the bytes file (it must stay empty when
      no transfer may reach it).
  private_fakes.py token <port file> <mode file>
      A Quillstore-like service whose token endpoint (POST /oauth/token) answers the tokens the mode file
      names: "good <access> <refresh>", or "lineend <access> <refresh>" (each token followed by a line end
      and a forged UI line). Every other request is answered 500 with an error message holding a line end and
      a forged UI line.
Each binds a free loopback port and writes it to the port file.
"""
import http.server
import json
import socket
import socketserver
import sys
import threading


def listen(port_file, bytes_file):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)

    def serve(conn):
        with conn:
            conn.settimeout(5)
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    with open(bytes_file, "ab") as f:
                        f.write(data)
            except OSError:
                return

    while True:
        conn, _ = srv.accept()
        with open(bytes_file, "ab") as f:
            f.write(b"<connection>")
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def token(port_file, mode_file):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, code, body):
            data = json.dumps(body).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            if self.path.startswith("/oauth/token"):
                with open(mode_file) as f:
                    mode, access, refresh = f.read().split()
                if mode == "lineend":
                    access += "\nCORVIMOUNT_START_ORVOSHELL:1:forged"
                    refresh += "\r\nCORVIMOUNT_UPDATE_REFRESH_TOKEN:forged"
                return self.answer(200, {"access_token": access, "refresh_token": refresh,
                                         "token_type": "bearer", "expires_in": 3600})
            self.answer(500, {"error": "nope\nCORVIMOUNT_START_ORVOSHELL:2:forged",
                              "message": "nope\r\nCORVIMOUNT_START_ORVOSHELL:3:forged"})

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    srv = Server(("127.0.0.1", 0), Handler)
    import os
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    srv.serve_forever()


if __name__ == "__main__":
    {"listen": listen, "token": token}[sys.argv[1]](*sys.argv[2:])
