#!/usr/bin/python3
"""TLS and HTTP/2 towards the viewer: dicomweb-relay against nginx doing the same, in one run.

    h2load  --TLS, h2 or http/1.1-->  service (2 I/O threads)  --TLS, HTTP/2-->   store stand-in
    h2load  --TLS, h2 or http/1.1-->  nginx   (2 workers)      --TLS, HTTP/1.1--> same stand-in

The store stand-in is bench/compare's nginx (TLS with a throw-away test CA made at run time,
HTTP/2, 401 without the bearer token, the token grant at /token, whose helpers this imports).
For the study load its study path goes through a Python delayer (delayer.py) that answers after
20 ms with an X-Accel-Redirect to the stand-in's internal copy of the body, so every reply
arrives 20 ms late and nginx still sends the bytes. Cells, service and nginx in turn:

  - the study load: 500 frames of 512 KB and 20 metadata of 200 KB, one metadata after every
    25 frames, as h2load -i sends its URI list from the start on every connection: HTTP/1.1
    over six connections (h2load --h1 -c 6 -m 1) and HTTP/2 over one connection with 100
    streams (h2load -c 1 -m 100); the load time is h2load's "finished in";
  - requests/s of the 5 KB search and the 200 KB metadata (no delay) over HTTP/2, h2load -c 4
    -m 32 for a few seconds.

Medians of three repetitions. Everything listens on 127.0.0.1; every run is bounded by h2load's
-n or -D and a process time-out.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree from the imports below
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "compare"))
sys.path.insert(0, os.path.join(HERE, "..", "streaming"))
import compare as C  # noqa: E402
import streaming as S  # noqa: E402

H2LOAD = "/usr/bin/h2load"
THREADS = 2
DELAY_MS = 20
FRAMES, METADATA = 500, 20
STUDY = "/studies/2.25.7"
SECTION = "## HTTP/2 towards the viewer"
FRAME_ACCEPT = "multipart/related; type=application/octet-stream; transfer-syntax=*"
JSON_ACCEPT = "application/dicom+json"


def log(msg):
    print("[h2 %s] %s" % (time.strftime("%H:%M:%S"), msg), file=sys.stderr, flush=True)


STUDY_LOCATIONS = """\
    location {base}{study}/ {{
      if ($bearer_ok = 0) {{ return 401 "missing or wrong bearer token\\n"; }}
      proxy_pass http://delayer;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
    location = /delayed/frame {{
      internal;
      types {{ }}
      default_type '{frame_type}';
      alias {fixtures}/frame.bin;
    }}
    location = /delayed/metadata {{
      internal;
      types {{ }}
      default_type application/dicom+json;
      alias {fixtures}/metadata.json;
    }}
"""

ANCHOR_CONF = """\
worker_processes {workers};
worker_rlimit_nofile {nofile};
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
{user}
events {{ worker_connections 20000; }}
http {{
{common}
  log_format access escape=json '{{"level":"info","time":"$time_iso8601","msg":"API Request",'
      '"method":"$request_method","path":"$uri","query":"$args","status":$status,'
      '"latency":$request_time,"ip":"$remote_addr","user-agent":"$http_user_agent",'
      '"bytes":$body_bytes_sent,"protocol":"$server_protocol"}}';
  access_log {dir}/access.log access;
  keepalive_requests 10000000;
  keepalive_timeout 600s;
  http2_max_concurrent_streams 100;
  upstream store {{
    server 127.0.0.1:{upstream_port};
    keepalive 512;
    keepalive_requests 10000000;
    keepalive_timeout 600s;
  }}
  server {{
    listen 127.0.0.1:{port} ssl http2 reuseport backlog=4096;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /health {{ return 200 '{{"status":"ok"}}'; }}
    location /dicomWeb/ {{
      proxy_pass https://store{base}/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Authorization "Bearer {token}";
      proxy_ssl_trusted_certificate {ca};
      proxy_ssl_verify on;
      proxy_ssl_name localhost;
      proxy_ssl_server_name on;
      proxy_ssl_session_reuse on;
      proxy_buffer_size 64k;
      proxy_buffers 64 64k;
      proxy_busy_buffers_size 128k;
      proxy_max_temp_file_size 0;
      proxy_read_timeout 120s;
    }}
  }}
}}
"""


def start_relay(binary, directory, upstream_port, ca, credentials, cert, key, cores,
                rewrite_urls=True):
    """The service as bench/compare configures it, plus TLS and HTTP/2 towards the viewer;
    `rewrite_urls` False turns google.rewrite_store_urls off (nginx rewrites nothing)."""
    os.makedirs(os.path.join(directory, "config"), exist_ok=True)
    port = C.free_port()
    with open(os.path.join(directory, "config", "config.yaml"), "w") as f:
        f.write("\n".join([
            "server:", "  port: %d" % port, "  read_timeout_seconds: 60",
            "  write_timeout_seconds: 300", "  idle_timeout_seconds: 600",
            "  threads: %d" % THREADS, "  tls_cert_file: %s" % json.dumps(cert),
            "  tls_key_file: %s" % json.dumps(key), "  http2: true",
            "log_level: info", "google:",
            "  project_id: %s" % C.PROJECT, "  location: %s" % C.LOCATION,
            "  dataset: %s" % C.DATASET, "  dicom_store: %s" % C.STORE,
            "  credentials_path: %s" % json.dumps(credentials),
            "  api_endpoint: %s" % json.dumps("https://127.0.0.1:%d" % upstream_port),
            "  ca_file: %s" % json.dumps(ca)]
            + ([] if rewrite_urls else ["  rewrite_store_urls: false"])
            + ["allowed_origins: []", ""]))
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy")
           and not k.startswith(("SERVER", "GOOGLE", "AUTH"))
           and k not in ("LOG_LEVEL", "ALLOWED_ORIGINS")}
    d = C.Daemon("relay", C.taskset(cores) + [binary], os.path.join(directory, "stderr.log"),
                 cwd=directory, stdout_path=os.path.join(directory, "stdout.log"), env=env)
    C.wait_port(port, d.proc, "relay")
    d.port = port
    return d


# ---- load ------------------------------------------------------------------------------------

def h2load(args, cores, timeout):
    p = subprocess.run(C.taskset(cores) + [H2LOAD] + args, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=timeout)
    out = p.stdout.decode(errors="replace")
    r = {"raw": out}
    m = re.search(r"finished in ([\d.]+)(ms|s|us), ([\d.]+) req/s, ([\d.]+)(\w+)/s", out)
    if not m:
        raise C.BenchError("h2load printed no summary: %s" % out[-2000:])
    r["seconds"] = float(m.group(1)) * {"s": 1.0, "ms": 1e-3, "us": 1e-6}[m.group(2)]
    r["rps"] = float(m.group(3))
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                  r"(\d+) errored, (\d+) timeout", out)
    r["done"], r["succeeded"], r["failed"] = int(m.group(3)), int(m.group(4)), int(m.group(5))
    m = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    r["ok"] = int(m.group(1)) if m else 0
    r["bad"] = sum(int(x) for x in m.groups()[1:]) if m else 0
    m = re.search(r"Application protocol: (\S+)", out)
    r["protocol"] = m.group(1) if m else "?"
    return r


def study_uris(port, path):
    """500 frames and 20 metadata, one metadata after every 25 frames."""
    base = "https://127.0.0.1:%d/dicomWeb%s" % (port, STUDY)
    lines, frame = [], 0
    for m in range(METADATA):
        lines.append("%s/series/2.25.7.%d/metadata" % (base, m))
        for _ in range(FRAMES // METADATA):
            lines.append("%s/series/2.25.7.%d/instances/2.25.7.%d.%d/frames/1" % (
                base, m, m, frame))
            frame += 1
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return len(lines)


def busy(pids, run):
    """Runs `run`; adds the cores the processes kept busy meanwhile (CPU seconds / wall) and
    each thread's share of a core."""
    cpu0, threads0, t0 = C.cpu_seconds(pids), S.thread_cpu(pids), time.monotonic()
    r = run()
    wall = time.monotonic() - t0
    r["cores"] = (C.cpu_seconds(pids) - cpu0) / wall if wall else float("nan")
    r["threads"] = S.busy_threads(threads0, S.thread_cpu(pids), wall)
    return r


def study_load(port, uri_file, total, h2, cores):
    shape = ["-c", "1", "-m", "100"] if h2 else ["--h1", "-c", "6", "-m", "1"]
    r = h2load(["-n", str(total)] + shape + ["-H", "Accept: " + FRAME_ACCEPT, "-i", uri_file],
               cores, 120)
    want = "h2" if h2 else "http/1.1"
    if r["ok"] != total or r["protocol"] != want:
        raise C.BenchError("study load on port %d: %d of %d 2xx over %s (want %s): %s" % (
            port, r["ok"], total, r["protocol"], want, r["raw"][-1500:]))
    return r


def rate(port, fixture, seconds, cores):
    url = "https://127.0.0.1:%d/dicomWeb%s" % (port, fixture[1])
    r = h2load(["-c", "4", "-m", "32", "-t", "2", "--warm-up-time", "1", "-D", str(seconds),
                "-H", "Accept: " + fixture[4], url], cores, seconds + 60)
    # A timed run may stop with a reply counted as done but not yet by status.
    if r["protocol"] != "h2" or r["failed"] or r["bad"] or not r["ok"]:
        raise C.BenchError("%s on port %d: %s" % (fixture[0], port, r["raw"][-1500:]))
    return r


def perf_top(pid, seconds, out, load):
    """perf record -g of the process while `load` runs; the top self-time symbols."""
    rec = subprocess.Popen(["perf", "record", "-q", "-g", "-F", "999", "-p", str(pid), "-o", out,
                            "--", "sleep", str(seconds)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(0.3)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        load()
    try:
        _, err = rec.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        rec.kill()
        return ["perf record did not finish"]
    if rec.returncode != 0 or not os.path.exists(out):
        return ["perf record failed: %s" % err.decode(errors="replace").strip()[:300]]
    rows = []
    for sort, limit, keep in (("dso", "1", 8), ("dso,symbol", "1", 16)):
        p = subprocess.run(["perf", "report", "-i", out, "--stdio", "--no-children", "-g", "none",
                            "--percent-limit", limit, "--sort", sort],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
        lines = [re.sub(r"\s+", " ", line).strip() for line in
                 p.stdout.decode(errors="replace").splitlines()
                 if line.strip() and not line.startswith("#")]
        rows += [re.sub(r"( -)+$", "", line) for line in lines[:keep]] + [""]
    return rows[:-1]


# ---- report ----------------------------------------------------------------------------------

def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--repo", required=True)
    ap.add_argument("--out", required=True, help="RESULTS.md whose HTTP/2 section to write")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5, help="length of each requests/s run")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    ap.add_argument("--no-profile", action="store_true", help="no perf record on a missed target")
    ap.add_argument("--no-url-rewrite", action="store_true",
                    help="the service with google.rewrite_store_urls: false, as nginx does no "
                    "rewriting")
    args = ap.parse_args(argv[1:])
    args.binary = os.path.abspath(args.binary)

    n = os.cpu_count() or 1
    split = C.cpu_split(n)
    load_cores, up_cores, sut_cores = split if split else ([], [], [])
    sut_cores = sut_cores[:THREADS + 1] if split else []
    cores_text = ("h2load on cores %s, store stand-in and delayer on %s, proxy under test on %s"
                  % (C._span(load_cores), C._span(up_cores), C._span(sut_cores)) if split
                  else "all processes share all %d cores" % n)
    hard = C.resource.getrlimit(C.resource.RLIMIT_NOFILE)[1]

    tmp = tempfile.mkdtemp(prefix="relay-h2-")
    daemons = []
    started = time.monotonic()
    try:
        log("working in %s" % tmp)
        ca, cert, key = C.make_ca(os.path.join(tmp, "ca"))
        fixtures_dir = os.path.join(tmp, "fixtures")
        sizes = C.make_fixtures(fixtures_dir)
        up_port, delay_port = C.free_port(), C.free_port()
        credentials = C.make_service_account(os.path.join(tmp, "account"),
                                             "https://127.0.0.1:%d/token" % up_port)
        delayer = C.Daemon("delayer", C.taskset(up_cores) + [
            sys.executable, os.path.join(HERE, "delayer.py"), str(delay_port), str(DELAY_MS)],
            os.path.join(tmp, "delayer.log"))
        daemons.append(delayer)
        C.wait_port(delay_port, delayer.proc, "delayer")

        up_dir = os.path.join(tmp, "store")
        os.makedirs(up_dir, exist_ok=True)
        user = C.nginx_user(up_dir)
        locations = "".join(C.FIXTURE_LOCATION.format(
            path=C.BASE + f[1].split("?")[0], ctype=f[3],
            file=os.path.join(fixtures_dir, f[2])) for f in C.FIXTURES)
        locations += STUDY_LOCATIONS.format(base=C.BASE, study=STUDY, fixtures=fixtures_dir,
                                            frame_type=C.FIXTURES[2][3])
        conf = C.UPSTREAM_CONF.format(
            workers=max(1, len(up_cores) if split else n), nofile=hard, dir=up_dir, user=user,
            common=C.COMMON_HTTP.format(dir=up_dir), token=C.TOKEN, port=up_port, cert=cert,
            key=key, locations=locations)
        conf = conf.replace("http {\n", "http {\n  upstream delayer {\n    server 127.0.0.1:%d;\n"
                            "    keepalive 256;\n  }\n" % delay_port, 1)
        daemons.append(C.start_nginx("store", up_dir, conf, up_cores, up_port))

        relay = start_relay(args.binary, os.path.join(tmp, "relay"), up_port, ca, credentials,
                            cert, key, sut_cores, rewrite_urls=not args.no_url_rewrite)
        daemons.append(relay)
        a_dir = os.path.join(tmp, "anchor")
        os.makedirs(a_dir, exist_ok=True)
        a_port = C.free_port()
        anchor = C.start_nginx("anchor", a_dir, ANCHOR_CONF.format(
            workers=THREADS, nofile=hard, dir=a_dir, user=C.nginx_user(a_dir),
            common=C.COMMON_HTTP.format(dir=a_dir), upstream_port=up_port, port=a_port,
            base=C.BASE, token=C.TOKEN, ca=ca, cert=cert, key=key), sut_cores, a_port)
        daemons.append(anchor)
        targets = [("service", relay.port, relay), ("nginx", a_port, anchor)]

        # Every reply must be the fixture itself, over h2, before any figure counts.
        for name, port, _ in targets:
            for f, want in ((C.FIXTURES[0], sizes["qido.json"]),
                            (C.FIXTURES[1], sizes["metadata.json"]),
                            (("frame", STUDY + "/series/2.25.7.0/instances/2.25.7.0.0/frames/1",
                              "", "", FRAME_ACCEPT), sizes["frame.bin"]),
                            (("metadata", STUDY + "/series/2.25.7.0/metadata", "", "",
                              JSON_ACCEPT), sizes["metadata.json"])):
                r = S.parse_curl(C.run(["curl", "-s", "-o", "/dev/null", "--http2", "--cacert", ca,
                                        "--max-time", "30", "-H", "Accept: " + f[4], "-w",
                                        "%{http_code} %{size_download} %{time_starttransfer} "
                                        "%{time_total}",
                                        "https://127.0.0.1:%d/dicomWeb%s" % (port, f[1])]))
                S.expect_whole(r, want, "%s %s" % (name, f[0]))
            log("%s answers every fixture over TLS" % name)

        uri_files = {}
        for name, port, _ in targets:
            uri_files[name] = os.path.join(tmp, "study-%s.txt" % name)
            total = study_uris(port, uri_files[name])
        # Warm-up: connections to the store, the token, the caches.
        for name, port, _ in targets:
            study_load(port, uri_files[name], total, True, load_cores)
            study_load(port, uri_files[name], total, False, load_cores)

        pids = {"service": relay.pids, "nginx": anchor.pids}
        raw, cores_busy, threads_busy = {}, {}, {}
        for rep in range(args.reps):
            for h2 in (False, True):
                for name, port, _ in targets:
                    r = busy(pids[name], lambda: study_load(port, uri_files[name], total, h2,
                                                            load_cores))
                    raw.setdefault(("study", h2, name), []).append(r["seconds"])
                    cores_busy.setdefault(("study", h2, name), []).append(r["cores"])
                    threads_busy[("study", h2, name)] = r["threads"]
                    log("rep %d study %-8s %-7s %.3f s, %.2f cores (%s)" % (
                        rep + 1, "h2" if h2 else "http/1.1", name, r["seconds"], r["cores"],
                        r["threads"]))
            for f in C.FIXTURES[:2]:
                for name, port, _ in targets:
                    r = busy(pids[name], lambda: rate(port, f, args.seconds, load_cores))
                    raw.setdefault((f[0], True, name), []).append(r["rps"])
                    cores_busy.setdefault((f[0], True, name), []).append(r["cores"])
                    threads_busy[(f[0], True, name)] = r["threads"]
                    log("rep %d %-15s %-7s %9.0f req/s, %.2f cores (%s)" % (
                        rep + 1, f[0], name, r["rps"], r["cores"], r["threads"]))

        med = {k: C.median(v) for k, v in raw.items()}
        cmed = {k: C.median(v) for k, v in cores_busy.items()}
        s_h1, s_h2 = med[("study", False, "service")], med[("study", True, "service")]
        a_h1, a_h2 = med[("study", False, "nginx")], med[("study", True, "nginx")]
        checks = [
            ("study load over HTTP/2, service vs nginx", "%.3f s vs %.3f s" % (s_h2, a_h2),
             "service ≤ nginx", s_h2 <= a_h2, "study-h2"),
            ("study load, service's HTTP/1.1 (6 conns) / its HTTP/2", "%.1f ×" % (s_h1 / s_h2),
             "≥ 5 ×", s_h1 / s_h2 >= 5, "study-h2"),
        ]
        for f in C.FIXTURES[:2]:
            s, a = med[(f[0], True, "service")], med[(f[0], True, "nginx")]
            checks.append(("%s req/s over HTTP/2, service vs nginx" % f[0],
                           "%.0f vs %.0f (%.2f ×)" % (s, a, s / a if a else float("nan")),
                           "≥ nginx", s >= a, f[0]))

        profiles = []
        if not args.no_profile:
            for what in sorted({c[4] for c in checks if not c[3]}):
                out = os.path.join(tmp, "perf-%s.data" % what)
                if what == "study-h2":
                    def load():
                        study_load(relay.port, uri_files["service"], total, True, load_cores)
                else:
                    fx = [f for f in C.FIXTURES if f[0] == what][0]

                    def load(fx=fx):
                        rate(relay.port, fx, 2, load_cores)
                log("perf record of the service under %s" % what)
                profiles.append((what, perf_top(relay.proc.pid, 4, out, load)))

        m = C.machine()
        L = [SECTION, "",
             "Made by `bash bench/h2/run.sh` (%d repetitions, medians; requests/s runs of %d s). "
             "%d cores (%s), commit %s, %s; %s. Service: %d I/O threads, TLS (test CA made at run "
             "time), `server.http2: true`%s; nginx: %d workers, `listen ssl http2`, "
             "`http2_max_concurrent_streams 100`, upstream TLS keep-alive over HTTP/1.1. Store "
             "stand-in: bench/compare's nginx; the study's paths go through `bench/h2/delayer.py`, "
             "which answers after %d ms with an X-Accel-Redirect to the body, so nginx sends the "
             "bytes. Study load: %d frames of %d KB and %d metadata of %d KB, by h2load from a URI "
             "list (`-i`): HTTP/1.1 over six connections (`--h1 -c 6 -m 1`), HTTP/2 over one "
             "connection with 100 streams (`-c 1 -m 100`); load time is h2load's \"finished in\". "
             "Requests/s: `h2load -c 4 -m 32 -t 2 --warm-up-time 1 -D %d`, no delay."
             % (args.reps, args.seconds, m["nproc"], m["cpu"], C.git_commit(args.repo),
                datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"), cores_text,
                THREADS, ", `google.rewrite_store_urls: false`" if args.no_url_rewrite else "",
                THREADS, DELAY_MS, FRAMES, sizes["frame.bin"] // 1024, METADATA,
                sizes["metadata.json"] // 1024, args.seconds),
             "",
             "Cores busy is the processes' CPU seconds over the wall time of the run (nginx: "
             "master and workers), median of the repetitions.", "",
             "| cell | service | nginx | service / nginx | service cores busy | nginx cores busy |",
             "|---|---:|---:|---:|---:|---:|",
             "| study load, HTTP/1.1 over 6 connections (s) | %.3f | %.3f | %.2f | %.2f | %.2f |" % (
                 s_h1, a_h1, s_h1 / a_h1, cmed[("study", False, "service")],
                 cmed[("study", False, "nginx")]),
             "| study load, HTTP/2 over 1 connection, 100 streams (s) | %.3f | %.3f | %.2f | %.2f "
             "| %.2f |" % (s_h2, a_h2, s_h2 / a_h2, cmed[("study", True, "service")],
                           cmed[("study", True, "nginx")]),
             "| HTTP/1.1 load / HTTP/2 load | %.1f × | %.1f × | | | |" % (s_h1 / s_h2,
                                                                          a_h1 / a_h2)]
        for f in C.FIXTURES[:2]:
            s, a = med[(f[0], True, "service")], med[(f[0], True, "nginx")]
            L.append("| %s over HTTP/2 (requests/s) | %.0f | %.0f | %.2f | %.2f | %.2f |" % (
                f[0], s, a, s / a, cmed[(f[0], True, "service")], cmed[(f[0], True, "nginx")]))
        L += ["", "Threads over 2 % of a core in the last repetition (share of one core):", ""]
        for k in sorted(threads_busy):
            L.append("- %s %s, %s: %s" % (k[0], "HTTP/2" if k[1] else "HTTP/1.1", k[2],
                                          threads_busy[k] or "-"))
        L += ["", "Floor for the study: (%d / 6) × %d ms = %.2f s over six connections, "
              "⌈%d / 100⌉ × %d ms = %.2f s over 100 streams, before any byte moves." % (
                  total, DELAY_MS, total / 6 * DELAY_MS / 1000, total, DELAY_MS,
                  -(-total // 100) * DELAY_MS / 1000),
              "", "### Targets", "", "| target | measured | wanted | |", "|---|---|---|---|"]
        for what, measured, wanted, ok, _ in checks:
            L.append("| %s | %s | %s | %s |" % (what, measured, wanted, C.verdict(ok)))
        L.append("")
        for what, rows in profiles:
            L += ["Profile of the service under %s (perf record -g, 4 s, self time "
                  "by library, then by symbol):" % what, "", "```"] + rows + ["```", ""]
        L.append("Runs (seconds or requests/s, in order): " + "; ".join(
            "%s %s %s: %s" % (k[0], "h2" if k[1] else "h1", k[2],
                              ", ".join(("%.3f" if k[0] == "study" else "%.0f") % x for x in v))
            for k, v in sorted(raw.items())))
        L.append("")
        C.write_section(args.out, SECTION, L)
        print("\n".join(L))
        log("wrote %s (%.0f s)" % (args.out, time.monotonic() - started))
    finally:
        for d in reversed(daemons):
            try:
                d.stop()
            except Exception:  # noqa: BLE001 - keep stopping the others
                pass
        if args.keep:
            log("kept %s" % tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except C.BenchError as e:
        log("failed: %s" % e)
        sys.exit(1)
