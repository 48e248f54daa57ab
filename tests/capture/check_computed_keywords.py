#!/usr/bin/env python3
"""corvane-capture's computed keywords against astropy's own.

Usage: check_computed_keywords.py CORVANE_CAPTURE SIM_LIBRARY

For sites north and south, east and west, picks pointings that stand at a
known altitude and azimuth now (found with astropy), takes a frame of each on
the virtual camera, and compares OBJCTALT, OBJCTAZ and AIRMASS with astropy's
AltAz at the middle of the exposure (DATE-OBS + EXPTIME / 2), without
refraction as the tool computes them, and JD, MJD-OBS and MJD-AVG with
astropy's Time. A pointing below the horizon has no AIRMASS. Exits 77 (skip)
when astropy or the virtual camera is missing.
"""
import math
import os
import subprocess
import sys
import tempfile
import warnings

from capture_check import SKIP, Failures, tool_and_sim


def main():
    tool, sim = tool_and_sim(__doc__)
    try:
        from astropy.io import fits
        from astropy.coordinates import AltAz, EarthLocation, SkyCoord
        from astropy.time import Time
        from astropy.utils import iers
        import astropy.units as u
    except ImportError as missing:
        print(f"skip: {missing}")
        return SKIP
    # No network here: the tables astropy carries, UT1 - UTC extrapolated as
    # it must (under a second, a few thousandths of a degree).
    iers.conf.auto_download = False
    iers.conf.auto_max_age = None
    warnings.simplefilter("ignore")

    failures = Failures()
    check = failures.check

    sites = [  # latitude, longitude east, elevation
        (48.8567, 2.3514, 35.0),
        (-31.2733, 149.0617, 1165.0),
        (19.8207, -155.4681, 4205.0),
    ]
    places = [(60.0, 120.0), (25.0, 300.0), (85.0, 10.0), (-20.0, 200.0)]  # altitude, azimuth
    with tempfile.TemporaryDirectory(prefix="corvane-computed-") as work:
        env = dict(os.environ, CORVANE_SIM="seed=3", XDG_CONFIG_HOME=os.path.join(work, "none"))
        for s, (lat, lon, elev) in enumerate(sites):
            site = EarthLocation(lat=lat * u.deg, lon=lon * u.deg, height=elev * u.m)
            for p, (alt, az) in enumerate(places):
                # The pointing that stands there a moment from now (the frame's middle).
                when = Time.now() + 1 * u.s
                frame = AltAz(obstime=when, location=site, pressure=0 * u.hPa)
                target = SkyCoord(alt=alt * u.deg, az=az * u.deg, frame=frame).icrs
                path = os.path.join(work, f"site{s}-{p}.fits")
                run = subprocess.run(
                    [tool, "--plugin", sim, "--exposure", "0.3", "--emptying-delay", "0.01", "--window",
                     "1,1,32,32", "--ra", repr(target.ra.deg), "--dec", repr(target.dec.deg),
                     "--site-lat", repr(lat), "--site-long", repr(lon), "--site-elev", repr(elev),
                     "--output", path, "--quiet"],
                    env=env, capture_output=True, text=True)
                what = f"site {lat},{lon} pointing at alt {alt} az {az}"
                if run.returncode != 0:
                    failures.append(f"{what}: exit {run.returncode}: {run.stderr}")
                    continue
                header = fits.getheader(path)
                begin = Time(header["DATE-OBS"], scale="utc")
                middle = begin + header["EXPTIME"] / 2 * u.s
                seen = SkyCoord(ra=header["RA"] * u.deg, dec=header["DEC"] * u.deg).transform_to(
                    AltAz(obstime=middle, location=site, pressure=0 * u.hPa))
                check(abs(header["OBJCTALT"] - seen.alt.deg) < 0.01,
                      f"{what}: OBJCTALT {header['OBJCTALT']}, astropy {seen.alt.deg}")
                daz = (header["OBJCTAZ"] - seen.az.deg + 180) % 360 - 180
                # Near the zenith an azimuth moves fast with small errors.
                check(abs(daz) * max(0.05, abs(math.cos(seen.alt.rad))) < 0.01,
                      f"{what}: OBJCTAZ {header['OBJCTAZ']}, astropy {seen.az.deg}")
                check(0 <= header["OBJCTAZ"] < 360, f"{what}: OBJCTAZ {header['OBJCTAZ']} out of 0..360")
                if seen.alt.deg > 0:
                    secz = float(seen.secz)
                    check("AIRMASS" in header, f"{what}: no AIRMASS above the horizon")
                    if "AIRMASS" in header:
                        check(abs(header["AIRMASS"] - secz) <= 0.005 * secz + 0.001,
                              f"{what}: AIRMASS {header['AIRMASS']}, astropy sec z {secz}")
                        check(header["AIRMASS"] >= 1, f"{what}: AIRMASS below 1")
                else:
                    check("AIRMASS" not in header, f"{what}: AIRMASS below the horizon")
                check(abs(header["JD"] - begin.jd) * 86400 < 0.01,
                      f"{what}: JD {header['JD']}, astropy {begin.jd}")
                check(abs(header["MJD-OBS"] - begin.mjd) * 86400 < 0.01,
                      f"{what}: MJD-OBS {header['MJD-OBS']}, astropy {begin.mjd}")
                check(abs(header["MJD-AVG"] - middle.mjd) * 86400 < 0.01,
                      f"{what}: MJD-AVG {header['MJD-AVG']}, astropy {middle.mjd}")

        # Without the site, the dates alone; AIRMASS then is the user's to give.
        path = os.path.join(work, "dates.fits")
        run = subprocess.run(
            [tool, "--plugin", sim, "--exposure", "0.01", "--window", "1,1,32,32", "--ra", "83.8", "--dec",
             "-5.4", "--header", "AIRMASS=1.25", "--output", path, "--quiet"],
            env=env, capture_output=True, text=True)
        check(run.returncode == 0, f"without a site: exit {run.returncode}: {run.stderr}")
        if run.returncode == 0:
            header = fits.getheader(path)
            check("OBJCTALT" not in header and header["AIRMASS"] == 1.25 and "MJD-OBS" in header,
                  "without a site: the dates, the user's AIRMASS, no altitude")
        run = subprocess.run(
            [tool, "--plugin", sim, "--ra", "83.8", "--dec", "-5.4", "--site-lat", "45", "--site-long", "5",
             "--header", "AIRMASS=1.25", "--output", os.path.join(work, "refused.fits")],
            env=env, capture_output=True, text=True)
        check(run.returncode == 2 and "AIRMASS is computed for each frame" in run.stderr,
              f"--header AIRMASS with a site and a pointing: {run.returncode} {run.stderr}")

    return failures.report()


if __name__ == "__main__":
    sys.exit(main())
