#!/usr/bin/env python3
"""Checks every include of the tree against the declared layout.

Two sources of truth, both from the build: the order of the components in
the top CMakeLists.txt (VEMRA_COMPONENTS, bottom first) and the dependency
graph CMake writes at configure time (build/<tree>/layout_deps.txt: per
folder, the headers other folders may include, the folders its non-test
targets link through DEPS and PRIVATE_DEPS, and the folders its test
binary links through TEST_DEPS). Each include is normalised first (a quoted
one looked up beside its file, then from the root, `..` folded away), so a
path that climbs out and back in is judged as the header it reaches. A
production file (not *_test.cc / *_test.h) of a folder may include, besides
its own folder's headers, only the following; every other include is a
violation:
  - nothing under platform/cmd/, unless it is part of the front end;
  - no other folder's internal.h, nor any header that folder does not name
    as public (by default only the one named after the component);
  - only the folders its targets link, none placed above its own in the
    order.
And a folder declares no component that none of its production files
includes. Quoted and angle-bracket includes are held alike. A test file is
held to the same rules against what its test binary links (the folder's
links and its TEST_DEPS), with two allowances: it may reach a linked
folder's test-support headers (*_test.h, test_*.h), and it may link above
its own folder (the client's tests run the stand-in marketplace as their
real counterpart). fuzz/ and bench/ are test programs and may reach inside.

Usage: check_layout.py ROOT GRAPH   exit 1 and one line per violation
       check_layout.py --self-test  the checker against a small tree
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
SOURCES = ('.cc', '.h', '.inc')
CMD = 'platform/cmd/'


def components(root):
    with open(os.path.join(root, 'CMakeLists.txt'), encoding='utf-8') as f:
        text = f.read()
    m = re.search(r'set\(VEMRA_COMPONENTS\s+([^)]*)\)', text)
    if not m:
        raise SystemExit('check_layout: no VEMRA_COMPONENTS list in CMakeLists.txt')
    return [line.split('#')[0].strip() for line in m.group(1).splitlines() if line.split('#')[0].strip()]


def read_graph(path):
    """{folder: (public header names, linked folders, test-linked folders)} from the file CMake wrote."""
    graph = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            if not line.strip():
                continue
            folder, headers, deps, test_deps = line.rstrip('\n').split('\t')
            graph[folder] = (set(headers.split()), set(deps.split()), set(test_deps.split()))
    if not graph:
        raise SystemExit(f'check_layout: {path} declares no folder')
    return graph


def owner(path, folders):
    """The folder that a repository path lies in (the longest prefix), or None."""
    best = None
    for c in folders:
        if path.startswith(c + '/') and (best is None or len(c) > len(best)):
            best = c
    return best


def is_test(path):
    base = os.path.basename(path)
    return base.endswith('_test.cc') or base.endswith('_test.h')


def is_test_support(path):
    """A header only tests include: a fixture (*_test.h) or a test_*.h helper."""
    base = os.path.basename(path)
    return base.endswith('_test.h') or (base.startswith('test_') and base.endswith('.h'))


def resolve(root, path, inc, quoted):
    """The repository path an include of `path` names, normalised.

    A quoted include is looked up beside the including file first, as the
    compiler does, then from the root; `..` and `.` are folded away so that
    `../pack/internal.h` and `a/../pack/internal.h` are judged as the header
    they reach."""
    if quoted:
        beside = os.path.normpath(os.path.join(os.path.dirname(path), inc)).replace(os.sep, '/')
        if not beside.startswith('../') and os.path.isfile(os.path.join(root, beside)):
            return beside
    return os.path.normpath(inc).replace(os.sep, '/')


def files_under(root, top):
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        dirnames[:] = sorted(d for d in dirnames if d != 'build' and not d.startswith('.'))
        for name in sorted(filenames):
            if name.endswith(SOURCES):
                yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, '/')


def include_problem(inc, mine, theirs, graph, rank, test):
    """What is wrong with a file of `mine` including `inc` of `theirs`, or None.

    A test file is held to what its test binary links (the folder's own
    links and TEST_DEPS), may reach a linked folder's test-support headers
    and may link above its own folder; otherwise it is judged as a
    production file."""
    if inc.startswith(CMD) and (mine is None or not mine.startswith(CMD)):
        return f'includes {inc} of the command front end'
    if os.path.basename(inc) == 'internal.h':
        return f"includes another component's {inc}"
    public = graph[theirs][0] if theirs in graph else set()
    if os.path.basename(inc) not in public and not (test and is_test_support(inc)):
        return f'includes {inc}, a private header of {theirs}'
    if mine not in graph:
        return None
    if test:
        if theirs not in graph[mine][1] | graph[mine][2]:
            return f'includes {inc}; {theirs} is not a declared test dependency of {mine}'
        return None
    if theirs not in graph[mine][1]:
        return f'includes {inc}; {theirs} is not a declared dependency of {mine}'
    if mine in rank and theirs in rank and rank[theirs] > rank[mine]:
        return f'includes {inc}; {theirs} is placed above {mine}'
    return None


def check(root, graph_path):
    order = components(root)
    graph = read_graph(graph_path)
    rank = {c: i for i, c in enumerate(order)}
    folders = set(order) | set(graph)
    used = {folder: set() for folder in graph}
    problems = []
    seen = set()
    for top in sorted({c.split('/')[0] for c in folders} | {'tools'}):
        for path in files_under(root, top):
            if path in seen:
                continue
            seen.add(path)
            test = is_test(path)
            mine = owner(path, folders)
            if mine is None and not path.startswith('tools/'):
                continue
            with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
                text = f.read()
            for mark, written in INCLUDE.findall(text):
                inc = resolve(root, path, written, mark == '"')
                theirs = owner(inc, folders)
                if theirs is None or theirs == mine:
                    continue
                if mine in used and not test:
                    used[mine].add(theirs)
                problem = include_problem(inc, mine, theirs, graph, rank, test)
                if problem:
                    problems.append(f'{path}: {problem}')
    for folder in sorted(graph):
        for dep in sorted(graph[folder][1] - used[folder]):
            problems.append(f'{folder}: declares {dep} but no production file includes it')
    return problems


def self_test():
    tree = {
        'CMakeLists.txt': 'set(VEMRA_COMPONENTS\n  base\n  base/files\n  lib/low  # bottom\n  lib/pack\n'
                          '  lib/side\n  lib/verify\n  lib/high\n  platform/cmd/tool\n)\n',
        'base/base.h': '#include <string>\n',
        'base/files/files.h': '#include "base/base.h"\n',
        'lib/low/low.h': '#include "base/files/files.h"\n',
        'lib/low/extra.h': '',
        'lib/low/internal.h': '#include "lib/low/low.h"\n',
        'lib/low/low.cc': '#include "lib/low/internal.h"\n#include <lib/low/extra.h>\n',
        'lib/pack/pack.h': '#include "lib/low/low.h"\n',
        'lib/pack/spool.h': '',
        'lib/pack/pack.cc': '#include "spool.h"\n#include "../low/low.h"\n',  # beside, and up to a linked folder
        'lib/side/side.h': '#include "base/base.h"\n',
        'lib/verify/verify.cc': '#include "lib/low/low.h"\n#include "lib/low/extra.h"\n',
        'lib/high/high.cc': '#include "lib/low/low.h"\n#include "lib/high/internal.h"\n#include "lib/pack/pack.h"\n',
        'lib/high/internal.h': '',
        'lib/high/high_test.cc': '#include "lib/low/fixture_test.h"\n#include "lib/side/side.h"\n',
        'lib/low/fixture_test.h': '#include "lib/low/internal.h"\n',
        'lib/low/low_test.cc': '#include "lib/high/high.h"\n',  # a counterpart above
        'platform/cmd/tool/main.cc': '#include "lib/high/high.h"\n#include "platform/cmd/tool/cli.h"\n',
        'platform/cmd/tool/cli.h': '',
        'tools/helper/main.cc': '#include "lib/low/low.h"\n',
    }
    graph = {
        'base': ('base.h', '', ''),
        'base/files': ('files.h', 'base', ''),
        'lib/low': ('low.h extra.h', 'base/files', 'lib/high'),
        'lib/pack': ('pack.h', 'lib/low', ''),
        'lib/side': ('side.h', 'base', ''),
        'lib/verify': ('verify.h', 'lib/low', ''),
        'lib/high': ('high.h', 'lib/low lib/pack', 'lib/side'),
        'platform/cmd/tool': ('cli.h', 'lib/high', ''),
        'tools/helper': ('', 'lib/low', ''),
    }
    # Each fault: files added to the sound tree, a changed graph line, and
    # what the one line reported must say.
    faults = {
        'verifier includes the packager': (
            {'lib/verify/bad.cc': '#include "lib/pack/pack.h"\n'}, {},
            'lib/verify/bad.cc: includes lib/pack/pack.h; lib/pack is not a declared dependency'),
        'private header not named internal.h': (
            {'lib/high/bad.cc': '#include "lib/pack/spool.h"\n'}, {},
            'lib/high/bad.cc: includes lib/pack/spool.h, a private header of lib/pack'),
        'internal.h in angle brackets': (
            {'lib/high/bad.cc': '#include <lib/low/internal.h>\n'}, {},
            "lib/high/bad.cc: includes another component's lib/low/internal.h"),
        'component below but not linked': (
            {'lib/high/bad.cc': '#include "lib/side/side.h"\n'}, {},
            'lib/high/bad.cc: includes lib/side/side.h; lib/side is not a declared dependency'),
        'component above, though linked': (
            {'lib/low/bad.cc': '#include "lib/high/high.h"\n'}, {'lib/low': ('low.h extra.h', 'base/files lib/high', '')},
            'lib/low/bad.cc: includes lib/high/high.h; lib/high is placed above lib/low'),
        'command front end': (
            {'lib/high/bad.cc': '#include "platform/cmd/tool/cli.h"\n'}, {},
            'lib/high/bad.cc: includes platform/cmd/tool/cli.h of the command front end'),
        'outside program reaches inside': (
            {'tools/helper/bad.cc': '#   include "lib/low/internal.h"\n'}, {},
            "tools/helper/bad.cc: includes another component's lib/low/internal.h"),
        'dependency nothing includes': (
            {}, {'lib/side': ('side.h', 'base base/files', '')},
            'lib/side: declares base/files but no production file includes it'),
        'test reaches internal.h': (
            {'lib/high/bad_test.cc': '#include "lib/low/internal.h"\n'}, {},
            "lib/high/bad_test.cc: includes another component's lib/low/internal.h"),
        'test includes what its binary does not link': (
            {'lib/verify/bad_test.cc': '#include "lib/side/side.h"\n'}, {},
            'lib/verify/bad_test.cc: includes lib/side/side.h; lib/side is not a declared test dependency'),
        'test reaches a private header': (
            {'lib/high/bad_test.cc': '#include "lib/pack/spool.h"\n'}, {},
            'lib/high/bad_test.cc: includes lib/pack/spool.h, a private header of lib/pack'),
        'internal.h up through ../': (
            {'lib/verify/bad.cc': '#include "../low/internal.h"\n'}, {},
            "lib/verify/bad.cc: includes another component's lib/low/internal.h"),
        'internal.h through a folder and back': (
            {'lib/verify/bad.cc': '#include "lib/verify/../low/internal.h"\n'}, {},
            "lib/verify/bad.cc: includes another component's lib/low/internal.h"),
        'private header up through ../': (
            {'lib/high/bad.cc': '#include "../pack/./spool.h"\n'}, {},
            'lib/high/bad.cc: includes lib/pack/spool.h, a private header of lib/pack'),
    }

    def check_tree(files, lines):
        # Each tree lives only as long as its check, so runs leave nothing in /tmp.
        with tempfile.TemporaryDirectory(prefix='check-layout-') as d:
            for rel, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(d, rel)), exist_ok=True)
                with open(os.path.join(d, rel), 'w', encoding='utf-8') as f:
                    f.write(text)
            graph_path = os.path.join(d, 'layout_deps.txt')
            with open(graph_path, 'w', encoding='utf-8') as f:
                for folder, (headers, deps, test_deps) in lines.items():
                    f.write(f'{folder}\t{headers}\t{deps}\t{test_deps}\n')
            return check(d, graph_path)

    ok = True
    clean = check_tree(tree, graph)
    if clean:
        print('self-test: a sound tree reported:', clean)
        ok = False
    for name, (files, lines, want) in faults.items():
        got = check_tree({**tree, **files}, {**graph, **lines})
        if len(got) != 1 or not got[0].startswith(want):
            print(f'self-test: {name}: want one line "{want}...", got {got}')
            ok = False
    return 0 if ok else 1


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    problems = check(argv[1], argv[2])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
