# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One QEMU machine per run: q35 with its ich9-ahci controller, a qemu-xhci
controller for hot-plugged USB keyboards, pflash code and variable images,
serial console and firmware debug port captured to files, QMP on a socket.

The process is always ended when the context exits (terminate, then kill)
and every wait has a deadline, so a hung guest cannot hang a test.
"""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

QEMU = os.environ.get('ZQ_QEMU', 'qemu-system-x86_64')


def _die_with_parent():
    """In the child before exec: SIGKILL when the harness process dies, so
    a harness killed by a test timeout leaves no emulator behind."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL, 0, 0, 0)          # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class MachineError(Exception):
    """The machine did not do what a step waited for."""


class Qmp:
    """Minimal QMP client: commands in order, events kept aside."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise MachineError('QMP socket %s never came up' % path)
                time.sleep(0.05)
        self.sock.settimeout(30)
        self.buf = b''
        self.events = []
        self._read()                                  # greeting
        self.command('qmp_capabilities')

    def _read(self):
        while b'\n' not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise MachineError('QMP connection closed')
            self.buf += chunk
        line, self.buf = self.buf.split(b'\n', 1)
        return json.loads(line)

    def command(self, name, **args):
        msg = {'execute': name}
        if args:
            msg['arguments'] = args
        self.sock.sendall(json.dumps(msg).encode() + b'\n')
        while True:
            reply = self._read()
            if 'event' in reply:
                self.events.append(reply)
                continue
            if 'error' in reply:
                raise MachineError('QMP %s: %s' % (name, reply['error']))
            return reply.get('return')

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Machine:
    """A booted emulated machine.

    firmware    zqfw.paths.Firmware; code: the code image to map (a provisioned
                copy, or firmware.code); vars: a writable variable store copy
                (made from firmware.vars when None).
    work        run folder for logs and images.
    disks       [(ahci_port, raw image path)] on the q35 ich9-ahci ports 0-5.
    boot_wait_ms  BDS boot-menu wait given through fw_cfg (keys can be sent
                while the firmware waits); 0 for none.
    interactive  serial console on a socket (serial_socket) for a person's
                 terminal, logged to serial.log as well.
    ps2          keep the machine's PS/2 keyboard (i8042); off by default,
                so the only keyboards are the USB ones the run plugs in.
    lifetime     seconds after which the machine is killed whatever happens
                (None, the default: only the caller's waits bound the run).
    serial_line  serial console on a socket that the run types into
                 (self.line, a SerialLine, which also writes serial.log: QEMU's
                 own chardev log can repeat a byte the guest had to send
                 again). The guest starts once that line is connected.
    display      id of a display device to add (bochs-display), so that a
                 keyboard bound to it (plug_usb_keyboard(display=...)) can be
                 addressed on its own with press_on_display.
    """

    def __init__(self, firmware, work, disks=(), code=None, vars=None, boot_wait_ms=0,
                 interactive=False, ps2=False, memory='1G', extra_args=(), lifetime=None,
                 serial_line=False, display=None):
        self.firmware = firmware
        self.work = work
        self.disks = list(disks)
        self.code = code or firmware.code
        self.vars = vars
        self.boot_wait_ms = boot_wait_ms
        self.interactive = interactive
        self.ps2 = ps2
        self.memory = memory
        self.extra_args = list(extra_args)
        self.serial_path = os.path.join(work, 'serial.log')
        self.debug_path = os.path.join(work, 'debug.log')
        self.qemu_log = os.path.join(work, 'qemu.log')
        # A UNIX socket path holds at most 107 bytes: a run folder deep in a
        # clone gets its sockets in a short folder of its own instead.
        self.socket_dir = None
        if len(os.path.join(work, 'serial.sock')) > 100:
            self.socket_dir = tempfile.mkdtemp(prefix='zq-qemu-')
        self.qmp_path = os.path.join(self.socket_dir or work, 'qmp.sock')
        self.serial_socket = os.path.join(self.socket_dir or work, 'serial.sock')
        self.lifetime = lifetime
        self.serial_line = serial_line
        self.display = display
        self.line = None
        self.proc = None
        self.qmp_client = None
        self.started = None
        self.watchdog = None

    # -- life cycle -------------------------------------------------------

    def command_line(self):
        machine = 'q35,smm=%s' % ('on' if self.firmware.smm else 'off')
        if not self.ps2:
            machine += ',i8042=off'
        args = [QEMU, '-machine', machine, '-accel', 'tcg', '-m', self.memory,
                '-smp', '1', '-nodefaults', '-no-user-config', '-vga', 'none',
                '-display', 'none',
                '-global', 'ICH9-LPC.disable_s3=1',
                '-drive', 'if=pflash,format=raw,unit=0,readonly=on,file=%s' % self.code,
                '-drive', 'if=pflash,format=raw,unit=1,file=%s' % self.vars,
                '-debugcon', 'file:%s' % self.debug_path, '-global', 'isa-debugcon.iobase=0x402',
                '-qmp', 'unix:%s,server=on,wait=off' % self.qmp_path,
                '-device', 'qemu-xhci,id=xhci', '-net', 'none']
        if self.firmware.smm:
            args += ['-global', 'driver=cfi.pflash01,property=secure,value=on']
        if self.display:
            args += ['-device', 'bochs-display,id=%s' % self.display]
        if self.serial_line and not self.interactive:
            args += ['-chardev', 'socket,id=ser0,path=%s,server=on,wait=off' % self.serial_socket,
                     '-serial', 'chardev:ser0', '-S']
        elif self.interactive:
            # A person's terminal is relayed to this socket (see console.py);
            # the log still records everything the firmware printed.
            args += ['-chardev', 'socket,id=ser0,path=%s,server=on,wait=off,logfile=%s'
                     % (self.serial_socket, self.serial_path), '-serial', 'chardev:ser0']
        else:
            args += ['-serial', 'file:%s' % self.serial_path]
        if self.boot_wait_ms:
            args += ['-boot', 'menu=on,splash-time=%d' % self.boot_wait_ms]
        for port, image in self.disks:
            args += ['-drive', 'if=none,id=disk%d,format=raw,file=%s' % (port, image),
                     '-device', 'ide-hd,drive=disk%d,bus=ide.%d' % (port, port)]
        return args + self.extra_args

    def __enter__(self):
        if self.vars is None:
            self.vars = os.path.join(self.work, 'vars.fd')
            shutil.copyfile(self.firmware.vars, self.vars)
        for path in (self.serial_path, self.debug_path, self.qmp_path, self.serial_socket):
            if os.path.exists(path):
                os.unlink(path)
        open(self.serial_path, 'wb').close()
        open(self.debug_path, 'wb').close()
        cmd = self.command_line()
        with open(os.path.join(self.work, 'qemu.cmd'), 'w') as f:
            f.write(' '.join(cmd) + '\n')
        log = open(self.qemu_log, 'wb')
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     start_new_session=True, preexec_fn=_die_with_parent)
        log.close()
        self.started = time.monotonic()
        if self.lifetime:
            self.watchdog = threading.Timer(self.lifetime, self._expire)
            self.watchdog.daemon = True
            self.watchdog.start()
        self.qmp_client = Qmp(self.qmp_path, time.monotonic() + 20)
        if self.serial_line and not self.interactive:
            self.line = SerialLine(self, self.serial_path)
            self.qmp('cont')
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _expire(self):
        if self.proc and self.proc.poll() is None:
            with open(self.qemu_log, 'ab') as log:
                log.write(b'harness: machine killed after its %d s lifetime\n' % self.lifetime)
            self.proc.kill()

    def close(self):
        if self.watchdog:
            self.watchdog.cancel()
            self.watchdog = None
        if self.qmp_client:
            self.qmp_client.close()
            self.qmp_client = None
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if self.line:
            self.line.close()
            self.line = None
        if self.socket_dir:
            shutil.rmtree(self.socket_dir, ignore_errors=True)
            self.socket_dir = None

    def elapsed(self):
        return time.monotonic() - self.started

    # -- output -----------------------------------------------------------

    @staticmethod
    def _text(path):
        try:
            with open(path, 'rb') as f:
                data = f.read()
        except FileNotFoundError:
            return ''
        text = data.decode('latin-1')
        # Terminal control sequences of the firmware's console.
        text = re.sub(r'\x1b\[[0-9;?]*[A-Za-z]', '', text)
        return text.replace('\r', '')

    def serial(self):
        """Console output (ConOut through the serial terminal) so far."""
        return self._text(self.serial_path)

    def debug(self):
        """Firmware debug-port output (DEBUG builds) so far."""
        return self._text(self.debug_path)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_for(self, pattern, timeout, source='serial', start=0):
        """Wait until regex pattern appears in serial or debug output (from
        character offset start on); returns the match. Raises MachineError on
        timeout or when QEMU exits first."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        read = self.serial if source == 'serial' else self.debug
        while True:
            m = regex.search(read(), start)
            if m:
                return m
            if not self.running():
                m = regex.search(read(), start)
                if m:
                    return m
                raise MachineError('QEMU exited before %r appeared in %s output' % (pattern, source))
            if time.monotonic() > deadline:
                raise MachineError('%r not seen in %s output within %d s' % (pattern, source, timeout))
            time.sleep(0.1)

    def wait_exit(self, timeout):
        """Wait for the guest to power the machine off; False on timeout."""
        try:
            self.proc.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    # -- QMP --------------------------------------------------------------

    def qmp(self, name, **args):
        return self.qmp_client.command(name, **args)

    def plug_usb_keyboard(self, dev_id='hotkbd', display=None):
        """Hot-plug a USB keyboard on the xHCI controller. QEMU routes the
        keys sent afterwards to the keyboard activated last, this one; a
        keyboard bound to a display gets only the keys sent to that display
        (press_on_display), and send_keys skips it."""
        args = {'display': display} if display else {}
        self.qmp('device_add', driver='usb-kbd', id=dev_id, bus='xhci.0', **args)

    def send_keys(self, qcodes, hold_ms=150):
        """Press the keys together (in order) and release them, e.g.
        ['ctrl', 'backslash'] or ['ctrl_r', 'backslash']."""
        self.qmp('send-key', keys=[{'type': 'qcode', 'data': k} for k in qcodes],
                 **{'hold-time': hold_ms})

    def unplug(self, dev_id):
        """Hot-unplug a device (QMP device_del), as pulling a USB keyboard."""
        self.qmp('device_del', id=dev_id)

    def press_on_display(self, display, qcodes, hold_ms=150):
        """Press the keys together and release them on the keyboard bound to
        a display device (QMP input-send-event to that display)."""
        def events(down):
            return [{'type': 'key', 'data': {'down': down, 'key': {'type': 'qcode', 'data': k}}}
                    for k in (qcodes if down else reversed(qcodes))]
        self.qmp('input-send-event', device=display, events=events(True))
        time.sleep(hold_ms / 1000.0)
        self.qmp('input-send-event', device=display, events=events(False))


class SerialLine:
    """The other end of a machine's serial console (Machine(serial_line=True)):
    bytes typed into it reach the firmware's terminal; what the firmware
    prints is written to capture as it comes, so the console never stalls."""

    def __init__(self, machine, capture, deadline_s=20):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deadline = time.monotonic() + deadline_s
        while True:
            try:
                self.sock.connect(machine.serial_socket)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise MachineError('serial socket %s never came up' % machine.serial_socket)
                time.sleep(0.05)
        self.received = open(capture, 'wb', buffering=0)
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                self.received.write(data)
        except (OSError, ValueError):
            pass

    def type(self, data, gap_s=0.3):
        """Type bytes one at a time, a pause after each, as a person would
        (a terminal reads a quick run of bytes as one escape sequence)."""
        for b in data:
            self.sock.sendall(bytes([b]))
            time.sleep(gap_s)

    def close(self):
        """After the machine ended: the rest of its output, then the socket."""
        self.reader.join(2)
        try:
            self.sock.close()
        except OSError:
            pass
        self.received.close()
