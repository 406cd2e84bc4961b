#!/usr/bin/python3
"""Runs dicomweb-relay in front of a local DICOM store loaded with sample studies.

    RELAY_BINARY=build/release/dicomweb-relay /usr/bin/python3 scripts/demo/demo.py

Starts the local store (Orthanc behind a TLS front, with a token-service stand-in), a generated
service-account file and configuration, the service on RELAY_PORT (8080; 0 lets the system pick
a free port), and a page on loopback
that lists the sample studies through the service. Prints where everything is, then runs until
SIGINT (Ctrl-C) or SIGTERM and stops everything it started. State lives in RELAY_STATE_DIR (.state
in the repository) and is reused by the next run. `scripts/run.sh` builds the binary and runs
this.

Environment: RELAY_BINARY (required), RELAY_PORT, RELAY_STATE_DIR, RELAY_EXTRA_ORIGINS (more
origins for allowed_origins, comma-separated, such as a viewer's development server).
"""

import fcntl
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The repository stays as it was checked out: no __pycache__ beside the imported modules.
sys.dont_write_bytecode = True

import local_store  # noqa: E402
import page_server  # noqa: E402
import samples  # noqa: E402
import service  # noqa: E402

DEFAULT_PORT = 8080
POLL_SECONDS = 0.5


class Stopped(Exception):
    """SIGINT or SIGTERM arrived."""


class SetupError(Exception):
    pass


def _on_signal(signum, frame):
    raise Stopped(signum)


def _settings():
    binary = os.environ.get("RELAY_BINARY", "")
    if not binary or not os.access(binary, os.X_OK):
        raise SetupError("RELAY_BINARY must name the built dicomweb-relay binary (got %r); "
                         "bash scripts/run.sh builds it and starts this" % binary)
    state = os.path.abspath(os.environ.get("RELAY_STATE_DIR") or
                            os.path.join(local_store.REPO, ".state"))
    text = os.environ.get("RELAY_PORT") or str(DEFAULT_PORT)
    if not text.isdigit() or not 0 <= int(text) < 65536:
        raise SetupError("RELAY_PORT must be a port number from 0 (the system picks one) to "
                         "65535, not %r" % text)
    extra = [o for o in (os.environ.get("RELAY_EXTRA_ORIGINS") or "").split(",") if o.strip()]
    return os.path.abspath(binary), state, int(text), [o.strip() for o in extra]


def _lock(state):
    os.makedirs(state, exist_ok=True)
    handle = open(os.path.join(state, "lock"), "w")
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        handle.close()
        raise SetupError("another demo is running on the state directory %s" % state)
    return handle


def _banner(port, page, state, config, log_path, instances, stored):
    base = "http://localhost:%d/dicomWeb" % port
    studies = samples.study_count(instances)
    loaded = ("stored %d sample instance(s) through the service" % stored if stored
              else "the sample studies were already in the store")
    lines = [
        "",
        "dicomweb-relay is running in front of a local DICOM store with %d sample studies (%s)."
        % (studies, loaded),
        "",
        "  Point a DICOMweb viewer at:     %s" % base,
        "    (QIDO-RS, WADO-RS and STOW-RS root alike; the viewer's origin must be in",
        "    allowed_origins: add it with RELAY_EXTRA_ORIGINS=https://viewer.example:3000)",
        "  Sample studies in the browser:  %s" % page.url,
        "",
        "  Example requests:",
    ] + ["    " + c for c in samples.example_requests(base, instances)] + [
        "",
        "  State:          %s" % state,
        "  Configuration:  %s" % config,
        "  Service log:    %s (also below)" % log_path,
        "",
        "Ctrl-C stops the service and the local store.",
        "",
    ]
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.flush()


def _watch(svc, store):
    """Returns when a child process has died (raising nothing: the caller stops the rest)."""
    while True:
        if svc.proc.poll() is not None:
            return "the service exited with status %s:\n%s" % (svc.proc.returncode, svc.tail())
        for name, process in store.processes():
            if process.proc.poll() is not None:
                return "%s exited with status %s (log: %s)" % (name, process.proc.returncode,
                                                               process.log_path)
        time.sleep(POLL_SECONDS)


def _say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    signal.signal(signal.SIGINT, _on_signal)
    signal.signal(signal.SIGTERM, _on_signal)
    store = page = svc = lock = None
    code = 0
    try:
        binary, state, port, extra_origins = _settings()
        lock = _lock(state)
        if port != 0 and service.port_taken(port):
            raise SetupError("port %d is in use (another program, or this demo already "
                             "running): set RELAY_PORT to another port" % port)
        _say("Starting the local DICOM store (Orthanc, TLS front, token stand-in) in %s ..."
             % state)
        store = local_store.LocalStore(state)
        page = page_server.PageServer()
        config = service.write_config(os.path.join(state, "service"), port, store,
                                      page.origins + extra_origins)
        logs = os.path.join(state, "logs")
        os.makedirs(logs, exist_ok=True)
        log_path = os.path.join(logs, "service.log")
        _say("Starting dicomweb-relay on port %d ..." % port if port else
             "Starting dicomweb-relay on a port the system picks ...")
        svc = service.Service(binary, os.path.join(state, "service"), log_path)
        page.service_port = svc.port
        instances, stored = samples.load(svc.port)
        _banner(svc.port, page, state, config, log_path, instances, stored)
        svc.echo()
        failure = _watch(svc, store)
        sys.stderr.write("demo: %s\n" % failure)
        code = 1
    except Stopped:
        code = 0
    except (SetupError, local_store.peers.PeerError, service.ServiceError,
            samples.SampleError, OSError, ValueError) as e:
        sys.stderr.write("demo: %s\n" % e)
        code = 1
    finally:
        # Stopping is bounded; a second Ctrl-C must not leave half of it undone.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if svc is not None:
            status = svc.stop()
            if status not in (0, None) and code == 0:
                sys.stderr.write("demo: the service exited with status %s\n" % status)
                code = 1
        if page is not None:
            page.stop()
        if store is not None:
            store.stop()
        if lock is not None:
            lock.close()
        if svc is not None or store is not None:
            _say("Stopped the service and the local store.")
    return code


if __name__ == "__main__":
    sys.exit(main())
