"""The command's top: parses the command line, runs keygen or a cipher, and turns every expected
failure into its line on standard error and its exit status."""

import sys

from zaq_cli.failures import PROG, STDIN, Failure, say

TYPE_CHECKING = False
if TYPE_CHECKING:  # for annotations: argparse itself is imported once a command line is parsed
    import argparse


def cipher(args: "argparse.Namespace") -> None:
    import zaq_bytes

    from zaq_cli.descriptors import widen_pipe
    from zaq_cli.keys import load_key
    from zaq_cli.pipeline import progress, pump
    from zaq_cli.signals import end_on_signals, hold_signals
    from zaq_cli.source import open_source
    from zaq_cli.target import plan_target

    end_on_signals()
    encrypting = args.command == "encrypt"
    key = load_key(args)
    try:
        context = (zaq_bytes.Encryptor if encrypting else zaq_bytes.Decryptor)(key.key)
    except ValueError as error:
        keys, n = zaq_bytes.key_size, len(key.key)
        size = f"more than {keys[-1]} bytes" if n > keys[-1] else f"{n} byte{'s' * (n != 1)}"
        raise Failure(f"{key.name}: {error} ({size}; a key has {keys[0]} to {keys[-1]})") from None
    source, source_stat = open_source(args, key, encrypting)
    source_name = STDIN if args.input == "-" else args.input
    bar = None
    try:
        target = plan_target(args, source_stat, key, encrypting)
        try:
            # Everything from here to the end goes through the clean-up: a signal at any moment
            # leaves no temporary file, and one after the output is in place changes nothing.
            target.create()
            for file in (source, target.file):
                widen_pipe(file.fileno())
            bar = progress(args, source_stat)
            pump(context, source, source_name, target, bar)
            source.close()  # Windows replaces no file that is open, the input in place included
            target.commit()
        except BaseException:
            hold_signals()  # a second signal does not cut the clean-up short
            if not target.in_place():
                target.discard()
                raise
            target.finish()  # a signal came after the output took its place: that is success
    finally:
        if bar is not None:
            bar.close()
        source.close()


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    try:
        # Answered before argparse is imported, which takes as long as the interpreter's start;
        # the modules of a subcommand are imported when it runs.
        if argv == ["--version"]:
            from zaq_cli.arguments import version

            print(f"{PROG} {version()}")
            return 0
        from zaq_cli.arguments import parser, version
        from zaq_cli.descriptors import open_standard_descriptors

        open_standard_descriptors()
        args = parser().parse_args(argv)
        if args.version:
            print(f"{PROG} {version()}")
        elif args.command == "keygen":
            from zaq_cli.keys import keygen

            keygen(args)
        else:
            cipher(args)
    except Failure as error:
        if str(error):
            say(f"{PROG}: {error}")
        return error.status
    except KeyboardInterrupt:
        say(f"{PROG}: interrupted")
        return 130
    except MemoryError:
        say(f"{PROG}: out of memory")
        return 1
    return 0
