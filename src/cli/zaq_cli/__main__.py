"""`python -m zaq_cli`: the zaq command."""

import sys

from zaq_cli.command import main

sys.exit(main())
