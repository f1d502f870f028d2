#!/usr/bin/python3
"""Writes the golden files under tests/fixtures/base/ from the Python behaviours that
ravik/base reproduces. Run once with Debian's /usr/bin/python3 when a table changes; the C++
tests only read the files it writes.

Every value travels through JSON. Python writes floats with ".0" or an exponent, so a value
read back in C++ keeps its float/int kind; float tables also carry Python's repr as text.
"""

import io
import json
import os
import posixpath
import re
import sys
import unicodedata

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "fixtures", "base")


def write(name, data):
    with open(os.path.join(OUT, name), "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1)
        f.write("\n")


# --- JSON -------------------------------------------------------------------------------

FLOATS = [100.0, 1e16, 1e15, 1e-5, 0.0001, -0.0, 0.0, 0.1, 1.5e-07, 2.5, 123456789.123,
          1.7976931348623157e308, 5e-324, -1.25e100, 1e22, 9007199254740993.0, 1 / 3, 12345678901234567.0]

JSON_VALUES = [
    ("scalars", [None, True, False, 0, -1, 2**63 - 1, -(2**63), 2**64 - 1, "", "plain"]),
    ("floats", FLOATS),
    ("non_ascii", ["é", "日本語", "Grüße, ß", "\u00a0\u2028\u2029", "\ufeffbom"]),
    ("emoji", ["😀", "a😀b", "\U0001F468\u200D\U0001F469"]),
    ("control", ["\x00\x01\x07\x08\t\n\x0b\x0c\r\x1b\x1f\x7f", "quote \" backslash \\ slash /"]),
    ("key_order", {"z": 1, "a": 2, "m": {"y": [], "b": {}}, "é": "ü"}),
    ("nested", {"list": [1, [2, [3, {"k": [None, {}]}]], []], "obj": {"inner": {"deep": 1.0}}}),
    ("empty_list", []),
    ("empty_dict", {}),
    ("top_string", "line\nbreak"),
    ("top_float", 1e-05),
]


def json_dumps_cases():
    return [{"name": name, "value": value, "dumps": json.dumps(value),
             "indent": json.dumps(value, indent=2),
             "indent_unicode": json.dumps(value, indent=2, ensure_ascii=False)}
            for name, value in JSON_VALUES]


LOADS_TEXTS = [
    '{"a": 1, "b": 2, "a": 3}',
    '{"a": {"x": 1}, "b": 0, "a": [1, 2]}',
    '{"outer": {"k": 1, "k": {"deep": true, "deep": false}}}',
    ' \t\n [1, 2.0, -0, -0.0, 1E2, 1e-7, "x", null, true, false] \r\n',
    '"\\ud83d\\ude00 \\u00e9 \\n \\/"',
    '"😀 é"',
    '18446744073709551615',
    '-9223372036854775808',
    '{}', '[]', '0', '"', '{', '[1,]', '{"a" 1}', "{'a': 1}", 'tru', '[1] x', '"a\nb"',
    '{"a": 1,}', '01', '-', '1.', '.5', '"\\x41"', '', '   ', '[1 2]', '{"a": 1} {"b": 2}',
]


def json_loads_cases():
    cases = []
    for text in LOADS_TEXTS:
        try:
            cases.append({"text": text, "dumps": json.dumps(json.loads(text))})
        except json.JSONDecodeError:
            cases.append({"text": text, "error": True})
    return cases


# --- text -------------------------------------------------------------------------------

STRIP_INPUTS = ["", "   ", "  a b  ", "\t\n\x0b\x0c\r x \r\n", "\x1c\x1d\x1e\x1fx\x85",
                "\u00a0\u1680\u2000\u200a word \u2028\u2029\u202f\u205f\u3000",
                "\u200bzero-width is not space\u200b", "a\u3000\u3000b  c", "é  ü", "\ufefftext\ufeff"]

CASE_INPUTS = ["Hello World", "straße", "İstanbul", "ΟΔΥΣΣΕΥΣ", "ﬁne ǅ ŉ", "ǰ", "Ωmega ω", "ÀÉÎÕÜ",
               "ΑΣ ΑΣ.", "ἀΙ ᾳ", "123 !?", ""]

SLICE_INPUT = "aé日😀z"
SLICE_BOUNDS = [None, -100, -6, -5, -2, -1, 0, 1, 2, 3, 5, 6, 100]

INVALID_UTF8 = ["80", "bf", "c0af", "c1bf", "c2", "c220", "e0808f", "e09f80", "eda080", "edbfbf",
                "ed9fbf", "e2", "e282", "e28241", "f08f8080", "f0908080", "f48f8080", "f4908080",
                "f5808080", "ff", "fe", "41c3a9ff", "efbbbf41", "f0", "f09f98", "f09f9841", "e2828220ff"]

NEWLINE_INPUTS = ["a\r\nb\rc\nd", "\r\r\n\n", "end\r", "\r\n", "no newline", "x\n\r"]

SPLIT_INPUTS = [("a,b,,c", ","), (",", ","), ("", ","), ("abc", "abc"), ("a--b--", "--"), ("日本日本", "本")]


def all_code_points():
    return (cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF)


def text_cases():
    case_map = []
    for cp in all_code_points():
        ch = chr(cp)
        if ch.lower() != ch or ch.upper() != ch:
            case_map.append([cp, ch.lower(), ch.upper()])
    utf8 = []
    for hexed in INVALID_UTF8:
        try:
            bytes.fromhex(hexed).decode("utf-8")
            utf8.append({"hex": hexed, "error": None})
        except UnicodeDecodeError as e:
            utf8.append({"hex": hexed, "error": str(e)})
    return {
        "unicode_version": unicodedata.unidata_version,
        "spaces": [cp for cp in all_code_points() if chr(cp).isspace()],
        "strip": [{"input": s, "strip": s.strip(), "lstrip": s.lstrip(), "rstrip": s.rstrip(),
                   "split": s.split()} for s in STRIP_INPUTS],
        "case": [{"input": s, "lower": s.lower(), "upper": s.upper()} for s in CASE_INPUTS],
        "case_map": case_map,
        "slice": {"input": SLICE_INPUT, "length": len(SLICE_INPUT),
                  "cases": [{"start": a, "stop": b, "result": SLICE_INPUT[a:b]}
                            for a in SLICE_BOUNDS for b in SLICE_BOUNDS]},
        "utf8": utf8,
        "newlines": [{"input": s, "result": io.TextIOWrapper(io.BytesIO(s.encode()), encoding="utf-8").read()}
                     for s in NEWLINE_INPUTS],
        "split_sep": [{"input": s, "sep": sep, "result": s.split(sep)} for s, sep in SPLIT_INPUTS],
    }


# --- paths ------------------------------------------------------------------------------

JOIN_PARTS = [["a", "b"], ["a/", "b"], ["a", "/b"], ["/a", "b", "c"], ["", "b"], ["a", ""], ["a", "b/"],
              ["/", "x"], ["a", "/b", "c"], ["a//", "b"]]
NORM_INPUTS = ["", ".", "/", "//", "///", "//a", "///a/b", "a/./b/", "a/../..", "../a", "/../a", "/a/b/../../..",
               "a//b", "./", "a/b/../c/./d", "~/x/..", "/a/./b/.././c/"]
ABS_INPUTS = ["a", "a/../b", "../..", "/x/../y", ".", "x/./y/"]
HOME_INPUTS = ["~", "~/", "~/notes.txt", "~x", "a/~", "/~/b", ""]


def path_cases():
    os.chdir("/")
    expand = {}
    for home in ["/home/tester/", "/", "/srv/home"]:
        os.environ["HOME"] = home
        expand[home] = [[p, posixpath.expanduser(p)] for p in HOME_INPUTS]
    return {
        "join": [[parts, posixpath.join(*parts)] for parts in JOIN_PARTS],
        "normpath": [[p, posixpath.normpath(p)] for p in NORM_INPUTS],
        "abspath_from_root": [[p, posixpath.abspath(p)] for p in ABS_INPUTS],
        "basename": [[p, posixpath.basename(p)] for p in NORM_INPUTS],
        "dirname": [[p, posixpath.dirname(p)] for p in NORM_INPUTS],
        "expanduser": expand,
    }


# --- regex ------------------------------------------------------------------------------

FLAG_NAMES = {"IGNORECASE": re.IGNORECASE, "MULTILINE": re.MULTILINE, "DOTALL": re.DOTALL}

REGEX_CASES = [
    (r"(\w+)@(\w+)\.com", [], "mail a@b.com, cé@dü.com", [r"\2:\1", r"\g<0>!", r"<\g<2>>"]),
    (r"(?P<key>\w+)=(?P<value>[^;]*)", [], "a=1;b=;c=x y", [r"\g<value>=\g<key>", r"[\g<key>]"]),
    (r"x*", [], "abxd", ["-"]),
    (r"", [], "aé", ["|"]),
    (r"\b", [], "one two", ["|"]),
    (r"(?=a)", [], "banana", ["^"]),
    (r"a|(b)", [], "abab", [r"[\1]"]),
    (r"^\w+$", ["MULTILINE"], "first\nsecond line\nthird", ["#"]),
    (r"^\w+$", [], "only\n", ["#"]),
    (r"end\Z", [], "the end\n", ["END"]),
    (r"end\Z", [], "the end", ["END"]),
    (r"end$", [], "the end\n", ["END"]),
    (r"[\\Z]+", [], "aZ\\b", ["?"]),
    (r"[]Z]+|\Z", [], "x]Z", ["?"]),
    (r"\\Z", [], "a\\Z", ["?"]),
    (r"a.c", [], "a\nc abc", ["."]),
    (r"a.c", ["DOTALL"], "a\nc abc", ["."]),
    (r"straße|ÉCOLE", ["IGNORECASE"], "Straße école STRASSE", ["*"]),
    (r"\w+", [], "naïve 日本語 x_1 😀", ["W"]),
    (r"\d+", [], "٣٤ and 56", ["D"]),
    (r"(?<=\$)\d+(\.\d+)?", [], "cost $12.50 or $7", [r"<\1>"]),
    (r"(a)(b)?", [], "ab a", [r"\1-\2.", r"\g<1>0"]),
    (r"\s+", [], "a \t\u00a0b\u3000c", [" "]),
    (r"o", [], "foo", [r"\n\t\\", r"\0x\101", r"\&\-"]),
]

TEMPLATE_ERRORS = [(r"(a)", r"\2"), (r"(a)", r"\g<name>"), (r"(a)", "\\"), (r"(a)", r"\q"), (r"(a)", r"\g1")]


def regex_cases():
    cases = []
    for pattern, flag_names, subject, repls in REGEX_CASES:
        flags = 0
        for name in flag_names:
            flags |= FLAG_NAMES[name]
        compiled = re.compile(pattern, flags)

        def offset(i):
            return len(subject[:i].encode())

        matches = [{"span": [offset(m.start()), offset(m.end())], "groups": [m.group(0)] + list(m.groups())}
                   for m in compiled.finditer(subject)]
        case = {"pattern": pattern, "flags": flag_names, "subject": subject, "matches": matches,
                "fullmatch": compiled.fullmatch(subject) is not None,
                "split": compiled.split(subject) if compiled.groups == 0 else None,
                "subs": [[r, compiled.sub(r, subject)] for r in repls]}
        if compiled.groups <= 1:
            case["findall"] = compiled.findall(subject)
        cases.append(case)
    for pattern, repl in TEMPLATE_ERRORS:
        try:
            re.sub(pattern, repl, "a")
            raise SystemExit("expected a template error for %r" % repl)
        except (re.error, IndexError):
            pass
    return {"cases": cases, "template_errors": TEMPLATE_ERRORS}


# --- printf-style formatting -------------------------------------------------------------

FORMAT_CASES = [
    ("plain %s text", ["x"]),
    ("%s and %d", ["é", 42]),
    ("%d%%", [7]),
    ("100%% sure", []),
    ("100% sure", []),
    ("%s", [None]),
    ("%s %s", [True, False]),
    ("%d %d", [True, False]),
    ("%d", [3.7]),
    ("%d", [-3.7]),
    ("%d", [-0.5]),
    ("%d", [1e20]),
    ("%s", [1e16]),
    ("%s %s %s", [100.0, 1e-05, -0.0]),
    ("%i|%u", [-12, 5]),
    ("%03d|%-5d|%5d|%+d|% d|%.3d|%05.3d", [7, 7, -7, 7, 7, 7, 7]),
    ("%+05d", [-42]),
    ("[%5s][%-5s][%.2s][%5.1s]", ["ab", "ab", "éèê", "日本"]),
    ("%r %r %r", ["it's", 'say "hi"', "both ' and \""]),
    ("%r", ["tab\t nl\n é \u00a0 \u200b \x7f \U0001F600"]),
    ("%r %r", [None, 2.5]),
    ("%s", [[1, "a", None, 2.0, {"k": True}]]),
    ("%s", [{"a": 1, "b": [], "c": "x'y"}]),
    ("%ld %hs", [3, "s"]),
]

# Conversions Python accepts but a mismatch here: the message stays, values follow.
FALLBACK_CASES = [
    ("%s %s", ["only one"]),
    ("%s", ["one", "two"]),
    ("no placeholder", ["extra"]),
    ("%d", ["text"]),
    ("%d", [None]),
    ("trailing %", [1]),
    ("%(name)s", ["x"]),
    ("%f", [1.5]),
    ("%*d", [3, 4]),
]

STR_VALUES = [None, True, False, 3, -0.0, 1e16, 0.1, "plain", "it's", 'say "hi"', "both ' \"", "back\\slash",
              "é\u00a0\u2028\x00\x1f\x7f\x80\u200e\U0001F600\U000E0001", [], {}, [1, "a", [None]],
              {"k": "v", "n": {"x": [True, 1.5]}}]


def python_fallback(message, args):
    return message + "".join(" " + str(a) for a in args)


def format_cases():
    cases = [{"message": m, "args": a, "result": m % tuple(a) if a else m} for m, a in FORMAT_CASES]
    for m, a in FALLBACK_CASES:
        cases.append({"message": m, "args": a, "result": python_fallback(m, a)})
    return {"format": cases, "str_repr": [{"value": v, "str": str(v), "repr": repr(v)} for v in STR_VALUES],
            "floats": [[f, repr(f)] for f in FLOATS]}


def main():
    if sys.version_info < (3, 7):
        raise SystemExit("Python 3.7 or later is needed (empty-match rules of re)")
    os.makedirs(OUT, exist_ok=True)
    write("json_dumps.json", json_dumps_cases())
    write("json_loads.json", json_loads_cases())
    write("text.json", text_cases())
    write("regex.json", regex_cases())
    write("printf.json", format_cases())
    write("paths.json", path_cases())


if __name__ == "__main__":
    main()
