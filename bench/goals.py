"""The goals of every benchmark part, in one table: each a name, a value and a unit, and whether a
figure meets it by staying at most, at least or below that value. This table is the one place a
goal's name, value, unit and bound are written.

A part adds its goals to GOALS, under a comment that names the part, and nowhere else: its
measuring code takes each once, `COPY_GOAL = GOALS["bytes_copy"]`, and puts the Goal into the rows
it returns; bench/report.py and the verdicts read the value, unit and bound from the row's Goal
(`goal.cell` in a table's goal column, `goal.judged(figure, digits)` in a printed line or a
`SHORT: ...` line, `str(goal)` in the prose of bench/report_template.md), never from a copy."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Goal:
    value: float
    unit: str  # what the figure is: a ratio to what it is measured beside, or a size
    bound: str = "at most"  # or "at least", or "below"

    def met(self, figure: float) -> bool:
        """Whether figure, unrounded, meets the goal."""
        if self.bound == "at least":
            return figure >= self.value
        if self.bound == "below":
            return figure < self.value
        return figure <= self.value

    def show(self, figure: float, digits: int) -> str:
        """figure with digits decimals, or more where fewer would round a missed goal to a met one
        (1.5996 beside at least 1.6 shows as 1.5996, not 1.60) or the other way round."""
        for places in range(digits, digits + 8):
            text = f"{figure:.{places}f}"
            if self.met(float(text)) == self.met(figure):
                return text
        return repr(figure)

    def judged(self, figure: float, digits: int) -> str:
        """figure beside the goal, as printed lines and verdicts write it: `1.302 times a copy
        (goal <= 1.25)`, or `40.1 MiB (goal <= 32 MiB)` for a size."""
        size = "" if self.unit.startswith("times") else f" {self.unit}"
        return f"{self.show(figure, digits)} {self.unit} (goal {self.ascii_sign} {self.value}{size})"

    def __str__(self) -> str:
        """The goal as prose writes it: `at most 1.25 times a copy`."""
        return f"{self.bound} {self.value} {self.unit}"

    @property
    def cell(self) -> str:
        """The goal as a table's goal column writes it: `≤ 1.25`."""
        return f"{self.sign} {self.value}"

    @property
    def sign(self) -> str:
        """The bound as the report's tables write it: ≤, ≥ or <."""
        return {"at most": "≤", "at least": "≥", "below": "<"}[self.bound]

    @property
    def ascii_sign(self) -> str:
        """The bound as the printed lines write it: <=, >= or <."""
        return {"at most": "<=", "at least": ">=", "below": "<"}[self.bound]


GOALS = {
    # list_calls.py: zaq on lists of int beside its conversion floor (bench/floor_module.cpp)
    "list_16": Goal(1.15, "times the floor"),  # at 16 B, where the call's fixed cost weighs most
    "list": Goal(1.05, "times the floor"),  # at every larger size
    # bytes_calls.py: zaq_bytes one-shot calls
    "bytes_aes": Goal(1, "times the fastest AES", "below"),  # beside AES-128-ECB, at every size
    # beside bytearray(data), from 64 KiB up: the mean over the input's four placements
    "bytes_copy": Goal(1.25, "times a copy"),
    # streams.py
    "update_into": Goal(1.15, "times a copy"),  # update_into of 1 MiB beside a copy into the buffer
    "stream_rss": Goal(32, "MiB"),  # peak RSS above the start, 1 GiB through update
    # threads.py: two threads beside one, each with its own Encryptor: update_into of 1 MiB
    "two_threads_update_into": Goal(1.6, "times one thread", "at least"),
    # threads.py run alone: two threads beside one with private arguments, without the GIL
    "two_threads_free": Goal(1.8, "times one thread", "at least"),
    # threads.py: a Cipher call's own threads, threads=2 beside threads=1 on one Cipher.encrypt
    "threads_64m": Goal(1.7, "times one thread", "at least"),  # at 64 MiB
    # at 16 KiB, which one thread takes whatever is asked: no slower, within the noise of medians
    "threads_16k": Goal(0.97, "times one thread", "at least"),
    # cipher_calls.py: encrypt_many of 100,000 records of 1-199 B beside a call a record
    "many": Goal(0.5, "times a call a record"),
    # cipher_calls.py: 100-byte records under one key, and the _into calls
    "records": Goal(0.5, "times the one-shot call with a 128-byte key"),
    "records_spread": Goal(1.05, "times the fastest key"),  # each call across key lengths
    "into_64k": Goal(1.10, "times a copy"),  # encrypt_into and decrypt_into at 64 KiB
    "into_1m": Goal(1.05, "times update_into"),  # the same at 1 MiB
    # columns.py: Cipher on a pyarrow binary column of 1,000,000 records of 1 to 199 bytes, result
    # to pa.array
    "array_per_record": Goal(20, "times faster than one call a record", "at least"),
    "array_copy": Goal(2, "times a copy of the column's buffers"),
    "array_two_threads": Goal(1.7, "times one thread", "at least"),  # encrypt_array, threads=2
    # core.py: the C++ core
    "core_decrypt": Goal(1.2, "times encrypt_message"),  # decrypt_message at 1 and 64 MiB
    # command.py: the zaq command
    "command_file": Goal(1.15, "times cat"),  # a 1 GiB file to a file, and through pipes
    "command_start": Goal(1.5, "times python -c pass"),  # zaq --version
    "command_rss": Goal(64, "MiB"),  # peak RSS of zaq encrypt and zaq decrypt on a 2 GiB file
}
