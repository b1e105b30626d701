"""A lab of simulated computers for the collection's tests: each host has a
home folder of its own, and so devices of its own kept by the demo build, and
ansible-playbook is run against them with its JSON output read back."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.dirname(os.path.dirname(HERE))
COLLECTIONS = os.path.join(SOURCES, "contrib", "ansible")
EXAMPLES = os.path.join(COLLECTIONS, "examples")
# The modules run where ansible-core's Python is (Debian's, not one of a user's).
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class Host(object):
    def __init__(self, root, name, demo, run_as=None):
        self.name = name
        self.demo = demo
        # The demo is run as the host's user, so that what it keeps stays theirs.
        self.prefix = [shutil.which("runuser") or "/usr/sbin/runuser", "-u", run_as, "--", "env"] if run_as else []
        self.home = os.path.join(root, name)
        os.makedirs(self.home, mode=0o700, exist_ok=True)
        runtime = os.path.join(self.home, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.environment = {
            "HOME": self.home,
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_RUNTIME_DIR": runtime,
        }

    @property
    def state_file(self):
        return os.path.join(self.environment["XDG_CACHE_HOME"], "halvorin-update-demo", "devices.json")

    def demo_json(self, *args):
        environment = dict(os.environ)
        environment.update(self.environment)
        if self.prefix:
            environment = dict(os.environ, PATH="/usr/bin:/bin")
            argv = self.prefix + ["%s=%s" % item for item in sorted(self.environment.items())] + [self.demo]
        else:
            argv = [self.demo]
        run = subprocess.run(argv + list(args) + ["--json", "--quiet"], env=environment,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return json.loads(run.stdout)

    def plug(self, devices):
        """Starts the host afresh with these simulated devices."""
        document = self.demo_json("devices", "--sim-reset", "--sim", devices)
        assert document["code"] == "devices-found", document

    def firmware(self):
        """Each device's socket and version, as the demo now keeps them."""
        document = self.demo_json("devices")
        return {entry["portPath"]: (entry["mode"], entry["firmware"]) for entry in document["devices"]}

    def state_digest(self):
        with open(self.state_file, "rb") as kept:
            return hashlib.sha256(kept.read()).hexdigest()


class PlaybookRun(object):
    def __init__(self, returncode, document, stderr, seconds):
        self.returncode = returncode
        self.document = document
        self.stderr = stderr
        self.seconds = seconds

    @property
    def stats(self):
        return self.document["stats"]

    def task_results(self, task_name):
        """Each host's result of the task of this name (its first play)."""
        for play in self.document["plays"]:
            for task in play["tasks"]:
                if task["task"]["name"] == task_name:
                    return task["hosts"]
        raise AssertionError("no task %r ran: %s" % (task_name, self.stderr))


def ansible_environment(root, forks):
    environment = dict(os.environ)
    controller = os.path.join(root, "controller")
    os.makedirs(controller, exist_ok=True)
    # No ansible.cfg of the machine or its user: the settings are the ones here.
    configuration = os.path.join(controller, "ansible.cfg")
    with open(configuration, "w") as empty:
        empty.write("[defaults]\n")
    environment.update({
        "HOME": controller,
        "ANSIBLE_COLLECTIONS_PATH": COLLECTIONS,
        "ANSIBLE_STDOUT_CALLBACK": "lab_json",
        "ANSIBLE_CALLBACK_PLUGINS": os.path.join(HERE, "callback_plugins"),
        "ANSIBLE_FORKS": str(forks),
        "ANSIBLE_LOCAL_TEMP": os.path.join(controller, "tmp"),
        "ANSIBLE_RETRY_FILES_ENABLED": "0",
        "ANSIBLE_NOCOLOR": "1",
        "ANSIBLE_HOST_KEY_CHECKING": "0",
        "ANSIBLE_PYTHON_INTERPRETER": PYTHON,
        "ANSIBLE_CONFIG": configuration,
        "ANSIBLE_INVENTORY_ENABLED": "yaml,ini",
    })
    # The controller's configuration must not come from the machine's user.
    for name in list(environment):
        if name.startswith("XDG_"):
            del environment[name]
    return environment


def run_playbook(root, playbook, inventory, args=(), forks=3):
    started = time.monotonic()
    run = subprocess.run(["ansible-playbook", "-i", inventory, playbook] + list(args),
                         env=ansible_environment(root, forks), cwd=root,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.monotonic() - started
    try:
        document = json.loads(run.stdout)
    except ValueError:
        raise AssertionError("ansible-playbook gave no JSON (exit status %d):\n%s\n%s"
                             % (run.returncode, run.stdout.decode(errors="replace"), run.stderr.decode(errors="replace")))
    return PlaybookRun(run.returncode, document, run.stderr.decode(errors="replace"), seconds)


def write_inventory(path, group, hosts):
    """hosts: name -> host variables."""
    with open(path, "w") as inventory:
        json.dump({group: {"hosts": hosts}}, inventory, indent=1)
