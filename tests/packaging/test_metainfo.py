#!/usr/bin/env python3
"""The AppStream metainfo as configured: valid for software centres, every screenshot it
names is one of the committed images (docs/images), at the size it states, and it provides the
modaliases of exactly the USB ids of the device kinds table (as corvellian-device-kinds prints them).

    test_metainfo.py METAINFO IMAGES_DIR DEVICE_KINDS_PROGRAM
"""

import os
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def main():
    metainfo, images, kinds = sys.argv[1], sys.argv[2], sys.argv[3]
    if not shutil.which("appstreamcli"):
        print("SKIP: appstreamcli is missing (apt-get install appstream)")
        return 77
    failures = []
    r = subprocess.run(["appstreamcli", "validate", "--no-net", "--strict", "--explain", metainfo],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    if r.returncode != 0:
        failures.append("appstreamcli validate:\n" + r.stdout)

    root = ET.parse(metainfo).getroot()
    urls = {u.get("type") for u in root.findall("url")}
    for kind in ("homepage", "help"):
        if kind not in urls:
            failures.append("no <url type=\"%s\">" % kind)
    shots = root.findall("screenshots/screenshot")
    if not shots:
        failures.append("no <screenshots>")
    if sum(1 for s in shots if s.get("type") == "default") != 1:
        failures.append("exactly one screenshot must be the default")
    for shot in shots:
        if not (shot.findtext("caption") or "").strip():
            failures.append("a screenshot without a caption")
        for image in shot.findall("image"):
            url = (image.text or "").strip()
            if not url.startswith("https://"):
                failures.append("screenshot not on https: " + url)
            name = os.path.basename(url)
            path = os.path.join(images, name)
            if not os.path.isfile(path):
                failures.append("screenshot %s is not committed in %s" % (name, images))
                continue
            size = png_size(path)
            if size is None:
                failures.append("%s is not a PNG" % name)
            elif image.get("width") and (int(image.get("width")), int(image.get("height"))) != size:
                failures.append("%s is %dx%d, the metainfo says %sx%s" % (name, size[0], size[1],
                                                                        image.get("width"), image.get("height")))
    ids = subprocess.run([kinds, "ids"], stdout=subprocess.PIPE, text=True, check=True, timeout=60).stdout
    wanted = ["usb:v%sp%sd*" % (vid.upper(), pid.upper()) for _, vid, pid in (l.split() for l in ids.splitlines())]
    provided = [(m.text or "").strip() for m in root.findall("provides/modalias")]
    if not wanted or sorted(provided) != sorted(set(wanted)):
        failures.append("modaliases %s, the device kinds have %s" % (provided, wanted))
    for f in failures:
        print("FAIL: " + f)
    if not failures:
        print("metainfo: %d screenshots, valid" % len(shots))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
