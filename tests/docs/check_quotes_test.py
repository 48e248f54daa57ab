#!/usr/bin/env python3
"""check_quotes.py on a small tree of its own: it must refuse a guide that
quotes an option or a message no tool has, or one tool's words in another
tool's section, and pass one that quotes them as they are."""
import contextlib
import io
import pathlib
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_quotes  # noqa: E402

SOURCES = {
    "host/session.cpp": """
        std::string NoCamera(const std::string &address) {
            return "no camera answering on port " + address + ": check that the camera is connected and "
                   "powered";
        }
        std::string Stopped(int rows, int height) {
            return "the readout stopped after " + std::to_string(rows) + " of " + std::to_string(height) +
                   " rows";
        }
    """,
    "capture/run.cpp": """
        const auto what = std::string(option) + " " + "with no value" + ": " + form + " is expected";
        return refuse(number("--exposure", text, "a number of seconds"));
        fail("interrupted: the exposure was aborted on the camera and nothing written");
    """,
    "indi/driver.cpp": """
        LOGF_ERROR("Exposure refused: %s.", refusal.c_str());
        LOG_INFO("Exposure aborted: nothing is delivered.");
    """,
}
CAPTURE_HELP = "--exposure SECONDS  exposure time\n--preview  also write a PNG quick-look of each frame\n"

GUIDE = """\
# Guide

## 1. The port

Every tool says "no camera answering on port 0x378: check that the camera is connected and powered".

## 2. Taking images with corvane-capture

{capture}

## 3. The INDI driver

{indi}
"""


class QuoteCheck(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.folder.name)
        for name, text in SOURCES.items():
            (self.root / name).parent.mkdir(parents=True, exist_ok=True)
            (self.root / name).write_text(textwrap.dedent(text))
        self.tool = self.root / "bin" / "corvane-capture"
        self.tool.parent.mkdir()
        self.tool.write_text("#!/bin/sh\ncat <<'EOF'\n" + CAPTURE_HELP + "EOF\n")
        self.tool.chmod(0o755)

    def tearDown(self):
        self.folder.cleanup()

    def check(self, capture: str, indi: str = "Nothing quoted here."):
        guide = self.root / "guide.md"
        guide.write_text(GUIDE.format(capture=capture, indi=indi))
        report = io.StringIO()
        with contextlib.redirect_stdout(report):
            status = check_quotes.main(["--document", str(guide), str(self.root), str(self.tool)])
        return status, report.getvalue()

    def test_quotes_as_the_tools_print_them_pass(self):
        cases = {
            "a message in one literal": 'Ctrl-C says "interrupted: the exposure was aborted on the camera and '
            'nothing written".',
            "values as capitals, an elision": '"the readout stopped after N of M rows: ..." means the cable.',
            "a message put together from literals": '"--exposure with no value: a number of seconds is '
            'expected" is a bad command line.',
            "a quote over two lines": 'It says "interrupted: the exposure was aborted\non the camera and nothing '
            'written" then.',
            "an option of the tool": "Give `--exposure 5` and `--preview`.",
            "a quote of three words is no message": 'Use the "Normal port mode" setting.',
            "a quote inside a code span": 'Write `--exposure ""` for nothing.',
            "the tool's message line in a code block": "```\ncorvane-capture: interrupted: the exposure was "
            "aborted on the camera and nothing written\n```",
        }
        for what, capture in cases.items():
            with self.subTest(what):
                status, report = self.check(capture, indi='"Exposure refused: the readout stopped after N of M rows".')
                self.assertEqual(status, 0, report)

    def test_quotes_no_tool_has_fail(self):
        cases = {
            "an invented message": ('"the camera answered in a language nobody speaks"', "nobody speaks"),
            "an invented option": ("Give `--exposures 5`.", "--exposures"),
            "the INDI driver's words in the capture tool's section": (
                '"Exposure aborted: nothing is delivered."',
                "Exposure aborted: nothing is delivered",
            ),
            "an invented message over two lines": ('It says "the readout was\nfine and dandy today".', "dandy"),
            "an invented message line in a code block": (
                "```\ncorvane-capture: the exposure was eaten by a grue\n```",
                "grue",
            ),
            "a message stitched from words inside literals": (
                '"the readout of the camera is expected"',
                "the readout of the camera",
            ),
        }
        for what, (capture, named) in cases.items():
            with self.subTest(what):
                status, report = self.check(capture)
                self.assertEqual(status, 1, report)
                self.assertIn(named, report)

    def test_the_capture_tool_s_words_in_the_indi_section_fail(self):
        status, report = self.check(
            "Nothing quoted here.",
            indi='"interrupted: the exposure was aborted on the camera and nothing written", or give `--preview`.',
        )
        self.assertEqual(status, 1, report)
        self.assertIn("printed by no indi_corvane_ccd", report)
        self.assertIn("--preview is not an option of indi_corvane_ccd", report)


if __name__ == "__main__":
    unittest.main()
