import sys

from velnor.cli import main

sys.exit(main())
