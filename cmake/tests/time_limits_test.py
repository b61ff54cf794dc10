"""Every test of a build has a time limit: a test that hangs in a sanitizer
build would otherwise hold the run until CI gives up on it, and the
sanitizer builds scale each limit by one factor (RARUDEVO_TIME_SCALE).

    time_limits_test.py <ctest> <build dir> <scale>
"""

import json
import subprocess
import sys


def main():
    ctest, build, scale = sys.argv[1], sys.argv[2], int(sys.argv[3])
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                             capture_output=True, text=True, check=True)
    tests = json.loads(listing.stdout)["tests"]
    faults = []
    for test in tests:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        limit = properties.get("TIMEOUT")
        if limit is None:
            faults.append(f"{test['name']}: no time limit")
        elif limit <= 0 or limit % scale:
            faults.append(f"{test['name']}: time limit {limit} s is not a limit scaled by {scale}")
    if len(tests) < 2:
        faults.append(f"only {len(tests)} test listed")
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(1)
    print(f"{len(tests)} tests, each with a time limit")


if __name__ == "__main__":
    main()
