#!/usr/bin/env python3
"""corvane-capture's observation keywords as astropy reads them.

Usage: check_metadata_with_astropy.py CORVANE_CAPTURE SIM_LIBRARY

Takes one frame on the virtual camera with every observation option, some of
them from a configuration file, then reads the header with astropy: each
keyword's value and type, the sexagesimal strings against the degrees, the
quotes and comment cards; and fitsverify on the file. Then checks that bad
values are refused before any frame is taken. Exits 77 (skip) when astropy or
the virtual camera is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from capture_check import SKIP, Failures, tool_and_sim


def main():
    tool, sim = tool_and_sim(__doc__)
    try:
        from astropy.io import fits
        from astropy.coordinates import Angle, SkyCoord
        import astropy.units as u
    except ImportError as missing:
        print(f"skip: {missing}")
        return SKIP

    failures = Failures()
    check = failures.check

    with tempfile.TemporaryDirectory(prefix="corvane-metadata-") as work:
        config_home = os.path.join(work, "config")
        os.makedirs(os.path.join(config_home, "corvane"))
        with open(os.path.join(config_home, "corvane", "capture.ini"), "w") as config:
            config.write("# written once\n"
                         "site-lat = 48:51:24\n"
                         "site-long = -2 21 05\n"
                         "site-elev = 35\n"
                         "telescope = Newton 200/1000\n"
                         "focal-length = 1000\n"
                         "aperture = 203.2\n")
        env = dict(os.environ, CORVANE_SIM="seed=3", XDG_CONFIG_HOME=config_home)
        path = os.path.join(work, "m42.fits")
        run = subprocess.run(
            [tool, "--plugin", sim, "--exposure", "0.05", "--emptying-delay", "0.01", "--window", "1,1,64,64",
             "--object", "M42 'Orion'", "--observer", "O'Brien", "--filter", "Ha",
             "--ra", "05:35:17.3", "--dec", "-05 23 28",
             "--header", "FOCUSPOS=1.25", "--header", "STACKED=12", "--header", "SEEING=good",
             "--header", "RUN='007'", "--header", "HISTORY=dark not yet subtracted",
             "--header", "COMMENT=taken for a test", "--output", path],
            env=env, capture_output=True, text=True)
        if run.returncode != 0:
            print(f"FAIL: the capture exited {run.returncode}: {run.stderr}")
            return 1

        header = fits.getheader(path)
        expected = {
            "OBJECT": "M42 'Orion'", "OBSERVER": "O'Brien", "TELESCOP": "Newton 200/1000", "FILTER": "Ha",
            "OBJCTRA": "05 35 17.30", "OBJCTDEC": "-05 23 28.0", "SITELAT": "+48 51 24.0",
            "SITELONG": "-002 21 05.0", "SEEING": "good", "RUN": "007",
        }
        for key, value in expected.items():
            check(header.get(key) == value, f"{key} = {header.get(key)!r}, not {value!r}")
        for key, value in {"FOCALLEN": 1000.0, "APTDIA": 203.2, "SITEELEV": 35.0, "FOCUSPOS": 1.25,
                           "EQUINOX": 2000.0}.items():
            check(isinstance(header.get(key), float) and abs(header[key] - value) < 1e-9,
                  f"{key} = {header.get(key)!r}, not the real {value}")
        check(header.get("STACKED") == 12 and isinstance(header.get("STACKED"), int), "STACKED is not the integer 12")
        check("dark not yet subtracted" in list(header.get("HISTORY", [])), "the HISTORY card is missing")
        check("taken for a test" in list(header.get("COMMENT", [])), "the COMMENT card is missing")

        # The strings and the degrees are the same pointing, as astropy reads both.
        strings = SkyCoord(header["OBJCTRA"], header["OBJCTDEC"], unit=(u.hourangle, u.deg))
        degrees = SkyCoord(header["RA"] * u.deg, header["DEC"] * u.deg)
        check(strings.separation(degrees).arcsec < 0.1, f"OBJCTRA/OBJCTDEC and RA/DEC are "
              f"{strings.separation(degrees).arcsec:.3f}\" apart")
        orion = SkyCoord("05h35m17.3s", "-05d23m28s")
        check(degrees.separation(orion).arcsec < 0.1, "RA/DEC is not the pointing given")
        check(abs(Angle(header["SITELAT"], unit=u.deg).degree - 48.856667) < 1e-4, "SITELAT does not read back")
        check(abs(Angle(header["SITELONG"], unit=u.deg).degree + 2.351389) < 1e-4, "SITELONG does not read back")

        if shutil.which("fitsverify"):
            verify = subprocess.run(["fitsverify", "-q", "-e", path], capture_output=True, text=True)
            check(verify.returncode == 0, f"fitsverify: {verify.stdout.strip()} {verify.stderr.strip()}")

        # Refused before a frame is taken: exit 2, nothing written.
        for arguments, says in [
            (["--header", "EXPTIME=2"], "EXPTIME"),
            (["--header", "OBJECT=M1"], "--object"),
            (["--object", "Jörg's galaxy"], "printable ASCII"),
            (["--ra", "24:00:00", "--dec", "0"], "--ra"),
            (["--dec", "-91", "--ra", "0"], "--dec"),
            (["--observer", "x" * 69], "68"),
        ]:
            refused = os.path.join(work, "refused.fits")
            run = subprocess.run([tool, "--plugin", sim, "--output", refused] + arguments, env=env,
                                 capture_output=True, text=True)
            check(run.returncode == 2 and says in run.stderr and not os.path.exists(refused),
                  f"{arguments}: exit {run.returncode}, {run.stderr.strip()!r}")

    return failures.report(success="the observation keywords read back as given")


if __name__ == "__main__":
    sys.exit(main())
