"""The program and its desktop module as built: the command modes need none of the desktop's
libraries, and the application finds its module from the program's own place or says which file
failed and why.

Usage: desktop_module_check.py <path of tavlin-vault> <path of tavlin-desktop.so> [unittest arguments]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None
MODULE = None
TIMEOUT = 120
# What the toolkit and the libraries only the desktop face uses are called on this system.
DESKTOP_LIBRARIES = ("libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup-3",
                     "libnotify", "libdbusmenu")
START_FAILED = 101
NO_DISPLAY = "Tavlin Zuzid failed to start: the display cannot be opened"


def run(program, *args, home):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["HOME"] = home
    return subprocess.run([program, *args], env=env, capture_output=True, text=True, timeout=TIMEOUT,
                          stdin=subprocess.DEVNULL)


class DesktopModule(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tavlin-desktop-module-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)

    def place(self, layout):
        """A copy of the program in <tmp>/bin, and of the module where `layout` says."""
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        program = shutil.copy2(PROGRAM, os.path.join(bin_dir, "tavlin-vault"))
        if layout == "beside":
            shutil.copy2(MODULE, os.path.join(bin_dir, "tavlin-desktop.so"))
        elif layout == "installed":
            lib_dir = os.path.join(self.tmp, "lib", "tavlin-zuzid")
            os.makedirs(lib_dir)
            shutil.copy2(MODULE, os.path.join(lib_dir, "tavlin-desktop.so"))
        elif layout == "broken":
            with open(os.path.join(bin_dir, "tavlin-desktop.so"), "w") as f:
                f.write("not a library\n")
        return program

    def test_the_program_needs_no_desktop_library(self):
        # Its own needs (readelf) and everything they bring in turn (ldd).
        for tool in (["readelf", "-d"], ["ldd"]):
            out = subprocess.run([*tool, PROGRAM], capture_output=True, text=True, check=True).stdout
            found = [lib for lib in DESKTOP_LIBRARIES if lib in out]
            self.assertEqual(found, [], f"{' '.join(tool)} lists them")
        # The module is what brings them.
        out = subprocess.run(["readelf", "-d", MODULE], capture_output=True, text=True, check=True).stdout
        self.assertIn("libgtk-3", out)

    def test_a_command_mode_runs_without_the_module(self):
        alone = self.place("none")
        with_module = run(PROGRAM, "agent-status", home=self.home)
        without = run(alone, "agent-status", home=self.home)
        self.assertEqual((without.returncode, without.stdout, without.stderr),
                         (with_module.returncode, with_module.stdout, with_module.stderr))
        self.assertNotIn("desktop module", without.stderr)

    def test_the_application_names_a_missing_module(self):
        program = self.place("none")
        result = run(program, home=self.home)
        bin_dir = os.path.join(self.tmp, "bin")
        expected = (f"tavlin: the desktop module tavlin-desktop.so was not found (looked for "
                    f"{bin_dir}/tavlin-desktop.so, {self.tmp}/lib/tavlin-zuzid/tavlin-desktop.so)\n")
        self.assertEqual((result.returncode, result.stderr), (START_FAILED, expected))

    def test_the_application_names_a_module_that_does_not_load(self):
        program = self.place("broken")
        result = run(program, home=self.home)
        module = os.path.join(self.tmp, "bin", "tavlin-desktop.so")
        self.assertEqual(result.returncode, START_FAILED)
        # The loader's own reason follows.
        self.assertTrue(result.stderr.startswith(f"tavlin: the desktop module {module} could not be loaded: {module}:"),
                        result.stderr)

    def test_the_application_loads_its_module_where_it_lies(self):
        # Every symbol the module takes from the program is bound at load: reaching the display
        # (there is none here) means the module loaded and fits.
        for layout in ("build folder", "beside", "installed"):
            with self.subTest(layout=layout):
                if layout == "build folder":
                    program = PROGRAM
                else:
                    shutil.rmtree(os.path.join(self.tmp, "bin"), ignore_errors=True)
                    shutil.rmtree(os.path.join(self.tmp, "lib"), ignore_errors=True)
                    program = self.place(layout)
                result = run(program, home=self.home)
                self.assertEqual(result.returncode, START_FAILED, result.stderr)
                self.assertIn(NO_DISPLAY, result.stderr)
                self.assertNotIn("desktop module", result.stderr)


if __name__ == "__main__":
    PROGRAM, MODULE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
