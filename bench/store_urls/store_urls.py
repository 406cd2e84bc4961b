#!/usr/bin/python3
"""The store URL rewrite under load: the service with google.rewrite_store_urls on and off, and
the nginx anchor of bench/compare, over the same store stand-in, cell by cell in turn.

Fixtures carry the store's own absolute URLs, as the cloud store writes them: a 200 KB metadata
reply with a BulkDataURI and a RetrieveURL in every item (served plain, and gzip-compressed to a
viewer that accepts gzip), and a 512 KB frame reply whose part carries a Content-Location. Every
reply is checked first: with the rewrite on it names the service, off (and through the anchor)
the store. Loopback only; each load run is bounded by wrk's -d and a process time-out.
"""

import argparse
import gzip
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "compare"))
import compare as c  # noqa: E402

FRAME_BOUNDARY = "f7e3a9c1b2d4"
CONNECTIONS = [16, 64]


def fixtures(d, store_base):
    os.makedirs(d, exist_ok=True)
    items, i = [], 0
    while len(json.dumps(items)) < 200 * 1024:
        item = c.dicom_json_study(i)
        uid = "1.2.826.0.1.3680043.8.498.2.%d" % i
        item["00080018"] = {"vr": "UI", "Value": [uid]}
        item["00081190"] = {"vr": "UR", "Value": ["%s/studies/1.2.3/series/1.2.3.4/instances/%s"
                                                  % (store_base, uid)]}
        item["7FE00010"] = {"vr": "OW", "BulkDataURI": "%s/studies/1.2.3/series/1.2.3.4/"
                                                       "instances/%s/bulk/7FE00010" % (store_base, uid)}
        items.append(item)
        i += 1
    metadata = json.dumps(items).encode()
    with open(os.path.join(d, "metadata.json"), "wb") as f:
        f.write(metadata)
    with open(os.path.join(d, "metadata.json.gz"), "wb") as f:
        f.write(gzip.compress(metadata, 6))
    head = ("--%s\r\nContent-Type: application/octet-stream; transfer-syntax=1.2.840.10008.1.2.1"
            "\r\nContent-Location: %s/studies/1.2.3/series/1.2.3.4/instances/1.2.3.4.5/frames/1"
            "\r\n\r\n" % (FRAME_BOUNDARY, store_base)).encode()
    tail = ("\r\n--%s--\r\n" % FRAME_BOUNDARY).encode()
    with open(os.path.join(d, "frame.bin"), "wb") as f:
        f.write(head + os.urandom(512 * 1024 - len(head) - len(tail)) + tail)
    return len(items)


# name, path below the base, file, Content-Type served, extra nginx lines, request headers
def cells(d):
    frame_type = ('multipart/related; type="application/octet-stream"; '
                  "transfer-syntax=1.2.840.10008.1.2.1; boundary=" + FRAME_BOUNDARY)
    return [
        ("metadata-200KB", "/studies/1.2.3/series/1.2.3.4/metadata",
         os.path.join(d, "metadata.json"), "application/dicom+json", "",
         {"Accept": "application/dicom+json"}),
        ("metadata-200KB-gzip", "/studies/1.2.3/series/9.8.7/metadata",
         os.path.join(d, "metadata.json.gz"), "application/dicom+json",
         "add_header Content-Encoding gzip;",
         {"Accept": "application/dicom+json", "Accept-Encoding": "gzip"}),
        ("frame-512KB", "/studies/1.2.3/series/1.2.3.4/instances/1.2.3.4.5/frames/1",
         os.path.join(d, "frame.bin"), frame_type, "",
         {"Accept": "multipart/related; type=application/octet-stream; transfer-syntax=*"}),
    ]


LOCATION = """\
    location = {path} {{
      if ($bearer_ok = 0) {{ return 401 "missing or wrong bearer token\\n"; }}
      types {{ }}
      default_type '{ctype}';
      {extra}
      alias {file};
    }}
"""


def wrk(url, connections, seconds, threads, headers, cores):
    args = c.taskset(cores) + [c.WRK, "-t%d" % min(threads, connections), "-c%d" % connections,
                               "-d%ds" % seconds, "--latency", "--timeout", "60s"]
    for name, value in headers.items():
        args += ["-H", "%s: %s" % (name, value)]
    out = c.run(args + [url], timeout=seconds + 90)
    r = {}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    r["rps"] = float(m.group(1)) if m else 0.0
    m = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    r["p99"] = c.parse_ms(m.group(1)) if m else float("nan")
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    r["bad"] = int(m.group(1)) if m else 0
    return r


def fetch(port, path, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", "/dicomWeb" + path, headers=headers)
        reply = conn.getresponse()
        body = reply.read()
        if reply.status != 200:
            raise c.BenchError("GET %s on %d: %d" % (path, port, reply.status))
        if reply.getheader("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        return body
    finally:
        conn.close()


def profile(args, fx, services, load_threads, load_cores):
    """perf record -g of each service for 5 s while wrk loads one fixture at 64 connections."""
    name, path, _, _, _, headers = next(f for f in fx if f[0] == (args.only or "metadata-200KB"))
    for label, service in services.items():
        url = "http://127.0.0.1:%d/dicomWeb%s" % (service.port, path)
        wrk(url, 16, 1, load_threads, headers, load_cores)
        out = "%s.%s.data" % (args.profile, label)
        rec = subprocess.Popen(["perf", "record", "-q", "-g", "-F", "999", "-p",
                                str(service.proc.pid), "-o", out, "--", "sleep", "5"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = wrk(url, 64, 6, load_threads, headers, load_cores)
        rec.wait(60)
        c.log("profiled %s, rewrite %s: %.0f req/s -> %s" % (name, label, r["rps"], out))
    return 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", metavar="FIXTURE", help="load this fixture only (the others are "
                    "still checked)")
    ap.add_argument("--profile", metavar="PREFIX", help="instead of the table: perf record -g "
                    "the service, rewrite on and off, under the --only fixture (default "
                    "metadata-200KB) at 64 connections into PREFIX.<on|off>.data")
    args = ap.parse_args(argv[1:])
    reps, seconds = (1, 3) if args.quick else (3, 5)
    n = os.cpu_count() or 1
    split = c.cpu_split(n)
    load_cores, up_cores, sut_cores = split if split else ([], [], [])
    threads = len(sut_cores) if split else n
    load_threads = max(1, len(load_cores) if split else n)
    tmp = tempfile.mkdtemp(prefix="relay-store-urls-bench-")
    daemons = []
    try:
        ca, cert, key = c.make_ca(os.path.join(tmp, "ca"))
        up_port = c.free_port()
        store_base = "https://127.0.0.1:%d%s" % (up_port, c.BASE)
        items = fixtures(os.path.join(tmp, "fixtures"), store_base)
        credentials = c.make_service_account(os.path.join(tmp, "account"),
                                             "https://127.0.0.1:%d/token" % up_port)
        up_dir = os.path.join(tmp, "store")
        os.makedirs(up_dir, exist_ok=True)
        fx = cells(os.path.join(tmp, "fixtures"))
        locations = "".join(LOCATION.format(path=c.BASE + f[1], ctype=f[3], extra=f[4], file=f[2])
                            for f in fx)
        daemons.append(c.start_nginx("store", up_dir, c.UPSTREAM_CONF.format(
            workers=max(1, len(up_cores) if split else n), nofile=65536, dir=up_dir,
            user=c.nginx_user(up_dir), common=c.COMMON_HTTP.format(dir=up_dir), token=c.TOKEN,
            port=up_port, cert=cert, key=key, locations=locations), up_cores, up_port))
        on = c.start_relay(args.binary, os.path.join(tmp, "relay-on"), threads, up_port, ca,
                           credentials, sut_cores)
        off = c.start_relay(args.binary, os.path.join(tmp, "relay-off"), threads, up_port, ca,
                            credentials, sut_cores, google_lines=["rewrite_store_urls: false"])
        a_dir = os.path.join(tmp, "anchor")
        os.makedirs(a_dir, exist_ok=True)
        a_port = c.free_port()
        anchor = c.start_nginx("anchor", a_dir, c.ANCHOR_CONF.format(
            workers=threads, nofile=65536, dir=a_dir, user=c.nginx_user(a_dir),
            common=c.COMMON_HTTP.format(dir=a_dir), upstream_port=up_port, port=a_port,
            base=c.BASE, token=c.TOKEN, ca=ca), sut_cores, a_port)
        daemons += [on, off, anchor]
        targets = [("rewrite on", on.port), ("rewrite off", off.port), ("nginx anchor", a_port)]
        pids_of = {"rewrite on": on.pids, "rewrite off": off.pids, "nginx anchor": anchor.pids}
        service_base = lambda port: ("http://127.0.0.1:%d/dicomWeb" % port).encode()  # noqa: E731
        for name, path, _, _, _, headers in fx:
            want = None
            for label, port in targets:
                body = fetch(port, path, headers)
                names_store = store_base.encode() in body
                if label == "rewrite on":
                    if names_store or service_base(port) not in body:
                        raise c.BenchError("%s through %s: not rewritten" % (name, label))
                    want = body.replace(service_base(port), store_base.encode())
                elif body != want:
                    raise c.BenchError("%s through %s: not the store's reply" % (name, label))
        c.log("fixtures: %d metadata items; every reply checked" % items)
        if args.profile:
            return profile(args, fx, {"on": on, "off": off}, load_threads, load_cores)
        if args.only:
            fx = [f for f in fx if f[0] == args.only]
        results = {}
        for rep in range(reps):
            for name, path, _, _, _, headers in fx:
                for conns in CONNECTIONS:
                    for label, port in targets:
                        url = "http://127.0.0.1:%d/dicomWeb%s" % (port, path)
                        pids = pids_of[label]
                        cpu0 = c.cpu_seconds(pids)
                        r = wrk(url, conns, seconds, load_threads, headers, load_cores)
                        r["cpu_per_1k"] = ((c.cpu_seconds(pids) - cpu0) / (r["rps"] * seconds)
                                           * 1000 if r["rps"] else float("nan"))
                        results.setdefault((name, conns, label), []).append(r)
                        c.log("rep %d %s c=%d %s: %.0f req/s" % (rep + 1, name, conns, label,
                                                                 r["rps"]))
        lines = ["| Fixture | Connections | rewrite on req/s | rewrite off req/s | on / off | "
                 "nginx anchor req/s | on p99 ms | off p99 ms | on CPU s/1k | off CPU s/1k |",
                 "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for name, *_ in fx:
            for conns in CONNECTIONS:
                med = {label: statistics.median(r["rps"] for r in results[(name, conns, label)])
                       for label, _ in targets}
                p99 = {label: statistics.median(r["p99"] for r in results[(name, conns, label)])
                       for label, _ in targets}
                cpu = {label: statistics.median(r["cpu_per_1k"]
                                                for r in results[(name, conns, label)])
                       for label, _ in targets}
                bad = sum(r["bad"] for label, _ in targets for r in results[(name, conns, label)])
                lines.append("| %s | %d | %.0f | %.0f | %.2f | %.0f | %.1f | %.1f | %.2f | %.2f |%s"
                             % (name, conns, med["rewrite on"], med["rewrite off"],
                                med["rewrite on"] / med["rewrite off"] if med["rewrite off"] else 0,
                                med["nginx anchor"], p99["rewrite on"], p99["rewrite off"],
                                cpu["rewrite on"], cpu["rewrite off"],
                                " %d non-2xx" % bad if bad else ""))
        m = c.machine()
        text = "\n".join(["Machine: %d cores (%s), %s GB; %s; medians of %d runs of %d s, "
                          "cells in turn." % (
            m["nproc"], m["cpu"], m["ram_gb"], "cores split load/store/proxy" if split else "shared cores", reps,
            seconds), "", *lines, ""])
        with open(args.out, "w") as f:
            f.write(text)
        print(text)
        return 0
    finally:
        for d in reversed(daemons):
            try:
                d.stop()
            except Exception:  # noqa: BLE001 - stop the others
                pass
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
