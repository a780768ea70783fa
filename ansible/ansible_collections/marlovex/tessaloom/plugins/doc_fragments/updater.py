# -*- coding: utf-8 -*-
# Copyright (c) 2026 Marlovex
# The options both modules take, documented once.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r'''
options:
  transport:
    description:
      - Where discovery looks for modules on the managed host, C(USB) or C(TCP) (the networks
        the managed host is on).
      - When not given, discovery looks on USB; with I(router), over whichever transport
        reaches the router.
    type: str
    choices: [USB, TCP]
  router:
    description:
      - Serial number of a router module; the modules on its I2C bus are the ones looked at.
      - One to eight hexadecimal digits, with or without a leading C(0x). Quote it in YAML.
    type: str
  store:
    description:
      - Directory on the managed host that holds updater's store (C(updater -i)); the store
        itself is its subdirectory C(updater).
      - When not given, updater's default, C(~/.marlovex), of the remote user.
    type: path
  updater:
    description:
      - The updater program on the managed host, a path or a name looked up on C(PATH).
    type: str
    default: updater
notes:
  - The module runs C(updater) with C(--json) on the managed host and reads its one JSON
    document; it never talks to modules itself.
  - Discovery over TCP multicasts on the managed host's networks.
  - Discovery records what it finds in the store (the C(LAST_SEEN_) settings). That is not
    reported as a change; in check mode discovery uses a throw-away store, so the store is
    left as it was.
'''
