#!/usr/bin/env bash
# Moves the filter groups, their tests and the benchmark into place once main carries the
# runtime's filter table (src/templates/filters.h); they replace the table's empty group files.
set -euo pipefail
cd "$(dirname "$0")/.."
cp pending/src/templates/* src/templates/
cp pending/tests/templates/* tests/templates/
cp pending/bench/templates/* bench/templates/
git rm -rq pending
