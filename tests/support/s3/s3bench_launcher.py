#!/usr/bin/env python3
"""Runs one loopback S3 server for a test and seeds it.

Talks JSON lines: one event line on stdout when the server is ready (or failed),
then one reply line per command read from stdin. Exits, taking the server and
its scratch directory with it, when stdin closes or the parent dies.
"""

import argparse
import base64
import concurrent.futures
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PR_SET_PDEATHSIG = 1
REGION = "eu-west-2"

# The protocol owns the real stdout; anything else that prints (moto announces
# its thread there) is sent to stderr instead.
_proto = os.fdopen(os.dup(1), "w", buffering=1, encoding="utf-8")
os.dup2(2, 1)


def send(obj):
    _proto.write(json.dumps(obj) + "\n")
    _proto.flush()


def die_with_parent(sig=signal.SIGKILL):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, int(sig), 0, 0, 0)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def generated_body(size):
    pattern = bytes(i % 251 for i in range(251))
    reps, rest = divmod(size, 251)
    return pattern * reps + pattern[:rest]


def object_body(obj):
    if "bodyBase64" in obj:
        return base64.b64decode(obj["bodyBase64"])
    if "body" in obj:
        return obj["body"].encode("utf-8")
    return generated_body(int(obj.get("size", 0)))


def expand_catalog(catalog):
    objects = list(catalog.get("objects", []))
    for gen in catalog.get("generated", []):
        for i in range(int(gen["count"])):
            objects.append({
                "key": "%s%04d%s" % (gen["prefix"], i, gen.get("suffix", "")),
                "size": gen.get("size", 16),
                "metadata": gen.get("metadata", {}),
            })
    return objects


def wait_for_port(port, deadline, proc=None):
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class S3rverBackend:
    access_key = "S3RVER"
    secret_key = "S3RVER"

    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.data_dir = os.path.join(workdir, "data")
        os.makedirs(self.data_dir)
        self.https = args.kind == "s3rver-https"
        self.ca_file = ""
        self.proc = None
        self.port = 0
        self.client = None
        self.log = open(os.path.join(workdir, "s3rver.log"), "ab")
        if self.https:
            self.make_certs()

    def make_certs(self):
        d = self.workdir
        ca_key, ca_pem = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
        key, csr, cert = (os.path.join(d, n) for n in ("server.key", "server.csr", "server.pem"))
        ext = os.path.join(d, "server.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
            "-days", "2", "-subj", "/CN=Corvellian test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=127.0.0.1")
        run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-days", "2", "-out", cert, "-extfile", ext)
        self.ca_file = ca_pem
        self.key_file, self.cert_file = key, cert

    @property
    def endpoint(self):
        return "%s://127.0.0.1:%d" % ("https" if self.https else "http", self.port)

    def start(self, deadline):
        # A fresh port only on the first start; restarts must come back where
        # the client under test is pointed.
        attempts = 3 if self.port == 0 else 1
        for _ in range(attempts):
            port = self.port or free_port()
            cmd = [self.args.node, "--openssl-legacy-provider", self.args.s3rver,
                   "-d", self.data_dir, "-a", "127.0.0.1", "-p", str(port), "--silent",
                   "--configure-bucket", self.args.bucket]
            if self.https:
                cmd += ["--key", self.key_file, "--cert", self.cert_file]
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log,
                                         stderr=self.log, preexec_fn=die_with_parent)
            if wait_for_port(port, deadline, self.proc):
                self.port = port
                return
            self.stop()
            if time.monotonic() >= deadline:
                break
        raise RuntimeError("s3rver did not come up on 127.0.0.1 (log: %s)" % self.tail_log())

    def tail_log(self):
        try:
            with open(self.log.name, "rb") as f:
                return f.read()[-400:].decode("utf-8", "replace").strip().replace("\n", " | ")
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None

    def serving(self):
        return self.proc is not None and self.proc.poll() is None

    def s3(self):
        if self.client is None:
            import boto3
            from botocore.config import Config
            self.client = boto3.client(
                "s3", endpoint_url=self.endpoint, region_name=REGION,
                aws_access_key_id=self.access_key, aws_secret_access_key=self.secret_key,
                verify=self.ca_file or None,
                # s3rver keeps an aws-chunked body verbatim, framing and all, and
                # botocore chunks uploads over TLS when it adds a checksum.
                config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 2},
                              max_pool_connections=8,
                              request_checksum_calculation="when_required"))
        return self.client

    def put(self, obj):
        self.s3().put_object(Bucket=self.args.bucket, Key=obj["key"], Body=object_body(obj),
                             Metadata=obj.get("metadata", {}))

    def delete(self, key):
        self.s3().delete_object(Bucket=self.args.bucket, Key=key)

    def seed(self, objects):
        self.s3()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for f in [pool.submit(self.put, o) for o in objects]:
                f.result()


class FaultInjector:
    """WSGI middleware: answers matching requests with an error, or late."""

    def __init__(self, app, bucket, faults):
        self.app, self.bucket, self.faults = app, bucket, faults

    def match(self, environ):
        path = environ.get("PATH_INFO", "").encode("latin-1").decode("utf-8", "replace")
        prefix = "/" + self.bucket
        if not (path == prefix or path.startswith(prefix + "/")):
            return None
        key = path[len(prefix) + 1:]
        method = environ.get("REQUEST_METHOD", "")
        for f in self.faults:
            if f["times"] != 0 and f["key"] == key and f["method"] in ("", method):
                if f["times"] > 0:
                    f["times"] -= 1
                return f
        return None

    def __call__(self, environ, start_response):
        f = self.match(environ)
        if f is None:
            return self.app(environ, start_response)
        if f["delayMs"] > 0:
            time.sleep(f["delayMs"] / 1000.0)
        if f["status"] == 0:
            return self.app(environ, start_response)
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InjectedFault</Code>"
                "<Message>injected by the test</Message></Error>").encode()
        start_response("%d Injected" % f["status"],
                       [("Content-Type", "application/xml"), ("Content-Length", str(len(body)))])
        return [body if environ.get("REQUEST_METHOD") != "HEAD" else b""]


class MotoBackend:
    def __init__(self, args, workdir):
        # Before moto is imported: authenticate every request from the first.
        os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "0"
        import logging
        logging.getLogger("werkzeug").setLevel(logging.ERROR)
        from moto.core import DEFAULT_ACCOUNT_ID
        from moto.iam.models import iam_backends
        from moto.s3.models import s3_backends
        self.args = args
        self.data_dir = workdir
        self.ca_file = ""
        self.server = None
        self.port = 0
        self.faults = []
        iam = iam_backends[DEFAULT_ACCOUNT_ID]["global"]
        iam.create_user(region_name="us-east-1", user_name="corvellian-bench", path="/")
        key = iam.create_access_key("corvellian-bench")
        policy = iam.create_policy(
            description="", path="/", policy_name="bench-all", tags={},
            policy_document=json.dumps({"Version": "2012-10-17", "Statement": [
                {"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
        iam.attach_user_policy(policy.arn, "corvellian-bench")
        self.access_key, self.secret_key = key.access_key_id, key.secret_access_key
        self.s3 = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
        self.s3.create_bucket(args.bucket, REGION)

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self, deadline):
        import threading
        from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
        from werkzeug.serving import make_server
        app = FaultInjector(DomainDispatcherApplication(create_backend_app), self.args.bucket, self.faults)
        self.server = make_server("127.0.0.1", self.port, app, threaded=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        if not wait_for_port(self.port, deadline):
            raise RuntimeError("moto did not come up on 127.0.0.1:%d" % self.port)

    def stop(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.thread.join()
            self.server = None

    def serving(self):
        return self.server is not None

    # Through the backend, not HTTP: werkzeug drops headers with underscores,
    # which would lose x-amz-meta-release_type.
    def put(self, obj):
        o = self.s3.put_object(self.args.bucket, obj["key"], object_body(obj))
        meta = {"content-type": "binary/octet-stream"}
        meta.update({"x-amz-meta-" + k: v for k, v in obj.get("metadata", {}).items()})
        o.set_metadata(meta)

    def delete(self, key):
        self.s3.delete_object(self.args.bucket, key)

    def seed(self, objects):
        for o in objects:
            self.put(o)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kind", choices=["s3rver", "s3rver-https", "moto"], required=True)
    p.add_argument("--catalog", help="seed catalog JSON")
    p.add_argument("--remove-catalog", action="store_true", help="delete the catalog file once read")
    p.add_argument("--bucket", default="corvellian")
    p.add_argument("--node", default="node")
    p.add_argument("--s3rver", help="s3rver's bin/s3rver.js")
    p.add_argument("--timeout", type=float, default=30.0)
    args = p.parse_args()

    die_with_parent(signal.SIGTERM)
    workdir = tempfile.mkdtemp(prefix="s3bench-")
    backend = None

    def cleanup(*_):
        try:
            if backend is not None:
                backend.stop()
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
        os._exit(0)

    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, cleanup)
    if os.getppid() == 1:  # parent gone before PDEATHSIG was armed
        cleanup()

    deadline = time.monotonic() + args.timeout
    try:
        objects = []
        if args.catalog:
            with open(args.catalog, encoding="utf-8") as f:
                catalog = json.load(f)
            # The seed is ours from here on; a caller killed during start cannot remove it.
            if args.remove_catalog:
                os.unlink(args.catalog)
            args.bucket = catalog.get("bucket", args.bucket)
            objects = expand_catalog(catalog)
        backend = (MotoBackend if args.kind == "moto" else S3rverBackend)(args, workdir)
        backend.start(deadline)
        backend.seed(objects)
        if time.monotonic() > deadline:
            raise RuntimeError("seeding %d objects took longer than %.0f s" % (len(objects), args.timeout))
    except Exception as e:  # reported to the test, which fails with it
        send({"event": "error", "message": "%s: %s" % (type(e).__name__, e)})
        if backend is not None:
            backend.stop()
        shutil.rmtree(workdir, ignore_errors=True)
        return 1

    send({"event": "ready", "endpoint": backend.endpoint, "port": backend.port,
          "bucket": args.bucket, "region": REGION, "accessKeyId": backend.access_key,
          "secretAccessKey": backend.secret_key, "caFile": backend.ca_file,
          "dataDir": backend.data_dir, "workDir": workdir})

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            op = cmd.get("op")
            if op == "put":
                backend.put(cmd)
            elif op == "delete":
                backend.delete(cmd["key"])
            elif op == "stop":
                backend.stop()
            elif op == "start":
                if not backend.serving():
                    backend.start(time.monotonic() + args.timeout)
            elif op == "fault":
                if not hasattr(backend, "faults"):
                    raise ValueError("faults need the moto server")
                backend.faults.append({"method": cmd.get("method", ""), "key": cmd.get("key", ""),
                                       "status": int(cmd.get("status", 500)),
                                       "delayMs": int(cmd.get("delayMs", 0)),
                                       "times": int(cmd.get("times", -1))})
            elif op == "clearFaults":
                if hasattr(backend, "faults"):
                    backend.faults.clear()
            elif op == "quit":
                send({"ok": True})
                break
            else:
                raise ValueError("unknown op %r" % op)
            send({"ok": True})
        except Exception as e:
            send({"ok": False, "message": "%s: %s" % (type(e).__name__, e)})
    cleanup()


if __name__ == "__main__":
    sys.exit(main())
