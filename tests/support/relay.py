#!/usr/bin/python3
"""A TCP relay on 127.0.0.1 that delays each direction, as a link to a distant server does
(this machine's kernel has no netem).

Usage: relay.py --target PORT --delay-ms MS [--drop-after BYTES] [--rate BYTES_PER_S]
                [--exit-on-stdin-eof]

Prints the port it listens on as the first line of stdout and, when it stops on the end of
its stdin, the answer bytes it handed to clients in all (`Relay.delivered`). Every byte is passed on MS
milliseconds after it arrived, in order, in both directions, and a new connection's first
bytes wait one round trip more, as a connection's handshake does. With --rate, the answers of
all connections share one link of that many bytes a second (a token bucket one piece deep):
each piece leaves when the link has sent the ones before it; otherwise bandwidth is not
limited.
With --drop-after, the first connection whose answers pass BYTES in all is reset once there
(a dropped connection); later ones are not. What it had read past the clients' side by then
is never handed on, and is not counted as delivered.

As a module: `with Relay(port, delay_ms) as relay: relay.port`.
"""
import argparse
import asyncio
import os
import socket
import struct
import subprocess
import sys
import threading
from pathlib import Path


class Link:
    """What the relay has to do: the target, the delay, the one drop; and the answer bytes it
    handed to clients in all."""

    def __init__(self, target: int, delay: float, drop_after: int, rate: int = 0):
        self.target, self.delay, self.drop_after, self.rate = target, delay, drop_after, rate
        self.dropped = drop_after <= 0
        self.delivered = 0
        self.free_at = 0.0  # when the capped link has sent every answer piece so far

    def send_time(self, now: float, size: int) -> float:
        """When a piece of `size` answer bytes ready at `now` has left the capped link."""
        if not self.rate:
            return now
        self.free_at = max(self.free_at, now) + size / self.rate
        return self.free_at


async def pipe(reader, writer, link: Link, answers: bool):
    """Reads as fast as the peer sends and writes each piece `delay` after it came. The
    client's connect returned at once here, where a real one waits a round trip for the
    server's answer: its first bytes wait that round trip too."""
    loop = asyncio.get_running_loop()
    queue: asyncio.Queue = asyncio.Queue()
    passed = 0
    handshake = 0.0 if answers else 2 * link.delay

    async def deliver():
        while True:
            due, data = await queue.get()
            await asyncio.sleep(max(0.0, due - loop.time()))
            if data is None:
                writer.close()
                return
            if answers and link.rate:
                await asyncio.sleep(max(0.0, link.send_time(loop.time(), len(data)) - loop.time()))
            writer.write(data)
            await writer.drain()
            if answers:
                link.delivered += len(data)

    delivering = asyncio.create_task(deliver())
    try:
        while data := await reader.read(65536):
            passed += len(data)
            if answers and not link.dropped and passed >= link.drop_after:
                link.dropped = True
                sock = writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
                return
            queue.put_nowait((loop.time() + link.delay + handshake, data))
            handshake = 0.0  # later pieces queue behind the first
    except (ConnectionError, OSError):
        pass
    finally:
        queue.put_nowait((loop.time() + link.delay, None))
    try:
        await delivering
    except (ConnectionError, OSError):
        pass


async def serve(link: Link, ready):
    async def connected(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", link.target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer, link, False),
                             pipe(server_reader, client_writer, link, True))

    server = await asyncio.start_server(connected, "127.0.0.1", 0)
    ready(server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


class Relay:
    """The relay in a process of its own, stopped when the test is done with it."""

    def __init__(self, target: int, delay_ms: int, drop_after: int = 0, rate: int = 0):
        self.args = ["--target", str(target), "--delay-ms", str(delay_ms),
                     "--drop-after", str(drop_after), "--rate", str(rate)]

    def __enter__(self):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(Path(__file__)), *self.args, "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.process.stdout.readline().strip()
        if not line:
            self.process.kill()
            raise RuntimeError("the relay did not start")
        self.port = int(line)
        self.url = f"http://127.0.0.1:{self.port}"
        return self

    def __exit__(self, *exc):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        line = self.process.stdout.readline().strip()
        self.delivered = int(line) if line else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target", type=int, required=True, help="the port on 127.0.0.1")
    parser.add_argument("--delay-ms", type=int, required=True)
    parser.add_argument("--drop-after", type=int, default=0)
    parser.add_argument("--rate", type=int, default=0, help="bytes a second; 0: no cap")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args()
    link = Link(args.target, args.delay_ms / 1000, args.drop_after, args.rate)
    if args.exit_on_stdin_eof:
        def watch():
            sys.stdin.buffer.read()
            print(link.delivered, flush=True)
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    asyncio.run(serve(link, lambda port: print(port, flush=True)))


if __name__ == "__main__":
    main()
