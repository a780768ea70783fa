#!/usr/bin/python3
# -*- coding: utf-8 -*-
# Copyright (c) 2026 Marlovex

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: discover
short_description: List the Tessaloom modules a host can reach
description:
  - Runs C(updater -D --json) on the managed host and returns the modules it found, with the
    build each one runs.
  - Never reports a change, and runs in check mode.
version_added: 1.0.0
author: Marlovex
extends_documentation_fragment: marlovex.tessaloom.updater
options:
  timeout:
    description:
      - Seconds the updater run may take; then it is stopped and the task fails.
    type: int
    default: 120
requirements:
  - updater on the managed host
'''

EXAMPLES = r'''
- name: List the modules on the host's networks
  marlovex.tessaloom.discover:
    transport: TCP
  register: found

- name: Show the build each one runs
  ansible.builtin.debug:
    msg: "{{ found.modules | items2dict(key_name='serial', value_name='build') }}"

- name: List the modules on the bus of a router module, with the store in /var/lib/tessaloom
  marlovex.tessaloom.discover:
    router: "D272031D"
    store: /var/lib/tessaloom
'''

RETURN = r'''
modules:
  description: The modules found, in updater's order.
  returned: success
  type: list
  elements: dict
  contains:
    serial:
      description: Serial number, eight upper-case hexadecimal digits.
      type: str
      sample: 40F5849A
    model:
      description: Model name; null when the module could not be read.
      type: str
      sample: Shuttle
    model_number:
      description: Model number.
      type: int
      sample: 5
    version:
      description: Firmware version.
      type: str
      sample: 2.12.1
    build:
      description: Firmware build; null when the module could not be read.
      type: int
      sample: 1300
    name:
      description: The name the module gives itself.
      type: str
      sample: Bench A
    transport:
      description: How the module is reached, C(USB) or C(TCPIP).
      type: str
      sample: TCPIP
    address:
      description:
        - Where the module is, as one text. C(IP:PORT) for a module on the network,
          C(ROUTER/ADDRESS) for one on a router's bus, and the module's link address for one
          on USB.
      type: str
      sample: 10.0.4.17:9001
    ip_address:
      description: IP address of a network module (or of its router), else null.
      type: str
    port:
      description: TCP port of a network module (or of its router), else null.
      type: int
    router_serial:
      description: Serial number of the module through which this one is reached.
      type: str
    module_address:
      description: The module's own link address.
      type: int
    bus_address:
      description: Address on the router's bus, for a module behind a router; else null.
      type: int
    error:
      description: Why the module could not be read (the other fields read from it are then null); else null.
      type: str
    error_code:
      description: The error code that goes with I(error).
      type: int
transport:
  description: Where discovery looked, as updater reports it (C(USB), C(TCPIP), or null for a router's bus).
  returned: success
  type: str
  sample: TCPIP
router:
  description: The router asked, or null.
  returned: success
  type: str
'''

import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.marlovex.tessaloom.plugins.module_utils.tessaloom import (
    COMMON_OPTIONS, UpdaterError, discover_args, modules_from_discovery, normalize_serial,
    read_document, run_updater)

OPTIONS = dict(COMMON_OPTIONS, timeout=dict(type='int', default=120))


def main():
    module = AnsibleModule(argument_spec=OPTIONS, supports_check_mode=True)
    p = module.params
    try:
        router = normalize_serial(p['router'], 'router') if p['router'] is not None else None
    except ValueError as e:
        module.fail_json(msg=str(e))
    if p['timeout'] < 1:
        module.fail_json(msg='timeout must be at least 1 second')
    program = p['updater'] if '/' in p['updater'] else module.get_bin_path(p['updater'], required=True)

    scratch = tempfile.mkdtemp(prefix='tessaloom-') if module.check_mode else None
    try:
        store = scratch or p['store']
        status, out, err = run_updater(program, discover_args(p['transport'], router, store), p['timeout'])
        document = read_document(status, out, err, 'discover', '-D')
        if status != 0:
            raise UpdaterError('updater -D exited with status %s' % status)
        modules = modules_from_discovery(document)
    except UpdaterError as e:
        module.fail_json(msg=str(e))
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    discover = document['discover']
    module.exit_json(changed=False, modules=modules,
                     transport=discover.get('transport') if isinstance(discover.get('transport'), str) else None,
                     router=discover.get('router') if isinstance(discover.get('router'), str) else None)


if __name__ == '__main__':
    main()
