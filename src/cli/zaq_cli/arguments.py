"""The command line: its subcommands, options, help texts, and the version."""

import os

from zaq_cli.failures import PROG

TYPE_CHECKING = False
if TYPE_CHECKING:  # for annotations: argparse itself is imported once a command line is parsed
    import argparse


EPILOG = """\
examples:
  zaq keygen -o secret.key
  zaq encrypt -k secret.key report.pdf -o report.pdf.zaq
  zaq decrypt -k secret.key report.pdf.zaq -o report-copy.pdf
  zaq encrypt -k secret.key --in-place notes.txt
  zaq decrypt -k secret.key --in-place notes.txt
  export ZAQ_KEY=$(zaq keygen --hex)
  tar c photos | zaq encrypt --key-env ZAQ_KEY > photos.tar.zaq
  zaq decrypt --key-env ZAQ_KEY photos.tar.zaq | tar tf -

exit status: 0 done, 1 failed (one line on standard error; none when the reader of standard
output went away), 2 usage, 130 interrupted, 128 + N ended by signal N (SIGTERM, SIGHUP)
"""
EPILOGS = {
    "encrypt": """\
With -o or --in-place the output is all or nothing: it is written to a temporary file in the
target's folder, which takes the target's place only after the last step passed; on a failure
(Ctrl-C, a full disk) the target is left as it was. -o never replaces a file without --force,
also one that appears while the command runs.
""",
    "decrypt": """\
ZAQ has no authentication: a wrong key is caught only by the padding check at the end, which
it passes about 1 time in 256 with a key of 3 to 128 bytes, and with a 2-byte key 1 time in 32
for a message of 13 to 15 bytes past a multiple of 16. A wrong key that passes gives garbage,
with exit status 0.

With -o or --in-place the output is all or nothing: it is written to a temporary file in the
target's folder, which takes the target's place only after the last check passed; on a failure
the command sees (damaged input, a wrong key that the padding check catches, Ctrl-C, a full
disk) the target is left as it was. -o never replaces a file without --force, also one that
appears while the command runs. On standard output a failed check at the end comes after the
rest was written: the exit status is then 1, so use -o where the output must be all or nothing.
""",
}


def version() -> str:
    """The distribution's version, read from the METADATA of the wheel's install beside this
    package (one directory listing, where importing importlib.metadata takes longer than the
    interpreter's whole start), and from importlib.metadata otherwise."""
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        folders = [f for f in os.listdir(here) if f.startswith("zaq-") and f.endswith(".dist-info")]
        if len(folders) == 1:
            with open(os.path.join(here, folders[0], "METADATA"), encoding="utf-8") as metadata:
                for line in metadata:
                    if line.startswith("Version:"):
                        return line.split(":", 1)[1].strip()
                    if not line.strip():
                        break
    except OSError:
        pass
    import importlib.metadata

    try:
        return importlib.metadata.version("zaq")
    except importlib.metadata.PackageNotFoundError:
        return "(version unknown)"


def parser() -> "argparse.ArgumentParser":
    import argparse

    formatter = argparse.RawDescriptionHelpFormatter
    top = argparse.ArgumentParser(
        prog=PROG,
        description="Encrypt and decrypt files and streams with the ZAQ toy cipher (not for secrets).",
        epilog=EPILOG,
        formatter_class=formatter,
    )
    top.add_argument("--version", action="store_true", help="show the version and exit")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    for name, epilog in EPILOGS.items():
        add_cipher_arguments(
            commands.add_parser(
                name,
                help=f"{name} IN to OUT",
                description=f"{name.capitalize()} IN to OUT.",
                epilog=epilog,
                formatter_class=formatter,
            )
        )

    import zaq_bytes

    keys = zaq_bytes.key_size
    keygen = commands.add_parser(
        "keygen",
        help="write a new random key",
        description="Write a new random key: with -o to a new file of mode 0600 (never replaced), "
        "else to standard output; raw bytes for -k, or with --hex as hex text for --key-env and --key-hex.",
    )
    keygen.add_argument("-o", "--output", metavar="PATH", help="key file to create; none: standard output")
    keygen.add_argument(
        "--length", type=int, default=16, metavar="N", help=f"key bytes, {keys[0]} to {keys[-1]} (default 16)"
    )
    keygen.add_argument(
        "--hex",
        action="store_true",
        help="the key as hex text and a newline, as in: export ZAQ_KEY=$(zaq keygen --hex)",
    )
    return top


def add_cipher_arguments(command: "argparse.ArgumentParser") -> None:
    command.add_argument(
        "input", nargs="?", default="-", metavar="IN", help="input file; - or none: standard input"
    )
    target = command.add_mutually_exclusive_group()
    target.add_argument(
        "-o", "--output", metavar="OUT", help="output file (all or nothing); none: standard output"
    )
    target.add_argument(
        "--in-place", action="store_true", help="replace IN with the output, keeping its permission bits"
    )
    command.add_argument("--force", action="store_true", help="replace an existing OUT")
    command.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    keys = command.add_argument_group("key, one of").add_mutually_exclusive_group(required=True)
    keys.add_argument(
        "-k",
        "--key-file",
        metavar="PATH",
        help="file holding the raw key bytes (as keygen writes them); -: standard input",
    )
    keys.add_argument("--key-env", metavar="NAME", help="environment variable holding the key in hex")
    keys.add_argument(
        "--key-hex",
        metavar="HEX",
        help="the key in hex; the command line is visible to other users of the machine",
    )
