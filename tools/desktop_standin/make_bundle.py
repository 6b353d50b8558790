#!/usr/bin/env python3
"""Makes the desktop stand-in's application bundle.

    make_bundle.py FOLDER [--version V] [--sign CERTDIR NAME]

writes FOLDER/Parlon.app (Contents/Info.plist, Contents/MacOS/Parlon: parlon_standin.py) and, with
--sign, signs it with tools/codesign/codesign-fixture.sh as the signer NAME of CERTDIR.
"""
import os
import plistlib
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def make(folder, version="1.0.0.1", sign=None):
    app = os.path.join(folder, "Parlon.app")
    shutil.rmtree(app, ignore_errors=True)
    os.makedirs(os.path.join(app, "Contents", "MacOS"))
    info = {"CFBundleExecutable": "Parlon", "CFBundleIdentifier": "net.parlon.desktop",
            "CFBundleName": "Parlon", "CFBundleVersion": version, "CFBundleShortVersionString": version}
    with open(os.path.join(app, "Contents", "Info.plist"), "wb") as f:
        plistlib.dump(info, f)
    program = os.path.join(app, "Contents", "MacOS", "Parlon")
    shutil.copyfile(os.path.join(HERE, "parlon_standin.py"), program)
    os.chmod(program, 0o755)
    if sign:
        certs, name = sign
        script = os.path.join(HERE, "..", "codesign", "codesign-fixture.sh")
        subprocess.run(["sh", script, "sign", app, certs, name], check=True)
    return app


if __name__ == "__main__":
    args = sys.argv[1:]
    version, sign = "1.0.0.1", None
    if "--version" in args:
        i = args.index("--version")
        version = args[i + 1]
        del args[i:i + 2]
    if "--sign" in args:
        i = args.index("--sign")
        sign = (args[i + 1], args[i + 2])
        del args[i:i + 3]
    print(make(args[0], version, sign))
