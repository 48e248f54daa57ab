#!/usr/bin/python3
"""Builds the virtual camera's star table from the Tycho-2 index files of
astrometry.net (Debian's astrometry-data-tycho2-07 and -08), dumped with
query-starkd. Run once; the table it writes is committed beside this script.

    make_star_table.py OUT.bin [MAG_LIMIT]

The table (all numbers little-endian):
    "CVSTARS1"                      8 bytes
    uint32 band count B (180: one degree of declination each, from -90)
    uint32 cell count C, uint32 star count N, float32 faintest magnitude kept
    uint16 cells per band [B]       the band's RA range is cut in equal cells
    uint32 first star of cell [C+1] cells band by band, RA increasing from 0
    N star records of 5 bytes       uint16 RA offset in the cell (1/65536 of its
                                    width), uint16 Dec offset in the band
                                    (1/65536 degree), uint8 (VT + 1) / 0.05
"""
import math
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
from astropy.io import fits

INDEXES = ["/usr/share/astrometry/index-tycho2-07.littleendian.fits",
           "/usr/share/astrometry/index-tycho2-08.littleendian.fits"]


def dump(index, folder):
    out = os.path.join(folder, os.path.basename(index) + ".stars.fits")
    subprocess.run(["query-starkd", "-T", "-r", "0", "-d", "0", "-R", "180", "-o", out, index],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    data = fits.open(out)[1].data
    return np.array(data["RA"], float), np.array(data["DEC"], float), np.array(data["MAG_VT"], float)


def main():
    out = sys.argv[1]
    limit = float(sys.argv[2]) if len(sys.argv) > 2 else 11.5
    with tempfile.TemporaryDirectory() as folder:
        parts = [dump(index, folder) for index in INDEXES]
    ra = np.concatenate([p[0] for p in parts]) % 360.0
    dec = np.concatenate([p[1] for p in parts])
    mag = np.concatenate([p[2] for p in parts])
    # The same star in both files: keep one (positions agree to well under 0.1").
    key = np.round(ra * 36000).astype(np.int64) * 10_000_000 + np.round((dec + 90) * 36000).astype(np.int64)
    _, first = np.unique(key, return_index=True)
    ra, dec, mag = ra[first], dec[first], mag[first]
    keep = mag <= limit
    ra, dec, mag = ra[keep], dec[keep], mag[keep]

    bands = 180
    cells_per_band = [max(1, math.ceil(360.0 * math.cos(math.radians(-89.5 + b)))) for b in range(bands)]
    band_start = np.cumsum([0] + cells_per_band)
    band = np.clip(np.floor(dec + 90.0).astype(int), 0, bands - 1)
    n = np.array(cells_per_band)[band]
    width = 360.0 / n
    cell_in_band = np.clip(np.floor(ra / width).astype(int), 0, n - 1)
    cell = band_start[band] + cell_in_band
    ra_off = np.clip(np.round((ra - cell_in_band * width) / width * 65536), 0, 65535).astype(np.uint16)
    dec_off = np.clip(np.round((dec - (band - 90.0)) * 65536), 0, 65535).astype(np.uint16)
    mag_code = np.clip(np.round((mag + 1.0) / 0.05), 0, 255).astype(np.uint8)
    order = np.lexsort((ra_off, cell))
    cell, ra_off, dec_off, mag_code = cell[order], ra_off[order], dec_off[order], mag_code[order]
    cells = int(band_start[-1])
    starts = np.searchsorted(cell, np.arange(cells + 1)).astype("<u4")

    records = np.zeros(len(cell), dtype=[("ra", "<u2"), ("dec", "<u2"), ("mag", "u1")])
    records["ra"], records["dec"], records["mag"] = ra_off, dec_off, mag_code
    with open(out, "wb") as f:
        f.write(b"CVSTARS1")
        f.write(struct.pack("<IIIf", bands, cells, len(cell), limit))
        f.write(np.array(cells_per_band, "<u2").tobytes())
        f.write(starts.tobytes())
        f.write(records.tobytes())
    print(f"{len(cell)} stars to VT {limit} in {cells} cells: {os.path.getsize(out)} bytes")


if __name__ == "__main__":
    main()
