#!/usr/bin/python3
"""End-to-end tests of the store URL rewrite against Orthanc writing absolute URLs on the store.

Orthanc serves below the store's own path behind the TLS/HTTP/2 front and is told the front's
address (a Forwarded header), so its BulkDataURI and RetrieveURL values name the store exactly as
the cloud store's do. Through the relay every such URL must name the relay instead, following it
must give the store's bytes, and every other byte of a reply must be the store's.

    /usr/bin/python3 tests/e2e/test_store_urls.py --relay /path/to/dicomweb-relay [-v]
"""

import gzip
import json
import http.client
import os
import sys
import types
import unittest
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import dicom_gen  # noqa: E402
import peers  # noqa: E402

DICOM_JSON = "application/dicom+json"
BULK_ACCEPT = 'multipart/related; type="application/octet-stream"'
REQUEST_TIMEOUT = 60
PUBLIC_BASE = "https://viewer.example.org"

_state = types.SimpleNamespace(peers=None, relay=None, public=None, bulk=[], image=None,
                               stow=None)


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def _exchange(conn, method, target, headers, body=None):
    try:
        conn.request(method, target, body=body, headers=headers)
        r = conn.getresponse()
        return Reply(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


def via(relay, method, target, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=REQUEST_TIMEOUT)
    return _exchange(conn, method, target, dict(headers or {}), body)


def direct(method, below, headers=None, body=None):
    h = dict(headers or {})
    h["Authorization"] = _state.peers.bearer
    return _exchange(_state.peers.store_connection(REQUEST_TIMEOUT), method,
                     peers.STORE_BASE_PATH + below, h, body)


def store_base():
    return ("https://127.0.0.1:%d" % _state.peers.nginx.port + peers.STORE_BASE_PATH).encode()


def relay_base(relay=None):
    return ("http://127.0.0.1:%d/dicomWeb" % (relay or _state.relay).port).encode()


def stow_body(instances):
    boundary = "relay-e2e-" + uuid.uuid4().hex
    chunks = []
    for inst in instances:
        chunks += [b"--", boundary.encode(), b"\r\nContent-Type: application/dicom\r\n\r\n",
                   inst.data, b"\r\n"]
    chunks += [b"--", boundary.encode(), b"--\r\n"]
    return 'multipart/related; type="application/dicom"; boundary=%s' % boundary, b"".join(chunks)


def single_part(reply):
    """The payload of a multipart reply with one part."""
    content_type = reply.header("Content-Type") or ""
    boundary = None
    for param in content_type.split(";")[1:]:
        name, _, value = param.strip().partition("=")
        if name.lower() == "boundary":
            boundary = value.strip('"')
    if boundary is None:
        raise AssertionError("no multipart reply: %r" % content_type)
    pieces = (b"\r\n" + reply.body).split(b"\r\n--" + boundary.encode())
    if len(pieces) != 3 or not pieces[2].startswith(b"--"):
        raise AssertionError("not one part: %r" % reply.body[:200])
    return pieces[1].split(b"\r\n\r\n", 1)[1]


def instance_path(inst):
    return "/studies/%s/series/%s/instances/%s" % (inst.study_uid, inst.series_uid, inst.sop_uid)


def urls_in(document):
    """Every BulkDataURI and RetrieveURL value of a DICOM JSON document, nested ones included."""
    found = []
    if isinstance(document, list):
        for item in document:
            found += urls_in(item)
    elif isinstance(document, dict):
        for tag, element in document.items():
            if not isinstance(element, dict):
                continue
            if "BulkDataURI" in element:
                found.append(element["BulkDataURI"])
            for value in element.get("Value", []):
                if tag == "00081190":
                    found.append(value)
                elif isinstance(value, dict):
                    found += urls_in(value)
    return found


def setUpModule():
    binary = RELAY_BINARY
    _state.peers = peers.Peers(store_urls=True)
    try:
        _state.relay = _state.peers.start_relay(binary)
        _state.public = _state.peers.start_relay(
            binary, server_lines=["public_base_url: %s/" % PUBLIC_BASE])
        _state.bulk = [dicom_gen.encapsulated_pdf(), dicom_gen.large_ob_instance()]
        _state.image = dicom_gen.instances()[3]
        content_type, body = stow_body(_state.bulk + [_state.image])
        _state.stow = via(_state.relay, "POST", "/dicomWeb/studies",
                          {"Content-Type": content_type, "Accept": DICOM_JSON}, body)
    except BaseException:
        _state.peers.stop()
        raise


def tearDownModule():
    try:
        for relay in (_state.relay, _state.public):
            if relay is not None and relay.stop() != 0:
                raise AssertionError("relay exit status %r: %s" % (relay.exit_status,
                                                                   relay.stderr()))
    finally:
        _state.peers.stop()


class StoreUrlTest(unittest.TestCase):
    maxDiff = 2000

    def assertRewrittenCopy(self, got, want, relay=None, base=None):
        """The relay's reply is the store's, byte for byte, but for its base in the URLs."""
        self.assertEqual(got.status, want.status)
        self.assertIn(store_base(), want.body, "the store wrote no URL of its own")
        self.assertEqual(got.body, want.body.replace(store_base(), base or relay_base(relay)))
        self.assertEqual(int(got.header("Content-Length")), len(got.body))

    def test_stow_reply_retrieve_urls_name_the_relay(self):
        self.assertEqual(_state.stow.status, 200, _state.stow.body[:500])
        urls = urls_in(json.loads(_state.stow.body))
        self.assertEqual(len(urls), 1 + 3, urls)  # the study's and each instance's
        for url in urls:
            self.assertTrue(url.encode().startswith(relay_base() + b"/studies/"), url)
        self.assertNotIn(store_base(), _state.stow.body)

    def test_search_results_retrieve_urls_name_the_relay(self):
        for below in ("/studies", "/studies/%s/series" % _state.bulk[0].study_uid,
                      "/instances?PatientID=E2E-0005"):
            with self.subTest(search=below):
                got = via(_state.relay, "GET", "/dicomWeb" + below, {"Accept": DICOM_JSON})
                want = direct("GET", below, {"Accept": DICOM_JSON})
                self.assertRewrittenCopy(got, want)
                self.assertTrue(urls_in(json.loads(got.body)))

    def test_bulk_data_uris_lead_through_the_relay_to_the_stores_bytes(self):
        for inst in _state.bulk:
            with self.subTest(instance=inst.name):
                below = instance_path(inst) + "/metadata"
                got = via(_state.relay, "GET", "/dicomWeb" + below, {"Accept": DICOM_JSON})
                self.assertRewrittenCopy(got, direct("GET", below, {"Accept": DICOM_JSON}))
                uri = json.loads(got.body)[0][inst.tag]["BulkDataURI"]
                self.assertTrue(uri.startswith(relay_base().decode() + "/studies/"), uri)
                target = urllib.parse.urlsplit(uri).path
                bulk = via(_state.relay, "GET", target, {"Accept": BULK_ACCEPT})
                self.assertEqual(bulk.status, 200, bulk.body[:300])
                self.assertEqual(single_part(bulk), inst.value)

    def test_gzip_metadata_is_rewritten_and_stays_gzip(self):
        below = instance_path(_state.bulk[0]) + "/metadata"
        plain = via(_state.relay, "GET", "/dicomWeb" + below, {"Accept": DICOM_JSON})
        got = via(_state.relay, "GET", "/dicomWeb" + below,
                  {"Accept": DICOM_JSON, "Accept-Encoding": "gzip"})
        self.assertEqual(got.status, 200)
        self.assertEqual(got.header("Content-Encoding"), "gzip")
        self.assertEqual(int(got.header("Content-Length")), len(got.body))
        self.assertEqual(gzip.decompress(got.body), plain.body)
        self.assertIn(relay_base(), plain.body)

    def test_public_base_url_names_the_public_address(self):
        below = instance_path(_state.bulk[1]) + "/metadata"
        got = via(_state.public, "GET", "/dicomWeb" + below, {"Accept": DICOM_JSON})
        self.assertRewrittenCopy(got, direct("GET", below, {"Accept": DICOM_JSON}),
                                 base=PUBLIC_BASE.encode() + b"/dicomWeb")

    def test_frames_and_instances_are_the_stores_bytes(self):
        inst = _state.image
        frames = via(_state.relay, "GET", "/dicomWeb" + instance_path(inst) + "/frames/2",
                     {"Accept": BULK_ACCEPT})
        self.assertEqual(single_part(frames), inst.frames[1])
        whole = via(_state.relay, "GET", "/dicomWeb" + instance_path(inst),
                    {"Accept": 'multipart/related; type="application/dicom"'})
        self.assertEqual(single_part(whole), inst.data)


RELAY_BINARY = None


def main(argv):
    global RELAY_BINARY
    args = list(argv)
    if "--relay" in args:
        i = args.index("--relay")
        RELAY_BINARY = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    else:
        RELAY_BINARY = os.environ.get("RELAY_BINARY")
    if not RELAY_BINARY or not os.access(RELAY_BINARY, os.X_OK):
        print("usage: test_store_urls.py --relay PATH-TO-dicomweb-relay", file=sys.stderr)
        return 2
    program = unittest.main(module=__name__, argv=args, exit=False)
    return 0 if program.result.wasSuccessful() and program.result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
