"""zerpina.frames, where users import the frame sources from: the module recordings/sources/frames.py itself."""

import sys

from .recordings.sources import frames as _frames

sys.modules[__name__] = _frames  # one module: its names, its state and old pickles' paths
