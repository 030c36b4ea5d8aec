#!/usr/bin/env python3
"""The configure-time check of KORVEX_RELEASE_PUBLIC_KEYS, case by case.

    release_keys_setting_test.py CMAKE SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "release-key", "release-key.pub")) as f:
    KEY = f.read().strip()
with open(os.path.join(HERE, "release-key", "other", "release-key.pub")) as f:
    OTHER = f.read().strip()
assert KEY.endswith("w="), "the cases below change the key's last character"
OFF_CURVE = KEY[:-2] + "0="   # the last bits of Y changed
STRAY_BITS = KEY[:-2] + "x="  # decodes like the key, but is not its standard form

CASES = [
    # (setting, accepted as, or None and the reason in the refusal)
    ("", "", None),
    (" %s ;; %s ;" % (KEY, OTHER), "%s;%s" % (KEY, OTHER), None),
    ("AAAA", None, "not 88 characters"),
    (KEY[:87], None, "not 88 characters"),
    (KEY + " x", None, "not 88 characters"),
    (STRAY_BITS, None, "not in the standard form"),
    (OFF_CURVE, None, "not on the curve"),
    ("%s;%s" % (KEY, OFF_CURVE), None, "not on the curve"),
]


# Empty settings: said at configure time, refused where keys are required (the windows-release preset).
EMPTY_CASES = [
    # (setting, required, expected in the output, exit status 0)
    ("", False, "This build trusts no release key", True),
    (" ; ", False, "This build trusts no release key", True),
    ("", True, "KORVEX_RELEASE_PUBLIC_KEYS is empty: a release build must name the release keys", False),
    (KEY, True, "accepted: [%s]" % KEY, True),
]


def configure(cmake, source_dir, work, setting, required=False):
    done = subprocess.run([cmake, "-DKEYS=" + setting, "-DREQUIRED=" + ("ON" if required else "OFF"),
                           "-DSOURCE_DIR=" + source_dir, "-DWORK_DIR=" + work,
                           "-P", os.path.join(HERE, "check_release_keys.cmake")],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode, re.sub(r"\s+", " ", done.stdout)


def main(cmake, source_dir):
    failed = []
    with tempfile.TemporaryDirectory(prefix="korvex-keys-") as work:
        for setting, accepted, reason in CASES:
            status, out = configure(cmake, source_dir, work, setting)
            if accepted is not None:
                ok = status == 0 and ("accepted: [%s]" % accepted) in out
            else:
                ok = status != 0 and "is not a P-256 public key" in out and reason in out
            if not ok:
                failed.append("[%s]: %s" % (setting, out))
        for setting, required, expected, succeeds in EMPTY_CASES:
            status, out = configure(cmake, source_dir, work, setting, required)
            if (status == 0) != succeeds or expected not in out or ("trusts no release key" in out) != (
                    setting.strip(" ;") == "" and not required):
                failed.append("[%s] required=%s: %s" % (setting, required, out))
    for f in failed:
        print("FAIL " + f)
    total = len(CASES) + len(EMPTY_CASES)
    print("%d of %d cases as expected" % (total - len(failed), total))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
