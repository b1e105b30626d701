#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see LICENSE in the sources)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: halvorin_firmware_info
short_description: The Halvorin devices of a computer, their firmware and what is published for them
version_added: "1.3.0"
description:
  - Lists the Halvorin USB-MIDI devices (Cadentor, Zinda II) plugged into the
    managed computer with their mode and firmware version, and the firmware
    published for each, through C(halvorin-update --json). Writes nothing.
  - Optionally returns the computer's record of runs (C(halvorin-update history)).
  - A device the tool could not look at is listed with the tool's code and text;
    the task itself fails only when the tool gives no result.
options:
  device:
    description:
      - Only the device at this USB socket (C(1-2), C(1-2.3)); C(all) or left
        out, every device.
    type: str
  published:
    description:
      - Ask the firmware server what is published for each device.
    type: bool
    default: true
  history:
    description:
      - Also return the record of runs kept on the computer.
    type: bool
    default: false
  executable:
    description:
      - The tool to run, a name looked up on the C(PATH) or a path.
    type: str
    default: halvorin-update
notes:
  - Supports C(check_mode), as it only reads.
requirements:
  - halvorin-update 1.3 or later on the managed computer
author:
  - Halvorin
"""

EXAMPLES = r"""
- name: What each practice room has
  halvorin.firmware.halvorin_firmware_info:
  register: firmware

- name: Rooms behind the newest firmware
  ansible.builtin.debug:
    msg: "{{ item.port_path }}: {{ item.firmware }} (newest {{ item.latest }})"
  loop: "{{ firmware.devices | selectattr('status', 'equalto', 'update-available') }}"

- name: The record of runs, without asking the server
  halvorin.firmware.halvorin_firmware_info:
    published: false
    history: true
"""

RETURN = r"""
devices:
  description: Every device found.
  returned: always
  type: list
  elements: dict
  contains:
    port_path:
      description: The USB socket (null where the system does not say).
      type: str
      sample: "1-2"
    model:
      description: The model (null when not known).
      type: str
      sample: Zinda II
    hardware_id:
      description: The model's hardware id.
      type: int
      sample: 16
    mode:
      description: C(normal) or C(bootloader).
      type: str
    firmware:
      description: The firmware version (null for none or not asked).
      type: str
      sample: "2.0"
    old_bootloader:
      description: Whether the device's bootloader must be upgraded first.
      type: bool
    published:
      description: The versions published for it, newest first (with C(published)).
      type: list
      elements: str
      sample: ["2.1", "2.0"]
    latest:
      description: The newest published version (with C(published)).
      type: str
      sample: "2.1"
    status:
      description: The tool's verdict (C(up-to-date), C(update-available),
        C(no-valid-firmware), C(downgrade-available)) or the code of what kept
        it from giving one (such as C(catalogue-failed)).
      type: str
    message:
      description: The tool's text for the status.
      type: str
problem:
  description: What the tool said when it listed the devices with a problem
    (no device, a busy port, no permission), as C(code) and C(message); null without one.
  returned: always
  type: dict
history:
  description: The record of runs (with C(history)); C(entries) oldest first,
    C(record) its path, C(damaged_lines) the lines skipped as damaged.
  returned: when history is true
  type: dict
results:
  description: The tool's JSON documents, one per run of the tool.
  returned: always
  type: list
  elements: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.halvorin.firmware.plugins.module_utils.halvorin_update import (
    Tool,
    check_device_param,
    common_argument_spec,
    message_text,
    selection_args,
)


def describe(entry):
    return dict(
        port_path=entry.get("portPath"),
        model=entry.get("model"),
        hardware_id=entry.get("hardwareId"),
        mode=entry.get("mode"),
        firmware=entry.get("firmware"),
        old_bootloader=entry.get("oldBootloader"),
    )


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        published=dict(type="bool", default=True),
        history=dict(type="bool", default=False),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    device = check_device_param(module)
    tool = Tool(module)

    listing = tool.run(["devices"])
    if not isinstance(listing.get("devices"), list):
        module.fail_json(msg="%s: %s" % (listing["code"], message_text(listing)), code=listing["code"],
                         results=tool.documents)
    found = listing["devices"]
    if device not in (None, "all"):
        found = [entry for entry in found if entry.get("portPath") == device]
    problem = None
    if listing.get("exitStatus") != 0:
        problem = dict(code=listing["code"], message=message_text(listing))

    devices = []
    for entry in found:
        described = describe(entry)
        if module.params["published"] and (entry.get("portPath") or len(listing["devices"]) == 1):
            check = tool.run(["check"] + selection_args(entry.get("portPath")))
            described.update(published=check.get("published"), latest=check.get("latest"),
                             status=check["code"], message=message_text(check))
        devices.append(described)

    result = dict(changed=False, devices=devices, problem=problem, results=tool.documents)
    if module.params["history"]:
        record = tool.run(["history"] + (selection_args(device) if device not in (None, "all") else []))
        if "entries" not in record:
            module.fail_json(msg="%s: %s" % (record["code"], message_text(record)), code=record["code"], **result)
        result["history"] = dict(record=record.get("record"), entries=record.get("entries"),
                                 damaged_lines=record.get("damagedLines"))
    module.exit_json(**result)


if __name__ == "__main__":
    main()
