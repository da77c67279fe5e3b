"""atheris on the zaq module: arbitrary, often hostile Python objects as the arguments of encrypt
and decrypt. Only TypeError, ValueError, RuntimeError or the argument's own exception may come
out, a result is a list of ints 0..255, and the interpreter lives on.

    python fuzz/fuzz_module.py -max_total_time=60
"""

import gc
import sys

import atheris
import zaq


class Boom(Exception):
    """The arguments' own exception, raised from their special methods."""


# Lengths a lying __len__ may give: too short, too long, negative, and beyond memory or beyond
# an index. The last three make CPython or the allocator object, with these errors.
LIES = [0, 1, 3, 100, -1, 2**62, sys.maxsize, 2**64]
LIE_ERRORS = {-1: ValueError, 2**62: MemoryError, sys.maxsize: MemoryError, 2**64: OverflowError}


class Maker:
    """Builds one argument from the fuzzer's bytes and notes which errors it may cause."""

    def __init__(self, fdp: atheris.FuzzedDataProvider):
        self.fdp = fdp
        self.allowed: set[type[BaseException]] = {TypeError, ValueError, RuntimeError, Boom}

    def choice(self, n: int) -> int:
        return self.fdp.ConsumeIntInRange(0, n - 1)

    def element(self, depth: int) -> object:
        fdp = self.fdp
        kind = self.choice(12)
        if kind < 4:
            return fdp.ConsumeIntInRange(0, 255)
        if kind == 4:
            return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 16))  # negative, wide, huge
        if kind == 5:
            return fdp.ConsumeBool()
        if kind == 6:
            return fdp.ConsumeFloat()
        if kind == 7:
            return self.number()
        if kind == 8:
            return None
        if kind == 9:
            return fdp.ConsumeUnicodeNoSurrogates(4)
        return self.argument(depth + 1)  # nested containers are refused as elements

    def number(self) -> object:
        """An object with __index__ or __int__ that may raise, lie about its type or be out of range."""
        value = self.fdp.ConsumeIntInRange(-300, 300)
        how = self.choice(4)

        def convert(_self):
            if how == 0:
                raise Boom("integer conversion")
            if how == 1:
                return "not an int"
            return value

        special = "__index__" if self.fdp.ConsumeBool() else "__int__"
        namespace = {special: convert, "__float__": lambda _self: 1.5}
        if self.fdp.ConsumeBool():
            namespace["__repr__"] = Maker.raising
        return type("Number", (), namespace)()

    @staticmethod
    def raising(*_args):
        raise Boom("special method")

    def elements(self, depth: int) -> list[object]:
        return [self.element(depth) for _ in range(self.choice(40 if depth == 0 else 4))]

    def argument(self, depth: int = 0) -> object:
        if depth > 2:
            return self.fdp.ConsumeIntInRange(0, 255)
        items = self.elements(depth)
        kind = self.choice(12)
        if kind == 0:
            return items
        if kind == 1:
            return tuple(items)
        if kind == 2:
            return bytearray(self.fdp.ConsumeBytes(self.choice(64)))
        if kind == 3:
            return self.fdp.ConsumeBytes(self.choice(8))
        if kind == 4:
            return self.generator(items)
        if kind == 5:
            return self.hostile_list(items)
        if kind == 6:
            return set(hashable(items))
        if kind == 7:
            return dict.fromkeys(hashable(items)).keys()
        if kind == 8:
            return map(same, items)
        if kind == 9:
            return range(self.fdp.ConsumeIntInRange(-5, 300))
        if kind == 10:
            return iter(items)
        return self.fdp.ConsumeInt(9)

    def generator(self, items: list[object]):
        stop = self.choice(len(items) + 2)  # past the end: never fails

        def values():
            for i, item in enumerate(items):
                if i == stop:
                    raise Boom("generator")
                yield item

        return values()

    def hostile_list(self, items: list[object]) -> object:
        """A list subclass whose __len__, __iter__, __getitem__ or __repr__ raise or lie."""
        namespace: dict[str, object] = {}
        for special in ("__len__", "__iter__", "__getitem__", "__repr__"):
            if not self.fdp.ConsumeBool():
                continue
            if special == "__len__" and self.fdp.ConsumeBool():
                lie = LIES[self.choice(len(LIES))]
                namespace[special] = lambda _self, lie=lie: lie
                if lie in LIE_ERRORS:
                    self.allowed.add(LIE_ERRORS[lie])
            else:
                namespace[special] = Maker.raising
        return type("Hostile", (list,), namespace)(items)


def same(item: object) -> object:
    return item


def hashable(items: list[object]) -> list[object]:
    kept = []
    for item in items:
        try:
            hash(item)
        except TypeError:
            continue
        kept.append(item)
    return kept


calls = 0


def test_one_input(data: bytes) -> None:
    global calls
    fdp = atheris.FuzzedDataProvider(data)
    maker = Maker(fdp)
    func = zaq.encrypt if fdp.ConsumeBool() else zaq.decrypt
    first, key = maker.argument(), maker.argument()
    try:
        result = func(first, key=key) if fdp.ConsumeBool() else func(first, key)
    except Exception as e:
        if type(e) not in maker.allowed:
            raise AssertionError(f"{func.__name__} raised {type(e).__name__}: {e}") from e
    else:
        if type(result) is not list or not all(type(b) is int and 0 <= b <= 255 for b in result):
            raise AssertionError(f"{func.__name__} returned {result!r}")
        if func is zaq.encrypt and (not result or len(result) % 16):
            raise AssertionError(f"ciphertext of {len(result)} bytes")
    calls += 1
    if calls % 1000 == 0:
        gc.collect()  # a reference count gone wrong shows up here, if not before


if __name__ == "__main__":
    atheris.instrument_all()  # coverage of the Python side: which kinds of argument were built
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
