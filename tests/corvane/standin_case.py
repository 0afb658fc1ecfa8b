"""What the stand-in's own tests share: one stand-in for each test module, in a folder of its own,
and the set-up of a test that talks to it as a registered device."""

import run_guard

import corvane
from client import Control, Device, Https


def start_standin(prefix):
    """A stand-in started in a new folder under the run's temporary folder; (stand-in, folder)."""
    work = run_guard.temp_dir(prefix)
    return corvane.Corvane(work=work).start(), work


def stop_standin(standin, work):
    standin.stop()
    run_guard.remove_tree(work)


def set_up_device(test, standin, device_id="device-1"):
    """Resets the stand-in and registers `device_id`: the test gets `control`, `https` and `device`."""
    state = standin.state()
    test.control = Control(state["control"])
    test.control.reset()
    test.https = Https(state)
    test.device = Device(device_id)
    test.control.post("/devices", {"device_id": device_id, "public_key": test.device.spki_b64()})
    return state
