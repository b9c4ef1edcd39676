#!/usr/bin/env python3
"""Checks the link lines against the includes: check-links.py SOURCE_DIR BUILD_DIR.

Every library folder may use only the folders before it in LAYERS. A compile's include path
(from BUILD_DIR/compile_commands.json) must hold exactly the folders that its file includes,
directly or through the headers of the tests and benchmarks it includes, together with what
those folders include in turn: a folder on the path that nothing needs is a link too many.
A folder's own CMake file names exactly the folders its files include. Then, with each folder's
own compile command, a probe that includes a header of a folder above
it must fail for want of that header: a stray include upward breaks the build.
"""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

# Each folder and the folders it may use.
LAYERS = ["platform", "host", "records", "projects", "discovery", "reservation", "reports", "app"]
MAY_USE = {folder: set(LAYERS[:at]) for at, folder in enumerate(LAYERS)}
MAY_USE["tools"] = {"host", "platform"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def includes_of(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        return INCLUDE.findall(source.read())


def headers_by_name(top):
    """The library folders' headers by file name."""
    owners = {}
    for folder in LAYERS:
        for name in os.listdir(os.path.join(top, folder)):
            if name.endswith(".h"):
                owners[name] = folder
    return owners


def folder_of(top, path):
    relative = os.path.relpath(path, top)
    first = relative.split(os.sep)[0]
    return first if first in MAY_USE else None


def direct_uses(top, path, owners, seen=None):
    """The library folders that `path` includes, following the headers beside it or in the
    tests and benchmarks, which belong to the file that includes them."""
    seen = set() if seen is None else seen
    uses = set()
    for name in includes_of(path):
        local = os.path.normpath(os.path.join(os.path.dirname(path), name))
        base = os.path.basename(name)
        if base in owners and not os.path.exists(local):
            uses.add(owners[base])
        elif os.path.exists(local) and folder_of(top, local) is None:
            if local not in seen:
                seen.add(local)
                uses |= direct_uses(top, local, owners, seen)
        elif base in owners:
            uses.add(owners[base])
    return uses


def folder_graph(top, owners):
    graph = {}
    for folder in MAY_USE:
        uses = set()
        for name in os.listdir(os.path.join(top, folder)):
            if name.endswith((".cpp", ".h")):
                uses |= direct_uses(top, os.path.join(top, folder, name), owners)
        graph[folder] = uses - {folder}
    return graph


def closure(graph, folders):
    result, todo = set(), list(folders)
    while todo:
        folder = todo.pop()
        if folder not in result:
            result.add(folder)
            todo.extend(graph.get(folder, ()))
    return result


def include_folders(top, arguments):
    folders = set()
    for at, argument in enumerate(arguments):
        path = None
        if argument == "-I" and at + 1 < len(arguments):
            path = arguments[at + 1]
        elif argument.startswith("-I"):
            path = argument[2:]
        if path and os.path.normpath(os.path.dirname(path)) == top:
            name = os.path.basename(os.path.normpath(path))
            if name in MAY_USE:
                folders.add(name)
    return folders


def target_of(arguments):
    """The target a compile belongs to, from its object's folder CMakeFiles/TARGET.dir."""
    output = arguments[arguments.index("-o") + 1]
    return re.search(r"CMakeFiles/([^/]+)\.dir/", output).group(1)


def compile_commands(top, build):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as file:
        for entry in json.load(file):
            path = os.path.normpath(entry["file"])
            if path.startswith(os.path.normpath(build) + os.sep) or not path.startswith(top):
                continue  # generated sources
            arguments = entry.get("arguments") or shlex.split(entry["command"])
            yield path, entry["directory"], arguments


def check_include_paths(top, build, owners, graph):
    targets = {}
    for path, _, arguments in compile_commands(top, build):
        uses, given, folders = targets.setdefault(target_of(arguments), (set(), set(), set()))
        uses |= direct_uses(top, path, owners)
        given |= include_folders(top, arguments)
        folders.add(folder_of(top, path))
    problems = []
    for target, (uses, given, folders) in sorted(targets.items()):
        own = next(iter(folders)) if len(folders) == 1 else None
        needed = closure(graph, uses | ({own} if own else set()))
        if given - needed:
            problems.append(f"{target}: linked but not included: {' '.join(sorted(given - needed))}")
        if own and needed - {own} - MAY_USE[own]:
            problems.append(f"{target}: includes a folder above its own: "
                            f"{' '.join(sorted(needed - {own} - MAY_USE[own]))}")
    return problems


FOLDER_TARGET = re.compile(r"kt_folder_(?:library|program)\(\s*([\w-]+)([^)]*)\)")


def check_link_lines(top, graph):
    """The folders that each folder's CMake file links against those its files include."""
    problems = []
    for folder in sorted(MAY_USE):
        with open(os.path.join(top, folder, "CMakeLists.txt"), encoding="utf-8") as file:
            calls = FOLDER_TARGET.findall(file.read())
        for target, arguments in calls:
            linked = set(arguments.split()) & set(MAY_USE)
            if linked != graph[folder]:
                problems.append(f"{folder}/CMakeLists.txt: {target} links "
                                f"{' '.join(sorted(linked)) or 'no folder'}, its files include "
                                f"{' '.join(sorted(graph[folder])) or 'no folder'}")
    return problems


def probe_command(arguments, probe):
    """The compile command with the probe as its source, checked for syntax only."""
    command, skip = [], False
    for argument in arguments:
        if skip:
            skip = False
        elif argument in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
        elif argument not in ("-MD", "-MMD"):
            command.append(argument)
    return command + ["-fsyntax-only", "-c", probe]


def check_upward_includes(top, build, owners):
    problems, probes = [], 0
    first_source = {}
    for path, directory, arguments in compile_commands(top, build):
        folder = folder_of(top, path)
        if folder and folder not in first_source:
            first_source[folder] = (directory, arguments)
    header_of = {}
    for name, folder in sorted(owners.items()):
        header_of.setdefault(folder, name)
    with tempfile.TemporaryDirectory() as scratch:
        for folder, (directory, arguments) in sorted(first_source.items()):
            for above in sorted(set(LAYERS) - MAY_USE[folder] - {folder}):
                probe = os.path.join(scratch, f"{folder}-includes-{above}.cpp")
                with open(probe, "w", encoding="utf-8") as file:
                    file.write(f'#include "{header_of[above]}"\n')
                run = subprocess.run(probe_command(arguments, probe), cwd=directory,
                                     capture_output=True, text=True)
                probes += 1
                if run.returncode == 0 or f"{header_of[above]}: No such file" not in run.stderr:
                    problems.append(f"{folder} can include {header_of[above]} of {above}:\n"
                                    f"{run.stderr.strip()}")
    return problems, probes


def main():
    top, build = (os.path.realpath(argument) for argument in sys.argv[1:3])
    owners = headers_by_name(top)
    graph = folder_graph(top, owners)
    problems = check_link_lines(top, graph) + check_include_paths(top, build, owners, graph)
    upward, probes = check_upward_includes(top, build, owners)
    problems += upward
    for problem in problems:
        print(problem)
    print(f"{probes} upward includes probed, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
