#!/usr/bin/env python3
"""A relay on loopback in front of a server that holds the answer to every PUT for a while.

Usage: held_answer_relay.py <server host:port> <port file> <events file> <seconds>. Binds a free loopback
port and writes it to the port file, then passes every connection through to the server unchanged, except
that the server's answer to a PUT is held the given seconds before it goes on: the server has stored the
file by then, the client does not know it yet. Each held answer writes a line "held PUT <target>" to the
events file when the hold begins, and "sent PUT <target>" when the answer goes on.
"""
import os
import socket
import sys
import threading
import time

server_host, server_port = sys.argv[1].rsplit(":", 1)
port_file, events_file, hold = sys.argv[2], sys.argv[3], float(sys.argv[4])
events_lock = threading.Lock()


def event(line):
    with events_lock, open(events_file, "a") as f:
        f.write(line + "\n")


def relay(client):
    upstream = socket.create_connection((server_host, int(server_port)))
    # Targets of the PUTs sent on this connection whose answers have not come back yet (HTTP/1.1 without
    # pipelining: the next request follows the answer to the last).
    pending = []
    lock = threading.Lock()

    def to_server():
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                if data.startswith(b"PUT "):
                    with lock:
                        pending.append(data.split(b" ", 2)[1].decode("latin-1"))
                upstream.sendall(data)
        except OSError:
            pass
        try:
            upstream.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    threading.Thread(target=to_server, daemon=True).start()
    try:
        while True:
            data = upstream.recv(65536)
            if not data:
                break
            with lock:
                # An interim answer ("100 Continue") lets the body come; the final one is held.
                final = data.startswith(b"HTTP/") and data[9:10] != b"1"
                target = pending.pop(0) if pending and final else None
            if target is not None:
                event("held PUT " + target)
                time.sleep(hold)
                event("sent PUT " + target)
            client.sendall(data)
    except OSError:
        pass
    for s in (client, upstream):
        try:
            s.close()
        except OSError:
            pass


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
with open(port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=relay, args=(conn,), daemon=True).start()
