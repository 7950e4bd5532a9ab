#!/usr/bin/env bash
# The packaging path: pip into a fresh venv from the repository root (offline), then a wheel.
# install_check.sh <repository root> <work folder> <python>
set -euo pipefail
root=$1 work=$2 python=$3
rm -rf "$work"
mkdir -p "$work"
"$python" -m venv --system-site-packages "$work/venv"
cd "$root"
# Offline: every dependency comes from the system's packages.
"$work/venv/bin/python" -m pip install --no-build-isolation --no-index --no-cache-dir -q .
cd "$work"
"$work/venv/bin/python" - <<'PY'
import zerpina, numpy as np
assert "venv" in zerpina.__file__, zerpina.__file__
g = zerpina.model(0, 0, 50e3, 25, 5.5, 0.532, (64, 48))
assert g.shape == (64, 48) and np.isfinite(g).all()
res = zerpina.fit(1000 + 3000 * g, [1, -1, 51e3, 24, 2900, 1001], 5.5, 0.532)
assert res.success, res.message
import zerpina.cli.options, zerpina.recordings.follow, zerpina.recordings.sources.cameras
print("installed", zerpina.__file__)
PY
# The command through its script and through the interpreter.
"$work/venv/bin/zerpina-fit" --version | grep -q "zerpina-fit 0\." || { echo "no zerpina-fit"; exit 1; }
"$work/venv/bin/python" -m zerpina --version >/dev/null
cd "$root"
"$python" -m build --no-isolation --wheel --outdir "$work/dist" . >"$work/build.log" 2>&1 || {
  cat "$work/build.log"
  exit 1
}
wheel=$(ls "$work"/dist/zerpina-*.whl)
"$python" -m zipfile -l "$wheel" | grep "zerpina/_core" >/dev/null || { echo "no _core in $wheel"; exit 1; }
for room in zerpina/cli/options.py zerpina/recordings/runs.py zerpina/recordings/sources/base.py; do
  "$python" -m zipfile -l "$wheel" | grep "$room" >/dev/null || { echo "no $room in $wheel"; exit 1; }
done
# The licence travels with the wheel: its text and the metadata that tools read.
"$python" - "$wheel" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as whl:
    names = whl.namelist()
    meta = whl.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
for need in ("LICENSE", "THIRD-PARTY-NOTICES.md"):
    assert any(n.endswith(".dist-info/" + need) for n in names), f"no {need} in the wheel"
assert "License: BSD-3-Clause" in meta.splitlines(), "no BSD-3-Clause in the wheel's METADATA"
PY
echo "wheel $wheel"
