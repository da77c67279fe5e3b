"""The zaq command's target: replaced only with --force, never the input or the key, in place
with its mode, group and links kept, all or nothing; a target that appears meanwhile is kept."""

import os
import subprocess
import sys
import time

import pytest
import zaq_bytes
from cli_support import (
    KEY,
    LARGE,
    ZAQ,
    data,
    message,
    posix_only,
    unchanged,
    zaq,
    zaq_after,
)

pytestmark = pytest.mark.thread_unsafe(reason="runs the command in child processes on shared files")


@posix_only("a second run held mid-way by its input pipe")
def test_target_that_appears_meanwhile_is_not_replaced(files, key):
    """OUT is checked at the start, and again by the step that puts the output in place: here a
    second run writes OUT while the first one waits for its input."""
    plain, _, target = files
    new = target.with_name("new")
    first = subprocess.Popen(
        [*ZAQ, "encrypt", "-k", str(key), "-o", str(new)], stdin=subprocess.PIPE, stderr=subprocess.PIPE
    )
    first.stdin.write(b"the first run's input")
    first.stdin.flush()
    deadline = time.monotonic() + 60
    while not [p for p in new.parent.iterdir() if p.name.startswith(".new.")]:
        assert time.monotonic() < deadline, "no temporary file was made"
        time.sleep(0.01)
    assert zaq("encrypt", "-k", key, plain, "-o", new).returncode == 0
    _, stderr = first.communicate(timeout=60)
    assert (first.returncode, stderr) == (1, f"zaq: {new}: exists (use --force to replace it)\n".encode())
    assert new.read_bytes() == zaq_bytes.encrypt(data(LARGE), KEY)
    new.unlink()
    assert unchanged(plain.parent, target)


def test_existing_target_is_replaced_only_with_force(files, key):
    plain, _, target = files
    run = zaq("encrypt", "-k", key, plain, "-o", target)
    assert run.returncode == 1
    assert message(run) == f"zaq: {target}: exists (use --force to replace it)"
    assert unchanged(plain.parent, target)
    target.chmod(0o640)
    assert zaq("encrypt", "-k", key, plain, "-o", target, "--force").returncode == 0
    assert target.read_bytes() == zaq_bytes.encrypt(data(LARGE), KEY)
    if os.name == "posix":
        assert target.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize(
    "link",
    [
        "itself",
        "hard link",
        pytest.param("symbolic link", marks=posix_only("symbolic links, a privilege on Windows")),
    ],
)
def test_input_as_output_is_refused_unless_in_place(files, key, link):
    plain, _, _ = files
    same = plain
    if link == "hard link":
        same = plain.with_name("hard")
        os.link(plain, same)
    elif link == "symbolic link":
        same = plain.with_name("soft")
        same.symlink_to(plain.name)
    for force in ([], ["--force"]):
        run = zaq("encrypt", "-k", key, plain, "-o", same, *force)
        assert run.returncode == 1
        assert message(run) == f"zaq: {same}: is the input file (use --in-place to replace it)"
    assert plain.read_bytes() == data(LARGE)


def test_in_place_replaces_the_file_and_keeps_its_mode(files, key):
    plain, _, _ = files
    plain.chmod(0o640)
    mode = plain.stat().st_mode
    assert zaq("encrypt", "-k", key, "--in-place", plain).returncode == 0
    assert plain.read_bytes() == zaq_bytes.encrypt(data(LARGE), KEY)
    assert zaq("decrypt", "-k", key, "--in-place", plain).returncode == 0
    assert plain.read_bytes() == data(LARGE)
    assert plain.stat().st_mode == mode
    assert sorted(p.name for p in plain.parent.iterdir()) == ["cipher", "key", "plain", "target"]


def drop_chown() -> None:
    """Takes CAP_CHOWN from the child's bounding set: root then may give a file no group it is
    not in, as any user may not."""
    import ctypes

    if ctypes.CDLL(None, use_errno=True).prctl(24, 0, 0, 0, 0):  # PR_CAPBSET_DROP, CAP_CHOWN
        raise OSError(ctypes.get_errno(), "PR_CAPBSET_DROP")


@pytest.mark.skipif(
    not sys.platform.startswith("linux") or os.geteuid() != 0, reason="Linux as root: a group not its own"
)
@pytest.mark.parametrize("how", [["--in-place", "{plain}"], ["{cipher}", "-o", "{plain}", "--force"]])
def test_group_that_cannot_be_kept_opens_the_file_to_no_one(files, key, how):
    plain, cipher, _ = files
    stranger = 54321  # a group that root is not in
    os.chown(plain, 0, stranger)
    plain.chmod(0o640)
    command = "decrypt" if "--force" in how else "encrypt"
    args = [a.format(plain=plain, cipher=cipher) for a in how]
    try:
        run = subprocess.run(
            [*ZAQ, command, "-k", str(key), *args], capture_output=True, preexec_fn=drop_chown
        )
    except subprocess.SubprocessError:
        pytest.skip("no CAP_SETPCAP, which dropping CAP_CHOWN takes")
    assert run.returncode == 0, run.stderr
    assert message(run) == (
        f"zaq: warning: {plain}: the file's group (id {stranger}) could not be kept: "
        "group and others lose access (mode 0600)"
    )
    assert (plain.stat().st_mode & 0o777, plain.stat().st_gid) == (0o600, 0)


@pytest.mark.parametrize("how", ["-o", "--in-place"])
def test_long_name_of_two_byte_characters_is_written(files, key, how):
    """240 bytes, a legal name: the temporary name beside it is cut to the longest by bytes."""
    plain, _, _ = files
    long = plain.with_name("é" * 120)
    if how == "-o":
        run = zaq("encrypt", "-k", key, plain, "-o", long)
    else:
        long.write_bytes(plain.read_bytes())
        run = zaq("encrypt", "-k", key, "--in-place", long)
    assert (run.returncode, run.stderr) == (0, b"")
    assert long.read_bytes() == zaq_bytes.encrypt(data(LARGE), KEY)
    assert [p.name for p in plain.parent.iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize(
    "kind",
    [
        pytest.param("fifo", marks=posix_only("FIFOs")),
        "folder",
        pytest.param("device", marks=posix_only("/dev/null")),
    ],
)
def test_in_place_refuses_what_is_not_a_regular_file_before_opening_it(tmp_path, key, kind):
    path = {"fifo": tmp_path / "fifo", "folder": tmp_path, "device": "/dev/null"}[kind]
    if kind == "fifo":
        os.mkfifo(path)  # no writer: opening it to read would wait for ever
    run = zaq("encrypt", "-k", key, "--in-place", path, timeout=60)
    assert run.returncode == 1
    assert message(run) == f"zaq: {path}: --in-place needs a regular file"


@posix_only("symbolic links, a privilege on Windows")
def test_in_place_through_a_link_keeps_the_link(files, key):
    plain, _, _ = files
    link = plain.with_name("link")
    link.symlink_to(plain.name)
    assert zaq("encrypt", "-k", key, "--in-place", link).returncode == 0
    assert link.is_symlink()
    assert plain.read_bytes() == zaq_bytes.encrypt(data(LARGE), KEY)


@pytest.mark.parametrize(
    ("output", "line"),
    [("new/", "Not a directory"), ("target/", "Not a directory"), ("./", "Is a directory")],
    ids=["missing", "file", "folder"],
)
def test_output_name_that_ends_in_a_slash_is_a_folder_or_refused(files, key, output, line):
    """-o name/ never writes a file name: as cp and the shell do, a trailing slash names a folder."""
    plain, _, target = files
    run = zaq("encrypt", "-k", key, plain, "-o", output, cwd=plain.parent)
    assert run.returncode == 1
    assert message(run) == f"zaq: {output}: {line}"
    assert unchanged(plain.parent, target)


@posix_only("FIFOs")
def test_fifo_whose_reader_goes_away_ends_with_a_line(tmp_path, key):
    """Only standard output's reader may go away unsaid, as at the end of a pipeline."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    plain = tmp_path / "plain"
    plain.write_bytes(data(8 * LARGE))  # more than the FIFO holds: still writing at the close
    child = subprocess.Popen(
        [*ZAQ, "encrypt", "-k", str(key), str(plain), "-o", str(fifo)], stderr=subprocess.PIPE
    )
    with open(fifo, "rb") as reader:
        assert reader.read(10) == zaq_bytes.encrypt(data(8 * LARGE), KEY)[:10]
    _, stderr = child.communicate(timeout=60)
    assert (child.returncode, stderr) == (1, f"zaq: {fifo}: Broken pipe\n".encode())


# A file system that makes neither hard links nor renames that do not replace, as some network and
# FAT file systems are: os.link is refused, and renameat2 of the C library is missing or refuses
# RENAME_NOREPLACE.
NO_LINKS = """
import ctypes, errno, os

def refused(*args, **kwargs):
    raise PermissionError(errno.EPERM, os.strerror(errno.EPERM))

class Library:
    def __init__(self, *args, **kwargs):
        pass

class NoReplace(Library):
    def renameat2(self, *args):
        ctypes.set_errno(errno.EINVAL)
        return -1

os.link = refused
ctypes.CDLL = {library}
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux: hard links, then renameat2")
@pytest.mark.parametrize("library", ["NoReplace", "Library"], ids=["rename-refused", "no-renameat2"])
def test_new_output_without_links_or_no_replace_rename_is_written(files, key, library):
    plain, _, target = files
    new = target.with_name("new")
    command = [*zaq_after(NO_LINKS.format(library=library)), "encrypt", "-k", str(key), str(plain)]
    run = subprocess.run([*command, "-o", str(new)], capture_output=True, timeout=60)
    assert (run.returncode, run.stderr) == (0, b"")
    assert new.read_bytes() == zaq_bytes.encrypt(data(LARGE), KEY)
    new.unlink()
    assert unchanged(plain.parent, target)
