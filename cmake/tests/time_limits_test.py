"""Every test of a build has a time limit: a test that hangs in a sanitizer
build would otherwise hold the run until CI gives up on it. Each limit is the
one given to rarudevo_time_limit times the build's scale
(RARUDEVO_TIME_SCALE): a limit set past the helper, or a helper that stopped
scaling, would leave a sanitizer build's tests their Release limits.

    time_limits_test.py <cmake> <ctest> <build dir> <scale> <file of given limits>

The file holds "<seconds> <test>" a line, in the order the limits were set;
the last one given to a test is the one that holds.

Before the build's own tests, the check is run on made-up listings that it
must refuse, and on a probe project configured with a scale of 5, so that a
helper that stopped scaling shows in a Release build (scale 1) too.
"""

import json
import pathlib
import subprocess
import sys
import tempfile

PROBE = pathlib.Path(__file__).resolve().parent / "time_limit_probe"
PROBE_SCALE = 5


def given_limits(text):
    given = {}
    for line in text.splitlines():
        if line.strip():
            seconds, name = line.split(maxsplit=1)
            given[name.strip()] = int(seconds)
    return given


def faults(listing, given_text, scale):
    """What is wrong with the time limits of a ctest listing (its json-v1)."""
    tests = json.loads(listing)["tests"]
    given = given_limits(given_text)
    found = []
    for test in tests:
        name = test["name"]
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        limit = properties.get("TIMEOUT")
        if limit is None:
            found.append(f"{name}: no time limit")
        elif name not in given:
            found.append(f"{name}: time limit {limit:g} s not given through rarudevo_time_limit")
        elif limit <= 0 or limit != given[name] * scale:
            found.append(f"{name}: time limit {limit:g} s, not the {given[name]} s given scaled by {scale}")
    if len(tests) < 2:
        found.append(f"the listing: only {len(tests)} test")
    return found


def listing_of(*tests):
    """A ctest listing of (name, TIMEOUT or None) pairs."""
    return json.dumps({"tests": [
        {"name": name, "properties": [] if limit is None else [{"name": "TIMEOUT", "value": limit}]}
        for name, limit in tests]})


# (the case, listing, given limits, scale, the faults found)
CASES = [
    ("nothing", listing_of(("a", 180), ("b", 90)), "60 a\n30 b\n", 3, []),
    ("the last limit given holds", listing_of(("a", 60), ("b", 20)), "10 b\n60 a\n20 b\n", 1, []),
    ("no limit", listing_of(("a", 60), ("b", None)), "60 a\n60 b\n", 1, ["b: no time limit"]),
    ("a bare TIMEOUT", listing_of(("a", 60), ("b", 60)), "60 a\n", 1,
     ["b: time limit 60 s not given through rarudevo_time_limit"]),
    ("a helper's limit set again past it", listing_of(("a", 60), ("b", 90)), "60 a\n60 b\n", 1,
     ["b: time limit 90 s, not the 60 s given scaled by 1"]),
    ("a limit not scaled", listing_of(("a", 180), ("b", 60)), "60 a\n60 b\n", 3,
     ["b: time limit 60 s, not the 60 s given scaled by 3"]),
    ("a scaled limit recorded as given", listing_of(("a", 180), ("b", 180)), "60 a\n180 b\n", 3,
     ["b: time limit 180 s, not the 180 s given scaled by 3"]),
    ("a zero limit, which ctest takes for none", listing_of(("a", 60), ("b", 0)), "60 a\n0 b\n", 1,
     ["b: time limit 0 s, not the 0 s given scaled by 1"]),
    ("a single test", listing_of(("a", 60)), "60 a\n", 1, ["the listing: only 1 test"]),
]


def check_the_check():
    for case, listing, given, scale, want in CASES:
        found = faults(listing, given, scale)
        assert found == want, f"{case}: found {found}, not {want}"


def listing_and_limits(ctest, build, limits):
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                             capture_output=True, text=True, check=True).stdout
    return listing, pathlib.Path(limits).read_text(encoding="utf-8")


def check_probe(cmake, ctest):
    with tempfile.TemporaryDirectory() as build:
        subprocess.run([cmake, "-S", PROBE, "-B", build, f"-DRARUDEVO_TIME_SCALE={PROBE_SCALE}"],
                       capture_output=True, text=True, check=True)
        found = faults(*listing_and_limits(ctest, build, f"{build}/time_limits.txt"), PROBE_SCALE)
    assert not found, f"a probe with time scale {PROBE_SCALE}: " + "; ".join(found)


def main():
    cmake, ctest, build, scale, limits = sys.argv[1:4] + [int(sys.argv[4]), sys.argv[5]]
    check_the_check()
    check_probe(cmake, ctest)
    found = faults(*listing_and_limits(ctest, build, limits), scale)
    if found:
        sys.exit("\n".join(found))
    print(f"each test with its given time limit scaled by {scale}; the check refuses what it should")


if __name__ == "__main__":
    main()
