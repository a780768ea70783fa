#!/usr/bin/env python3
# Stands in for updater in the collection's unit tests: appends its arguments as one JSON line
# to $FAKE_UPDATER_LOG, then answers from the scenario in $FAKE_UPDATER_SCENARIO, a JSON object
# keyed by the command (the first argument, "-D", "-U"...):
#   {"stdout": text or a JSON value, "stderr": text, "status": N, "hang": true}
# "hang" ignores the first SIGTERM, as updater does while blocks go into a module, and then waits
# until it is stopped; it writes its pid to $FAKE_UPDATER_LOG.pid first.
import json
import os
import signal
import sys
import time

args = sys.argv[1:]
with open(os.environ['FAKE_UPDATER_LOG'], 'a') as log:
    log.write(json.dumps(args) + '\n')
with open(os.environ['FAKE_UPDATER_SCENARIO']) as f:
    scenario = json.load(f)
answer = scenario.get(args[0] if args else '')
if answer is None:
    sys.stderr.write('fake updater: no answer for %s\n' % args)
    sys.exit(2)
if answer.get('hang'):
    terms = []
    signal.signal(signal.SIGTERM, lambda *_: terms.append(1) if not terms else sys.exit(143))
    with open(os.environ['FAKE_UPDATER_LOG'] + '.pid', 'w') as f:
        f.write(str(os.getpid()))
    for _ in range(600):
        time.sleep(0.1)
    sys.exit(1)
out = answer.get('stdout', '')
sys.stdout.write(out if isinstance(out, str) else json.dumps(out))
sys.stderr.write(answer.get('stderr', 'Updater (Version: 2.12.1 Feb 11 2026)\n'))
sys.exit(answer.get('status', 0))
