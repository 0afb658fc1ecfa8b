"""The command line of the bridge's Python tests: <path of tavlin-vault> --api-host <API host>
[unittest arguments]."""

import os
import sys


def take_program_and_api_host():
    """The program's absolute path and the API host, taken out of sys.argv so that unittest reads
    only its own arguments."""
    program = os.path.abspath(sys.argv[1])
    index = sys.argv.index("--api-host")
    api_host = sys.argv[index + 1]
    del sys.argv[index:index + 2]
    del sys.argv[1]
    return program, api_host
