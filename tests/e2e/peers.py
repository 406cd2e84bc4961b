#!/usr/bin/python3
"""The relay's peers for the end-to-end tests, all on loopback in one temporary directory.

    Orthanc (DICOMweb plugin)  <-  decoding hop  <-  nginx (TLS, HTTP/2, bearer check)  <-  relay
                                                     token-service stand-in (TLS)       <-  relay

Orthanc plays the DICOM store. It does not percent-decode query arguments, so a small hop in front
of it decodes the query the relay sends. nginx plays the Healthcare API front: it serves the
store's DICOMweb base path over TLS and HTTP/2 and refuses every request that does not carry the
bearer token the stand-in token service hands out. The stand-in checks the relay's signed
JWT-bearer grant against the public key of a freshly made service-account key.

Used as a library by test_dicomweb.py, and by the browser test through

    /usr/bin/python3 tests/e2e/peers.py serve --relay BINARY --allowed-origin URL ...

which prints one JSON line with the ports, runs until SIGTERM, SIGINT or the end of its standard
input, and then prints one JSON line with the final counts. With --viewer-tls the relay serves
TLS (and HTTP/2) to the viewer with a certificate from a CA of its own, which the first line names.
"""

import argparse
import base64
import ctypes
import http.client
import http.server
import json
import os
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import dicom_gen  # noqa: E402

ORTHANC = "/usr/sbin/Orthanc"
DICOMWEB_PLUGIN = "/usr/share/orthanc/plugins/libOrthancDicomWeb.so"
NGINX = "/usr/sbin/nginx"
ORTHANC_ROOT = "/dicom-web/"
OPENSSL = "/usr/bin/openssl"

PROJECT, LOCATION, DATASET, DICOM_STORE = "e2e-project", "us-central1", "e2e-dataset", "e2e-store"
STORE_BASE_PATH = "/v1/projects/%s/locations/%s/datasets/%s/dicomStores/%s/dicomWeb" % (
    PROJECT, LOCATION, DATASET, DICOM_STORE)
CLOUD_PLATFORM_SCOPE = "https://www.googleapis.com/auth/cloud-platform"
JWT_BEARER_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer"

# The Link lines nginx adds to every store reply (a store reply may carry none of its own).
LINK_HEADERS = ['<urn:relay-e2e:first>; rel="first"', '<urn:relay-e2e:second>; rel="second"']

START_TIMEOUT = 60.0
STOP_TIMEOUT = 15.0

_HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te",
               "trailer", "upgrade", "content-length"}


class PeerError(Exception):
    pass


def _die_with_parent():
    # A peer must not outlive a test run that was killed: ask the kernel for SIGTERM when the
    # parent goes away (PR_SET_PDEATHSIG).
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)
    except OSError:
        pass


def listening_ports(pid):
    """The TCP ports the process `pid` listens on, from /proc (for a peer told to take port 0
    that does not say which port it got)."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    except OSError:
        return set()
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            # local_address is ADDRESS:PORT in hex; state 0A is LISTEN.
            if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def listening_socket():
    """A socket listening on 127.0.0.1 at a port of the kernel's choosing."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", 0))
        s.listen(socket.SOMAXCONN)
    except OSError:
        s.close()
        raise
    return s


def _tail(path, limit=4000):
    try:
        with open(path, "rb") as f:
            data = f.read()
        return data[-limit:].decode("utf-8", "replace")
    except OSError:
        return "(no log)"


def wait_until(predicate, timeout, what, proc=None, log=None):
    """Polls predicate until it is true; fails after timeout or when proc has exited."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return
        if proc is not None and proc.poll() is not None:
            raise PeerError("%s: process exited with %s\n%s" % (what, proc.returncode,
                                                                _tail(log) if log else ""))
        if time.monotonic() >= deadline:
            raise PeerError("%s: not ready after %.0f s\n%s" % (what, timeout,
                                                                _tail(log) if log else ""))
        time.sleep(0.05)


def _non_empty(path):
    try:
        return os.path.getsize(path) > 0
    except OSError:
        return False


def _run(args, **kw):
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, **kw)
    if proc.returncode != 0:
        raise PeerError("%s failed: %s" % (" ".join(args), proc.stdout.decode(errors="replace")))
    return proc.stdout


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Process:
    """A child process in its own session, its output in one log file."""

    def __init__(self, name, args, log_path, cwd=None, env=None, pass_fds=()):
        self.name = name
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=subprocess.STDOUT,
                                     start_new_session=True, preexec_fn=_die_with_parent,
                                     pass_fds=pass_fds)

    @property
    def pid(self):
        return self.proc.pid

    def stop(self, sig=signal.SIGTERM):
        """Signals the process, waits a bounded time (then kills it) and returns its exit status."""
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(sig)
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(STOP_TIMEOUT)
        self._log.close()
        return self.proc.returncode


class TestCA:
    """A throw-away CA and a server certificate for 127.0.0.1 and localhost."""

    def __init__(self, directory, name="dicomweb-relay e2e test CA"):
        os.makedirs(directory, exist_ok=True)
        self.ca_pem = os.path.join(directory, "ca.pem")
        self.ca_key = os.path.join(directory, "ca.key")
        self.cert_pem = os.path.join(directory, "server.pem")
        self.cert_key = os.path.join(directory, "server.key")
        csr = os.path.join(directory, "server.csr")
        ext = os.path.join(directory, "server.ext")
        _run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.ca_key,
              "-out", self.ca_pem, "-days", "2", "-subj", "/CN=" + name,
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        _run([OPENSSL, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.cert_key,
              "-out", csr, "-subj", "/CN=127.0.0.1"])
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        _run([OPENSSL, "x509", "-req", "-in", csr, "-CA", self.ca_pem, "-CAkey", self.ca_key,
              "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", self.cert_pem])

    def client_context(self):
        ctx = ssl.create_default_context(cafile=self.ca_pem)
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_pem, self.cert_key)
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx


class ServiceAccount:
    """A service-account key file with a fresh RSA key."""

    def __init__(self, directory, token_uri):
        os.makedirs(directory, exist_ok=True)
        self.key_path = os.path.join(directory, "sa.key")
        self.public_key_path = os.path.join(directory, "sa.pub")
        self.path = os.path.join(directory, "service-account.json")
        _run([OPENSSL, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
              "-out", self.key_path])
        _run([OPENSSL, "pkey", "-in", self.key_path, "-pubout", "-out", self.public_key_path])
        with open(self.key_path) as f:
            private_key = f.read()
        self.client_email = "relay-e2e@%s.iam.gserviceaccount.com" % PROJECT
        self.private_key_id = secrets.token_hex(20)
        self.token_uri = token_uri
        document = {
            "type": "service_account",
            "project_id": PROJECT,
            "private_key_id": self.private_key_id,
            "private_key": private_key,
            "client_email": self.client_email,
            "client_id": "100000000000000000001",
            "auth_uri": "https://127.0.0.1:1/o/oauth2/auth",
            "token_uri": token_uri,
            "universe_domain": "googleapis.com",
        }
        with open(self.path, "w") as f:
            json.dump(document, f, indent=2)
        os.chmod(self.path, 0o600)


class _QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A peer that drops a connection is not a failure of the server.
        pass


class _QuietHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass


class TokenStandIn:
    """HTTPS stand-in for Google's token endpoint: checks the JWT-bearer grant, issues one token."""

    def __init__(self, ca, directory):
        self.directory = directory
        self.token = secrets.token_urlsafe(32)
        self.lock = threading.Lock()
        self.requests = []  # one dict per POST: {"ok": bool, "reason": text, "claims": ...}
        self.account = None  # set by Peers once the service-account file exists
        self._tls = ca.server_context()
        stand_in = self

        class Handler(_QuietHandler):
            def setup(self):
                # The TLS handshake runs here, on the connection's own thread.
                self.request = stand_in._tls.wrap_socket(self.request, server_side=True)
                super().setup()

            def finish(self):
                try:
                    super().finish()
                finally:
                    # The server closes the plain socket, which the TLS socket has taken over.
                    self.request.close()

            def do_GET(self):
                if self.path != "/stats":
                    return self._reply(404, {"error": "not_found"})
                self._reply(200, stand_in.stats())

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                if self.path != "/token":
                    return self._reply(404, {"error": "not_found"})
                reason = stand_in.check(self.headers.get("Content-Type", ""), body)
                with stand_in.lock:
                    stand_in.requests.append({"ok": reason is None, "reason": reason})
                if reason is not None:
                    return self._reply(400, {"error": "invalid_grant", "error_description": reason})
                self._reply(200, {"access_token": stand_in.token, "expires_in": 3600,
                                  "token_type": "Bearer"})

            def _reply(self, status, document):
                data = json.dumps(document).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = _QuietServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = "https://127.0.0.1:%d/token" % self.port
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def stats(self):
        with self.lock:
            return {"requests": len(self.requests),
                    "accepted": sum(1 for r in self.requests if r["ok"]),
                    "rejections": [r["reason"] for r in self.requests if not r["ok"]]}

    def check(self, content_type, body):
        """Returns None for a well-formed, correctly signed grant, else the reason for refusing."""
        if content_type.split(";")[0].strip().lower() != "application/x-www-form-urlencoded":
            return "content type %r is not a form" % content_type
        try:
            form = urllib.parse.parse_qs(body.decode("ascii"), keep_blank_values=True,
                                         strict_parsing=True)
        except (UnicodeDecodeError, ValueError) as e:
            return "form does not parse: %s" % e
        if form.get("grant_type") != [JWT_BEARER_GRANT]:
            return "grant_type is %r" % form.get("grant_type")
        assertion = form.get("assertion", [])
        if len(assertion) != 1:
            return "expected one assertion, got %d" % len(assertion)
        parts = assertion[0].split(".")
        if len(parts) != 3:
            return "assertion is not a JWS in compact form"
        if any("=" in p for p in parts):
            return "assertion parts are padded"
        try:
            header = json.loads(b64url_decode(parts[0]))
            claims = json.loads(b64url_decode(parts[1]))
            signature = b64url_decode(parts[2])
        except ValueError as e:
            return "assertion does not decode: %s" % e
        account = self.account
        expected_header = {"alg": "RS256", "typ": "JWT", "kid": account.private_key_id}
        for key, value in expected_header.items():
            if header.get(key) != value:
                return "header %s is %r, expected %r" % (key, header.get(key), value)
        expected_claims = {"iss": account.client_email, "scope": CLOUD_PLATFORM_SCOPE,
                           "aud": account.token_uri}
        for key, value in expected_claims.items():
            if claims.get(key) != value:
                return "claim %s is %r, expected %r" % (key, claims.get(key), value)
        if "sub" in claims:
            return "unexpected subject claim %r" % claims["sub"]
        iat, exp = claims.get("iat"), claims.get("exp")
        if not isinstance(iat, int) or not isinstance(exp, int):
            return "iat/exp are not whole numbers: %r %r" % (iat, exp)
        if exp - iat != 3600:
            return "exp - iat is %d, expected 3600" % (exp - iat)
        if abs(iat - (time.time() - 10)) > 60:
            return "iat %d is not about ten seconds before now" % iat
        if not self._signature_ok((parts[0] + "." + parts[1]).encode("ascii"), signature):
            return "RS256 signature does not verify with the service account's public key"
        return None

    def _signature_ok(self, signing_input, signature):
        with tempfile.TemporaryDirectory(dir=self.directory) as d:
            data_path, sig_path = os.path.join(d, "input"), os.path.join(d, "sig")
            with open(data_path, "wb") as f:
                f.write(signing_input)
            with open(sig_path, "wb") as f:
                f.write(signature)
            proc = subprocess.run([OPENSSL, "dgst", "-sha256", "-verify",
                                   self.account.public_key_path, "-signature", sig_path,
                                   data_path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=30)
            return proc.returncode == 0 and b"Verified OK" in proc.stdout

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def orthanc_query(raw):
    """The query as Orthanc understands it: decoded ('+' as space), joined again undecoded.

    Orthanc takes argument text literally, so the hop hands it the decoded characters; only bytes
    that cannot stand in a request target at all stay escaped.
    """
    pieces = []
    for piece in raw.split("&"):
        if not piece:
            continue
        key, eq, value = piece.partition("=")
        key = urllib.parse.unquote_plus(key)
        value = urllib.parse.unquote_plus(value)
        safe = "!$&'()*+,/:;=?@[]^`{|}~\"<>\\%"
        pieces.append(urllib.parse.quote(key, safe=safe) + eq + urllib.parse.quote(value, safe=safe))
    return "&".join(pieces)


class DecodingHop:
    """Plain-HTTP hop between nginx and Orthanc that decodes the query for Orthanc."""

    def __init__(self, orthanc_port):
        self.orthanc_port = orthanc_port
        self.lock = threading.Lock()
        self.targets = []  # request targets as handed to Orthanc, in arrival order
        hop = self

        class Handler(_QuietHandler):
            def _relay(self):
                path, has_query, query = self.path.partition("?")
                target = path + ("?" + orthanc_query(query) if has_query else "")
                with hop.lock:
                    hop.targets.append((self.command, target))
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                conn = http.client.HTTPConnection("127.0.0.1", hop.orthanc_port, timeout=120)
                try:
                    conn.putrequest(self.command, target, skip_host=True,
                                    skip_accept_encoding=True)
                    for name, value in self.headers.items():
                        if name.lower() not in _HOP_BY_HOP:
                            conn.putheader(name, value)
                    if body or self.command in ("POST", "PUT", "PATCH"):
                        conn.putheader("Content-Length", str(len(body)))
                    conn.endheaders(body if body else None)
                    reply = conn.getresponse()
                    data = reply.read()
                    headers = reply.getheaders()
                    status, reason = reply.status, reply.reason
                finally:
                    conn.close()
                self.send_response_only(status, reason)
                declared = None
                if data[:1] == b"{" and not any(n.lower() == "content-type" for n, _ in headers):
                    # Orthanc leaves its JSON error bodies untyped; the cloud store types them.
                    headers.append(("Content-Type", "application/json; charset=utf-8"))
                for name, value in headers:
                    if name.lower() == "content-length":
                        declared = value
                    elif name.lower() not in _HOP_BY_HOP:
                        self.send_header(name, value)
                if self.command == "HEAD" and declared is not None:
                    self.send_header("Content-Length", declared)
                elif status not in (204, 304) and not 100 <= status < 200:
                    self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = _relay

        self.server = _QuietServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Orthanc:
    # `root`: where its DICOMweb plugin serves, which is also the path of the absolute URLs it
    # writes (on the host and scheme a Forwarded header names, else on its Host).
    def __init__(self, directory, root=ORTHANC_ROOT):
        os.makedirs(directory, exist_ok=True)
        self.port = None
        self.root = root
        config = {
            "Name": "relay-e2e",
            "StorageDirectory": os.path.join(directory, "storage"),
            "IndexDirectory": os.path.join(directory, "index"),
            "StorageCompression": False,
            "HttpServerEnabled": True,
            # A port of the kernel's choosing, on every address; read back from /proc.
            "HttpPort": 0,
            "HttpDescribeErrors": True,
            "HttpCompressionEnabled": False,
            "KeepAlive": True,
            "DicomServerEnabled": False,
            # Orthanc has no listening-address setting; this keeps other hosts out.
            "RemoteAccessAllowed": False,
            "AuthenticationEnabled": False,
            "SslEnabled": False,
            "SaveJobs": False,
            "Plugins": [DICOMWEB_PLUGIN],
            "DicomWeb": {"Enable": True, "Root": root, "EnableWado": False,
                         "Ssl": False, "StudiesMetadata": "Full", "SeriesMetadata": "Full"},
        }
        self.config_path = os.path.join(directory, "orthanc.json")
        with open(self.config_path, "w") as f:
            json.dump(config, f, indent=2)
        self.process = Process("orthanc", [ORTHANC, self.config_path],
                               os.path.join(directory, "orthanc.log"), cwd=directory)
        wait_until(self._ready, START_TIMEOUT, "Orthanc", self.process.proc,
                   self.process.log_path)

    def _ready(self):
        if self.port is None:
            ports = listening_ports(self.process.pid)
            if len(ports) != 1:
                return False
            self.port = ports.pop()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
            conn.request("GET", self.root + "studies")
            ok = conn.getresponse().status == 200
            conn.close()
            return ok
        except OSError:
            return False

    def stop(self):
        return self.process.stop()


_NGINX_CONF = """\
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
{user}
events {{ worker_connections 512; }}
http {{
  client_body_temp_path {dir}/client_body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  log_format e2e '$server_protocol "$request_method" "$request_uri" $status '
                 '"$http_user_agent" $bearer_ok $gzip_ratio';
  access_log {dir}/access.log e2e;
  map_hash_bucket_size 256;
  map $http_authorization $bearer_ok {{
    default 0;
    "Bearer {token}" 1;
  }}
  default_type text/plain;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    client_max_body_size 1g;
    client_body_buffer_size 16m;
    proxy_buffer_size 64k;
    proxy_buffers 64 64k;
    proxy_read_timeout 120s;
    # The cloud store compresses its JSON replies for clients that accept gzip.
    gzip on;
    gzip_types application/dicom+json application/json;
    gzip_proxied any;
    gzip_min_length 0;
    location = {base} {{
      if ($bearer_ok = 0) {{ return 401 "missing or wrong bearer token\\n"; }}
      add_header Link '{link1}' always;
      add_header Link '{link2}' always;
      {forwarded}
      proxy_pass http://127.0.0.1:{hop}{root};
    }}
    location {base}/ {{
      if ($bearer_ok = 0) {{ return 401 "missing or wrong bearer token\\n"; }}
      add_header Link '{link1}' always;
      add_header Link '{link2}' always;
      {forwarded}
      proxy_pass http://127.0.0.1:{hop}{root};
    }}
    location / {{ return 404 "no such store\\n"; }}
  }}
}}
"""


class Nginx:
    # `store_urls`: Orthanc serves below the store's own path and is told the front's address,
    # so that the absolute URLs it writes name the store as the cloud store's do.
    def __init__(self, directory, ca, hop_port, token, store_urls=False):
        os.makedirs(directory, exist_ok=True)
        self.directory = directory
        # nginx refuses to listen on port 0, so it is handed a socket that already listens, the
        # way it hands its sockets to a new binary of its own (the NGINX variable): no other
        # process can take the port between choosing it and nginx serving on it.
        listener = listening_socket()
        self.port = listener.getsockname()[1]
        user = ""
        if os.geteuid() == 0:
            # Workers drop to nobody: they must reach their temp directories below ours.
            user = "user nobody nogroup;"
            for d in (directory, os.path.dirname(directory)):
                os.chmod(d, 0o711)
        conf = _NGINX_CONF.format(dir=directory, user=user, token=token, port=self.port,
                                  cert=ca.cert_pem, key=ca.cert_key, base=STORE_BASE_PATH,
                                  hop=hop_port, link1=LINK_HEADERS[0], link2=LINK_HEADERS[1],
                                  root=STORE_BASE_PATH + "/" if store_urls else ORTHANC_ROOT,
                                  forwarded=('proxy_set_header Forwarded "host=127.0.0.1:%d;'
                                             'proto=https";' % self.port) if store_urls else "")
        self.conf_path = os.path.join(directory, "nginx.conf")
        with open(self.conf_path, "w") as f:
            f.write(conf)
        self.access_log = os.path.join(directory, "access.log")
        pid_file = os.path.join(directory, "nginx.pid")
        if os.path.exists(pid_file):
            os.unlink(pid_file)
        env = {k: v for k, v in os.environ.items() if k != "NGINX"}
        env["NGINX"] = "%d;" % listener.fileno()
        try:
            self.process = Process("nginx", [NGINX, "-p", directory, "-c", self.conf_path,
                                             "-g", "daemon off;"],
                                   os.path.join(directory, "nginx.out"), cwd=directory, env=env,
                                   pass_fds=(listener.fileno(),))
        finally:
            listener.close()  # nginx holds it now
        # The socket accepts connections from the start; nginx writes its pid file once it has
        # read its configuration and taken the socket over.
        wait_until(lambda: _non_empty(pid_file), START_TIMEOUT, "nginx", self.process.proc,
                   self.process.log_path)

    def access_lines(self):
        try:
            with open(self.access_log, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def stop(self):
        return self.process.stop(signal.SIGQUIT)


class Relay:
    """The service under test, with its configuration file in its own working directory."""

    # `viewer_tls`: a TestCA whose server certificate the relay serves to the viewer (TLS, with
    # HTTP/2 by ALPN); None: plain HTTP.
    def __init__(self, binary, directory, nginx_port, credentials_path, ca_file,
                 allowed_origins, log_level="info", server_lines=(), viewer_tls=None):
        os.makedirs(os.path.join(directory, "config"), exist_ok=True)
        self.directory = directory
        self.port = None  # the one the service names in its "Starting server" record
        self.scheme = "https" if viewer_tls else "http"
        if viewer_tls:
            server_lines = list(server_lines) + [
                "tls_cert_file: %s" % json.dumps(viewer_tls.cert_pem),
                "tls_key_file: %s" % json.dumps(viewer_tls.cert_key)]
        lines = [
            "server:",
            "  port: 0",
            "  read_timeout_seconds: 30",
            "  write_timeout_seconds: 60",
            "  idle_timeout_seconds: 60",
        ] + ["  " + line for line in server_lines] + [
            "log_level: %s" % log_level,
            "google:",
            "  project_id: %s" % PROJECT,
            "  location: %s" % LOCATION,
            "  dataset: %s" % DATASET,
            "  dicom_store: %s" % DICOM_STORE,
            "  credentials_path: %s" % json.dumps(credentials_path),
            "  api_endpoint: %s" % json.dumps("https://127.0.0.1:%d" % nginx_port),
            "  ca_file: %s" % json.dumps(ca_file),
            "allowed_origins:",
        ] + ["  - %s" % json.dumps(o) for o in allowed_origins]
        if not allowed_origins:
            lines[-1] = "allowed_origins: []"
        with open(os.path.join(directory, "config", "config.yaml"), "w") as f:
            f.write("\n".join(lines) + "\n")
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy")
               and not k.startswith(("SERVER_", "GOOGLE_"))
               and k not in ("LOG_LEVEL", "ALLOWED_ORIGINS")}
        self.stdout_path = os.path.join(directory, "stdout.log")
        self._stdout = open(self.stdout_path, "wb")
        self._stderr = open(os.path.join(directory, "stderr.log"), "wb")
        self.proc = subprocess.Popen([binary], cwd=directory, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self._stdout, stderr=self._stderr,
                                     start_new_session=True, preexec_fn=_die_with_parent)
        self.exit_status = None
        wait_until(self._bound, START_TIMEOUT, "relay", self.proc,
                   os.path.join(directory, "stderr.log"))

    def _bound(self):
        """Whether the "Starting server" record has come; takes the port it names."""
        for line in self.output().splitlines():
            try:
                record = json.loads(line)
            except ValueError:
                continue  # a line still being written
            if isinstance(record, dict) and record.get("msg") == "Starting server":
                port = record.get("port")
                if not isinstance(port, int) or not 0 < port < 65536:
                    raise PeerError("relay: no port bound: %s\n%s" % (line, self.stderr()))
                self.port = port
                return True
        return False

    @property
    def origin(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.port)

    def output(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        return _tail(os.path.join(self.directory, "stderr.log"))

    def stop(self):
        """Sends SIGTERM and returns the exit status (killed after a bounded wait)."""
        if self.exit_status is None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(STOP_TIMEOUT)
            self.exit_status = self.proc.returncode
            self._stdout.close()
            self._stderr.close()
        return self.exit_status


class Peers:
    """Starts the store side (CA, token stand-in, Orthanc, hop, nginx) and, on request, the relay."""

    # `store_urls`: Orthanc writes its absolute URLs on the store front's address and path.
    def __init__(self, keep=False, store_urls=False):
        self.keep = keep or os.environ.get("E2E_KEEP_TMP") == "1"
        self.tmp = tempfile.mkdtemp(prefix="relay-e2e-")
        self.token_service = self.hop = self.orthanc = self.nginx = None
        self.relays = []
        self._viewer_ca = None
        try:
            self.ca = TestCA(os.path.join(self.tmp, "ca"))
            self.token_service = TokenStandIn(self.ca, self.tmp)
            self.account = ServiceAccount(os.path.join(self.tmp, "account"),
                                          self.token_service.url)
            self.token_service.account = self.account
            self.orthanc = Orthanc(os.path.join(self.tmp, "orthanc"),
                                   STORE_BASE_PATH + "/" if store_urls else ORTHANC_ROOT)
            self.hop = DecodingHop(self.orthanc.port)
            self.nginx = Nginx(os.path.join(self.tmp, "nginx"), self.ca, self.hop.port,
                               self.token_service.token, store_urls)
        except BaseException:
            self.stop()
            raise

    @property
    def viewer_ca(self):
        if self._viewer_ca is None:
            self._viewer_ca = TestCA(os.path.join(self.tmp, "viewer-ca"),
                                     "dicomweb-relay e2e viewer CA")
        return self._viewer_ca

    @property
    def bearer(self):
        return "Bearer " + self.token_service.token

    # `viewer_tls`: the relay serves TLS to the viewer with a certificate from viewer_ca, a CA
    # apart from the store side's, so that a client trusting one does not trust the other.
    def start_relay(self, binary, allowed_origins=(), log_level="info", server_lines=(),
                    viewer_tls=False):
        relay = Relay(binary, os.path.join(self.tmp, "relay%d" % len(self.relays)),
                      self.nginx.port, self.account.path, self.ca.ca_pem, list(allowed_origins),
                      log_level, server_lines, self.viewer_ca if viewer_tls else None)
        self.relays.append(relay)
        return relay

    def store_connection(self, timeout=60):
        """An HTTPS connection straight to the store front (nginx)."""
        return http.client.HTTPSConnection("127.0.0.1", self.nginx.port, timeout=timeout,
                                           context=self.ca.client_context())

    def stop(self):
        for relay in self.relays:
            relay.stop()
        for peer in (self.nginx, self.hop, self.orthanc, self.token_service):
            if peer is not None:
                try:
                    peer.stop()
                except Exception:  # noqa: BLE001 - keep stopping the others
                    pass
        self.nginx = self.hop = self.orthanc = self.token_service = None
        if not self.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)


def _write_pdf(dicom_dir):
    """Writes the encapsulated PDF instance (not among the stored ones: the page stores it) and
    its document beside it; returns what the page needs to know of it."""
    inst = dicom_gen.encapsulated_pdf()
    paths = {}
    for suffix, data in (("dcm", inst.data), ("pdf", inst.value)):
        paths[suffix] = os.path.join(dicom_dir, "%s.%s" % (inst.name, suffix))
        with open(paths[suffix], "wb") as f:
            f.write(data)
    return {"name": inst.name, "study_uid": inst.study_uid, "series_uid": inst.series_uid,
            "sop_uid": inst.sop_uid, "tag": inst.tag, "text": dicom_gen.PDF_TEXT,
            "document": paths["pdf"]}


def _serve(args):
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    peers = Peers(keep=args.keep, store_urls=args.store_urls)
    try:
        relay = peers.start_relay(args.relay, args.allowed_origin, args.log_level,
                                  viewer_tls=args.viewer_tls)
        dicom_dir = os.path.join(peers.tmp, "dicom")
        data = dicom_gen.write(dicom_dir)
        pdf = _write_pdf(dicom_dir)
        print(json.dumps({
            "relay_port": relay.port,
            "relay_origin": relay.origin,  # http:// or, with --viewer-tls, https://
            "viewer_ca_file": peers.viewer_ca.ca_pem if args.viewer_tls else None,
            "store_port": peers.nginx.port,
            "store_base_path": STORE_BASE_PATH,
            "ca_file": peers.ca.ca_pem,
            "dicom_dir": dicom_dir,
            "instances": [i.manifest() for i in data],
            "link_headers": LINK_HEADERS,
            "relay_stdout": relay.stdout_path,
            "pdf": pdf,
        }), flush=True)

        def watch_stdin():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except (OSError, ValueError):
                pass
            stop.set()

        threading.Thread(target=watch_stdin, daemon=True).start()
        stop.wait(args.max_seconds)
        status = relay.stop()
        print(json.dumps({"token_stats": peers.token_service.stats(), "relay_exit": status,
                          "relay_output_tail": relay.output()[-4000:]}), flush=True)
    finally:
        peers.stop()
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser("serve", help="start the peers and the relay, print their ports")
    serve.add_argument("--relay", default=os.environ.get("RELAY_BINARY"), required=False)
    serve.add_argument("--allowed-origin", action="append", default=[])
    serve.add_argument("--log-level", default="info")
    serve.add_argument("--max-seconds", type=float, default=900.0,
                       help="stop by itself after this long")
    serve.add_argument("--viewer-tls", action="store_true",
                       help="serve TLS and HTTP/2 to the viewer, with a certificate from a test CA")
    serve.add_argument("--keep", action="store_true", help="keep the temporary directory")
    serve.add_argument("--store-urls", action="store_true",
                       help="Orthanc writes its absolute URLs on the store front's address")
    args = parser.parse_args(argv[1:])
    if not args.relay:
        parser.error("--relay BINARY (or RELAY_BINARY) is required")
    return _serve(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
