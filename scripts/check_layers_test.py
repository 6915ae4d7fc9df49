#!/usr/bin/python3
"""The layer check against small trees, each with what it must report."""

import importlib.machinery
import importlib.util
import os
import re
import shutil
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
     {"a/x.h": "", "b/y.h": "",
      "a/x.cpp": '#include "gtest/gtest.h"\n#include <string>\n#include <openssl/ssl.h>\n'
                 '#include <x.h>\n'},
     []),
    ("an include in angle brackets that reaches up", TWO,
     {"a/x.cpp": '#include <string>\n#include <b/y.h>\n', "b/y.h": ""},
     ["a/x.cpp:2: includes b/y.h (high) from low"]),
    ("a generated header in angle brackets that reaches up", TWO,
     {"a/x.cpp": '#include <b/gen/records.h>\n', "b/gen/y.h": ""},
     ["a/x.cpp:1: includes b/gen/records.h (high) from low"]),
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
    ("links to a lower layer and to what is not the tree's", TWO,
     {"a/x.cpp": "", "a/CMakeLists.txt": "lw_library(alib SOURCES x.cpp DEPS OpenSSL::SSL)\n",
      "b/y.cpp": "",
      "b/CMakeLists.txt": "lw_library(blib SOURCES y.cpp\n  DEPS alib ${EXTRA} $<TARGET_FILE:alib>)\n"},
     []),
    ("a link that reaches up, from each kind of target", TWO,
     {"a/x.cpp": "", "a/x_test.cpp": "", "a/fuzz/f.cpp": "",
      "a/CMakeLists.txt": "lw_library(alib SOURCES x.cpp DEPS blib)\n"
                          "lw_test(alib_test LABEL a SOURCES x_test.cpp\n        DEPS alib blib)\n"
                          "lw_fuzzer(alib_fuzzer SOURCES fuzz/f.cpp\n"
                          "  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus DEPS blib)\n"
                          "add_executable(tool x.cpp)\n"
                          "target_link_libraries(tool PRIVATE blib)\n",
      "b/y.cpp": "", "b/CMakeLists.txt": "lw_library(blib SOURCES y.cpp)\n"},
     ["a/CMakeLists.txt:1: alib (low) links blib (high)",
      "a/CMakeLists.txt:3: alib_test (low) links blib (high)",
      "a/CMakeLists.txt:5: alib_fuzzer (low) links blib (high)",
      "a/CMakeLists.txt:7: tool (low) links blib (high)"]),
    ("a target is of its sources' layer, one without sources of its file's", "low: a\nhigh: a/top*\n",
     {"a/top.cpp": "", "a/x.cpp": "",
      "a/CMakeLists.txt": "lw_library(top SOURCES top.cpp DEPS base)\n"
                          "lw_library(base SOURCES x.cpp)\n"
                          "add_library(kit INTERFACE)\n"
                          "target_link_libraries(kit INTERFACE top)\n"},
     ["a/CMakeLists.txt:4: kit (low) links top (high)"]),
    ("libraries in a circle", "one: a b\n",
     {"a/x.cpp": "", "b/y.cpp": "",
      "a/CMakeLists.txt": "# a comment (with a parenthesis\nlw_library(alib SOURCES x.cpp DEPS blib)\n",
      "b/CMakeLists.txt": 'if(ON)\n  lw_library(blib SOURCES y.cpp\n    DEPS "alib")\nendif()\n'},
     ["libraries link each other in a circle: alib -> blib (a/CMakeLists.txt:2); "
      "blib -> alib (b/CMakeLists.txt:3)"]),
    ("a library that links itself", "one: a\n",
     {"a/x.cpp": "", "a/CMakeLists.txt": "lw_library(alib SOURCES x.cpp DEPS alib)\n"},
     ["libraries link each other in a circle: alib -> alib (a/CMakeLists.txt:1)"]),
    ("a test closes no circle of links", "one: a b\n",
     {"a/x.cpp": "", "a/x_test.cpp": "", "b/y.cpp": "",
      "a/CMakeLists.txt": "lw_library(alib SOURCES x.cpp)\n"
                          "lw_test(alib_test LABEL a SOURCES x_test.cpp DEPS blib)\n",
      "b/CMakeLists.txt": "lw_library(blib SOURCES y.cpp DEPS alib)\n"},
     []),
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

    def test_violations_in_a_copy_of_the_tree(self):
        """Two that compile and link, and once passed unseen."""
        cases = [
            ("an upward include in angle brackets", "libs/mqttcodec/wire.cpp",
             lambda text: "#include <kvo/config.h>\n" + text,
             [r"libs/mqttcodec/wire\.cpp:1: includes kvo/config\.h \(cloud core\) from base"]),
            ("a library of the base linking a session", "libs/ini/CMakeLists.txt",
             lambda text: re.sub(r"(lw_library\(ini\b[^)]*DEPS)", r"\1 kvo_session", text),
             [r"libs/ini/CMakeLists\.txt:1: ini \(base\) links kvo_session \(sessions\)",
              r"libraries link each other in a circle: ini -> kvo_session "
              r"\(libs/ini/CMakeLists\.txt:1\); kvo_session -> ini \(kvo/session/CMakeLists\.txt:\d+\)"]),
        ]
        tree = os.path.dirname(HERE)

        def skip(folder, names):
            return [n for n in names if folder == tree and (n.startswith(".") or n.startswith("build"))]

        for name, path, edit, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = os.path.join(tmp, "tree")
                shutil.copytree(tree, root, symlinks=True, ignore=skip)
                with open(os.path.join(root, path)) as f:
                    before = f.read()
                after = edit(before)
                self.assertNotEqual(after, before)
                with open(os.path.join(root, path), "w") as f:
                    f.write(after)
                errors = check_layers.check(root)
                self.assertEqual(len(errors), len(want), errors)
                for got, pattern in zip(errors, want):
                    self.assertRegex(got, "^" + pattern + "$")


if __name__ == "__main__":
    unittest.main()
