#!/usr/bin/env python3
"""The include order of the tree, checked: run by CTest as `include_order`.

Reads every `#include "..."` and `#include <dir/...>` of the sources, tests
and public headers, finds the file each one names in the tree (beside the
includer, else the one file whose path ends with it; generated interface
headers belong to the folder whose CMakeLists generates them), and fails,
naming file, line and edge, on an include that runs against the order below:

- Components: a file includes files of its own component or of one ranked
  lower, and none of another component's private sources (anything outside
  its `include/` folder). Tests of a component (a `tests/` or `fuzz/` folder)
  may include their own component's private sources and the test kit.
- The test kit (`testing/`) is included by tests, benchmarks and itself only.
- `bench/` may include anything.
- Layers of the remote-invocation library and of the service: a file of one
  layer includes files of its own layer or of one listed before it. A
  component's public headers come before every layer; its tests stand above
  them all.
- No two files of one component include each other's headers in a circle (a
  header with its source file counts as one unit: `a.cpp` including `b.h`
  while `b.cpp` includes `a.h` is such a circle).

The includes and circles that stay against these rules are listed below,
each with why; an entry that no longer occurs fails the check, so the lists
only shrink.

Moving a folder changes only the tables below. A prefix that names no file,
or a file that no prefix names, fails the check too, so that a move cannot
leave the tables behind unnoticed.

Usage: includeorder.py [SOURCE_ROOT]   (default: the folder above this one)
"""

import os
import re
import sys
from collections import defaultdict

# Components by path prefix, lowest first: (prefix, component, rank). The
# longest matching prefix names a file's component; equal ranks may include
# each other.
TEST_KIT = 'testing'
ANYTHING = 'bench'
COMPONENTS = [
    ('platform/common/', 'common', 0),
    ('platform/ferrox-dev/', 'ferrox-dev', 1),
    ('platform/ferrox2/', 'ferrox2', 2),
    ('platform/dbkit/', 'dbkit', 3),
    # The JSON value library and the message framer, which the core and the
    # handshake use.
    ('platform/json/', 'json', 4),
    ('zuvi/', 'zuvi', 5),
    ('kobinterface/', 'kobinterface', 6),
    ('kobdb/', 'kobdb', 7),
    # The service runner and crash reporting need only the platform; the
    # service implements the runner's service interface, and its tests
    # equip their threads with crash reporting.
    ('hostrun/', 'hostrun', 8),
    ('faultsnap/', 'crash reporting', 8),
    ('libkobservice/', 'libkobservice', 9),
    ('kobservice/', 'kobservice', 10),
    ('testing/', TEST_KIT, None),
    ('bench/', ANYTHING, None),
]

# Layers of the remote-invocation library by path prefix, lowest first. The
# encodings build on the core's interfaces and are reached through them.
LAYERS = [
    ('zuvi/include/', 'public headers', 0),
    ('zuvi/src/values/', 'values', 1),
    ('zuvi/src/process/', 'process', 2),
    ('zuvi/src/objects/', 'objects', 3),
    ('zuvi/src/core/', 'core', 4),
    ('zuvi/encodings/binary/include/', 'encodings', 5),
    ('zuvi/encodings/binary/src/', 'encodings', 5),
    ('zuvi/encodings/json/include/', 'encodings', 5),
    ('zuvi/encodings/json/src/', 'encodings', 5),
    ('zuvi/src/dispatch/', 'dispatch', 6),
    ('zuvi/src/handshake/', 'handshake', 7),
    ('zuvi/src/connection/', 'connection', 8),
    ('zuvi/src/heartbeat/', 'heartbeat', 9),
    ('zuvi/src/wiring.cpp', 'wiring', 10),
    ('zuvi/tests/', 'tests', 11),
    ('zuvi/encodings/binary/tests/', 'tests', 11),
    ('zuvi/encodings/binary/fuzz/', 'tests', 11),
    ('zuvi/encodings/json/tests/', 'tests', 11),
    ('zuvi/encodings/json/fuzz/', 'tests', 11),
]

# Layers of the service by path prefix, lowest first: shared helpers and the
# configuration, the application database object, categories and their
# connections, the root object and the service object.
SERVICE_LAYERS = [
    ('libkobservice/include/', 'public headers', 0),
    ('libkobservice/src/support/', 'support', 1),
    ('libkobservice/src/appdb/', 'appdb', 2),
    ('libkobservice/src/category/', 'category', 3),
    ('libkobservice/src/root/', 'root', 4),
    ('libkobservice/tests/', 'tests', 5),
]

# Every table of layers; ranks are compared only within one component.
ALL_LAYERS = LAYERS + SERVICE_LAYERS

# Includes against the order that stay, each with why: (includer, included).
KNOWN_EDGES = [
    # The console run of the service, in process, with a shortened
    # auto-terminate period: a test of the program reaching the service's
    # private timings, which are deliberately no configuration key.
    ('kobservice/tests/consolerun_test.cpp', 'libkobservice/src/root/kobservice.h'),
    ('kobservice/tests/consolerun_test.cpp', 'libkobservice/src/root/servicetimings.h'),
    # The parts a database shares with its category connections keep the
    # subscribed connections (by counted pointer), so releasing them needs
    # the whole type; a subscriber list of the category layer, handed to
    # the database from above, would take a rework of the subscriptions.
    ('libkobservice/src/appdb/databaseparts.cpp', 'libkobservice/src/category/categoryvcimpl.h'),
    # The public token hash without markers reads the process-wide token
    # markers that the service object holds from its configuration; giving
    # them to every caller would change the public function.
    ('libkobservice/src/appdb/tokenhash.cpp', 'libkobservice/src/root/kobservice.h'),
]

# Pairs of files that call each other, each with why it stays: a header and
# its source are one unit, named without the extension.
KNOWN_CIRCLES = [
    # The reactor's loops own their channels and servers, which register
    # with and leave their loop.
    ('platform/ferrox2/src/reactorcore', 'platform/ferrox2/src/tcpchannel'),
    ('platform/ferrox2/src/reactorcore', 'platform/ferrox2/src/tcpserver'),
    # A request sends itself through the packet factory that made it.
    ('zuvi/src/core/packetfactory', 'zuvi/src/core/remoteinvocation'),
    # The core sets the calling context of a served call; the context
    # reaches the core's statistics and packet factories.
    ('zuvi/src/core/coreimpl', 'zuvi/src/core/invocationcontext'),
    # The handshake thread runs the passive handshakes, which join the
    # gateway through it.
    ('zuvi/src/handshake/connectionhandshakethread', 'zuvi/src/handshake/passiveconnectionhandshake'),
    # The store makes, keeps and closes connections and listen services;
    # each leaves the store as it closes.
    ('zuvi/src/connection/connectionimpl', 'zuvi/src/connection/connectionstore'),
    ('zuvi/src/connection/connectionserviceimpl', 'zuvi/src/connection/connectionstore'),
    ('zuvi/src/connection/connectionstore', 'zuvi/src/connection/forwardconnection'),
    # The thread drives the monitors, which hand their replies back to it.
    ('zuvi/src/heartbeat/heartbeatmonitorimpl', 'zuvi/src/heartbeat/heartbeatmonitorthread'),
    # The runners install the signal handling, whose thread stops them.
    ('hostrun/src/consolerunner', 'hostrun/src/signals'),
    ('hostrun/src/servicerunner', 'hostrun/src/signals'),
    # A lease of a pooled connection gives it back to its pool.
    ('libkobservice/src/appdb/connectionpool', 'libkobservice/src/appdb/applicationdatabaseref'),
    # Set domains are a step of the database object kept in a file of its own.
    ('libkobservice/src/appdb/applicationdbimpl', 'libkobservice/src/appdb/setdomains'),
    # The parts a database shares with its category connections hold those
    # connections (by counted pointer) and are handed to each of them.
    ('libkobservice/src/appdb/databaseparts', 'libkobservice/src/category/categoryvcimpl'),
    # A commit and a pull read the identifiers and element spaces of the
    # category connection that owns them.
    ('libkobservice/src/category/categoryvcimpl', 'libkobservice/src/category/commitchangeset'),
    ('libkobservice/src/category/categoryvcimpl', 'libkobservice/src/category/pullchangeset'),
]

# Folders whose files are test code of their component.
TEST_FOLDERS = ('tests', 'fuzz')
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.c', '.inl')
SKIPPED_FOLDERS = re.compile(r'^(build.*|\..*)$')
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
GENERATED = re.compile(r'zuvi_generate_interfaces\s*\(\s*\S+\s+INCLUDE_PREFIX\s+(\S+)')


def longest_prefix(table, path):
    best = None
    for entry in table:
        if path.startswith(entry[0]) and (best is None or len(entry[0]) > len(best[0])):
            best = entry
    return best


def is_test(path):
    return any(part in TEST_FOLDERS for part in path.split('/')[:-1])


def is_private(path):
    """A file outside its component's public include folder."""
    return '/include/' not in '/' + path


def scan(root):
    sources, cmakelists = [], []
    for folder, subfolders, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        subfolders[:] = sorted(d for d in subfolders
                               if not (rel == '.' and SKIPPED_FOLDERS.match(d)) and not d.startswith('.'))
        for name in files:
            path = os.path.normpath(os.path.join(rel, name)).replace(os.sep, '/')
            if name.endswith(SOURCE_SUFFIXES):
                sources.append(path)
            elif name == 'CMakeLists.txt':
                cmakelists.append(path)
    return sorted(sources), cmakelists


def generated_prefixes(root, cmakelists):
    """Include prefix of generated interface headers -> folder generating them."""
    prefixes = {}
    for path in cmakelists:
        with open(os.path.join(root, path), encoding='utf-8') as f:
            for prefix in GENERATED.findall(f.read()):
                prefixes[prefix.rstrip('/') + '/'] = os.path.dirname(path) + '/'
    return prefixes


class Resolver:
    def __init__(self, sources, generated):
        self.files = set(sources)
        self.by_name = defaultdict(list)
        for path in sources:
            self.by_name[path.rsplit('/', 1)[-1]].append(path)
        self.generated = generated

    def resolve(self, includer, name):
        """The tree's file (or generating folder) an include names, or None."""
        name = os.path.normpath(name).replace(os.sep, '/')
        beside = os.path.normpath(os.path.join(os.path.dirname(includer), name)).replace(os.sep, '/')
        if beside in self.files:
            return beside
        if name.startswith('../'):
            return None
        candidates = [p for p in self.by_name[name.rsplit('/', 1)[-1]] if ('/' + p).endswith('/' + name)]
        if len(candidates) > 1:
            own = longest_prefix(COMPONENTS, includer)[1]
            candidates = [p for p in candidates if longest_prefix(COMPONENTS, p)[1] == own] or candidates
        if len(candidates) == 1:
            return candidates[0]
        if len(candidates) > 1:
            raise LookupError(f'names {len(candidates)} files: ' + ', '.join(candidates))
        for prefix, folder in self.generated.items():
            if name.startswith(prefix):
                return folder + 'include/' + name
        return None


def edge_fault(includer, included):
    """Why this include runs against the order, or None."""
    source = longest_prefix(COMPONENTS, includer)
    target = longest_prefix(COMPONENTS, included)
    test = is_test(includer)
    if source[1] == ANYTHING:
        return None
    if target[1] == ANYTHING:
        return 'benchmarks are included by nobody'
    if target[1] == TEST_KIT:
        return None if test or source[1] == TEST_KIT else 'the test kit is for tests only'
    if is_test(included) and not test:
        return 'sources must not include tests'
    if source[1] != target[1]:
        if source[1] != TEST_KIT and target[2] > source[2]:
            return f'component {source[1]} must not include the higher component {target[1]}'
        if is_private(included) and not is_test(included):
            return f'the private sources of {target[1]} are not for {source[1]}'
        return None
    if not is_private(includer) and is_private(included):
        return 'a public header must not include private sources'
    low, high = longest_prefix(ALL_LAYERS, includer), longest_prefix(ALL_LAYERS, included)
    if low and high and high[2] > low[2]:
        return f'layer {low[1]} must not include the higher layer {high[1]}'
    return None


def unit(path):
    """A header and its source file are one unit."""
    return os.path.splitext(path)[0]


def circles(edges):
    """Pairs of units of one component that include each other's headers."""
    reaches = defaultdict(dict)
    for (includer, line), included in edges.items():
        a, b = unit(includer), unit(included)
        if a != b and longest_prefix(COMPONENTS, includer)[1] == longest_prefix(COMPONENTS, included)[1]:
            reaches[a].setdefault(b, (includer, line, included))
    found = []
    for a in sorted(reaches):
        for b in sorted(reaches[a]):
            if a < b and a in reaches.get(b, {}):
                found.append((reaches[a][b], reaches[b][a]))
    return found


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1
                           else os.path.join(os.path.dirname(__file__), '..'))
    sources, cmakelists = scan(root)
    resolver = Resolver(sources, generated_prefixes(root, cmakelists))
    faults = []

    for table in (COMPONENTS, ALL_LAYERS):
        for prefix, name, _ in table:
            if not any(p.startswith(prefix) for p in sources):
                faults.append(f'{prefix}: the table names this prefix ({name}), but no source lies there')
    for path in sources:
        if longest_prefix(COMPONENTS, path) is None:
            faults.append(f'{path}: no component of the table holds this file')
    if faults:
        print('\n'.join(faults))
        return 1

    edges = {}
    known_edges = set(KNOWN_EDGES)
    known_circles = {tuple(sorted(pair)) for pair in KNOWN_CIRCLES}
    for path in sources:
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
            for number, text in enumerate(f, 1):
                match = INCLUDE.match(text)
                if not match or (match.group(1) == '<' and '/' not in match.group(2)):
                    continue
                try:
                    included = resolver.resolve(path, match.group(2))
                except LookupError as e:
                    faults.append(f'{path}:{number}: "{match.group(2)}" {e}')
                    continue
                if included is None:
                    continue
                edges[(path, number)] = included
                why = edge_fault(path, included)
                if why and (path, included) in known_edges:
                    known_edges.discard((path, included))
                elif why:
                    faults.append(f'{path}:{number}: includes {included}: {why}')

    for (a, la, ia), (b, lb, ib) in circles(edges):
        pair = tuple(sorted((unit(a), unit(b))))
        if pair in known_circles:
            known_circles.discard(pair)
        else:
            faults.append(f'{a}:{la}: includes {ia}, and {b}:{lb} includes {ib}: a circle between two files')

    for includer, included in sorted(known_edges):
        faults.append(f'{includer}: KNOWN_EDGES lists its include of {included}, which is gone or allowed now')
    for a, b in sorted(known_circles):
        faults.append(f'{a}, {b}: KNOWN_CIRCLES lists a circle between them that is gone')

    if faults:
        print('\n'.join(faults))
        print(f'{len(faults)} include(s) against the order of the tree')
        return 1
    print(f'{len(edges)} includes of {len(sources)} files follow the order of the tree')
    return 0


if __name__ == '__main__':
    sys.exit(main())
