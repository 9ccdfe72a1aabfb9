# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A TPM 2.0 for one boot of the emulated machine: a swtpm process of its
own, its state in a fresh temporary folder, reached by QEMU's tpm-crb
device through a socket (the "emulator" TPM backend).

Nothing is shared between boots: each Swtpm starts from an empty state
(swtpm manufactures a TPM with empty PCRs and a new endorsement seed), and
the folder is removed when the context ends. The process is stopped with
the context, and dies with the harness (the same guard as the emulator's).
"""

import os
import shutil
import subprocess
import tempfile
import time

from .qemu import MachineError, _die_with_parent

SWTPM = os.environ.get('ZQ_SWTPM', 'swtpm')


class Swtpm:
    """with Swtpm(log_dir) as tpm: Machine(..., extra_args=tpm.qemu_args())."""

    def __init__(self, log_dir):
        self.log_dir = log_dir
        self.state = None
        self.proc = None

    @property
    def socket(self):
        return os.path.join(self.state, 'swtpm.sock')

    def __enter__(self):
        # A short folder of its own: a UNIX socket path holds at most 107
        # bytes, and the state must not outlive the boot.
        self.state = tempfile.mkdtemp(prefix='zq-swtpm-')
        cmd = [SWTPM, 'socket', '--tpm2', '--tpmstate', 'dir=%s' % self.state,
               '--ctrl', 'type=unixio,path=%s' % self.socket,
               '--log', 'file=%s,level=1' % os.path.join(self.log_dir, 'swtpm.log'),
               '--terminate']
        with open(os.path.join(self.log_dir, 'swtpm.cmd'), 'w') as f:
            f.write(' '.join(cmd) + '\n')
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True,
                                     preexec_fn=_die_with_parent)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if self.proc.poll() is not None:
                raise MachineError('swtpm exited with %d before its socket came up' % self.proc.returncode)
            if time.monotonic() > deadline:
                raise MachineError('swtpm socket %s never came up' % self.socket)
            time.sleep(0.02)
        return self

    def qemu_args(self):
        """QEMU arguments that give the machine this TPM on tpm-crb."""
        return ['-chardev', 'socket,id=chrtpm,path=%s' % self.socket,
                '-tpmdev', 'emulator,id=tpm0,chardev=chrtpm',
                '-device', 'tpm-crb,tpmdev=tpm0']

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if self.state:
            shutil.rmtree(self.state, ignore_errors=True)
            self.state = None
        return False
