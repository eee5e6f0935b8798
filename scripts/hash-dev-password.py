#!/usr/bin/env python3
"""Prints the developer-mode password setting for the Corvellian Updater.

Reads the password from standard input (one line; the line end is not part of it) or, on a
terminal, asks for it twice without echo. Prints one line for the settings file:

    devModePasswordHash=pbkdf2-sha256$<iterations>$<salt base64>$<digest base64>

The password is normalised to Unicode NFC first, as the app does with typed text. Spaces are
kept and case matters. See docs/configuration.md, "Developer mode".
"""

import argparse
import base64
import getpass
import hashlib
import os
import sys
import unicodedata

DEFAULT_ITERATIONS = 600_000


def read_password() -> str:
    if sys.stdin.isatty():
        first = getpass.getpass("Developer-mode password: ")
        if getpass.getpass("Again: ") != first:
            sys.exit("hash-dev-password: the two entries differ")
        return first
    try:
        text = sys.stdin.buffer.read().decode("utf-8")
    except UnicodeDecodeError:
        sys.exit("hash-dev-password: standard input is not UTF-8")
    for ending in ("\r\n", "\n"):
        if text.endswith(ending):
            return text[: -len(ending)]
    return text


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=DEFAULT_ITERATIONS,
                        help=f"PBKDF2 iterations (default {DEFAULT_ITERATIONS})")
    args = parser.parse_args()
    if not 1 <= args.iterations <= 100_000_000:
        parser.error("--iterations must be between 1 and 100000000")

    password = read_password()
    if not password:
        sys.exit("hash-dev-password: an empty password is refused")
    if "\n" in password or "\r" in password:
        sys.exit("hash-dev-password: the password must be one line")

    salt = os.urandom(16)
    digest = hashlib.pbkdf2_hmac("sha256", unicodedata.normalize("NFC", password).encode("utf-8"),
                                 salt, args.iterations)
    b64 = lambda data: base64.b64encode(data).decode("ascii")
    print(f"devModePasswordHash=pbkdf2-sha256${args.iterations}${b64(salt)}${b64(digest)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
