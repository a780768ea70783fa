#!/usr/bin/python3
# The collection marlovex.tessaloom without hosts or modules: its decisions and what it makes of
# updater's documents (module_utils), the two modules run as Ansible runs them against a stand-in
# updater that records its arguments (fake_updater.py), and their documentation as ansible-doc
# renders it against their argument specs. Exits 77 (a skip for CTest) without ansible-core.
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTIONS = os.path.join(os.path.dirname(os.path.dirname(HERE)), 'ansible')
COLLECTION = os.path.join(COLLECTIONS, 'ansible_collections', 'marlovex', 'tessaloom')
FAKE = os.path.join(HERE, 'fake_updater.py')
sys.path.insert(0, COLLECTIONS)
sys.dont_write_bytecode = True

try:
    import yaml
    from ansible_collections.marlovex.tessaloom.plugins.module_utils import tessaloom as t
    from ansible_collections.marlovex.tessaloom.plugins.modules import discover, firmware
except ImportError as e:  # pragma: no cover - only without ansible-core
    if __name__ == '__main__':
        print('skipped: ansible-core is not installed (%s)' % e)
        sys.exit(77)
    raise


def device(serial, build, **extra):
    """One device of -D's document, as updater writes one on the network."""
    d = dict(serial=serial, build=build, error=None, ipAddress='10.199.0.2', port=40000, model=5,
             modelName='Shuttle', module=4, router=4, routerSerial=serial, networkAddress=None,
             name='Simulated module', transport='TCPIP', version='2.12.1')
    d.update(extra)
    return d


def unreadable(serial, text):
    """A device -D lists with an error: the fields read from a module are then absent."""
    return dict(serial=serial, error={'code': 9, 'text': text}, ipAddress='10.199.0.2', port=41000,
                transport='TCPIP', module=4, router=4, routerSerial=serial, networkAddress=None)


def discovered(*devices):
    return {'stdout': {'discover': {'devices': list(devices), 'router': None, 'transport': 'TCPIP'}, 'status': 0}}


CHECKED_1400 = {'stdout': {'check': {'build': 1400, 'cause': None, 'ok': True, 'model': 'Shuttle'}, 'status': 0}}


def update_entry(serial, ok, before, after, cause=None):
    return dict(serial=serial, ok=ok, buildBefore=before, buildAfter=after, cause=cause, seconds=0.3,
                versionAfter='2.12.2' if ok else None)


class Documents(unittest.TestCase):
    """What the modules make of updater's documents, and what they decide from them."""

    def test_serial_numbers_are_read_as_updater_reads_them(self):
        for given, wanted in [(['40f5849a'], ['40F5849A']), (['0x1'], ['00000001']), (['ALL'], 'all'),
                              (['A', '0a', '2181F0EE'], ['0000000A', '2181F0EE'])]:
            self.assertEqual(t.parse_serials(given), wanted, given)
        for bad in [[], ['0'], ['0x'], ['123456789'], ['40F5849G'], ['all', '40F5849A'], [''], ['-d']]:
            with self.assertRaises(ValueError, msg=bad):
                t.parse_serials(bad)

    def test_discovery_gives_each_module_with_where_it_is(self):
        document = discovered(
            device('40F5849A', 1300, port=35759),
            device('2181F0EE', 1300, routerSerial='D272031D', networkAddress=6, module=6, name=''),
            device('0BADF00D', 1300, ipAddress=None, port=None, routerSerial=None, module=4, transport='USB'),
            unreadable('11223344', 'held open by another program'))['stdout']
        modules = {m['serial']: m for m in t.modules_from_discovery(document)}
        self.assertEqual([m['address'] for m in modules.values()],
                         ['10.199.0.2:35759', 'D272031D/6', '4', '10.199.0.2:41000'])
        self.assertEqual(modules['40F5849A']['model'], 'Shuttle')
        self.assertEqual(modules['40F5849A']['build'], 1300)
        self.assertIsNone(modules['40F5849A']['error'])
        self.assertEqual(modules['11223344']['error'], 'held open by another program')
        self.assertIsNone(modules['11223344']['build'])

    def test_a_document_that_is_not_as_promised_is_a_sentence(self):
        cases = [
            ('', 'printed no JSON document (exit status 1): Updater / Segmentation fault'),
            ('Updater (Version: 2.12.1)', 'printed no valid JSON document'),
            ('[1, 2]', 'not an object'),
            ('{"refused": "No Tessaloom modules found", "status": 1}', 'refused the run: No Tessaloom modules found'),
            ('{"status": 0}', 'without "discover"'),
            ('{"discover": {"devices": {}}, "status": 0}', '"devices" that is not a list'),
            ('{"discover": {"devices": [{"serial": "zz"}]}, "status": 0}', "without a valid serial number: 'zz'"),
            ('{"discover": [], "status": 0}', '"discover" that is not an object'),
        ]
        for out, message in cases:
            with self.assertRaises(t.UpdaterError, msg=out) as caught:
                t.modules_from_discovery(t.read_document(1, out, 'Updater\nSegmentation fault\n', 'discover', '-D'))
            self.assertIn(message, str(caught.exception), out)

    def test_the_plan_leaves_modules_on_the_build_alone_and_fails_those_not_found(self):
        modules = t.modules_from_discovery(discovered(
            device('40F5849A', 1300), device('11223344', 1400), device('2181F0EE', None),
            unreadable('0BADF00D', 'busy'))['stdout'])
        outcomes, pending = t.plan(['40F5849A', '11223344', 'DEADBEEF', '2181F0EE', '0BADF00D'], modules, 1400,
                                   'over TCP')
        self.assertEqual(pending, ['40F5849A'])
        by = {o['serial']: o for o in outcomes}
        self.assertEqual([o['serial'] for o in outcomes], ['40F5849A', '11223344', 'DEADBEEF', '2181F0EE', '0BADF00D'])
        self.assertEqual((by['11223344']['ok'], by['11223344']['changed'], by['11223344']['build_after']),
                         (True, False, 1400))
        self.assertEqual(by['DEADBEEF']['cause'], 'module DEADBEEF was not found over TCP')
        self.assertFalse(by['2181F0EE']['ok'])
        self.assertEqual(by['0BADF00D']['cause'], 'module 0BADF00D could not be read: busy')
        outcomes, pending = t.plan('all', modules, 1400, 'over TCP')
        self.assertEqual(pending, ['40F5849A'])
        self.assertEqual(len(outcomes), 4)
        with self.assertRaises(t.UpdaterError) as caught:
            t.plan('all', [], 1400, 'behind router D272031D')
        self.assertIn('no module was found behind router D272031D', str(caught.exception))

    def test_update_outcomes_believe_only_a_proved_build(self):
        document = {'update': [
            update_entry('40F5849A', True, 1300, 1400),
            update_entry('2181F0EE', False, 1300, None, 'Update failed while transferring the loader: refused'),
            update_entry('11223344', True, 1300, 1300),
            update_entry('0BADF00D', False, 1300, 1500, 'module runs build 1500'),
        ]}
        got = t.updated(document, {'40F5849A': 1300, '2181F0EE': 1300, '11223344': 1300, '0BADF00D': 1300,
                                   'DEADBEEF': 1300}, 1400)
        self.assertEqual(got['40F5849A'], t.outcome('40F5849A', 1300, 1400, True, True))
        self.assertEqual(got['2181F0EE'], t.outcome('2181F0EE', 1300, None, False, False,
                                                    'Update failed while transferring the loader: refused'))
        self.assertFalse(got['11223344']['ok'])
        self.assertIn('runs build 1300, not 1400', got['11223344']['cause'])
        # Another build than before is a change, even when the update failed.
        self.assertEqual((got['0BADF00D']['changed'], got['0BADF00D']['ok']), (True, False))
        self.assertEqual(got['DEADBEEF']['cause'], 'updater -U said nothing about module DEADBEEF')

    def test_stored_builds_and_downloads(self):
        listed = {'localBuilds': [{'serial': '40F5849A', 'answered': True, 'cause': None,
                                   'builds': [{'build': '1400', 'version': '2.12.2'}, {'build': 1300}]},
                                  {'serial': '2181F0EE', 'answered': False, 'builds': [], 'cause': 'Refused x'}]}
        have = t.stored(listed, ['40F5849A', '2181F0EE', '11223344'])
        self.assertEqual(have['40F5849A'], {1400, 1300})
        self.assertIn('Refused x', have['2181F0EE'])
        self.assertIn('said nothing about module 11223344', have['11223344'])
        fetched = {'download': [{'serial': '40F5849A', 'ok': True, 'build': 1400, 'cause': None},
                                {'serial': '2181F0EE', 'ok': False, 'build': None, 'cause': 'HTTP 404 Not Found'}]}
        self.assertEqual(t.downloaded(fetched, ['40F5849A', '2181F0EE'], 1400),
                         {'40F5849A': None, '2181F0EE': 'build 1400 could not be fetched for module 2181F0EE: '
                                                         'HTTP 404 Not Found'})


class Modules(unittest.TestCase):
    """The modules as Ansible runs them, against the stand-in updater."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='tessaloom-collection-test-')
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.log = os.path.join(self.dir, 'calls')
        self.store = os.path.join(self.dir, 'store')
        self.file = os.path.join(self.dir, 'fw.bird')
        with open(self.file, 'w') as f:
            f.write('not read by the stand-in')

    def run_module(self, name, args, scenario, check=False):
        """Runs the module; answers its result and updater's calls (each its argument list)."""
        with open(os.path.join(self.dir, 'scenario'), 'w') as f:
            json.dump(scenario, f)
        arguments = dict(args, updater=args.get('updater', FAKE))
        if check:
            arguments['_ansible_check_mode'] = True
        with open(os.path.join(self.dir, 'args'), 'w') as f:
            json.dump({'ANSIBLE_MODULE_ARGS': arguments}, f)
        env = dict(os.environ, PYTHONPATH=COLLECTIONS, PYTHONDONTWRITEBYTECODE='1', FAKE_UPDATER_LOG=self.log,
                   FAKE_UPDATER_SCENARIO=os.path.join(self.dir, 'scenario'))
        run = subprocess.run([sys.executable, os.path.join(COLLECTION, 'plugins', 'modules', name + '.py'),
                              os.path.join(self.dir, 'args')], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=120, cwd=self.dir)
        self.assertNotIn(b'Traceback', run.stdout + run.stderr)
        result = json.loads(run.stdout)
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = [json.loads(line) for line in f]
            os.remove(self.log)
        return result, calls

    def test_a_file_goes_into_the_modules_not_running_its_build_in_one_run(self):
        scenario = {'-C': CHECKED_1400,
                    '-D': discovered(device('40F5849A', 1300), device('11223344', 1400), device('2181F0EE', 1300)),
                    '-U': {'stdout': {'update': [update_entry('40F5849A', True, 1300, 1400),
                                                 update_entry('2181F0EE', True, 1300, 1400)], 'status': 0}}}
        args = dict(serial='all', file=self.file, transport='TCP', store=self.store, jobs=2)
        result, calls = self.run_module('firmware', args, scenario)
        self.assertFalse(result.get('failed'), result)
        self.assertTrue(result['changed'])
        self.assertEqual(result['build'], 1400)
        self.assertEqual(result['modules'], [t.outcome('40F5849A', 1300, 1400, True, True),
                                             t.outcome('11223344', 1400, 1400, False, True),
                                             t.outcome('2181F0EE', 1300, 1400, True, True)])
        self.assertEqual([c[0] for c in calls], ['-C', '-D', '-U'])
        self.assertEqual(calls[1], ['-D', '-t', 'TCP', '-i', self.store, '--json'])
        self.assertEqual(calls[2], ['-U', '-d', '40F5849A,2181F0EE', '-f', self.file, '-t', 'TCP', '-i', self.store,
                                    '-m', '1', '--jobs', '2', '--json'])

        # Check mode: the same answer, and nothing but looking, in a store of its own.
        result, calls = self.run_module('firmware', args, scenario, check=True)
        self.assertFalse(result.get('failed'), result)
        self.assertTrue(result['changed'])
        self.assertEqual([(m['serial'], m['changed'], m['build_after']) for m in result['modules']],
                         [('40F5849A', True, 1400), ('11223344', False, 1400), ('2181F0EE', True, 1400)])
        self.assertEqual([c[0] for c in calls], ['-C', '-D'])
        self.assertNotIn(self.store, calls[1])
        self.assertFalse(os.path.exists(calls[1][calls[1].index('-i') + 1]), 'the throw-away store is left')

        # Once every module runs the build, nothing is updated.
        scenario['-D'] = discovered(device('40F5849A', 1400), device('11223344', 1400), device('2181F0EE', 1400))
        result, calls = self.run_module('firmware', args, scenario)
        self.assertEqual((result['changed'], result.get('failed', False)), (False, False), result)
        self.assertEqual([c[0] for c in calls], ['-C', '-D'])

    def test_a_build_is_fetched_only_for_modules_whose_store_lacks_it(self):
        scenario = {
            '-D': discovered(device('40F5849A', 1300), device('2181F0EE', 1300), device('11223344', 1400),
                             device('0BADF00D', 1200)),
            '-L': {'stdout': {'localBuilds': [
                {'serial': '40F5849A', 'answered': True, 'cause': None, 'builds': [{'build': '1400'}]},
                {'serial': '2181F0EE', 'answered': True, 'cause': None, 'builds': [{'build': '1300'}]},
                {'serial': '0BADF00D', 'answered': True, 'cause': None, 'builds': []}], 'status': 0}},
            '-G': {'stdout': {'download': [
                {'serial': '2181F0EE', 'ok': True, 'build': 1400, 'cause': None},
                {'serial': '0BADF00D', 'ok': False, 'build': None,
                 'cause': 'No valid build 1400; Cause: the server does not list build 1400 for 0BADF00D'}],
                'status': 1}, 'status': 1},
            '-U': {'stdout': {'update': [update_entry('40F5849A', True, 1300, 1400),
                                         update_entry('2181F0EE', True, 1300, 1400)], 'status': 0}},
        }
        args = dict(serial=['40F5849A', '2181F0EE', '11223344', '0BADF00D'], build=1400, transport='TCP',
                    server='http://127.0.0.1:8080/cgi/u', uei=False)
        result, calls = self.run_module('firmware', args, scenario)
        self.assertEqual([c[0] for c in calls], ['-D', '-L', '-G', '-U'])
        self.assertEqual(calls[1], ['-L', '-d', '40F5849A,2181F0EE,0BADF00D', '--json'])
        self.assertEqual(calls[2], ['-G', '-d', '2181F0EE,0BADF00D', '-b', '1400', '-u', 'http://127.0.0.1:8080/cgi/u',
                                    '--json'])
        self.assertEqual(calls[3], ['-U', '-d', '40F5849A,2181F0EE', '-b', '1400', '-t', 'TCP', '-u',
                                    'http://127.0.0.1:8080/cgi/u', '-m', '0', '--json'])
        self.assertTrue(result['failed'])
        self.assertTrue(result['changed'])
        self.assertEqual(result['msg'], '1 of 4 modules failed: 0BADF00D: build 1400 could not be fetched for '
                         'module 0BADF00D: No valid build 1400; Cause: the server does not list build 1400 for 0BADF00D')

        # Check mode neither lists nor fetches.
        result, calls = self.run_module('firmware', args, scenario, check=True)
        self.assertEqual([c[0] for c in calls], ['-D'])
        self.assertEqual(sum(m['changed'] for m in result['modules']), 3)

    def test_the_message_names_each_failed_module_with_its_cause(self):
        cause = ('Update failed while transferring the firmware: module 2181F0EE refused PREPARE for address 00000000 '
                 'with status 1 for firmware block 1 of 1; its loader did not start (LOAD was not answered)')
        scenario = {'-C': CHECKED_1400,
                    '-D': discovered(device('40F5849A', 1300), device('2181F0EE', 1300),
                                     unreadable('11223344', 'Resource busy')),
                    '-U': {'stdout': {'update': [update_entry('40F5849A', True, 1300, 1400),
                                                 update_entry('2181F0EE', False, 1300, None, cause)], 'status': 1},
                           'status': 1}}
        result, calls = self.run_module('firmware', dict(serial='40f5849a,2181F0EE,DEADBEEF,0x11223344',
                                                         file=self.file, router='d272031d'), scenario)
        self.assertEqual(calls[1], ['-D', '-r', 'D272031D', '--json'])
        self.assertEqual(calls[2][:3], ['-U', '-d', '40F5849A,2181F0EE'])
        self.assertIn('-r', calls[2])
        self.assertTrue(result['failed'])
        self.assertTrue(result['changed'])
        self.assertEqual(result['msg'], '3 of 4 modules failed: 2181F0EE: %s; DEADBEEF: module DEADBEEF was not '
                         'found behind router D272031D; 11223344: module 11223344 could not be read: Resource busy'
                         % cause)

    def test_bad_options_fail_before_updater_runs(self):
        cases = [
            (dict(serial='all'), 'one of the following is required: build, file'),
            (dict(serial='all', build=1400, file='/x'), 'mutually exclusive'),
            (dict(serial='40F5849A,all', build=1400), 'either all or serial numbers'),
            (dict(serial='40F5849X', build=1400), "'40F5849X' is not one"),
            (dict(serial='0', build=1400), "'0' is not one"),
            (dict(serial='all', build=1400, router='ZZ'), "router 'ZZ' is not one"),
            (dict(serial='all', build=0), 'build must be a positive'),
            (dict(serial='all', file='/nonexistent/fw.bird'), 'is not a file on the managed host'),
            (dict(serial='all', build=1400, jobs=0), 'jobs must be from 1 to 256'),
            (dict(serial='all', build=1400, server='file:///etc/passwd'), 'is not an http:// or https:// URL'),
            (dict(serial='all', build=1400, transport='SERIAL'), 'value of transport must be one of'),
            (dict(serial='all', build=1400, timeout=0), 'timeout must be at least 1'),
            (dict(serial='all', build=1400, updater='no-such-updater-program'), 'no-such-updater-program'),
        ]
        for args, message in cases:
            result, calls = self.run_module('firmware', args, {})
            self.assertTrue(result.get('failed'), args)
            self.assertIn(message, result['msg'], args)
            self.assertEqual(calls, [], args)
        result, calls = self.run_module('discover', dict(router='0x0'), {})
        self.assertIn("router '0x0' is not one", result['msg'])
        self.assertEqual(calls, [])

    def test_what_updater_prints_is_not_trusted(self):
        cases = [
            ({'-D': {'stdout': '', 'stderr': 'Updater\nCould not find updater directory at /nope\n', 'status': 1}},
             'updater -D printed no JSON document (exit status 1): Updater / Could not find updater directory at /nope'),
            ({'-D': {'stdout': '{"discover": {"devices": [', 'status': 0}}, 'updater -D printed no valid JSON'),
            ({'-D': {'stdout': {'refused': 'the command line was refused', 'status': 1}, 'status': 1}},
             'updater -D refused the run: the command line was refused'),
            ({'-D': {'stdout': {'discover': {'devices': [{'serial': 7}]}, 'status': 0}}},
             'named a module without a valid serial number: 7'),
            ({'-D': discovered(device('40F5849A', 1300)), '-U': {'stdout': '', 'status': 143}},
             'updater -U printed no JSON document (exit status 143)'),
            ({'-D': discovered(device('40F5849A', 1300)), '-U': {'stdout': {'update': 'all fine'}}},
             'updater -U gave "update" that is not a list of objects'),
        ]
        for scenario, message in cases:
            scenario['-C'] = CHECKED_1400
            result, _ = self.run_module('firmware', dict(serial='all', file=self.file), scenario)
            self.assertTrue(result.get('failed'), scenario)
            self.assertIn(message, result['msg'], scenario)
        # A module given to an -U whose answer was lost is failed with that cause.
        self.assertEqual(result['modules'], [t.outcome('40F5849A', 1300, None, False, False, result['msg'])])
        # A file -C does not take, or one that names no build, stops before discovery.
        for check, message in [({'ok': False, 'cause': 'bad signature'}, 'is not valid: bad signature'),
                               ({'ok': True, 'build': None}, 'names no build')]:
            result, calls = self.run_module('firmware', dict(serial='all', file=self.file),
                                            {'-C': {'stdout': {'check': check, 'status': 0}}})
            self.assertIn(message, result['msg'])
            self.assertEqual([c[0] for c in calls], ['-C'])

    def test_an_updater_run_that_does_not_end_is_stopped(self):
        result, calls = self.run_module('discover', dict(timeout=1), {'-D': {'hang': True}})
        self.assertIn('did not finish within 1 s and was stopped', result['msg'])
        with open(self.log + '.pid') as f:
            pid = int(f.read())
        # It ignored the first SIGTERM; the second ended it, and it was reaped.
        self.assertFalse(os.path.exists('/proc/%d' % pid))

    def test_discover_lists_the_modules_and_changes_nothing(self):
        scenario = {'-D': discovered(device('40F5849A', 1300, name='Bench A'),
                                     unreadable('11223344', 'Resource busy'))}
        for check in (False, True):
            result, calls = self.run_module('discover', dict(transport='TCP', store=self.store), scenario, check)
            self.assertFalse(result['changed'])
            self.assertEqual(result['transport'], 'TCPIP')
            self.assertEqual([(m['serial'], m['build'], m['name'], m['error']) for m in result['modules']],
                             [('40F5849A', 1300, 'Bench A', None), ('11223344', None, None, 'Resource busy')])
            store = calls[0][calls[0].index('-i') + 1]
            self.assertEqual(store == self.store, not check, calls)


class Documentation(unittest.TestCase):
    """What ansible-doc shows is what the modules take."""

    def test_every_option_is_documented_as_the_module_takes_it(self):
        home = tempfile.mkdtemp(prefix='tessaloom-ansible-home-')
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=COLLECTIONS, ANSIBLE_HOME=home,
                   ANSIBLE_LOCAL_TEMP=os.path.join(home, 'tmp'))
        for name, module in (('discover', discover), ('firmware', firmware)):
            fqcn = 'marlovex.tessaloom.' + name
            run = subprocess.run(['ansible-doc', '--json', fqcn], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            doc = json.loads(run.stdout)[fqcn]
            options = doc['doc']['options']
            declared = module.OPTIONS
            self.assertEqual(sorted(options), sorted(declared), name)
            for option, entry in declared.items():
                shown = options[option]
                self.assertTrue(shown.get('description'), (name, option))
                for key, default in (('type', 'str'), ('required', False), ('default', None), ('choices', None),
                                     ('elements', None)):
                    self.assertEqual(shown.get(key, default), entry.get(key, default), (name, option, key))
            self.assertTrue(doc['return']['modules']['contains'], name)
            # Each example uses only options the module has.
            tasks = yaml.safe_load(doc['examples'])
            uses = [task[fqcn] for task in tasks if fqcn in task]
            self.assertTrue(uses, name)
            for use in uses:
                self.assertLessEqual(set(use), set(declared), (name, use))
            # The plain text rendering works too.
            text = subprocess.run(['ansible-doc', fqcn], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=120)
            self.assertEqual(text.returncode, 0, text.stderr)
            for option in declared:
                self.assertIn(option, text.stdout.decode())


if __name__ == '__main__':
    unittest.main(verbosity=2)
