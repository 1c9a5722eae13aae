#!/usr/bin/env python3
"""Ratios of the ordered collections against their baselines, from one benchmark run.

    bench_collections --benchmark_out=run.json --benchmark_out_format=json \
        [--benchmark_repetitions=3]
    python3 ratios.py run.json

Each row compares items per second of rows with the same operation, key type and size: a
ratio above 1 means the ordered collection is slower than that baseline by that factor.
"""
import json
import sys
from collections import defaultdict

BASELINES = {
    "OrderedDictionary": ("std::unordered_map", "absl::flat_hash_map"),
    "OrderedSet": ("std::unordered_set", "absl::flat_hash_set"),
}


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    # With --benchmark_repetitions the medians are used, else the single runs.
    medians = any(run.get("aggregate_name") == "median" for run in runs)
    rate = defaultdict(dict)  # (op, key, size) -> container -> items/s
    for run in runs:
        if medians != (run.get("aggregate_name") == "median"):
            continue
        op, key, container, size = run["run_name"].split("/")
        rate[(op, key, int(size))][container] = run["items_per_second"]
    print(f"{'operation':<18} {'key':<13} {'size':>8}  {'container':<18} "
          f"{'vs std':>7} {'vs absl':>8}")
    for (op, key, size), by in sorted(rate.items()):
        for ordered, (std, absl) in BASELINES.items():
            if ordered not in by:
                continue
            mine = by[ordered]
            vs_std = by[std] / mine if std in by else float("nan")
            vs_absl = by[absl] / mine if absl in by else float("nan")
            print(f"{op:<18} {key:<13} {size:>8}  {ordered:<18} {vs_std:>7.2f} {vs_absl:>8.2f}")


if __name__ == "__main__":
    main(sys.argv[1])
