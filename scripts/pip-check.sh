#!/usr/bin/env bash
# Installs the checkout with pip into a fresh virtual environment, offline (no
# index, no build isolation: the build backend is Debian's setuptools), and
# filters a small depth map with the installed package from outside the
# checkout. The environment is made with the interpreter the Python module is
# built for, Debian's /usr/bin/python3, which has numpy (python/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$python" -m venv --system-site-packages "$scratch/venv"
"$scratch/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index --no-cache-dir \
  --disable-pip-version-check "$top"
cd "$scratch"
PYTHONPATH= "$scratch/venv/bin/python" - <<'EOF'
import os
import sys

import numpy as np
import tarsel

folder = os.path.dirname(tarsel.__file__)
assert folder.startswith(sys.prefix), folder
for name in ("_core.pyi", "py.typed", "batch.py", "dask.py"):
    assert os.path.isfile(os.path.join(folder, name)), name

guide = np.zeros((20, 30), np.uint8)
guide[:, 15:] = 200
depth = np.where(guide > 0, 3000, 1200).astype(np.int32)
depth[5, 5] = depth[8, 20] = 0
clean = tarsel.weighted_median_filter(depth, guide, radius=2, invalid=0)
assert clean.dtype == np.int32 and clean[5, 5] == 1200 and clean[8, 20] == 3000, clean
print("pip install: tarsel %s from %s" % (tarsel.__version__, folder))
EOF
