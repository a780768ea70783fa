# -*- coding: utf-8 -*-
# Copyright (c) 2026 Marlovex
# What the discover and firmware modules share: running updater with --json, reading its one
# document, and the decisions taken on what it says. Nothing here imports Ansible, so that the
# logic is tested without it. Everything updater prints is untrusted: a document that is not
# what the manual page promises ends in UpdaterError with a sentence, never a traceback.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re
import signal
import subprocess

# The option specs both modules take; each module documents them (see doc_fragments/updater.py).
COMMON_OPTIONS = dict(
    transport=dict(type='str', choices=['USB', 'TCP']),
    router=dict(type='str'),
    store=dict(type='path'),
    updater=dict(type='str', default='updater'),
)

_SERIAL = re.compile(r'^(?:0[xX])?([0-9A-Fa-f]{1,8})$')
# How long a stopped updater is given after each SIGTERM: the first one only warns while blocks
# go into a module, the second aborts, and only then is it killed.
STOP_GRACE_SECONDS = 10


class UpdaterError(Exception):
    """updater could not be run, or said something the module cannot go on with."""


def normalize_serial(value, what='serial number'):
    """A serial number as updater writes it (eight upper-case hex digits); as updater reads
    them: up to eight hex digits, a leading 0x allowed, zero refused."""
    text = str(value).strip() if value is not None else ''
    match = _SERIAL.match(text)
    if not match or int(match.group(1), 16) == 0:
        raise ValueError('%s %r is not one: give one to eight hexadecimal digits, not all zero' % (what, value))
    return '%08X' % int(match.group(1), 16)


def parse_serials(values):
    """The firmware module's serial option: 'all', or a list of serial numbers (duplicates
    dropped, order kept)."""
    values = [str(v).strip() for v in (values or [])]
    if not values:
        raise ValueError('serial needs a serial number, a list of them, or all')
    if any(v.lower() == 'all' for v in values):
        if len(values) != 1:
            raise ValueError('serial is either all or serial numbers, not both')
        return 'all'
    serials = []
    for v in values:
        serial = normalize_serial(v)
        if serial not in serials:
            serials.append(serial)
    return serials


def check_server(url):
    if not re.match(r'^https?://[^/\s]+', url or ''):
        raise ValueError('server %r is not an http:// or https:// URL' % (url,))
    return url


def where(transport, router):
    """How discovery looked, for the causes of modules it did not find."""
    words = []
    if transport:
        words.append('over %s' % transport)
    if router:
        words.append('behind router %s' % router)
    return ' '.join(words) or 'over USB'


def _tail(text, lines=3):
    kept = [line.strip() for line in (text or '').splitlines() if line.strip()]
    return ' / '.join(kept[-lines:])


def run_updater(program, args, timeout):
    """Runs program ARGS --json; answers (exit status, standard output, standard error)."""
    argv = [program] + list(args) + ['--json']
    try:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
    except OSError as e:
        raise UpdaterError('could not run %s: %s' % (program, e.strerror or e))
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        _stop(process)
        raise UpdaterError('%s did not finish within %s s and was stopped' % (' '.join(argv), timeout))
    return process.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


def _stop(process):
    for sig in (signal.SIGTERM, signal.SIGTERM, signal.SIGKILL):
        try:
            process.send_signal(sig)
        except OSError:
            pass
        try:
            process.communicate(timeout=STOP_GRACE_SECONDS)
            return
        except subprocess.TimeoutExpired:
            continue


def read_document(status, out, err, member, command):
    """The one JSON document of a run, which must hold MEMBER."""
    text = out.strip()
    said = _tail(err)
    said = ': %s' % said if said else ''
    if not text:
        raise UpdaterError('updater %s printed no JSON document (exit status %s)%s' % (command, status, said))
    try:
        document = json.loads(text)
    except ValueError as e:
        raise UpdaterError('updater %s printed no valid JSON document (%s; exit status %s)' % (command, e, status))
    if not isinstance(document, dict):
        raise UpdaterError('updater %s printed a JSON document that is not an object (exit status %s)'
                           % (command, status))
    refused = document.get('refused')
    if refused is not None:
        raise UpdaterError('updater %s refused the run: %s' % (command, _text(refused) or 'no reason given'))
    if member not in document:
        raise UpdaterError('updater %s printed a document without "%s" (exit status %s)%s'
                           % (command, member, status, said))
    return document


def _int(value):
    """A number from the document: an integer, or the decimal digits -L gives as a string."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    if isinstance(value, str) and value.strip().isdigit():
        return int(value.strip())
    return None


def _text(value):
    if value is None:
        return None
    return value if isinstance(value, str) else json.dumps(value)


def _list(document, member, command):
    value = document.get(member)
    if not isinstance(value, list) or not all(isinstance(entry, dict) for entry in value):
        raise UpdaterError('updater %s gave "%s" that is not a list of objects' % (command, member))
    return value


def _serial_of(entry, command):
    try:
        if not isinstance(entry.get('serial'), str):
            raise ValueError()
        return normalize_serial(entry['serial'])
    except ValueError:
        raise UpdaterError('updater %s named a module without a valid serial number: %r'
                           % (command, entry.get('serial')))


def modules_from_discovery(document):
    """The discover module's list of modules, from -D's document."""
    discover = document.get('discover')
    if not isinstance(discover, dict):
        raise UpdaterError('updater -D gave "discover" that is not an object')
    modules = []
    for device in _list(discover, 'devices', '-D'):
        error = device.get('error')
        error_text = error_code = None
        if isinstance(error, dict):
            error_text = _text(error.get('text')) or 'unreadable (no text given)'
            error_code = _int(error.get('code'))
        elif error is not None:
            error_text = _text(error)
        ip, port, bus = _text(device.get('ipAddress')), _int(device.get('port')), _int(device.get('networkAddress'))
        router_serial = _text(device.get('routerSerial'))
        module_address = _int(device.get('module'))
        if bus is not None:
            address = '%s/%d' % (router_serial, bus)
        elif ip is not None:
            address = '%s:%s' % (ip, port) if port is not None else ip
        else:
            address = str(module_address) if module_address is not None else None
        modules.append(dict(
            serial=_serial_of(device, '-D'),
            model=_text(device.get('modelName')),
            model_number=_int(device.get('model')),
            version=_text(device.get('version')),
            build=_int(device.get('build')),
            name=_text(device.get('name')),
            transport=_text(device.get('transport')),
            address=address,
            ip_address=ip,
            port=port,
            router_serial=router_serial,
            module_address=module_address,
            bus_address=bus,
            error=error_text,
            error_code=error_code,
        ))
    return modules


def file_build(document, path):
    """The build a BIRD file installs, from -C's document."""
    check = document.get('check')
    if not isinstance(check, dict):
        raise UpdaterError('updater -C gave "check" that is not an object')
    if check.get('ok') is not True:
        raise UpdaterError('firmware file %s is not valid: %s' % (path, _text(check.get('cause')) or 'no cause given'))
    build = _int(check.get('build'))
    if build is None:
        # Without a build, whether a module already runs the file cannot be told.
        raise UpdaterError('firmware file %s names no build, so the modules that already run it cannot be told'
                           % path)
    return build


def outcome(serial, before, after, changed, ok, cause=None):
    return dict(serial=serial, build_before=before, build_after=after, changed=changed, ok=ok, cause=cause)


def plan(requested, modules, wanted, looked):
    """Decides from what discovery found. Answers (outcomes, pending): an outcome for each
    module already decided (left alone, or failed), in the order asked, and the serial numbers
    to update. LOOKED says where discovery looked, for the cause of a module not found."""
    found = {}
    for module in modules:
        found.setdefault(module['serial'], module)
    if requested == 'all':
        serials = [m['serial'] for m in modules if found[m['serial']] is m]
        if not serials:
            raise UpdaterError('no module was found %s' % looked)
    else:
        serials = requested
    outcomes, pending = [], []
    for serial in serials:
        module = found.get(serial)
        if module is None:
            outcomes.append(outcome(serial, None, None, False, False, 'module %s was not found %s' % (serial, looked)))
        elif module['error']:
            outcomes.append(outcome(serial, None, None, False, False,
                                    'module %s could not be read: %s' % (serial, module['error'])))
        elif module['build'] is None:
            outcomes.append(outcome(serial, None, None, False, False,
                                    'discovery gave no build for module %s' % serial))
        elif module['build'] == wanted:
            outcomes.append(outcome(serial, wanted, wanted, False, True))
        else:
            outcomes.append(outcome(serial, module['build'], None, False, True))
            pending.append(serial)
    return outcomes, pending


def stored(document, serials):
    """From -L's document: for each serial number, the set of stored builds, or the cause when
    the store could not be read for it."""
    entries = {_serial_of(e, '-L'): e for e in _list(document, 'localBuilds', '-L')}
    answer = {}
    for serial in serials:
        entry = entries.get(serial)
        if entry is None:
            answer[serial] = 'updater -L said nothing about module %s' % serial
        elif entry.get('answered') is not True:
            answer[serial] = 'the store could not be read for module %s: %s' % (
                serial, _text(entry.get('cause')) or 'no cause given')
        else:
            builds = entry.get('builds')
            if not isinstance(builds, list):
                raise UpdaterError('updater -L gave builds for %s that are not a list' % serial)
            answer[serial] = set(_int(b.get('build')) for b in builds if isinstance(b, dict)) - {None}
    return answer


def downloaded(document, serials, build):
    """From -G's document: None for each serial number whose build was stored, else the cause."""
    entries = {_serial_of(e, '-G'): e for e in _list(document, 'download', '-G')}
    answer = {}
    for serial in serials:
        entry = entries.get(serial)
        if entry is None:
            answer[serial] = 'updater -G said nothing about module %s' % serial
        elif entry.get('ok') is not True:
            answer[serial] = 'build %d could not be fetched for module %s: %s' % (
                build, serial, _text(entry.get('cause')) or 'no cause given')
        elif _int(entry.get('build')) != build:
            answer[serial] = 'updater -G stored build %s for module %s, not %d' % (entry.get('build'), serial, build)
        else:
            answer[serial] = None
    return answer


def updated(document, before, wanted):
    """From -U's document: the outcome of each module in BEFORE (serial number -> the build
    discovery saw)."""
    entries = {_serial_of(e, '-U'): e for e in _list(document, 'update', '-U')}
    outcomes = {}
    for serial, seen in before.items():
        entry = entries.get(serial)
        if entry is None:
            outcomes[serial] = outcome(serial, seen, None, False, False,
                                       'updater -U said nothing about module %s' % serial)
            continue
        first = _int(entry.get('buildBefore'))
        first = seen if first is None else first
        after = _int(entry.get('buildAfter'))
        ok = entry.get('ok') is True
        cause = None if ok else (_text(entry.get('cause')) or 'updater -U gave no cause')
        if ok and after is not None and after != wanted:
            ok, cause = False, 'updater -U reported success, but module %s runs build %d, not %d' % (
                serial, after, wanted)
        # A failed update counts as a change once the module was seen running another build.
        changed = ok or (after is not None and after != first)
        outcomes[serial] = outcome(serial, first, after, changed, ok, cause)
    return outcomes


def failure_message(outcomes):
    failed = [o for o in outcomes if not o['ok']]
    if not failed:
        return None
    return '%d of %d modules failed: %s' % (
        len(failed), len(outcomes), '; '.join('%s: %s' % (o['serial'], o['cause']) for o in failed))


def discover_args(transport, router, store):
    args = ['-D']
    if transport:
        args += ['-t', transport]
    if router:
        args += ['-r', router]
    if store:
        args += ['-i', store]
    return args


def update_args(serials, build, path, router, transport, store, server, uei, jobs):
    args = ['-U', '-d', ','.join(serials)]
    args += ['-f', path] if path else ['-b', str(build)]
    if transport:
        args += ['-t', transport]
    if router:
        args += ['-r', router]
    if store:
        args += ['-i', store]
    if server:
        args += ['-u', server]
    args += ['-m', '1' if uei else '0']
    if jobs:
        args += ['--jobs', str(jobs)]
    return args
