#!/usr/bin/python3
"""Frames of the virtual camera's sky plate-solve where they point.

For each case, sky_render writes a frame at a pointing and focal length;
solve-field (astrometry.net, with Debian's Tycho-2 index files) solves it
knowing roughly where to look and the scale within 10 %; the centre of the
.wcs it writes (read with astropy) must lie within an arcminute of the
pointing, and its scale within 1 % of 206.265 x 9 um / focal length.

    plate_solve.py SKY_RENDER
Exits 77 (skipped) when solve-field, its index files or astropy are missing.
"""
import glob
import math
import os
import shutil
import subprocess
import sys
import tempfile
import warnings

try:
    from astropy.io import fits
    from astropy.wcs import WCS, FITSFixedWarning
    from astropy.coordinates import SkyCoord, FK5
    import astropy.units as u
except ImportError:
    print("astropy is missing (python3-astropy): skipped")
    sys.exit(77)

# (RA, Dec J2000 in degrees, focal length in mm, equinox of the pointing given)
CASES = [
    (83.82, -5.39, 300, "2000"),    # Orion's sword
    (250.42, 36.46, 300, "2000"),   # the camera's own default field, Hercules
    (10.68, 41.27, 500, "2000"),    # Andromeda
    (200.0, -80.0, 300, "2000"),    # near the south pole, where RA cells are wide
    (359.9, 0.2, 500, "2000"),      # across RA 0
    (83.82, -5.39, 300, "2026.0"),  # given of date, as INDI mounts give it: precessed to J2000
]


def as_given(ra, dec, equinox):
    """The J2000 place (ra, dec) in the equinox the host would give it in."""
    if equinox == "2000":
        return ra, dec
    place = SkyCoord(ra * u.deg, dec * u.deg, frame=FK5(equinox="J2000")).transform_to(FK5(equinox="J" + equinox))
    return place.ra.deg, place.dec.deg


def separation_arcmin(ra1, dec1, ra2, dec2):
    r1, d1, r2, d2 = map(math.radians, (ra1, dec1, ra2, dec2))
    c = math.sin(d1) * math.sin(d2) + math.cos(d1) * math.cos(d2) * math.cos(r1 - r2)
    return math.degrees(math.acos(max(-1.0, min(1.0, c)))) * 60.0


def main():
    render = sys.argv[1]
    if shutil.which("solve-field") is None or not glob.glob("/usr/share/astrometry/index-tycho2-*.fits"):
        print("solve-field or the Tycho-2 index files are missing (astrometry.net, astrometry-data-tycho2-*): skipped")
        return 77
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for ra, dec, focal, equinox in CASES:
            frame = os.path.join(folder, f"f{focal}-{ra}-{dec}.fits")
            given_ra, given_dec = as_given(ra, dec, equinox)
            subprocess.run([render, frame, f"ra={given_ra}", f"dec={given_dec}", f"equinox={equinox}",
                            f"focal-length={focal}", "exposure=10"], check=True, stdout=subprocess.DEVNULL)
            scale = 206.265 * 9.0 / focal
            run = subprocess.run(["solve-field", "--no-plots", "--overwrite", "--no-remove-lines",
                                  "--ra", str(ra), "--dec", str(dec), "--radius", "3",
                                  "--scale-units", "arcsecperpix", "--scale-low", str(scale * 0.9),
                                  "--scale-high", str(scale * 1.1), "--dir", folder, frame],
                                 capture_output=True, text=True)
            wcs_path = frame[:-5] + ".wcs"
            if run.returncode != 0 or not os.path.exists(wcs_path):
                failures.append(f"{focal} mm at ({ra}, {dec}): not solved\n{run.stdout[-2000:]}{run.stderr[-2000:]}")
                continue
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", FITSFixedWarning)
                wcs = WCS(fits.getheader(wcs_path))
            centre_ra, centre_dec = wcs.all_pix2world([[384.5 - 1, 256.5 - 1]], 0)[0]
            miss = separation_arcmin(ra, dec, centre_ra, centre_dec)
            solved_scale = math.sqrt(abs(wcs.pixel_scale_matrix[0, 0] * wcs.pixel_scale_matrix[1, 1] -
                                         wcs.pixel_scale_matrix[0, 1] * wcs.pixel_scale_matrix[1, 0])) * 3600.0
            print(f"{focal} mm at ({ra}, {dec}) given in {equinox}: solved at ({centre_ra:.5f}, {centre_dec:.5f}), "
                  f"{miss * 60.0:.2f}\" off, {solved_scale:.4f}\"/px (expected {scale:.4f})")
            if miss > 1.0:
                failures.append(f"{focal} mm at ({ra}, {dec}): the solution is {miss:.2f}' off the pointing")
            if abs(solved_scale / scale - 1.0) > 0.01:
                failures.append(f"{focal} mm at ({ra}, {dec}): scale {solved_scale:.4f}\"/px, not {scale:.4f}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
