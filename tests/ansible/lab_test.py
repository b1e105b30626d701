"""The collection's modules run by ansible-playbook against a lab of three
hosts on this computer, each with its own simulated devices: a dry run, an
update, a second run that changes nothing, a downgrade refused, and hosts
that fail alone (a device another program is updating, a system that does not
let the tool open the device) while the others are updated.

usage: lab_test.py DEMO_EXECUTABLE"""

import fcntl
import os
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ansible_lab import HERE, Host, run_playbook, write_inventory  # noqa: E402

FAILURES = []


def expect(condition, what, detail=""):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        FAILURES.append(what)
        if detail:
            print("     " + str(detail).replace("\n", "\n     "))


def counts(run, host):
    stats = run.stats.get(host, {})
    return stats.get("changed", 0), stats.get("failures", 0), stats.get("ok", 0)


def main():
    demo = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="halvorin-ansible-lab-")
    try:
        lab(root, demo)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    return 0


def lab(root, demo):
    hosts = {name: Host(root, name, demo) for name in ("room1", "room2", "room3")}
    hosts["room1"].plug("zinda2:normal:2.0")
    hosts["room2"].plug("cadentor:normal:2.0")
    hosts["room3"].plug("zinda2:normal:2.0,cadentor:bootloader:none@1-3.2")
    inventory = os.path.join(root, "inventory.json")
    executables = {name: demo for name in hosts}

    def write():
        write_inventory(inventory, "lab", {
            name: {"ansible_connection": "local", "lab_environment": host.environment,
                   "lab_executable": executables[name]}
            for name, host in hosts.items()})

    write()
    playbook = os.path.join(HERE, "lab.yml")
    kept = {name: host.state_digest() for name, host in hosts.items()}

    # A dry run reports what would change and writes nothing.
    run = run_playbook(root, playbook, inventory, ["--check", "--diff"])
    results = run.task_results("firmware")
    for name, host in hosts.items():
        changed, failures, _ = counts(run, name)
        expect(changed == 1 and failures == 0, "check mode: %s reports a change" % name, run.stats)
        expect(host.state_digest() == kept[name], "check mode: nothing written on %s" % name)
    diff = results["room3"].get("diff", {})
    if isinstance(diff, list):
        diff = diff[0] if diff else {}
    expect("1-1 (Zinda II): 2.0" in diff.get("before", "") and "1-3.2 (Cadentor): none" in diff.get("before", "")
           and "1-1 (Zinda II): 2.1" in diff.get("after", "") and "1-3.2 (Cadentor): 2.1" in diff.get("after", ""),
           "check mode: the diff shows each device's version before and after", diff)

    # The real run updates every device of every host.
    run = run_playbook(root, playbook, inventory, ["--diff"])
    print("     three hosts, four devices updated in %.1f s" % run.seconds)
    for name, host in hosts.items():
        changed, failures, _ = counts(run, name)
        expect(changed == 1 and failures == 0, "update: %s changed" % name, run.stats)
        expect(all(firmware == ("normal", "2.1") for firmware in host.firmware().values()),
               "update: every device of %s holds 2.1" % name, host.firmware())
    devices = run.task_results("firmware")["room2"]["devices"]
    expect([(d["port_path"], d["before"], d["after"], d["code"], d["changed"]) for d in devices]
           == [("1-1", "2.0", "2.1", "updated", True)], "update: room2 returns its device's before and after", devices)

    # A second run, and its dry run, change nothing.
    for mode in ([], ["--check"]):
        run = run_playbook(root, playbook, inventory, mode)
        for name in hosts:
            changed, failures, ok = counts(run, name)
            expect(changed == 0 and failures == 0 and ok == 1,
                   "second run%s: %s ok, unchanged" % (" (check mode)" if mode else "", name), run.stats)

    # What the info module sees.
    run = run_playbook(root, os.path.join(HERE, "lab-info.yml"), inventory)
    info = run.task_results("info")["room3"]
    expect(sorted((d["port_path"], d["model"], d["firmware"], d["latest"], d["status"]) for d in info["devices"])
           == [("1-1", "Zinda II", "2.1", "2.1", "up-to-date"), ("1-3.2", "Cadentor", "2.1", "2.1", "up-to-date")]
           and info["devices"][0]["published"] == ["2.1", "2.0"],
           "info: room3's devices, their versions and what is published", info.get("devices"))
    expect(len(info.get("history", {}).get("entries", [])) == 2 and not info.get("changed"),
           "info: room3's record holds its two runs", info.get("history"))

    # A downgrade without allow_downgrade is refused, in check mode too.
    for mode in (["--check"], []):
        kept = {name: host.state_digest() for name, host in hosts.items()}
        run = run_playbook(root, playbook, inventory, mode + ["-e", "lab_state=present", "-e", "lab_version=2.0"])
        results = run.task_results("firmware")
        for name, host in hosts.items():
            changed, failures, _ = counts(run, name)
            result = results[name]
            expect(failures == 1 and result.get("code") == "downgrade-not-allowed" and "2.0" in result.get("msg", ""),
                   "downgrade%s: refused on %s" % (" (check mode)" if mode else "", name), result.get("msg"))
            expect(host.state_digest() == kept[name], "downgrade: nothing written on %s" % name)
    expect(run.returncode != 0, "downgrade: ansible-playbook fails")

    # With allow_downgrade it is done once; the same version again is no change.
    limit = ["--limit", "room1", "-e", "lab_state=present", "-e", "lab_version=2.0", "-e", "lab_allow_downgrade=true"]
    first, second = run_playbook(root, playbook, inventory, limit), run_playbook(root, playbook, inventory, limit)
    expect(counts(first, "room1")[:2] == (1, 0) and counts(second, "room1")[:2] == (0, 0)
           and hosts["room1"].firmware() == {"1-1": ("normal", "2.0")},
           "allowed downgrade: changed once, then unchanged", (first.stats, second.stats))

    # Without the server (a wrapper points the demo at a port where none
    # listens): the dry run names the newest image kept from an earlier run,
    # and the run installs it.
    no_server = os.path.join(root, "no-server")
    with open(no_server, "w") as wrapper:
        wrapper.write('#!/bin/sh\nexec "%s" --server http://127.0.0.1:9/ "$@"\n' % demo)
    os.chmod(no_server, 0o755)
    executables["room1"] = no_server
    write()
    offline = ["--limit", "room1", "-e", "lab_offline=true"]
    dry = run_playbook(root, playbook, inventory, offline + ["--check"])
    devices = dry.task_results("firmware")["room1"].get("devices", [])
    expect(counts(dry, "room1")[:2] == (1, 0) and hosts["room1"].firmware() == {"1-1": ("normal", "2.0")}
           and [(d["before"], d["after"]) for d in devices] == [("2.0", "2.1")],
           "offline, check mode: room1 would get the kept 2.1, nothing written", devices)
    run = run_playbook(root, playbook, inventory, offline)
    devices = run.task_results("firmware")["room1"].get("devices", [])
    expect(counts(run, "room1")[:2] == (1, 0) and hosts["room1"].firmware() == {"1-1": ("normal", "2.1")}
           and any(document.get("fromCache") for document in run.task_results("firmware")["room1"].get("results", [])),
           "offline: room1 gets the kept 2.1 back", devices)
    run = run_playbook(root, playbook, inventory, offline + ["-e", "lab_state=present", "-e", "lab_version=2.1", "--check"])
    expect(counts(run, "room1")[:2] == (0, 0), "offline, check mode: the version it holds is no change", run.stats)

    # jobs: passed to a tool whose help lists --jobs (here the demo behind a
    # wrapper that notes its arguments); another, whose help does not (an
    # older tool: the demo behind a wrapper that leaves it out of the help),
    # runs its devices one after another, and the task says so.
    arguments = os.path.join(root, "arguments")
    with_jobs = os.path.join(root, "with-jobs")
    with open(with_jobs, "w") as wrapper:
        wrapper.write('#!/bin/sh\n'
                      'echo "$@" >> "%s"\n'
                      'exec "%s" "$@"\n' % (arguments, demo))
    os.chmod(with_jobs, 0o755)
    without_jobs = os.path.join(root, "without-jobs")
    with open(without_jobs, "w") as wrapper:
        wrapper.write('#!/bin/sh\n'
                      'if [ "$1" = --help ]; then "%s" --help | grep -v -e --jobs; exit 0; fi\n'
                      'exec "%s" "$@"\n' % (demo, demo))
    os.chmod(without_jobs, 0o755)
    executables["room1"] = with_jobs
    executables["room2"] = without_jobs
    write()
    hosts["room1"].plug("zinda2:normal:2.0")
    hosts["room2"].plug("cadentor:normal:2.0")
    run = run_playbook(root, playbook, inventory, ["--limit", "room1,room2", "-e", "lab_jobs=2"])
    results = run.task_results("firmware")
    with open(arguments) as noted:
        noted = noted.read()
    expect(counts(run, "room1")[:2] == (1, 0) and "upgrade --yes --all --jobs 2" in noted,
           "jobs: --jobs 2 given to a tool that takes it", noted)
    expect(counts(run, "room2")[:2] == (1, 0) and any("one after another" in warning for warning in results["room2"].get("warnings", [])),
           "jobs: a tool without --jobs updates one after another, with a warning", results["room2"].get("warnings"))
    executables["room1"] = demo
    executables["room2"] = demo

    # Hosts that fail alone: room2's device is being updated by another
    # program (it holds the device's lock), room3 does not let the tool open
    # the device once it has restarted into its bootloader (no udev rule);
    # room1 is updated all the same.
    hosts["room1"].plug("zinda2:normal:2.0")
    hosts["room2"].plug("cadentor:normal:2.0")
    hosts["room3"].plug("zinda2:normal:2.0")
    no_access = os.path.join(root, "no-usb-access")
    with open(no_access, "w") as wrapper:
        wrapper.write('#!/bin/sh\nexec "%s" --sim-no-usb-access "$@"\n' % demo)
    os.chmod(no_access, 0o755)
    executables["room3"] = no_access
    write()
    lock_folder = os.path.join(hosts["room2"].environment["XDG_RUNTIME_DIR"], "halvorin-firmware-update")
    os.makedirs(lock_folder, mode=0o700, exist_ok=True)
    kept_room2 = hosts["room2"].state_digest()
    with open(os.path.join(lock_folder, "device-1-1.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        run = run_playbook(root, playbook, inventory)
    results = run.task_results("firmware")
    expect(counts(run, "room1")[:2] == (1, 0) and hosts["room1"].firmware() == {"1-1": ("normal", "2.1")},
           "failures: room1 is updated", run.stats)
    expect(counts(run, "room2")[1] == 1 and not results["room2"].get("changed")
           and "being updated by another program" in results["room2"].get("msg", "")
           and hosts["room2"].state_digest() == kept_room2,
           "failures: room2, busy with another program, fails alone with the tool's text, nothing written",
           results["room2"].get("msg"))
    room3 = results["room3"]
    expect(counts(run, "room3")[1] == 1 and room3.get("code") not in ("updated", "up-to-date")
           and room3.get("code") in room3.get("msg", "") and "does not let the program open it" in room3.get("msg", ""),
           "failures: room3, whose device could not be opened mid-run, fails with the tool's code and text",
           room3.get("msg"))
    expect(hosts["room3"].firmware() == {"1-1": ("bootloader", "2.0")}, "failures: room3's device waits in its bootloader",
           hosts["room3"].firmware())

    # Once the causes are gone, the next run finishes both.
    executables["room3"] = demo
    write()
    run = run_playbook(root, playbook, inventory)
    expect(all(counts(run, name)[:2] == ((0 if name == "room1" else 1), 0) for name in hosts)
           and all(host.firmware() == {"1-1": ("normal", "2.1")} for name, host in hosts.items() if name != "room3")
           and hosts["room3"].firmware() == {"1-1": ("normal", "2.1")},
           "recovery: the failed hosts are updated, room1 unchanged", run.stats)


if __name__ == "__main__":
    sys.exit(main())
