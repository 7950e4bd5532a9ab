"""Frame sources: recordings read lazily frame by frame (arrays, TIFF files, image folders, camera files, videos)."""
