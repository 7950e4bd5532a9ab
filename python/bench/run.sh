#!/usr/bin/env bash
# Runs bench_python.py pinned to cores 8-14 against the dev build's package (build first:
# cmake --preset dev && cmake --build --preset dev); arguments go to the benchmark.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# OpenBLAS's tuning variables would change SciPy's peers: unset for this command alone.
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH="$root/build/dev/python" \
  taskset -c "${ZERPINA_BENCH_CPUS:-8-14}" /usr/bin/python3 "$root/python/bench/bench_python.py" "$@"
