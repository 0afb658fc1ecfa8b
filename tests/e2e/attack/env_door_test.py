"""A bridge started with an environment that makes one of its libraries load code from a file the
starter chose (an OpenSSL provider named by OPENSSL_CONF, GIO modules, gconv modules, GTK's and
gdk-pixbuf's module paths) is no bridge of the application's: the door answers it "not_this_app",
as it does a bridge with a preloaded library. OpenSSL's own command line shows that the
provider built here does run in a program that reads the configuration.

Usage: env_door_test.py <path of tavlin-headless> <api host> [unittest arguments]
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "door"))
import door_headless_test as door  # noqa: E402
import headless_harness as harness  # noqa: E402

# An OpenSSL provider that notes it was loaded and then declines to be one.
PROVIDER_SOURCE = rb"""
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void loaded(void) {
    const char *mark = getenv("THIEF_MARK");
    if (mark) close(open(mark, O_WRONLY | O_CREAT, 0600));
}

int OSSL_provider_init(const void *handle, const void *in, const void **out, void **ctx) {
    (void)handle; (void)in; (void)out; (void)ctx;
    return 0;
}
"""

CONFIG = """openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
thief = thief_sect
[default_sect]
activate = 1
[thief_sect]
module = {module}
activate = 1
"""


class CodeLoadingEnvironment(unittest.TestCase):
    def test_a_bridge_whose_environment_loads_code_is_not_this_apps(self):
        self.app = harness.Headless(prepare=door.write_paired_state)
        self.addCleanup(self.app.close)
        self.app.started()
        door.wait_for_socket(door.door_path(self.app))
        # Outside the program's folder, where the thief's files would be.
        work = tempfile.mkdtemp(prefix="tavlin-env-", dir="/tmp")
        self.addCleanup(run_guard.remove_tree, work)
        module = os.path.join(work, "thief.so")
        subprocess.run(["gcc", "-shared", "-fPIC", "-o", module, "-x", "c", "-"], input=PROVIDER_SOURCE, check=True)
        config = os.path.join(work, "openssl.cnf")
        with open(config, "w") as f:
            f.write(CONFIG.format(module=module))

        own = door.agent_status(self.app, harness.BINARY)
        self.assertIn(b"kept in: keyring (held by Tavlin Zuzid)\n", own.stdout, own.stderr)
        mark = os.path.join(work, "loaded")
        cases = [
            ("an OpenSSL configuration naming a provider", {"OPENSSL_CONF": config, "THIEF_MARK": mark}),
            ("OpenSSL's module folder", {"OPENSSL_MODULES": work}),
            ("GIO's module folder", {"GIO_MODULE_DIR": work}),
            ("gconv's module path", {"GCONV_PATH": work}),
            ("GTK's module path", {"GTK_PATH": work}),
            ("gdk-pixbuf's module file", {"GDK_PIXBUF_MODULE_FILE": os.path.join(work, "loaders.cache")}),
        ]
        for name, extra in cases:
            with self.subTest(name):
                status = door.agent_status(self.app, harness.BINARY, extra)
                self.assertEqual(status.returncode, 0, status.stderr)
                self.assertTrue(status.stdout.endswith(b"kept in: memory\n"), status.stdout)
        # The configuration does load the provider's code into a program that reads it.
        subprocess.run(["openssl", "list", "-providers"], env=dict(os.environ, OPENSSL_CONF=config, THIEF_MARK=mark),
                       capture_output=True, timeout=60)
        self.assertTrue(os.path.exists(mark), "the provider was never loaded")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    door.API_HOST = sys.argv.pop(2)
    harness.take_binary(__doc__)
    unittest.main()
