"""The service itself, on a configuration generated for the local store."""

import errno
import http.client
import json
import os
import signal
import socket
import subprocess
import threading
import time

from local_store import peers

START_TIMEOUT = 60.0
# Above the service's own 10 s graceful-shutdown deadline.
STOP_TIMEOUT = 20.0


class ServiceError(Exception):
    pass


def port_taken(port):
    """Whether something already listens on `port` where the service would (every address)."""
    for family, address in ((socket.AF_INET6, ("::", port)), (socket.AF_INET, ("0.0.0.0", port))):
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue  # no IPv6 here: the service falls back to IPv4 too
        with s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                s.bind(address)
                return False
            except OSError as e:
                if e.errno == errno.EADDRINUSE:
                    return True
                if family == socket.AF_INET:
                    raise
    return False


def write_config(directory, port, store, origins):
    """Writes DIRECTORY/config/config.yaml for the service in front of `store`; returns its path."""
    os.makedirs(os.path.join(directory, "config"), exist_ok=True)
    q = json.dumps  # a JSON string is a valid YAML scalar
    lines = [
        "# Written by scripts/demo at every start (ports change from run to run); edits are lost.",
        "# The service in front of the local sample store. config/config.example.yaml explains",
        "# every key.",
        "server:",
        "  port: %d" % port,
        "  read_timeout_seconds: 30",
        "  write_timeout_seconds: 120",
        "  idle_timeout_seconds: 120",
        "log_level: info",
        "google:",
        "  project_id: %s" % q(store.project),
        "  location: %s" % q(store.location),
        "  dataset: %s" % q(store.dataset),
        "  dicom_store: %s" % q(store.dicom_store),
        "  credentials_path: %s" % q(store.account.path),
        "  api_endpoint: %s" % q(store.api_endpoint),
        "  ca_file: %s" % q(store.ca.ca_pem),
        "allowed_origins:",
    ] + ["  - %s" % q(o) for o in origins]
    path = os.path.join(directory, "config", "config.yaml")
    with open(path + ".new", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(path + ".new", path)
    return path


def _environment():
    # The service reads overrides for its keys from the environment; the demo's configuration
    # must hold as written.
    return {k: v for k, v in os.environ.items()
            if not k.startswith(("SERVER_", "GOOGLE_")) and k not in ("LOG_LEVEL",
                                                                      "ALLOWED_ORIGINS")}


def _health(port):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        try:
            conn.request("GET", "/health")
            reply = conn.getresponse()
            body = reply.read()
        finally:
            conn.close()
        return reply.status == 200 and json.loads(body).get("status") == "ok"
    except (OSError, ValueError, http.client.HTTPException):
        return False


class Service:
    """The binary in `directory` (which holds config/config.yaml). Its output (JSON log lines)
    goes to `log_path` and, once echo() was called, to standard output as well. Once started,
    `port` is the one it listens on, from its "Starting server" record (the system's choice
    when the configuration says 0)."""

    def __init__(self, binary, directory, log_path):
        self.port = None
        self._bound = threading.Event()
        self.log_path = log_path
        self._echo = threading.Event()
        self._log = open(log_path, "ab")
        self.proc = subprocess.Popen([binary], cwd=directory, env=_environment(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=peers._die_with_parent)  # noqa: SLF001
        self._forwarder = threading.Thread(target=self._forward, daemon=True)
        self._forwarder.start()
        try:
            self._wait_ready()
        except BaseException:
            self.stop()
            raise

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while not self._bound.is_set() or not _health(self.port):
            if self.proc.poll() is not None:
                self._forwarder.join(5)
                raise ServiceError("the service exited with status %s:\n%s"
                                   % (self.proc.returncode, self.tail()))
            if time.monotonic() >= deadline:
                raise ServiceError("the service did not answer /health within %.0f s:\n%s"
                                   % (START_TIMEOUT, self.tail()))
            time.sleep(0.1)

    @property
    def pid(self):
        return self.proc.pid

    def echo(self):
        self._echo.set()

    def _forward(self):
        for line in self.proc.stdout:
            self._log.write(line)
            self._log.flush()
            if not self._bound.is_set():
                self._note_port(line)
            if self._echo.is_set():
                try:
                    os.write(1, line)
                except OSError:
                    pass

    def _note_port(self, line):
        try:
            record = json.loads(line)
        except ValueError:
            return
        if isinstance(record, dict) and record.get("msg") == "Starting server":
            port = record.get("port")
            if isinstance(port, int) and 0 < port < 65536:
                self.port = port
                self._bound.set()

    def tail(self, limit=4000):
        self._log.flush()
        try:
            with open(self.log_path, "rb") as f:
                f.seek(max(0, os.path.getsize(self.log_path) - limit))
                return f.read().decode("utf-8", "replace")
        except OSError:
            return "(no output)"

    def stop(self):
        """SIGTERM, a bounded wait for the graceful stop (then SIGKILL); returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(STOP_TIMEOUT)
        self._forwarder.join(5)
        self._log.close()
        return self.proc.returncode
