#!/usr/bin/env python3
"""Loopback HTTP server for the transfer benchmark.

POST/PUT: reads the whole body (Content-Length) into a reused buffer, counts
it and answers a small JSON object. GET: sends the file named on the command
line with sendfile. One thread per connection; keep-alive is not needed.

    transfer_server.py PORT FILE
"""
import json
import os
import socket
import sys
import threading


def handle(conn, path):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method = lines[0].split(" ")[0]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if method in ("POST", "PUT"):
            length = int(headers.get("content-length", "0"))
            if headers.get("expect", "").lower() == "100-continue":
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            got = len(rest)
            buf = bytearray(1 << 20)
            view = memoryview(buf)
            while got < length:
                n = conn.recv_into(view, min(len(buf), length - got))
                if n == 0:
                    return
                got += n
            body = json.dumps({"path": "big.bin", "size_bytes": got}).encode()
            conn.sendall(b"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            return
        size = os.path.getsize(path)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % size)
        with open(path, "rb") as f:
            offset = 0
            while offset < size:
                sent = os.sendfile(conn.fileno(), f.fileno(), offset, size - offset)
                if sent == 0:
                    return
                offset += sent


def main():
    port, path = int(sys.argv[1]), sys.argv[2]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(64)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn, path), daemon=True).start()


if __name__ == "__main__":
    main()
