"""The local DICOM store the demo puts the service in front of, kept in one state directory.

It is the store side of the end-to-end tests (tests/e2e/peers.py), used as a library: Orthanc with
its DICOMweb plugin, the query-decoding hop, nginx as the TLS + HTTP/2 front that accepts only the
stand-in's bearer token, and the token-service stand-in. What the end-to-end tests make afresh in
a temporary directory is kept here instead and reused by the next run: the CA and server
certificate, the service-account key and Orthanc's storage. Ports are new at every start.
"""

import json
import os
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import peers  # noqa: E402

# The test CA's certificates are short-lived; one that has less than this left is made again, so
# that a run always has a day ahead of it.
_CERT_MARGIN_SECONDS = 24 * 3600


def _cert_valid(path):
    if not os.path.isfile(path):
        return False
    proc = subprocess.run([peers.OPENSSL, "x509", "-noout", "-checkend", str(_CERT_MARGIN_SECONDS),
                           "-in", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=30)
    return proc.returncode == 0


class KeptCA(peers.TestCA):
    """The test CA, made once and reused while its certificates have a day left."""

    def __init__(self, directory):
        files = [os.path.join(directory, n) for n in ("ca.pem", "ca.key", "server.pem",
                                                      "server.key")]
        if all(os.path.isfile(f) for f in files) and all(_cert_valid(f) for f in files[0::2]):
            self.ca_pem, self.ca_key, self.cert_pem, self.cert_key = files
            self.reused = True
        else:
            super().__init__(directory)
            self.reused = False


class KeptServiceAccount(peers.ServiceAccount):
    """The service-account key, made once. Only its token_uri follows the stand-in's new port."""

    def __init__(self, directory, token_uri):
        path = os.path.join(directory, "service-account.json")
        key, public = os.path.join(directory, "sa.key"), os.path.join(directory, "sa.pub")
        document = None
        if all(os.path.isfile(p) for p in (path, key, public)):
            try:
                with open(path) as f:
                    document = json.load(f)
            except (OSError, ValueError):
                document = None
        if not isinstance(document, dict) or document.get("type") != "service_account":
            super().__init__(directory, token_uri)
            self.reused = False
            return
        self.path, self.key_path, self.public_key_path = path, key, public
        self.client_email = document["client_email"]
        self.private_key_id = document["private_key_id"]
        self.token_uri = token_uri
        if document.get("token_uri") != token_uri:
            document["token_uri"] = token_uri
            temporary = path + ".new"
            with open(temporary, "w") as f:
                json.dump(document, f, indent=2)
            os.chmod(temporary, 0o600)
            os.replace(temporary, path)
        self.reused = True


class LocalStore:
    """Starts the store side in `state_dir`; stop() ends every piece it started."""

    project, location, dataset, dicom_store = (peers.PROJECT, peers.LOCATION, peers.DATASET,
                                               peers.DICOM_STORE)

    def __init__(self, state_dir):
        self.state_dir = state_dir
        self.token_service = self.orthanc = self.hop = self.nginx = None
        try:
            self.ca = KeptCA(os.path.join(state_dir, "ca"))
            self.token_service = peers.TokenStandIn(self.ca, state_dir)
            self.account = KeptServiceAccount(os.path.join(state_dir, "account"),
                                              self.token_service.url)
            self.token_service.account = self.account
            self.orthanc = peers.Orthanc(os.path.join(state_dir, "orthanc"))
            self.hop = peers.DecodingHop(self.orthanc.port)
            self.nginx = peers.Nginx(os.path.join(state_dir, "nginx"), self.ca, self.hop.port,
                                     self.token_service.token)
        except BaseException:
            self.stop()
            raise

    @property
    def api_endpoint(self):
        return "https://127.0.0.1:%d" % self.nginx.port

    def processes(self):
        """(name, Process) of the child processes that are running now."""
        return [(name, peer.process) for name, peer in (("Orthanc", self.orthanc),
                                                        ("nginx", self.nginx))
                if peer is not None]

    def stop(self):
        for peer in (self.nginx, self.hop, self.orthanc, self.token_service):
            if peer is not None:
                try:
                    peer.stop()
                except Exception:  # noqa: BLE001 - keep stopping the others
                    pass
        self.nginx = self.hop = self.orthanc = self.token_service = None
