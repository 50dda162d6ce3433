#!/usr/bin/env python3
"""Generates the exported C interface from its interface description.

One description (src/ffi/kestrane.idl) declares the objects, methods,
records, enumerations, errors and callback interfaces that cross the library's
boundary. From it this script writes, at build time:

  kestrane.h                the public C header
  kestrane_types.h/.cpp     the C++ records and enumerations with their buffer
                            codecs, the names the handle table gives the objects,
                            and the proxies of the host callback tables
  kestrane_scaffolding.cpp  every exported function: argument lifting (object
                            handles through the handle table), the call
                            into the hand-written body, result and error lowering,
                            the checksum exports, the callback-table registrations,
                            the service exports and the metadata
  kestrane.map              the linker version script: exactly these exports
  exports.txt               the sorted export list (checked against nm -D)

Attributes on a method: Throws=E (fails with E), Secret=arg (that argument's
buffer is wiped before it is released), HostForm (the hand-written body
`<name>_in_host_form` returns the result already laid out as the host's
buffer, so the shim lowers nothing). None of them enters a checksum.

Checksums: each function, constructor and method (callback methods included)
gets a 16-bit value derived from its canonical declaration: the text
"<kind>:<owner>.<name>(<arg>:<type>,...)-><return>!<error>", where every named
record, enumeration and error is spelled out with its fields or variants,
hashed with 64-bit FNV-1a and folded by XOR of its four 16-bit words. Bindings
generated from the same description carry the same values.

The header also carries, as written, the documentation of the events the
library raises, from event_documentation.txt beside the description.

Usage:
  hostbind_gen.py IDL --out-dir DIR --header PATH [--check-header PATH]
  hostbind_gen.py IDL --write-header PATH   (refresh the checked-in header)
"""

import argparse
import os
import re
import sys

PRIMITIVES = {
    # name: (C type, C++ type, zero value)
    "bool": ("int8_t", "bool", "0"),
    "i8": ("int8_t", "std::int8_t", "0"),
    "u8": ("uint8_t", "std::uint8_t", "0"),
    "i16": ("int16_t", "std::int16_t", "0"),
    "u16": ("uint16_t", "std::uint16_t", "0"),
    "i32": ("int32_t", "std::int32_t", "0"),
    "u32": ("uint32_t", "std::uint32_t", "0"),
    "i64": ("int64_t", "std::int64_t", "0"),
    "u64": ("uint64_t", "std::uint64_t", "0"),
    "f32": ("float", "float", "0.0f"),
    "f64": ("double", "double", "0.0"),
}
CPP_KEYWORDS = {"delete", "new", "default", "register", "class", "template", "operator", "this", "signed"}
FUTURE_TYPES = [
    ("u8", "uint8_t"), ("i8", "int8_t"), ("u16", "uint16_t"), ("i16", "int16_t"),
    ("u32", "uint32_t"), ("i32", "int32_t"), ("u64", "uint64_t"), ("i64", "int64_t"),
    ("f32", "float"), ("f64", "double"), ("byte_buffer", "KestraneByteBuffer"), ("void", "void"),
]


class IdlError(Exception):
    pass


EVENT_DOC = "event_documentation.txt"


# ---------------------------------------------------------------- parsing

TOKEN = re.compile(r"(//[^\n]*)|([A-Za-z_][A-Za-z0-9_]*)|(\d+)|(\"[^\"]*\")|(\S)")


def tokenize(text):
    """Tokens with their line; `///` comments are documentation of the
    declaration that follows them, kept in DOCS by that declaration's line."""
    tokens = []
    DOCS.clear()
    pending = []
    for m in TOKEN.finditer(text):
        comment, ident, number, string, punct = m.groups()
        if comment:
            if comment.startswith("///"):
                # An empty `///` line separates paragraphs.
                pending.append(comment[3:].strip() or PARAGRAPH)
            continue
        line = text.count("\n", 0, m.start()) + 1
        if pending:
            DOCS[line] = " ".join(pending).replace(f" {PARAGRAPH} ", PARAGRAPH)
            pending = []
        tokens.append((ident or number or string or punct, line))
    return tokens


DOCS = {}
PARAGRAPH = "\n\n"


def doc_at(p):
    return DOCS.get(p.line()) if p.peek() is not None else None


class Type:
    """A type reference: primitive, string, bytes, named, optional, sequence or map."""

    def __init__(self, kind, name=None, inner=None, key=None):
        self.kind = kind  # prim, string, bytes, named, optional, sequence, map
        self.name = name
        self.inner = inner
        self.key = key

    def __repr__(self):
        if self.kind in ("prim", "named"):
            return self.name
        if self.kind in ("string", "bytes"):
            return self.kind
        if self.kind == "optional":
            return f"{self.inner!r}?"
        if self.kind == "sequence":
            return f"sequence<{self.inner!r}>"
        return f"record<{self.key!r},{self.inner!r}>"


class Parser:
    def __init__(self, tokens):
        self.t = tokens
        self.i = 0

    def peek(self, k=0):
        return self.t[self.i + k][0] if self.i + k < len(self.t) else None

    def line(self):
        return self.t[min(self.i, len(self.t) - 1)][1] if self.t else 0

    def take(self, expect=None):
        if self.i >= len(self.t):
            raise IdlError(f"unexpected end of description, expected {expect!r}")
        v = self.t[self.i][0]
        if expect is not None and v != expect:
            raise IdlError(f"line {self.line()}: expected {expect!r}, found {v!r}")
        self.i += 1
        return v

    def ident(self):
        v = self.take()
        if not re.match(r"[A-Za-z_]", v):
            raise IdlError(f"line {self.line()}: expected a name, found {v!r}")
        return v

    def attributes(self):
        attrs = {}
        if self.peek() == "[":
            self.take("[")
            while True:
                name = self.ident()
                value = True
                if self.peek() == "=":
                    self.take("=")
                    value = self.take().strip('"')
                attrs[name] = value
                if self.peek() == ",":
                    self.take(",")
                    continue
                self.take("]")
                break
        return attrs

    def type(self):
        name = self.ident()
        if name == "sequence":
            self.take("<")
            inner = self.type()
            self.take(">")
            t = Type("sequence", inner=inner)
        elif name == "record" and self.peek() == "<":
            self.take("<")
            key = self.type()
            self.take(",")
            inner = self.type()
            self.take(">")
            t = Type("map", key=key, inner=inner)
        elif name in PRIMITIVES:
            t = Type("prim", name=name)
        elif name in ("string", "bytes"):
            t = Type(name)
        else:
            t = Type("named", name=name)
        while self.peek() == "?":
            self.take("?")
            t = Type("optional", inner=t)
        return t

    def args(self):
        self.take("(")
        out = []
        while self.peek() != ")":
            t = self.type()
            out.append((self.ident(), t))
            if self.peek() == ",":
                self.take(",")
        self.take(")")
        return out

    def callable(self, attrs):
        """[attrs] <void|type> name(args); or constructor name(args);"""
        if self.peek() == "constructor":
            self.take("constructor")
            name = self.ident()
            return {"kind": "constructor", "name": name, "args": self.args(), "ret": None,
                    "throws": attrs.get("Throws"), "doc": attrs.get("Doc")}
        ret = None
        if self.peek() == "void":
            self.take("void")
        else:
            ret = self.type()
        name = self.ident()
        return {"kind": "method", "name": name, "args": self.args(), "ret": ret,
                "throws": attrs.get("Throws"), "doc": attrs.get("Doc"), "secret": attrs.get("Secret"),
                "host_form": bool(attrs.get("HostForm"))}


def parse(text):
    p = Parser(tokenize(text))
    idl = {"namespace": None, "module": None, "contract_version": None, "enums": {}, "records": {},
           "errors": {}, "callbacks": {}, "objects": {}, "functions": [], "order": []}
    while p.peek() is not None:
        doc = doc_at(p)
        attrs = p.attributes()
        word = p.take()
        if word in ("namespace", "module"):
            idl[word] = p.ident()
            p.take(";")
        elif word == "contract_version":
            idl["contract_version"] = int(p.take())
            p.take(";")
        elif word == "enum":
            name = p.ident()
            p.take("{")
            variants = []
            while p.peek() != "}":
                variants.append(p.ident())
                if p.peek() == ",":
                    p.take(",")
            p.take("}")
            p.take(";")
            entry = {"name": name, "variants": variants, "attrs": attrs, "doc": doc}
            if "Error" in attrs:
                idl["errors"][name] = entry
            else:
                idl["enums"][name] = entry
            idl["order"].append(("enum", name))
        elif word == "record":
            name = p.ident()
            p.take("{")
            fields = []
            field_docs = {}
            while p.peek() != "}":
                field_doc = doc_at(p)
                t = p.type()
                field = p.ident()
                fields.append((field, t))
                if field_doc:
                    field_docs[field] = field_doc
                p.take(";")
            p.take("}")
            p.take(";")
            idl["records"][name] = {"name": name, "fields": fields, "attrs": attrs, "doc": doc,
                                    "field_docs": field_docs}
            idl["order"].append(("record", name))
        elif word in ("callback", "object"):
            name = p.ident()
            p.take("{")
            members = []
            while p.peek() != "}":
                m_doc = doc_at(p)
                m_attrs = p.attributes()
                member = p.callable(m_attrs)
                member["doc"] = member["doc"] or m_doc
                members.append(member)
                p.take(";")
            p.take("}")
            p.take(";")
            target = "callbacks" if word == "callback" else "objects"
            idl[target][name] = {"name": name, "members": members, "attrs": attrs, "doc": doc}
        else:
            p.i -= 1
            f = p.callable(attrs)
            f["doc"] = f["doc"] or doc
            if f["kind"] != "method":
                raise IdlError(f"line {p.line()}: a constructor outside an object")
            f["kind"] = "function"
            p.take(";")
            idl["functions"].append(f)
    for key in ("namespace", "module", "contract_version"):
        if idl[key] is None:
            raise IdlError(f"the description declares no {key}")
    check(idl)
    return idl


def check(idl):
    known = set(idl["enums"]) | set(idl["records"]) | set(idl["errors"]) | set(idl["callbacks"]) | set(idl["objects"])

    def check_type(t, where):
        if t is None:
            return
        if t.kind == "named" and t.name not in known:
            raise IdlError(f"{where}: unknown type {t.name}")
        if t.kind == "named" and t.name in idl["errors"]:
            raise IdlError(f"{where}: an error type cannot be a value")
        for sub in (t.inner, t.key):
            if sub is not None:
                check_type(sub, where)

    for r in idl["records"].values():
        for fname, t in r["fields"]:
            check_type(t, f"record {r['name']}.{fname}")
    for owner in list(idl["objects"].values()) + list(idl["callbacks"].values()):
        for m in owner["members"]:
            for aname, t in m["args"]:
                check_type(t, f"{owner['name']}.{m['name']}({aname})")
            check_type(m["ret"], f"{owner['name']}.{m['name']}")
            if m["throws"] and m["throws"] not in idl["errors"]:
                raise IdlError(f"{owner['name']}.{m['name']}: unknown error {m['throws']}")
    for f in idl["functions"]:
        for aname, t in f["args"]:
            check_type(t, f"{f['name']}({aname})")
        check_type(f["ret"], f["name"])
    for cb in idl["callbacks"].values():
        for m in cb["members"]:
            if m["kind"] != "method":
                raise IdlError(f"callback {cb['name']}: only methods")
            if m["throws"] and "External" in idl["errors"][m["throws"]]["attrs"]:
                raise IdlError(f"callback {cb['name']}.{m['name']}: callbacks throw plain error enumerations")
            for aname, t in m["args"]:
                if t.kind not in ("string", "bytes"):
                    raise IdlError(f"callback {cb['name']}.{m['name']}: arguments are strings or bytes")


# ---------------------------------------------------------------- naming and types

def lower_name(name):
    return name.lower()


def cpp_ident(name):
    return name + "_" if name in CPP_KEYWORDS else name


def is_plain(t, idl):
    """Passes as a plain machine value."""
    return t.kind == "prim" or (t.kind == "named" and (t.name in idl["objects"] or t.name in idl["callbacks"]))


def c_type(t, idl):
    if t is None:
        return "void"
    if t.kind == "prim":
        return PRIMITIVES[t.name][0]
    if t.kind == "named" and (t.name in idl["objects"] or t.name in idl["callbacks"]):
        return "uint64_t"
    return "KestraneByteBuffer"


def cpp_type(t, idl):
    if t.kind == "prim":
        return PRIMITIVES[t.name][1]
    if t.kind == "string":
        return "std::string"
    if t.kind == "bytes":
        return "base::Bytes"
    if t.kind == "optional":
        return f"std::optional<{cpp_type(t.inner, idl)}>"
    if t.kind == "sequence":
        return f"std::vector<{cpp_type(t.inner, idl)}>"
    if t.kind == "map":
        return f"std::map<{cpp_type(t.key, idl)}, {cpp_type(t.inner, idl)}>"
    if t.name in idl["objects"]:
        return f"ObjectRef<{t.name}>"
    if t.name in idl["callbacks"]:
        return f"std::shared_ptr<{t.name}>"
    return t.name


def zero_value(t, idl):
    if t is None:
        return None
    if t.kind == "prim":
        return PRIMITIVES[t.name][2]
    if c_type(t, idl) == "uint64_t":
        return "0"
    return "KestraneByteBuffer{0, 0, nullptr}"


def c_const(name):
    return re.sub(r"[^A-Za-z0-9]", "_", name).upper()


def snake_upper(name):
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", name).upper()


# ---------------------------------------------------------------- checksums

def canonical_type(t, idl, seen=()):
    if t is None:
        return "void"
    if t.kind in ("prim", "string", "bytes"):
        return t.name if t.kind == "prim" else t.kind
    if t.kind == "optional":
        return canonical_type(t.inner, idl, seen) + "?"
    if t.kind == "sequence":
        return "[" + canonical_type(t.inner, idl, seen) + "]"
    if t.kind == "map":
        return "{" + canonical_type(t.key, idl, seen) + ":" + canonical_type(t.inner, idl, seen) + "}"
    name = t.name
    if name in seen:
        return name
    if name in idl["records"]:
        fields = ",".join(f"{f}:{canonical_type(ft, idl, seen + (name,))}" for f, ft in idl["records"][name]["fields"])
        return f"{name}{{{fields}}}"
    if name in idl["enums"]:
        return f"{name}<{','.join(idl['enums'][name]['variants'])}>"
    return name  # objects and callbacks by name


def canonical_error(name, idl):
    if not name:
        return ""
    return f"!{name}<{','.join(idl['errors'][name]['variants'])}>"


def checksum(text):
    h = 0xCBF29CE484222325
    for b in text.encode("utf-8"):
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return (h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48)) & 0xFFFF


def item_checksum(kind, owner, m, idl):
    args = ",".join(f"{a}:{canonical_type(t, idl)}" for a, t in m["args"])
    text = f"{kind}:{owner}.{m['name']}({args})->{canonical_type(m['ret'], idl)}{canonical_error(m['throws'], idl)}"
    return checksum(text)


# ---------------------------------------------------------------- the export model

def join_decl(t, n):
    return f"{t}{n}" if t.endswith("*") else f"{t} {n}"


class Export:
    def __init__(self, symbol, c_ret, c_params, doc=None):
        self.symbol = symbol
        self.c_ret = c_ret
        self.c_params = c_params  # list of (c type, name)
        self.doc = doc

    def c_decl(self):
        params = ", ".join(join_decl(t, n) for t, n in self.c_params) or "void"
        ret = self.c_ret
        sep = "" if ret.endswith("*") else " "
        return f"KESTRANE_API {ret}{sep}{self.symbol}({params})"


def build_model(idl):
    ns = idl["namespace"]
    mod = idl["module"]
    fn_prefix = f"hostbind_{ns}_hostbind_"
    svc_prefix = f"ffi_{ns}_hostbind_"
    model = {"fn_prefix": fn_prefix, "svc_prefix": svc_prefix, "calls": [], "checksums": [],
             "object_exports": [], "registrations": [], "services": [], "data": []}

    def params_for(m, receiver):
        ps = [("uint64_t", "ptr")] if receiver else []
        ps += [(c_type(t, idl), a) for a, t in m["args"]]
        ps.append(("KestraneCallStatus *", "out_status"))
        return ps

    for obj in idl["objects"].values():
        oname = lower_name(obj["name"])
        for m in obj["members"]:
            if m["kind"] == "constructor":
                sym = f"{fn_prefix}fn_constructor_{oname}_{m['name']}"
                csym = f"{fn_prefix}checksum_constructor_{oname}_{m['name']}"
                exp = Export(sym, "uint64_t", params_for(m, False), m["doc"])
                model["calls"].append(("constructor", obj, m, exp))
                model["checksums"].append((csym, item_checksum("constructor", obj["name"], m, idl)))
            else:
                sym = f"{fn_prefix}fn_method_{oname}_{m['name']}"
                csym = f"{fn_prefix}checksum_method_{oname}_{m['name']}"
                exp = Export(sym, c_type(m["ret"], idl), params_for(m, True), m["doc"])
                model["calls"].append(("method", obj, m, exp))
                model["checksums"].append((csym, item_checksum("method", obj["name"], m, idl)))
        model["object_exports"].append((obj, Export(f"{fn_prefix}fn_clone_{oname}", "uint64_t",
                                                     [("uint64_t", "ptr"), ("KestraneCallStatus *", "out_status")]),
                                        Export(f"{fn_prefix}fn_free_{oname}", "void",
                                               [("uint64_t", "ptr"), ("KestraneCallStatus *", "out_status")])))
    for f in idl["functions"]:
        sym = f"{fn_prefix}fn_func_{f['name']}"
        exp = Export(sym, c_type(f["ret"], idl), params_for(f, False), f["doc"])
        model["calls"].append(("function", None, f, exp))
        model["checksums"].append((f"{fn_prefix}checksum_func_{f['name']}", item_checksum("func", "", f, idl)))
    for cb in idl["callbacks"].values():
        cname = lower_name(cb["name"])
        exp = Export(f"{fn_prefix}fn_init_callback_vtable_{cname}", "void",
                     [(f"const KestraneVTable{cb['name']} *", "vtable")])
        model["registrations"].append((cb, exp))
        for m in cb["members"]:
            model["checksums"].append((f"{fn_prefix}checksum_method_{cname}_{m['name']}",
                                       item_checksum("callback", cb["name"], m, idl)))
    status = ("KestraneCallStatus *", "out_status")
    svc = model["services"]
    svc.append(("alloc", Export(f"{svc_prefix}bytebuffer_alloc", "KestraneByteBuffer", [("uint64_t", "size"), status],
                                "A new buffer of `size` zero bytes (len and capacity both `size`; 0 gives an "
                                "empty one), the caller's; a size beyond the signed 64-bit range is code 2.")))
    svc.append(("from_bytes", Export(f"{svc_prefix}bytebuffer_from_bytes", "KestraneByteBuffer",
                                     [("KestraneHostBytes", "bytes"), status],
                                     "A new buffer holding a copy of the host's bytes, which stay the host's; a "
                                     "negative len, or null data with a non-zero len, is code 2.")))
    svc.append(("free", Export(f"{svc_prefix}bytebuffer_free", "void", [("KestraneByteBuffer", "buf"), status],
                               "Releases a buffer the caller owns (an empty one is fine); one whose fields "
                               "disagree is code 2 and is not touched.")))
    svc.append(("reserve", Export(f"{svc_prefix}bytebuffer_reserve", "KestraneByteBuffer",
                                  [("KestraneByteBuffer", "buf"), ("uint64_t", "additional"), status],
                                  "Takes the buffer and returns it with the same contents and len and room for at "
                                  "least `additional` more bytes.")))
    svc.append(("contract_version", Export(f"{svc_prefix}hostbind_contract_version", "uint32_t", [],
                                           "The calling contract's version, KESTRANE_CONTRACT_VERSION for this "
                                           "header; compare it before the first call.")))
    for tname, ctype in FUTURE_TYPES:
        svc.append(("future_poll", Export(f"{svc_prefix}call_future_poll_{tname}", "void",
                                          [("uint64_t", "future"), ("KestraneFutureCallback", "callback"),
                                           ("uint64_t", "callback_data")])))
        svc.append(("future_cancel", Export(f"{svc_prefix}call_future_cancel_{tname}", "void", [("uint64_t", "future")])))
        svc.append((f"future_complete:{ctype}", Export(f"{svc_prefix}call_future_complete_{tname}", ctype,
                                                       [("uint64_t", "future"), status])))
        svc.append(("future_free", Export(f"{svc_prefix}call_future_free_{tname}", "void", [("uint64_t", "future")])))
    upper = ns.upper()

    def meta(*parts):
        out = []
        for p in parts:
            b = p.encode()
            out.append(len(b))
            out.extend(b)
        return out

    model["data"].append((f"HOSTBIND_META_NAMESPACE_{upper}", [6] + meta(mod, ns)))
    model["data"].append((f"HOSTBIND_META_UDL_{upper}", [8] + meta(mod, ns, idl["stem"])))
    return model


def all_exports(model):
    names = [e.symbol for _, _, _, e in model["calls"]]
    names += [s for s, _ in model["checksums"]]
    for _, c, f in model["object_exports"]:
        names += [c.symbol, f.symbol]
    names += [e.symbol for _, e in model["registrations"]]
    names += [e.symbol for _, e in model["services"]]
    names += [n for n, _ in model["data"]]
    if len(names) != len(set(names)):
        raise IdlError("two exports share one name")
    return sorted(names)



# ---------------------------------------------------------------- documentation in the header

def doc_lines(text, first, rest=" * ", width=98):
    """The words of `text` wrapped into comment lines, the first starting with `first`;
    paragraphs apart by an empty comment line."""
    out, line = [], first
    for n, paragraph in enumerate(text.split(PARAGRAPH)):
        if n > 0:
            out.append(line.rstrip())
            out.append(rest.rstrip())
            line = rest + "      "
        for word in paragraph.split():
            if len(line) + 1 + len(word) > width and line.strip() not in ("", "*", "/*"):
                out.append(line.rstrip())
                line = rest + "      "
            line += ("" if line.endswith(" ") else " ") + word
    out.append(line.rstrip())
    return out


def value_form(t, idl):
    """What the bytes of a value inside a buffer hold."""
    if t.kind == "prim":
        if t.name == "bool":
            return "bool (1 byte, 0 or 1)"
        width = {"8": 1, "16": 2, "32": 4, "64": 8}[t.name[1:]]
        if t.name in ("f32", "f64"):
            return f"{t.name} (IEEE 754 bits, {width} bytes big-endian)"
        return f"{t.name} (1 byte)" if width == 1 else f"{t.name} ({width} bytes big-endian)"
    if t.kind == "string":
        return "string (i32 byte length, then UTF-8)"
    if t.kind == "bytes":
        return "bytes (i32 length, then the bytes)"
    if t.kind == "optional":
        return f"a byte 0 when absent, or 1 then {value_form(t.inner, idl)}"
    if t.kind == "sequence":
        return f"i32 count, then each element as {value_form(t.inner, idl)}"
    if t.kind == "map":
        return f"i32 count, then each key as {value_form(t.key, idl)} and its value as {value_form(t.inner, idl)}"
    if t.name in idl["records"]:
        return f"the record {t.name}"
    if t.name in idl["enums"] or t.name in idl["errors"]:
        return f"{t.name} (i32 index from 1, KESTRANE_{snake_upper(t.name)}_*)"
    return f"{t.name} (a u64 handle)"


def top_form(t, idl, owner):
    """What an argument or result carries at the top level of a call, and who owns it after."""
    if t.kind == "prim":
        return "1 when true, 0 when false (i8)" if t.name == "bool" else f"a plain {t.name}"
    if t.kind == "named" and t.name in idl["objects"]:
        return f"a {t.name} handle; the call consumes this reference"
    if t.kind == "named" and t.name in idl["callbacks"]:
        return (f"the host's handle of a {t.name} object, called through the registered table; "
                "the library calls its release entry when it lets go")
    what = "the text's UTF-8 bytes, no length prefix" if t.kind == "string" else value_form(t, idl)
    return f"a buffer holding {what}; it becomes {owner}'s"


def call_doc(kind, obj, m, idl, svc_prefix):
    title = f"{obj['name']}.{m['name']}" if obj else m["name"]
    if kind == "constructor":
        title = f"{obj['name']} constructor {m['name']}"
    lines = doc_lines(m["doc"] or "", f"/* {title}:")
    if kind == "method":
        lines += doc_lines("the receiver handle; the call consumes this reference (clone it first to keep yours).",
                           " *   ptr:")
    for a, t in m["args"]:
        lines += doc_lines(top_form(t, idl, "the library") + ".", f" *   {a}:")
    if kind == "constructor":
        lines += doc_lines("a new handle carrying one reference; release it with the free export.", " *   returns:")
    elif m["ret"] is not None:
        owner = "the caller"
        lines += doc_lines(top_form(m["ret"], idl, owner)
                           + (f" (release it with {svc_prefix}bytebuffer_free)" if c_type(m["ret"], idl) == "KestraneByteBuffer" else "")
                           + "; the zero value after a failure.", " *   returns:")
    if m["throws"]:
        lines += doc_lines(f"code 1 with the {m['throws']} in error_buf (i32 index, then its text), "
                           "code 2 with an unexpected failure's text.", " *   status:")
    else:
        lines += doc_lines("code 2 with an unexpected failure's text; never code 1.", " *   status:")
    lines[-1] += " */"
    return lines


def callback_doc(cb, m, idl):
    lines = doc_lines(m["doc"] or "", f"/* {cb['name']}.{m['name']}:")
    for a, t in m["args"]:
        lines += doc_lines(top_form(t, idl, "the host") + " (release it with the buffer free export).", f" *   {a}:")
    if m["ret"] is not None:
        lines += doc_lines(f"write a buffer holding {value_form(m['ret'], idl)}, from the buffer exports; it becomes "
                           "the library's.", " *   out_return:")
    answer = "code 0 on success"
    if m["throws"]:
        answer += f", 1 with a {m['throws']} in error_buf (i32 index)"
    answer += ", 2 with a failure text (raw UTF-8) in error_buf, which the library releases."
    lines += doc_lines(answer, " *   out_status:")
    lines[-1] += " */"
    return lines


# ---------------------------------------------------------------- the C header

def gen_header(idl, model):
    o = []
    w = o.append
    w("/* The exported C interface of Kestrane.")
    w(" *")
    w(" * Generated by tools/hostbind_gen.py from src/ffi/kestrane.idl; do not edit.")
    w(" *")
    w(" * Calling contract: every function takes a KestraneCallStatus last (unless noted)")
    w(" * which the caller zeroes; code 0 success, 1 an error of the interface (error_buf")
    w(" * holds the error's host index as a big-endian i32, then its text as an i32 length")
    w(" * and UTF-8), 2 an unexpected failure (error_buf holds the text as raw UTF-8).")
    w(" * Buffers passed in become the library's; buffers returned, and error buffers,")
    w(" * become the caller's, released with ffi_kestrane_hostbind_bytebuffer_free.")
    w(" * An argument written wrongly is refused before the call does anything: a string")
    w(" * that is not UTF-8, or a value in a buffer (record, list, option, map,")
    w(" * enumeration, bytes) cut short, with bytes left over, with a bool or option tag")
    w(" * other than 0 or 1, an enumeration index out of range or a negative length.")
    w(" * A function whose status line names FfiError reports it as code 1 with")
    w(" * InvalidArgument and the text \"Invalid argument: Failed to convert arg")
    w(" * '<name>':\", a line feed, then the reason (\"junk data left in buffer after")
    w(" * lifting (count: 3)\" for a bare MessagePriority where an optional one is")
    w(" * expected); one that reports no error, as code 2 with the text from \"Failed to")
    w(" * convert arg\" on. A buffer whose own fields disagree (null data with a length")
    w(" * or capacity, len beyond capacity) and a plain flag other than 0 or 1 are code 2")
    w(" * with that text from every function.")
    w(" * Object handles are non-zero u64 values, each one counted reference; every")
    w(" * method call consumes the reference it is given (clone first to keep yours),")
    w(" * and clone returns the same value. A handle the library never handed out, one")
    w(" * whose last reference was freed or consumed, or one of another object type is")
    w(" * refused: the zero value, code 2 and the text \"Failed to convert arg '<name>':\",")
    w(" * a line feed, then \"unknown or freed object handle\" (\"null object handle\" for")
    w(" * 0), or \"a <Type> handle where a <Type> is expected\". The refused handle is")
    w(" * neither used nor consumed; the buffers passed are still released, callback")
    w(" * handles passed are left to the host. Clone and free refuse such a handle the")
    w(" * same way (clone returns 0; their name is 'ptr'), and do nothing with 0. A")
    w(" * clone past 268,435,455 references to one object, or a call past 4,095 running")
    w(" * at once on one, is refused too, with its own text. The references to one")
    w(" * object are alike: a host that uses more than it holds is refused once none is")
    w(" * left, not before. A freed value names an object again only after billions of")
    w(" * other objects were freed.")
    w(" * Values inside buffers are big-endian; enumerations are i32 indexes from 1.")
    w(" *")
    w(" * Threads: every function may be called from any thread, also at once on one")
    w(" * handle; a handle's calls take turns on its inner lock, and a call waits while")
    w(" * another holds it. Calls return without waiting for anything else unless their")
    w(" * description says they block. The library calls the host only through the")
    w(" * registered callback tables, on the thread of the operation that needs the call:")
    w(" * events and transport notifications after that operation has let the handle's")
    w(" * inner lock go, so they may call back into the library; storage providers while")
    w(" * it is held, so they must not call into the same handle. */")
    w("#ifndef KESTRANE_KESTRANE_H")
    w("#define KESTRANE_KESTRANE_H")
    w("")
    w("#include <stdint.h>")
    w("")
    w("#ifdef __cplusplus")
    w('extern "C" {')
    w("#endif")
    w("")
    w("#if defined(KESTRANE_BUILDING_LIBRARY)")
    w('#define KESTRANE_API __attribute__((visibility("default")))')
    w("#else")
    w("#define KESTRANE_API")
    w("#endif")
    w("")
    w(f"#define KESTRANE_CONTRACT_VERSION {idl['contract_version']}u")
    w("")
    w("typedef struct KestraneByteBuffer {")
    w("  uint64_t capacity;")
    w("  uint64_t len;")
    w("  uint8_t *data;")
    w("} KestraneByteBuffer;")
    w("")
    w("typedef struct KestraneHostBytes {")
    w("  int32_t len;")
    w("  const uint8_t *data;")
    w("} KestraneHostBytes;")
    w("")
    w("typedef struct KestraneCallStatus {")
    w("  int8_t code;")
    w("  KestraneByteBuffer error_buf;")
    w("} KestraneCallStatus;")
    w("")
    w("#define KESTRANE_CALL_SUCCESS 0")
    w("#define KESTRANE_CALL_ERROR 1")
    w("#define KESTRANE_CALL_UNEXPECTED_ERROR 2")
    w("")
    w("typedef void (*KestraneFutureCallback)(uint64_t callback_data, int8_t poll_result);")
    w("")
    for kind, name in idl["order"]:
        if kind != "enum":
            continue
        e = idl["enums"].get(name) or idl["errors"][name]
        what = "error" if name in idl["errors"] else "enumeration"
        w(f"/* {name}: {what} indexes as they cross the interface." + (" */" if not e.get("doc") else ""))
        if e.get("doc"):
            o.extend(doc_lines(e["doc"] + " */", " *"))
        for i, v in enumerate(e["variants"]):
            w(f"#define KESTRANE_{snake_upper(name)}_{snake_upper(v)} {i + 1}")
        w("")
    w("/* Records cross the interface serialised in a buffer: their fields in order,")
    w(" * each in its own form, packed with no header or alignment. */")
    for kind, name in idl["order"]:
        if kind != "record":
            continue
        r = idl["records"][name]
        o.extend(doc_lines(r.get("doc") or "", f"/* {name}:"))
        for field, t in r["fields"]:
            note = r["field_docs"].get(field)
            o.extend(doc_lines(value_form(t, idl) + (f". {note}" if note else ""), f" *   {field}:"))
        o[-1] += " */"
        w("")
    if idl.get("event_doc"):
        o.extend(prose_comment(idl["event_doc"]))
        w("")
    for cb in idl["callbacks"].values():
        if cb.get("doc"):
            o.extend(doc_lines(cb["doc"] + " */", f"/* {cb['name']}:"))
        for m in cb["members"]:
            o.extend(callback_doc(cb, m, idl))
        w(f"/* {cb['name']}: the host's table; register once with")
        w(f" * {model['fn_prefix']}fn_init_callback_vtable_{lower_name(cb['name'])}; it must stay valid. */")
        for m in cb["members"]:
            ps = ["uint64_t handle"] + [f"KestraneByteBuffer {a}" for a, _ in m["args"]]
            out = "void *out_return" if m["ret"] is None else "KestraneByteBuffer *out_return"
            ps += [out, "KestraneCallStatus *out_status"]
            w(f"typedef void (*Kestrane{cb['name']}{camel(m['name'])})({', '.join(ps)});")
        w(f"typedef struct KestraneVTable{cb['name']} {{")
        w("  void (*release)(uint64_t handle);")
        w("  uint64_t (*clone)(uint64_t handle);")
        for m in cb["members"]:
            w(f"  Kestrane{cb['name']}{camel(m['name'])} {cpp_ident(m['name'])};")
        w(f"}} KestraneVTable{cb['name']};")
        w("")
    w("/* Service functions. */")
    futures = False
    for kind, e in model["services"]:
        if kind.startswith("future") and not futures:
            w("/* Pollable futures, part of the contract for its completeness: no function of")
            w(" * this interface returns one, so a host never calls these. */")
            futures = True
        if e.doc:
            o.extend(doc_lines(e.doc + " */", f"/* {e.symbol[len(model['svc_prefix']):]}:"))
        w(e.c_decl() + ";")
    w("")
    for name, data in model["data"]:
        w(f"KESTRANE_API extern const uint8_t {name}[{len(data)}];")
    w("")
    w("/* Callback-table registration. */")
    for _, e in model["registrations"]:
        w(e.c_decl() + ";")
    w("")
    current = None
    for kind, obj, m, e in model["calls"]:
        owner = obj["name"] if obj else "free functions"
        if owner != current:
            w(f"/* {owner} */")
            if obj and obj.get("doc"):
                o.extend(doc_lines(obj["doc"] + " */", "/*"))
            current = owner
        o.extend(call_doc(kind, obj, m, idl, model["svc_prefix"]))
        w(e.c_decl() + ";")
    w("/* clone_<object>: the same handle back, carrying one more reference (0 stays 0).")
    w(" * free_<object>: releases one reference; the last destroys the object (a DataStore")
    w(" * or MeshServices then lets its Kestrane reference go). Both refuse a handle as the")
    w(" * calling contract says; a failure while destroying is code 2. A Kestrane destroyed")
    w(" * while started stores what stop stores and raises nothing more; call stop first for")
    w(" * its pending Nostr lookups to end as stop ends them. */")
    for obj, clone, free in model["object_exports"]:
        w(clone.c_decl() + ";")
        w(free.c_decl() + ";")
    w("")
    w("/* Interface checksums: compare each with its export before the first call. */")
    for sym, value in model["checksums"]:
        w(f"KESTRANE_API uint16_t {sym}(void);")
    for sym, value in model["checksums"]:
        w(f"#define KESTRANE_CHECKSUM_{c_const(sym[len(model['fn_prefix']) + len('checksum_'):])} {value}u")
    w("")
    w("#ifdef __cplusplus")
    w("}")
    w("#endif")
    w("")
    w("#endif /* KESTRANE_KESTRANE_H */")
    return "\n".join(o) + "\n"


def prose_comment(text):
    """Hand-written documentation, kept line for line as one comment block."""
    lines = text.rstrip("\n").split("\n")
    out = ["/* " + lines[0]] + [(" * " + l).rstrip() for l in lines[1:]]
    out[-1] += " */"
    return out


def camel(name):
    return "".join(p.capitalize() for p in name.split("_"))


# ---------------------------------------------------------------- C++ types

def gen_types_header(idl):
    o = []
    w = o.append
    w("// Generated by tools/hostbind_gen.py from src/ffi/kestrane.idl; do not edit.")
    w("#pragma once")
    w("")
    w("#include <atomic>")
    w("#include <cstdint>")
    w("#include <expected>")
    w("#include <map>")
    w("#include <memory>")
    w("#include <optional>")
    w("#include <string>")
    w("#include <string_view>")
    w("#include <vector>")
    w("")
    w('#include "base/bytes.h"')
    w('#include "kestrane/kestrane.h"')
    w('#include "ffi/buffer_codec.h"')
    w('#include "ffi/object_handle.h"')
    w("")
    w("namespace kestrane::ffi {")
    w("")
    for obj in idl["objects"].values():
        w(f"class {obj['name']};")
        w("template <>")
        w(f"struct HandleName<{obj['name']}> {{")
        w(f"  static constexpr std::string_view value = \"{obj['name']}\";")
        w("};")
    w("")
    for kind, name in idl["order"]:
        if kind == "enum":
            e = idl["enums"].get(name) or idl["errors"][name]
            if "External" in e["attrs"]:
                w(f"class {name};  // hand-written")
                continue
            w(f"enum class {name} : std::uint8_t {{ {', '.join(e['variants'])} }};")
            w(f"inline constexpr std::size_t k{name}Count = {len(e['variants'])};")
            w(f"std::string_view variant_name({name} v);")
            w("template <>")
            w(f"struct Codec<{name}> {{")
            w(f"  static {name} read(BufferReader& r);")
            w(f"  static void write(BufferWriter& w, {name} v);")
            w("};")
            w("")
        else:
            r = idl["records"][name]
            w(f"struct {name} {{")
            for fname, t in r["fields"]:
                w(f"  {cpp_type(t, idl)} {cpp_ident(fname)}{{}};")
            w(f"  bool operator==(const {name}&) const = default;")
            w("};")
            w("template <>")
            w(f"struct Codec<{name}> {{")
            w(f"  static {name} read(BufferReader& r);")
            w(f"  static void write(BufferWriter& w, const {name}& v);")
            w("};")
            w("")
    for cb in idl["callbacks"].values():
        w(f"// The registered table of {cb['name']}, or null.")
        w(f"extern std::atomic<const KestraneVTable{cb['name']}*> registered_{lower_name(cb['name'])};")
    w("")
    for cb in idl["callbacks"].values():
        w(f"// The host's {cb['name']}: calls go through the registered table; dropping")
        w("// the last reference calls the table's release entry with the handle.")
        w(f"class {cb['name']} {{")
        w(" public:")
        w(f"  static std::shared_ptr<{cb['name']}> wrap(std::uint64_t handle);")
        w(f"  ~{cb['name']}();")
        w(f"  {cb['name']}(const {cb['name']}&) = delete;")
        w(f"  {cb['name']}& operator=(const {cb['name']}&) = delete;")
        w("  std::uint64_t handle() const { return handle_; }")
        for m in cb["members"]:
            w(f"  {callback_cpp_ret(m, idl)} {cpp_ident(m['name'])}({callback_cpp_params(m)}) const;")
        w("")
        w(" private:")
        w(f"  explicit {cb['name']}(std::uint64_t handle) : handle_(handle) {{}}")
        w("  std::uint64_t handle_;")
        w("};")
        w("")
    w("}  // namespace kestrane::ffi")
    return "\n".join(o) + "\n"


def callback_cpp_ret(m, idl):
    inner = "void" if m["ret"] is None else cpp_type(m["ret"], idl)
    if m["throws"]:
        return f"std::expected<{inner}, {m['throws']}>"
    return inner


def callback_cpp_params(m):
    return ", ".join(f"std::string_view {a}" if t.kind == "string" else f"base::ByteView {a}" for a, t in m["args"])


def gen_types_source(idl):
    o = []
    w = o.append
    w("// Generated by tools/hostbind_gen.py from src/ffi/kestrane.idl; do not edit.")
    w('#include "ffi/generated/kestrane_types.h"')
    w("")
    w('#include "ffi/callback_call.h"')
    w("")
    w("namespace kestrane::ffi {")
    w("")
    for kind, name in idl["order"]:
        if kind == "enum":
            e = idl["enums"].get(name) or idl["errors"][name]
            if "External" in e["attrs"]:
                continue
            w(f"std::string_view variant_name({name} v) {{")
            w("  switch (v) {")
            for v in e["variants"]:
                w(f'    case {name}::{v}: return "{v}";')
            w("  }")
            w('  return "";')
            w("}")
            w("")
            w(f"{name} Codec<{name}>::read(BufferReader& r) {{")
            w(f'  return static_cast<{name}>(r.enum_index("{name}", k{name}Count) - 1);')
            w("}")
            w(f"void Codec<{name}>::write(BufferWriter& w, {name} v) {{ w.i32(static_cast<std::int32_t>(v) + 1); }}")
            w("")
        else:
            r = idl["records"][name]
            w(f"{name} Codec<{name}>::read(BufferReader& r) {{")
            w(f"  {name} v;")
            for fname, t in r["fields"]:
                w(f"  v.{cpp_ident(fname)} = Codec<{cpp_type(t, idl)}>::read(r);")
            if not r["fields"]:
                w("  (void)r;")
            w("  return v;")
            w("}")
            w(f"void Codec<{name}>::write(BufferWriter& w, const {name}& v) {{")
            for fname, t in r["fields"]:
                w(f"  Codec<{cpp_type(t, idl)}>::write(w, v.{cpp_ident(fname)});")
            if not r["fields"]:
                w("  (void)w;")
                w("  (void)v;")
            w("}")
            w("")
    for cb in idl["callbacks"].values():
        n = cb["name"]
        reg = f"registered_{lower_name(n)}"
        w(f"std::atomic<const KestraneVTable{n}*> {reg}{{nullptr}};")
        w("")
        w(f"std::shared_ptr<{n}> {n}::wrap(std::uint64_t handle) {{")
        w(f"  return std::shared_ptr<{n}>(new {n}(handle));")
        w("}")
        w("")
        w(f"{n}::~{n}() {{")
        w(f"  if (const auto* table = {reg}.load(std::memory_order_acquire); table && table->release)")
        w("    table->release(handle_);")
        w("}")
        w("")
        for m in cb["members"]:
            ret = callback_cpp_ret(m, idl)
            w(f"{ret} {n}::{cpp_ident(m['name'])}({callback_cpp_params(m)}) const {{")
            w(f"  const auto* table = callback_table({reg}.load(std::memory_order_acquire));")
            w("  HostCall call;")
            args = "".join(
                f", call.lower_{'string' if t.kind == 'string' else 'bytes'}({a})" for a, t in m["args"])
            w(f"  callback_entry(table->{cpp_ident(m['name'])})(handle_{args}, call.out_slot(), call.status());")
            if m["throws"]:
                err = m["throws"]
                w(f"  if (call.failed_with_error()) return std::unexpected(call.lift_error<{err}>());")
            else:
                w("  call.finish_without_error();")
            if m["ret"] is None:
                if m["throws"]:
                    w("  return {};")
            else:
                w(f"  return call.lift_result<{cpp_type(m['ret'], idl)}>();")
            w("}")
            w("")
    w("}  // namespace kestrane::ffi")
    return "\n".join(o) + "\n"


# ---------------------------------------------------------------- scaffolding

def lift_expr(t, a, idl):
    if t.kind == "prim":
        if t.name == "bool":
            return f"lift_bool({a}, \"{a}\")"
        return a
    if t.kind == "named" and t.name in idl["objects"]:
        return f"lift_object<{t.name}>({a}, \"{a}\")"
    if t.kind == "named" and t.name in idl["callbacks"]:
        return f"{t.name}::wrap({a})"
    if t.kind == "string":
        return f"lift_string(buf_{a}, \"{a}\")"
    if t.kind == "bytes":
        return f"lift_bytes(buf_{a}, \"{a}\")"
    return f"lift_value<{cpp_type(t, idl)}>(buf_{a}, \"{a}\")"


def lower_stmt(t, expr, idl):
    if t.kind == "prim":
        if t.name == "bool":
            return f"return static_cast<std::int8_t>({expr} ? 1 : 0);"
        return f"return {expr};"
    if t.kind == "named" and t.name in idl["objects"]:
        return f"return std::move({expr}).into_handle();"
    if t.kind == "string":
        return f"return lower_string({expr});"
    return f"return lower_value<{cpp_type(t, idl)}>({expr});"


def gen_scaffolding(idl, model):
    o = []
    w = o.append
    w("// Generated by tools/hostbind_gen.py from src/ffi/kestrane.idl; do not edit.")
    w("// Every exported function of the library.")
    w('#include "kestrane/kestrane.h"')
    w("")
    w('#include "ffi/api.h"')
    w('#include "ffi/call.h"')
    w('#include "ffi/call_sync.h"')
    w('#include "ffi/generated/kestrane_types.h"')
    w('#include "ffi/service_exports.h"')
    w("")
    w("using namespace kestrane::ffi;  // NOLINT(google-build-using-namespace)")
    w("namespace base = kestrane::base;")
    w("")
    # the hand-written error type must match the declared variants
    for name, e in idl["errors"].items():
        if "External" in e["attrs"]:
            w(f"static_assert({name}::kVariantCount == {len(e['variants'])}, \"{name} differs from the description\");")
            for i, v in enumerate(e["variants"]):
                w(f"static_assert(static_cast<int>({name}::Kind::{v}) == {i}, \"{name}::{v} moved\");")
            w("")
    w('extern "C" {')
    w("")
    # services
    for kind, e in model["services"]:
        params = ", ".join(join_decl(t, n) for t, n in e.c_params) or "void"
        sep = "" if e.c_ret.endswith("*") else " "
        w(f"{e.c_ret}{sep}{e.symbol}({params}) {{")
        if kind == "alloc":
            w("  return service_bytebuffer_alloc(size, out_status);")
        elif kind == "from_bytes":
            w("  return service_bytebuffer_from_bytes(bytes, out_status);")
        elif kind == "free":
            w("  service_bytebuffer_free(buf, out_status);")
        elif kind == "reserve":
            w("  return service_bytebuffer_reserve(buf, additional, out_status);")
        elif kind == "contract_version":
            w(f"  return {idl['contract_version']};")
        elif kind == "future_poll":
            w("  service_future_poll(future, callback, callback_data);")
        elif kind in ("future_cancel", "future_free"):
            w("  (void)future;")
        elif kind.startswith("future_complete"):
            ctype = kind.split(":", 1)[1]
            if ctype == "void":
                w("  service_future_complete(future, out_status);")
            else:
                w("  service_future_complete(future, out_status);")
                w("  return {};")
        w("}")
        w("")
    for name, data in model["data"]:
        w(f"const uint8_t {name}[{len(data)}] = {{{', '.join(str(b) for b in data)}}};")
    w("")
    for cb, e in model["registrations"]:
        w(f"void {e.symbol}(const KestraneVTable{cb['name']}* vtable) {{")
        w(f"  registered_{lower_name(cb['name'])}.store(vtable, std::memory_order_release);")
        w("}")
        w("")
    for sym, value in model["checksums"]:
        w(f"uint16_t {sym}(void) {{ return {value}; }}")
    w("")
    for obj, clone, free in model["object_exports"]:
        n = obj["name"]
        w(f"uint64_t {clone.symbol}(uint64_t ptr, KestraneCallStatus* out_status) {{")
        w(f"  return call_export<uint64_t>(out_status, [&] {{ return clone_handle<{n}>(ptr); }});")
        w("}")
        w("")
        w(f"void {free.symbol}(uint64_t ptr, KestraneCallStatus* out_status) {{")
        w(f"  call_export<void>(out_status, [&] {{ release_handle<{n}>(ptr); }});")
        w("}")
        w("")
    for kind, obj, m, e in model["calls"]:
        params = ", ".join(join_decl(t, n) for t, n in e.c_params)
        sep = "" if e.c_ret.endswith("*") else " "
        ret_t = m["ret"]
        cret = "void" if kind != "constructor" and ret_t is None else e.c_ret
        w(f"{e.c_ret}{sep}{e.symbol}({params}) {{")
        reports = ", true" if m["throws"] == "FfiError" else ""
        w(f"  return call_export<{cret}{reports}>(out_status, [&]() -> {cret} {{")
        # take ownership of every buffer first: a failed lift releases them all
        for a, t in m["args"]:
            if not is_plain(t, idl):
                wipe = ", OwnedBuffer::Wipe::Yes" if m.get("secret") == a else ""
                w(f"    OwnedBuffer buf_{a}({a}{wipe});")
        lifted = []
        if kind == "method":
            w(f"    auto self = enter_object<{obj['name']}>(ptr, \"self\");")
        for a, t in m["args"]:
            w(f"    auto arg_{a} = {lift_expr(t, a, idl)};")
            lifted.append(f"std::move(arg_{a})")
        call_args = ", ".join(lifted)
        if kind == "method":
            call = f"self->{cpp_ident(m['name'])}({call_args})"
        elif kind == "constructor":
            call = f"{obj['name']}::construct_{m['name']}({call_args})"
        else:
            call = f"exported::{m['name']}({call_args})"
        result_t = Type("named", name=obj["name"]) if kind == "constructor" else ret_t
        if m["throws"]:
            # A call whose own sync failed reports it, whatever it returned.
            w(f"    auto result = settled_call([&] {{ return {call}; }});")
            zero = zero_value(result_t, idl)
            w("    if (!result) {")
            w("      write_error(out_status, result.error());")
            w("      return" + (f" {zero};" if zero else ";"))
            w("    }")
            if result_t is not None:
                w("    " + lower_stmt(result_t, "*result", idl))
        else:
            if result_t is None:
                w(f"    {call};")
            elif m.get("host_form"):
                # The method hands its result laid out as the host takes it.
                w(f"    return self->{cpp_ident(m['name'])}_in_host_form({call_args});")
            else:
                w(f"    auto result = {call};")
                w("    " + lower_stmt(result_t, "result", idl))
        w("  });")
        w("}")
        w("")
    w('}  // extern "C"')
    return "\n".join(o) + "\n"


def gen_version_script(names):
    body = "".join(f"    {n};\n" for n in names)
    return "{\n  global:\n" + body + "  local:\n    *;\n};\n"


# ---------------------------------------------------------------- driver

def write_if_changed(path, text):
    """Writes the file, or only refreshes its time when the text is the same."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                os.utime(path)
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("idl")
    ap.add_argument("--out-dir")
    ap.add_argument("--header")
    ap.add_argument("--check-header")
    ap.add_argument("--write-header")
    args = ap.parse_args(argv)
    with open(args.idl, encoding="utf-8") as f:
        text = f.read()
    try:
        idl = parse(text)
        idl["stem"] = os.path.splitext(os.path.basename(args.idl))[0]
        # The events the library raises are documented by hand beside the description.
        event_doc = os.path.join(os.path.dirname(args.idl), EVENT_DOC)
        if os.path.exists(event_doc):
            with open(event_doc, encoding="utf-8") as f:
                idl["event_doc"] = f.read()
            if "*/" in idl["event_doc"]:
                raise IdlError(f"{EVENT_DOC} must not close a comment")
        model = build_model(idl)
        names = all_exports(model)
    except IdlError as e:
        print(f"{args.idl}: {e}", file=sys.stderr)
        return 1
    header = gen_header(idl, model)
    # Checked before anything is written, so a refused build leaves no fresh outputs behind.
    if args.check_header:
        with open(args.check_header, encoding="utf-8") as f:
            if f.read() != header:
                print(f"{args.check_header} differs from what {args.idl} declares; refresh it with\n"
                      f"  python3 tools/hostbind_gen.py {args.idl} --write-header {args.check_header}",
                      file=sys.stderr)
                return 1
    if args.write_header:
        write_if_changed(args.write_header, header)
    if args.out_dir:
        d = args.out_dir
        write_if_changed(os.path.join(d, "kestrane_types.h"), gen_types_header(idl))
        write_if_changed(os.path.join(d, "kestrane_types.cpp"), gen_types_source(idl))
        write_if_changed(os.path.join(d, "kestrane_scaffolding.cpp"), gen_scaffolding(idl, model))
        write_if_changed(os.path.join(d, "kestrane.map"), gen_version_script(names))
        write_if_changed(os.path.join(d, "exports.txt"), "".join(n + "\n" for n in names))
    if args.header:
        write_if_changed(args.header, header)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
