#!/usr/bin/python3
"""Streamed bodies: dicomweb-relay against the nginx anchor on large replies, in one run.

    curl/wrk  ->  service (this build, and a build from before streaming)  --HTTP/2-->  store
    curl/wrk  ->  anchor nginx (plain reverse proxy)                        --HTTP/1.1-> stand-in

Same peers as bench/compare (whose helpers this imports): the store stand-in is nginx with TLS
and HTTP/2 serving fixed files, one of them a 2 GiB series written at bench time into a tmpfs
directory and deleted at the end. The service runs with 2 I/O threads, the anchor with 2
workers. Cells, in this order so that the memory figures come from fresh processes:

  - 8 concurrent retrieves of the 50 MB instance: peak RSS (VmHWM, reset through clear_refs);
  - one retrieve of the 2 GiB series: wall time and peak RSS;
  - a reader at 1 MB/s of the 2 GiB series for a bounded time: RSS sampled every 0.5 s;
  - time to first byte of the 50 MB instance (curl's time_starttransfer);
  - wrk on the 50 MB instance at 1, 4, 8 and 16 connections;
  - wrk on the 5 KB search and the 200 KB metadata, before and after streaming.

Figures are medians of several short runs. Everything listens on 127.0.0.1; every run is bounded
by wrk's -d, curl's --max-time and a process time-out.
"""

import argparse
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree from the import below
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "compare"))
import compare as C  # noqa: E402

THREADS = 2
BIG_NAME = "series-2GiB"
BIG_PATH = "/studies/1.2.3/series/1.2.3.9"
BIG_SIZE = 2 * 1024 ** 3
BIG_CTYPE = 'multipart/related; type="application/dicom"; boundary=' + C.BOUNDARY
BIG_FIXTURE = (BIG_NAME, BIG_PATH, "series.bin", BIG_CTYPE, 'multipart/related; type="application/dicom"')
INSTANCE = "instance-50MB"
SMALL = ["qido-5KB", "metadata-200KB"]
CONNS_50MB = [1, 4, 8, 16]
CONNS_SMALL = [1, 16, 64]
CURL = "/usr/bin/curl"
SECTION = "## Streamed bodies"


def log(msg):
    print("[streaming %s] %s" % (time.strftime("%H:%M:%S"), msg), file=sys.stderr, flush=True)


def write_big(path, block_path):
    """A multipart body of BIG_SIZE bytes made of the 50 MB fixture's random payload."""
    head = ("--%s\r\nContent-Type: application/dicom\r\n\r\n" % C.BOUNDARY).encode()
    tail = ("\r\n--%s--\r\n" % C.BOUNDARY).encode()
    with open(block_path, "rb") as f:
        block = f.read()
    with open(path, "wb") as f:
        f.write(head)
        left = BIG_SIZE - len(head) - len(tail)
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
        f.write(tail)
    return os.path.getsize(path)


def curl_args(port, fixture, extra=()):
    return [CURL, "-s", "-o", "/dev/null", "-H", "Accept: " + fixture[4],
            "-w", "%{http_code} %{size_download} %{time_starttransfer} %{time_total}"] + list(
        extra) + ["http://127.0.0.1:%d/dicomWeb%s" % (port, fixture[1])]


def parse_curl(out):
    parts = out.split()
    if len(parts) != 4:
        raise C.BenchError("curl printed %r" % out)
    return {"status": int(parts[0]), "bytes": int(parts[1]), "ttfb": float(parts[2]),
            "total": float(parts[3])}


def curl(port, fixture, cores, max_time, extra=()):
    p = subprocess.run(C.taskset(cores) + curl_args(port, fixture, ["--max-time", str(max_time)] +
                                                    list(extra)),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=max_time + 30)
    return parse_curl(p.stdout.decode(errors="replace"))


def expect_whole(r, size, what):
    if r["status"] != 200 or r["bytes"] != size:
        raise C.BenchError("%s: status %d, %d bytes (want 200, %d)" % (what, r["status"],
                                                                       r["bytes"], size))


def mb(kb):
    return kb / 1024


# ---- cells -----------------------------------------------------------------------------------

def concurrent_peak(target, fixture, size, count, cores):
    """Peak RSS (MB) while `count` retrieves of the fixture run at once, and the baseline."""
    pids = target.pids
    base = C.rss_kb(pids)
    C.reset_peak(pids)
    procs = [subprocess.Popen(C.taskset(cores) + curl_args(target.port, fixture,
                                                           ["--max-time", "120"]),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
             for _ in range(count)]
    sampled = base
    deadline = time.monotonic() + 150
    while any(p.poll() is None for p in procs) and time.monotonic() < deadline:
        sampled = max(sampled, C.rss_kb(pids))
        time.sleep(0.02)
    for p in procs:
        out, _ = p.communicate(timeout=150)
        expect_whole(parse_curl(out.decode(errors="replace")), size,
                     "%s, %d concurrent %s" % (target.name, count, fixture[0]))
    return {"peak_mb": mb(C.peak_kb(pids)), "base_mb": mb(base), "sampled_mb": mb(sampled)}


def single_big(target, size, cores):
    pids = target.pids
    base = C.rss_kb(pids)
    C.reset_peak(pids)
    r = curl(target.port, BIG_FIXTURE, cores, 120)
    r["peak_mb"], r["base_mb"] = mb(C.peak_kb(pids)), mb(base)
    return r


def slow_readers(targets, cores, seconds, interval=0.5):
    """Readers at 1 MB/s on every target at once, each for `seconds`; RSS samples per target."""
    procs = {t.name: subprocess.Popen(
        C.taskset(cores) + curl_args(t.port, BIG_FIXTURE, ["--limit-rate", "1M",
                                                           "--max-time", str(seconds)]),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for t in targets}
    samples = {t.name: [] for t in targets}
    start = time.monotonic()
    deadline = start + seconds + 15
    while any(p.poll() is None for p in procs.values()) and time.monotonic() < deadline:
        now = time.monotonic() - start
        for t in targets:
            samples[t.name].append((now, mb(C.rss_kb(t.pids))))
        time.sleep(interval)
    out = {}
    for t in targets:
        p = procs[t.name]
        if p.poll() is None:
            p.kill()
        text, _ = p.communicate(timeout=10)
        r = parse_curl(text.decode(errors="replace"))
        r["samples"] = samples[t.name]
        out[t.name] = r
    return out


def flatness(samples, settle=2.0):
    """RSS after the first `settle` seconds: first, last, lowest, highest (MB)."""
    rss = [v for t, v in samples if t >= settle] or [v for _, v in samples]
    return {"first": rss[0], "last": rss[-1], "min": min(rss), "max": max(rss),
            "rise": rss[-1] - rss[0]}


def load_cell(target, fixture, conns, seconds, load_threads, load_cores):
    r = C.measure(target, fixture, conns, seconds, load_threads, load_cores, "", False)
    if r["non2xx"] or r["errors"]:
        raise C.BenchError("%s %s c=%d: %d non-2xx, %d socket errors" % (
            target.name, fixture[0], conns, r["non2xx"], r["errors"]))
    return r


def thread_cpu(pids):
    """CPU seconds per thread of the processes: {"pid/tid name": seconds}."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    text = f.read()
                name = text[text.index("(") + 1:text.rindex(")")]
                fields = text.rsplit(")", 1)[1].split()
                out["%d/%s %s" % (pid, tid, name)] = (int(fields[11]) + int(fields[12])) / C.CLK_TCK
            except (OSError, ValueError, IndexError):
                pass
    return out


def busy_threads(before, after, seconds):
    """Threads that used more than 2 % of a core, as "name: share of a core"."""
    shares = {k: (after.get(k, 0) - v) / seconds for k, v in before.items()}
    return ", ".join("%s %.0f%%" % (k, 100 * v) for k, v in sorted(shares.items()) if v > 0.02)


def perf_record(pids, out, seconds):
    return subprocess.Popen(["perf", "record", "-q", "-F", "499", "--call-graph", "dwarf,16384",
                             "-p", ",".join(str(p) for p in pids), "-o", out, "--", "sleep",
                             str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def profile(targets, fixture, conns, seconds, prefix, load_threads, load_cores):
    """perf record (DWARF stacks) of each target while wrk loads the fixture, then (but for the
    build before streaming) while one 2 GiB retrieve runs; prints each thread's share of a core
    during both."""
    for t in targets:
        url = "http://127.0.0.1:%d/dicomWeb%s" % (t.port, fixture[1])
        pids = t.pids[1:] if t.name == "anchor" else t.pids  # nginx: the workers
        out = "%s.%s.%s.data" % (prefix, t.name, fixture[0])
        cpu0, t0 = thread_cpu(pids), time.monotonic()
        rec = perf_record(pids, out, seconds)
        r = C.wrk(url, conns, seconds + 1, load_threads, fixture[4], load_cores)
        rec.wait(120)
        log("profiled %s %s c=%d: %.1f req/s -> %s; threads: %s" % (
            t.name, fixture[0], conns, r["rps"], out,
            busy_threads(cpu0, thread_cpu(pids), time.monotonic() - t0)))
        if t.name == "before":
            continue  # it refuses the 2 GiB series
        out = "%s.%s.2GiB.data" % (prefix, t.name)
        cpu0, t0 = thread_cpu(pids), time.monotonic()
        rec = perf_record(pids, out, 12)  # longer than the retrieve: all of it
        r = curl(t.port, BIG_FIXTURE, load_cores, 120)
        elapsed = time.monotonic() - t0
        rec.wait(120)
        log("profiled %s 2 GiB: status %d, %.2f s -> %s; threads: %s" % (
            t.name, r["status"], r["total"], out, busy_threads(cpu0, thread_cpu(pids), elapsed)))


# ---- report ----------------------------------------------------------------------------------

def src_commit(repo):
    try:
        return C.run(["git", "-C", repo, "log", "-1", "--format=%h", "--", "src"]).strip()
    except (C.BenchError, OSError):
        return "unknown"


def ratio(a, b):
    return a / b if b else float("nan")


def section(ctx):
    m, res = ctx["machine"], ctx["res"]
    names = ctx["names"]
    have_before = "before" in names
    f1, f3 = C.fmt, lambda v: C.fmt(v, 3)
    L = [SECTION, "",
         "Made by `bash bench/streaming/run.sh%s` at %s, in one run: the service from src/ at %s%s "
         "and the nginx anchor, side by side on the same store stand-in." % (
             " --before BINARY" if have_before else "", ctx["commit"], ctx["src_commit"],
             (" (\"after\"), the service built from %s, before streaming (\"before\")"
              % ctx["before_rev"]) if have_before else ""),
         "",
         "- Machine: %d cores (%s), %.1f GB RAM, Linux %s; **loaded**: other builds ran on it "
         "(load average %s at the start, %s at the end), so every figure is a median of short "
         "runs and differences of a few per cent are noise" % (
             m["nproc"], m["cpu"], m["ram_gb"], m["kernel"], ctx["load_start"], ctx["load_end"]),
         "- Date: %s; the run took %.0f s" % (ctx["date"], ctx["elapsed"]),
         "- Cores: %s" % ctx["cores_text"],
         "- Service: %d I/O threads, default configuration (streaming over 8 MiB); anchor: nginx "
         "with %d workers (`proxy_buffers 64 64k`, no temporary files); store stand-in: nginx, TLS, "
         "HTTP/2, %d workers" % (THREADS, THREADS, ctx["up_workers"]),
         "- Peak RSS: VmHWM from /proc/<pid>/status, reset before each cell by writing 5 to "
         "/proc/<pid>/clear_refs (no restarts; the memory cells run first, on fresh processes); "
         "the anchor's figure is the sum over its master and workers, which counts shared "
         "libraries three times",
         "- Fixtures: the 50 MB instance and a 2 GiB series (random payload, multipart/related, "
         "with Content-Length), written into %s at the start and deleted at the end" % ctx[
             "big_dir_kind"],
         ""]

    # 8 x 50 MB
    L += ["### Memory", "",
          "| cell | %s |" % " | ".join(names), "|---|%s" % ("---:|" * len(names))]
    p8 = res["peak8"]
    L.append("| 8 concurrent 50 MB retrieves: peak RSS, MB (median of %d) | %s |" % (
        ctx["reps_peak"], " | ".join(f1(p8[n]["peak_mb"]) for n in names)))
    L.append("| same, above the baseline before the cell, MB | %s |" % " | ".join(
        f1(p8[n]["peak_mb"] - p8[n]["base_mb"]) for n in names))
    L.append("| same, highest VmRSS sampled every 20 ms during the cell, MB | %s |" % " | ".join(
        f1(p8[n]["sampled_mb"]) for n in names))
    big = res["big"]
    L.append("| one 2 GiB retrieve: peak RSS, MB (median of %d) | %s |" % (
        ctx["reps_big"], " | ".join(f1(big[n]["peak_mb"]) if n in big else "-" for n in names)))
    slow = res["slow"]
    L.append("| reader at 1 MB/s for %d s: RSS after 2 s → at the end (lowest–highest), MB | %s |"
             % (ctx["slow_seconds"], " | ".join(
                 "%s → %s (%s–%s)" % (f1(slow[n]["flat"]["first"]), f1(slow[n]["flat"]["last"]),
                                      f1(slow[n]["flat"]["min"]), f1(slow[n]["flat"]["max"]))
                 if n in slow else "-" for n in names)))
    L.append("| same, bytes the reader got, MB | %s |" % " | ".join(
        f1(slow[n]["bytes"] / 1e6) if n in slow else "-" for n in names))
    if have_before:
        L += ["", "The build before streaming refuses the 2 GiB series (its default "
              "`max_response_body_bytes` is 1 GiB): status %d after %s s." % (
                  ctx["before_big"]["status"], f3(ctx["before_big"]["total"]))]
    L += [""]
    L += ["RSS of the slow readers, sampled every 2 s (MB):", "",
          "| s | %s |" % " | ".join(n for n in names if n in slow),
          "|---:|%s" % ("---:|" * len([n for n in names if n in slow]))]
    rows = {}
    for n in names:
        if n not in slow:
            continue
        for t, v in slow[n]["samples"]:
            rows.setdefault(int(round(t / 2.0)) * 2, {}).setdefault(n, v)
    for s in sorted(rows):
        L.append("| %d | %s |" % (s, " | ".join(f1(rows[s].get(n, float("nan")))
                                               for n in names if n in slow)))
    L.append("")

    # time to first byte and the 2 GiB wall time
    tt = res["ttfb"]
    L += ["### Latency and wall time", "",
          "| cell | %s |" % " | ".join(names), "|---|%s" % ("---:|" * len(names)),
          "| 50 MB retrieve, time to first byte, ms (median of %d) | %s |" % (
              ctx["reps_ttfb"], " | ".join(C.fmt(tt[n]["ttfb"] * 1000, 2) for n in names)),
          "| same, lowest, ms | %s |" % " | ".join(C.fmt(tt[n]["ttfb_min"] * 1000, 2)
                                                  for n in names),
          "| 50 MB retrieve, whole reply, ms (median of %d) | %s |" % (
              ctx["reps_ttfb"], " | ".join(C.fmt(tt[n]["total"] * 1000, 2) for n in names)),
          "| 2 GiB retrieve, wall time, s (median of %d) | %s |" % (
              ctx["reps_big"], " | ".join(f3(big[n]["total"]) if n in big else "-"
                                         for n in names)),
          ""]

    # throughput of the 50 MB instance
    L += ["### Throughput", "",
          "wrk, one request in flight per connection; medians of %d runs of %d s (50 MB) and "
          "%d runs of %d s (5 KB, 200 KB); MB/s of the 50 MB instance is req/s × %.1f." % (
              ctx["reps_50mb"], ctx["secs_50mb"], ctx["reps_small"], ctx["secs_small"],
              ctx["size_50mb"] / 1e6), "",
          "| fixture | conns | %s | after/anchor | %s |" % (
              " | ".join("%s req/s" % n for n in names),
              " | ".join("%s p99 ms" % n for n in names)),
          "|---|---:|%s---:|%s" % ("---:|" * len(names), "---:|" * len(names))]
    load = res["load"]
    for fname, conns in ctx["cells"]:
        for c in conns:
            cell = load[(fname, c)]
            L.append("| %s | %d | %s | %.2f | %s |" % (
                fname, c, " | ".join(C.fmt(cell[n]["rps"]) for n in names),
                ratio(cell["after"]["rps"], cell["anchor"]["rps"]),
                " | ".join(C.fmt(cell[n]["p99"], 2) for n in names)))
    L += ["", "CPU seconds per 1000 requests and the spread of req/s over the runs (lowest–highest):",
          "", "| fixture | conns | %s | %s |" % (
              " | ".join("%s CPU s/1k" % n for n in names),
              " | ".join("%s req/s range" % n for n in names)),
          "|---|---:|%s%s" % ("---:|" * len(names), "---:|" * len(names))]
    for fname, conns in ctx["cells"]:
        for c in conns:
            cell = load[(fname, c)]
            L.append("| %s | %d | %s | %s |" % (
                fname, c, " | ".join(f3(cell[n]["cpu_per_1k"]) for n in names),
                " | ".join("%s–%s" % (C.fmt(cell[n]["min_rps"]), C.fmt(cell[n]["max_rps"]))
                           for n in names)))
    L += ["", "### Targets", ""] + ctx["targets"]
    if ctx.get("notes"):
        L += ["", "### Notes", ""] + ctx["notes"]
    L.append("")
    return L


def check_targets(ctx):
    res, out, v = ctx["res"], [], C.verdict
    p8 = res["peak8"]
    s, a = p8["after"]["peak_mb"], p8["anchor"]["peak_mb"]
    out.append("- 8 × 50 MB peak RSS: %.1f MB vs anchor %.1f MB = %.2f × (target ≤ 2 ×) — %s; "
               "stretch ≤ 1 × — %s" % (s, a, ratio(s, a), v(s <= 2 * a), v(s <= a)))
    for c in CONNS_50MB:
        cell = res["load"][(INSTANCE, c)]
        r = ratio(cell["after"]["rps"], cell["anchor"]["rps"])
        out.append("- 50 MB throughput, %d connection(s): %.2f × anchor (target ≥ 1.0) — %s" % (
            c, r, v(r >= 1.0)))
    tt = res["ttfb"]
    r = ratio(tt["after"]["ttfb"], tt["anchor"]["ttfb"])
    out.append("- 50 MB time to first byte: %.2f ms vs %.2f ms = %.2f × anchor (target ≤ 1.2) — %s"
               % (tt["after"]["ttfb"] * 1000, tt["anchor"]["ttfb"] * 1000, r, v(r <= 1.2)))
    big = res["big"]
    r = ratio(big["after"]["total"], big["anchor"]["total"])
    out.append("- 2 GiB wall time: %.2f s vs %.2f s = %.2f × anchor (target ≤ 1.1) — %s" % (
        big["after"]["total"], big["anchor"]["total"], r, v(r <= 1.1)))
    out.append("- 2 GiB peak RSS: %.1f MB (target < 64) — %s" % (
        big["after"]["peak_mb"], v(big["after"]["peak_mb"] < 64)))
    fl = res["slow"]["after"]["flat"]
    got = res["slow"]["after"]["bytes"] / 1e6
    flat = fl["max"] - fl["min"] <= 4.0
    out.append("- 1 MB/s reader: RSS %.1f → %.1f MB (range %.1f MB) while %.1f MB went through "
               "(flat: range ≤ 4 MB) — %s" % (fl["first"], fl["last"], fl["max"] - fl["min"], got,
                                              v(flat)))
    if "before" in ctx["names"]:
        for fname, conns in ctx["cells"]:
            if fname not in SMALL:
                continue
            for c in conns:
                cell = res["load"][(fname, c)]
                r = ratio(cell["after"]["rps"], cell["before"]["rps"])
                out.append("- %s, %d connection(s): after/before req/s %.2f, p99 %s vs %s ms "
                           "(not slower: ≥ 0.95, the noise of this machine) — %s" % (
                               fname, c, r, C.fmt(cell["after"]["p99"], 2),
                               C.fmt(cell["before"]["p99"], 2), v(r >= 0.95)))
    return out


# ---- main ------------------------------------------------------------------------------------

def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True, help="the service under test (after)")
    ap.add_argument("--before", default="", help="a build of the service from before streaming")
    ap.add_argument("--before-rev", default="", help="the commit that build is from (report)")
    ap.add_argument("--repo", required=True)
    ap.add_argument("--out", required=True, help="RESULTS.md whose streamed section to write")
    ap.add_argument("--quick", action="store_true", help="fewer and shorter runs")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    ap.add_argument("--profile", default="",
                    help="only perf record each target under wrk and during a 2 GiB retrieve "
                    "into PREFIX.<name>.<fixture>.data, then stop")
    ap.add_argument("--profile-connections", type=int, default=8)
    ap.add_argument("--profile-fixture", default=INSTANCE, help="the fixture wrk loads")
    args = ap.parse_args(argv[1:])

    quick = args.quick
    reps_peak, reps_big, reps_ttfb = (1, 1, 5) if quick else (3, 3, 15)
    reps_50mb, secs_50mb, reps_small, secs_small = (1, 3, 1, 2) if quick else (3, 4, 5, 3)
    slow_seconds = 8 if quick else 20

    n = os.cpu_count() or 1
    split = C.cpu_split(n)
    load_cores, up_cores, sut_cores = split if split else ([], [], [])
    load_threads = max(1, len(load_cores) if split else n)
    up_workers = max(1, len(up_cores) if split else n)
    cores_text = ("load generators on cores %s, store stand-in on %s, proxies under test on %s" % (
        C._span(load_cores), C._span(up_cores), C._span(sut_cores)) if split
        else "all processes share all %d cores" % n)
    load_start = "%.1f" % os.getloadavg()[0]

    tmp = tempfile.mkdtemp(prefix="relay-streaming-")
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and shutil.disk_usage("/dev/shm").free > \
        3 * BIG_SIZE else None
    big_dir = tempfile.mkdtemp(prefix="relay-streaming-", dir=shm) if shm else os.path.join(
        tmp, "big")
    os.makedirs(big_dir, exist_ok=True)
    daemons = []
    started = time.monotonic()
    by_name = {f[0]: f for f in C.FIXTURES}
    try:
        log("working in %s, the 2 GiB series in %s" % (tmp, big_dir))
        ca, cert, key = C.make_ca(os.path.join(tmp, "ca"))
        fixtures_dir = os.path.join(tmp, "fixtures")
        sizes = C.make_fixtures(fixtures_dir)
        sizes["series.bin"] = write_big(os.path.join(big_dir, "series.bin"),
                                        os.path.join(fixtures_dir, "instance.bin"))
        log("fixtures: %s" % sizes)
        up_port = C.free_port()
        credentials = C.make_service_account(os.path.join(tmp, "account"),
                                             "https://127.0.0.1:%d/token" % up_port)
        up_dir = os.path.join(tmp, "store")
        os.makedirs(up_dir, exist_ok=True)
        user = C.nginx_user(up_dir)
        C.nginx_user(big_dir)
        files = {f[2]: os.path.join(fixtures_dir, f[2]) for f in C.FIXTURES}
        files["series.bin"] = os.path.join(big_dir, "series.bin")
        locations = "".join(C.FIXTURE_LOCATION.format(
            path=C.BASE + f[1].split("?")[0], ctype=f[3], file=files[f[2]])
            for f in C.FIXTURES + [BIG_FIXTURE])
        hard = C.resource.getrlimit(C.resource.RLIMIT_NOFILE)[1]
        daemons.append(C.start_nginx("store", up_dir, C.UPSTREAM_CONF.format(
            workers=up_workers, nofile=hard, dir=up_dir, user=user,
            common=C.COMMON_HTTP.format(dir=up_dir), token=C.TOKEN, port=up_port, cert=cert,
            key=key, locations=locations), up_cores, up_port))

        targets = []
        for name, binary in (("before", args.before), ("after", args.binary)):
            if not binary:
                continue
            relay = C.start_relay(os.path.abspath(binary), os.path.join(tmp, "relay-" + name),
                                  THREADS, up_port, ca, credentials, sut_cores)
            daemons.append(relay)
            targets.append(C.Target(name, relay, relay.port, relay.access_log))
        a_dir = os.path.join(tmp, "anchor")
        os.makedirs(a_dir, exist_ok=True)
        a_port = C.free_port()
        anchor_d = C.start_nginx("anchor", a_dir, C.ANCHOR_CONF.format(
            workers=THREADS, nofile=hard, dir=a_dir, user=C.nginx_user(a_dir),
            common=C.COMMON_HTTP.format(dir=a_dir), upstream_port=up_port, port=a_port,
            base=C.BASE, token=C.TOKEN, ca=ca), sut_cores, a_port)
        daemons.append(anchor_d)
        targets.append(C.Target("anchor", anchor_d, a_port, os.path.join(a_dir, "access.log")))
        names = [t.name for t in targets]
        by_target = {t.name: t for t in targets}
        streaming = [by_target["after"], by_target["anchor"]]

        for t in targets:
            for f in C.FIXTURES:
                C.check_reply(t.port, f, sizes[f[2]])
        if args.profile:
            profile(targets, by_name[args.profile_fixture], args.profile_connections, 5,
                    args.profile, load_threads, load_cores)
            return 0
        res = {}

        log("8 concurrent 50 MB retrieves, %d time(s)" % reps_peak)
        raw = {n_: [] for n_ in names}
        for _ in range(reps_peak):
            for t in targets:
                raw[t.name].append(concurrent_peak(t, by_name[INSTANCE], sizes["instance.bin"], 8,
                                                   load_cores))
        res["peak8"] = {k: {m: C.median([r[m] for r in v])
                            for m in ("peak_mb", "base_mb", "sampled_mb")}
                        for k, v in raw.items()}
        log("  %s" % {k: "%.1f MB" % v["peak_mb"] for k, v in res["peak8"].items()})

        log("2 GiB retrieve, %d time(s)" % reps_big)
        raw = {t.name: [] for t in streaming}
        for _ in range(reps_big):
            for t in streaming:
                r = single_big(t, sizes["series.bin"], load_cores)
                expect_whole(r, sizes["series.bin"], "%s, 2 GiB" % t.name)
                raw[t.name].append(r)
        res["big"] = {k: {m: C.median([r[m] for r in v]) for m in ("total", "peak_mb", "base_mb")}
                      for k, v in raw.items()}
        before_big = None
        if "before" in by_target:
            before_big = curl(by_target["before"].port, BIG_FIXTURE, load_cores, 120)
        log("  %s" % {k: "%.2f s, %.1f MB" % (v["total"], v["peak_mb"])
                      for k, v in res["big"].items()})

        log("readers at 1 MB/s for %d s" % slow_seconds)
        res["slow"] = slow_readers(streaming, load_cores, slow_seconds)
        for k, v in res["slow"].items():
            v["flat"] = flatness(v["samples"])
            log("  %s: %.1f MB, RSS %s" % (k, v["bytes"] / 1e6, v["flat"]))

        log("time to first byte, %d time(s)" % reps_ttfb)
        raw = {n_: [] for n_ in names}
        for _ in range(reps_ttfb):
            for t in targets:
                r = curl(t.port, by_name[INSTANCE], load_cores, 60)
                expect_whole(r, sizes["instance.bin"], "%s, 50 MB" % t.name)
                raw[t.name].append(r)
        res["ttfb"] = {k: {m: C.median([r[m] for r in v]) for m in ("ttfb", "total")}
                       for k, v in raw.items()}
        for k, v in raw.items():
            res["ttfb"][k]["ttfb_min"] = min(r["ttfb"] for r in v)
        log("  %s" % {k: "%.2f ms" % (v["ttfb"] * 1000) for k, v in res["ttfb"].items()})

        cells = [(INSTANCE, CONNS_50MB)] + [(s, CONNS_SMALL) for s in SMALL]
        for t in targets:
            for fname, _ in cells:
                C.wrk("http://127.0.0.1:%d/dicomWeb%s" % (t.port, by_name[fname][1]), 4, 1,
                      load_threads, by_name[fname][4], load_cores)
        raw = {}
        for rep in range(max(reps_50mb, reps_small)):
            for fname, conns in cells:
                if rep >= (reps_50mb if fname == INSTANCE else reps_small):
                    continue
                for c in conns:
                    for t in targets:
                        secs = secs_50mb if fname == INSTANCE else secs_small
                        r = load_cell(t, by_name[fname], c, secs, load_threads, load_cores)
                        raw.setdefault((fname, c, t.name), []).append(r)
                        log("rep %d %-15s c=%-2d %-6s %9.1f req/s p99 %7.2f ms" % (
                            rep + 1, fname, c, t.name, r["rps"], r["p99"]))
        res["load"] = {}
        for fname, conns in cells:
            for c in conns:
                cell = res["load"][(fname, c)] = {}
                for t in targets:
                    runs = raw[(fname, c, t.name)]
                    cell[t.name] = {k: C.median([r[k] for r in runs])
                                    for k in ("rps", "p50", "p99", "cpu_per_1k")}
                    cell[t.name]["min_rps"] = min(r["rps"] for r in runs)
                    cell[t.name]["max_rps"] = max(r["rps"] for r in runs)

        elapsed = time.monotonic() - started
        ctx = {"machine": C.machine(), "res": res, "names": names, "cells": cells,
               "commit": C.git_commit(args.repo), "src_commit": src_commit(args.repo), "before_rev": args.before_rev or "an older commit",
               "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
               "elapsed": elapsed, "cores_text": cores_text, "up_workers": up_workers,
               "load_start": load_start, "load_end": "%.1f" % os.getloadavg()[0],
               "big_dir_kind": "a tmpfs directory (/dev/shm)" if shm else "the temporary directory",
               "reps_peak": reps_peak, "reps_big": reps_big, "reps_ttfb": reps_ttfb,
               "reps_50mb": reps_50mb, "secs_50mb": secs_50mb, "reps_small": reps_small,
               "secs_small": secs_small, "slow_seconds": slow_seconds,
               "size_50mb": sizes["instance.bin"], "before_big": before_big}
        ctx["targets"] = check_targets(ctx)
        C.write_section(args.out, SECTION, section(ctx))
        log("wrote the streamed-bodies section of %s (%.0f s)" % (args.out, elapsed))
        for line in ctx["targets"]:
            log(line)
    finally:
        for d in reversed(daemons):
            try:
                d.stop()
            except Exception:  # noqa: BLE001 - keep stopping the others
                pass
        shutil.rmtree(big_dir, ignore_errors=True)
        if args.keep:
            log("kept %s" % tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (C.BenchError, subprocess.TimeoutExpired) as e:
        log("failed: %s" % e)
        sys.exit(1)
