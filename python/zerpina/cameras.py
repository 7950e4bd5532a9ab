"""zerpina.cameras, where users import the camera and array readers from: the module recordings/sources/cameras.py itself."""

import sys

from .recordings.sources import cameras as _cameras

sys.modules[__name__] = _cameras  # one module: its names, its state and old pickles' paths
