#!/usr/bin/python3
"""The layer check against small trees, each with what it must report."""

import importlib.machinery
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("check_layers", os.path.join(HERE, "check-layers"))
spec = importlib.util.spec_from_loader("check_layers", loader)
check_layers = importlib.util.module_from_spec(spec)
loader.exec_module(check_layers)

TWO = "low: a\nhigh: b\n"

CASES = [
    ("an include of a lower layer", TWO,
     {"a/x.h": "", "b/y.cpp": '#include "a/x.h"\n'},
     []),
    ("an include that reaches up", TWO,
     {"a/x.cpp": '// one\n#include "b/y.h"\n', "b/y.h": ""},
     ["a/x.cpp:2: includes b/y.h (high) from low"]),
    ("a test reaches up like any file", TWO,
     {"a/x_test.cpp": '#include "b/y.h"\n', "b/y.h": ""},
     ["a/x_test.cpp:1: includes b/y.h (high) from low"]),
    ("a folder in no layer", TWO,
     {"a/x.h": "", "b/y.cpp": '#include "c/z.h"\n', "c/z.h": ""},
     ["b/y.cpp:1: includes c/z.h, which is in no layer", "c/z.h: in no layer"]),
    ("an include beside the file", TWO,
     {"a/x.h": "", "a/x.cpp": '#include "x.h"\n#include "../b/y.h"\n', "b/y.h": ""},
     ["a/x.cpp:2: includes b/y.h (high) from low"]),
    ("a generated header of a folder in a layer", TWO,
     {"a/x.h": "", "b/y.cpp": '#include "a/gen/records.h"\n'},
     []),
    ("includes that are not the project's", TWO,
     {"a/x.cpp": '#include "gtest/gtest.h"\n#include <b/y.h>\n', "b/y.h": ""},
     []),
    ("folders in a circle", "one: a\n",
     {"a/p/x.h": '#include "a/q/y.h"\n', "a/q/y.h": "", "a/q/y.cpp": '#include "a/p/x.h"\n'},
     ["folders include each other in a circle: a/p -> a/q (a/p/x.h:1); "
      "a/q -> a/p (a/q/y.cpp:1)"]),
    ("a test closes no circle", "one: a\n",
     {"a/p/x.h": "", "a/p/x_test.cpp": '#include "a/q/y.h"\n', "a/q/y.h": '#include "a/p/x.h"\n'},
     []),
    ("a pattern takes some files of a folder", "low: a\nhigh: a/top*\n",
     {"a/x.h": "", "a/top.cpp": '#include "a/x.h"\n', "a/top_test.cpp": '#include "a/top.h"\n',
      "a/top.h": "", "a/y.cpp": '#include "a/top.h"\n'},
     ["a/y.cpp:1: includes a/top.h (high) from low"]),
    ("a folder of its own inside a higher one", "low: a/base\nhigh: a\n",
     {"a/base/x.h": '#include "a/y.h"\n', "a/y.h": ""},
     ["a/base/x.h:1: includes a/y.h (high) from low"]),
    ("an entry that holds nothing", "low: a\nhigh: b c\n",
     {"a/x.h": "", "b/y.h": ""},
     ["LAYERS: c holds no source file"]),
    ("an entry listed twice", "low: a\nhigh: a\n",
     {"a/x.h": ""},
     ["LAYERS:2: a is listed twice"]),
    ("build trees are not read", TWO,
     {"a/x.h": "", "b/y.h": "", "build/release/gen/a/z.cpp": '#include "b/y.h"\n'},
     []),
]


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for name, layers, files, want in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                with open(os.path.join(root, "LAYERS"), "w") as f:
                    f.write(layers)
                for path, text in files.items():
                    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(root, path), "w") as f:
                        f.write(text)
                self.assertEqual(check_layers.check(root), want)

    def test_the_tree(self):
        self.assertEqual(check_layers.check(os.path.dirname(HERE)), [])


if __name__ == "__main__":
    unittest.main()
