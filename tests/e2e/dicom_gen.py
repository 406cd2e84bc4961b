#!/usr/bin/python3
"""Writes small but valid DICOM files (Part 10, Explicit VR Little Endian) for the end-to-end tests.

The data set is fixed: three patients, five series, seven instances, among them single-frame
16-bit images and one 8-bit multi-frame image. UIDs are derived from fixed names, so every run
produces the same files byte for byte.

    /usr/bin/python3 tests/e2e/dicom_gen.py OUTDIR     # writes the files and prints a manifest
"""

import dataclasses
import json
import os
import struct
import sys
import uuid

EXPLICIT_VR_LITTLE_ENDIAN = "1.2.840.10008.1.2.1"
CT_IMAGE_STORAGE = "1.2.840.10008.5.1.4.1.1.2"
MR_IMAGE_STORAGE = "1.2.840.10008.5.1.4.1.1.4"
US_MULTIFRAME_IMAGE_STORAGE = "1.2.840.10008.5.1.4.1.1.3.1"
XA_IMAGE_STORAGE = "1.2.840.10008.5.1.4.1.1.12.1"

# UUID-derived UIDs (the 2.25 arc) need no registered root and stay unique.
_UID_NAMESPACE = uuid.UUID("6f3c1d0e-7a52-4b8e-9d61-2f4e8a9b0c17")
IMPLEMENTATION_CLASS_UID = "2.25." + str(uuid.uuid5(_UID_NAMESPACE, "implementation").int)
IMPLEMENTATION_VERSION = "RELAY_E2E_1"

# VRs with a 2-byte reserved field and a 4-byte length in explicit VR encoding.
_LONG_VRS = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"}


def uid(name):
    return "2.25." + str(uuid.uuid5(_UID_NAMESPACE, name).int)


def _pad(vr, value):
    if len(value) % 2 == 0:
        return value
    return value + (b"\0" if vr in ("UI", "OB", "OW", "UN") else b" ")


def _element(group, elem, vr, value):
    if isinstance(value, str):
        value = value.encode("ascii")
    value = _pad(vr, value)
    head = struct.pack("<HH", group, elem) + vr.encode("ascii")
    if vr in _LONG_VRS:
        return head + b"\0\0" + struct.pack("<I", len(value)) + value
    if len(value) > 0xFFFF:
        raise ValueError("value too long for a short VR")
    return head + struct.pack("<H", len(value)) + value


def _us(value):
    return struct.pack("<H", value)


@dataclasses.dataclass
class Instance:
    """One generated instance: the identifiers the tests look for and the exact file bytes."""

    name: str
    patient_name: str
    patient_id: str
    study_uid: str
    study_description: str
    study_date: str
    accession: str
    series_uid: str
    series_number: int
    series_description: str
    modality: str
    sop_class_uid: str
    sop_uid: str
    instance_number: int
    rows: int
    columns: int
    bits_allocated: int
    frames: list  # raw pixel bytes of each frame, in order
    data: bytes = b""
    path: str = ""

    @property
    def pixel_data(self):
        return b"".join(self.frames)

    def manifest(self):
        d = dataclasses.asdict(self)
        del d["frames"], d["data"]
        d["number_of_frames"] = len(self.frames)
        d["frame_lengths"] = [len(f) for f in self.frames]
        return d


def _frame16(rows, columns, seed):
    values = ((x * 1009 + y * 37 + seed * 4099) & 0xFFFF for y in range(rows) for x in range(columns))
    return struct.pack("<%dH" % (rows * columns), *values)


_RAMP = bytes(range(256)) * 9


def _frame8(rows, columns, seed):
    # Pixel (x, y) is (x + 2y + 53 seed) mod 256: each row is a slice of a repeated ramp.
    assert columns <= len(_RAMP) - 256
    rows_out = []
    for y in range(rows):
        start = (2 * y + 53 * seed) & 0xFF
        rows_out.append(_RAMP[start:start + columns])
    return b"".join(rows_out)


def encode(inst):
    """Returns the Part-10 file bytes of one instance."""
    frames = len(inst.frames)
    bits = inst.bits_allocated
    elements = [
        (0x0008, 0x0005, "CS", "ISO_IR 100"),
        (0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\AXIAL"),
        (0x0008, 0x0016, "UI", inst.sop_class_uid),
        (0x0008, 0x0018, "UI", inst.sop_uid),
        (0x0008, 0x0020, "DA", inst.study_date),
        (0x0008, 0x0030, "TM", "101500"),
        (0x0008, 0x0050, "SH", inst.accession),
        (0x0008, 0x0060, "CS", inst.modality),
        (0x0008, 0x0090, "PN", "WELBY^MARCUS"),
        (0x0008, 0x1030, "LO", inst.study_description),
        (0x0008, 0x103E, "LO", inst.series_description),
        (0x0010, 0x0010, "PN", inst.patient_name),
        (0x0010, 0x0020, "LO", inst.patient_id),
        (0x0010, 0x0030, "DA", "19700101"),
        (0x0010, 0x0040, "CS", "O"),
        (0x0020, 0x000D, "UI", inst.study_uid),
        (0x0020, 0x000E, "UI", inst.series_uid),
        (0x0020, 0x0010, "SH", inst.accession[-4:]),
        (0x0020, 0x0011, "IS", str(inst.series_number)),
        (0x0020, 0x0013, "IS", str(inst.instance_number)),
        (0x0028, 0x0002, "US", _us(1)),
        (0x0028, 0x0004, "CS", "MONOCHROME2"),
        (0x0028, 0x0010, "US", _us(inst.rows)),
        (0x0028, 0x0011, "US", _us(inst.columns)),
        (0x0028, 0x0100, "US", _us(bits)),
        (0x0028, 0x0101, "US", _us(bits)),
        (0x0028, 0x0102, "US", _us(bits - 1)),
        (0x0028, 0x0103, "US", _us(0)),
        (0x7FE0, 0x0010, "OW" if bits == 16 else "OB", inst.pixel_data),
    ]
    if frames > 1:
        elements += [
            (0x0018, 0x1063, "DS", "33.3"),  # Frame Time
            (0x0028, 0x0008, "IS", str(frames)),
            # Frame Increment Pointer: the frames are spaced by Frame Time.
            (0x0028, 0x0009, "AT", struct.pack("<HH", 0x0018, 0x1063)),
        ]
    return _part10(elements, inst.sop_class_uid, inst.sop_uid)


def _part10(elements, sop_class_uid, sop_uid):
    """The Part-10 file of a data set given as (group, element, VR, value) tuples."""
    elements = sorted(elements, key=lambda e: (e[0], e[1]))
    dataset = b"".join(_element(*e) for e in elements)

    meta_body = b"".join(
        [
            _element(0x0002, 0x0001, "OB", b"\x00\x01"),
            _element(0x0002, 0x0002, "UI", sop_class_uid),
            _element(0x0002, 0x0003, "UI", sop_uid),
            _element(0x0002, 0x0010, "UI", EXPLICIT_VR_LITTLE_ENDIAN),
            _element(0x0002, 0x0012, "UI", IMPLEMENTATION_CLASS_UID),
            _element(0x0002, 0x0013, "SH", IMPLEMENTATION_VERSION),
        ]
    )
    meta = _element(0x0002, 0x0000, "UL", struct.pack("<I", len(meta_body))) + meta_body
    return b"\0" * 128 + b"DICM" + meta + dataset


# (patient name, patient id, study description, date, [(modality, series number, series
# description, instance count, kind)]); kind "ct16"/"mr16" is one 64x64 16-bit frame, "us8x3" is
# three 32x48 8-bit frames.
_STUDIES = [
    ("DOE^JOHN", "E2E-0001", "CT HEAD", "20240102",
     [("CT", 1, "AXIAL 5MM", 2, "ct16"), ("MR", 2, "T1 SAG", 1, "mr16")]),
    ("DOE^JANE", "E2E-0002", "US ABDOMEN", "20240215",
     [("US", 1, "CINE LOOP", 1, "us8x3"), ("CT", 2, "SCOUT", 1, "ct16")]),
    ("ROE^RICHARD", "E2E-0003", "MR KNEE", "20240311",
     [("MR", 1, "PD COR", 2, "mr16")]),
]


def instances():
    """Returns the fixed data set, each instance with its encoded bytes (no files written)."""
    out = []
    seed = 0
    for s_index, (patient, pid, description, date, series) in enumerate(_STUDIES, 1):
        study_uid = uid("study-%d" % s_index)
        for modality, number, series_description, count, kind in series:
            series_uid = uid("study-%d/series-%d" % (s_index, number))
            for i in range(1, count + 1):
                seed += 1
                if kind == "us8x3":
                    rows, columns, bits, sop_class = 32, 48, 8, US_MULTIFRAME_IMAGE_STORAGE
                    frames = [_frame8(rows, columns, seed * 3 + f) for f in range(3)]
                else:
                    rows, columns, bits = 64, 64, 16
                    sop_class = CT_IMAGE_STORAGE if kind == "ct16" else MR_IMAGE_STORAGE
                    frames = [_frame16(rows, columns, seed)]
                name = "s%d-se%d-i%d" % (s_index, number, i)
                inst = Instance(
                    name=name, patient_name=patient, patient_id=pid, study_uid=study_uid,
                    study_description=description, study_date=date,
                    accession="ACC%05d" % s_index, series_uid=series_uid, series_number=number,
                    series_description=series_description, modality=modality,
                    sop_class_uid=sop_class, sop_uid=uid("%s/instance" % name),
                    instance_number=i, rows=rows, columns=columns, bits_allocated=bits,
                    frames=frames)
                inst.data = encode(inst)
                out.append(inst)
    return out


def large_instance(frames=64, tag="large", seed=1000):
    """One big 8-bit multi-frame instance (512x512, 16 MiB of pixels with 64 frames) of its own
    patient and study, for request and reply bodies far beyond the usual buffer sizes. Another
    `tag` makes another study with other UIDs."""
    rows = columns = 512
    inst = Instance(
        name="%s-xa" % tag, patient_name="ZED^ZELDA", patient_id="E2E-0004",
        study_uid=uid("study-%s" % tag), study_description="XA RUN", study_date="20240404",
        accession="ACC00004", series_uid=uid("study-%s/series-1" % tag), series_number=1,
        series_description="CINE 15FPS", modality="XA", sop_class_uid=XA_IMAGE_STORAGE,
        sop_uid=uid("study-%s/series-1/instance-1" % tag), instance_number=1, rows=rows,
        columns=columns, bits_allocated=8,
        frames=[_frame8(rows, columns, seed + f) for f in range(frames)])
    inst.data = encode(inst)
    return inst


ENCAPSULATED_PDF_STORAGE = "1.2.840.10008.5.1.4.1.1.104.1"
SECONDARY_CAPTURE_STORAGE = "1.2.840.10008.5.1.4.1.1.7"


# The text the generated PDF shows.
PDF_TEXT = "dicomweb-relay encapsulated PDF"


def pdf_document(text=PDF_TEXT):
    """A one-page PDF showing `text`, with a correct cross-reference table."""
    stream = b"BT /F1 24 Tf 72 700 Td (" + text.encode("ascii") + b") Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    return out if len(out) % 2 == 0 else out + b"\n"


@dataclasses.dataclass
class BulkInstance:
    """An instance whose interest is one large binary value: its tag and exact bytes."""

    name: str
    study_uid: str
    series_uid: str
    sop_uid: str
    tag: str  # as DICOM JSON names it, "00420011"
    value: bytes
    data: bytes = b""


def _bulk_instance(name, sop_class, modality, extra, tag, value):
    study_uid, series_uid = uid("%s/study" % name), uid("%s/series" % name)
    sop_uid = uid("%s/instance" % name)
    elements = [
        (0x0008, 0x0016, "UI", sop_class),
        (0x0008, 0x0018, "UI", sop_uid),
        (0x0008, 0x0020, "DA", "20240505"),
        (0x0008, 0x0060, "CS", modality),
        (0x0010, 0x0010, "PN", "BULK^BETTY"),
        (0x0010, 0x0020, "LO", "E2E-0005"),
        (0x0020, 0x000D, "UI", study_uid),
        (0x0020, 0x000E, "UI", series_uid),
        (0x0020, 0x0011, "IS", "1"),
        (0x0020, 0x0013, "IS", "1"),
    ] + extra
    inst = BulkInstance(name=name, study_uid=study_uid, series_uid=series_uid, sop_uid=sop_uid,
                        tag=tag, value=value)
    inst.data = _part10(elements, sop_class, sop_uid)
    return inst


def encapsulated_pdf():
    """An Encapsulated PDF instance; its document is the (0042,0011) value."""
    pdf = pdf_document()
    return _bulk_instance("pdf", ENCAPSULATED_PDF_STORAGE, "DOC", [
        (0x0028, 0x0301, "CS", "NO"),
        (0x0042, 0x0010, "ST", "RELAY E2E REPORT"),
        (0x0042, 0x0011, "OB", pdf),
        (0x0042, 0x0012, "LO", "application/pdf"),
    ], "00420011", pdf)


def large_ob_instance(size=300 * 1024):
    """A Secondary Capture instance with one large private OB value (0009,1010)."""
    value = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(size))
    return _bulk_instance("large-ob", SECONDARY_CAPTURE_STORAGE, "OT", [
        (0x0008, 0x0064, "CS", "WSD"),
        (0x0009, 0x0010, "LO", "RELAY E2E"),
        (0x0009, 0x1010, "OB", value),
    ], "00091010", value)


def write(out_dir):
    """Writes every instance as OUTDIR/<name>.dcm and returns the instances with their paths."""
    os.makedirs(out_dir, exist_ok=True)
    result = instances()
    for inst in result:
        inst.path = os.path.join(out_dir, inst.name + ".dcm")
        with open(inst.path, "wb") as f:
            f.write(inst.data)
    return result


def main(argv):
    if len(argv) != 2:
        print("usage: dicom_gen.py OUTDIR", file=sys.stderr)
        return 2
    print(json.dumps([i.manifest() for i in write(argv[1])], indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
