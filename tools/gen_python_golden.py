#!/usr/bin/python3
"""Writes the expected syntax trees for the Python source view's tests.

The reference is CPython 3.14's own ast module. No Debian package offers it, so the tool runs
itself under the npm package pyodide (CPython 3.14 compiled to WebAssembly) with node; fetch it
once into a scratch folder outside the repository:

    (mkdir -p /tmp/pyodide && cd /tmp/pyodide && npm install pyodide@314.0.8)
    /usr/bin/python3 tools/gen_python_golden.py [--pyodide /tmp/pyodide/node_modules/pyodide]

For every tests/fixtures/python/corpus/*.py it writes golden/<name>.json holding either the
ast.walk order of the tree or the syntax error; for the small sources listed in CASES below it
writes golden/syntax_cases.json. A node is [class, lineno, col_offset, end_lineno,
end_col_offset, scalars] where scalars are the node's non-node fields in _fields order
(identifiers, integers, constants in a tagged form). Nothing here runs when the tests run.
"""

import ast
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import warnings

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "fixtures" / "python"

# Small sources, each accepted or refused as ast.parse decides. Texts are str sources.
CASES = [
    # Python 2 forms and other removed syntax
    'print "x"\n',
    "print >>f, x\n",
    "print >>f\n",
    'exec "x = 1"\n',
    "a <> b\n",
    "x = 0777\n",
    "x = 10L\n",
    "x = 0xFFL\n",
    'x = ur"abc"\n',
    "x = `a`\n",
    "try:\n    pass\nexcept E, e:\n    pass\n",
    "def f((a, b)):\n    pass\n",
    "async = 1\n",
    "type X = int\n",
    "def f[T](x): pass\n",
    # literal rules
    'x = "a" b"b"\n',
    'x = b"a" "b"\n',
    'x = "\\x4"\n',
    'x = "\\u12"\n',
    'x = "\\U0011FFFF"\n',
    'x = "\\N{NO SUCH NAME}"\n',
    'x = "\\N{LATIN SMALL LETTER A}\\N{em dash}\\N{LATIN CAPITAL LETTER GHA}"\n',
    'x = b"\\N{DASH}\\u1234"\n',
    'x = b"caf\u00e9"\n',
    'x = r"\\x4"\n',
    "x = 1_\n",
    "x = 1__0\n",
    "x = 0_7\n",
    "x = 00\n",
    "x = 0x\n",
    "x = 0b102\n",
    "x = 1e\n",
    "x = 1_000.000_1e1_0j\n",
    "x = 09.5\n",
    "x = 0777j\n",
    "x = 123456789012345678901234567890\n",
    "x = 0xFFFFFFFFFFFFFFFFFFFF\n",
    "x = 9223372036854775807, 9223372036854775808\n",
    "x = 1e400, 1e-400, 0.1\n",
    # f-strings
    'x = f"{}"\n',
    'x = f"}"\n',
    'x = f"{a!x}"\n',
    'x = f"{a!r:>{w}}"\n',
    'x = f"{a:{b:{c}}}"\n',
    'x = f"{"a"}"\n',
    "x = f'{\"a\"}'\n",
    'x = f"{a[\'b\']}"\n',
    'x = f"{\\"a\\"}"\n',
    'x = f"{a # c}"\n',
    'x = f"{*a}"\n',
    'x = f"{*a,}"\n',
    'x = f"{yield}"\n',
    'x = f"{a=}" f"{b = !s}" f"{c=:>3}"\n',
    'x = f"{{}}{{{a}}}}}"\n',
    'x = f"{x:=10}" f"{(y:=10)}"\n',
    "x = f'''{\na\n}'''\n",
    'x = f"{a\n}"\n',
    # arguments and parameters
    "f(a=1, b)\n",
    "f(**a, b)\n",
    "f(**a, *b)\n",
    "f(a=1, *b)\n",
    "f(x for x in y)\n",
    "f(x for x in y, 1)\n",
    "f((*a))\n",
    "def f(a=1, b): pass\n",
    "def f(a, /, b, *, c): pass\n",
    "def f(/, a): pass\n",
    "def f(*): pass\n",
    "def f(*, **k): pass\n",
    "def f(**k, a): pass\n",
    "def f(*a, *b): pass\n",
    "def f(a, *, b=1, c): pass\n",
    "lambda a=1, b: 0\n",
    "lambda: (yield)\n",
    # targets
    "f() = 1\n",
    "del f()\n",
    "del *a\n",
    "del (a, b), [c]\n",
    "(a, b) += 1\n",
    "a, b += 1\n",
    "x: int, y = 1\n",
    "[x]: int\n",
    "(x): int = 1\n",
    "with a as f(): pass\n",
    "with a as (b, c): pass\n",
    "for f() in x: pass\n",
    "*a = b\n",
    "*a, = b\n",
    "x = *a\n",
    "*a\n",
    "a = b = *c, d\n",
    "x = *a + b\n",
    "f(*a.b(), *c[0] + d)\n",
    "x = *a.b, c\n",
    # unparenthesised tuples unpacking an operand that is not a name
    "x = a, *[]\n",
    "x = 1, *()\n",
    "x = *[], a\n",
    "x = a, *(b)\n",
    'x = a, *"s", *b"s", *1, *{1}, *-a, *..., *None, *[] + b\n',
    "host, *rest = endpoint, *[]\n",
    "def f():\n    return a, *[]\n",
    "def f():\n    yield a, *[]\n",
    "x[a, *[]]\n",
    "x[*()]\n",
    "for x in a, *[]: pass\n",
    "for *[], x in y: pass\n",
    "a, b = *[], c\n",
    "*[], a = b\n",
    "x += a, *[]\n",
    "x: t = a, *[]\n",
    "if x: *(), a\n",
    "x = a, \\\n *[]\n",
    "x = *[]\n",
    "x = a, *[] if b else c\n",
    "x = a, *not b\n",
    "x = lambda: *[], a\n",
    "del a, *[]\n",
    "with a, *[]: pass\n",
    "match x:\n    case a, *[]: pass\n",
    # walrus, yield and starred placement
    "x := 1\n",
    "(x := 1)\n",
    "f(x := 1)\n",
    "y = x := 1\n",
    "[x := 1, 2]\n",
    "a[x := 1]\n",
    "if x := 1: pass\n",
    "[y for x in z if y := x]\n",
    "[yield x]\n",
    "x = yield\n",
    "a[*b]\n",
    "[x for x in a, b]\n",
    "x = a as b\n",
    "await -x\n",
    "await x ** 2\n",
    "-x ** 2\n",
    # imports
    "from a import b,\n",
    "from a import (b,)\n",
    "from a import b.c\n",
    "from . import *\n",
    "from .... import x\n",
    "import a . b as c\n",
    # layout
    "if x:\n    a;\n",
    "if x: a; b ;  \n",
    "if x:\n    a \\\n ;\n",
    "def f():\n    if x: a;\n",
    "try:\n  a;\nexcept E: b;\n",
    "if x:\npass\n",
    "if x:\n  a\n    b\n",
    "if x:\n    a\n  b\n",
    "  a = 1\n",
    "if x:\n\tif y:\n        pass\n",
    "if x:\n        a\n\tb\n",
    "x = (1,\n",
    "x = 1)\n",
    "x = [1)\n",
    "x = 1 \\ 2\n",
    "x = 1 \\\n  + 2\n",
    "x = $\n",
    "x = a \u20ac b\n",
    "x\u200b = 1\n",
    "\ufb01 = \u00b5\n",
    "x = '''abc\n",
    "x = 'abc\n",
    "x = 1\r\ny = 2\rz = 3\n",
    "x = '''a\r\nb'''\n",
    "x = 1\x00\n",
    "\ufeffx = 1\n",
    "x = " + "(" * 200 + "1" + ")" * 200 + "\n",
    "x = " + "(" * 201 + "1" + ")" * 201 + "\n",
    # statements
    "assert a, b, c\n",
    "raise a, b\n",
    "try:\n    pass\nexcept* E:\n    pass\n",
    "try:\n    pass\n",
    "class A(x for x in y): pass\n",
    "match x:\n    case 1 | 2 as y if y: pass\n    case _: pass\n",
    "match x:\n    case {**_}: pass\n",
    "match x:\n    case A(b=1, c): pass\n",
    "match x:\n    case 1 + 2: pass\n",
    "match x:\n    case 1j + 2: pass\n",
    "match x:\n    case f'{a}': pass\n",
    "match x:\n    case a.b as _: pass\n",
    "match = case = type = _ = 1\n",
    "return 1\n",
    "nonlocal x\n",
    "break\n",
    "await x\n",
    # 3.12 to 3.14 syntax
    "type X = int\n",
    "type X[T] = list[T]\n",
    "type = 1\ntype(x).y = type[0]\n",
    "if x: type X = int\n",
    "x = 1; type Y = x\n",
    "type X[] = int\n",
    "type X[T] = yield\n",
    "type X = *a\n",
    "type X.y = int\n",
    "def f[T, *Ts, **P](): pass\n",
    "def f[T: int = str, U: (a, b) = c](): pass\n",
    "def f[T = int, U](): pass\n",
    "def f[*Ts: int](): pass\n",
    "def f[**P: int](): pass\n",
    "def f[T: int: str](): pass\n",
    "def f[T = int = str](): pass\n",
    "def f[T,](): pass\n",
    "class A[T](B): pass\n",
    "class A[T = int]: pass\n",
    "def f[T = int](x=1, *, y: T = 2) -> T: pass\n",
    "class C[T = dict[str, int], *Ts = *tuple[T, ...]](B, metaclass=M): x = 1\n",
    "def f[T = (yield)](): pass\n",
    "def f[T = *a](): pass\n",
    "x[T = 1]\n",
    "f(x=[a == b], y={T: 1})\n",
    "d = {x: y for x in [1]}\nf(a=b == c)\n",
    "try:\n    pass\nexcept A, B:\n    pass\n",
    "try:\n    pass\nexcept* A, B:\n    pass\n",
    "try:\n    pass\nexcept A, B as e:\n    pass\n",
    "try:\n    pass\nexcept*:\n    pass\n",
    "try:\n    pass\nexcept A:\n    pass\nexcept* B:\n    pass\n",
    "try:\n    pass\nelse:\n    pass\n",
    "try:\n    pass\nfinally:\n    pass\n",
    "await await a\n",
    "async def f():\n    await await a\n",
    'x = f"{lambda x:x}"\n',
    'x = f"{(lambda x:x)}"\n',
    'x = f"{"a" + \'b\' + f"{"c"}"}"\n',
    'x = f"{a # comment\n}"\n',
    'x = f"{\'\\n\'.join(a)}"\n',
    'x = f"{a:{b:{c:{d}}}}"\n',
    'x = f"{a!r:>{w}=}"\n',
    'x = f"{x:=10}"\n',
    'x = t"{a}" t"b"\n',
    'x = t"{a}" "b"\n',
    'x = "a" t"b"\n',
    'x = t"a" f"b"\n',
    'x = b"a" t"b"\n',
    'x = bt"a"\n',
    'x = ft"a"\n',
    'x = t"{lambda: 1}"\n',
    'x = t"{a=} {b!a:{c}}"\n',
    'x = u"a" f"{b}" "c"\n',
    'x = f"{a}" u"b"\n',
    'x = f"{"\n"}"\n',
    'x = f"{a\n"\n',
    'x = f"a\nb"\n',
    # an "as" after a lambda or a conditional binds the whole item or exception type
    'with lambda: a as v, b if c else lambda x=1: d as w:\n    pass\n',
    'with (\n    a if c else d as v,\n    lambda: e as (f, g),\n):\n    pass\n',
    'with (lambda: a\n      if b else c as v.w): pass\n',
    'try:\n    pass\nexcept a if b else c as v:\n    pass\nexcept lambda: d as w:\n    pass\n',
    'try:\n    pass\nexcept* a if b else lambda: c as v:\n    pass\n',
    'with a if lambda: b else c as v:\n    pass\n',
    'try:\n    pass\nexcept a, b if c else d as v:\n    pass\n',
    'with (a if c else d as v, y := e):\n    pass\n',
    # a parenthesised with list holding a walrus or a starred item is one tuple
    'with (y := a, b):\n    pass\n',
    'async def f():\n    async with (\n        *a,\n        b,\n    ):\n        pass\n',
    'with (a, *b) as v, (y := c,):\n    pass\n',
    'with (*a, b as v):\n    pass\n',
    # a star in a subscript or a call unpacks a whole expression
    'x[*a if c else d, *e or f, *g < h]\n',
    'x[*a.b or c] = x[*-d if e else f]\n',
    'del x[*not a], x[*lambda: b]\n',
    'x[*a.b]\n',
    'f(*a or b, *c if d else e)\n',
    'x = *a & b ^ c\ny = x[*a.b & c ^ d & e, *f ^ g & h]\n',
    '[*a or b]\n',
    'x = *a if b else c,\n',
    'x[*a or b:c]\n',
    # a lambda or a conditional where Python takes a disjunction needs parentheses
    'a if b if c else d else e\n',
    'x = (a if\n     lambda: 0 else d)\n',
    '[x for x in lambda: y]\n',
    '[x for x in a if b if lambda: y]\n',
    '[x for x in a if b else c]\n',
    'x = (a or\n     not lambda: b)\n',
    'x = f"{x:{lambda: 1}}"\n',
    'x = t"{x:{y:{lambda: 1}}}"\n',
    'x = a if (b if c else d) else lambda: e\n',
    '[x for x in (lambda: y) if (lambda: z)]\n',
    'x = f"{x:{(lambda: 1)}}"\n',
    'x = f"{b, lambda: a}"\n',
    'x = f"{a:{b if c else lambda: d}}"\n',
    'x = f"{a, (lambda: b), [lambda: c]}"\n',
    # parentheses around a single target leave it the target of an augmented assignment
    '(a) += 1\n((a.b)) -= 2\n(\n    a[b]  # c\n) *= 3\n',
    '(a, ) += 1\n',
    '([a]) += 1\n',
    # forms large projects write
    'with (\n    open("a") as fa,\n):\n    pass\n',
    'with (\n    open("a") as fa\n):\n    pass\n',
    'with (open("a") as fa, open("b")):\n    pass\n',
    'with (a, b):\n    pass\n',
    'with open("a") if c else open("b") as fh:\n    pass\n',
    'with a if b else c:\n    pass\n',
    "match x:\n    case P(part=str() as c):\n        pass\n",
    "match x:\n    case P(a, part=str() as c, q=[1, 2] as d):\n        pass\n",
    "match x:\n    case P(part=1 | 2 as c):\n        pass\n",
    "match x:\n    case P(part=str() as c, d):\n        pass\n",
    "y = (item := 1 if c else None)\n",
    "y = [item := a if b else c if d else e]\n",
    "y = item := 1 if c else None\n",
    "a & b ^ c\n",
    "a ^ b & c\n",
    "a ^ b & c & d ^ e | f & g\n",
    "a & (b ^ c) & d\n",
    "a << b & c ^ d >> e\n",
    'x = ' + 'f"{' * 149 + '1' + '}"' * 149 + '\n',
    'x = ' + 'f"{' * 150 + '1' + '}"' * 150 + '\n',
    'x = ' + '(' * 99 + 'f"{' + '(' * 100 + '1' + ')' * 100 + '}"' + ')' * 99 + '\n',
    'x = ' + '(' * 100 + 'f"{' + '(' * 100 + '1' + ')' * 100 + '}"' + ')' * 100 + '\n',
    'x = f"{a:\n}"\n',
    "x = f'''{a:\n}'''\n",
    'x = f"{a:{b}}" f"{a:{b:{c}}}"\n',
    "if x\n: pass\n",
    "def\nf(): pass\n",
    "class C\n(B): pass\n",
    "with a\n: pass\n",
    "@d\n\n@e\nclass C: pass\n",
    "if x:\n\n    # c\n\n    pass\n\nelse:\n    pass\n",    # a "|" chain after a generic type associates to the left
    "type X = a[b] | c | d\n",
    "def f[T: a[b] | c & d | e ^ f | g = h[i] | (j | k) | m](x: n[o] | p | q): pass\n",
    "def f(x: a[b] | c | d if e else f) -> g[h] | i if j else k: pass\n",
    # a starred item alone in a generic type's brackets is still a tuple
    "type X = tuple[*Ts]\n",
    "def f[T: a[*b] = c[*d]](x: e[*f]) -> g[*h]: pass\n",
    # a comma may end an except clause's types
    "try:\n    pass\nexcept A,:\n    pass\nexcept B, C , :\n    pass\n",
    "try:\n    pass\nexcept* A, # c\n:\n    pass\n",
    "try:\n    pass\nexcept A as e,:\n    pass\n",
    "try:\n    pass\nexcept,:\n    pass\n",
    # a body continued onto the next line with a backslash stays on its header's line
    "def f():\n    if x:\\\n        a = 1; b\n    while (x\n    ):\\\n pass\n    else:\\\npass\n",
    "if x: \\\n  pass\n  y\n",
    # ":=" at the top of a field starts the format_spec; "=" text leaves comments out
    'x = f"{x:=10!r}" f"{x:=10!r:>5}" f"{x:=10=}"\ny = t"{ x :=10!z}"\n',
    "x = f\"{(x, # c\n y) # d\n=}\"\ny = t\"{'#' # e\n=!r:>4}\"\n",
    # a type statement as the body on a compound header's line
    "class C: type X[T = int, *Ts = *a] = T; type Y[U = str] = U\n",
    "x = type X[T = int]\n",
    # a lambda's defaults inside a type parameter's default
    "def f[T = lambda x=1, *, y=(2): x, U = lambda: 0, V: (lambda z=3: z) = int](): pass\n",
    # where a type goes, a subscripted name is an ordinary subscript: slices, walruses, calls and
    # further subscripts follow it (a number stands in for the name while the grammar reads it)
    "x: g[a]() = 1\ntype X = g[a]()\ntype Y = a[b][c]\n",
    "def f[T: a[b:c] = d[e:f, ::2](), *Ts = *g[h][i]](x: j[k:l] if m else n, *y: o[p]()) -> q[(r := 1)]: pass\n",
    "a[b]: c[d:e] = \u00b5[f]; x: type[a:b]\n",
    "print[x]; exec[y]; x = None[0], a.b[c], *d[e]\nmatch[a] = 1\nmatch [a]:\n    case [b]: pass\n",
    "match x:\n    case a[0]: pass\n",
    "f(a[0]=1)\n",
    # inside brackets a line left of the block neither ends it nor moves the nodes that follow
    "class C:\n    def f[\n# c\n\nT:\nint =\n  str](self): pass\n    type X[\nT = int] = T\n    y = (1 +\n\n2, a[\nb:c], {d:\ne})\n    z = 3\n",
    "class C:\n\tx = [a for\n  b in c]; y = f(a=\n1)\n\tdef g(a:\nb, c=\nd) -> (\ne): pass\n",
    "class C:\n    y = (a +\nb)\n    def f[\nT](self): pass\n    z = 1 +\n",
    "class C:\n    y = (a +\nb, c d)\n",
    # parentheses around a single augmented-assignment target
    "(a) += 1\n((b.c)) -= 1\n(d[e:f]) *= 2\n",
    "((a, b)) += 1\n",
    # a ":" at the top of a field starts the format specifier even when "=" follows it
    'x = f"{x:=^20}" f"{x:={y}}" f"{x:={y}=}!r" f"{x:=}"\ny = t"{x:=^20}" t"{ x:={y}!r}"\n',
    'x = f"{x := 1 if c else d}" f"{a:{x := 1 if c else d}}"\ny = t"{x := 1 if c else d!r}"\n',
    # nor may a bare lambda stand in a format specifier's field
    'x = f"{a:{(lambda: 0)}} {a:{x:=1}}"\n',
    'x = f"{a:{b}{lambda: 0}}"\n',
    # a star beginning an item at a field's top unpacks any operand
    'x = f"{*(a, b)}" f"{a, *[i for i in b], * -c}" f"{ *await a !r:>{*(w,)}}"\n',
    'x = f"""{a,\n*(b)}""" t"{*{c}}" f"{[*(d)]} {a * (b)} {a, b * -c}"\n',
    'x = f"{*(x := 1) = }"\n',
]

# A parenthesised with list of one item and a trailing comma holds that item, not a tuple; a
# walrus or star still makes the parentheses a tuple's, and outside them no comma may end the list.
WITH_ITEM_CASES = [
    'with (\n    patch("x.y", z),\n):\n    pass\n',
    "with (a,):\n    pass\nwith ((a),):\n    pass\nwith ((a, b),):\n    pass\n",
    "with (\n    a,  # comment\n):\n    pass\n",
    "async def f():\n    with (await a,):\n        pass\n    async with (a,):\n        pass\n",
    "with (a as b,):\n    pass\nwith (a, b,):\n    pass\nwith (a,) as b:\n    pass\nwith (a,), b:\n    pass\n",
    "with (y := a,):\n    pass\nwith (*a,):\n    pass\n",
    "with (y := a if c else d,):\n    pass\nwith (y := a if c else d, b):\n    pass\n",
    "with (yield,):\n    pass\n",
    "with (a),:\n    pass\n",
    "with a as b,:\n    pass\n",
]

# A line feed in a replacement field before a line left of the block, after a string in the
# same f-string.
FIELD_LINE_CASES = [
    "def f():\n    x = f\"{'a'}{\nb}\"\n",
    "def f():\n    x = f\"{d['k'][\n0]}\"\n    y = f\"{'a' + b[\n0]}\"\n",
    "def f():\n    x = f\"{b:{'a'}}{\nc}\"\n",
    "def f():\n    x = f'{\"a\"[\n0]}'\n",
    "class C:\n    x = f\"{'a'}{\nb}\"\n    y = t\"\"\"{'a'}{\n# c\nb}\"\"\"\n",
]

# Refused as CPython's compiler and tokenizer refuse them; a backslash that continues a line from
# its indentation sets the indentation by its own column (the first one's unless that is 0).
REFUSED_CASES = [
    "from __future__ import nope\n",
    "from __future__ import annotations, braces\n",
    "x = 1\\\n",
    "x = 1\n\\\n",
    "x = 1\n\\\n    y = 2\n",
    "if x:\n    \\\n    y = 2\nclass C:\n  \\\n      \\\n  z = 1\n  w = 2\n",
    "  \\\nx = 1\n",
    "if x:\n  \\\n        y = 2\n  z = 3\n",
    "if x:\n    \\\ny = 2\n",
    "def f():\n    \\\nreturn 1\n",
    "if x:\n\t\\\n  y = 1\n\tz = 2\n",
    "if x:\n\\\n  \\\n      y = 1\n  z = 2\n",
    "if x:\n    y = 1\n  \\\n    z = 2\n",
    "f(,)\n",
    "class A(,): pass\n",
    # in a display a star (or a dict display's "**") unpacks an operand of "|" only
    "x = (*a if c else d,)\n",
    "x = [*not a]\n",
    "x = {**a or b}\n",
    "x = {**a | b, **(c or d)}; f(**a or b)\n",
]

# Format specifiers: a debug field's text, a named escape, an escaped brace before a doubled one.
SPECIFIER_CASES = [
    'x = f"{x:{y=}}" f"{x:{y = !r:>3}}"\ny = t"{x:{y=}}"\n',
    'x = f"{x:\\N{EM DASH}>10}" f"{x:a\\N{EM DASH}}" f"{x:\\N{EM DASH}b{y}}"\ny = t"{x:{y:\\N{BULLET}<3}}"\n',
    'x = f"\\{{x}}" f"\\{x}" f"\\}}" rf"\\{{x}}"\n',
]

CASES += WITH_ITEM_CASES + FIELD_LINE_CASES + REFUSED_CASES + SPECIFIER_CASES


def tag_float(value):
    if math.isnan(value):
        return "nan"
    return repr(value)


def tagged(value):
    if value is None:
        return {"None": None}
    if value is Ellipsis:
        return {"Ellipsis": None}
    if isinstance(value, bool):
        return {"bool": value}
    if isinstance(value, int):
        return {"int": str(value)}
    if isinstance(value, float):
        return {"float": tag_float(value)}
    if isinstance(value, complex):
        return {"complex": [tag_float(value.real), tag_float(value.imag)]}
    if isinstance(value, bytes):
        return {"bytes": value.hex()}
    if isinstance(value, str):
        try:
            value.encode("utf-8")
            return {"str": value}
        except UnicodeEncodeError:
            return {"str_hex": value.encode("utf-8", "surrogatepass").hex()}
    raise TypeError(type(value))


IDENTIFIER_LISTS = {(ast.Global, "names"), (ast.Nonlocal, "names"), (ast.MatchClass, "kwd_attrs")}
# Fields that hold a node when present; None there is an absent child, not a scalar.
NODE_FIELDS = {"returns", "value", "exc", "cause", "msg", "vararg", "kwarg", "annotation", "format_spec",
               "bound", "default_value",
               "lower", "upper", "step", "optional_vars", "guard", "pattern", "type"}


def scalars(node):
    out = []
    for name in node._fields:
        value = getattr(node, name, None)
        if isinstance(value, ast.AST):
            continue
        if isinstance(value, list):
            if (type(node), name) in IDENTIFIER_LISTS:
                out.append(value)
            continue
        if name == "value" and isinstance(node, (ast.Constant, ast.MatchSingleton)):
            out.append(tagged(value))
        elif value is None and name in NODE_FIELDS:
            continue
        else:
            out.append(value)
    return out


def dump_nodes(tree):
    nodes = []
    for node in ast.walk(tree):
        position = [getattr(node, attr, None) for attr in ("lineno", "col_offset", "end_lineno", "end_col_offset")]
        nodes.append([type(node).__name__, *position, scalars(node)])
    return nodes


def outcome(source):
    # The view drops one leading byte-order mark on purpose (editors write it into .py files);
    # CPython refuses it in a str source, so the reference parses the text without it.
    if source.startswith("\ufeff"):
        source = source[1:]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # invalid escapes in the corpus are deliberate
            tree = ast.parse(source)
    except SyntaxError as error:
        return {"accept": False, "lineno": error.lineno, "message": error.msg}
    except ValueError as error:
        return {"accept": False, "lineno": None, "message": str(error)}
    return {"accept": True, "nodes": dump_nodes(tree)}


REFERENCE = (3, 14)
DEFAULT_PYODIDE = "/tmp/pyodide/node_modules/pyodide"

# Loads pyodide, makes the repository visible inside it at the same path, and runs this file.
LAUNCHER = """
import { loadPyodide } from "%(pyodide)s/pyodide.mjs";
const py = await loadPyodide({ indexURL: "%(pyodide)s/" });
py.FS.mkdirTree("%(root)s");
py.FS.mount(py.FS.filesystems.NODEFS, { root: "%(root)s" }, "%(root)s");
py.globals.set("argv", %(argv)s);
py.runPython(`import runpy, sys; sys.argv = list(argv); runpy.run_path("%(script)s", run_name="__main__")`);
"""


def run_under_pyodide(pyodide, script=__file__, args=()):
    """Runs `script` with `args` under CPython 3.14; files outside the repository are not seen."""
    pyodide = os.path.abspath(pyodide)
    if not os.path.isfile(os.path.join(pyodide, "pyodide.mjs")):
        sys.exit(f"pyodide not found in {pyodide} (see the instructions at the top of this file)")
    script = pathlib.Path(script).resolve()
    argv = json.dumps([str(script), *args])
    launcher = LAUNCHER % {"pyodide": pyodide, "root": ROOT, "script": script, "argv": argv}
    with tempfile.TemporaryDirectory() as scratch:
        path = pathlib.Path(scratch) / "launch.mjs"
        path.write_text(launcher, encoding="utf-8")
        # The parser recurses deeply on nested sources; WebAssembly needs a large native stack.
        command = f"ulimit -s unlimited && exec node --stack-size=65500 {path}"
        return subprocess.run(["bash", "-c", command]).returncode


def main():
    if sys.version_info[:2] != REFERENCE:
        pyodide = DEFAULT_PYODIDE
        if len(sys.argv) == 3 and sys.argv[1] == "--pyodide":
            pyodide = sys.argv[2]
        sys.exit(run_under_pyodide(pyodide))
    golden = FIXTURES / "golden"
    golden.mkdir(parents=True, exist_ok=True)
    for path in sorted((FIXTURES / "corpus").glob("*.py")):
        result = outcome(path.read_bytes().decode("utf-8"))
        (golden / (path.stem + ".json")).write_text(json.dumps(result, indent=1) + "\n", encoding="utf-8")
    cases = []
    for source in CASES:
        cases.append({"source": source, **outcome(source)})
    (golden / "syntax_cases.json").write_text(json.dumps(cases, indent=1) + "\n", encoding="utf-8")
    print(f"{len(cases)} cases, reference {sys.version.split()[0]}")


if __name__ == "__main__":
    main()
