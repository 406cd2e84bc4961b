#!/usr/bin/env python3
"""Bounded floods against a running relay on loopback, with the relay's resident size,
descriptors and a viewer's latency sampled while they last.

  flood.py --port P --pid PID idle   --count 3000 [--hold 10]
  flood.py --port P --pid PID header --count 1500 --size 1048576 [--hold 10]
  flood.py --port P --pid PID soak   --seconds 150 [--workers 8]

Connections come from 127.0.0.2-127.0.0.9 in turn. Every mode is bounded by --count or
--seconds, and closes everything it opened before it ends. The report is one JSON line.
"""
import argparse, json, os, socket, statistics, threading, time

def resident(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))

def viewer(port, path="/health", timeout=5.0):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    except OSError:
        status = 0
    return status, (time.monotonic() - start) * 1000

class Sampler(threading.Thread):
    def __init__(self, port, pid, path):
        super().__init__(daemon=True)
        self.port, self.pid, self.path = port, pid, path
        self.stop = threading.Event()
        self.rss, self.fds, self.lat, self.failed = [], [], [], 0
    def run(self):
        while not self.stop.is_set():
            self.rss.append(resident(self.pid))
            self.fds.append(descriptors(self.pid))
            status, ms = viewer(self.port, self.path)
            if status == 200:
                self.lat.append(ms)
            else:
                self.failed += 1
            self.stop.wait(0.2)
    def report(self):
        lat = sorted(self.lat) or [0.0]
        return {"rss_max_mb": round(max(self.rss) / 2**20, 1),
                "fds_max": max(self.fds),
                "viewer_ok": len(self.lat), "viewer_failed": self.failed,
                "viewer_p50_ms": round(statistics.median(lat), 2),
                "viewer_max_ms": round(lat[-1], 2)}

def connect(i, port):
    s = socket.socket()
    s.bind((f"127.0.0.{2 + i % 8}", 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s

def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--path", default="/health")
    p.add_argument("mode", choices=["idle", "header", "soak"])
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--size", type=int, default=1 << 20)
    p.add_argument("--hold", type=float, default=5)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--workers", type=int, default=8)
    a = p.parse_args()
    before = {"rss_mb": round(resident(a.pid) / 2**20, 1), "fds": descriptors(a.pid)}
    sampler = Sampler(a.port, a.pid, a.path)
    sampler.start()
    opened, refused = [], 0
    result = {"mode": a.mode, "before": before}
    if a.mode in ("idle", "header"):
        pad = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * a.size
        for i in range(a.count):
            try:
                s = connect(i, a.port)
                if a.mode == "header":
                    s.setblocking(False)
                    try:
                        s.send(pad)
                    except OSError:
                        pass
                opened.append(s)
            except OSError:
                refused += 1
        time.sleep(a.hold)
        result.update(opened=len(opened), connect_failed=refused)
        for s in opened:
            s.close()
    else:
        stop = time.monotonic() + a.seconds
        counts = [0] * a.workers
        def work(w):
            while time.monotonic() < stop:
                status, _ = viewer(a.port, a.path)
                counts[w] += 1 if status == 200 else 0
        threads = [threading.Thread(target=work, args=(w,)) for w in range(a.workers)]
        for t in threads: t.start()
        for t in threads: t.join()
        result.update(requests_ok=sum(counts))
    result["during"] = sampler.report() if sampler.rss else {}
    time.sleep(5)
    sampler.stop.set()
    sampler.join()
    result["during"] = sampler.report()
    result["after_5s"] = {"rss_mb": round(resident(a.pid) / 2**20, 1), "fds": descriptors(a.pid)}
    print(json.dumps(result))

if __name__ == "__main__":
    main()
