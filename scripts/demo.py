#!/usr/bin/env python3
"""The updater against a demo environment, with nothing plugged in and no bucket.

Starts a local s3rver seeded with a small signed catalog, an emulated Corvellian on firmware 1.7
(under umockdev) and the flashing-tool stand-in as the resources' "nrfutil", then runs the app
against them. A minisign key made at start signs every image (its public half goes to the
resources' keys/, so the app checks every signature, as a release build does). When the app exits, everything started here is stopped and its scratch files go.

    scripts/demo.py --build BUILD_DIR [--autopilot SHOTS_DIR [--empty-only]]

With --autopilot the window is first shot with nothing plugged in (an empty umockdev testbed), in
English and in German, then driven along the demo's road (check, Update, new version,
developer-mode panel), with screenshots to SHOTS_DIR; scripts/run-app.sh uses it when there is
no display. --empty-only takes the empty-window shots alone (no s3rver, no emulator). The
developer-mode password of the demo is "corvellian-demo".
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO_PASSWORD = "corvellian-demo"


def log(text):
    print("demo: " + text, flush=True)


def package(kind, version):
    # What the stand-in flashes: its own text package format.
    return "corvellian-test-package 1\nkind=%s\nversion=%s\n" % (kind, version)


def image(key, kind, device, release, version):
    return {"key": key, "body": package(kind, version),
            "metadata": {"corvellian_device": device, "release_type": release, "version": version}}


CATALOG = {
    "bucket": "corvellian",
    "objects": [
        image("corvellian_v1.6.zip", "Corvellian", "corvellian", "release", "1.6"),
        image("corvellian_v1.7.zip", "Corvellian", "corvellian", "release", "1.7"),
        image("corvellian_v1.8.zip", "Corvellian", "corvellian", "release", "1.8"),
        image("corvellian_v1.9.zip", "Corvellian", "corvellian", "beta", "1.9"),
        image("corvellian_v2.0.zip", "Corvellian", "corvellian", "internal", "2.0"),
        image("tessaline_update_V1.1.zip", "Tessaline", "tessaline", "release", "1.1"),
        image("tessaline_update_V1.2.zip", "Tessaline", "tessaline", "release", "1.2"),
        image("tessaline_update_V1.3.zip", "Tessaline", "tessaline", "beta", "1.3"),
    ],
}


def need(path, what):
    if not os.path.exists(path):
        sys.exit("demo: %s is missing (%s); build it first: scripts/run-app.sh does" % (path, what))


def password_setting():
    out = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "hash-dev-password.py")],
                         input=DEMO_PASSWORD.encode(), stdout=subprocess.PIPE, check=True).stdout
    return out.decode().strip()


def signed_catalog(work, keys_dir):
    """CATALOG with a <key>.minisig beside each image, signed by a key made here; the public key
    goes into keys_dir."""
    if shutil.which("minisign") is None:
        sys.exit("demo: minisign is missing (Debian package minisign; scripts/bootstrap.sh installs it)")
    secret = os.path.join(work, "demo.key")
    subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(keys_dir, "demo.pub"), "-s", secret],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    catalog = {"bucket": CATALOG["bucket"], "objects": []}
    for obj in CATALOG["objects"]:
        body = os.path.join(work, "image.bin")
        with open(body, "w", encoding="utf-8") as f:
            f.write(obj["body"])
        meta = obj["metadata"]
        comment = "file:%s device:%s version:%s release_type:%s" % (
            obj["key"], meta["corvellian_device"], meta["version"], meta["release_type"])
        subprocess.run(["minisign", "-S", "-s", secret, "-m", body, "-t", comment], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(body + ".minisig", encoding="utf-8") as f:
            catalog["objects"] += [obj, {"key": obj["key"] + ".minisig", "body": f.read(), "metadata": {}}]
    os.remove(secret)
    return catalog


def start_store(work, catalog):
    catalog_path = os.path.join(work, "catalog.json")
    with open(catalog_path, "w", encoding="utf-8") as f:
        json.dump(catalog, f)
    s3rver = os.path.join(ROOT, "node_modules", ".bin", "s3rver")
    need(s3rver, "s3rver; scripts/bootstrap.sh installs it with npm")
    launcher = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "tests", "support", "s3", "s3bench_launcher.py"),
         "--kind", "s3rver", "--catalog", catalog_path, "--s3rver", s3rver],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = json.loads(launcher.stdout.readline() or '{"event": "error", "message": "no answer"}')
    if ready.get("event") != "ready":
        launcher.kill()
        sys.exit("demo: s3rver did not start: %s" % ready.get("message"))
    log("s3rver at %s, bucket %s, %d objects" % (ready["endpoint"], ready["bucket"], len(catalog["objects"])))
    return launcher, ready


# The window with nothing plugged in, per language: (screenshot, LANG).
EMPTY_SHOTS = (("main-window-empty.png", "en_US.UTF-8"), ("main-window-empty-de.png", "de_DE.UTF-8"))


def shoot_empty_window(autopilot, build, shots, env):
    """The autopilot on an empty testbed, once per language; returns the first failing status."""
    runner = shutil.which("umockdev-run")
    if not runner:
        sys.exit("demo: umockdev-run is missing (apt-get install umockdev)")
    for name, lang in EMPTY_SHOTS:
        run_env = dict(env)
        # LANG alone decides, as on a desktop set to that language.
        for name_var in ("LC_ALL", "LC_MESSAGES", "LANGUAGE"):
            run_env.pop(name_var, None)
        run_env.update({"LANG": lang,
                        "CORVELLIAN_TRANSLATIONS_DIR": os.path.join(build, "src", "app", "translations")})
        log("nothing plugged in, %s; starting %s" % (lang, os.path.basename(autopilot)))
        status = subprocess.run([runner, "--", autopilot, shots, "--empty", name], env=run_env,
                                stdin=subprocess.DEVNULL).returncode
        if status != 0:
            log("the empty window under %s failed with status %d" % (lang, status))
            return status
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--autopilot", metavar="SHOTS_DIR")
    p.add_argument("--empty-only", action="store_true", help="with --autopilot: only the empty-window shots")
    args = p.parse_args()
    build = os.path.abspath(args.build)
    if args.empty_only and not args.autopilot:
        p.error("--empty-only needs --autopilot")

    app = os.path.join(build, "src", "app", "corvellian-updater")
    autopilot = os.path.join(build, "tests", "ui", "corvellian-demo-autopilot")
    emulator = os.path.join(build, "tests", "support", "device", "corvellian-device-emulator")
    nrfutil = os.path.join(build, "tests", "support", "nrfutil", "bin", "nrfutil")
    need(autopilot if args.autopilot else app, "the app")
    if args.empty_only:
        work = tempfile.mkdtemp(prefix="corvellian-demo-")
        try:
            # Resources as in the demo, so the app starts as it does there; nothing is flashed.
            resources = os.path.join(work, "resources")
            os.mkdir(resources)
            shutil.copy(os.path.join(ROOT, "resources", "corvellian_blue_crop.svg"), resources)
            with open(os.path.join(resources, "nrfutil"), "w") as f:
                f.write("#!/bin/sh\nexit 1\n")
            os.chmod(os.path.join(resources, "nrfutil"), 0o755)
            env = dict(os.environ)
            env.update({"TMPDIR": work, "CORVELLIAN_CONFIG": os.path.join(work, "corvellian-updater.conf"),
                        "CORVELLIAN_RESOURCES_DIR": resources})
            return shoot_empty_window(autopilot, build, os.path.abspath(args.autopilot), env)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    need(emulator, "the device emulator")
    need(nrfutil, "the flashing-tool stand-in")
    wrapper = shutil.which("umockdev-wrapper")
    if not wrapper:
        sys.exit("demo: umockdev-wrapper is missing (apt-get install umockdev)")

    work = tempfile.mkdtemp(prefix="corvellian-demo-")
    launcher = None
    child = None
    try:
        resources = os.path.join(work, "resources")
        os.mkdir(resources)
        os.mkdir(os.path.join(resources, "keys"))
        launcher, store = start_store(work, signed_catalog(work, os.path.join(resources, "keys")))
        os.symlink(nrfutil, os.path.join(resources, "nrfutil"))
        shutil.copy(os.path.join(ROOT, "resources", "corvellian_blue_crop.svg"), resources)

        standin = os.path.join(work, "nrfutil-state")
        os.mkdir(standin)
        # Flashing prints its progress, as the real tool does.
        with open(os.path.join(standin, "behaviour"), "w") as f:
            f.write("progress\n")

        config = os.path.join(work, "corvellian-updater.conf")
        fd = os.open(config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("[General]\n%s\n\n" % password_setting())
            f.write("[store]\nbucket=%s\nregion=%s\nendpoint=%s\naccessKeyId=%s\nsecretAccessKey=%s\n"
                    % (store["bucket"], store["region"], store["endpoint"], store["accessKeyId"],
                       store["secretAccessKey"]))

        env = dict(os.environ)
        for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "CORVELLIAN_S3_ENDPOINT",
                     "CORVELLIAN_BUCKET", "CORVELLIAN_REGION", "CORVELLIAN_CA_FILE"):
            env.pop(name, None)
        env.update({"CORVELLIAN_CONFIG": config, "CORVELLIAN_RESOURCES_DIR": resources,
                    "NRFUTIL_STANDIN_STATE": standin, "TMPDIR": work})

        if args.autopilot:
            status = shoot_empty_window(autopilot, build, os.path.abspath(args.autopilot), env)
            if status != 0:
                return status
            env["CORVELLIAN_DEMO_PASSWORD"] = DEMO_PASSWORD
        program = [autopilot, os.path.abspath(args.autopilot)] if args.autopilot else [app]
        log("emulated Corvellian 1.7 (serial 12A); starting %s" % os.path.basename(program[0]))
        child = subprocess.Popen([wrapper, emulator, "--kind", "Corvellian", "--fw", "1.7", "--serial", "12A",
                                  "--tty-base", "30", "--"] + program, env=env, stdin=subprocess.PIPE)
        # The emulator forwards these to the app; the app's exit ends the emulator.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, lambda s, _f: child.send_signal(s))
        status = child.wait()
        log("app exited with status %d" % status)
        return status
    finally:
        if child is not None and child.poll() is None:
            child.terminate()
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
        if launcher is not None:
            try:
                launcher.stdin.close()  # the launcher stops s3rver and removes its files
                launcher.wait(15)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                launcher.kill()
        shutil.rmtree(work, ignore_errors=True)
        log("demo environment stopped")


if __name__ == "__main__":
    sys.exit(main())
