#!/usr/bin/python3
# -*- coding: utf-8 -*-
# Copyright (c) 2026 Marlovex

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: firmware
short_description: Install a firmware build into Tessaloom modules, once
description:
  - Brings Tessaloom modules on the managed host to one firmware build, given as a build
    number or as a BIRD file, with C(updater) on the managed host.
  - It first discovers what each module runs (C(updater -D)). A module that already runs the
    wanted build is left alone; the others are updated in one run of C(updater -U), at once.
  - The task has changed when any module was updated, and fails when any module failed (it
    could not be found or read, its build could not be fetched, or its update failed); the
    message then names each failed module with updater's cause. The other modules are
    updated all the same.
  - In check mode it reports which modules would be updated, and changes nothing (no module,
    no download, nothing in the store).
version_added: 1.0.0
author: Marlovex
extends_documentation_fragment: marlovex.tessaloom.updater
options:
  serial:
    description:
      - The modules to bring to the build. A serial number, a list of them (or one text with
        commas), or C(all) for every module discovery finds with I(transport) and I(router).
      - A serial number is one to eight hexadecimal digits, with or without a leading C(0x).
        Quote it in YAML, so that one such as C(12345678) is not read as a number.
      - Discovery must find each module named; with modules on the network set I(transport)
        to C(TCP).
    type: list
    elements: str
    required: true
  build:
    description:
      - The build number to install. When the store does not hold it yet for a module that
        needs it, it is fetched from the update server first (C(updater -G)).
      - Exactly one of I(build) and I(file) is given.
    type: int
  file:
    description:
      - A BIRD firmware file on the managed host to install. The build it installs is read
        from its information block; a file that names no build is refused.
      - Exactly one of I(build) and I(file) is given.
    type: path
  server:
    description:
      - The update server, the whole base URL of its requests (C(updater -u)), for
        example C(http://127.0.0.1:8080/cgi/u). When not given, updater's default.
    type: str
  uei:
    description:
      - Whether the firmware goes in by the faster UEI bytes transfers (C(updater -m 1)).
    type: bool
    default: true
  jobs:
    description:
      - At most this many modules are updated at once (C(updater --jobs)), 1 to 256. When not
        given, all of them.
    type: int
  timeout:
    description:
      - Seconds each run of updater may take. Then it is stopped (SIGTERM twice, which aborts
        a transfer, then SIGKILL) and the task fails.
    type: int
    default: 1800
requirements:
  - updater on the managed host
'''

EXAMPLES = r'''
- name: Bring every module on the host's networks to build 1400, fetched when not stored
  marlovex.tessaloom.firmware:
    serial: all
    transport: TCP
    build: 1400

- name: Install a BIRD file into two modules, at most one at a time
  marlovex.tessaloom.firmware:
    serial: ["40F5849A", "2181F0EE"]
    transport: TCP
    file: /srv/firmware/shuttle-1400.bird
    jobs: 1

- name: Modules behind a router, from a local update server, without UEI transfers
  marlovex.tessaloom.firmware:
    serial: all
    router: "D272031D"
    build: 1400
    server: http://127.0.0.1:8080/cgi/u
    store: /var/lib/tessaloom
    uei: false
  register: result
'''

RETURN = r'''
modules:
  description: One entry for each module asked for (for C(all), each module found), in that order.
  returned: always, when discovery ran
  type: list
  elements: dict
  contains:
    serial:
      description: Serial number, eight upper-case hexadecimal digits.
      type: str
      sample: 40F5849A
    build_before:
      description: The build the module ran before; null when it was not found or not read.
      type: int
      sample: 1300
    build_after:
      description:
        - The build it runs after the update, as read after its reboot; the build before
          when it was left alone; null when it was not read.
        - In check mode, for a module that would be updated, the wanted build.
      type: int
      sample: 1400
    changed:
      description: Whether it was updated (in check mode, whether it would be).
      type: bool
    ok:
      description: False when the module failed.
      type: bool
    cause:
      description: Why it failed (updater's own words when updater gave them); else null.
      type: str
      sample: "Update failed while transferring the loader: module 40F5849A did not answer SUM for loader block 1 of 1 after 5 attempts"
build:
  description: The wanted build (from I(build), or read from I(file)).
  returned: when it was known
  type: int
  sample: 1400
'''

import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.marlovex.tessaloom.plugins.module_utils.tessaloom import (
    COMMON_OPTIONS, UpdaterError, check_server, discover_args, downloaded, failure_message, file_build,
    modules_from_discovery, normalize_serial, parse_serials, plan, read_document, run_updater, stored,
    update_args, updated, where)

OPTIONS = dict(
    COMMON_OPTIONS,
    serial=dict(type='list', elements='str', required=True),
    build=dict(type='int'),
    file=dict(type='path'),
    server=dict(type='str'),
    uei=dict(type='bool', default=True),
    jobs=dict(type='int'),
    timeout=dict(type='int', default=1800),
)


def checked_options(p):
    """The options made ready for updater; ValueError names the first bad one."""
    serials = parse_serials(p['serial'])
    router = normalize_serial(p['router'], 'router') if p['router'] is not None else None
    if p['build'] is not None and p['build'] < 1:
        raise ValueError('build must be a positive build number')
    path = None
    if p['file'] is not None:
        path = os.path.abspath(p['file'])
        if not os.path.isfile(path):
            raise ValueError('file %s is not a file on the managed host' % path)
    if p['server'] is not None:
        check_server(p['server'])
    if p['jobs'] is not None and not 1 <= p['jobs'] <= 256:
        raise ValueError('jobs must be from 1 to 256')
    if p['timeout'] < 1:
        raise ValueError('timeout must be at least 1 second')
    return serials, router, path


def main():
    module = AnsibleModule(argument_spec=OPTIONS, supports_check_mode=True,
                           mutually_exclusive=[('build', 'file')], required_one_of=[('build', 'file')])
    p = module.params
    try:
        serials, router, path = checked_options(p)
    except ValueError as e:
        module.fail_json(msg=str(e))
    program = p['updater'] if '/' in p['updater'] else module.get_bin_path(p['updater'], required=True)

    def run(args, member):
        status, out, err = run_updater(program, args, p['timeout'])
        return read_document(status, out, err, member, args[0])

    # Runs that only look (-C, and -D in check mode) get a throw-away store: both write to it.
    scratch = tempfile.mkdtemp(prefix='tessaloom-')
    result = dict(changed=False)
    outcomes, pending, by_serial = [], [], {}
    try:
        wanted = p['build']
        if path:
            wanted = file_build(run(['-C', '-f', path, '-i', scratch], 'check'), path)
        result['build'] = wanted
        found = run(discover_args(p['transport'], router, scratch if module.check_mode else p['store']), 'discover')
        outcomes, pending = plan(serials, modules_from_discovery(found), wanted, where(p['transport'], router))
        by_serial = dict((o['serial'], o) for o in outcomes)

        if module.check_mode:
            for serial in pending:
                by_serial[serial].update(build_after=wanted, changed=True)
            pending = []

        if pending and path is None:
            # Only the build is fetched, only for the modules that need it and lack it.
            have = stored(run(['-L', '-d', ','.join(pending)] + (['-i', p['store']] if p['store'] else []),
                              'localBuilds'), pending)
            missing = []
            for serial in pending:
                if isinstance(have[serial], str):
                    by_serial[serial].update(ok=False, cause=have[serial])
                elif wanted not in have[serial]:
                    missing.append(serial)
            if missing:
                args = ['-G', '-d', ','.join(missing), '-b', str(wanted)]
                args += ['-i', p['store']] if p['store'] else []
                args += ['-u', p['server']] if p['server'] else []
                for serial, cause in downloaded(run(args, 'download'), missing, wanted).items():
                    if cause:
                        by_serial[serial].update(ok=False, cause=cause)
            pending = [s for s in pending if by_serial[s]['ok']]

        if pending:
            document = run(update_args(pending, wanted, path, router, p['transport'], p['store'], p['server'],
                                       p['uei'], p['jobs']), 'update')
            before = dict((s, by_serial[s]['build_before']) for s in pending)
            for serial, done in updated(document, before, wanted).items():
                by_serial[serial].update(done)
            pending = []
    except UpdaterError as e:
        # Modules still waiting for an answer when updater failed share its failure.
        for serial in pending:
            by_serial[serial].update(ok=False, cause=str(e))
        result.update(msg=str(e), modules=outcomes, changed=any(o['changed'] for o in outcomes))
        module.fail_json(**result)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    result.update(modules=outcomes, changed=any(o['changed'] for o in outcomes))
    message = failure_message(outcomes)
    if message:
        module.fail_json(msg=message, **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
