"""The bench's report against its template (bench/report_template.md): the report code writes every
section of the template, fills exactly the fields each names, and every table's rows have the
cells of its header. The results are made up, in the shapes the bench's parts return."""

import re
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"


@pytest.fixture(scope="module")
def bench():
    """The bench's modules, imported from bench/ as bench/run.py imports them."""
    sys.path.insert(0, str(BENCH))
    try:
        import bytes_calls
        import cipher_calls
        import command
        import goals
        import list_calls
        import report
        import sampler
        import streams
        import threads
    finally:
        sys.path.remove(str(BENCH))
    parts = (bytes_calls, cipher_calls, command, goals, list_calls, report, sampler, streams, threads)
    return {module.__name__: module for module in parts}


def placed(bench, *names: str) -> dict:
    """What sampler.placed returns for calls of these names: a made-up median at each placement."""
    placements = bench["sampler"].PLACEMENTS
    at = {p: {name: (1 + i / 10) * (1 + p / 100) * 1e-6 for i, name in enumerate(names)} for p in placements}
    return {"at": at, "times": dict.fromkeys(names, 1e-6), "held": (83, 84)}


def module_results(bench) -> dict:
    """What every part of the modules' bench returns, with made-up figures."""
    bytes_calls, cipher_calls, list_calls = bench["bytes_calls"], bench["cipher_calls"], bench["list_calls"]
    ratios = bench["sampler"].ratios
    rows = []
    for size in bytes_calls.SIZES:
        for op in ("encrypt", "decrypt"):
            calls = [f"zaq_bytes/{n}" for n in bytes_calls.KEYS]
            row = {"op": op, "size": size, "path": "AVX2", "times": dict.fromkeys(calls, 2e-6)}
            row["times"] |= dict.fromkeys(bytes_calls.AES_LIBRARIES, 5e-6)
            row["vs_aes"] = dict.fromkeys(bytes_calls.KEYS, 0.4)
            if size >= bytes_calls.COPY_FROM:
                found = placed(bench, *calls, "copy")
                beside = {n: ratios(found["at"], f"zaq_bytes/{n}", "copy") for n in bytes_calls.KEYS}
                row |= found | {"copy_times": found["times"], "times": found["times"] | row["times"]}
                row["vs_copy_at"] = {n: r["ratio_at"] for n, r in beside.items()}
                row["vs_copy"] = {n: r["ratio"] for n, r in beside.items()}
            rows.append(row)
    times = {"Cipher.encrypt": 1e-7, "Cipher.decrypt": 1e-7, "encrypt": 2e-7, "decrypt": 2e-7}
    into = [
        {"op": op, "size": size, "times": found["times"], "base": base, "goal": goal}
        | ratios(found["at"], op, base)
        for size, goal in cipher_calls.INTO_GOALS.items()
        for base in ["copy" if size < bench["sampler"].MIB else "update_into"]
        for op in ("encrypt_into", "decrypt_into")
        for found in [placed(bench, op, base)]
    ]
    update_into = placed(bench, "update_into", "copy")
    threads = bench["threads"]
    return {
        "bytes": rows,
        "update_into": [
            {"kind": kind, "times": update_into["times"]} | ratios(update_into["at"], "update_into", "copy")
            for kind in ("Encryptor", "Decryptor")
        ],
        "threads": [
            {"call": "update_into", "size": 1 << 20, "speedup": 1.9, "goal": threads.UPDATE_INTO_GOAL},
            {"call": "encrypt", "size": 1 << 20, "speedup": 1.2, "goal": None},
        ],
        "stream": {"total": 1 << 30, "above_start": 5 << 20, "seconds": 1.5},
        "cipher": {"records": [{"key": n, "times": times} for n in [2, *cipher_calls.KEYS]], "into": into},
        "list": [
            {"op": op, "size": size, "key": key, "real": 2e-6, "floor": 2e-6, "ratio": 1.0, "path": "SSSE3"}
            | {"goal": list_calls.GOAL_16 if size == 16 else list_calls.GOAL}
            for size in list_calls.SIZES
            for key in list_calls.KEYS
            for op in ("encrypt", "decrypt")
        ],
        "model": {"model": 1e-3, "native": 1e-5},
    }


CORE_ROWS = [
    {"name": name, "ns": 1000.0, "gbps": 1.0}
    for name in (
        "encrypt_message/16/1048576",
        "decrypt_message/16/1048576",
        "encrypt_then_decrypt/16/1048576",
        "apply_map/isa:2/bytes:65536/in:0/out:16",
        "copy/bytes:65536/in:0/out:16",
    )
]


def command_results(bench) -> dict:
    command = bench["command"]
    runs = {
        "cat IN > OUT": [(1.0, 1.0)],
        "zaq encrypt IN -o OUT": [(1.1, 1.2)],
        "zaq decrypt IN -o OUT": [(1.2, 1.2)],
    }
    pipes = {"cat | cat | cat | cmp": [(2.0, 3.0)], "cat | zaq encrypt | zaq decrypt | cmp": [(2.1, 3.3)]}
    start = {
        "python -c pass": [(0.01, 0.01)],
        "zaq --version": [(0.012, 0.012)],
        "python -m zaq_cli --version": [(0.03, 0.03)],
    }
    return {
        "rounds": 3,
        "start_rounds": 30,
        "where": "tmpfs (/dev/shm)",
        "load": (0.5, 0.7),
        "files": {"rows": command.ratios(runs, "cat IN > OUT", command.FILE_GOAL)},
        "pipes": {"rows": command.ratios(pipes, "cat | cat | cat | cmp", command.FILE_GOAL)},
        "start": {"rows": command.ratios(start, "python -c pass", command.START_GOAL, judged=2)},
        "memory": {
            "size": 2 << 30,
            "peaks": {"encrypt": 40 << 20, "decrypt": 41 << 20},
            "goal": command.RSS_GOAL,
        },
    }


@pytest.mark.thread_unsafe(reason="monkeypatch records the sections of the shared report module")
def test_report_writes_every_section_of_the_template(bench, monkeypatch):
    report = bench["report"]
    written = []

    def recorded(name, **fields):
        written.append(name)
        return section(name, **fields)

    section = report.section
    monkeypatch.setattr(report, "section", recorded)
    results = module_results(bench)
    verdict = ["all goals met"]
    lines = [
        *report.report_lines(results, CORE_ROWS, (0.5, 0.7), verdict),
        *report.command_report(command_results(bench), verdict),
        *report.readme_block(results, (0.5, 0.7)),
    ]
    assert sorted(set(written)) == sorted(report.sections())
    # Every table: each row has as many cells as its header (a cell's own | is escaped).
    tables = re.findall(r"(?:^\|.*\|\n)+", "\n".join(lines) + "\n", re.MULTILINE)
    assert len(tables) >= 10
    for table in tables:
        cells = {len(re.split(r"(?<!\\)\|", row)) for row in table.splitlines()}
        assert len(cells) == 1, table


@pytest.mark.parametrize(
    ("name", "fields"),
    [
        ("plot", {"goal": 1}),  # a value the template has no place for
        ("readme", {"machine": "x86_64", "load_start": 0.5}),  # a field it names left out
        ("readme", {"machine": "x86_64", "load_start": 0.5, "load_end": 0.7, "commit": "abc"}),
    ],
)
def test_a_section_takes_exactly_the_fields_it_names(bench, name, fields):
    with pytest.raises(ValueError, match=f"section {name} names"):
        bench["report"].section(name, **fields)


def test_every_goal_is_named_in_goals_alone(bench):
    # A goal's value or bound written into the template's prose would drift from bench/goals.py.
    template = (BENCH / "report_template.md").read_text(encoding="utf-8")
    for goal in bench["goals"].GOALS.values():
        assert str(goal) not in template
    assert not re.search(r"goal:? (?:<=|>=|≤|≥|<|at most|at least|below) \d", template, re.IGNORECASE)
