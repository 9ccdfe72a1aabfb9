# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""python3 -m zqimage (with tools/ on the path): the zq-image command line."""

import sys

from .cli import main

sys.exit(main())
