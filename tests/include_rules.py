"""Fails when a source file under src/ breaks the include rules.

Layers, lowest first: table < view < manipulation < sql < lib. A file
includes only its own layer and the layers below it. Inside sql the same
holds for its stages, lowest first: the common error, parser, planner (with
the predicate push-down it ends with), optimizer, execution, result, and the
engine that runs them all. Headers of Arrow, Parquet, Python and ICU stay in the few
files that need them: a file that holds one, directly or through one of
our headers, must be listed below for that library.

Usage: python include_rules.py SRC_DIR. Prints every broken rule, exits 1
if there is one.
"""

import re
import sys
from pathlib import Path

LAYERS = ["table", "view", "manipulation", "sql", "lib"]

# The stages of sql, lowest first, each a folder or a file stem under sql/.
SQL_STAGES = ["error", "parser", "planner", "optimizer", "execution", "result", "engine"]

# Each outside library: how its headers are named, and the files allowed to
# hold them (a path ending in "/" allows the whole folder).
LIBRARIES = {
    "Arrow": (
        lambda name: name.startswith("arrow/"),
        [
            "table/utils/parquet_io.h",
            "table/utils/parquet_io.cpp",
            "table/storage/table_data_file.cpp",
            "manipulation/utils/parquet_native.cpp",
            "sql/result/result_arrow.cpp",
            "sql/result/result_arrow_ipc.cpp",
            "sql/result/result_arrow_text.cpp",
        ],
    ),
    "Parquet": (
        lambda name: name.startswith("parquet/"),
        [
            "table/utils/parquet_io.h",
            "table/utils/parquet_io.cpp",
            "table/storage/table_data_file.cpp",
            "manipulation/utils/parquet_native.cpp",
        ],
    ),
    "Python": (
        lambda name: name == "Python.h" or name.startswith(("pyarrow/", "numpy/")),
        ["lib/"],
    ),
    "ICU": (
        lambda name: name.startswith("unicode/"),
        [
            "table/utils/debug_text.cpp",
            "table/utils/parquet_io.cpp",
            "view/operations/like_match.cpp",
        ],
    ),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def stage_of(path):
    """The file's place in SQL_STAGES, or None outside sql or outside every stage."""
    parts = path.split("/")
    if parts[0] != "sql" or len(parts) < 2:
        return None
    name = parts[1].split(".", 1)[0]
    return SQL_STAGES.index(name) if name in SQL_STAGES else None


def layer_of(path):
    return LAYERS.index(path.split("/", 1)[0]), stage_of(path) or 0


def allowed(path, places):
    return any(path == p or (p.endswith("/") and path.startswith(p)) for p in places)


def check(src):
    files = {
        p.relative_to(src).as_posix(): INCLUDE.findall(p.read_text())
        for p in sorted(src.rglob("*"))
        if p.suffix in (".h", ".cpp")
    }
    problems = []
    for path, includes in files.items():
        if path.split("/", 1)[0] not in LAYERS:
            problems.append(f"{path}: outside every layer {LAYERS}")
            continue
        if path.startswith("sql/") and stage_of(path) is None:
            problems.append(f"{path}: outside every stage of sql {SQL_STAGES}")
            continue
        for quote, name in includes:
            if quote != '"':
                continue
            if name not in files:
                problems.append(f'{path}: includes "{name}", which is not a file under src/')
            elif layer_of(name) > layer_of(path):
                problems.append(f'{path}: includes "{name}" from a higher layer or stage')

    # The outside headers each file holds, through our own headers too.
    held = {}

    def holds(path, seen=()):
        if path not in held:
            found = set()
            for quote, name in files[path]:
                if quote == "<":
                    found.update(lib for lib, (match, _) in LIBRARIES.items() if match(name))
                elif name in files and name not in seen:
                    found.update(holds(name, seen + (path,)))
            held[path] = found
        return held[path]

    for path in files:
        for lib in sorted(holds(path)):
            if not allowed(path, LIBRARIES[lib][1]):
                problems.append(f"{path}: holds a header of {lib} but is not among the files allowed to")
    return problems


def main():
    problems = check(Path(sys.argv[1]))
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
