#!/usr/bin/env python3
"""Long fuzzing campaign over every entry point of _near_interface_accel and the front door's
near_interface.six_integrals and six_integrals_grid.

    PYTHONPATH=<build dir> python tools/fuzz_campaign.py [--minutes 15] [--seed 0] [--only front]

Draws cases from the generators of tests/fuzz_harness.py and tests/fuzz_front_door.py (the
ones the test suite's short run uses), in rounds of seeded Hypothesis generation, and runs each case in a worker process
with a timeout. A worker that dies is a crash, one that does not answer in time a hang; a
crashing case is run again in a fresh worker to tell whether it fails on its own. Failures
are written, one case per entry, to the --log file (replay one with --replay). Prints the
counts at the end: cases, crashes, hangs and property violations; exit status 1 if any.
"""

import argparse
import ast
import collections
import math
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import fuzz_front_door as ff  # noqa: E402
import fuzz_harness as fh  # noqa: E402
from hypothesis import HealthCheck, Phase, given, seed, settings  # noqa: E402


def parse_case(text):
    """A case as the log prints it (nan and inf written bare)."""
    value = ast.literal_eval(re.sub(r"\b(nan|inf)\b", r"'__\1__'", text))

    def fix(v):
        if v == "__nan__":
            return math.nan
        if v == "__inf__":
            return math.inf
        if isinstance(v, (list, tuple)):
            return type(v)(fix(x) for x in v)
        if isinstance(v, dict):
            return {k: fix(x) for k, x in v.items()}
        return v

    return fix(value)


class Campaign:
    def __init__(self, timeout, recycle, log):
        self.worker = fh.Worker(timeout)
        self.timeout = timeout
        self.recycle = recycle
        self.log = log
        self.counts = collections.Counter()
        self.since_start = 0

    def run(self, case):
        if self.since_start >= self.recycle:  # a fresh worker now and then: no state carried along
            self.worker.close()
            self.since_start = 0
        self.since_start += 1
        outcome = self.worker.run(case)
        self.counts["cases"] += 1
        self.counts[outcome[0] if outcome[0] != "raised" else "raised " + outcome[1]] += 1
        if fh.is_failure(outcome):
            self.since_start = 0
            note = ""
            if outcome[0] in ("crash", "hang"):
                alone = fh.Worker(self.timeout)
                again = alone.run(case)
                alone.close()
                note = f"alone in a fresh worker: {again[0]}"
            with open(self.log, "a") as f:
                f.write(f"{outcome[0]}: {outcome[1]}\n{note}\ncase: {case!r}\n\n")
            print(f"!! {outcome[0]}: {outcome[1].splitlines()[0] if outcome[1] else ''} {note}", flush=True)
        return outcome


def generation_round(strategy, round_seed, examples, body):
    @seed(round_seed)
    @settings(max_examples=examples, database=None, deadline=None, phases=[Phase.generate],
              suppress_health_check=list(HealthCheck))
    @given(case=strategy)
    def round_(case):
        body(case)

    round_()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--minutes", type=float, default=15.0, help="length of the campaign (default 15)")
    ap.add_argument("--seed", type=int, default=0, help="seed of the first round (default 0)")
    ap.add_argument("--timeout", type=float, default=60.0, help="seconds one case may take (default 60)")
    ap.add_argument("--round", type=int, default=250, help="cases per generation round (default 250)")
    ap.add_argument("--recycle", type=int, default=500, help="cases per worker process (default 500)")
    ap.add_argument("--only", choices=[*fh.NATIVE_CASES, "front", "front_grid"], help="fuzz one entry point only")
    ap.add_argument("--log", default="fuzz-failures.txt", help="file the failing cases are appended to")
    ap.add_argument("--replay", metavar="CASE", help="run one logged case and print its outcome")
    args = ap.parse_args()

    campaign = Campaign(args.timeout, args.recycle, args.log)
    if args.replay:
        outcome = campaign.worker.run(parse_case(args.replay))
        campaign.worker.close()
        print(outcome)
        return 1 if fh.is_failure(outcome) else 0

    strategies = {**{name: make() for name, make in fh.NATIVE_CASES.items()}, "front": ff.front_case(),
                  "front_grid": ff.front_grid_case()}
    order = [args.only] if args.only else list(strategies)
    start = time.monotonic()
    end = start + 60.0 * args.minutes
    next_report = start + 60.0

    def body(case):
        nonlocal next_report
        if time.monotonic() >= end:
            return
        campaign.run(case)
        if time.monotonic() >= next_report:
            next_report += 60.0
            c = campaign.counts
            print(f"{(time.monotonic() - start) / 60:5.1f} min  cases {c['cases']}  crashes {c['crash']}  "
                  f"hangs {c['hang']}  violations {c['violation']}", flush=True)

    k = 0
    while time.monotonic() < end:
        which = order[k % len(order)]
        generation_round(strategies[which], args.seed + k, args.round, body)
        k += 1
    campaign.worker.close()

    c = campaign.counts
    print(f"\nseeds {args.seed} .. {args.seed + k - 1}, {(time.monotonic() - start) / 60:.1f} min, "
          f"{', '.join(order)}")
    print(f"cases {c['cases']}  crashes {c['crash']}  hangs {c['hang']}  violations {c['violation']}")
    print(f"returned {c['ok']}  " + "  ".join(f"{k[7:]} {v}" for k, v in sorted(c.items()) if k.startswith("raised")))
    return 1 if c["crash"] or c["hang"] or c["violation"] else 0


if __name__ == "__main__":
    sys.exit(main())
