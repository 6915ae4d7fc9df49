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
# A core in the top layer that must never reach the layer below it.
CORE = "low: a\nnet: n\nhigh: b\ncore b/core: never net, CURL::libcurl, EXPAT::EXPAT, <curl/*>\n"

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
    ("a core reaches a forbidden layer through includes, by the shortest chain", CORE,
     {"b/core/x.cpp": '#include "b/core/x.h"\n#include "b/p.h"\n#include "b/r.h"\n',
      "b/core/x.h": "", "b/p.h": '#include "b/q.h"\n', "b/q.h": '#include "b/s.h"\n',
      "b/r.h": '#include "b/s.h"\n', "b/s.h": '// net\n#include "n/z.h"\n',
      "n/z.h": '#include "n/w.h"\n', "n/w.h": "", "a/x.h": ""},
     ["b/core/x.cpp:3: core b/core reaches n/z.h (net) through includes: "
      "b/core/x.cpp:3 -> b/r.h:1 -> b/s.h:2 -> n/z.h"]),
    ("a test of a core and a generated header count too", CORE,
     {"b/core/x_test.cpp": '#include "b/y.h"\n', "b/y.h": '#include <n/gen/records.h>\n',
      "n/gen/z.h": "", "a/x.h": ""},
     ["b/core/x_test.cpp:1: core b/core reaches n/gen/records.h (net) through includes: "
      "b/core/x_test.cpp:1 -> b/y.h:1 -> n/gen/records.h"]),
    ("a core reaches a forbidden header through includes", CORE,
     {"b/core/x.cpp": '#include <string>\n#include "b/y.h"\n',
      "b/y.h": '#include "b/z.h"\n', "b/z.h": '#include <curl/curl.h>\n#include "curl/easy.h"\n',
      "a/x.h": "", "n/z.h": ""},
     ["b/core/x.cpp:2: core b/core reaches <curl/curl.h> through includes: "
      "b/core/x.cpp:2 -> b/y.h:1 -> b/z.h:1 -> <curl/curl.h>"]),
    ("a core reaches a forbidden layer through links", CORE,
     {"b/core/x.cpp": "", "b/y.cpp": "", "n/z.cpp": "",
      "b/core/CMakeLists.txt": "lw_library(corelib SOURCES x.cpp\n  DEPS alib mid)\n",
      "b/CMakeLists.txt": "lw_library(mid SOURCES y.cpp DEPS alib)\n"
                          "target_link_libraries(mid PUBLIC netlib)\n",
      "a/x.cpp": "", "a/CMakeLists.txt": "lw_library(alib SOURCES x.cpp)\n",
      "n/CMakeLists.txt": "lw_library(netlib SOURCES z.cpp DEPS alib)\n"},
     ["b/core/CMakeLists.txt:2: core b/core reaches netlib (net) through links: "
      "corelib -> mid -> netlib"]),
    ("a core links forbidden libraries, directly and through another target", CORE,
     {"b/core/x.cpp": "", "b/core/x_test.cpp": "", "b/core/fuzz/f.cpp": "", "b/y.cpp": "",
      "b/core/CMakeLists.txt": "lw_library(corelib SOURCES x.cpp DEPS OpenSSL::SSL)\n"
                               "lw_test(corelib_test SOURCES x_test.cpp DEPS corelib CURL::libcurl)\n"
                               "lw_fuzzer(corelib_fuzzer SOURCES fuzz/f.cpp DEPS corelib mid)\n",
      "b/CMakeLists.txt": "find_package(EXPAT REQUIRED)\n"
                          "lw_library(mid SOURCES y.cpp DEPS ${EXPAT_LIBRARIES})\n",
      "a/x.h": "", "n/z.h": ""},
     ["b/core/CMakeLists.txt:2: core b/core reaches CURL::libcurl through links: "
      "corelib_test -> CURL::libcurl",
      "b/core/CMakeLists.txt:3: core b/core reaches ${EXPAT_LIBRARIES} through links: "
      "corelib_fuzzer -> mid -> ${EXPAT_LIBRARIES}"]),
    ("a core that reaches nothing forbidden", CORE,
     {"b/core/x.cpp": '#include "b/core/x.h"\n#include "b/y.h"\n#include <string>\n',
      "b/core/x.h": '#include "a/x.h"\n', "b/y.h": '#include <openssl/ssl.h>\n',
      "a/x.h": "", "a/x.cpp": "", "b/core/x_test.cpp": '#include "a/kit.h"\n', "a/kit.h": "",
      "b/y.cpp": "", "n/z.h": "",
      "b/core/CMakeLists.txt": "lw_library(corelib SOURCES x.cpp DEPS mid OpenSSL::SSL)\n"
                               "lw_test(corelib_test SOURCES x_test.cpp DEPS corelib kit)\n",
      "b/CMakeLists.txt": "lw_library(mid SOURCES y.cpp DEPS kit)\n",
      "a/CMakeLists.txt": "lw_library(kit SOURCES x.cpp)\n"},
     []),
    ("what is not the core's may reach what the core must not",
     "low: a\nnet: n\nout: a/out* a/buffer\nhigh: b\ncore a: never net, out, CURL::libcurl\n",
     {"a/x.cpp": '#include "a/x.h"\n', "a/x.h": "",
      "a/out.cpp": '#include "a/buffer/b.h"\n#include "n/z.h"\n', "a/buffer/b.h": "",
      "a/CMakeLists.txt": "lw_library(alib SOURCES x.cpp)\n"
                          "lw_library(out SOURCES out.cpp DEPS alib netlib CURL::libcurl)\n",
      "b/y.cpp": '#include "n/z.h"\n#include "a/out.h"\n', "a/out.h": "",
      "b/CMakeLists.txt": "lw_library(blib SOURCES y.cpp DEPS out netlib CURL::libcurl)\n",
      "n/z.h": "", "n/z.cpp": "", "n/CMakeLists.txt": "lw_library(netlib SOURCES z.cpp)\n"},
     []),
    ("a core may not reach the files a longer entry takes from it",
     "low: a\nout: a/out*\ncore a: never out\n",
     {"a/x.cpp": '#include "a/out.h"\n', "a/out.h": "", "a/out.cpp": "",
      "a/CMakeLists.txt": "lw_library(alib SOURCES x.cpp)\n"
                          "lw_library(out SOURCES out.cpp)\n"
                          "lw_test(alib_test SOURCES x.cpp DEPS alib out)\n"},
     ["a/x.cpp:1: includes a/out.h (out) from low",
      "a/x.cpp:1: core a reaches a/out.h (out) through includes: a/x.cpp:1 -> a/out.h",
      "a/CMakeLists.txt:3: alib_test (low) links out (out)",
      "a/CMakeLists.txt:3: core a reaches out (out) through links: alib_test -> out"]),
    ("a core may keep away from the rest of its own layer", "low: a\nhigh: b\ncore b/core: never high\n",
     {"a/x.h": "", "b/core/x.cpp": '#include "b/core/x.h"\n#include "a/x.h"\n#include "b/y.h"\n',
      "b/core/x.h": "", "b/y.h": "", "b/core/x_test.cpp": "", "b/y.cpp": "",
      "b/core/CMakeLists.txt": "lw_library(corelib SOURCES x.cpp)\n"
                               "lw_test(corelib_test SOURCES x_test.cpp DEPS corelib blib)\n",
      "b/CMakeLists.txt": "lw_library(blib SOURCES y.cpp)\n"},
     ["b/core/x.cpp:3: core b/core reaches b/y.h (high) through includes: b/core/x.cpp:3 -> b/y.h",
      "b/core/CMakeLists.txt:2: core b/core reaches blib (high) through links: "
      "corelib_test -> blib"]),
    ("core lines that name nothing", "low: a\nhigh: b\n"
     "core c: never high\ncore a: never hi, CURL::libcurl\ncore a never high\ncore a: high\n",
     {"a/x.h": "", "b/y.h": ""},
     ["LAYERS:5: expected 'core folder ...: never name, name, ...'",
      "LAYERS:6: expected 'core folder ...: never name, name, ...'",
      "LAYERS:4: hi is no layer",
      "LAYERS:3: core c holds no source file"]),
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
        """Faults that compile and link, and once passed unseen."""
        protocol = "functions/linkwarden/mqtt/protocol/CMakeLists.txt"
        cases = [
            ("an upward include in angle brackets",
             {"libs/mqttcodec/wire.cpp": lambda text: "#include <kvo/config.h>\n" + text},
             [r"libs/mqttcodec/wire\.cpp:1: includes kvo/config\.h \(cloud core\) from base"]),
            ("a library of the base linking a session",
             {"libs/ini/CMakeLists.txt":
              lambda text: re.sub(r"(lw_library\(ini\b[^)]*DEPS)", r"\1 kvo_session", text)},
             [r"libs/ini/CMakeLists\.txt:1: ini \(base\) links kvo_session \(sessions\)",
              r"libraries link each other in a circle: ini -> kvo_session "
              r"\(libs/ini/CMakeLists\.txt:1\); kvo_session -> ini \(kvo/session/CMakeLists\.txt:\d+\)"]),
            # The protocol core and the message translator share a layer, above
            # the IPC client: only the core's own rule sees this link.
            ("the protocol core linking the message translator, as it once did",
             {protocol: lambda text: text.replace("DEPS mqttcodec",
                                                  "DEPS mqttcodec linkwarden_msgtranslator", 1),
              "functions/linkwarden/msgtranslator/CMakeLists.txt":
              lambda text: text.replace(" linkwarden_mqtt_protocol", "", 1)},
             [re.escape(f"{protocol}:4: core functions/linkwarden/mqtt/protocol reaches "
                        f"{what} through links: {chain}")
              for what, chain in [
                  ("tessel (ipc)", "linkwarden_mqtt_protocol -> linkwarden_msgtranslator -> tessel"),
                  ("CURL::libcurl", "linkwarden_mqtt_protocol -> linkwarden_msgtranslator -> "
                                    "tessel -> ipcclient -> commons_http -> CURL::libcurl")]]),
            ("the logging core including the HTTP client's library",
             {"logging/record/record.cpp": lambda text: "#include <curl/curl.h>\n" + text},
             [r"logging/record/record\.cpp:1: core logging reaches <curl/curl\.h> through "
              r"includes: logging/record/record\.cpp:1 -> <curl/curl\.h>"]),
        ]
        tree = os.path.dirname(HERE)

        def skip(folder, names):
            return [n for n in names if folder == tree and (n.startswith(".") or n.startswith("build"))]

        for name, edits, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = os.path.join(tmp, "tree")
                shutil.copytree(tree, root, symlinks=True, ignore=skip)
                for path, edit in edits.items():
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
