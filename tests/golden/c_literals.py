"""C++ literal text shared by the reference-value scripts of this folder."""


def c_bytes(data, suffix=""):
    """A C++ string literal holding exactly `data` (bytes): printable ASCII as
    it stands, quotes and backslashes escaped, everything else (and '?', so
    that no trigraph-like sequence appears) as an octal escape."""
    out = []
    for byte in data:
        ch = chr(byte)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F and ch != "?":
            out.append(ch)
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"' + suffix
