#!/usr/bin/env python3
"""Checks that includes follow the component layout.

The components and their order come from the top CMakeLists.txt
(VEMRA_COMPONENTS, bottom first); that list is the one source of truth.
A violation is:
  - a production file (not *_test.cc / *_test.h) that includes another
    component's internal.h;
  - a production file outside platform/cmd/ that includes anything under
    platform/cmd/;
  - a production file of a component that includes a component placed
    above its own in the order.
A test may include a component above its own: the client's tests run the
stand-in marketplace as their real counterpart. Production files of tools/
(outside programs) are held to the first two rules. fuzz/ and bench/ are
test programs and may reach inside.

Usage: check_layout.py ROOT       exit 1 and one line per violation
       check_layout.py --self-test  the checker against a small tree
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCES = ('.cc', '.h', '.inc')
CMD = 'platform/cmd/'


def components(root):
    with open(os.path.join(root, 'CMakeLists.txt'), encoding='utf-8') as f:
        text = f.read()
    m = re.search(r'set\(VEMRA_COMPONENTS\s+([^)]*)\)', text)
    if not m:
        raise SystemExit('check_layout: no VEMRA_COMPONENTS list in CMakeLists.txt')
    return [line.split('#')[0].strip() for line in m.group(1).splitlines() if line.split('#')[0].strip()]


def owner(path, order):
    """The component that a repository path lies in (the longest prefix), or None."""
    best = None
    for c in order:
        if path.startswith(c + '/') and (best is None or len(c) > len(best)):
            best = c
    return best


def is_test(path):
    base = os.path.basename(path)
    return base.endswith('_test.cc') or base.endswith('_test.h')


def files_under(root, top):
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        dirnames[:] = sorted(d for d in dirnames if d != 'build' and not d.startswith('.'))
        for name in sorted(filenames):
            if name.endswith(SOURCES):
                yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, '/')


def check(root):
    order = components(root)
    rank = {c: i for i, c in enumerate(order)}
    seen = set()
    problems = []
    tops = sorted({c.split('/')[0] for c in order}) + ['tools']
    for top in tops:
        for path in files_under(root, top):
            if path in seen:
                continue
            seen.add(path)
            mine = owner(path, order)
            if mine is None and not path.startswith('tools/'):
                continue
            with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
                text = f.read()
            if is_test(path):
                continue
            for inc in INCLUDE.findall(text):
                theirs = owner(inc, order)
                if inc.endswith('/internal.h') and os.path.dirname(inc) != mine:
                    problems.append(f"{path}: includes another component's {inc}")
                if inc.startswith(CMD) and (mine is None or not mine.startswith(CMD)):
                    problems.append(f'{path}: includes {inc} of the command front end')
                elif mine is not None and theirs is not None and rank[theirs] > rank[mine]:
                    problems.append(f'{path}: includes {inc}; {theirs} is placed above {mine}')
    return problems


def self_test():
    tree = {
        'CMakeLists.txt': 'set(VEMRA_COMPONENTS\n  base\n  base/files\n  lib/low  # bottom\n  lib/high\n'
                          '  platform/cmd/tool\n)\n',
        'base/base.h': '',
        'base/files/files.h': '#include "base/base.h"\n',
        'lib/low/low.h': '#include "base/files/files.h"\n',
        'lib/low/internal.h': '#include "lib/low/low.h"\n',
        'lib/low/low.cc': '#include "lib/low/internal.h"\n',
        'lib/high/high.cc': '#include "lib/low/low.h"\n#include "lib/high/internal.h"\n',
        'lib/high/internal.h': '',
        'lib/high/high_test.cc': '#include "lib/low/internal.h"\n',
        'lib/low/low_test.cc': '#include "lib/high/high.h"\n',  # a counterpart above
        'platform/cmd/tool/main.cc': '#include "lib/high/high.h"\n#include "platform/cmd/tool/cli.h"\n',
        'platform/cmd/tool/cli.h': '',
        'tools/helper/main.cc': '#include "lib/low/low.h"\n',
    }
    faults = {
        'lib/high/bad_internal.cc': ('#include "lib/low/internal.h"\n', "another component's"),
        'lib/low/bad_up.cc': ('#include "lib/high/high.h"\n', 'placed above'),
        'base/bad_sub.cc': ('#include "base/files/files.h"\n', 'placed above'),
        'lib/high/bad_cmd.cc': ('#include "platform/cmd/tool/cli.h"\n', 'command front end'),
        'tools/helper/bad.cc': ('#   include "lib/low/internal.h"\n', "another component's"),
    }

    def check_tree(files):
        # Each tree lives only as long as its check, so runs leave nothing in /tmp.
        with tempfile.TemporaryDirectory(prefix='check-layout-') as d:
            for rel, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(d, rel)), exist_ok=True)
                with open(os.path.join(d, rel), 'w', encoding='utf-8') as f:
                    f.write(text)
            return check(d)

    ok = True
    clean = check_tree(tree)
    if clean:
        print('self-test: a sound tree reported:', clean)
        ok = False
    for rel, (text, want) in faults.items():
        got = check_tree({**tree, rel: text})
        if len(got) != 1 or not got[0].startswith(rel + ':') or want not in got[0]:
            print(f'self-test: {rel}: want one "{want}" line, got {got}')
            ok = False
    return 0 if ok else 1


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
