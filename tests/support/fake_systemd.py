'''A mock service manager for the service-control tests.

Loaded by dbusmock as a template (python3 -m dbusmock --system -t PATH). It
serves the manager's StartUnit, StopUnit, RestartUnit and EnableUnitFiles
on org.freedesktop.systemd1, keeps each unit's state, and records every call
as "Method unit". Jobs end at once by default (their JobRemoved is sent
before the method's reply, as a busy manager may do); the Mock interface
sets their result, a delay or no end at all, and a JobRemoved of another job
sent first, the number of the next job, or replies that never come.
'''

from gi.repository import GLib
import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
SYSTEM_BUS = True


def load(mock, _parameters):
    mock.units = {}  # name -> {'active': bool, 'enabled': bool}
    mock.next_job_id = 1
    mock.job_result = 'done'
    mock.job_delay_ms = 0  # -1: jobs never end
    mock.foreign_first = False
    mock.hang_replies = False
    mock.held_replies = []  # the answers of calls left unanswered
    mock.calls_made = []


def _no_such_unit(name):
    return dbus.exceptions.DBusException(f'Unit {name} not loaded.',
                                         name='org.freedesktop.systemd1.NoSuchUnit')


def _unit(mock, method, name):
    name = str(name)
    mock.calls_made.append(f'{method} {name}')
    if name not in mock.units:
        raise _no_such_unit(name)
    return name


def _new_job(mock):
    job_id = mock.next_job_id
    mock.next_job_id += 1
    return job_id, f'{MAIN_OBJ}/job/{job_id}'


def _job(mock, name, active_after):
    job_id, job_path = _new_job(mock)
    result = mock.job_result
    mock.EmitSignal(MAIN_IFACE, 'JobNew', 'uos', [job_id, job_path, name])

    def finish():
        if mock.foreign_first:
            other_id, other_path = _new_job(mock)
            mock.EmitSignal(MAIN_IFACE, 'JobRemoved', 'uoss', [other_id, other_path, name, 'canceled'])
        if result == 'done':
            mock.units[name]['active'] = active_after
        mock.EmitSignal(MAIN_IFACE, 'JobRemoved', 'uoss', [job_id, job_path, name, result])
        return False

    if mock.job_delay_ms == 0:
        finish()  # before the reply
    elif mock.job_delay_ms > 0:
        GLib.timeout_add(mock.job_delay_ms, finish)
    return job_path


def _answer(mock, ok, err, work):
    '''Runs work() and replies with its outcome, unless replies are held.'''
    if mock.hang_replies:
        mock.held_replies.append((ok, err))
        return
    try:
        result = work()
    except dbus.exceptions.DBusException as e:
        err(e)
        return
    if isinstance(result, tuple):
        ok(*result)
    else:
        ok(result)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o', async_callbacks=('ok', 'err'))
def StartUnit(self, name, _mode, ok, err):
    _answer(self, ok, err, lambda: _job(self, _unit(self, 'StartUnit', name), True))


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o', async_callbacks=('ok', 'err'))
def StopUnit(self, name, _mode, ok, err):
    _answer(self, ok, err, lambda: _job(self, _unit(self, 'StopUnit', name), False))


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o', async_callbacks=('ok', 'err'))
def RestartUnit(self, name, _mode, ok, err):
    _answer(self, ok, err, lambda: _job(self, _unit(self, 'RestartUnit', name), True))


def _enable(mock, names):
    changes = []
    for n in names:
        name = _unit(mock, 'EnableUnitFiles', n)
        if not mock.units[name]['enabled']:
            mock.units[name]['enabled'] = True
            changes.append(('symlink', f'/etc/systemd/system/multi-user.target.wants/{name}',
                            f'/lib/systemd/system/{name}'))
    return (True, changes)


@dbus.service.method(MAIN_IFACE, in_signature='asbb', out_signature='ba(sss)', async_callbacks=('ok', 'err'))
def EnableUnitFiles(self, names, _runtime, _force, ok, err):
    _answer(self, ok, err, lambda: _enable(self, names))


@dbus.service.method(MOCK_IFACE, in_signature='sbb', out_signature='')
def AddUnit(self, name, active, enabled):
    self.units[str(name)] = {'active': bool(active), 'enabled': bool(enabled)}


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='bb')
def UnitState(self, name):
    name = str(name)
    if name not in self.units:
        raise _no_such_unit(name)
    u = self.units[name]
    return (u['active'], u['enabled'])


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def SetJobResult(self, result):
    self.job_result = str(result)


@dbus.service.method(MOCK_IFACE, in_signature='i', out_signature='')
def SetJobDelay(self, ms):
    self.job_delay_ms = int(ms)


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetForeignJobFirst(self, on):
    self.foreign_first = bool(on)


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetHangReplies(self, on):
    self.hang_replies = bool(on)


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def SetNextJobID(self, job_id):
    self.next_job_id = int(job_id)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def CallLog(self):
    return self.calls_made
