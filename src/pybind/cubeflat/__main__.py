"""python -m cubeflat: the shell command."""

import sys

from cubeflat.cli import main

sys.exit(main())
