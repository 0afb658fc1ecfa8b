"""The state file of a home paired with Corvane, as the bridge tests start `tavlin-vault mcp` in
it: a personal device whose device key is kept in the Secret Service, never signed in."""

import json
import os


def write_paired_state(home, api_host, agent_tools=True):
    """Writes the state of a paired home with agent tools on or off into `home`."""
    data_dir = os.path.join(home, ".local", "share", "ai.tavlin.vault")
    os.makedirs(data_dir, exist_ok=True)
    state = {
        "device": {"tier": "personal", "api_origin": "https://" + api_host, "device_id": "dev-1",
                   "name": "Ana's laptop", "key_storage": "secret_service"},
        "agent_tools": agent_tools,
        "agent_tools_mark": {"id": "0123456789abcdef0123456789abcdef", "first": False},
    }
    with open(os.path.join(data_dir, "state.json"), "w") as f:
        json.dump(state, f)
