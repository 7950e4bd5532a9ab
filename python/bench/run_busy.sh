#!/usr/bin/env bash
# Runs bench_busy.py pinned to cores 8-14 against the dev build's package (build first:
# cmake --preset dev && cmake --build build/dev -j4 --target zerpina_python zerpina_octave);
# arguments go to the benchmark, e.g. --busy 0,3 --kinds python,cpp --octave build/dev/octave.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH="${ZERPINA_BENCH_PATH:-$root/build/dev/python}" \
  taskset -c "${ZERPINA_BENCH_CPUS:-8-14}" /usr/bin/python3 "$root/python/bench/bench_busy.py" "$@"
