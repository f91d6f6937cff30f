"""Writes xml_tree_values.hpp: how Python's ElementTree reads the documents of
the XML reading tests (accepted or not; root tag, text and attribute "x"), and
the message and place ElementTree gives for each malformed document of the
error table.

Run with Debian's interpreter: /usr/bin/python3 tests/golden/xml_tree_values.py
"""
import pathlib
import xml.etree.ElementTree as ET
import xml.parsers.expat as expat

from c_literals import c_bytes

DOCS = [
    b"<a>1<!--c-->0</a>",
    b"<a>x<![CDATA[<y>]]>z<b/>tail</a>",
    b"<a/>",
    b"<a></a>",
    b"<a><!-- only a comment --></a>",
    b"<a><![CDATA[]]></a>",
    b"<a> \n </a>",
    b"<a>\n  <b/>\n</a>",
    b"<a>\r\nx\ry</a>",
    b"<a><!-- c --><?pi x?>t<b/>u</a>",
    b"<a>&lt;&amp;&gt;&apos;&quot;&#65;&#x42;&#x1F600;</a>",
    b"<a>caf\xc3\xa9</a>",
    b"<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xe9</a>",
    b"\xef\xbb\xbf<a>bom</a>",
    b"<?xml version='1.0'?>\n<a/>\n<!-- after -->\n<?pi after?>\n",
    b"<!DOCTYPE a>\n<a/>",
    b"<a x=''/>",
    b"<a y='1'/>",
    b"<a x='&#10;y&#9;z&#13;'/>",
    b"<a x='line1\nline2\tz'/>",
    b"<a x='a\r\nb'/>",
    b"<a x='&lt;&amp;&quot;'/>",
    # Rejected by ElementTree; pugixml alone accepts most of these.
    b"",
    b"   ",
    b"<a>",
    b"<a></b>",
    b"<a/><b/>",
    b"<a/>text",
    b"text<a/>",
    b"<a/><![CDATA[x]]>",
    b"<a x='1' x='2'/>",
    b"<a x='<'/>",
    b"<a>&foo;</a>",
    b"<a>&amp</a>",
    b"<a>& b</a>",
    b"<a>&#0;</a>",
    b"<a>&#1;</a>",
    b"<a>&#xD800;</a>",
    b"<a>&#x110000;</a>",
    b"<a>&#x;</a>",
    b"<a x='&foo;'/>",
    b"<a>]]></a>",
    b"<a>\x01</a>",
    b"<a x='\x02'/>",
    b"<a>\xff</a>",
    b"<a>\xc3</a>",
    b" <?xml version='1.0'?><a/>",
    b"<a/><?xml version='1.0'?>",
    b"<a/><!DOCTYPE a>",
    # Accepted: comments, declarations and doctypes at the edges of what is allowed.
    b"<a><!----><!-- - --></a>",
    b"<!DOCTYPE a [<!ENTITY x '<!-- a -- b -->'><?pi <!-- -- ?>]><a/>",
    b"<?xml version = '1.0' encoding=\"UTF-8\" standalone='no' ?><a/>",
    b"<?xml version='1.0' encoding='latin1'?><a>caf\xe9</a>",
    b"<?xml version='1.0' encoding='cp1252'?><a/>",
    "<?xml version='1.0' encoding='UTF-16'?><a x='\u00e9'/>".encode("utf-16"),
    b"<a></a >\t",
]

# Malformed documents whose message and place this layer gives as ElementTree does.
ERROR_DOCS = [
    # Comments: no "--" inside, no '-' before the closing "-->".
    b"<a><!-- a -- b --></a>",
    b"<a><!-- a ---></a>",
    b"<!-- a -- b --><a/>",
    b"<a/>\n<!-- a --->",
    b"<!DOCTYPE a [<!-- a -- b -->]><a/>",
    b"<?xml version='1.0'?>\n<a>\n  <b/><!-- x -- y -->\n</a>\n",
    # One character after the root, as the file's last byte.
    b"<a/>x",
    b"<a/>\n]",
    b"<a/>>",
    b"<a/> >",
    b"<a/>&",
    b"<a/>&amp;",
    b"<a/>\xff",
    b"<a/>\n\x00",
    b"<?xml version='1.0'?>\n<a/>\n>",
    # The XML declaration.
    b"<?xml version='1.0' foo='1'?><a/>",
    b"<?xml?><a/>",
    b"<?xml ?><a/>",
    b"<?xml version='1.0' standalone='maybe'?><a/>",
    b"<?xml version='1.0' encoding='bogus'?><a/>",
    b"<?xml version='1.0' encoding='utf-7'?><a/>",
    b"<?xml version='1.0' encoding='UTF-16'?><a/>",
    b"<?xml version='1.0' encoding=''?><a/>",
    b"<?xml encoding='utf-8'?><a/>",
    b"<?xml version='1.0' standalone='yes' encoding='utf-8'?><a/>",
    b"<?xml version='1 0'?><a/>",
    b"<?xml version='1.0'encoding='utf-8'?><a/>",
    b"<?xml version='1.0'\n foo='1'?><a/>",
    b"<?xml version='1.0' foo='1' \xff?><a/>",
    b"\xef\xbb\xbf<?xml version='1.0' foo='1'?><a/>",
    "<?xml version='1.0' foo='1'?><a/>".encode("utf-16"),
    "<?xml version='1.0' encoding='UTF-8'?><a/>".encode("utf-16"),
    b"<?XML version='1.0'?><a/>",
    # Declarations and doctypes out of place.
    b"<!DOCTYPE a><!DOCTYPE a><a/>",
    b"<?xml version='1.0'?>\n<!DOCTYPE a>\n<!DOCTYPE a>\n<a/>",
    b"<?xml version='1.0'?><?xml version='1.0'?><a/>",
    b"<!-- c --><?xml version='1.0'?><a/>",
    b"<a/><!DOCTYPE a>",
    b"<a/>\n<?xml version='1.0'?>",
    b"<a/><![CDATA[x]]>",
    b"\xef\xbb\xbf<a/>x",
]



def c_str(data):
    return c_bytes(data, "sv")


def row(doc):
    try:
        root = ET.fromstring(doc)
    except ET.ParseError:
        return [c_str(doc), "false", '""sv', "false", '""sv', "false", '""sv']
    text = root.text
    x = root.get("x")
    return [c_str(doc), "true", c_str(root.tag.encode()),
            "true" if text is not None else "false", c_str((text or "").encode()),
            "true" if x is not None else "false", c_str((x or "").encode())]


def error_of(doc):
    """ElementTree's message for a malformed document. Where Python raises
    before expat can report (an encoding it does not know or cannot use),
    expat's own message for that fault, with the place it records."""
    try:
        ET.fromstring(doc)
    except ET.ParseError as e:
        return str(e)
    except (LookupError, ValueError):
        parser = expat.ParserCreate()
        try:
            parser.Parse(doc, True)
        except (LookupError, ValueError):
            pass
        return "%s: line %d, column %d" % (expat.ErrorString(parser.ErrorCode),
                                           parser.ErrorLineNumber, parser.ErrorColumnNumber)
    raise SystemExit("accepted: %r" % doc)


rows = ",\n    ".join("{" + ", ".join(row(d)) + "}" for d in DOCS)
error_rows = ",\n    ".join("{" + c_str(d) + ", " + c_str(error_of(d).encode()) + "}"
                             for d in ERROR_DOCS)
out = f"""// Generated by tests/golden/xml_tree_values.py with Python's ElementTree; do not edit.
#pragma once
#include <string_view>

namespace golden {{
using namespace std::string_view_literals;

struct XmlCase {{
  std::string_view xml;
  bool ok;  // ElementTree accepts the document
  std::string_view tag;
  bool has_text;
  std::string_view text;
  bool has_x;  // attribute "x" of the root
  std::string_view x;
}};

inline const XmlCase XML_CASES[] = {{
    {rows}}};

struct XmlErrorCase {{
  std::string_view xml;
  std::string_view message;  // ElementTree's, without the file name
}};

inline const XmlErrorCase XML_ERRORS[] = {{
    {error_rows}}};

}}  // namespace golden
"""
pathlib.Path(__file__).with_name("xml_tree_values.hpp").write_text(out)
