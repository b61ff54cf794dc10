"""Every test of a build has a time limit: a test that hangs in a sanitizer
build would otherwise hold the run until CI gives up on it. Each limit is the
one given to rarudevo_time_limit times the build's scale
(RARUDEVO_TIME_SCALE): a limit set past the helper, or a helper that stopped
scaling, would leave a sanitizer build's tests their Release limits.

    time_limits_test.py <ctest> <build dir> <scale> <file of given limits>

The file holds "<seconds> <test>" a line, in the order the limits were set;
the last one given to a test is the one that holds.
"""

import json
import subprocess
import sys


def given_limits(path):
    given = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if line.strip():
                seconds, name = line.split(maxsplit=1)
                given[name.strip()] = int(seconds)
    return given


def main():
    ctest, build, scale, limits = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                             capture_output=True, text=True, check=True)
    tests = json.loads(listing.stdout)["tests"]
    given = given_limits(limits)
    faults = []
    for test in tests:
        name = test["name"]
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        limit = properties.get("TIMEOUT")
        if limit is None:
            faults.append(f"{name}: no time limit")
        elif name not in given:
            faults.append(f"{name}: time limit {limit:g} s not given through rarudevo_time_limit")
        elif limit <= 0 or limit != given[name] * scale:
            faults.append(f"{name}: time limit {limit:g} s, not the {given[name]} s given scaled by {scale}")
    if len(tests) < 2:
        faults.append(f"only {len(tests)} test listed")
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(1)
    print(f"{len(tests)} tests, each with its given time limit scaled by {scale}")


if __name__ == "__main__":
    main()
