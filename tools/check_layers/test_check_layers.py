#!/usr/bin/env python3
"""The include-level check on small trees: what it lets through and what it reports."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_layers.py')

LEVELS = '''# Architecture

## Levels

```
 3  main.cpp
 2  feature  other_feature     # peers
 1  net+auth
 0  base
```
'''


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, 'docs'))
        with open(os.path.join(root, 'docs', 'architecture.md'), 'w') as doc:
            doc.write(LEVELS)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w') as source:
                source.write(text)
        result = subprocess.run([sys.executable, CHECK, '--root', root], capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr


# A tree with the start-up assembly on a level of its own (the files of a case are written after
# the document, so its architecture.md replaces the small one).
WITH_ASSEMBLY = {'docs/architecture.md': LEVELS.replace(' 3  main.cpp', ' 4  app_setup\n 3  main.cpp'),
                 'src/app_setup/startup.hpp': '#pragma once\n'}

BASE = {'src/base/base.hpp': '#pragma once\n', 'src/net/net.hpp': '#pragma once\n',
        'src/auth/auth.hpp': '#pragma once\n', 'src/feature/feature.hpp': '#pragma once\n',
        'src/other_feature/other.hpp': '#pragma once\n'}

CASES = [
    # name, files added to BASE, passes, text the report must hold
    ('downward includes pass', {'src/feature/a.cpp': '#include "net/net.hpp"\n#include "base/base.hpp"\n#include <vector>\n',
                                'src/main.cpp': '#include "feature/feature.hpp"\n'}, True, 'every include points down'),
    ('the folders of one unit include each other', {'src/net/a.cpp': '#include "auth/auth.hpp"\n',
                                                    'src/auth/a.cpp': '#include "net/net.hpp"\n'}, True, 'every include points down'),
    ('an include of a higher folder fails', {'src/base/a.cpp': '#include "feature/feature.hpp"\n'}, False,
     'src/base/a.cpp:1: includes feature/feature.hpp: feature (level 2) is not below base (level 0)'),
    ('a peer on the same level fails', {'src/feature/a.cpp': '\n#include "other_feature/other.hpp"\n'}, False,
     'src/feature/a.cpp:2: includes other_feature/other.hpp'),
    ('a relative include is resolved to its folder', {'src/base/a.cpp': '#include "../feature/feature.hpp"\n'}, False,
     'feature (level 2) is not below base (level 0)'),
    ('a folder without a level fails', {'src/stray/a.cpp': '#include "base/base.hpp"\n'}, False,
     'src/stray/a.cpp: its folder stray has no level'),
    ('only the start-up tests include the assembly', {'tests/startup/a_test.cpp': '#include "app_setup/startup.hpp"\n',
                                                       'tests/feature/b_test.cpp': '#include "app_setup/startup.hpp"\n'}, False,
     'tests/feature/b_test.cpp:1: includes app_setup/startup.hpp'),
    # src/ is on the include path: an angle-bracket include of a file of the tree is judged as a quoted one.
    ('an angle-bracket include of a higher folder fails', {'src/base/a.cpp': '#include <string>\n#include <feature/feature.hpp>\n'}, False,
     'src/base/a.cpp:2: includes feature/feature.hpp: feature (level 2) is not below base (level 0)'),
    ('an angle-bracket include of the assembly from a test fails',
     {**WITH_ASSEMBLY, 'tests/feature/b_test.cpp': '#include <gtest/gtest.h>\n#include <app_setup/startup.hpp>\n'}, False,
     'tests/feature/b_test.cpp:2: includes app_setup/startup.hpp'),
    ('an angle-bracket include from src of the assembly fails',
     {**WITH_ASSEMBLY, 'src/feature/a.cpp': '#include <app_setup/startup.hpp>\n'}, False,
     'src/feature/a.cpp:1: includes app_setup/startup.hpp: app_setup (level 4) is not below feature (level 2)'),
    # <net/if.h> shares its first component with the folder net/ but names no file of it.
    ('headers from outside the tree pass', {'src/base/a.cpp': '#include <string>\n#include <boost/asio.hpp>\n#include <gtk/gtk.h>\n'
                                                            '#include <net/if.h>\n#include <feature>\n#include <../feature/feature.hpp>\n'},
     True, 'every include points down'),
]


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for name, files, passes, text in CASES:
            with self.subTest(name):
                tree = dict(BASE)
                tree.update(files)
                code, report = run_check(tree)
                self.assertEqual(code == 0, passes, report)
                self.assertIn(text, report)

    def test_start_up_tests_alone_may_include_the_assembly(self):
        tree = dict(BASE)
        tree['tests/startup/a_test.cpp'] = '#include "app_setup/startup.hpp"\n'
        code, report = run_check(tree)
        self.assertEqual(code, 0, report)

    def test_a_document_without_levels_is_an_error(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, 'docs'))
            os.makedirs(os.path.join(root, 'src'))
            with open(os.path.join(root, 'docs', 'architecture.md'), 'w') as doc:
                doc.write('# Architecture\n')
            result = subprocess.run([sys.executable, CHECK, '--root', root], capture_output=True, text=True)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn('no "## Levels" section', result.stderr)


if __name__ == '__main__':
    unittest.main()
