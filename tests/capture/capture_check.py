"""What the checks of corvane-capture's files with astropy share: their two
arguments, the skip when the virtual camera is not built, and the list of
failures they report at the end."""
import sys

SKIP = 77


def tool_and_sim(usage):
    """CORVANE_CAPTURE and SIM_LIBRARY from the command line. Exits 2 with the
    usage for any other count of arguments, and 77 (skip) when the virtual
    camera is not built (an empty SIM_LIBRARY)."""
    if len(sys.argv) != 3:
        print(usage)
        sys.exit(2)
    tool, sim = sys.argv[1], sys.argv[2]
    if not sim:
        print("skip: the virtual camera is not built")
        sys.exit(SKIP)
    return tool, sim


class Failures(list):
    """What went wrong, in order."""

    def check(self, condition, what):
        if not condition:
            self.append(what)

    def report(self, prefix="FAIL: ", success=None):
        """Prints each failure (or success, when given and none failed); the exit code."""
        for failure in self:
            print(prefix + failure)
        if success and not self:
            print(success)
        return 1 if self else 0
