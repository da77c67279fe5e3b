"""pyproject.toml names the newest release in CHANGELOG.md, which has no section without a version."""

import re
import tomllib
from pathlib import Path

ROOT = Path(__file__).parent.parent


def test_version_is_the_newest_changelog_release():
    version = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["version"]
    changelog = (ROOT / "CHANGELOG.md").read_text(encoding="utf-8")  # not the locale's: Windows reads cp1252
    releases = re.findall(r"^## \[([^\]]+)\]", changelog, re.MULTILINE)
    # No "Unreleased" section: what is on main is what carries the version.
    assert releases[0] == version
    assert releases.count(version) == 1
