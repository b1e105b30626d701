#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see LICENSE in the sources)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: halvorin_firmware
short_description: Keep the firmware of Halvorin devices up to date
version_added: "1.3.0"
description:
  - Installs the newest published firmware, or a chosen version, on the Halvorin
    USB-MIDI devices (Cadentor, Zinda II) plugged into the managed computer,
    through C(halvorin-update --json). The tool runs without a shell; its JSON
    result decides what the module reports.
  - A device that has the firmware asked for already is left alone, so a second
    run on an up-to-date computer reports C(ok), unchanged.
  - A failure (no device, a busy MIDI port, no permission to open the device,
    the device being updated by another program, a run that failed) fails the
    task for that computer alone, with the tool's code and text. A device whose
    run failed stays recoverable; the next run takes it up again.
  - In check mode the module asks C(halvorin-update check --json) what would
    change and writes nothing. With C(--diff) it shows each device's version
    before and after.
options:
  state:
    description:
      - C(latest) installs the newest firmware published for each device's model.
      - C(present) installs C(version).
    type: str
    choices: [latest, present]
    default: latest
  version:
    description:
      - The firmware version to install with C(state=present), such as C(2.1).
    type: str
  device:
    description:
      - The USB socket of the device, as C(halvorin-update devices) lists it
        (C(1-2), C(1-2.3)), or C(all) for every device plugged in.
      - Left out, the one device plugged in; several are then refused, as the
        tool refuses them.
    type: str
  allow_downgrade:
    description:
      - Agree to install a version older than the device's. Without it such a
        run fails with C(downgrade-not-allowed) and nothing is written.
    type: bool
    default: false
  allow_reinstall:
    description:
      - Write the firmware even to a device that has that version already.
        The device is then written, and the task changed, on every run.
    type: bool
    default: false
  offline:
    description:
      - Install a firmware image kept from an earlier run on that computer,
        without the firmware server (C(upgrade --offline), C(install --from-cache)).
    type: bool
    default: false
  jobs:
    description:
      - With C(device=all) and C(state=latest), how many devices of one
        computer are updated at once. Passed as C(--jobs) only when the
        installed tool's help lists that option; otherwise the devices are
        updated one after another and the module says so in a warning.
      - A C(version) or C(offline) is installed one device at a time, one
        after another, whatever C(jobs) says.
    type: int
  executable:
    description:
      - The tool to run, a name looked up on the C(PATH) or a path.
    type: str
    default: halvorin-update
notes:
  - Supports C(check_mode) and C(diff_mode).
  - Several devices of one computer are updated one after another (see C(jobs));
    several computers are updated at once, as many as Ansible's C(forks) allows.
    Use C(serial) to update a lab in batches.
  - The tool never asks a question here (C(--yes) is given); the safety rules
    it keeps (no downgrade without C(allow_downgrade), no reinstall without
    C(allow_reinstall), one run per device across programs) stay its own.
requirements:
  - halvorin-update 1.3 or later on the managed computer
author:
  - Halvorin
"""

EXAMPLES = r"""
- name: Newest firmware on the practice room's device
  halvorin.firmware.halvorin_firmware:
    state: latest

- name: Every device of this computer on FW 2.1
  halvorin.firmware.halvorin_firmware:
    state: present
    version: "2.1"
    device: all

- name: Back to FW 2.0 on the device at socket 1-2
  halvorin.firmware.halvorin_firmware:
    state: present
    version: "2.0"
    device: "1-2"
    allow_downgrade: true

- name: The image kept from the last update, without the internet
  halvorin.firmware.halvorin_firmware:
    state: latest
    offline: true
"""

RETURN = r"""
changed:
  description: Whether a device was written (in check mode, would be written).
  returned: always
  type: bool
devices:
  description: One entry per device the task was about.
  returned: always
  type: list
  elements: dict
  contains:
    port_path:
      description: The device's USB socket (null where the system does not say).
      type: str
      sample: "1-2"
    model:
      description: The device's model.
      type: str
      sample: Zinda II
    before:
      description: The firmware version before the task (null for none).
      type: str
      sample: "2.0"
    after:
      description: The firmware version after it, read back from the device
        (null for none or when it did not answer); in check mode, what it would hold.
      type: str
      sample: "2.1"
    code:
      description: The tool's outcome for the device (C(updated), C(up-to-date),
        or a failure such as C(downgrade-not-allowed)); in check mode, what
        C(check) said (C(update-available), ...).
      type: str
      sample: updated
    message:
      description: The tool's text for the outcome.
      type: str
    changed:
      description: Whether this device was (or would be) written.
      type: bool
    failed:
      description: Whether the task failed for this device.
      type: bool
code:
  description: On failure, the tool's code for the (first) failed device.
  returned: failed
  type: str
  sample: downgrade-not-allowed
results:
  description: The tool's JSON documents, one per run of the tool, as it wrote them.
  returned: always
  type: list
  elements: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.halvorin.firmware.plugins.module_utils.halvorin_update import (
    CHECK_VERDICTS,
    Tool,
    UP_TO_DATE_CODES,
    WRITTEN_CODES,
    check_device_param,
    check_version_param,
    common_argument_spec,
    device_outcomes,
    diff_text,
    failure_message,
    selection_args,
    was_written,
)


def option_args(params):
    args = []
    if params["allow_downgrade"]:
        args.append("--allow-downgrade")
    if params["allow_reinstall"]:
        args.append("--allow-reinstall")
    return args


def per_device_selections(module, tool, device):
    """The tool takes a version, or the images kept, for one device at a time
    (each model has versions of its own), so `all` then becomes one run per
    device, one after another."""
    if device != "all":
        return [selection_args(device)]
    document = tool.run(["devices"])
    found = document.get("devices")
    if not isinstance(found, list) or document.get("exitStatus") != 0:
        return None
    if len(found) == 1 and not found[0].get("portPath"):
        return [[]]
    selections = []
    for entry in found:
        if not entry.get("portPath"):
            module.fail_json(msg="a device's USB socket is not known on this computer: with several devices, "
                                 "it cannot be told apart (halvorin-update devices says why)",
                             code="socket-unknown", results=tool.documents)
        selections.append(["--device", entry["portPath"]])
    return selections


def listing_failure(tool):
    return [dict(outcome, failed=True, changed=False) for outcome in device_outcomes(tool.documents[-1])]


def settle(outcome, failed, changed, after):
    outcome.update(failed=failed, changed=changed, after=after)
    return outcome


def foresee(module, tool, device):
    """Check mode: what `check` says, without writing anything."""
    params = module.params
    if params["state"] == "latest" and not params["offline"]:
        document = tool.run(["check"] + selection_args(device))
        return [foresee_latest(params, outcome, document) for outcome in device_outcomes(document)]
    # As the run will go: one device at a time, so that each one's kept
    # image is known.
    selections = per_device_selections(module, tool, device)
    if selections is None:
        return listing_failure(tool)
    foresee_one = foresee_latest if params["state"] == "latest" else foresee_version
    outcomes = []
    for selection in selections:
        document = tool.run(["check"] + selection)
        outcomes.extend(foresee_one(params, outcome, document) for outcome in device_outcomes(document))
    return outcomes


def foresee_latest(params, outcome, document):
    code, before, latest = outcome["code"], outcome["before"], outcome["latest"]
    if code == "catalogue-failed" and params["offline"] and document.get("keptOffer"):
        kept = document["keptOffer"]
        return settle(outcome, False, kept != before, kept)
    if code not in CHECK_VERDICTS:
        return settle(outcome, True, False, before)
    if code in UP_TO_DATE_CODES:
        return settle(outcome, False, False, before)
    if code == "downgrade-available" and not params["allow_downgrade"]:
        outcome.update(code="downgrade-not-allowed",
                       message="Only FW %s, older than the FW %s of the device, is published: set allow_downgrade to install it"
                               % (latest, before))
        return settle(outcome, True, False, before)
    return settle(outcome, False, True, latest)


def foresee_version(params, outcome, document):
    version, before = params["version"], outcome["before"]
    published = outcome["published"] or []
    if outcome["code"] == "catalogue-failed" and params["offline"]:
        # Without the server: whether the version is kept, the run will tell.
        return settle(outcome, False, version != before or params["allow_reinstall"], version)
    if outcome["code"] not in CHECK_VERDICTS:
        return settle(outcome, True, False, before)
    if version == before and not params["allow_reinstall"]:
        return settle(outcome, False, False, before)
    if not params["offline"] and version not in published:
        outcome.update(code="not-published", message="FW %s is not published for the %s (published: %s)"
                       % (version, outcome["model"], ", ".join(published)))
        return settle(outcome, True, False, before)
    # Newest first, as the tool lists them.
    if before in published and version in published and published.index(version) > published.index(before) \
            and not params["allow_downgrade"]:
        outcome.update(code="downgrade-not-allowed",
                       message="FW %s is older than the FW %s of the device: set allow_downgrade to install it"
                               % (version, before))
        return settle(outcome, True, False, before)
    return settle(outcome, False, True, version)


def update(module, tool, device):
    params = module.params
    options = option_args(params)
    if params["state"] == "latest" and not params["offline"]:
        args = ["upgrade", "--yes"] + selection_args(device) + options + jobs_args(module, tool, device)
        return [settle_run(params, outcome) for outcome in device_outcomes(tool.run(args))]
    # A version, or the images kept on this computer, go to one device at a time.
    selections = per_device_selections(module, tool, device)
    if selections is None:
        return listing_failure(tool)
    if params["state"] == "latest":
        command = ["upgrade", "--offline", "--yes"]
    elif params["offline"]:
        command = ["install", "--from-cache", params["version"], "--yes"]
    else:
        command = ["upgrade", params["version"], "--yes"]
    outcomes = []
    for selection in selections:
        outcomes.extend(settle_run(params, outcome) for outcome in device_outcomes(tool.run(command + selection + options)))
    return outcomes


def jobs_args(module, tool, device):
    jobs = module.params["jobs"]
    if device != "all" or jobs is None or jobs <= 1:
        return []
    if tool.takes_option("--jobs"):
        return ["--jobs", str(jobs)]
    module.warn("%s does not take --jobs: the devices of this computer are updated one after another" % tool.path)
    return []


def settle_run(params, outcome):
    code, before = outcome["code"], outcome["before"]
    after = outcome.get("after", before)
    if code in WRITTEN_CODES:
        return settle(outcome, False, True, after)
    if code in UP_TO_DATE_CODES:
        return settle(outcome, False, False, before if after is None else after)
    # The tool found the version asked for on the device already.
    if code == "reinstall-not-allowed" and params["state"] == "present" and not params["allow_reinstall"]:
        return settle(outcome, False, False, before)
    return settle(outcome, True, was_written(outcome), after)


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        state=dict(type="str", choices=["latest", "present"], default="latest"),
        version=dict(type="str"),
        allow_downgrade=dict(type="bool", default=False),
        allow_reinstall=dict(type="bool", default=False),
        offline=dict(type="bool", default=False),
        jobs=dict(type="int"),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True,
                           required_if=[("state", "present", ["version"])])
    if module.params["state"] == "latest" and module.params["version"] is not None:
        module.fail_json(msg="version is for state=present; state=latest installs the newest published")
    if module.params["version"] is not None:
        check_version_param(module, module.params["version"])
    if module.params["jobs"] is not None and module.params["jobs"] < 1:
        module.fail_json(msg="jobs must be 1 or more")
    device = check_device_param(module)

    tool = Tool(module)
    outcomes = foresee(module, tool, device) if module.check_mode else update(module, tool, device)

    result = dict(changed=any(outcome["changed"] for outcome in outcomes), devices=outcomes, results=tool.documents)
    if module._diff:
        result["diff"] = dict(before=diff_text(outcomes, "before"), after=diff_text(outcomes, "after"))
    failed = [outcome for outcome in outcomes if outcome["failed"]]
    if failed:
        module.fail_json(msg=failure_message(failed), code=failed[0]["code"], **result)
    changed = [outcome for outcome in outcomes if outcome["changed"]]
    verb = "would update" if module.check_mode else "updated"
    result["msg"] = "; ".join("%s %s (%s) from %s to %s" % (verb, o["port_path"] or "the device", o["model"],
                                                            o["before"] or "none", o["after"] or "none")
                              for o in changed) or "up to date"
    module.exit_json(**result)


if __name__ == "__main__":
    main()
