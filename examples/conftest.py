# The station suite uses the toolkit in ../station: its fixtures give each test a handset at the
# prompt (a fresh benchsim, or labgrid's target with --lg-env).
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "station"))

pytest_plugins = ["benchstation.pytest_plugin"]
