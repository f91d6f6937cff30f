#!/usr/bin/python3
"""Expected values of the YAML typing table, taken from PyYAML's safe_load.

Run with Debian's /usr/bin/python3 (python3-yaml); writes yaml_cases.hpp beside
this script. Each value is written in a canonical text: "kind:repr" for scalars,
[..] and {..} for containers; mapping keys as their str() text, the form in
which the loader keeps them. "error" marks a document that must be rejected.
"""
import datetime
import os

import yaml

from c_literals import c_bytes

DOCS = [
    # booleans: three cases of six words, nothing else
    b"true", b"True", b"TRUE", b"tRue", b"yes", b"Yes", b"YES", b"yES", b"no", b"No", b"NO",
    b"on", b"On", b"ON", b"off", b"Off", b"OFF", b"false", b"False", b"FALSE",
    b"y", b"n", b"Y", b"N",
    # null
    b"~", b"null", b"Null", b"NULL", b"nULL", b"a:", b"a: ''",
    # ints
    b"0", b"-0", b"+12", b"12", b"1_000", b"07", b"08", b"0_7", b"00", b"0_", b"012345", b"-017",
    b"0o7", b"0b101", b"-0b101", b"0b1_0", b"0b_", b"0x1F", b"0xff_ff", b"-0x10", b"0x",
    b"1:30", b"-1:30", b"190:20:30", b"1_0:30", b"1:60", b"0:30",
    b"9223372036854775807", b"9223372036854775808", b"-9223372036854775808",
    b"-9223372036854775809", b"123456789012345678901234567890", b"0x10000000000000000",
    b"0b" + b"1" * 70, b"1__",
    # floats: a dot, and a signed exponent if any
    b"1.0", b"1.", b"0.", b".5", b"-.5", b"+.5", b"-0.0", b"1.0e+3", b"1.0e3", b"1e3", b"1.5e3",
    b"1e+3", b"1.5E-2", b"1.e+2", b"0.1", b"1_000.5", b"1:30.5", b"190:20:30.15", b"1.0e+400", b"-1.0e+400", b"1.0e-400",
    b"6.8523015e+5", b".inf", b"-.inf", b"+.inf", b".Inf", b".INF", b".iNF", b".nan", b".NaN",
    b".NAN", b"-.nan", b".", b"._5", b"1.7976931348623157e+308", b"5e-324", b"2.5e-05",
    # timestamps
    b"2020-01-01", b"2020-1-1", b"2002-12-14", b"2001-12-14t21:59:43.10-05:00",
    b"2001-12-14 21:59:43.10 -5", b"2001-12-15T02:59:43.1Z", b"2001-12-14 21:59:43",
    b"2001-12-14T21:59:43.1234567+05:30", b"2020-02-30", b"2020-02-29", b"2019-02-29",
    b"2001-12-14T25:00:00", b"2001-12-14 21:59:43 ",
    # strings and tags
    b"'yes'", b'"1"', b"abc", b"1 2", b"|\n  text\n", b"!!str 12", b"a: !!str", b"a: !!int", b"!!int '12'",
    b"!!float 1", b"!!float '1e3'", b"!!bool 'yes'", b"!!null x", b"!!int x",
    b"!!python/object:os.system {}", b"!custom x", b"!!python/name:os.system ''",
    # plain "=" and "<<" resolve to the value and merge tags, which the safe loader refuses
    b"a: =", b"=: a", b"a: <<", b"[<<]", b"a: '='", b"a: '<<'", b"a: ==", b"a: <<<",
    # keys
    b"1: a", b"true: a", b"~: a", b"1.5: a", b"0x10: a", b"2020-01-01: a", b"[1, 2]: a",
    b"{a: 1}: b", b"'<<': 1", b"2001-12-14 21:59:43: a", b"2001-12-15T02:59:43.1Z: a",
    b"2001-12-14t21:59:43.10-05:00: a",
    # duplicates and merges
    b"a: 1\nb: 2\na: 3",
    b"base: &b {x: 1, y: 2}\nd:\n  <<: *b\n  y: 3\n  z: 4",
    b"a: &a {x: 1}\nb: &b {x: 2, y: 2}\nc:\n  z: 0\n  <<: [*a, *b]\n",
    b"a:\n  x: 0\n  <<: {x: 1, w: 1}\n  <<: {w: 2, v: 2}\n",
    b"a:\n  <<: 1", b"a:\n  <<: [1]", b"a: &a [1, 2]\nb: *a",
    # documents
    b"", b"---\n", b"--- 1\n...\n", b"a\n---\nb", b"# only a comment\n",
    # bytes
    b"a: \xff", b"a: \xc3\xa9", b"a: \x01", b"\xef\xbb\xbfa: 1", b"a: \xed\xa0\x80",
    b"a: [1, 2", b"a: b: c",
    b"a: [1, {b: c}, [], {}]",
    # malformed documents that must fail, not hang
    b",\n", b"  ,\n", b"# c\n,\n", b"!t ,\n", b"&a ,\n", b"[a]\n,", b"!r,ect",
    # block scalars, escapes, tabs and flow forms
    b"a: >+\n  text\n\n", b"a: |+\n  x\n\n\n", b"a: >-\n  x\n  y\n", b'"\\N\\_\\L\\P"',
    b'"\\x41\\u00e9\\U0001F600"', b'"\\q"', b"[a,\tb]", b"{a:\t1}", b"a:\t1", b"- \t1",
    b"a:\n\tb: 1", b"{a, b: 1}", b"[a: 1]", b"? a", b"? a\n? b\n", b"? [a]\n", b"? a\n: 1",
    b"a" * 1100 + b": 1",
    # tags, anchors, directives and document markers
    b"! 12", b"! '12'", b"!!merge <<: {a: 1}", b"a: !!merge x", b"!!value =: 1", b"&k a: *k",
    b"a: &x 1\nb: &x 2", b"a: *x", b"a: &x [1]\nb: &x [2]\nc: *x",
    b"%TAG !e! tag:example.com,2000:\n---\n!e!x 1", b"%YAML 1.1\n--- 1", b"...", b"...\n",
    b"--- ...", b"--- 1\n--- 2",
    # integers at Python's 4300-digit limit, in every base
    b"1" * 4300, b"-" + b"1" * 4301, b"0x" + b"f" * 3500, b"0x" + b"f" * 3600, b"0" + b"7" * 5000,
    b"1" * 4300 + b":30",
]


def canon(v):
    if v is None:
        return "None"
    if isinstance(v, bool):
        return "bool:" + repr(v)
    if isinstance(v, int):
        return "int:" + repr(v)
    if isinstance(v, float):
        return "float:" + repr(v)
    if isinstance(v, str):
        return "str:" + repr(v)
    if isinstance(v, datetime.datetime):
        return "datetime:" + v.isoformat()
    if isinstance(v, datetime.date):
        return "date:" + v.isoformat()
    if isinstance(v, list):
        return "[" + ", ".join(canon(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ", ".join("str:%r: %s" % (str(k), canon(x)) for k, x in v.items()) + "}"
    raise TypeError(type(v))


def expected(doc):
    try:
        return canon(yaml.safe_load(doc))
    except (yaml.YAMLError, ValueError, TypeError, IndexError, UnicodeDecodeError):
        return "error"



def main():
    lines = [
        "// Generated by gen_yaml_cases.py from PyYAML's safe_load; do not edit.",
        "#pragma once",
        "#include <string_view>",
        "",
        "struct YamlCase {",
        "  std::string_view text;",
        "  const char* expected;",
        "};",
        "",
        "inline constexpr YamlCase YAML_CASES[] = {",
    ]
    for doc in DOCS:
        lines.append("    {std::string_view(%s, %d), %s}," % (
            c_bytes(doc), len(doc), c_bytes(expected(doc).encode("utf-8"))))
    lines.append("};")
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "yaml_cases.hpp")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
