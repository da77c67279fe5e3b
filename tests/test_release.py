"""pyproject.toml names the newest release in CHANGELOG.md, which has no section without a version;
those two are the only places a version is written."""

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


def test_readme_and_docs_name_no_release():
    # A version copied into prose goes stale at the next release: docs write zaq-<version> instead.
    changelog = (ROOT / "CHANGELOG.md").read_text(encoding="utf-8")
    releases = re.findall(r"^## \[([^\]]+)\]", changelog, re.MULTILINE)
    for doc in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        text = doc.read_text(encoding="utf-8")
        named = [v for v in releases if re.search(rf"(?<![\w.]){re.escape(v)}(?!\w)", text)]
        assert not named, f"{doc.name} names {named}"
