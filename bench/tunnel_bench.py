#!/usr/bin/env python3
"""Load driver for `zori tunnel connect`, standard library only.

Plays the platform on loopback (the tunnel list and the tunnel WebSocket,
framing written by hand) and runs a local HTTP service in a second process,
then measures one scenario:

  throughput  relayed requests per second and p50/p99 latency at N concurrent
              clients, beside the same load sent to the local service directly
  inflight    N requests in flight at once against a service that answers
              after a delay; all must be answered; peak resident memory
  reconnect   N server-side disconnects and redials; resident memory over time

Prints one JSON object with the figures. Used by bench/tunnel.sh.
"""
import argparse
import asyncio
import base64
import hashlib
import json
import multiprocessing
import os
import resource
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --------------------------------------------------------------------------
# The local service: keep-alive HTTP/1.1, "ok" after an optional delay.

async def serve_local(reader, writer, delay):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if length:
                await reader.readexactly(length)
            if delay:
                await asyncio.sleep(delay)
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         b"Content-Length: 2\r\n\r\nok")
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
        pass
    finally:
        writer.close()


def local_service_main(port, delay, ready):
    raise_fd_limit()

    async def main():
        server = await asyncio.start_server(lambda r, w: serve_local(r, w, delay),
                                            "127.0.0.1", port, backlog=4096)
        ready.set()
        async with server:
            await server.serve_forever()

    asyncio.run(main())


# --------------------------------------------------------------------------
# The platform: the tunnel list, then WebSocket connections.

class WsConn:
    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.pending = {}

    def send_text(self, text):
        data = text.encode()
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x81, n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x81, 126, n)
        else:
            head = struct.pack("!BBQ", 0x81, 127, n)
        self.writer.write(head + data)

    async def read_loop(self):
        message = b""
        try:
            while True:
                b0, b1 = await self.reader.readexactly(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", await self.reader.readexactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
                mask = await self.reader.readexactly(4) if b1 & 0x80 else b"\0\0\0\0"
                payload = bytearray(await self.reader.readexactly(n))
                for i in range(n):
                    payload[i] ^= mask[i % 4]
                opcode = b0 & 0x0F
                if opcode == 8:
                    return
                if opcode in (0, 1, 2):
                    message += payload
                    if b0 & 0x80:
                        answer = json.loads(message)
                        message = b""
                        fut = self.pending.pop(answer["id"], None)
                        if fut is not None and not fut.done():
                            fut.set_result(answer)
        except (asyncio.IncompleteReadError, ConnectionError):
            return

    async def request(self, rid, path="/"):
        fut = asyncio.get_running_loop().create_future()
        self.pending[rid] = fut
        self.send_text(json.dumps({"id": rid, "method": "GET", "path": path, "query": "",
                                   "headers": {}, "body": ""}))
        return await fut


class Platform:
    def __init__(self, local_port, drop_after_accept=False):
        self.local_port = local_port
        self.drop_after_accept = drop_after_accept
        self.conns = asyncio.Queue()
        self.accepted = 0

    async def handle(self, reader, writer):
        try:
            await self.serve(reader, writer)
        except asyncio.CancelledError:
            writer.close()  # the run is over

    async def serve(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()
            return
        lines = head.decode("latin-1").split("\r\n")
        headers = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip()
                   for l in lines[1:] if ":" in l}
        if headers.get("upgrade", "").lower() != "websocket":
            body = json.dumps([{"name": "bench",
                                "redirect_address": "127.0.0.1:%d" % self.local_port}]).encode()
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            await writer.drain()
            writer.close()
            return
        accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() + GUID)
                                  .digest())
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        await writer.drain()
        self.accepted += 1
        if self.drop_after_accept:
            writer.transport.abort()
            self.conns.put_nowait(None)
            return
        conn = WsConn(reader, writer)
        self.conns.put_nowait(conn)
        await conn.read_loop()


# --------------------------------------------------------------------------

def write_credentials(home, base_url):
    key = subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519"], check=True,
                         capture_output=True, text=True).stdout
    os.makedirs(os.path.join(home, ".zori"), exist_ok=True)
    with open(os.path.join(home, ".zori", "credentials.json"), "w") as f:
        json.dump({"base_url": base_url, "active_project_id": "bench",
                   "default_project_id": "bench", "username": "bench",
                   "private_key": key}, f)
    os.chmod(os.path.join(home, ".zori", "credentials.json"), 0o600)


def memory_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


async def direct_load(port, clients, seconds):
    latencies = []
    deadline = time.monotonic() + seconds

    async def worker():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        while time.monotonic() < deadline:
            start = time.monotonic()
            writer.write(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            await reader.readuntil(b"\r\n\r\n")
            await reader.readexactly(2)
            latencies.append(time.monotonic() - start)
        writer.close()

    await asyncio.gather(*(worker() for _ in range(clients)))
    return latencies


async def relayed_load(conn, clients, seconds):
    latencies = []
    deadline = time.monotonic() + seconds
    counter = iter(range(10 ** 9))

    async def worker():
        while time.monotonic() < deadline:
            start = time.monotonic()
            answer = await conn.request("r%d" % next(counter))
            assert answer["status"] == 200, answer
            latencies.append(time.monotonic() - start)

    await asyncio.gather(*(worker() for _ in range(clients)))
    return latencies


def summary(latencies, seconds):
    return {"requests_per_second": round(len(latencies) / seconds, 1),
            "p50_ms": round(percentile(latencies, 0.50) * 1000, 2),
            "p99_ms": round(percentile(latencies, 0.99) * 1000, 2)}


def quiet_cancellations(loop, context):
    # Connections still open when a run ends are cancelled; that is no news.
    if not isinstance(context.get("exception"), asyncio.CancelledError):
        loop.default_exception_handler(context)


async def run(args):
    asyncio.get_running_loop().set_exception_handler(quiet_cancellations)
    raise_fd_limit()
    local_port = free_port()
    ready = multiprocessing.Event()
    delay = args.delay if args.scenario == "inflight" else 0
    local = multiprocessing.Process(target=local_service_main, args=(local_port, delay, ready),
                                    daemon=True)
    local.start()
    ready.wait(10)

    platform = Platform(local_port, drop_after_accept=args.scenario == "reconnect")
    server = await asyncio.start_server(platform.handle, "127.0.0.1", 0, backlog=4096)
    base_url = "http://127.0.0.1:%d" % server.sockets[0].getsockname()[1]

    home = tempfile.mkdtemp(prefix="zori-bench-")
    write_credentials(home, base_url)
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "ZORI_TUNNEL_TEST_TIMINGS": "retry=%d,local=60000" % args.retry_ms}
    log = open(args.log, "w") if args.log else subprocess.DEVNULL
    zori = subprocess.Popen([args.zori, "tunnel", "connect"], env=env, stdout=log, stderr=log)
    result = {"scenario": args.scenario}
    try:
        if args.scenario == "throughput":
            conn = await asyncio.wait_for(platform.conns.get(), 10)
            await relayed_load(conn, args.clients, 1)  # warm-up
            relayed = await relayed_load(conn, args.clients, args.seconds)
            direct = await direct_load(local_port, args.clients, args.seconds)
            r, d = summary(relayed, args.seconds), summary(direct, args.seconds)
            result.update(clients=args.clients, relayed=r, direct=d,
                          throughput_ratio=round(r["requests_per_second"] /
                                                 d["requests_per_second"], 3),
                          p50_ratio=round(r["p50_ms"] / d["p50_ms"], 2),
                          p99_ratio=round(r["p99_ms"] / d["p99_ms"], 2))
        elif args.scenario == "inflight":
            conn = await asyncio.wait_for(platform.conns.get(), 10)
            start = time.monotonic()
            answers = await asyncio.wait_for(
                asyncio.gather(*(conn.request("r%d" % i) for i in range(args.requests))),
                args.delay + 60)
            ok = sum(1 for a in answers if a["status"] == 200)
            result.update(requests=args.requests, answered_ok=ok,
                          seconds=round(time.monotonic() - start, 2),
                          peak_rss_mib=round(memory_kib(zori.pid, "VmHWM") / 1024, 1))
        else:
            samples = {}
            start = time.monotonic()
            for i in range(1, args.cycles + 1):
                await asyncio.wait_for(platform.conns.get(), 10)
                if i in (10, args.cycles // 2, args.cycles):
                    await asyncio.sleep(0.05)
                    samples[i] = round(memory_kib(zori.pid, "VmRSS") / 1024, 1)
            result.update(cycles=args.cycles, seconds=round(time.monotonic() - start, 2),
                          rss_mib_after=samples)
    finally:
        zori.send_signal(signal.SIGINT)
        try:
            zori.wait(5)
        except subprocess.TimeoutExpired:
            zori.kill()
        local.terminate()
        server.close()
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["throughput", "inflight", "reconnect"])
    parser.add_argument("--zori", required=True)
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--delay", type=float, default=5)
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--retry-ms", type=int, default=5000)
    parser.add_argument("--log", help="file for the connector's own output")
    args = parser.parse_args()
    if args.scenario == "reconnect" and args.retry_ms == 5000:
        args.retry_ms = 50
    asyncio.run(run(args))


if __name__ == "__main__":
    main()
