# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What a scenario's judge found: failures that fail the run, and notes
that only tell what was seen."""


class Verdict:
    def __init__(self, notes=None):
        self.failures = []
        self.notes = list(notes) if notes else []

    def check(self, ok, message):
        """Record message as a failure unless ok; returns ok."""
        if not ok:
            self.failures.append(message)
        return ok

    def note(self, message):
        self.notes.append(message)
