"""The program and its modules as built: the command modes need none of the desktop's libraries,
none of GLib's, GIO's and libsecret's (the GLib module's) nor libcurl (loaded on the first HTTP
call) nor libidn2 (loaded for the first international host name) nor ICU (loaded for the first
Windows command word beyond ASCII) nor libcrypto (loaded for the first hash, signature or seal)
nor PCRE2 (loaded for the first regular expression) nor the shared libstdc++ and libfmt (the
programs carry both, and every user of the C++ runtime in the process binds to the program's
copy), and the application finds its modules from the program's own place or says which file
failed and why.

Usage: desktop_module_check.py <path of tavlin-vault> <path of tavlin-desktop.so> <path of tavlin-glib.so>
                               [<path of tavlin-headless>] [unittest arguments]
"""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

PROGRAM = None
MODULE = None
GLIB_MODULE = None
HEADLESS = None
TIMEOUT = 120
# What the toolkit and the libraries only the desktop face uses are called on this system.
DESKTOP_LIBRARIES = ("libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup-3",
                     "libnotify", "libdbusmenu", "libbrotlidec")
# What only the GLib module links.
GLIB_LIBRARIES = ("libglib-2.0", "libgio-2.0", "libgobject-2.0", "libsecret-1")
# Loaded by name on the first HTTP call, never linked.
CURL_SONAME = "libcurl.so.4"
# Loaded by name for the first hash, signature, seal or key the program makes, never linked by the
# programs (libcurl's TLS links it, and the desktop module's libraries may).
CRYPTO_SONAME = "libcrypto.so.3"
# Loaded by name for the first regular expression the program compiles, never linked by the programs.
PCRE2_SONAME = "libpcre2-8.so.0"
# Loaded by name for the first host name that is not plain ASCII, never linked by the programs.
IDN_LIBRARY = "libidn2"
# Loaded by name for the first Windows command word beyond ASCII the classifier lowers, never linked
# by the programs (the desktop module's WebKit links it).
ICU_LIBRARY = "libicuuc"
# Loads the speech folder's libflite.so.1 and a voice's library, then has the voice say a text;
# prints the flite files mapped before and after, and the samples made.
SPEAKS = """
import ctypes, json, os
folder = {folder!r}
flite, _, _, kal = [ctypes.CDLL(os.path.join(folder, name)) for name in
                    ("libflite.so.1", "libflite_usenglish.so.1", "libflite_cmulex.so.1", "libflite_cmu_us_kal.so.1")]
def mapped():
    with open("/proc/self/maps") as f:
        return sorted({{line.split()[-1] for line in f if "/libflite" in line}})
before = mapped()
class Wave(ctypes.Structure):
    _fields_ = [("type", ctypes.c_char_p), ("rate", ctypes.c_int), ("samples", ctypes.c_int)]
flite.flite_init()
flite.flite_add_lang(b"eng", flite.usenglish_init, flite.cmulex_init)
flite.register_cmu_us_kal.restype = ctypes.c_void_p
voice = flite.register_cmu_us_kal(None)
flite.flite_text_to_wave.restype = ctypes.POINTER(Wave)
wave = flite.flite_text_to_wave(b"Tavlin Zuzid", ctypes.c_void_p(voice))
samples = wave.contents.samples if wave else 0
flite.delete_wave(wave)
print(json.dumps([before, mapped(), samples]))
"""
# Carried by the programs that load the modules, never needed by them or by the modules.
CXX_RUNTIME_LIBRARIES = ("libstdc++", "libfmt")
# The sanitizers' runtimes of a sanitized build (UBSan's needs the shared libstdc++ itself).
SANITIZER_RUNTIMES = ("libasan", "libubsan")
START_FAILED = 101
NO_DISPLAY = "Tavlin Zuzid failed to start: the display cannot be opened"


def run(program, *args, home, extra=None, wrapper=(), stdin=None):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["HOME"] = home
    env.update(extra or {})
    return subprocess.run([*wrapper, program, *args], env=env, capture_output=True, text=True, timeout=TIMEOUT,
                          input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL)


def headless_call(program, command, home):
    """The answer line of one page command made of the headless face at `program`."""
    line = json.dumps({"id": 1, "invoke": command, "args": {}}) + "\n"
    result = run(program, home=home, extra={"TAVLIN_KEY_STORE": "memory"}, stdin=line)
    for out in result.stdout.splitlines():
        message = json.loads(out)
        if message.get("id") == 1:
            return message
    raise AssertionError(f"no answer to {command}: {result.stdout}{result.stderr}")


def needed(binary):
    """The libraries `binary` itself needs (its NEEDED entries)."""
    out = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def bindings(program, *args, home, extra=None, stdin=None):
    """What the loader bound while `program` ran: (from file, to file, symbol) for each binding."""
    log_dir = run_guard.temp_dir("tavlin-bindings-")
    try:
        run(program, *args, home=home, stdin=stdin,
            extra={**(extra or {}), "LD_DEBUG": "bindings", "LD_DEBUG_OUTPUT": os.path.join(log_dir, "ld")})
        found = []
        for name in os.listdir(log_dir):
            with open(os.path.join(log_dir, name), errors="replace") as f:
                for line in f:
                    # "binding file <from> [0] to <to> [0]: normal symbol `<name>' [<version>]"
                    head, sep, rest = line.partition("binding file ")
                    if not sep:
                        continue
                    source, _, rest = rest.partition(" to ")
                    target, _, rest = rest.partition(": ")
                    symbol = rest.split("`", 1)[1].split("'", 1)[0]
                    found.append((source.rsplit(" [", 1)[0], target.rsplit(" [", 1)[0], symbol))
        return found
    finally:
        run_guard.remove_tree(log_dir)


def bound_to_the_shared_runtime(found):
    """The (from file, symbol) bindings of `found` that reached the shared libstdc++ or libfmt. Two
    kinds are no use of it: the shared libstdc++'s own references to what only it defines (its
    compatibility symbols for programs built with compilers of long ago, which the static one
    lacks), and AddressSanitizer's interceptor of __cxa_throw looking up the definition after its
    own (nothing calls the interceptor: the program's definition comes first)."""
    return sorted({(os.path.basename(source), symbol) for source, target, symbol in found
                   if os.path.basename(target).startswith(CXX_RUNTIME_LIBRARIES) and source != target
                   and not (os.path.basename(source).startswith("libasan") and symbol == "__cxa_throw")})


def library_path(soname):
    """The file the dynamic loader opens for a library's name, from its cache."""
    out = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.startswith(soname + " ") and "x86-64" in name:
            return os.path.realpath(path)
    raise AssertionError(f"{soname} is not in the loader's cache")


class DesktopModule(unittest.TestCase):
    def setUp(self):
        self.tmp = run_guard.temp_dir("tavlin-desktop-module-")
        self.addCleanup(run_guard.remove_tree, self.tmp)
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
            lib_dir = os.path.join(self.tmp, "lib", "tavlin-zuzid", "modules")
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

    def test_the_program_links_neither_the_shared_libstdcxx_nor_libfmt(self):
        programs = [PROGRAM] + ([HEADLESS] if HEADLESS else [])
        for binary in programs + [MODULE, GLIB_MODULE]:
            with self.subTest(binary=os.path.basename(binary)):
                self.assertEqual([lib for lib in needed(binary) if lib.startswith(CXX_RUNTIME_LIBRARIES)], [])
        for program in programs:
            # Nor does anything the program needs bring them in, but a sanitizer's runtime.
            if any(lib.startswith(SANITIZER_RUNTIMES) for lib in needed(program)):
                continue
            out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
            with self.subTest(program=os.path.basename(program), tool="ldd"):
                self.assertEqual([lib for lib in CXX_RUNTIME_LIBRARIES if lib in out], [])

    def test_every_user_of_the_cxx_runtime_binds_to_the_programs_copy(self):
        # The application's start loads the desktop module, and with it WebKit and the other
        # libraries that bring the shared libstdc++ along; none of their references may reach
        # it, or two copies of the runtime's state would be in use in one process.
        found = bindings(PROGRAM, home=self.home)
        program = os.path.realpath(PROGRAM)
        self.assertTrue(any(os.path.basename(source) == os.path.basename(MODULE) for source, _, _ in found),
                        "the module was not loaded: the check would prove nothing")
        self.assertEqual(bound_to_the_shared_runtime(found)[:20], [])
        # What WebKit takes of the C++ runtime it takes from the program.
        self.assertTrue(any("libwebkit2gtk" in source and os.path.realpath(target) == program
                            and symbol.startswith("_Z") for source, target, symbol in found))

    def test_the_glib_module_takes_only_the_cxx_runtime_and_fmt_from_the_program(self):
        if not HEADLESS:
            self.skipTest("no tavlin-headless in this build")
        # The owner check loads the module.
        line = json.dumps({"id": 1, "invoke": "biometric_status", "args": {}}) + "\n"
        found = bindings(HEADLESS, home=self.home, extra={"TAVLIN_KEY_STORE": "memory"}, stdin=line)
        runtime = set()
        for soname in ("libstdc++.so.6", "libfmt.so.9"):
            out = subprocess.run(["nm", "-D", "--defined-only", library_path(soname)], capture_output=True,
                                 text=True, check=True).stdout
            runtime |= {line.split()[-1].split("@")[0] for line in out.splitlines()}
        # What the module has no definition of itself (the code it shares with the program, inline
        # and template code, it may also bind to the program's copy of).
        out = subprocess.run(["nm", "-D", "--undefined-only", GLIB_MODULE], capture_output=True, text=True,
                             check=True).stdout
        undefined = {line.split()[-1].split("@")[0] for line in out.splitlines()}
        # Nor the variables of other libraries that the program holds (copied there when it was
        # linked, as __libc_single_threaded).
        out = subprocess.run(["readelf", "-rW", HEADLESS], capture_output=True, text=True, check=True).stdout
        copied = {line.split()[4].split("@")[0] for line in out.splitlines() if "R_X86_64_COPY" in line}
        headless = os.path.realpath(HEADLESS)
        taken = {symbol for source, target, symbol in found
                 if os.path.basename(source) == os.path.basename(GLIB_MODULE)
                 and os.path.realpath(target) == headless and symbol in undefined}
        self.assertTrue(taken, "the module took nothing from the program: the check would prove nothing")
        self.assertEqual(sorted(taken - runtime - copied), [])
        self.assertEqual(bound_to_the_shared_runtime(found)[:20], [])

    def test_only_the_glib_module_needs_glib(self):
        # Its own needs (readelf) and everything they bring in turn (ldd).
        for program in [PROGRAM] + ([HEADLESS] if HEADLESS else []):
            for tool in (["readelf", "-d"], ["ldd"]):
                with self.subTest(program=os.path.basename(program), tool=tool[0]):
                    out = subprocess.run([*tool, program], capture_output=True, text=True, check=True).stdout
                    self.assertEqual([lib for lib in GLIB_LIBRARIES if lib in out], [])
        out = subprocess.run(["readelf", "-d", GLIB_MODULE], capture_output=True, text=True, check=True).stdout
        self.assertEqual([lib for lib in GLIB_LIBRARIES if lib in out], list(GLIB_LIBRARIES))

    def test_the_programs_do_not_link_libidn2(self):
        for program in [PROGRAM] + ([HEADLESS] if HEADLESS else []):
            for tool in (["readelf", "-d"], ["ldd"]):
                with self.subTest(program=os.path.basename(program), tool=tool[0]):
                    out = subprocess.run([*tool, program], capture_output=True, text=True, check=True).stdout
                    self.assertNotIn(IDN_LIBRARY, out)

    def test_the_programs_do_not_link_icu(self):
        for program in [PROGRAM] + ([HEADLESS] if HEADLESS else []):
            for tool in (["readelf", "-d"], ["ldd"]):
                with self.subTest(program=os.path.basename(program), tool=tool[0]):
                    out = subprocess.run([*tool, program], capture_output=True, text=True, check=True).stdout
                    self.assertNotIn(ICU_LIBRARY, out)

    def test_neither_the_program_nor_its_modules_links_libcurl(self):
        for binary in (PROGRAM, MODULE, GLIB_MODULE):
            for tool in (["readelf", "-d"], ["ldd"]):
                with self.subTest(binary=os.path.basename(binary), tool=tool[0]):
                    out = subprocess.run([*tool, binary], capture_output=True, text=True, check=True).stdout
                    self.assertNotIn("libcurl", out)

    def test_the_programs_do_not_link_libcrypto_or_pcre2(self):
        for program in [PROGRAM] + ([HEADLESS] if HEADLESS else []):
            for tool in (["readelf", "-d"], ["ldd"]):
                with self.subTest(program=os.path.basename(program), tool=tool[0]):
                    out = subprocess.run([*tool, program], capture_output=True, text=True, check=True).stdout
                    self.assertEqual([lib for lib in ("libcrypto", "libpcre2") if lib in out], [])

    def test_command_modes_run_where_a_late_library_cannot_be_loaded(self):
        # The library's file is covered by an empty one in a mount namespace of the run's own, so
        # every load of it fails; the askpass helper, the status report and the version, which
        # make no HTTP call and use no key, must neither notice nor need it to start.
        if os.geteuid() != 0:
            self.skipTest("making a mount namespace needs root")
        askpass = {"TAVLIN_ASKPASS_SOCKET": os.path.join(self.tmp, "absent.sock"), "TAVLIN_ASKPASS_TOKEN": "x"}
        for soname in (CURL_SONAME, CRYPTO_SONAME, PCRE2_SONAME):
            hide = ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                    'mount --bind /dev/null "$0" && exec "$@"', library_path(soname)]
            probe = subprocess.run([*hide, sys.executable, "-c", f"import ctypes; ctypes.CDLL({soname!r})"],
                                   capture_output=True, text=True, timeout=TIMEOUT)
            if "unshare failed" in probe.stderr or "mount:" in probe.stderr:
                self.skipTest(f"no mount namespace here: {probe.stderr.strip()}")
            self.assertNotEqual(probe.returncode, 0, f"{soname} still loads: the check would prove nothing")
            for args, extra in ((["agent-status"], {}), (["Password:"], askpass), (["--version"], {})):
                with self.subTest(library=soname, args=args):
                    usual = run(PROGRAM, *args, home=self.home, extra=extra)
                    hidden = run(PROGRAM, *args, home=self.home, extra=extra, wrapper=hide)
                    self.assertEqual((hidden.returncode, hidden.stdout, hidden.stderr),
                                     (usual.returncode, usual.stdout, usual.stderr))
                    self.assertNotIn(soname, hidden.stderr)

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
        # The program names the folders it looked in by its own resolved path.
        placed = os.path.realpath(self.tmp)
        expected = (f"tavlin: the desktop module tavlin-desktop.so was not found (looked for "
                    f"{placed}/bin/tavlin-desktop.so, {placed}/lib/tavlin-zuzid/modules/tavlin-desktop.so)\n")
        self.assertEqual((result.returncode, result.stderr), (START_FAILED, expected))

    def test_the_application_names_a_module_that_does_not_load(self):
        program = self.place("broken")
        result = run(program, home=self.home)
        module = os.path.join(os.path.realpath(self.tmp), "bin", "tavlin-desktop.so")
        self.assertEqual(result.returncode, START_FAILED)
        # The loader's own reason follows.
        self.assertTrue(result.stderr.startswith(f"tavlin: the desktop module {module} could not be loaded: {module}:"),
                        result.stderr)

    def test_the_application_takes_flite_from_the_speech_folder_where_it_lies(self):
        # The loader says what it loads (LD_DEBUG=files): the folder's libflite.so.1, opened by the
        # program, and no flite library WebKit needs is looked for anew.
        built = os.path.join(os.path.dirname(PROGRAM), "speech")
        for layout, folder in (("beside", ("bin",)), ("installed", ("lib", "tavlin-zuzid", "modules"))):
            with self.subTest(layout=layout):
                run_guard.remove_tree(os.path.join(self.tmp, "bin"))
                run_guard.remove_tree(os.path.join(self.tmp, "lib"))
                program = self.place(layout)
                speech = shutil.copytree(built, os.path.join(self.tmp, *folder, "speech"))
                result = run(program, home=self.home, extra={"LD_DEBUG": "files"})
                self.assertIn(NO_DISPLAY, result.stderr)
                placed = os.path.realpath(speech)
                self.assertIn(f"file={placed}/libflite.so.1 [0];  dynamically loaded by", result.stderr)
                looked = re.findall(r"file=(libflite[^ ]*) \[0\];  needed by", result.stderr)
                self.assertEqual(looked, [])

    def test_the_speech_folder_speaks_with_the_systems_flite_once_asked(self):
        # In a process of its own that loads the folder's libraries as WebKit's processes do, by
        # the names WebKit links: nothing of the system's flite is mapped until the first call,
        # then a voice registers and a text becomes a wave of samples.
        speech = os.path.realpath(os.path.join(os.path.dirname(PROGRAM), "speech"))
        script = SPEAKS.format(folder=speech)
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        before, after, samples = json.loads(result.stdout)
        self.assertEqual([f for f in before if not f.startswith(speech + "/")], [])
        self.assertIn(library_path("libflite.so.1"), after)
        self.assertGreater(samples, 1000)

    def test_the_application_starts_where_the_speech_folder_lacks_what_webkit_needs(self):
        # A WebKit that calls a flite function the folder's libflite.so.1 does not define (here:
        # none at all) fails to load over the folder; the module is then loaded with the
        # system's flite, and the application starts as it did before the folder.
        built = os.path.join(os.path.dirname(PROGRAM), "speech")
        self.assertTrue(os.path.isdir(built), f"no speech folder beside {PROGRAM}")
        program = self.place("beside")
        speech = shutil.copytree(built, os.path.join(self.tmp, "bin", "speech"))
        lacking = os.path.join(speech, "libflite.so.1")
        os.remove(lacking)
        subprocess.run(["cc", "-shared", "-Wl,-soname,libflite.so.1", "-o", lacking, "-x", "c", "/dev/null"],
                       check=True, timeout=TIMEOUT)
        result = run(program, home=self.home)
        self.assertEqual(result.returncode, START_FAILED, result.stderr)
        self.assertIn(NO_DISPLAY, result.stderr)
        self.assertNotIn("desktop module", result.stderr)

    def test_without_the_glib_module_its_users_say_what_could_not_be_loaded(self):
        if not HEADLESS:
            self.skipTest("no tavlin-headless in this build")
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        program = shutil.copy2(HEADLESS, os.path.join(bin_dir, "tavlin-headless"))
        # The owner check fails as it does without a system bus; the person reads what to do, and
        # the diagnostic log names what could not be loaded.
        answer = headless_call(program, "biometric_status", self.home)
        self.assertEqual(answer["value"], {
            "available": False, "kind": "none",
            "reason": "This computer has no fingerprint reader with a finger enrolled for you, or its fingerprint "
                      "service isn\u2019t running. Set up your fingerprint in the system settings, then open "
                      "Tavlin Zuzid again."}, answer)
        with open(os.path.join(self.home, ".local", "state", "ai.tavlin.vault", "tavlin-vault.log")) as f:
            self.assertIn("fingerprint check not available: the GLib module tavlin-glib.so was not found", f.read())
        # Beside the program it is found, and the answer is the system's own again.
        shutil.copy2(GLIB_MODULE, os.path.join(bin_dir, "tavlin-glib.so"))
        answer = headless_call(program, "biometric_status", self.home)
        self.assertTrue(answer["ok"], answer)
        self.assertNotIn("GLib module", json.dumps(answer))

    def test_the_application_loads_its_module_where_it_lies(self):
        # Every symbol the module takes from the program is bound at load: reaching the display
        # (there is none here) means the module loaded and fits.
        for layout in ("build folder", "beside", "installed"):
            with self.subTest(layout=layout):
                if layout == "build folder":
                    program = PROGRAM
                else:
                    run_guard.remove_tree(os.path.join(self.tmp, "bin"))
                    run_guard.remove_tree(os.path.join(self.tmp, "lib"))
                    program = self.place(layout)
                result = run(program, home=self.home)
                self.assertEqual(result.returncode, START_FAILED, result.stderr)
                self.assertIn(NO_DISPLAY, result.stderr)
                self.assertNotIn("desktop module", result.stderr)


if __name__ == "__main__":
    PROGRAM, MODULE, GLIB_MODULE = sys.argv[1:4]
    rest = sys.argv[4:]
    if rest and not rest[0].startswith("-"):
        HEADLESS = rest.pop(0)
    unittest.main(argv=[sys.argv[0], *rest])
