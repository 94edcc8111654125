#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Builds beta update packages for the companion tests, with Python's tarfile and the
# openssl command (never with the code under test).
#
#   make_package.py key KEY.pem                 makes an Ed25519 key; prints the public key (hex)
#   make_package.py package TREE KEY.pem PUBLIC OUT.pkg [EXTRA...]
#       writes OUT.pkg.tar, a POSIX tar of TREE's contents plus the unsafe members
#       EXTRA names, and OUT.pkg: that tar, "QXUPDSIG", the key id (SHA-256 of the
#       public key PUBLIC, in hex) and the Ed25519 signature made by `openssl pkeyutl`
#
# EXTRA: traversal ("../evil"), absolute ("/tmp/evil"), symlink-out (a link to
# "../../.."), hardlink, fifo, or link:NAME=TARGET (a symbolic link member NAME
# whose target is TARGET, added in the order given).
import hashlib
import io
import os
import subprocess
import sys
import tarfile
import tempfile


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], check=True, input=data, capture_output=True).stdout


def public_key(key):
    return openssl("pkey", "-in", key, "-pubout", "-outform", "DER")[-32:]


def main():
    command = sys.argv[1]
    if command == "key":
        openssl("genpkey", "-algorithm", "ed25519", "-out", sys.argv[2])
        print(public_key(sys.argv[2]).hex())
    elif command == "package":
        tree, key, public, out = sys.argv[2:6]
        extras = sys.argv[6:]
        tar_path = out + ".tar"
        build(tree, tar_path, extras)
        sign(tar_path, key, bytes.fromhex(public), out)
    return 0


def build(tree, out, extras):
    with tarfile.open(out, "w", format=tarfile.PAX_FORMAT) as tar:
        for name in sorted(os.listdir(tree)):
            tar.add(os.path.join(tree, name), arcname=name)

        def member(name, kind, data=b"", link=""):
            info = tarfile.TarInfo(name)
            info.type, info.size, info.linkname = kind, len(data), link
            tar.addfile(info, io.BytesIO(data) if data else None)

        for extra in extras:
            add_extra(member, extra)


def add_extra(member, extra):
    if extra.startswith("link:"):
        name, target = extra[len("link:"):].split("=", 1)
        member(name, tarfile.SYMTYPE, link=target)
    elif extra == "traversal":
        member("pkg/../../evil", tarfile.REGTYPE, b"evil")
    elif extra == "absolute":
        member("/tmp/qx-evil-absolute", tarfile.REGTYPE, b"evil")
    elif extra == "symlink-out":
        member("pkg/out", tarfile.SYMTYPE, link="../../..")
    elif extra == "hardlink":
        member("pkg/hard", tarfile.LNKTYPE, link="pkg/PackageInfo")
    elif extra == "fifo":
        member("pkg/fifo", tarfile.FIFOTYPE)


def sign(tar, key, public, out):
    with tempfile.TemporaryDirectory() as folder:
        signature_path = os.path.join(folder, "signature")
        openssl("pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", tar, "-out", signature_path)
        with open(signature_path, "rb") as f:
            signature = f.read()
    with open(tar, "rb") as f:
        body = f.read()
    with open(out, "wb") as f:
        f.write(body + b"QXUPDSIG" + hashlib.sha256(public).digest() + signature)


if __name__ == "__main__":
    sys.exit(main())
