# Running halvorin-update for the collection's modules: the command line is
# built here, the tool is started without a shell, and its one JSON document
# is read and turned into one outcome per device.
#
# Only what the tool documents for its JSON (schema 1) is relied on: the
# per-device results, the exit status, and whether a device was written.
# Any code other than the success and up-to-date ones is a failure, reported
# with the tool's own code and text, so codes the tool adds later need no
# change here.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re

# A run that wrote the device and succeeded.
WRITTEN_CODES = frozenset(["updated"])
# Nothing needed writing.
UP_TO_DATE_CODES = frozenset(["up-to-date"])
# What `check` may say of a device it could look at; anything else is a
# problem (no device, a busy port, no permission, the server, ...).
CHECK_VERDICTS = frozenset(["up-to-date", "update-available", "no-valid-firmware", "downgrade-available"])

SCHEMA = 1

_SOCKET = re.compile(r"^[0-9]{1,3}-[0-9]{1,3}(\.[0-9]{1,3}){0,6}$")
_VERSION = re.compile(r"^[0-9A-Za-z][0-9A-Za-z.+-]{0,31}$")


def common_argument_spec():
    return dict(
        device=dict(type="str"),
        executable=dict(type="str", default="halvorin-update"),
    )


def check_device_param(module):
    """`device` is a USB socket (`1-2`, `1-2.3`), `all`, or left out for the
    one device plugged in. It becomes an argument of its own, so it only has
    to be one of these, never an option."""
    device = module.params.get("device")
    if device is not None and device != "all" and not _SOCKET.match(device):
        module.fail_json(msg="device must be a USB socket such as 1-2 or 1-2.3, or all; got %r" % device)
    return device


def check_version_param(module, version):
    if not _VERSION.match(version):
        module.fail_json(msg="version must be a firmware version such as 2.1 or 2.2-beta; got %r" % version)
    return version


def selection_args(device):
    if device is None:
        return []
    if device == "all":
        return ["--all"]
    return ["--device", device]


class Tool(object):
    """One installed halvorin-update (or its demo build), run for a module."""

    def __init__(self, module):
        self.module = module
        self.documents = []
        executable = module.params["executable"]
        if "/" in executable:
            self.path = os.path.expanduser(executable)
        else:
            self.path = module.get_bin_path(executable, required=False)
            if not self.path:
                module.fail_json(msg="%s was not found on the PATH of %s: install the package, or set executable"
                                 % (executable, module._name), code="tool-not-found")

    def takes_option(self, option):
        """Whether this build's help lists the option (an older build does not
        know every option of a newer one)."""
        rc, out, err = self.module.run_command([self.path, "--help"], check_rc=False, expand_user_and_vars=False)
        return rc == 0 and re.search(r"(^|[\s\[,])" + re.escape(option) + r"\b", out) is not None

    def run(self, args):
        """Runs the tool with these arguments and returns its JSON document.
        The tool always writes one; without it (the program missing, killed,
        or not this tool) the module fails with what it said."""
        argv = [self.path] + list(args) + ["--json", "--quiet"]
        try:
            # A list, never a shell, and no expansion of `$` or `~`: the
            # task's values reach the tool as they were given.
            rc, out, err = self.module.run_command(argv, check_rc=False, expand_user_and_vars=False)
        except OSError as error:
            self.module.fail_json(msg="cannot run %s: %s" % (self.path, error), code="tool-not-runnable",
                                  results=self.documents)
        try:
            document = json.loads(out)
        except ValueError:
            document = None
        if not isinstance(document, dict) or "code" not in document:
            self.module.fail_json(msg="%s gave no JSON result (exit status %d): %s"
                                  % (self.path, rc, (err or out).strip()[-2000:]),
                                  code="no-result", exit_status=rc, stderr=err, results=self.documents)
        if document.get("schema") != SCHEMA:
            self.module.fail_json(msg="%s answers in JSON schema %r, this collection reads schema %d"
                                  % (self.path, document.get("schema"), SCHEMA),
                                  code="unknown-schema", results=self.documents + [document])
        document.setdefault("exitStatus", rc)
        self.documents.append(document)
        return document


def message_text(document):
    message = document.get("message") or {}
    title = message.get("title") or ""
    text = message.get("text") or ""
    return (title + ": " + text) if title and text else (title or text)


def device_outcomes(document):
    """One outcome per device of a `check` or `upgrade` document: the tool's
    `results` for several devices, else its one `device`."""
    results = document.get("results")
    if isinstance(results, list) and results:
        return [_outcome(entry, entry) for entry in results]
    return [_outcome(document.get("device") or {}, document)]


def _outcome(device, verdict):
    outcome = dict(
        port_path=device.get("portPath"),
        model=device.get("model"),
        mode=device.get("mode"),
        before=device.get("firmware"),
        code=verdict.get("code"),
        exit_status=verdict.get("exitStatus"),
        message=message_text(verdict),
        target=verdict.get("target"),
        latest=verdict.get("latest", verdict.get("target")),
        published=verdict.get("published"),
    )
    if "firmwareAfter" in verdict:
        outcome["after"] = verdict.get("firmwareAfter")
    return outcome


def was_written(outcome):
    """Whether the run wrote the device. A run that succeeded says so by its
    code; after a failure, a device that holds other firmware than before, or
    cannot say what it holds, was written (or left in its bootloader)."""
    if outcome["code"] in WRITTEN_CODES:
        return True
    if outcome["code"] in UP_TO_DATE_CODES or "after" not in outcome:
        return False
    return outcome["after"] != outcome["before"]


def failure_message(outcomes):
    """The tool's code and text of each failed device, one a line."""
    lines = []
    for outcome in outcomes:
        where = outcome["port_path"] or "device"
        lines.append("%s: %s: %s" % (where, outcome["code"], outcome["message"]))
    return "\n".join(lines)


def diff_text(outcomes, key):
    lines = []
    for outcome in outcomes:
        name = "%s (%s)" % (outcome["port_path"] or "?", outcome["model"] or "unknown model")
        lines.append("%s: %s" % (name, outcome.get(key) or "none"))
    return "\n".join(lines) + "\n"
