#!/usr/bin/env python3
"""Builds the Debian package from a built tree and checks it the way a user's machine sees it.

    test_package.py --build-dir DIR --deb-version VERSION --nrfutil STAND_IN

The package is made with cpack in a temporary directory, checked with lintian, unpacked with
dpkg-deb -x into a throwaway root, and the program is started from that root. Exits 77 (skipped)
when a tool is missing, naming the Debian package that provides it.
"""

import argparse
import functools
import gzip
import io
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

SKIP = 77
APP_ID = "com.corvellian.Updater"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)

# (program, Debian package that provides it)
TOOLS = [
    ("cpack", "cmake"),
    ("dpkg-deb", "dpkg"),
    ("dpkg-shlibdeps", "dpkg-dev"),
    ("file", "file"),
    ("lintian", "lintian"),
    ("desktop-file-validate", "desktop-file-utils"),
    ("appstreamcli", "appstream"),
]

# Every regular file of the package and its mode; anything else (nrfutil, a test program) is a fault.
EXPECTED_FILES = {
    "usr/bin/corvellian-updater": 0o755,
    "usr/lib/corvellian-updater/corvellian_blue_crop.svg": 0o644,
    # The window, a module the program loads only to open it.
    "usr/lib/corvellian-updater/modules/corvellian-updater-window.so": 0o644,
    "usr/lib/udev/rules.d/70-corvellian-updater.rules": 0o644,
    f"usr/share/applications/{APP_ID}.desktop": 0o644,
    f"usr/share/metainfo/{APP_ID}.metainfo.xml": 0o644,
    f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg": 0o644,
    "usr/share/doc/corvellian-updater/copyright": 0o644,
    "usr/share/doc/corvellian-updater/changelog.Debian.gz": 0o644,
    "usr/share/man/man1/corvellian-updater.1.gz": 0o644,
    "usr/share/corvellian-updater/translations/corvellian-updater_de.qm": 0o644,
    **{f"usr/share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png": 0o644 for n in ICON_SIZES},
}

# Libraries the program links, as they must appear in Depends (t64: Debian's later names).
EXPECTED_DEPENDS = [
    r"libc6",
    r"libstdc\+\+6",
    r"libqt6core6(t64)?",
    r"libqt6gui6(t64)?",
    r"libqt6widgets6(t64)?",
    r"libqt6serialport6",
    r"libqt6svg6",
    r"libqt6dbus6(t64)?",
    r"libxcb1",
    r"libudev1",
]

# lintian warnings accepted, each with the reason; any other warning or error fails.
ACCEPTED_LINTIAN_WARNINGS = {
    # Asks for the "Closes: #<ITP bug>" of a first upload to Debian's archive; this package is
    # distributed by its maker, there is no such bug.
    "initial-upload-closes-no-bugs": "not uploaded to Debian",
}

# Diagnostic lines of the program's start: whether it found nrfutil in its resources directory.
FOUND = "Delegate set in USBDeviceViewModel"
NOT_FOUND = "nrfutil binary not found in the app bundle"

args = None
work = None  # temporary directory holding the package and the unpacked root
deb = None
root = None


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def setUpModule():
    global work, deb, root
    work = tempfile.mkdtemp(prefix="corvellian-package-")
    out = os.path.join(work, "out")
    r = run(["cpack", "-G", "DEB", "--config", os.path.join(args.build_dir, "CPackConfig.cmake"), "-B", out])
    if r.returncode != 0:
        raise RuntimeError("cpack failed:\n" + r.stdout)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    if len(debs) != 1:
        raise RuntimeError(f"cpack made {debs}, not one .deb:\n{r.stdout}")
    deb = os.path.join(out, debs[0])
    root = os.path.join(work, "root")
    r = run(["dpkg-deb", "-x", deb, root])
    if r.returncode != 0:
        raise RuntimeError("dpkg-deb -x failed:\n" + r.stdout)


def tearDownModule():
    if work and not os.environ.get("CORVELLIAN_KEEP_PACKAGE"):
        shutil.rmtree(work, ignore_errors=True)
    elif work:
        print(f"package kept in {work}")


@functools.cache
def control():
    r = run(["dpkg-deb", "-f", deb])
    fields, name = {}, None
    for line in r.stdout.splitlines():
        if line.startswith((" ", "\t")) and name:
            fields[name] += "\n" + line
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


@functools.cache
def members():
    """The package's data members by path, read once."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        names = {re.sub(r"^\./", "", m.name).rstrip("/"): m for m in tar.getmembers()}
    names.pop(".", None)
    names.pop("", None)
    return names


class PackageContents(unittest.TestCase):
    def test_each_file_in_its_place_with_its_mode(self):
        contents = members()
        files = {n: m for n, m in contents.items() if not m.isdir()}
        self.assertEqual(sorted(files), sorted(EXPECTED_FILES))
        for name, mode in EXPECTED_FILES.items():
            with self.subTest(name=name):
                m = files[name]
                self.assertTrue(m.isfile(), f"{name} is not a regular file")
                self.assertEqual(oct(m.mode & 0o7777), oct(mode))
                self.assertEqual((m.uid, m.gid, m.uname, m.gname), (0, 0, "root", "root"))

    def test_directories_are_public_and_lead_to_files(self):
        ancestors = {os.path.dirname(n) for n in EXPECTED_FILES}
        for n in list(ancestors):
            while n:
                ancestors.add(n)
                n = os.path.dirname(n)
        for name, m in members().items():
            if not m.isdir():
                continue
            with self.subTest(name=name):
                self.assertIn(name, ancestors, "empty or unexpected directory")
                self.assertEqual(oct(m.mode & 0o7777), oct(0o755))
                self.assertEqual((m.uid, m.gid), (0, 0))

    def test_icons_have_their_directory_size(self):
        for n in ICON_SIZES:
            with self.subTest(size=n):
                self.assertEqual(png_size(os.path.join(root, f"usr/share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png")), (n, n))

    def test_changelog_is_compressed_without_name_or_time(self):
        path = os.path.join(root, "usr/share/doc/corvellian-updater/changelog.Debian.gz")
        with open(path, "rb") as f:
            head = f.read(10)
        flags, mtime = head[3], struct.unpack("<I", head[4:8])[0]
        self.assertEqual(flags & 0x08, 0, "file name stored (gzip without -n)")
        self.assertEqual(mtime, 0, "time stamp stored (gzip without -n)")
        self.assertEqual(head[8], 2, "not compressed with -9")
        with gzip.open(path, "rt") as f:
            first = f.readline()
        self.assertTrue(first.startswith(f"corvellian-updater ({args.deb_version}) "), first)


class PackageControl(unittest.TestCase):
    def test_fields(self):
        fields = control()
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        for name, want in [("Package", "corvellian-updater"), ("Version", args.deb_version),
                           ("Architecture", arch), ("Section", "utils"), ("Priority", "optional")]:
            with self.subTest(field=name):
                self.assertEqual(fields.get(name), want)
        self.assertRegex(fields.get("Maintainer", ""), r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        description = fields.get("Description", "").splitlines()
        self.assertGreater(len(description), 3, "no extended description")

    def test_depends_were_computed(self):
        depends = [d.strip().split(" ")[0] for d in re.split(r"[,|]", control().get("Depends", ""))]
        for pattern in EXPECTED_DEPENDS:
            with self.subTest(library=pattern):
                self.assertTrue(any(re.fullmatch(pattern, d) for d in depends), f"Depends: {depends}")


class PackageLint(unittest.TestCase):
    def test_lintian(self):
        cmd = ["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", "--display-info"]
        if ACCEPTED_LINTIAN_WARNINGS:
            cmd += ["--suppress-tags", ",".join(ACCEPTED_LINTIAN_WARNINGS)]
        r = run(cmd + [deb])
        print(r.stdout, end="")
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_desktop_entry_validates(self):
        r = run(["desktop-file-validate", os.path.join(root, f"usr/share/applications/{APP_ID}.desktop")])
        self.assertEqual((r.returncode, r.stdout), (0, ""))

    def test_metainfo_validates_and_names_this_release(self):
        path = os.path.join(root, f"usr/share/metainfo/{APP_ID}.metainfo.xml")
        r = run(["appstreamcli", "validate", "--no-net", "--strict", "--explain", path])
        print(r.stdout, end="")
        self.assertEqual(r.returncode, 0, r.stdout)
        releases = ET.parse(path).getroot().findall("./releases/release")
        self.assertEqual(releases[0].get("version") if releases else None, args.deb_version.rsplit("-", 1)[0])

    def test_installed_tree_validates(self):
        # The metainfo's launchable, the desktop entry and the icons, as found in the installed tree.
        r = run(["appstreamcli", "validate-tree", "--no-net", "--strict", "--explain", root])
        print(r.stdout, end="")
        self.assertEqual(r.returncode, 0, r.stdout)


class InstalledProgram(unittest.TestCase):
    def start(self, home):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("CORVELLIAN_", "AWS_", "NRFUTIL_STANDIN", "XDG_"))}
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env.update({
            "QT_QPA_PLATFORM": "offscreen",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
            "TMPDIR": home,
            "CORVELLIAN_CONFIG": os.path.join(home, "corvellian-updater.conf"),
            # Nothing may reach a real store from here.
            "CORVELLIAN_S3_ENDPOINT": "http://127.0.0.1:9",
        })
        return subprocess.Popen([os.path.join(root, "usr/bin/corvellian-updater")], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)

    def lines_until(self, proc, markers, timeout):
        """Standard output until a marker line or the bound; the program has no way to quit
        by itself, so it is then terminated."""
        lines, q = [], queue.Queue()

        def read():
            for line in proc.stdout:
                q.put(line.rstrip("\n"))
            q.put(None)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                try:
                    line = q.get(timeout=0.2)
                except queue.Empty:
                    continue
                if line is None:
                    break
                lines.append(line)
                if line in markers:
                    break
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            reader.join(10)
            proc.stdout.close()
        return lines

    def test_finds_nrfutil_in_its_resources_directory(self):
        tool = os.path.join(root, "usr/lib/corvellian-updater/nrfutil")
        # (case, nrfutil placed, line expected, line that must not appear)
        cases = [
            ("placed", True, FOUND, NOT_FOUND),
            ("missing", False, NOT_FOUND, FOUND),
        ]
        for name, placed, want, unwanted in cases:
            with self.subTest(nrfutil=name):
                if placed:
                    shutil.copyfile(args.nrfutil, tool)
                    os.chmod(tool, 0o755)
                elif os.path.exists(tool):
                    os.unlink(tool)
                home = tempfile.mkdtemp(prefix="home-", dir=work)
                proc = self.start(home)
                lines = self.lines_until(proc, {FOUND, NOT_FOUND}, timeout=60)
                tail = "\n".join(lines[-15:])
                self.assertIn(want, lines, tail)
                self.assertNotIn(unwanted, lines, tail)
        if os.path.exists(tool):
            os.unlink(tool)


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--build-dir", required=True)
    p.add_argument("--deb-version", required=True)
    p.add_argument("--nrfutil", required=True)
    args, rest = p.parse_known_args()
    missing = [f"{tool} (apt-get install {pkg})" for tool, pkg in TOOLS if not shutil.which(tool)]
    if missing:
        print("SKIP: missing " + ", ".join(missing))
        return SKIP
    result = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
