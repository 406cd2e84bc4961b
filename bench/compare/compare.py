#!/usr/bin/python3
"""Side-by-side load comparison of dicomweb-relay and a plain nginx reverse proxy.

    wrk  ->  dicomweb-relay (plain HTTP/1.1)  --HTTPS, HTTP/2-->  store stand-in (nginx, TLS)
    wrk  ->  anchor nginx   (plain HTTP/1.1)  --HTTPS, HTTP/1.1 keep-alive-->  same stand-in

The store stand-in serves fixed DICOMweb replies under the store's path and refuses requests
without the bearer token; a location of the same nginx plays the token endpoint. The anchor does
the relay's job without its logic: a fixed Authorization header, upstream keep-alive and one JSON
access-log line per request, with as many workers as the relay has I/O threads.

Cells run service and anchor in turn (A B A B), each repetition over every fixture and connection
count; the medians of the repetitions go into RESULTS.md, with a PNG plot when gnuplot is there.
Everything listens on 127.0.0.1; every load run is bounded by wrk's -d and a process time-out.
"""

import argparse
import datetime
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

NGINX = "/usr/sbin/nginx"
OPENSSL = "/usr/bin/openssl"
WRK = "/usr/bin/wrk"
GNUPLOT = "/usr/bin/gnuplot"

PROJECT, LOCATION, DATASET, STORE = "bench-project", "us-central1", "bench-dataset", "bench-store"
BASE = "/v1/projects/%s/locations/%s/datasets/%s/dicomStores/%s/dicomWeb" % (
    PROJECT, LOCATION, DATASET, STORE)
TOKEN = "bench-access-token-0123456789abcdef"
BOUNDARY = "a3f9c1d2e4b5"
START_TIMEOUT = 30.0
STOP_TIMEOUT = 15.0

# name, path below /dicomWeb, file, Content-Type served, Accept sent, size
FIXTURES = [
    ("qido-5KB", "/studies?PatientName=DOE*&limit=20", "qido.json",
     "application/dicom+json", "application/dicom+json"),
    ("metadata-200KB", "/studies/1.2.3/series/1.2.3.4/metadata", "metadata.json",
     "application/dicom+json", "application/dicom+json"),
    ("frame-512KB", "/studies/1.2.3/series/1.2.3.4/instances/1.2.3.4.5/frames/1", "frame.bin",
     'multipart/related; type="application/octet-stream"; '
     "transfer-syntax=1.2.840.10008.1.2.1; boundary=" + BOUNDARY,
     "multipart/related; type=application/octet-stream; transfer-syntax=*"),
    ("instance-50MB", "/studies/1.2.3/series/1.2.3.4/instances/1.2.3.4.5", "instance.bin",
     'multipart/related; type="application/dicom"; boundary=' + BOUNDARY,
     'multipart/related; type="application/dicom"'),
]
CONNECTIONS = [1, 16, 64, 256]
# 256 retrieves of 50 MB held whole would need 12.8 GB: the largest fixture runs at fewer.
CONNECTIONS_50MB = [1, 4, 8, 16]


class BenchError(Exception):
    pass


def log(msg):
    print("[compare %s] %s" % (time.strftime("%H:%M:%S"), msg), file=sys.stderr, flush=True)


def run(args, timeout=120, **kw):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout,
                       **kw)
    if p.returncode != 0:
        raise BenchError("%s failed: %s" % (" ".join(args), p.stdout.decode(errors="replace")))
    return p.stdout.decode(errors="replace")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_port(port, proc, what):
    deadline = time.monotonic() + START_TIMEOUT
    while not port_open(port):
        if proc.poll() is not None:
            raise BenchError("%s exited with status %s" % (what, proc.returncode))
        if time.monotonic() > deadline:
            raise BenchError("%s: port %d not open after %.0f s" % (what, port, START_TIMEOUT))
        time.sleep(0.05)


# ---- machine and process figures ---------------------------------------------------------------

def cpu_split(n):
    """Cores for the load generator, the store stand-in and the system under test."""
    if n < 6:
        return None  # too few to separate: everything shares every core
    share = (n + 3) // 4
    cores = list(range(n))
    return cores[:share], cores[share:2 * share], cores[2 * share:]


def taskset(cores):
    if not cores:
        return []
    return ["taskset", "-c", ",".join(str(c) for c in cores)]


CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return total / CLK_TCK


def status_kb(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kb(pids):
    return sum(status_kb(p, "VmRSS") for p in pids)


def peak_kb(pids):
    return sum(status_kb(p, "VmHWM") for p in pids)


def reset_peak(pids):
    for pid in pids:
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")  # resets VmHWM to the current RSS
        except OSError:
            pass


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    out.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return out


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem = status_like("/proc/meminfo", "MemTotal")
    return {"nproc": os.cpu_count(), "cpu": model, "ram_gb": round(mem / 1024 / 1024, 1),
            "kernel": os.uname().release}


def status_like(path, key):
    with open(path) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


# ---- peers -----------------------------------------------------------------------------------

class Daemon:
    def __init__(self, name, args, log_path, cwd=None, stdout_path=None,
                 stop_signal=signal.SIGTERM, env=None):
        self.name = name
        self.stop_signal = stop_signal
        self.log = open(log_path, "ab")
        # O_APPEND, so that the file can be truncated between cells while the process writes.
        self.out = open(stdout_path, "ab") if stdout_path else self.log
        self.proc = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=self.log, start_new_session=True, env=env)
        self.pids = [self.proc.pid]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(self.stop_signal)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(STOP_TIMEOUT)
        self.log.close()
        if self.out is not self.log:
            self.out.close()
        return self.proc.returncode


def make_ca(d):
    os.makedirs(d, exist_ok=True)
    ca, ca_key = os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")
    cert, key = os.path.join(d, "server.pem"), os.path.join(d, "server.key")
    csr, ext = os.path.join(d, "server.csr"), os.path.join(d, "server.ext")
    run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
         "-days", "2", "-subj", "/CN=dicomweb-relay bench CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run([OPENSSL, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
         "-subj", "/CN=127.0.0.1"])
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run([OPENSSL, "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-days", "2", "-extfile", ext, "-out", cert])
    return ca, cert, key


def make_service_account(d, token_uri):
    os.makedirs(d, exist_ok=True)
    key_path = os.path.join(d, "sa.key")
    run([OPENSSL, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
         "-out", key_path])
    with open(key_path) as f:
        private_key = f.read()
    path = os.path.join(d, "service-account.json")
    with open(path, "w") as f:
        json.dump({"type": "service_account", "project_id": PROJECT,
                   "private_key_id": "0123456789abcdef0123456789abcdef01234567",
                   "private_key": private_key,
                   "client_email": "bench@%s.iam.gserviceaccount.com" % PROJECT,
                   "client_id": "100000000000000000001", "token_uri": token_uri}, f)
    os.chmod(path, 0o600)
    return path


def dicom_json_study(i):
    return {
        "00080020": {"vr": "DA", "Value": ["20240101"]},
        "00080050": {"vr": "SH", "Value": ["ACC%06d" % i]},
        "00080061": {"vr": "CS", "Value": ["CT"]},
        "00100010": {"vr": "PN", "Value": [{"Alphabetic": "DOE^JOHN%d" % i}]},
        "00100020": {"vr": "LO", "Value": ["PID%06d" % i]},
        "0020000D": {"vr": "UI", "Value": ["1.2.826.0.1.3680043.8.498.%d" % (10 ** 9 + i)]},
        "00201206": {"vr": "IS", "Value": [1]},
    }


def make_fixtures(d):
    os.makedirs(d, exist_ok=True)
    studies, i = [], 0
    while len(json.dumps(studies)) < 5 * 1024:
        studies.append(dicom_json_study(i))
        i += 1
    with open(os.path.join(d, "qido.json"), "w") as f:
        json.dump(studies, f)
    instances, i = [], 0
    while len(json.dumps(instances)) < 200 * 1024:
        item = dicom_json_study(i)
        item["00080018"] = {"vr": "UI", "Value": ["1.2.826.0.1.3680043.8.498.2.%d" % i]}
        item["00200013"] = {"vr": "IS", "Value": [i + 1]}
        item["00280010"] = {"vr": "US", "Value": [512]}
        item["00280011"] = {"vr": "US", "Value": [512]}
        item["7FE00010"] = {"vr": "OW", "BulkDataURI": "https://store.example/%d/frames/1" % i}
        instances.append(item)
        i += 1
    with open(os.path.join(d, "metadata.json"), "w") as f:
        json.dump(instances, f)
    for name, size, part_type in (("frame.bin", 512 * 1024, "application/octet-stream; "
                                   "transfer-syntax=1.2.840.10008.1.2.1"),
                                  ("instance.bin", 50 * 1024 * 1024, "application/dicom")):
        head = ("--%s\r\nContent-Type: %s\r\n\r\n" % (BOUNDARY, part_type)).encode()
        tail = ("\r\n--%s--\r\n" % BOUNDARY).encode()
        with open(os.path.join(d, name), "wb") as f:
            f.write(head)
            # Incompressible payload, as pixel data mostly is.
            left = size - len(head) - len(tail)
            while left > 0:
                chunk = os.urandom(min(left, 1 << 20))
                f.write(chunk)
                left -= len(chunk)
            f.write(tail)
    return {name: os.path.getsize(os.path.join(d, name))
            for name in ("qido.json", "metadata.json", "frame.bin", "instance.bin")}


COMMON_HTTP = """\
  client_body_temp_path {dir}/client_body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
"""

UPSTREAM_CONF = """\
worker_processes {workers};
worker_rlimit_nofile {nofile};
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
{user}
events {{ worker_connections 20000; }}
http {{
{common}
  log_format store '$pid $connection $connection_requests $server_protocol $status $msec';
  log_format token '$pid $connection $status';
  map $http_authorization $bearer_ok {{
    default 0;
    "Bearer {token}" 1;
  }}
  # Long-lived connections, as a cloud front keeps them: a closed connection would show up
  # as a TLS handshake in the relay's figures.
  keepalive_requests 10000000;
  keepalive_timeout 600s;
  gzip off;
  server {{
    listen 127.0.0.1:{port} ssl http2 backlog=4096;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    access_log {dir}/store.log store;
    location = /token {{
      access_log {dir}/token.log token;
      default_type application/json;
      return 200 '{{"access_token":"{token}","expires_in":3600,"token_type":"Bearer"}}';
    }}
{locations}
    location / {{ return 404 "no such store\\n"; }}
  }}
}}
"""

FIXTURE_LOCATION = """\
    location = {path} {{
      if ($bearer_ok = 0) {{ return 401 "missing or wrong bearer token\\n"; }}
      types {{ }}
      default_type '{ctype}';
      alias {file};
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
      '"bytes":$body_bytes_sent}}';
  access_log {dir}/access.log access;
  keepalive_requests 10000000;
  keepalive_timeout 600s;
  upstream store {{
    server 127.0.0.1:{upstream_port};
    keepalive 512;
    keepalive_requests 10000000;
    keepalive_timeout 600s;
  }}
  server {{
    listen 127.0.0.1:{port} reuseport backlog=4096;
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


def nginx_user(directory):
    if os.geteuid() != 0:
        return ""
    # Workers drop to nobody: they must reach their files below ours.
    d = directory
    while d not in ("/", ""):
        st = os.stat(d)
        os.chmod(d, st.st_mode | 0o111)
        d = os.path.dirname(d)
    return "user nobody nogroup;"


def start_nginx(name, directory, conf, cores, port):
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    d = Daemon(name, taskset(cores) + [NGINX, "-p", directory, "-c", path, "-g", "daemon off;"],
               os.path.join(directory, "nginx.out"), cwd=directory, stop_signal=signal.SIGQUIT)
    wait_port(port, d.proc, name)
    # taskset execs nginx in place, so the pid is the master's; the workers are its children.
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        workers = children_of(d.proc.pid)
        if workers or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    d.pids = [d.proc.pid] + workers
    return d


def start_relay(binary, directory, threads, upstream_port, ca, credentials, cores, wrap=(),
                google_lines=(), metrics_port=0, extra_lines=()):
    os.makedirs(os.path.join(directory, "config"), exist_ok=True)
    port = free_port()
    with open(os.path.join(directory, "config", "config.yaml"), "w") as f:
        f.write("\n".join([
            "server:", "  port: %d" % port, "  read_timeout_seconds: 60",
            "  write_timeout_seconds: 300", "  idle_timeout_seconds: 600",
            "  threads: %d" % threads, "  metrics_port: %d" % metrics_port,
            "log_level: info", "google:",
            "  project_id: %s" % PROJECT, "  location: %s" % LOCATION,
            "  dataset: %s" % DATASET, "  dicom_store: %s" % STORE,
            "  credentials_path: %s" % json.dumps(credentials),
            "  api_endpoint: %s" % json.dumps("https://127.0.0.1:%d" % upstream_port),
            "  ca_file: %s" % json.dumps(ca)] + ["  " + line for line in google_lines] + [
            "allowed_origins: []"] + list(extra_lines) + [""]))
    # Only the file configures it: no proxy, no overrides from the caller's environment.
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy")
           and not k.startswith(("SERVER", "GOOGLE", "AUTH"))
           and k not in ("LOG_LEVEL", "ALLOWED_ORIGINS")}
    d = Daemon("relay", taskset(cores) + list(wrap) + [binary], os.path.join(directory, "stderr.log"),
               cwd=directory, stdout_path=os.path.join(directory, "stdout.log"), env=env)
    wait_port(port, d.proc, "relay")
    d.port = port
    d.access_log = os.path.join(directory, "stdout.log")
    return d


# ---- load ------------------------------------------------------------------------------------

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def parse_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    return float(m.group(1)) * _UNITS[m.group(2)] if m else float("nan")


def wrk(url, connections, seconds, threads, accept, cores, headers=()):
    args = taskset(cores) + [WRK, "-t%d" % min(threads, connections), "-c%d" % connections,
                             "-d%ds" % seconds, "--latency", "--timeout", "60s",
                             "-H", "Accept: " + accept]
    for h in headers:
        args += ["-H", h]
    args.append(url)
    out = run(args, timeout=seconds + 90)
    r = {"raw": out}
    m = re.search(r"(\d+) requests in ([\d.]+)(\w+)", out)
    r["requests"] = int(m.group(1)) if m else 0
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    r["rps"] = float(m.group(1)) if m else 0.0
    for pct in ("50", "99"):
        m = re.search(r"^\s+%s%%\s+(\S+)" % pct, out, re.M)
        r["p" + pct] = parse_ms(m.group(1)) if m else float("nan")
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    r["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    r["errors"] = sum(int(x) for x in m.groups()) if m else 0
    return r


def truncate(path):
    try:
        os.truncate(path, 0)
    except OSError:
        pass


def upstream_connections(store_log):
    """Distinct upstream connections in the store's log, and how many of them are new."""
    seen, new = set(), 0
    try:
        with open(store_log) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 3:
                    continue
                seen.add((parts[0], parts[1]))
                if parts[2] == "1":
                    new += 1
    except OSError:
        pass
    return len(seen), new


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


class Target:
    def __init__(self, name, daemon, port, access_log):
        self.name, self.daemon, self.port, self.access_log = name, daemon, port, access_log

    @property
    def pids(self):
        return self.daemon.pids


def measure(target, fixture, connections, seconds, load_threads, load_cores, store_log,
            count_upstream, headers=()):
    name, path, _, _, accept = fixture
    url = "http://127.0.0.1:%d/dicomWeb%s" % (target.port, path)
    truncate(target.access_log)
    if count_upstream:
        truncate(store_log)
    pids = target.pids
    base_rss = rss_kb(pids)
    reset_peak(pids)
    cpu0 = cpu_seconds(pids)
    r = wrk(url, connections, seconds, load_threads, accept, load_cores, headers)
    cpu1 = cpu_seconds(pids)
    r["cpu_per_1k"] = (cpu1 - cpu0) / r["requests"] * 1000 if r["requests"] else float("nan")
    r["peak_mb"] = peak_kb(pids) / 1024
    r["base_mb"] = base_rss / 1024
    if count_upstream:
        r["upstream_conns"], r["upstream_new"] = upstream_connections(store_log)
        # Kept for a look with --keep: which connections served the cell, and from when.
        shutil.copyfile(store_log, "%s.%s.%s.%d" % (store_log, target.name, name, connections))
    del r["raw"]
    if r["non2xx"] or r["errors"]:
        log("  %s %s c=%d: %d non-2xx, %d socket errors" % (target.name, name, connections,
                                                           r["non2xx"], r["errors"]))
    return r


def idle_connections(target, count):
    """RSS added by `count` kept-alive connections that have each served one request."""
    pids = target.pids
    time.sleep(0.5)
    before = rss_kb(pids)
    socks = []
    request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    deadline = time.monotonic() + 120
    try:
        for _ in range(count):
            if time.monotonic() > deadline:
                raise BenchError("idle connections: not all open after 120 s")
            s = socket.create_connection(("127.0.0.1", target.port), timeout=10)
            s.sendall(request)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    raise BenchError("idle connections: closed before a reply")
                data += chunk
            socks.append(s)
        time.sleep(1.0)
        after = rss_kb(pids)
    finally:
        for s in socks:
            s.close()
    time.sleep(0.5)
    return {"before_mb": before / 1024, "after_mb": after / 1024,
            "per_conn_kb": (after - before) / count}


# ---- report ----------------------------------------------------------------------------------

def median(values):
    values = [v for v in values if v == v]
    return statistics.median(values) if values else float("nan")


def fmt(v, digits=1):
    if v != v:
        return "-"
    if abs(v) >= 100:
        return "%.0f" % v
    return ("%%.%df" % digits) % v


def git_commit(repo):
    try:
        rev = run(["git", "-C", repo, "rev-parse", "--short", "HEAD"]).strip()
        dirty = run(["git", "-C", repo, "status", "--porcelain", "--untracked-files=no"]).strip()
        return rev + (" (with uncommitted changes)" if dirty else "")
    except (BenchError, OSError):
        return "unknown"


def plot(results, fixtures, png, tmp):
    if not os.path.exists(GNUPLOT):
        log("gnuplot not found (Debian package gnuplot-nox): no plot")
        return False
    script = ["set terminal pngcairo size 1200,900 noenhanced" if _has_cairo()
              else "set terminal png size 1200,900",
              "set output '%s'" % png, "set multiplot layout 2,2 title 'requests/s vs connections'",
              "set logscale x 2", "set key top left", "set grid", "set xlabel 'connections'",
              "set ylabel 'requests/s'"]
    for name, conns in fixtures:
        data = os.path.join(tmp, "plot-%s.dat" % name)
        with open(data, "w") as f:
            for c in conns:
                cell = results[(name, c)]
                f.write("%d %f %f\n" % (c, cell["service"]["rps"], cell["anchor"]["rps"]))
        script += ["set title '%s'" % name, "set xrange [%f:%f]" % (conns[0] / 1.5, conns[-1] * 1.5),
                   "set yrange [0:*]",
                   "plot '%s' using 1:2 with linespoints lw 2 title 'dicomweb-relay', "
                   "'%s' using 1:3 with linespoints lw 2 title 'nginx anchor'" % (data, data)]
    script.append("unset multiplot")
    try:
        p = subprocess.run([GNUPLOT], input="\n".join(script).encode(), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        if p.returncode != 0:
            log("gnuplot failed: " + p.stdout.decode(errors="replace"))
            return False
    except (OSError, subprocess.TimeoutExpired) as e:
        log("gnuplot failed: %s" % e)
        return False
    return True


def _has_cairo():
    try:
        p = subprocess.run([GNUPLOT, "-e", "set terminal"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=10)
        return b"pngcairo" in p.stdout
    except (OSError, subprocess.TimeoutExpired):
        return False


def verdict(ok):
    return "met" if ok else "**not met**"


def write_report(path, ctx):
    res, fixtures = ctx["results"], ctx["fixtures"]
    m = ctx["machine"]
    lines = [
        "# Benchmark results: dicomweb-relay against a plain nginx reverse proxy",
        "",
        "Made by `bash bench/compare/run.sh%s`." % (" --quick" if ctx["quick"] else ""),
        "",
        "- Machine: %d cores (%s), %.1f GB RAM, Linux %s" % (m["nproc"], m["cpu"], m["ram_gb"],
                                                            m["kernel"]),
        "- Commit: %s" % ctx["commit"],
        "- Date: %s" % ctx["date"],
        "- Mode: %s: %d repetition(s) of %d s per cell (the 50 MB fixture %d s), medians shown; "
        "cells run service and anchor in turn" % ("quick" if ctx["quick"] else "full",
                                                  ctx["reps"], ctx["seconds"], ctx["seconds_50mb"]),
        "- Cores: %s" % ctx["cores_text"],
        "- Service: %d I/O threads; anchor: nginx with %d workers, upstream keep-alive over TLS "
        "(HTTP/1.1), fixed Authorization header, one JSON access-log line per request" % (
            ctx["threads"], ctx["threads"]),
        "- Store stand-in: nginx, TLS with a test CA, HTTP/2, static fixtures, 401 without the "
        "bearer token; its token location answers the service-account grant",
        "- Load: wrk, HTTP/1.1 keep-alive, one request in flight per connection; CPU is user+system "
        "time of the proxy's processes (all nginx workers for the anchor); peak RSS is VmHWM after "
        "a reset before each cell (summed over nginx's processes)",
        "",
        "| fixture | conns | service req/s | anchor req/s | ratio | service p50 ms | anchor p50 ms "
        "| service p99 ms | anchor p99 ms | service CPU s/1k | anchor CPU s/1k | service peak MB "
        "| anchor peak MB |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for name, conns in fixtures:
        for c in conns:
            s, a = res[(name, c)]["service"], res[(name, c)]["anchor"]
            ratio = s["rps"] / a["rps"] if a["rps"] else float("nan")
            lines.append("| %s | %d | %s | %s | %.2f | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                name, c, fmt(s["rps"]), fmt(a["rps"]), ratio, fmt(s["p50"], 2), fmt(a["p50"], 2),
                fmt(s["p99"], 2), fmt(a["p99"], 2), fmt(s["cpu_per_1k"], 3),
                fmt(a["cpu_per_1k"], 3), fmt(s["peak_mb"]), fmt(a["peak_mb"])))
    lines += ["", "![requests/s against connections](results.png)" if ctx["plotted"] else
              "(no plot: gnuplot is not installed)", ""]

    idle = ctx["idle"]
    lines += ["## Other figures", "",
              "| figure | service | anchor |", "|---|---:|---:|",
              "| RSS per idle keep-alive connection, %d connections (KB) | %.2f | %.2f |" % (
                  ctx["idle_count"], idle["service"]["per_conn_kb"],
                  idle["anchor"]["per_conn_kb"]),
              "| peak RSS above baseline, 8 concurrent 50 MB retrieves (MB) | %s | %s |" % (
                  fmt(ctx["big8"]["service"]), fmt(ctx["big8"]["anchor"])),
              "| TLS connections to the store in use during the 256-connection runs "
              "(opened during them) | %s | %s |" % (ctx["upstream"]["service"],
                                                    ctx["upstream"]["anchor"]),
              "| token requests during the whole run | %d | - |" % ctx["tokens"],
              ""]
    lines += ["Requests/s against I/O threads (service) and workers (anchor), %s, %d connections:"
              % (FIXTURES[0][0], ctx["sweep_conns"]), "",
              "| threads | service req/s | anchor req/s | ratio |", "|---:|---:|---:|---:|"]
    for t, s, a in ctx["sweep"]:
        lines.append("| %d | %s | %s | %.2f |" % (t, fmt(s), fmt(a), s / a if a else float("nan")))

    lines += ["", "## Targets", ""]
    lines += ctx["targets"]
    lines.append("")
    kept = kept_sections(path)
    with open(path, "w") as f:
        f.write("\n".join(lines) + kept)


def kept_sections(path):
    """The sections other harnesses write into the same file (bench/streaming), kept as they are."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return ""
    i = text.find("\n## Streamed bodies\n")
    return "\n" + text[i + 1:] if i >= 0 else ""


def write_section(path, heading, lines):
    """Writes one harness's section of RESULTS.md: from `heading` to the next "## " heading (or
    the end), in place; appended when there is none yet. The other sections stay as they are."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        text = ""
    body = "\n".join(lines).rstrip("\n") + "\n"
    i = text.find("\n" + heading + "\n")
    if i < 0:
        text = text.rstrip("\n") + "\n\n" + body if text else body
    else:
        j = text.find("\n## ", i + 1 + len(heading))
        text = text[:i + 1] + body + ("\n" + text[j + 1:] if j >= 0 else "")
    with open(path, "w") as f:
        f.write(text)


METRICS_MARK = "## Cost of the metrics"


def metrics_cost(args, binary, tmp, up_port, ca, credentials, sut_cores, threads, load_threads,
                 load_cores, reps, seconds, daemons):
    """The service with metrics off and on, cell by cell in turn, on the 5 KB search; writes
    its section into the results file, keeping the rest."""
    fixture = [f for f in FIXTURES if f[0] == "qido-5KB"][0]
    metrics_port = free_port()
    off = start_relay(binary, os.path.join(tmp, "relay-off"), threads, up_port, ca, credentials,
                      sut_cores)
    daemons.append(off)
    on = start_relay(binary, os.path.join(tmp, "relay-on"), threads, up_port, ca, credentials,
                     sut_cores, metrics_port=metrics_port)
    daemons.append(on)
    targets = [Target("off", off, off.port, off.access_log),
               Target("on", on, on.port, on.access_log)]
    for t in targets:
        wrk("http://127.0.0.1:%d/dicomWeb%s" % (t.port, fixture[1]), 16, 1, load_threads,
            fixture[4], load_cores)
    raw = {}
    for rep in range(reps):
        for c in CONNECTIONS:
            for t in targets:
                r = measure(t, fixture, c, seconds, load_threads, load_cores, None, False)
                raw.setdefault((c, t.name), []).append(r)
                log("rep %d metrics %-3s c=%-3d %9.0f req/s p50 %7.2f p99 %7.2f ms cpu/1k %.3f s"
                    % (rep + 1, t.name, c, r["rps"], r["p50"], r["p99"], r["cpu_per_1k"]))
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port, timeout=10) as page:
        scraped = page.read().decode()
    counted = sum(float(line.rsplit(" ", 1)[1]) for line in scraped.splitlines()
                  if line.startswith("dicomweb_relay_http_requests_total{"))
    m = machine()
    lines = [METRICS_MARK, "",
             "Made by `bash bench/compare/run.sh --metrics-cost%s`: the service twice, "
             "`server.metrics_port` absent (nothing counted) and set, the same %d I/O threads, "
             "the same store stand-in, the %s fixture, cells in turn; %d repetition(s) of %d s, "
             "medians. %d cores (%s), commit %s, %s. The instance with metrics counted %.0f "
             "requests." % (" --quick" if args.quick else "", threads, fixture[0], reps, seconds,
                            m["nproc"], m["cpu"], git_commit(args.repo),
                            datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
                            counted),
             "",
             "| connections | off req/s | on req/s | on/off | off p99 ms | on p99 ms | "
             "off CPU s/1k | on CPU s/1k |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for c in CONNECTIONS:
        fig = {name: {k: median([r[k] for r in raw[(c, name)]]) for k in ("rps", "p99", "cpu_per_1k")}
               for name in ("off", "on")}
        lines.append("| %d | %s | %s | %.3f | %s | %s | %.3f | %.3f |" % (
            c, fmt(fig["off"]["rps"]), fmt(fig["on"]["rps"]),
            fig["on"]["rps"] / fig["off"]["rps"] if fig["off"]["rps"] else float("nan"),
            fmt(fig["off"]["p99"], 2), fmt(fig["on"]["p99"], 2), fig["off"]["cpu_per_1k"],
            fig["on"]["cpu_per_1k"]))
    lines.append("")
    write_section(args.out, METRICS_MARK, lines)
    log("wrote %s" % args.out)
    print("\n".join(lines))
    return 0


def check_targets(ctx):
    res, out = ctx["results"], []
    for name, ratio_min, strict in (("qido-5KB", 1.0, True), ("metadata-200KB", 1.0, True),
                                    ("frame-512KB", 0.9, False), ("instance-50MB", 0.9, False)):
        conns = [c for n, cs in ctx["fixtures"] if n == name for c in cs]
        if name != "instance-50MB":
            conns = [c for c in conns if c >= 16]
        for c in conns:
            s, a = res[(name, c)]["service"], res[(name, c)]["anchor"]
            ratio = s["rps"] / a["rps"] if a["rps"] else 0
            ok = ratio >= ratio_min
            text = "req/s %.2f x anchor (target >= %.1f)" % (ratio, ratio_min)
            if strict:
                ok = ok and s["p99"] <= a["p99"] and s["cpu_per_1k"] <= a["cpu_per_1k"]
                text += ", p99 %s vs %s ms, CPU/1k %s vs %s s" % (
                    fmt(s["p99"], 2), fmt(a["p99"], 2), fmt(s["cpu_per_1k"], 3),
                    fmt(a["cpu_per_1k"], 3))
            out.append("- %s, %d connections: %s — %s" % (name, c, text, verdict(ok)))
    per = ctx["idle"]["service"]["per_conn_kb"]
    out.append("- idle connections: %.2f KB each (target <= 4) — %s" % (per, verdict(per <= 4)))
    big = ctx["big8"]["service"]
    out.append("- 8 x 50 MB: %.0f MB above baseline (target <= %.0f) — %s" % (
        big, 1.2 * 8 * 50, verdict(big <= 1.2 * 8 * 50)))
    conns = ctx["upstream_service_max"]
    out.append("- upstream TLS connections in a 256-connection run: %d (target <= %d I/O threads) — %s"
               % (conns, ctx["threads"], verdict(conns <= ctx["threads"])))
    out.append("- token requests: %d over a run of %.0f s with a 3600 s token — %s" % (
        ctx["tokens"], ctx["elapsed"], verdict(ctx["tokens"] == 1)))
    return out


# ---- main ------------------------------------------------------------------------------------

def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--repo", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--out", required=True, help="RESULTS.md to write; the plot goes beside it")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    ap.add_argument("--only", default="", help="comma-separated fixture names (for profiling)")
    ap.add_argument("--wrap", default="", help="command line the relay runs under (a profiler)")
    ap.add_argument("--profile", default="",
                    help="perf record the relay under load into PREFIX.<fixture>.data, then stop")
    ap.add_argument("--profile-connections", type=int, default=64)
    ap.add_argument("--cells-only", action="store_true",
                    help="only the load cells: no idle-connection test, no threads sweep")
    ap.add_argument("--no-sweep", action="store_true", help="skip the I/O threads sweep")
    ap.add_argument("--metrics-cost", action="store_true",
                    help="only the 5 KB search with metrics off and on, side by side")
    args = ap.parse_args(argv[1:])
    args.binary = os.path.abspath(args.binary)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    idle_count = 10000 if hard >= 12000 else max(100, hard - 2000)

    quick = args.quick
    reps = 1 if quick else 3
    seconds = 3 if quick else 10
    seconds_50mb = 3 if quick else 6
    n = os.cpu_count() or 1
    split = cpu_split(n)
    load_cores, up_cores, sut_cores = split if split else ([], [], [])
    threads = len(sut_cores) if split else n
    load_threads = max(1, len(load_cores) if split else n)
    up_workers = max(1, len(up_cores) if split else n)
    cores_text = ("load generator on cores %s, store stand-in on %s, proxy under test on %s" % (
        _span(load_cores), _span(up_cores), _span(sut_cores)) if split
        else "all processes share all %d cores" % n)

    fixtures = [(f[0], CONNECTIONS_50MB if f[0] == "instance-50MB" else CONNECTIONS)
                for f in FIXTURES]
    if args.only:
        wanted = set(args.only.split(","))
        fixtures = [f for f in fixtures if f[0] in wanted]
    by_name = {f[0]: f for f in FIXTURES}

    tmp = tempfile.mkdtemp(prefix="relay-compare-")
    daemons = []
    started = time.monotonic()
    try:
        log("working in %s" % tmp)
        ca, cert, key = make_ca(os.path.join(tmp, "ca"))
        sizes = make_fixtures(os.path.join(tmp, "fixtures"))
        log("fixtures: %s" % sizes)
        up_port = free_port()
        credentials = make_service_account(os.path.join(tmp, "account"),
                                           "https://127.0.0.1:%d/token" % up_port)
        up_dir = os.path.join(tmp, "store")
        os.makedirs(up_dir, exist_ok=True)
        user = nginx_user(up_dir)
        locations = "".join(FIXTURE_LOCATION.format(
            path=BASE + f[1].split("?")[0], ctype=f[3],
            file=os.path.join(tmp, "fixtures", f[2])) for f in FIXTURES)
        upstream = start_nginx("store", up_dir, UPSTREAM_CONF.format(
            workers=up_workers, nofile=hard, dir=up_dir, user=user, common=COMMON_HTTP.format(dir=up_dir),
            token=TOKEN, port=up_port, cert=cert, key=key, locations=locations), up_cores,
            up_port)
        daemons.append(upstream)
        store_log = os.path.join(up_dir, "store.log")
        token_log = os.path.join(up_dir, "token.log")

        def start_pair(t):
            relay = start_relay(args.binary, os.path.join(tmp, "relay-%d" % t), t, up_port, ca,
                                credentials, sut_cores, args.wrap.split())
            a_dir = os.path.join(tmp, "anchor-%d" % t)
            os.makedirs(a_dir, exist_ok=True)
            a_port = free_port()
            anchor = start_nginx("anchor", a_dir, ANCHOR_CONF.format(
                workers=t, nofile=hard, dir=a_dir, user=nginx_user(a_dir), common=COMMON_HTTP.format(dir=a_dir),
                upstream_port=up_port, port=a_port, base=BASE, token=TOKEN, ca=ca), sut_cores,
                a_port)
            return (Target("service", relay, relay.port, relay.access_log),
                    Target("anchor", anchor, a_port, os.path.join(a_dir, "access.log")),
                    [relay, anchor])

        service, anchor, pair = start_pair(threads)
        daemons += pair
        targets = [service, anchor]

        # Every reply must be the fixture itself before any figure counts.
        for t in targets:
            for f in FIXTURES:
                check_reply(t.port, f, sizes[f[2]])

        if args.metrics_cost:
            return metrics_cost(args, args.binary, tmp, up_port, ca, credentials, sut_cores,
                                threads, load_threads, load_cores, reps, seconds, daemons)

        if args.profile:
            return profile(args, service, [by_name[n] for n, _ in fixtures], load_threads,
                           load_cores)

        idle = {}
        for t in targets if not args.cells_only else []:
            log("idle connections: %s, %d" % (t.name, idle_count))
            idle[t.name] = idle_connections(t, idle_count)
            log("  %.2f KB each" % idle[t.name]["per_conn_kb"])

        for t in targets:
            for name, _ in fixtures:
                wrk("http://127.0.0.1:%d/dicomWeb%s" % (t.port, by_name[name][1]), 16
                    if name != "instance-50MB" else 4, 1, load_threads, by_name[name][4],
                    load_cores)

        raw = {}
        for rep in range(reps):
            for name, conns in fixtures:
                for c in conns:
                    secs = seconds_50mb if name == "instance-50MB" else seconds
                    for t in targets:
                        r = measure(t, by_name[name], c, secs, load_threads, load_cores,
                                    store_log, c == 256)
                        raw.setdefault((name, c, t.name), []).append(r)
                        log("rep %d %-15s c=%-3d %-7s %9.0f req/s p50 %7.2f p99 %7.2f ms "
                            "cpu/1k %.3f s peak %.0f MB%s" % (
                                rep + 1, name, c, t.name, r["rps"], r["p50"], r["p99"],
                                r["cpu_per_1k"], r["peak_mb"],
                                " upstream conns %d (new %d)" % (r["upstream_conns"],
                                                                 r["upstream_new"])
                                if c == 256 else ""))
        results = {}
        for name, conns in fixtures:
            for c in conns:
                results[(name, c)] = {}
                for t in targets:
                    runs = raw[(name, c, t.name)]
                    results[(name, c)][t.name] = {
                        k: median([r[k] for r in runs])
                        for k in ("rps", "p50", "p99", "cpu_per_1k", "peak_mb", "base_mb")}
        big8 = {}
        for t in targets:
            runs = raw.get(("instance-50MB", 8, t.name), [])
            big8[t.name] = max((r["peak_mb"] - r["base_mb"] for r in runs), default=float("nan"))
        upstream_text, upstream_service_max = {}, 0
        for t in targets:
            runs = [r for (name, c, tn), rs in raw.items() if c == 256 and tn == t.name
                    for r in rs]
            used = max((r["upstream_conns"] for r in runs), default=0)
            new = max((r["upstream_new"] for r in runs), default=0)
            upstream_text[t.name] = "%d (%d)" % (used, new)
            if t.name == "service":
                upstream_service_max = used

        # One token lifetime covers the whole run: counted before the sweep starts instances of
        # its own, each of which makes its own first grant.
        tokens = count_lines(token_log)
        elapsed = time.monotonic() - started

        # Threads sweep: fresh pairs with 1, 2 and all threads.
        sweep_conns = 64
        sweep = []
        sweep_threads = [] if args.no_sweep or args.cells_only else sorted({1, 2, threads})
        fixture = by_name["qido-5KB"]
        for t_count in sweep_threads:
            if t_count == threads:
                pair_targets, extra = targets, []
            else:
                s2, a2, extra = start_pair(t_count)
                daemons += extra
                pair_targets = [s2, a2]
                for t in pair_targets:
                    wrk("http://127.0.0.1:%d/dicomWeb%s" % (t.port, fixture[1]), 16, 1,
                        load_threads, fixture[4], load_cores)
            figures = {"service": [], "anchor": []}
            for _ in range(reps):
                for t in pair_targets:
                    r = measure(t, fixture, sweep_conns, seconds, load_threads, load_cores,
                                store_log, False)
                    figures[t.name].append(r["rps"])
            sweep.append((t_count, median(figures["service"]), median(figures["anchor"])))
            log("threads %d: service %.0f req/s, anchor %.0f req/s" % sweep[-1])
            for d in extra:
                d.stop()
                daemons.remove(d)

        ctx = {
            "results": results, "fixtures": fixtures, "machine": machine(),
            "commit": git_commit(args.repo), "quick": quick,
            "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
            "reps": reps, "seconds": seconds, "seconds_50mb": seconds_50mb,
            "cores_text": cores_text, "threads": threads, "idle": idle, "idle_count": idle_count,
            "big8": big8, "upstream": upstream_text, "upstream_service_max": upstream_service_max,
            "tokens": tokens, "sweep": sweep, "sweep_conns": sweep_conns,
            "elapsed": elapsed,
        }
        png = os.path.join(os.path.dirname(os.path.abspath(args.out)), "results.png")
        ctx["plotted"] = plot(results, fixtures, png, tmp)
        if args.cells_only:
            for t in targets:
                idle[t.name] = {"per_conn_kb": float("nan")}
        ctx["targets"] = check_targets(ctx) if not (args.only or args.cells_only) else []
        write_report(args.out, ctx)
        log("wrote %s (%.0f s)" % (args.out, elapsed))
        with open(os.path.join(tmp, "raw.json"), "w") as f:
            json.dump({"%s|%d|%s" % k: v for k, v in raw.items()}, f)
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


def profile(args, service, fixtures, load_threads, load_cores):
    """Samples the relay's stacks (DWARF unwinding) while wrk loads one fixture at a time."""
    for f in fixtures:
        url = "http://127.0.0.1:%d/dicomWeb%s" % (service.port, f[1])
        wrk(url, 16, 1, load_threads, f[4], load_cores)
        out = "%s.%s.data" % (args.profile, f[0])
        rec = subprocess.Popen(["perf", "record", "-q", "-F", "499", "--call-graph", "dwarf,16384",
                                "-p", str(service.daemon.proc.pid), "-o", out, "--", "sleep", "5"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = wrk(url, args.profile_connections, 6, load_threads, f[4], load_cores)
        rec.wait(60)
        log("profiled %s: %.0f req/s -> %s" % (f[0], r["rps"], out))
    return 0


def _span(cores):
    return "%d-%d" % (cores[0], cores[-1]) if len(cores) > 1 else str(cores[0])


def check_reply(port, fixture, size):
    name, path, _, ctype, accept = fixture
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(("GET /dicomWeb%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: %s\r\n"
                   "Connection: close\r\n\r\n" % (path, accept)).encode())
        data = bytearray()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0]
    if b" 200 " not in status + b" " or len(body) != size:
        raise BenchError("%s on port %d: %r, %d body bytes (want %d)" % (
            name, port, status, len(body), size))
    if ("content-type: " + ctype).lower().encode() not in head.lower():
        raise BenchError("%s on port %d: Content-Type not passed through: %r" % (name, port, head))


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except BenchError as e:
        log("failed: %s" % e)
        sys.exit(1)
