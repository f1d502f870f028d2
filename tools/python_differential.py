#!/usr/bin/python3
"""Differential check of the Python source view against CPython 3.14, run by hand (never in CI).

Either generates small sources that combine expression forms (conditional, walrus, lambda,
starred, yield, await, comprehensions, f- and t-strings, subscripts, calls, operator chains)
with every place that takes an expression or a pattern (with items in and out of parentheses,
patterns, subscripts, decorators, annotations, defaults, type parameters, f-string fields and
specifiers, except clauses and more), each at module level and inside an async function, or
takes every *.py file below the given folders. Each source goes to CPython 3.14 (pyodide under
node, as tools/gen_python_golden.py runs it) and to build/python_tree_dump; verdicts and trees
(ast.walk order, positions, scalar fields) are compared.

    /usr/bin/python3 tools/python_differential.py [--pyodide DIR] [--build DIR] generated
    /usr/bin/python3 tools/python_differential.py [--pyodide DIR] [--build DIR] files FOLDER...

Prints the number of sources and of differences by kind, with a few examples; writes every
difference to BUILD/differential/differences-MODE.json. Runs may go side by side. Differences
worth keeping go into CASES of tools/gen_python_golden.py, which records CPython's answer for
the golden tests.
"""

import argparse
import itertools
import json
import os
import pathlib
import subprocess
import sys
import tempfile

TOOLS = pathlib.Path(__file__).resolve().parent
ROOT = TOOLS.parent
sys.path.insert(0, str(TOOLS))
import gen_python_golden as golden  # noqa: E402

EXPRESSIONS = [
    "a", "a if b else c", "(x := 1)", "x := 1", "lambda: 0", "lambda x=1: x", "*a", "*a, b",
    "yield", "yield a", "await a", "[i for i in a]", "(i for i in a)", "{i: i for i in a}",
    'f"{a}"', 'f"{a!r:>{w}}"', 't"{a}"', 'f"{a=}"', "a[b]", "a[b:c]", "a[*b]", "f(a)",
    "f(*a, **b)", "a & b ^ c", "a ^ b & c", "a | b & c", "not a", "-a ** b", "a[b]()", "(a, b)",
    "[a, *b]", "a, b", "a[b] | c | d", "tuple[*Ts]", "a or b",
]

# Expressions that hold another, to nest the forms above one level deeper.
WRAPPERS = [
    "({e})", "f({e})", "[{e}]", "{e} if c else d", "a if {e} else d", "x[{e}]", "lambda: {e}",
    'f"{{{e}}}"', "-({e})", "(y := {e})", "await {e}", "*{e}",
]

STATEMENTS = [
    "x = {e}\n", "{e}\n", "f({e})\n", "f(x={e})\n", "x[{e}]\n", "x[{e}, 1]\n",
    "with {e}:\n    pass\n", "with ({e}):\n    pass\n", "with {e} as v:\n    pass\n",
    "with ({e} as v,):\n    pass\n", "with ({e} as v):\n    pass\n",
    "with (\n    {e} as v,\n    w,\n):\n    pass\n",
    "@{e}\ndef f(): pass\n", "def f(x: {e}): pass\n", "def f(x={e}): pass\n",
    "def f() -> {e}: pass\n", "x: {e} = 1\n", "def f[T: {e}](): pass\n",
    "def f[T = {e}](): pass\n", "type X = {e}\n", "type X[T = {e}] = T\n", "class C({e}): pass\n",
    'x = f"{{{e}}}"\n', 'x = f"{{a:{{{e}}}}}"\n', 'x = t"{{{e}!r}}"\n',
    "try:\n    pass\nexcept {e}:\n    pass\n", "try:\n    pass\nexcept {e} as v:\n    pass\n",
    "try:\n    pass\nexcept* {e}:\n    pass\n", "for v in {e}: pass\n", "assert {e}\n",
    "if {e}: pass\n", "while {e}: pass\n", "del {e}\n", "{e} = 1\n", "{e} += 1\n",
    "[{e} for v in a]\n", "[v for v in {e}]\n", "{{{e}: 1}}\n", "raise {e}\n",
    "x = 1 if {e} else 2\n", "return {e}\n",
    # inside brackets, lines left of the block; a format specifier that begins with "="
    "class C:\n    x = a[\n{e}]\n", "class C:\n    x = (a +\n{e})\n",
    "class C:\n    def f[\nT: {e}](self): pass\n", 'x = f"{{a:={{{e}}}}}"\n',
    # one parenthesised with item and a trailing comma; a field's line left of the block after a
    # string in the same f-string
    "with ({e},):\n    pass\n", "with (\n    {e},  # c\n):\n    pass\n",
    "def f():\n    x = f\"{{'a'}}{{\n{e}}}\"\n", "class C:\n    x = f'{{d[\"k\"][\n{e}]}}'\n",
    "def f():\n    x = f\"{{b:{{'a'}}}}{{\n{e}}}\"\n",
]

PATTERNS = [
    "1", "a", "_", "a.b", "[a, *b]", "{1: a, **r}", "P(a, b=c)", "P(b=str() as c)", "1 | 2",
    "(1 | 2) as v", "str() as s", "-1 + 2j", "None", "P(k=[1, 2] as d, j=x)", "f'{a}'",
]

PATTERN_PLACES = [
    "match x:\n    case {p}:\n        pass\n", "match x:\n    case [{p}]:\n        pass\n",
    "match x:\n    case P(k={p}):\n        pass\n", "match x:\n    case {p} if g:\n        pass\n",
    "match x:\n    case {{1: {p}}}:\n        pass\n", "match x:\n    case {p}, 2:\n        pass\n",
]


def in_async_function(source):
    return "async def g():\n" + "".join("    " + line + "\n" for line in source.splitlines())


def generated():
    expressions = list(EXPRESSIONS)
    expressions += [w.format(e=e) for w, e in itertools.product(WRAPPERS, EXPRESSIONS)]
    sources = []
    for statement, expression in itertools.product(STATEMENTS, expressions):
        source = statement.format(e=expression)
        sources += [source, in_async_function(source)]
    for place, pattern in itertools.product(PATTERN_PLACES, PATTERNS):
        sources.append(place.format(p=pattern))
    return list(dict.fromkeys(sources))


def python_files(folders):
    sources, names = [], []
    for folder in folders:
        for path in sorted(pathlib.Path(folder).rglob("*.py")):
            try:
                sources.append(path.read_bytes().decode("utf-8"))
            except (OSError, UnicodeDecodeError):
                continue
            names.append(str(path))
    return sources, names


def reference(args):
    """Under CPython 3.14: outcomes of the sources in one file, written to another."""
    sources = json.loads(pathlib.Path(args[0]).read_text(encoding="utf-8"))
    outcomes = [golden.outcome(source) for source in sources]
    pathlib.Path(args[1]).write_text(json.dumps(outcomes), encoding="utf-8")


def outcomes_of(sources, pyodide, build, scratch, batch=400):
    ours, theirs = [], []
    for start in range(0, len(sources), batch):
        chunk = scratch / "sources.json"
        chunk.write_text(json.dumps(sources[start:start + batch]), encoding="utf-8")
        answer = scratch / "reference.json"
        if golden.run_under_pyodide(pyodide, __file__, ["--reference", str(chunk), str(answer)]) != 0:
            sys.exit("CPython 3.14 under pyodide failed")
        theirs += json.loads(answer.read_text(encoding="utf-8"))
        dump = subprocess.run([str(build / "python_tree_dump"), str(chunk)], check=True,
                              capture_output=True, text=True).stdout
        ours += json.loads(dump)
        print(f"  {min(start + batch, len(sources))} of {len(sources)}", file=sys.stderr)
    return ours, theirs


def difference(ours, theirs):
    if theirs["accept"] != ours["accept"]:
        return "accepted, CPython refuses" if ours["accept"] else "refused, CPython accepts"
    if theirs["accept"] and theirs["nodes"] != ours["nodes"]:
        return "tree differs"
    return None


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--reference":
        return reference(sys.argv[2:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pyodide", default=golden.DEFAULT_PYODIDE)
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("mode", choices=["generated", "files"])
    parser.add_argument("folders", nargs="*")
    options = parser.parse_args()
    if options.mode == "generated":
        sources = generated()
        names = [None] * len(sources)
    else:
        sources, names = python_files(options.folders)
    build = pathlib.Path(options.build).resolve()
    # pyodide sees the repository only, so the lists travel through a folder of this run's own
    # below it (runs side by side must not share one).
    shared = ROOT / "build" / "differential"
    shared.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=shared) as scratch:
        ours, theirs = outcomes_of(sources, options.pyodide, build, pathlib.Path(scratch))
    found = {}
    for source, name, mine, reference_outcome in zip(sources, names, ours, theirs):
        kind = difference(mine, reference_outcome)
        if kind:
            found.setdefault(kind, []).append({"file": name, "source": source if name is None else None,
                                               "ours": {k: v for k, v in mine.items() if k != "nodes"},
                                               "cpython": {k: v for k, v in reference_outcome.items()
                                                           if k != "nodes"}})
    report = build / "differential" / f"differences-{options.mode}.json"
    report.parent.mkdir(parents=True, exist_ok=True)
    report.write_text(json.dumps(found, indent=1), encoding="utf-8")
    print(f"{len(sources)} sources, {sum(map(len, found.values()))} differ")
    for kind, items in sorted(found.items()):
        print(f"{kind}: {len(items)}")
        for item in items[:8]:
            print("   ", item["file"] or repr(item["source"]), item["ours"].get("message", ""),
                  "|", item["cpython"].get("message", ""))


if __name__ == "__main__":
    main()
