#!/usr/bin/python3
"""End-to-end tests of dicomweb-relay against a real DICOMweb store behind a TLS/HTTP/2 front.

Every request goes once through the relay and once straight to the store front (nginx) with the
bearer token; the relay must hand back what the store answered. Multipart replies are compared
part by part, since the store picks a new boundary for every reply.

    RELAY_BINARY=/path/to/dicomweb-relay /usr/bin/python3 tests/e2e/test_dicomweb.py [-v]
    /usr/bin/python3 tests/e2e/test_dicomweb.py --relay /path/to/dicomweb-relay [-v]

With E2E_WITHOUT_RELAY=1 and no binary, the relay's side is emulated by sending the request it
should forward straight to the store front; the tests of the relay's own behaviour are skipped.
That checks the harness itself.
"""

import concurrent.futures
import gzip
import http.client
import json
import os
import re
import sys
import time
import types
import unittest
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import dicom_gen  # noqa: E402
import peers  # noqa: E402

ALLOWED_ORIGIN = "http://127.0.0.1:47001"
OTHER_ORIGIN = "http://127.0.0.1:47002"
VIEWER_AGENT = "relay-e2e-viewer/1"
DIRECT_AGENT = "relay-e2e-direct/1"
FRAME_ACCEPT = 'multipart/related; type="application/octet-stream"; transfer-syntax=*'
DICOM_JSON = "application/dicom+json"
REQUEST_TIMEOUT = 60
RECORD_WAIT = 10.0

RELAY_BINARY = None  # set in main() from --relay or RELAY_BINARY
_state = types.SimpleNamespace(peers=None, relay=None, instances=[], stow=None, large=None,
                               large_stow=None)


# ---------------------------------------------------------------------------------------------
# What the relay should send upstream for a viewer's request target.

_UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def _query_decode(text):
    raw = text.encode("utf-8").replace(b"+", b" ")
    out = bytearray()
    i = 0
    while i < len(raw):
        if raw[i:i + 1] == b"%":
            digits = raw[i + 1:i + 3]
            if len(digits) != 2 or not all(c in b"0123456789abcdefABCDEF" for c in digits):
                raise ValueError("bad escape")
            out.append(int(digits, 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return bytes(out)


def _query_encode(data):
    return "".join(chr(b) if b in _UNRESERVED else "+" if b == 0x20 else "%%%02X" % b
                   for b in data)


def reencode_query(raw):
    """The query as the relay re-encodes it: keys sorted by bytes, RFC 3986 escaping, '+'."""
    values = {}
    for piece in raw.split("&"):
        if not piece or ";" in piece:
            continue
        key, _, value = piece.partition("=")
        try:
            key_bytes, value_bytes = _query_decode(key), _query_decode(value)
        except ValueError:
            continue
        values.setdefault(key_bytes, []).append(value_bytes)
    return "&".join(_query_encode(k) + "=" + _query_encode(v)
                    for k in sorted(values) for v in values[k])


def forwarded_path(target):
    """The path below the store's DICOMweb base for a viewer target under /dicomWeb."""
    path, has_query, query = target.partition("?")
    rest = urllib.parse.unquote(path)[len("/dicomWeb"):]
    forwarded = rest[1:] if rest.startswith("/") and len(rest) > 1 else rest
    encoded = reencode_query(query) if has_query else ""
    if encoded:
        if not forwarded.startswith("/"):
            forwarded = "/" + forwarded
        forwarded += "?" + encoded
    return forwarded


def upstream_url(target):
    forwarded = forwarded_path(target)
    if forwarded and not forwarded.startswith("/"):
        forwarded = "/" + forwarded
    return "https://127.0.0.1:%d%s%s" % (_state.peers.nginx.port, peers.STORE_BASE_PATH,
                                        forwarded)


# ---------------------------------------------------------------------------------------------
# HTTP helpers.

class Reply:
    def __init__(self, status, reason, headers, body):
        self.status, self.reason, self.headers, self.body = status, reason, headers, body

    def header(self, name, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "<Reply %d %r %r>" % (self.status, self.headers, self.body[:300])


def exchange(conn, method, target, headers=None, body=None):
    conn.request(method, target, body=body, headers=headers or {})
    r = conn.getresponse()
    data = r.read()
    return Reply(r.status, r.reason, r.getheaders(), data)


def relay_connection():
    return http.client.HTTPConnection("127.0.0.1", _state.relay.port, timeout=REQUEST_TIMEOUT)


def direct(method, forwarded, headers=None, body=None):
    """Sends a request straight to the store front with the bearer token."""
    if forwarded and not forwarded.startswith("/"):
        forwarded = "/" + forwarded
    h = {"User-Agent": DIRECT_AGENT}
    h.update(headers or {})
    h["Authorization"] = _state.peers.bearer
    conn = _state.peers.store_connection(REQUEST_TIMEOUT)
    try:
        return exchange(conn, method, peers.STORE_BASE_PATH + forwarded, h, body)
    finally:
        conn.close()


def via_relay(method, target, headers=None, body=None, conn=None):
    """Sends a viewer's request to the relay (or, without one, what it should forward)."""
    h = {"User-Agent": VIEWER_AGENT}
    h.update(headers or {})
    if _state.relay is None:
        h.pop("Authorization", None)
        h["User-Agent"] = DIRECT_AGENT
        return direct(method, forwarded_path(target), h, body)
    own = conn is None
    conn = conn or relay_connection()
    try:
        return exchange(conn, method, target, h, body)
    except (OSError, http.client.HTTPException) as e:
        time.sleep(0.2)  # let a crashing relay finish dying, so that its status is known
        status = _state.relay.proc.poll()
        if status is not None:
            raise AssertionError("relay exited with status %d during %s %s\nstderr: %s\nstdout: %s"
                                 % (status, method, target, _state.relay.stderr(),
                                    _state.relay.output()[-1500:])) from e
        raise
    finally:
        if own:
            conn.close()


def needs_relay(test):
    """Skips a test of the relay's own behaviour when the relay is only emulated."""
    if isinstance(test, type):
        original = test.setUp

        def setUp(self):
            if _state.relay is None:
                self.skipTest("needs the relay binary")
            original(self)
        test.setUp = setUp
        return test

    def run(self, *args, **kwargs):
        if _state.relay is None:
            self.skipTest("needs the relay binary")
        return test(self, *args, **kwargs)
    run.__name__, run.__doc__ = test.__name__, test.__doc__
    return run


# ---------------------------------------------------------------------------------------------
# Media types and multipart bodies.

def _split_params(value):
    parts, current, quoted = [], "", False
    for ch in value:
        if ch == '"':
            quoted = not quoted
        if ch == ";" and not quoted:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    parts.append(current.strip())
    return [p for p in parts if p]


def media_type(value):
    """(type, [(name, value)...]) of a Content-Type, parameter values unquoted."""
    parts = _split_params(value or "")
    params = []
    for p in parts[1:]:
        name, _, v = p.partition("=")
        v = v.strip()
        if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
            v = v[1:-1]
        params.append((name.strip().lower(), v))
    return (parts[0].lower() if parts else ""), params


def without_boundary(content_type):
    kind, params = media_type(content_type)
    return kind, [p for p in params if p[0] != "boundary"]


def multipart_parts(content_type, body):
    """[(headers as sorted (name, value) list, payload)] of a multipart body."""
    kind, params = media_type(content_type)
    if not kind.startswith("multipart/"):
        raise AssertionError("not multipart: %r" % content_type)
    boundary = dict(params)["boundary"].encode()
    delimiter = b"\r\n--" + boundary
    data = b"\r\n" + body
    pieces = data.split(delimiter)
    if len(pieces) < 2 or not pieces[-1].startswith(b"--"):
        raise AssertionError("multipart body without closing delimiter")
    parts = []
    for piece in pieces[1:-1]:
        piece = piece.split(b"\r\n", 1)[1]  # rest of the delimiter line
        head, sep, payload = piece.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError("multipart part without header end")
        headers = sorted((line.split(b":", 1)[0].strip().lower().decode(),
                          line.split(b":", 1)[1].strip().decode())
                         for line in head.split(b"\r\n") if line)
        parts.append((headers, payload))
    return parts


def stow_body(instances, boundary=None):
    boundary = boundary or "relay-e2e-" + uuid.uuid4().hex
    chunks = []
    for inst in instances:
        chunks += [b"--", boundary.encode(), b"\r\nContent-Type: application/dicom\r\n\r\n",
                   inst.data, b"\r\n"]
    chunks += [b"--", boundary.encode(), b"--\r\n"]
    content_type = 'multipart/related; type="application/dicom"; boundary=%s' % boundary
    return content_type, b"".join(chunks)


def tag_values(dataset, tag):
    return dataset.get(tag, {}).get("Value", [])


def names_of(datasets):
    return sorted(v["Alphabetic"] for d in datasets for v in tag_values(d, "00100010"))


# ---------------------------------------------------------------------------------------------
# Relay output.

def relay_lines():
    return _state.relay.output().splitlines()


def relay_records():
    records = []
    for line in relay_lines():
        if line.startswith("{"):
            try:
                records.append(json.loads(line))
            except ValueError:
                pass
    return records


def wait_for(predicate, what, timeout=RECORD_WAIT):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise AssertionError("%s: not seen within %.0f s" % (what, timeout))
        time.sleep(0.05)


# ---------------------------------------------------------------------------------------------

def setUpModule():
    if RELAY_BINARY is None and os.environ.get("E2E_WITHOUT_RELAY") != "1":
        raise RuntimeError("no relay binary: pass --relay PATH or set RELAY_BINARY")
    _state.peers = peers.Peers()
    try:
        _state.instances = dicom_gen.instances()
        if RELAY_BINARY is not None:
            _state.relay = _state.peers.start_relay(RELAY_BINARY, [ALLOWED_ORIGIN])
        content_type, body = stow_body(_state.instances)
        _state.stow = via_relay("POST", "/dicomWeb/studies",
                                {"Content-Type": content_type, "Accept": DICOM_JSON}, body)
        _state.large = dicom_gen.large_instance()
        content_type, body = stow_body([_state.large])
        _state.large_stow = via_relay("POST", "/dicomWeb/studies",
                                      {"Content-Type": content_type, "Accept": DICOM_JSON}, body)
    except BaseException:
        _state.peers.stop()
        raise


def tearDownModule():
    relay, p = _state.relay, _state.peers
    try:
        if relay is not None:
            status = relay.stop()
            output = relay.output()
            if status != 0 or "Server exiting" not in output:
                raise AssertionError(
                    "relay did not shut down cleanly on SIGTERM: exit status %r\n%s\nstderr: %s"
                    % (status, output[-2000:], relay.stderr()))
    finally:
        if p is not None:
            p.stop()


# Headers that belong to one connection or one moment, or that are compared on their own.
_PER_CONNECTION_HEADERS = {"date", "connection", "keep-alive", "transfer-encoding",
                           "content-length", "content-type"}


class ReplyAssertions(unittest.TestCase):
    maxDiff = 4000

    def assertSameReply(self, got, want, what=""):
        """The relay's reply carries the store's status, Content-Type and body."""
        self.assertEqual(got.status, want.status, "%s status; relay body %r" % (what, got.body[:500]))
        want_type = want.header("Content-Type")
        if want_type is not None and want_type.lower().startswith("multipart/"):
            self.assertEqual(without_boundary(got.header("Content-Type")),
                             without_boundary(want_type), what + " Content-Type")
            self.assertEqual(multipart_parts(got.header("Content-Type"), got.body),
                             multipart_parts(want_type, want.body), what + " parts")
        else:
            if want_type is not None:
                self.assertEqual(got.header("Content-Type"), want_type, what + " Content-Type")
            self.assertEqual(got.body, want.body, what + " body")
        length = got.header("Content-Length")
        if length is not None:
            self.assertEqual(int(length), len(got.body), what + " Content-Length")
        if _state.relay is None:
            return  # the emulated relay's reply is the store's own
        # Every other store header arrives once, with its first value.
        names = {k.lower() for k, _ in want.headers} - _PER_CONNECTION_HEADERS
        for name in sorted(names):
            self.assertEqual(got.header_all(name), [want.header(name)], "%s header %s"
                             % (what, name))

    def relay_and_direct(self, method, target, headers=None, body=None):
        got = via_relay(method, target, headers, body)
        want = direct(method, forwarded_path(target), headers, body)
        self.assertSameReply(got, want, "%s %s:" % (method, target))
        return got


class StoreTest(ReplyAssertions):
    def test_store_accepts_every_instance(self):
        reply = _state.stow
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(media_type(reply.header("Content-Type"))[0], DICOM_JSON)
        document = reply.json()
        stored = {tag_values(item, "00081155")[0] for item in tag_values(document, "00081199")}
        self.assertEqual(stored, {i.sop_uid for i in _state.instances})
        self.assertEqual(tag_values(document, "00081198"), [], "failed SOP sequence")

    def test_storing_again_gives_the_store_reply(self):
        inst = _state.instances[3]
        content_type, body = stow_body([inst], "relay-e2e-fixed-boundary")
        self.relay_and_direct("POST", "/dicomWeb/studies/%s" % inst.study_uid,
                              {"Content-Type": content_type, "Accept": DICOM_JSON}, body)

    def test_store_refusal_is_relayed(self):
        content_type = 'multipart/related; type="application/dicom"; boundary=nothing-here'
        body = b"--nothing-here\r\nContent-Type: application/dicom\r\n\r\nnot dicom\r\n" \
               b"--nothing-here--\r\n"
        got = self.relay_and_direct("POST", "/dicomWeb/studies",
                                    {"Content-Type": content_type, "Accept": DICOM_JSON}, body)
        self.assertNotEqual(got.status, 200)


# (viewer's target, expected patient names, or None to only compare)
def _search_cases():
    i = _state.instances
    s1, s2 = i[0], i[3]
    return [
        ("/dicomWeb/studies", ["DOE^JANE", "DOE^JOHN", "ROE^RICHARD", "ZED^ZELDA"]),
        ("/dicomWeb/studies?PatientName=DOE*&fuzzymatching=true", ["DOE^JANE", "DOE^JOHN"]),
        ("/dicomWeb/studies?PatientName=DOE%5EJ%2A", ["DOE^JANE", "DOE^JOHN"]),
        ("/dicomWeb/studies?PatientName=DOE^JOHN", ["DOE^JOHN"]),
        ("/dicomWeb/studies?limit=2&offset=1&includefield=StudyDescription"
         "&includefield=ModalitiesInStudy", None),
        ("/dicomWeb/studies?StudyDate=20240101-20240301", ["DOE^JANE", "DOE^JOHN"]),
        ("/dicomWeb/studies/%s/series?includefield=SeriesNumber,Modality" % s1.study_uid,
         ["DOE^JOHN", "DOE^JOHN"]),
        ("/dicomWeb/studies/%s/series/%s/instances" % (s1.study_uid, s1.series_uid),
         ["DOE^JOHN", "DOE^JOHN"]),
        ("/dicomWeb/series?Modality=US", ["DOE^JANE"]),
        ("/dicomWeb/instances?PatientName=ROE%5ERICHARD&limit=5", ["ROE^RICHARD", "ROE^RICHARD"]),
        ("/dicomWeb/studies/%s/instances?includefield=00280008" % s2.study_uid,
         ["DOE^JANE", "DOE^JANE"]),
        ("/dicomWeb/studies?PatientName=NOBODY*", []),
    ]


class SearchTest(ReplyAssertions):
    def test_searches_give_the_store_reply(self):
        for target, names in _search_cases():
            with self.subTest(target=target):
                got = self.relay_and_direct("GET", target, {"Accept": DICOM_JSON})
                if names is not None:
                    self.assertEqual(got.status, 200)
                    self.assertEqual(names_of(got.json() if got.body else []), names)

    def test_limit_and_offset_page_through_studies(self):
        pages = []
        for offset in range(4):
            got = self.relay_and_direct("GET", "/dicomWeb/studies?limit=1&offset=%d" % offset,
                                        {"Accept": DICOM_JSON})
            pages += names_of(got.json())
        self.assertEqual(sorted(pages), ["DOE^JANE", "DOE^JOHN", "ROE^RICHARD", "ZED^ZELDA"])

    def test_includefield_adds_attributes(self):
        inst = _state.instances[0]
        got = self.relay_and_direct(
            "GET", "/dicomWeb/studies/%s/series?includefield=SeriesDescription" % inst.study_uid,
            {"Accept": DICOM_JSON})
        descriptions = sorted(tag_values(d, "0008103E")[0] for d in got.json())
        self.assertEqual(descriptions, ["AXIAL 5MM", "T1 SAG"])


def _instance_path(inst):
    return "/dicomWeb/studies/%s/series/%s/instances/%s" % (inst.study_uid, inst.series_uid,
                                                           inst.sop_uid)


class RetrieveTest(ReplyAssertions):
    def test_metadata(self):
        one, multi = _state.instances[0], _state.instances[3]
        for target, count in [
                ("/dicomWeb/studies/%s/metadata" % one.study_uid, 3),
                ("/dicomWeb/studies/%s/series/%s/metadata" % (multi.study_uid, multi.series_uid), 1),
                (_instance_path(multi) + "/metadata", 1)]:
            with self.subTest(target=target):
                got = self.relay_and_direct("GET", target, {"Accept": DICOM_JSON})
                self.assertEqual(got.status, 200)
                self.assertEqual(len(got.json()), count)

    def test_whole_instance_is_the_stored_file(self):
        for inst in (_state.instances[0], _state.instances[3]):
            with self.subTest(instance=inst.name):
                got = self.relay_and_direct("GET", _instance_path(inst),
                                            {"Accept": 'multipart/related; type="application/dicom"'})
                parts = multipart_parts(got.header("Content-Type"), got.body)
                self.assertEqual([p[1] for p in parts], [inst.data])

    def test_series_and_study_retrieve(self):
        inst = _state.instances[0]
        accept = {"Accept": 'multipart/related; type="application/dicom"'}
        for target, members in [
                ("/dicomWeb/studies/%s/series/%s" % (inst.study_uid, inst.series_uid),
                 [i for i in _state.instances if i.series_uid == inst.series_uid]),
                ("/dicomWeb/studies/%s" % inst.study_uid,
                 [i for i in _state.instances if i.study_uid == inst.study_uid])]:
            with self.subTest(target=target):
                got = self.relay_and_direct("GET", target, accept)
                parts = multipart_parts(got.header("Content-Type"), got.body)
                self.assertEqual(sorted(p[1] for p in parts), sorted(i.data for i in members))

    def test_frames(self):
        single, multi = _state.instances[0], _state.instances[3]
        self.assertEqual(len(multi.frames), 3)
        for inst, frames, expected in [(single, "1", [single.frames[0]]),
                                       (multi, "2", [multi.frames[1]]),
                                       (multi, "1,3", [multi.frames[0], multi.frames[2]]),
                                       (multi, "1,2,3", multi.frames)]:
            with self.subTest(instance=inst.name, frames=frames):
                got = self.relay_and_direct("GET", _instance_path(inst) + "/frames/" + frames,
                                            {"Accept": FRAME_ACCEPT})
                self.assertEqual(got.status, 200)
                parts = multipart_parts(got.header("Content-Type"), got.body)
                self.assertEqual([p[1] for p in parts], expected)

    def test_frames_with_unquoted_type(self):
        multi = _state.instances[3]
        got = self.relay_and_direct(
            "GET", _instance_path(multi) + "/frames/3",
            {"Accept": "multipart/related; type=application/octet-stream; transfer-syntax=*"})
        parts = multipart_parts(got.header("Content-Type"), got.body)
        self.assertEqual([p[1] for p in parts], [multi.frames[2]])

    def test_bulk_data(self):
        inst = _state.instances[3]
        metadata = via_relay("GET", _instance_path(inst) + "/metadata", {"Accept": DICOM_JSON})
        self.assertEqual(metadata.status, 200)
        uri = metadata.json()[0].get("7FE00010", {}).get("BulkDataURI")
        if not uri:
            self.skipTest("the store offers no BulkDataURI for the pixel data")
        # The store writes its own root into the URI; the same resource lies below /dicomWeb.
        below = urllib.parse.urlsplit(uri).path.split("/dicom-web/", 1)[1]
        got = self.relay_and_direct("GET", "/dicomWeb/" + below,
                                    {"Accept": 'multipart/related; type="application/octet-stream"'})
        self.assertEqual(got.status, 200)
        parts = multipart_parts(got.header("Content-Type"), got.body)
        self.assertEqual([p[1] for p in parts], [inst.pixel_data])

    def test_rendered_image(self):
        got = self.relay_and_direct("GET", _instance_path(_state.instances[1]) + "/rendered",
                                    {"Accept": "image/png"})
        self.assertEqual(got.status, 200)
        self.assertTrue(got.body.startswith(b"\x89PNG\r\n\x1a\n"))


class LargeInstanceTest(ReplyAssertions):
    def test_large_store_is_accepted(self):
        reply = _state.large_stow
        self.assertEqual(reply.status, 200, reply)
        stored = [tag_values(item, "00081155")[0]
                  for item in tag_values(reply.json(), "00081199")]
        self.assertEqual(stored, [_state.large.sop_uid])

    def test_large_instance_comes_back_whole(self):
        large = _state.large
        got = self.relay_and_direct("GET", _instance_path(large),
                                    {"Accept": 'multipart/related; type="application/dicom"'})
        parts = multipart_parts(got.header("Content-Type"), got.body)
        self.assertEqual(len(parts), 1)
        self.assertTrue(parts[0][1] == large.data, "retrieved file differs from the stored one")

    def test_frames_of_the_large_instance(self):
        large = _state.large
        got = self.relay_and_direct("GET", _instance_path(large) + "/frames/1,33,64",
                                    {"Accept": FRAME_ACCEPT})
        parts = multipart_parts(got.header("Content-Type"), got.body)
        self.assertTrue([p[1] for p in parts] == [large.frames[0], large.frames[32],
                                                  large.frames[63]], "frames differ")


class StreamedUploadTest(ReplyAssertions):
    def test_chunked_store_of_a_multi_frame_instance_is_kept_byte_for_byte(self):
        # 24 MiB, sent chunked in 1 MiB pieces: far over the stream threshold, so the relay
        # passes it on as it arrives rather than holding it.
        inst = dicom_gen.large_instance(frames=96, tag="chunked", seed=5000)
        content_type, body = stow_body([inst])
        pieces = (body[i:i + (1 << 20)] for i in range(0, len(body), 1 << 20))
        conn = relay_connection()
        try:
            conn.request("POST", "/dicomWeb/studies", body=pieces, encode_chunked=True,
                         headers={"Content-Type": content_type, "Accept": DICOM_JSON,
                                  "User-Agent": VIEWER_AGENT})
            reply = conn.getresponse()
            reply_body = reply.read()
        finally:
            conn.close()
        self.assertEqual(reply.status, 200, reply_body[:500])
        stored = direct("GET", forwarded_path(_instance_path(inst)),
                        {"Accept": 'multipart/related; type="application/dicom"'})
        parts = multipart_parts(stored.header("Content-Type"), stored.body)
        self.assertEqual(len(parts), 1)
        self.assertTrue(parts[0][1] == inst.data, "the store holds other bytes than were sent")


class CompressionTest(ReplyAssertions):
    def test_viewer_without_accept_encoding_gets_a_plain_body(self):
        got = via_relay("GET", "/dicomWeb/studies", {"Accept": DICOM_JSON})
        want = direct("GET", "studies", {"Accept": DICOM_JSON})
        self.assertIsNone(want.header("Content-Encoding"))
        self.assertIsNone(got.header("Content-Encoding"))
        self.assertSameReply(got, want)

    def test_viewer_accepting_gzip_gets_the_store_compressed_body(self):
        headers = {"Accept": DICOM_JSON, "Accept-Encoding": "gzip"}
        got = via_relay("GET", "/dicomWeb/studies", headers)
        want = direct("GET", "studies", headers)
        self.assertEqual(want.header("Content-Encoding"), "gzip")
        self.assertEqual(got.header("Content-Encoding"), "gzip")
        self.assertSameReply(got, want)
        plain = direct("GET", "studies", {"Accept": DICOM_JSON})
        self.assertEqual(gzip.decompress(got.body), plain.body)


class ErrorTest(ReplyAssertions):
    def test_unknown_study_is_relayed_as_the_store_404(self):
        target = "/dicomWeb/studies/1.2.826.0.1.999999.404/metadata"
        got = self.relay_and_direct("GET", target, {"Accept": DICOM_JSON})
        self.assertEqual(got.status, 404)
        self.assertTrue(got.header("Content-Type", "").startswith("application/json"), got)
        self.assertIn(b"inexistent", got.body)

    def test_unknown_resource_is_relayed(self):
        got = self.relay_and_direct("GET", "/dicomWeb/no-such-resource", {"Accept": DICOM_JSON})
        self.assertEqual(got.status, 404)

    def test_viewer_authorization_is_replaced_by_the_bearer_token(self):
        got = via_relay("GET", "/dicomWeb/studies",
                        {"Accept": DICOM_JSON, "Authorization": "Bearer viewer-made-up-token"})
        want = direct("GET", "studies", {"Accept": DICOM_JSON})
        self.assertSameReply(got, want)

    @needs_relay
    def test_path_leaving_the_store_is_refused_without_an_upstream_call(self):
        for target in ["/dicomWeb/studies/%2e%2e/%2e%2e/x", "/dicomWeb/studies/1.2.3%3Fa=b",
                       "/dicomWeb/studies/1.2%23frag"]:
            with self.subTest(target=target):
                before = len(_state.peers.hop.targets)
                got = via_relay("GET", target, {"Accept": DICOM_JSON})
                self.assertEqual(got.status, 400, got)
                self.assertEqual(got.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(len(_state.peers.hop.targets), before)


class HeaderTest(ReplyAssertions):
    @needs_relay
    def test_only_the_first_link_line_is_relayed(self):
        got = via_relay("GET", "/dicomWeb/studies", {"Accept": DICOM_JSON})
        self.assertEqual(got.status, 200)
        self.assertEqual(got.header_all("Link"), [peers.LINK_HEADERS[0]])

    @needs_relay
    def test_allowed_origin_gets_the_cross_origin_headers(self):
        got = via_relay("GET", "/dicomWeb/studies", {"Accept": DICOM_JSON,
                                                     "Origin": ALLOWED_ORIGIN})
        self.assertEqual(got.status, 200)
        self.assertEqual(got.header("Access-Control-Allow-Origin"), ALLOWED_ORIGIN)
        self.assertEqual(got.header("Access-Control-Expose-Headers"), "Link")
        self.assertEqual(got.header("Access-Control-Allow-Credentials"), "true")
        other = via_relay("GET", "/dicomWeb/studies", {"Accept": DICOM_JSON,
                                                       "Origin": OTHER_ORIGIN})
        self.assertEqual(other.status, 200)
        self.assertIsNone(other.header("Access-Control-Allow-Origin"))

    @needs_relay
    def test_preflight_is_answered_by_the_relay(self):
        before = len(_state.peers.hop.targets)
        got = via_relay("OPTIONS", "/dicomWeb/studies/1.2.3/series/4.5.6/instances/7.8.9/frames/1",
                        {"Origin": ALLOWED_ORIGIN, "Access-Control-Request-Method": "GET",
                         "Access-Control-Request-Headers": "accept"})
        self.assertEqual(got.status, 200)
        self.assertEqual(got.body, b"")
        self.assertEqual(got.header("Access-Control-Allow-Origin"), ALLOWED_ORIGIN)
        self.assertEqual(got.header("Access-Control-Allow-Methods"), "GET")
        self.assertEqual(got.header("Access-Control-Allow-Headers"), "Accept")
        self.assertEqual(len(_state.peers.hop.targets), before)

    def test_frame_content_type_passes_untouched(self):
        multi = _state.instances[3]
        got = via_relay("GET", _instance_path(multi) + "/frames/1", {"Accept": FRAME_ACCEPT})
        want = direct("GET", forwarded_path(_instance_path(multi) + "/frames/1"),
                      {"Accept": FRAME_ACCEPT})
        self.assertEqual(without_boundary(got.header("Content-Type")),
                         without_boundary(want.header("Content-Type")))
        # The boundary in the header must be the one that delimits the body.
        self.assertEqual(len(multipart_parts(got.header("Content-Type"), got.body)), 1)


class ConcurrencyTest(ReplyAssertions):
    def test_many_requests_at_once(self):
        multi, single = _state.instances[3], _state.instances[0]
        requests = [
            ("/dicomWeb/studies?PatientName=DOE*", {"Accept": DICOM_JSON}),
            ("/dicomWeb/studies/%s/metadata" % single.study_uid, {"Accept": DICOM_JSON}),
            (_instance_path(multi) + "/frames/1,2,3", {"Accept": FRAME_ACCEPT}),
            (_instance_path(single) + "/frames/1", {"Accept": FRAME_ACCEPT}),
            ("/dicomWeb/series?Modality=MR&includefield=SeriesDescription", {"Accept": DICOM_JSON}),
            ("/dicomWeb/studies/1.2.826.0.1.999999.404/metadata", {"Accept": DICOM_JSON}),
        ]
        expected = {t: direct("GET", forwarded_path(t), h) for t, h in requests}

        def viewer(worker):
            conn = relay_connection() if _state.relay is not None else None
            try:
                out = []
                for n in range(len(requests)):
                    target, headers = requests[(worker + n) % len(requests)]
                    out.append((target, via_relay("GET", target, headers, conn=conn)))
                return out
            finally:
                if conn is not None:
                    conn.close()

        with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
            results = [f.result(timeout=REQUEST_TIMEOUT * 2)
                       for f in [pool.submit(viewer, w) for w in range(12)]]
        for target, got in (r for worker in results for r in worker):
            self.assertSameReply(got, expected[target], target)


@needs_relay
class RelayBehaviourTest(unittest.TestCase):
    def test_one_token_request_for_the_whole_run(self):
        via_relay("GET", "/dicomWeb/studies", {"Accept": DICOM_JSON})
        stats = _state.peers.token_service.stats()
        self.assertEqual(stats["rejections"], [])
        self.assertEqual(stats["requests"], 1, stats)

    def test_upstream_urls_are_re_encoded(self):
        for target, _ in _search_cases() + [
                ("/dicomWeb/studies?b=2&a=1&b=1&x=%zz&y=a%20b+c&k&t=~*", None)]:
            with self.subTest(target=target):
                via_relay("GET", target, {"Accept": DICOM_JSON})
                line = "Requesting URL: " + upstream_url(target)
                wait_for(lambda: line in relay_lines(), line)

    def test_upstream_requests_use_http2(self):
        via_relay("GET", "/dicomWeb/studies", {"Accept": DICOM_JSON})

        def relay_lines_in_access_log():
            return [l for l in _state.peers.nginx.access_lines() if '"%s"' % VIEWER_AGENT in l]
        lines = wait_for(relay_lines_in_access_log, "relay requests in the store's access log")
        self.assertEqual(sorted({l.split(" ", 1)[0] for l in lines}), ["HTTP/2.0"], lines[:5])

    def test_access_and_audit_records(self):
        inst = _state.instances[5]
        path = "/dicomWeb/studies/%s/series" % inst.study_uid
        agent = "relay-e2e-records/%s" % uuid.uuid4().hex
        got = via_relay("GET", path + "?SeriesNumber=1", {"Accept": DICOM_JSON,
                                                          "User-Agent": agent})
        self.assertEqual(got.status, 200)

        def find():
            records = relay_records()
            access = [r for r in records if r.get("msg") == "API Request"
                      and r.get("user-agent") == agent]
            return records if access else None
        records = wait_for(find, "API Request record")
        access = [r for r in records if r.get("msg") == "API Request"
                  and r.get("user-agent") == agent]
        self.assertEqual(len(access), 1)
        record = access[0]
        self.assertEqual(list(record), ["level", "time", "caller", "msg", "method", "path",
                                        "query", "status", "latency", "ip", "user-agent",
                                        "bytes", "request_id"])
        self.assertEqual(record["level"], "info")
        self.assertEqual((record["method"], record["path"], record["query"], record["status"],
                          record["bytes"]), ("GET", path, "SeriesNumber=1", 200, len(got.body)))
        self.assertIsInstance(record["latency"], int)
        self.assertTrue(record["ip"].startswith("127.0.0.1:"), record["ip"])

        position = records.index(record)
        audits = [r for r in records[:position] if r.get("msg") == "DICOM Access"
                  and r.get("resource") == path]
        self.assertTrue(audits, "no DICOM Access record before the API Request record")
        audit = audits[-1]
        self.assertEqual(list(audit), ["level", "time", "caller", "msg", "userID", "action",
                                       "resource", "status", "request_id"])
        self.assertEqual(audit["request_id"], record["request_id"])
        self.assertRegex(record["request_id"], "^[0-9a-f]{32}$")
        self.assertEqual((audit["userID"], audit["action"], audit["status"]),
                         ("TODO: userID", "GET", 200))

        lines = relay_lines()
        trace = "Requesting URL: " + upstream_url(path + "?SeriesNumber=1")
        self.assertIn(trace, lines)

    def test_store_error_statuses_are_recorded(self):
        target = "/dicomWeb/studies/1.2.826.0.1.999999.405/metadata"
        got = via_relay("GET", target, {"Accept": DICOM_JSON})
        self.assertEqual(got.status, 404)
        path = target.split("?")[0]
        wait_for(lambda: any(r.get("msg") == "DICOM Access" and r.get("resource") == path
                             and r.get("status") == 404 for r in relay_records()),
                 "DICOM Access record with status 404")


def main(argv):
    global RELAY_BINARY
    args = list(argv)
    if "--relay" in args:
        i = args.index("--relay")
        if i + 1 >= len(args):
            print("--relay needs a path", file=sys.stderr)
            return 2
        RELAY_BINARY = args[i + 1]
        del args[i:i + 2]
    else:
        RELAY_BINARY = os.environ.get("RELAY_BINARY") or None
    if RELAY_BINARY is not None:
        RELAY_BINARY = os.path.abspath(RELAY_BINARY)
        if not os.access(RELAY_BINARY, os.X_OK):
            print("relay binary %s is not executable" % RELAY_BINARY, file=sys.stderr)
            return 2
    program = unittest.main(module=__name__, argv=args, exit=False)
    result = program.result
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    skipped = len(result.skipped)
    print("e2e: %d passed, %d failed, %d skipped" % (max(0, result.testsRun - failed - skipped), failed,
                                                      skipped), flush=True)
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
