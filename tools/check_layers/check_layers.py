#!/usr/bin/env python3
"""Checks that every #include of the native code points down the levels of docs/architecture.md.

Each folder of src/ (a sub-folder such as framework/gtk counts as a folder of its own, a file
directly in src/ as a unit of its own) sits on one level of the "Levels" block of the
architecture document. A file may include files of its own folder and of folders on lower
levels; folders written as one unit ("auth+api_clients") include each other freely. Any other
include fails, and so does a folder that has no level. Tests and benchmarks may include any
folder but the start-up assembly (app_setup), which only the start-up tests include.

src/ is on the include path, so an angle-bracket include reaches the tree as well as a quoted
one: <app_setup/startup.hpp> is read as "app_setup/startup.hpp" when its first component is a
folder of src/ and the file exists beneath src/. Any other angle-bracket include (<string>,
<boost/asio.hpp>, <video/edid.h> beside our own video/ folder) is a header from outside.

Usage: check_layers.py [--root DIR] [--suggest]
  --root     the source tree (default: the tree this script is in)
  --suggest  print the lowest level each folder could have, from today's includes
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
LEVEL_LINE = re.compile(r'^\s*(\d+)\s+(\S.*?)\s*$')
SOURCE_SUFFIXES = ('.cpp', '.hpp', '.h', '.c', '.cc')
ASSEMBLY = 'app_setup'
ASSEMBLY_TESTS = 'tests/startup'


def read_levels(doc_path):
    """The level of each folder and the unit it belongs to, from the document's Levels block."""
    with open(doc_path, encoding='utf-8') as doc:
        lines = doc.read().splitlines()
    try:
        start = lines.index('## Levels')
    except ValueError:
        sys.exit(f'{doc_path}: no "## Levels" section')
    fence = [i for i in range(start, len(lines)) if lines[i].startswith('```')]
    if len(fence) < 2:
        sys.exit(f'{doc_path}: the Levels section has no fenced block of levels')
    level_of, unit_of = {}, {}
    for line in lines[fence[0] + 1:fence[1]]:
        match = LEVEL_LINE.match(line.split('#', 1)[0])
        if not match:
            continue
        level = int(match.group(1))
        for unit in match.group(2).split():
            for folder in unit.split('+'):
                if folder in level_of:
                    sys.exit(f'{doc_path}: {folder} is on two levels')
                level_of[folder] = level
                unit_of[folder] = unit
    if not level_of:
        sys.exit(f'{doc_path}: the Levels block names no folder')
    return level_of, unit_of


def source_files(top):
    for folder, subfolders, files in os.walk(top):
        subfolders[:] = sorted(d for d in subfolders if d not in ('node_modules', 'build'))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def includes(path, src_root):
    """The includes of a file that may name the tree: every quoted one, and the angle-bracket ones
    whose first component is a folder of src/ and whose file exists beneath src/."""
    with open(path, encoding='utf-8', errors='replace') as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted, angled = match.groups()
            if quoted is not None:
                yield number, quoted
            elif in_tree(angled, src_root):
                yield number, angled


def in_tree(target, src_root):
    """Whether an angle-bracket include names a file of src/ (only src/ itself is searched)."""
    first = target.split('/', 1)[0]
    if first in ('', '.', '..') or '/' not in target:
        return False
    return os.path.isdir(os.path.join(src_root, first)) and os.path.isfile(os.path.join(src_root, target))


def folder_of(relative_path, src_root):
    """The folder unit of a path below src/: its folder, or the file itself when it is in src/."""
    folder = os.path.dirname(relative_path)
    if folder:
        return folder
    return relative_path if os.path.exists(os.path.join(src_root, relative_path)) else None


def resolve(target, including_file, src_root):
    """The path below src/ that an include names, or None for a header from outside the tree."""
    if os.path.exists(os.path.join(src_root, target)):
        return os.path.normpath(target)
    beside = os.path.join(os.path.dirname(including_file), target)
    if os.path.exists(beside):
        return os.path.relpath(beside, src_root)
    return None


def check_sources(src_root, level_of, unit_of):
    faults = []
    edges = {}
    for path in source_files(src_root):
        relative = os.path.relpath(path, src_root)
        own = folder_of(relative, src_root)
        if own not in level_of:
            faults.append(f'src/{relative}: its folder {own} has no level in docs/architecture.md')
            continue
        for number, target in includes(path, src_root):
            resolved = resolve(target, path, src_root)
            if resolved is None:
                continue
            other = folder_of(resolved, src_root)
            if other == own:
                continue
            edges.setdefault(own, set()).add(other)
            if other not in level_of:
                faults.append(f'src/{relative}:{number}: includes {target}, whose folder {other} has no level')
            elif unit_of[other] == unit_of[own]:
                continue
            elif level_of[other] >= level_of[own]:
                faults.append(f'src/{relative}:{number}: includes {target}: {other} (level {level_of[other]}) '
                              f'is not below {own} (level {level_of[own]})')
    return faults, edges


def check_tests(root):
    faults = []
    src_root = os.path.join(root, 'src')
    for area in ('tests', 'bench'):
        top = os.path.join(root, area)
        if not os.path.isdir(top):
            continue
        for path in source_files(top):
            relative = os.path.relpath(path, root)
            if relative.startswith(ASSEMBLY_TESTS + os.sep):
                continue
            for number, target in includes(path, src_root):
                if target.startswith(ASSEMBLY + '/'):
                    faults.append(f'{relative}:{number}: includes {target}: only the start-up tests '
                                  f'include the start-up assembly')
    return faults


def suggest(edges, unit_of):
    """Lowest possible level of each unit: one above the highest unit it includes."""
    unit_edges = {}
    for folder, targets in edges.items():
        for target in targets:
            if target in unit_of and unit_of[target] != unit_of[folder]:
                unit_edges.setdefault(unit_of[folder], set()).add(unit_of[target])
    lowest = {}

    def level(unit, path=()):
        if unit in path:
            sys.exit('the includes between units form a cycle: ' + ' -> '.join(path + (unit,)))
        if unit not in lowest:
            lowest[unit] = 1 + max((level(t, path + (unit,)) for t in unit_edges.get(unit, ())), default=-1)
        return lowest[unit]

    for unit in set(unit_of.values()):
        level(unit)
    by_level = {}
    for unit, value in lowest.items():
        by_level.setdefault(value, []).append(unit)
    for value in sorted(by_level, reverse=True):
        print(f'{value:3}  ' + '  '.join(sorted(by_level[value])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', default=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    parser.add_argument('--suggest', action='store_true')
    arguments = parser.parse_args()
    root = arguments.root
    level_of, unit_of = read_levels(os.path.join(root, 'docs', 'architecture.md'))
    faults, edges = check_sources(os.path.join(root, 'src'), level_of, unit_of)
    faults += check_tests(root)
    if arguments.suggest:
        suggest(edges, unit_of)
    for fault in faults:
        print(fault)
    if faults:
        print(f'{len(faults)} include(s) break the levels of docs/architecture.md')
        return 1
    print('every include points down the levels')
    return 0


if __name__ == '__main__':
    sys.exit(main())
