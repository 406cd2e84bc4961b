"""The sample studies: stored through the service (STOW-RS) unless the store already has them."""

import http.client
import json
import os
import sys
import uuid

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import dicom_gen  # noqa: E402

DICOM_JSON = "application/dicom+json"
FRAME_ACCEPT = 'multipart/related; type="application/octet-stream"; transfer-syntax=*'
SOP_INSTANCE_UID = "00080018"
FAILED_SOP_SEQUENCE = "00081198"
REQUEST_TIMEOUT = 60


class SampleError(Exception):
    pass


def _request(port, method, target, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def stored_instance_uids(port):
    """SOP Instance UIDs the store holds, asked through the service."""
    status, body = _request(port, "GET", "/dicomWeb/instances", {"Accept": DICOM_JSON})
    if status == 204 or (status == 200 and not body.strip()):
        return set()
    if status != 200:
        raise SampleError("searching the store's instances answered %d: %s"
                          % (status, body[:500].decode("utf-8", "replace")))
    uids = set()
    for dataset in json.loads(body):
        for value in dataset.get(SOP_INSTANCE_UID, {}).get("Value", []):
            uids.add(value)
    return uids


def _stow_body(instances):
    boundary = "dicomweb-relay-demo-" + uuid.uuid4().hex
    chunks = []
    for inst in instances:
        chunks += [b"--", boundary.encode(), b"\r\nContent-Type: application/dicom\r\n\r\n",
                   inst.data, b"\r\n"]
    chunks += [b"--", boundary.encode(), b"--\r\n"]
    return 'multipart/related; type="application/dicom"; boundary=%s' % boundary, b"".join(chunks)


def load(port):
    """Stores the sample instances the store lacks; returns (instances, how many were stored)."""
    instances = dicom_gen.instances()
    present = stored_instance_uids(port)
    missing = [i for i in instances if i.sop_uid not in present]
    if missing:
        content_type, body = _stow_body(missing)
        status, reply = _request(port, "POST", "/dicomWeb/studies",
                                 {"Content-Type": content_type, "Accept": DICOM_JSON}, body)
        text = reply[:500].decode("utf-8", "replace")
        if status != 200:
            raise SampleError("storing the sample studies answered %d: %s" % (status, text))
        failed = json.loads(reply).get(FAILED_SOP_SEQUENCE, {}).get("Value", [])
        if failed:
            raise SampleError("the store refused %d sample instance(s): %s" % (len(failed), text))
    return instances, len(missing)


def example_requests(base_url, instances):
    """Three curl commands against the service: search, study metadata, one frame."""
    study = instances[0]
    frame = next(i for i in instances if i.study_uid == study.study_uid)
    frame_path = "/studies/%s/series/%s/instances/%s/frames/1" % (
        frame.study_uid, frame.series_uid, frame.sop_uid)
    return [
        "curl -H 'Accept: %s' %s/studies" % (DICOM_JSON, base_url),
        "curl -H 'Accept: %s' %s/studies/%s/metadata" % (DICOM_JSON, base_url, study.study_uid),
        "curl -H 'Accept: %s' -o frame.bin %s%s" % (FRAME_ACCEPT, base_url, frame_path),
    ]


def study_count(instances):
    return len({i.study_uid for i in instances})
