import sys

from velnor.cli import command

sys.exit(command())
