"""The example playbook over real SSH: three hosts, each a network namespace
made here with a veth pair to this computer, its own sshd and its own user
(and so its own home and simulated devices). A dry run changes nothing, one
run updates all three, a second run is unchanged; the time of the update on
one host and on three is measured (and printed, not judged).

Everything made here (namespaces, the processes in them, users, folders) is
written to a manifest before it is made, and a watcher in a session of its
own removes it when this process ends, however it ends (a failure, Ctrl-C,
a time-out's kill).

usage: ssh_test.py DEMO_EXECUTABLE      (exit status 77: skipped, with why)
       ssh_test.py --clean MANIFEST     (the watcher)"""

import ipaddress
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ansible_lab import EXAMPLES, Host, PYTHON, run_playbook, write_inventory  # noqa: E402

SKIP = 77
HOSTS = 3
# A range no network uses (it is reserved for benchmarking devices), so the
# routes made here meet none of this computer's.
TEST_RANGE = ipaddress.ip_network("198.18.0.0/15")
FAILURES = []


def expect(condition, what, detail=""):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        FAILURES.append(what)
        if detail:
            print("     " + str(detail).replace("\n", "\n     "))


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def quiet(*argv):
    return subprocess.run(list(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def must(*argv):
    run = quiet(*argv)
    if run.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), run.stdout.decode(errors="replace").strip()))
    return run.stdout.decode(errors="replace")


# The watcher ---------------------------------------------------------------

def clean(manifest):
    """Undoes what the manifest lists, last made first."""
    entries = []
    if os.path.exists(manifest):
        with open(manifest) as listed:
            entries = [json.loads(line) for line in listed if line.strip()]
    # The namespaces' processes first: a user who still runs one cannot be removed.
    for kind in ("netns", "user", "folder"):
        for entry in reversed(entries):
            if kind not in entry:
                continue
            try:
                if kind == "netns":
                    end_namespace(entry["netns"])
                elif kind == "user":
                    removed = quiet("userdel", entry["user"])
                    if removed.returncode not in (0, 6):  # 6: no such user (never made)
                        print("userdel %s: %s" % (entry["user"], removed.stdout.decode(errors="replace").strip()),
                              file=sys.stderr)
                else:
                    shutil.rmtree(entry["folder"], ignore_errors=True)
            except Exception as error:  # go on with the rest
                print("cleaning %s: %s" % (entry, error), file=sys.stderr)
    if os.path.exists(manifest):
        os.unlink(manifest)


def end_namespace(name):
    """Ends every process in the namespace (they are all this test's: its
    sshd and the sessions it forked), then removes it and its veth pair."""
    def running():
        # A process that has ended (even one not yet reaped) is no longer listed.
        return [int(pid) for pid in quiet("ip", "netns", "pids", name).stdout.split()]

    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = running()
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10.0
        while pids and time.monotonic() < deadline:
            time.sleep(0.1)
            pids = running()
        if not pids:
            break
    quiet("ip", "netns", "del", name)


def watch(manifest):
    for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM, signal.SIGPIPE):
        signal.signal(sig, signal.SIG_IGN)
    sys.stdin.buffer.read()  # until the test ends, however it ends
    clean(manifest)


# The test ------------------------------------------------------------------

class Manifest(object):
    def __init__(self, path):
        self.path = path

    def add(self, **entry):
        with open(self.path, "a") as listed:
            listed.write(json.dumps(entry) + "\n")
            listed.flush()
            os.fsync(listed.fileno())


def preconditions():
    if os.geteuid() != 0:
        skip("making network namespaces, users and an sshd per host needs root")
    for program in ("ip", "useradd", "userdel", "ssh", "ssh-keygen", "/usr/sbin/sshd", "ansible-playbook"):
        if shutil.which(program) is None:
            skip("%s is not installed" % program)


def address_block():
    """A /28 of the test range for this run (four /30s, one per host), chosen
    by process id so that two runs at once do not meet, and not one in use."""
    used = must("ip", "-4", "-o", "addr", "show")
    blocks = list(TEST_RANGE.subnets(new_prefix=28))
    for attempt in range(len(blocks)):
        block = blocks[(os.getpid() + attempt) % len(blocks)]
        if not any(str(address) in used for address in block):
            return list(block.subnets(new_prefix=30))
    raise RuntimeError("no free addresses in %s" % TEST_RANGE)


def wait_for_port(address, port, sshd):
    # Polled until it answers; a daemon that died ends the wait at once.
    while True:
        if sshd.poll() is not None:
            raise RuntimeError("sshd in the namespace ended with status %d" % sshd.returncode)
        try:
            socket.create_connection((address, port), timeout=5).close()
            return
        except OSError:
            time.sleep(0.1)


def make_host(root, manifest, index, subnet, demo, key):
    tag = "%d%c" % (os.getpid() % 10000000, "abcdefgh"[index])
    namespace, user = "hvn-ansible-" + tag, "hvnans" + tag
    outside, inside = "ha%sh" % tag, "ha%sn" % tag
    near, far = [str(address) for address in subnet.hosts()]

    manifest.add(netns=namespace)
    probe = quiet("ip", "netns", "add", namespace)
    if probe.returncode != 0:
        skip("network namespaces cannot be made here: " + probe.stdout.decode(errors="replace").strip())
    must("ip", "link", "add", outside, "type", "veth", "peer", "name", inside)
    must("ip", "link", "set", inside, "netns", namespace)
    must("ip", "addr", "add", near + "/30", "dev", outside)
    must("ip", "link", "set", outside, "up")
    must("ip", "netns", "exec", namespace, "ip", "addr", "add", far + "/30", "dev", inside)
    must("ip", "netns", "exec", namespace, "ip", "link", "set", inside, "up")
    must("ip", "netns", "exec", namespace, "ip", "link", "set", "lo", "up")

    home = os.path.join(root, "home", user)
    manifest.add(user=user)
    # "*": no password, yet not locked (sshd refuses a locked account even a key).
    must("useradd", "--no-create-home", "--home-dir", home, "--shell", "/bin/sh", "--user-group", "--password", "*", user)
    os.makedirs(os.path.join(home, ".ssh"), mode=0o700)
    shutil.copy(key + ".pub", os.path.join(home, ".ssh", "authorized_keys"))
    host = Host(os.path.join(root, "home"), user, demo, run_as=user)
    # Over SSH the tool sees the user's own folders, not these.
    del host.environment["XDG_RUNTIME_DIR"]
    shutil.rmtree(os.path.join(home, "run"))
    must("chown", "-R", "%s:%s" % (user, user), home)

    daemon = os.path.join(root, "sshd-" + tag)
    os.makedirs(daemon)
    must("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(daemon, "host_key"))
    configuration = os.path.join(daemon, "sshd_config")
    with open(configuration, "w") as written:
        written.write("\n".join([
            "ListenAddress %s:22" % far,
            "HostKey %s" % os.path.join(daemon, "host_key"),
            "PidFile %s" % os.path.join(daemon, "sshd.pid"),
            "AuthorizedKeysFile .ssh/authorized_keys",
            "AllowUsers %s" % user,
            "PermitRootLogin no",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "UsePAM no",
            "LogLevel ERROR",
            "Subsystem sftp internal-sftp",
            ""]))
    with open(os.path.join(daemon, "sshd.log"), "w") as log:
        sshd = subprocess.Popen(["ip", "netns", "exec", namespace, "/usr/sbin/sshd", "-D", "-e", "-f", configuration],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    return dict(name="room%d" % (index + 1), address=far, user=user, home=home, host=host, sshd=sshd)


def main():
    if sys.argv[1:2] == ["--clean"]:
        watch(sys.argv[2])
        return 0
    preconditions()
    demo = os.path.abspath(sys.argv[1])

    root = tempfile.mkdtemp(prefix="halvorin-ansible-ssh-")
    os.chmod(root, 0o755)
    manifest = Manifest(os.path.join(tempfile.gettempdir(), os.path.basename(root) + ".manifest"))
    manifest.add(folder=root)
    watcher = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--clean", manifest.path],
                               stdin=subprocess.PIPE, start_new_session=True)
    try:
        for sig in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, lambda number, frame: sys.exit(128 + number))
        lab(root, manifest, demo)
    finally:
        watcher.stdin.close()
        watcher.wait()
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    return 0


def lab(root, manifest, demo):
    # The users must be able to run the tool: a copy outside this build's folder.
    tool = os.path.join(root, "bin", "halvorin-update-demo")
    os.makedirs(os.path.dirname(tool))
    shutil.copy(demo, tool)
    os.chmod(tool, 0o755)
    os.makedirs(os.path.join(root, "home"), mode=0o755)
    key = os.path.join(root, "client_key")
    must("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key)
    if not os.path.isdir("/run/sshd"):
        os.makedirs("/run/sshd", mode=0o755)  # sshd's privilege separation folder, as its package makes it

    hosts = [make_host(root, manifest, index, subnet, tool, key)
             for index, subnet in zip(range(HOSTS), address_block())]
    for host in hosts:
        wait_for_port(host["address"], 22, host["sshd"])

    def plug_all(names):
        for host in hosts:
            if host["name"] in names:
                host["host"].plug("zinda2:normal:2.0")

    plug_all([host["name"] for host in hosts])
    inventory = os.path.join(root, "inventory.json")
    write_inventory(inventory, "lab", {
        host["name"]: {
            "ansible_host": host["address"], "ansible_user": host["user"],
            "ansible_ssh_private_key_file": key, "ansible_python_interpreter": PYTHON,
            "ansible_ssh_common_args": "-F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no",
            "halvorin_executable": tool,
        } for host in hosts})
    playbook = os.path.join(EXAMPLES, "lab.yml")
    task = "Firmware latest on every device"

    def firmware(host):
        return host["host"].firmware()

    run = run_playbook(root, playbook, inventory, ["--check", "--diff"])
    for host in hosts:
        stats = run.stats.get(host["name"], {})
        expect(stats.get("changed") == 1 and stats.get("failures") == 0 and stats.get("unreachable") == 0
               and firmware(host) == {"1-1": ("normal", "2.0")},
               "over SSH, check mode: %s would change, nothing written" % host["name"], (run.stats, run.stderr))

    one = run_playbook(root, playbook, inventory, ["--limit", hosts[0]["name"]])
    expect(one.stats.get(hosts[0]["name"], {}).get("changed") == 1 and firmware(hosts[0]) == {"1-1": ("normal", "2.1")},
           "over SSH: one host updated", one.stats)
    plug_all([hosts[0]["name"]])

    three = run_playbook(root, playbook, inventory)
    results = three.task_results(task)
    for host in hosts:
        stats = three.stats.get(host["name"], {})
        expect(stats.get("changed") == 1 and stats.get("failures") == 0 and firmware(host) == {"1-1": ("normal", "2.1")}
               and [(d["before"], d["after"]) for d in results[host["name"]]["devices"]] == [("2.0", "2.1")],
               "over SSH: %s updated in the run of three" % host["name"], (stats, results.get(host["name"])))
    print("     time of the update: one host %.1f s, three hosts %.1f s" % (one.seconds, three.seconds))

    again = run_playbook(root, playbook, inventory)
    for host in hosts:
        stats = again.stats.get(host["name"], {})
        expect(stats.get("changed") == 0 and stats.get("failures") == 0 and stats.get("ok", 0) >= 1,
               "over SSH, second run: %s ok, unchanged" % host["name"], again.stats)

    report = run_playbook(root, os.path.join(EXAMPLES, "lab-report.yml"), inventory, ["-e", "halvorin_history=true"])
    found = report.task_results("Devices, versions and published firmware")
    for host in hosts:
        result = found.get(host["name"], {})
        expect([(d["port_path"], d["firmware"], d["latest"], d["status"]) for d in result.get("devices", [])]
               == [("1-1", "2.1", "2.1", "up-to-date")] and result.get("history", {}).get("entries"),
               "over SSH, the report: %s's device, what is published and its record" % host["name"], result)


if __name__ == "__main__":
    sys.exit(main())
