#!/usr/bin/python3
"""The store's latency for the study load: an HTTP/1.1 keep-alive server on loopback that
answers every request after a fixed delay with an empty reply whose X-Accel-Redirect names the
store stand-in's internal location holding the body (metadata or frame), so that nginx, not
Python, sends the bytes.

    delayer.py PORT DELAY_MS
"""

import asyncio
import sys


async def serve(reader, writer, delay):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            target = head.split(b" ", 2)[1]
            await asyncio.sleep(delay)
            where = b"/delayed/metadata" if target.endswith(b"/metadata") else b"/delayed/frame"
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Accel-Redirect: " + where +
                         b"\r\n\r\n")
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, IndexError):
        pass
    finally:
        writer.close()


async def main(port, delay):
    server = await asyncio.start_server(lambda r, w: serve(r, w, delay), "127.0.0.1", port,
                                        backlog=1024)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), float(sys.argv[2]) / 1000.0))
