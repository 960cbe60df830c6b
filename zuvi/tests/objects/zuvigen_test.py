#!/usr/bin/env python3
"""The generator refuses malformed definitions with a message naming the
file and line, and writes nothing for them."""

import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "codegen", "zuvigen.py")

TAG = '"0123456789abcdef0123456789abcdef01234567"'

CASES = [
    # (definition, expected part of the message)
    ("interface A %s {}" % TAG, ":1: a namespace declaration must come first"),
    ("namespace n;\ninterface A \"0123\" {}", ":2: the version tag must be 40 lowercase"),
    ("namespace n;\ninterface A \"0123456789ABCDEF0123456789abcdef01234567\" {}",
     "the version tag must be 40 lowercase"),
    ("namespace n;\ninterface A %s {\n  void heartbeat();\n}" % TAG,
     ":3: method 'heartbeat' is declared twice or is reserved"),
    ("namespace n;\ninterface A %s {\n  void f();\n  int f();\n}" % TAG,
     ":4: method 'f' is declared twice"),
    ("namespace n;\ninterface A %s {\n  oneway int f();\n}" % TAG,
     ":3: a oneway method returns void"),
    ("namespace n;\ninterface A %s {\n  void f(int a, long a);\n}" % TAG,
     "argument 'a' is declared twice"),
    ("namespace n;\ninterface A %s {\n  void f(Missing m);\n}" % TAG,
     "unknown record or type 'Missing'"),
    ("namespace n;\nrecord R { int x; int x; }", "bad or repeated field name 'x'"),
    ("namespace n;\nrecord R { void x; }", "void is only allowed as a result"),
    ("namespace n;\ninterface A %s {}\nrecord R { object<A> a; }" % TAG,
     "records cannot hold object references"),
    ("namespace n;\nrecord R { vector<R2> v; }", "vector<R2>: use sequence<> for records"),
    ("namespace n;\nrecord R { int x; }\nrecord R { int y; }", ":3: 'R' is declared twice"),
    ("namespace n;\n[bogus] interface A %s {}" % TAG, "unknown or malformed interface attribute"),
    ("namespace n;\ninterface A %s {\n  [bypass] oneway void f();\n}" % TAG,
     "a oneway method cannot be a bypass call"),
    ("namespace n;\nimport \"nowhere.zidl\";", "imported file \"nowhere.zidl\" not found"),
    ("namespace n;\nrecord R { int x }", "expected ';', found '}'"),
    ("namespace n;\nrecord R { int x; } $", "unexpected character '$'"),
]


class RefusedDefinitions(unittest.TestCase):
    def test_each_fault_is_named_with_file_and_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            for text, expected in CASES:
                with self.subTest(definition=text):
                    path = os.path.join(tmp, "bad.zidl")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text)
                    header = os.path.join(tmp, "out", "bad.h")
                    run = subprocess.run(
                        [sys.executable, GENERATOR, "--input", path, "--header", header,
                         "--source", os.path.join(tmp, "out", "bad.cpp")],
                        capture_output=True, text=True)
                    self.assertEqual(run.returncode, 1)
                    self.assertIn("bad.zidl", run.stderr)
                    self.assertIn(expected, run.stderr)
                    self.assertFalse(os.path.exists(header))


if __name__ == "__main__":
    unittest.main()
