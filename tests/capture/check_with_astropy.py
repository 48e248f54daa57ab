#!/usr/bin/env python3
"""corvane-capture's files as astropy and fitsverify read them.

Usage: check_with_astropy.py CORVANE_CAPTURE SIM_LIBRARY

Takes a full frame and a binned subframe on the virtual camera, reads each FITS
file with astropy and compares it with the camera's oracle image pixel for
pixel, checks the header, and runs fitsverify. Exits 77 (skip) when astropy,
fitsverify or the virtual camera is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import warnings

from capture_check import SKIP, Failures, tool_and_sim


def read_oracle(path):
    import numpy
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    assert fields[0] == b"P5" and fields[3] == b"16383", fields
    width, height = int(fields[1]), int(fields[2])
    samples = numpy.frombuffer(data[at + 1:], dtype=">u2")
    assert samples.size == width * height, (samples.size, width, height)
    return samples.reshape(height, width)


def main():
    tool, sim = tool_and_sim(__doc__)
    try:
        from astropy.io import fits
        import numpy
    except ImportError as missing:
        print(f"skip: {missing}")
        return SKIP
    if shutil.which("fitsverify") is None:
        print("skip: fitsverify is not installed")
        return SKIP

    cases = [
        ("full frame", [], (512, 768), 1, 0, 0, "Light Frame"),
        ("binned subframe", ["--window", "11,21,310,220", "--bin", "2", "--type", "dark"],
         (100, 150), 2, 5, 10, "Dark Frame"),  # the origin in binned pixels
    ]
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="corvane-astropy-") as work:
        for what, options, shape, binning, x0, y0, image_type in cases:
            output = os.path.join(work, what.replace(" ", "-") + ".fits")
            oracle = os.path.join(work, what.replace(" ", "-") + ".pgm")
            env = dict(os.environ, CORVANE_SIM=f"oracle={oracle},seed=11", XDG_CONFIG_HOME="/dev/null/none")
            run = subprocess.run([tool, "--plugin", sim, "--exposure", "0.1", "--output", output, "--quiet"]
                                 + options, env=env, capture_output=True, text=True)
            if run.returncode != 0:
                failures.append(f"{what}: exit {run.returncode}: {run.stderr}")
                continue
            expected = read_oracle(oracle)
            with warnings.catch_warnings(record=True) as caught, fits.open(output, checksum=True) as hdus:
                warnings.simplefilter("always")
                hdu = hdus[0]
                header = hdu.header
                data = hdu.data
                checks = {
                    "BITPIX": (header["BITPIX"], 16),
                    "BZERO": (header["BZERO"], 32768),
                    "shape": (data.shape, shape),
                    "dtype": (data.dtype.kind + str(data.dtype.itemsize), "u2"),
                    "XBINNING": (header["XBINNING"], binning),
                    "YBINNING": (header["YBINNING"], binning),
                    "XPIXSZ": (header["XPIXSZ"], 9.0 * binning),
                    "XORGSUBF": (header["XORGSUBF"], x0),
                    "YORGSUBF": (header["YORGSUBF"], y0),
                    "IMAGETYP": (header["IMAGETYP"], image_type),
                    "EXPTIME": (header["EXPTIME"], 0.099),  # 33 whole ticks of 3 ms
                    "ROWORDER": (header["ROWORDER"], "TOP-DOWN"),
                    "SATURATE": (header["SATURATE"], 4095 if binning == 1 else 16380),
                    "dates in order": (header["DATE-OBS"] < header["DATE-END"] <= header["READEND"], True),
                }
                for name, (got, want) in checks.items():
                    if got != want:
                        failures.append(f"{what}: {name} is {got!r}, expected {want!r}")
                for warning in caught:
                    failures.append(f"{what}: astropy warns: {warning.message}")
                if data.shape == expected.shape and not numpy.array_equal(data, expected):
                    differing = int(numpy.count_nonzero(data != expected))
                    failures.append(f"{what}: {differing} pixels differ from the oracle")
            verify = subprocess.run(["fitsverify", output], capture_output=True, text=True)
            if "Verification found 0 warning(s) and 0 error(s)" not in verify.stdout:
                failures.append(f"{what}: fitsverify:\n{verify.stdout}")
    return failures.report(prefix="")


if __name__ == "__main__":
    sys.exit(main())
