"""engine_state_test -- the engine keeps no state outside the Engine record.

Every thread that extracts owns an Engine; a variable of the engine's own
(a global, a static, a thread-local) would be shared by all of them or
silently differ between them. The engine's object files may hold code and
read-only tables only: nm lists no writable data or bss symbol (kinds B, D,
b, d, and C and u, which are writable too).
"""
import os
import subprocess
import tempfile
import unittest

WRITABLE = set("BDbdCu")
# What a sanitizer or coverage build adds to every object: the compiler's, not the engine's.
INSTRUMENTATION = ("__odr_asan", "__asan", "___asan", "__tsan", "__ubsan", "__sancov", "__llvm_")


def writable_symbols(objects):
    out = subprocess.run(["nm", "-C", *objects], check=True, stdout=subprocess.PIPE, text=True).stdout
    found, current = [], None
    for line in out.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            current = os.path.basename(line[:-1])
            continue
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] in WRITABLE and not parts[2].startswith(INSTRUMENTATION):
            found.append(f"{current or objects[0]}: {parts[1]} {parts[2]}")
    return found


class EngineStateTest(unittest.TestCase):
    def test_engine_objects_hold_no_writable_state(self):
        objects = [p for p in os.environ["DEZIP_ENGINE_OBJECTS"].split(":") if p]
        self.assertGreater(len(objects), 5, "the engine's object files are named")
        self.assertEqual(writable_symbols(objects), [])

    def test_the_listing_sees_each_kind_of_state(self):
        # The same listing over an object that keeps state the ways a module
        # could: it must name every one of them.
        source = ("int shared = 1; static int hidden; thread_local int mine;\n"
                  "int Count() { static int calls = 0; hidden += calls; return ++calls + hidden + mine + shared; }\n")
        with tempfile.TemporaryDirectory() as d:
            src, obj = os.path.join(d, "state.cc"), os.path.join(d, "state.o")
            with open(src, "w") as f:
                f.write(source)
            subprocess.run([os.environ.get("CXX", "c++"), "-O2", "-c", src, "-o", obj], check=True)
            names = " ".join(writable_symbols([obj]))
        for name in ("shared", "hidden", "mine", "calls"):
            self.assertIn(name, names)


if __name__ == "__main__":
    unittest.main()
