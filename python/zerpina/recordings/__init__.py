"""Recordings at scale: frame sources, the store of results, runs of chunked tasks, and the jobs (follow, fit_detections, detect_frames)."""
