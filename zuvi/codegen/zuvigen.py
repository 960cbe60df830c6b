#!/usr/bin/env python3
"""zuvigen: generates the C++ code of remote interfaces and wire records.

Every remote interface and record is declared once, in a definition file
(extension .zidl); this tool turns one definition file into one header and one
source file that hold the interface classes, skeletons, stubs, completion
handlers, method tables, argument/result field tables and record classes.
Python 3 standard library only; run by the build through the CMake function
zuvi_generate_interfaces (ZuviGenerate.cmake).

Definition language (C-like; // and /* */ comments):

    namespace internals;              // C++ namespace of what follows
    import "other.zidl";              // records/interfaces declared elsewhere
                                      // (its header: <include-prefix>/other.h,
                                      // or name it: import "x.zidl" header "a/x.h";)

    record SnapShotKeyValue {         // a ZUVI::IRecord value type
      wstring key;
      wany value;
    }

    [stub = ZUVI::StatisticsPrioStub] // optional: stub class (and namespace
    interface StatisticsService       //   of its completion handlers),
        "ba473abf...0357" {           //   stubfield = name of its remote field
      [bypass] StatisticsSnapshot getSnapshot(wstring filter);
      oneway void tick(int count);    // one-way: no reply, no handler
    }

    interface Callback { ... }        // no version tag: each implementation
                                      //   returns its own from getVersion,
                                      //   which the skeleton leaves abstract

Method ids: 0 heartbeat, 1 getVersion (both implicit), then 2, 3, ... in
declaration order. Per interface I<Name> in its namespace it generates:
<Name>Tables (interface name, version tag, one ZUVI::MethodInfo and an
argument and result field-name table per method), the interface class
I<Name>, <Name>Skeleton (derive from it and implement the methods), the stub
(<Name>Stub by default, with a public Common::SmartPtr<ZUVI::IRemoteObject>
field `remote`) and Async_<Name>_<method>_CompletionHandler per two-way
method in the stub's namespace; per record a struct implementing
ZUVI::IRecord with a static fieldNameTable.

Types: bool byte short int long float double string wstring any wany;
vector<T> of those; a record name; sequence<Record>; object<Interface>;
void (results only). Arguments reach the implementation as const wchar_t* /
const char* (strings; one holding a NUL character is refused before the
method runs, ZUVI::requireNoNul), the interface pointer (objects, null for
id 0) or a const reference (everything else); results are returned by value,
an object as a counted reference (Common::SmartPtr<I<Name>>, see result_type).

Usage: zuvigen.py --input F.zidl --header OUT.h --source OUT.cpp
                  --include-prefix DIR [--export-macro M --export-header H]
                  [--depfile OUT.d]
"""

import argparse
import os
import re
import sys


class DefinitionError(Exception):
    pass


# ---------------------------------------------------------------- lexing

TOKEN_RE = re.compile(r"""
    (?P<ws>[ \t\r]+) |
    (?P<nl>\n) |
    (?P<linecomment>//[^\n]*) |
    (?P<blockcomment>/\*.*?\*/) |
    (?P<string>"[^"\n]*") |
    (?P<ident>[A-Za-z_][A-Za-z0-9_]*(?:::[A-Za-z_][A-Za-z0-9_]*)*) |
    (?P<punct>[{}()<>;,\[\]=])
""", re.VERBOSE | re.DOTALL)


class Token:
    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    def __repr__(self):
        return "%s %r" % (self.kind, self.text)


def tokenize(text, path):
    tokens, pos, line = [], 0, 1
    while pos < len(text):
        m = TOKEN_RE.match(text, pos)
        if not m:
            raise DefinitionError("%s:%d: unexpected character %r" % (path, line, text[pos]))
        kind = m.lastgroup
        value = m.group(kind)
        if kind in ("ident", "string", "punct"):
            tokens.append(Token(kind, value, line))
        line += value.count("\n")
        pos = m.end()
    tokens.append(Token("end", "", line))
    return tokens


# ---------------------------------------------------------------- model

SCALARS = {
    # kind: (C++ type, inserter/extractor suffix, initialiser)
    "bool": ("bool", "Bool", "false"),
    "byte": ("std::uint8_t", "Byte", "0"),
    "short": ("std::int16_t", "Short", "0"),
    "int": ("std::int32_t", "Int", "0"),
    "long": ("std::int64_t", "Long", "0"),
    "float": ("float", "Float", "0.0f"),
    "double": ("double", "Double", "0.0"),
}
ANY_NARROW = "ZUVI::BasicAny<std::string, ZUVI::AnyTraits<std::string>>"
ANY_WIDE = "ZUVI::BasicAny<std::wstring, ZUVI::AnyTraits<std::wstring>>"
VALUES = {
    # kind: (C++ type, single-value suffix, vector suffix)
    "string": ("std::string", "String", "StringVector"),
    "wstring": ("std::wstring", "WString", "WStringVector"),
    "any": (ANY_NARROW, "Any", "AnyAVector"),
    "wany": (ANY_WIDE, "Any", "AnyWVector"),
}
RESERVED_METHODS = ("heartbeat", "getVersion")


class Type:
    """A resolved type: kind is one of scalar, value, vector, record,
    sequence, object, void; `of` names the element kind or the declaration."""

    def __init__(self, kind, name, of=None):
        self.kind, self.name, self.of = kind, name, of


class Record:
    def __init__(self, name, namespace, line):
        self.name, self.namespace, self.line = name, namespace, line
        self.fields = []  # (Type, name)

    @property
    def cpp(self):
        return "%s::%s" % (self.namespace, self.name)


class Method:
    def __init__(self, name, result, args, oneway, bypass, line):
        self.name, self.result, self.args = name, result, args
        self.oneway, self.bypass, self.line = oneway, bypass, line
        self.id = None


class Interface:
    def __init__(self, name, namespace, tag, line):
        self.name, self.namespace, self.tag, self.line = name, namespace, tag, line
        self.methods = []
        self.stub = None        # qualified stub class name
        self.stubfield = "remote"

    @property
    def cpp(self):
        return "%s::I%s" % (self.namespace, self.name)

    @property
    def stub_cpp(self):
        return self.stub or "%s::%sStub" % (self.namespace, self.name)

    @property
    def stub_namespace(self):
        return self.stub_cpp.rsplit("::", 1)[0]

    @property
    def stub_name(self):
        return self.stub_cpp.rsplit("::", 1)[1]

    def handler(self, method):
        return "Async_%s_%s_CompletionHandler" % (self.name, method.name)


class Definitions:
    def __init__(self):
        self.records = {}      # name (and qualified name) -> Record
        self.interfaces = {}   # name (and qualified name) -> Interface
        self.order = []        # own declarations in file order
        self.imports = []      # (path, header)
        self.files = []        # every file read (for the depfile)


# ---------------------------------------------------------------- parsing

class Parser:
    def __init__(self, path, defs, imported, include_prefix):
        self.path, self.defs, self.imported = path, defs, imported
        self.include_prefix = include_prefix
        with open(path, encoding="utf-8") as f:
            self.tokens = tokenize(f.read(), path)
        self.pos = 0
        self.namespace = None
        defs.files.append(os.path.abspath(path))

    def error(self, message, line=None):
        raise DefinitionError("%s:%d: %s" % (self.path, line or self.peek().line, message))

    def peek(self):
        return self.tokens[self.pos]

    def take(self, kind=None, text=None):
        tok = self.tokens[self.pos]
        if (kind and tok.kind != kind) or (text is not None and tok.text != text):
            want = repr(text) if text is not None else kind
            self.error("expected %s, found %s" % (want, repr(tok.text) if tok.text else "end of file"))
        self.pos += 1
        return tok

    def accept(self, text):
        if self.peek().text == text and self.peek().kind != "string":
            self.pos += 1
            return True
        return False

    def ident(self, qualified=False):
        tok = self.take("ident")
        if not qualified and "::" in tok.text:
            self.error("expected a plain name, found %r" % tok.text, tok.line)
        return tok.text

    def parse(self):
        while self.peek().kind != "end":
            attrs = self.attributes()
            word = self.take("ident")
            if word.text == "namespace":
                if attrs:
                    self.error("attributes are not allowed here", word.line)
                self.namespace = self.ident(qualified=True)
                self.take(text=";")
            elif word.text == "import":
                if attrs:
                    self.error("attributes are not allowed here", word.line)
                self.import_file()
            elif word.text == "record":
                if attrs:
                    self.error("attributes are not allowed on records", word.line)
                self.record(word.line)
            elif word.text == "interface":
                self.interface(word.line, attrs)
            else:
                self.error("expected namespace, import, record or interface, found %r" % word.text,
                           word.line)

    def attributes(self):
        attrs = {}
        while self.accept("["):
            while True:
                tok = self.take("ident")
                value = True
                if self.accept("="):
                    value = self.ident(qualified=True)
                if tok.text in attrs:
                    self.error("attribute %r given twice" % tok.text, tok.line)
                attrs[tok.text] = (value, tok.line)
                if not self.accept(","):
                    break
            self.take(text="]")
        return attrs

    def import_file(self):
        tok = self.take("string")
        header = None
        if self.accept("header"):
            header = self.take("string").text[1:-1]
        self.take(text=";")
        target = os.path.join(os.path.dirname(self.path), tok.text[1:-1])
        if not os.path.exists(target):
            self.error("imported file %s not found" % tok.text, tok.line)
        if header is None:
            stem = os.path.splitext(os.path.basename(target))[0]
            header = "%s/%s.h" % (self.include_prefix, stem) if self.include_prefix else stem + ".h"
        if not self.imported:
            self.defs.imports.append((target, header))
        if os.path.abspath(target) not in self.defs.files:
            Parser(target, self.defs, True, self.include_prefix).parse()

    def need_namespace(self, line):
        if not self.namespace:
            self.error("a namespace declaration must come first", line)

    def declare(self, table, name, thing, line):
        qualified = "%s::%s" % (self.namespace, name)
        if name in self.defs.records or name in self.defs.interfaces or \
                qualified in self.defs.records or qualified in self.defs.interfaces:
            self.error("%r is declared twice" % name, line)
        table[name] = thing
        table[qualified] = thing
        if not self.imported:
            self.defs.order.append(thing)

    def record(self, line):
        self.need_namespace(line)
        name = self.ident()
        rec = Record(name, self.namespace, line)
        self.take(text="{")
        seen = set()
        while not self.accept("}"):
            ftype = self.type_ref(allow_void=False, allow_object=False)
            ftok = self.take("ident")
            if "::" in ftok.text or ftok.text in seen:
                self.error("bad or repeated field name %r" % ftok.text, ftok.line)
            seen.add(ftok.text)
            self.take(text=";")
            rec.fields.append((ftype, ftok.text))
        self.declare(self.defs.records, name, rec, line)

    def interface(self, line, attrs):
        self.need_namespace(line)
        name = self.ident()
        tag = None
        if self.peek().kind == "string":
            tag_tok = self.take("string")
            tag = tag_tok.text[1:-1]
            if not re.fullmatch(r"[0-9a-f]{40}", tag):
                self.error("the version tag must be 40 lowercase hexadecimal digits",
                           tag_tok.line)
        itf = Interface(name, self.namespace, tag, line)
        for key, (value, aline) in attrs.items():
            if key == "stub" and isinstance(value, str) and "::" in value:
                itf.stub = value
            elif key == "stubfield" and isinstance(value, str) and "::" not in value:
                itf.stubfield = value
            else:
                self.error("unknown or malformed interface attribute %r" % key, aline)
        # declared before its methods, so that they may pass or return it
        self.declare(self.defs.interfaces, name, itf, line)
        self.take(text="{")
        names = set(RESERVED_METHODS)
        while not self.accept("}"):
            mattrs = self.attributes()
            oneway = self.accept("oneway")
            mline = self.peek().line
            result = self.type_ref(allow_void=True, allow_object=True)
            mname = self.ident()
            if mname in names:
                self.error("method %r is declared twice or is reserved" % mname, mline)
            names.add(mname)
            self.take(text="(")
            args, argnames = [], set()
            if not self.accept(")"):
                while True:
                    atype = self.type_ref(allow_void=False, allow_object=True)
                    aname = self.ident()
                    if aname in argnames:
                        self.error("argument %r is declared twice" % aname, mline)
                    argnames.add(aname)
                    args.append((atype, aname))
                    if self.accept(")"):
                        break
                    self.take(text=",")
            self.take(text=";")
            bypass = False
            for key, (value, aline) in mattrs.items():
                if key == "bypass" and value is True:
                    bypass = True
                else:
                    self.error("unknown or malformed method attribute %r" % key, aline)
            if oneway and result.kind != "void":
                self.error("a oneway method returns void", mline)
            if oneway and bypass:
                self.error("a oneway method cannot be a bypass call", mline)
            itf.methods.append(Method(mname, result, args, oneway, bypass, mline))
        for index, method in enumerate(itf.methods):
            method.id = index + 2

    def type_ref(self, allow_void, allow_object):
        tok = self.take("ident")
        word = tok.text
        if word == "void":
            if not allow_void:
                self.error("void is only allowed as a result", tok.line)
            return Type("void", "void")
        if word in SCALARS:
            return Type("scalar", word)
        if word in VALUES:
            return Type("value", word)
        if word in ("vector", "sequence", "object"):
            self.take(text="<")
            inner = self.take("ident")
            self.take(text=">")
            if word == "vector":
                if inner.text not in SCALARS and inner.text not in VALUES:
                    self.error("vector<%s>: use sequence<> for records" % inner.text, inner.line)
                return Type("vector", word, inner.text)
            if word == "sequence":
                return Type("sequence", word, self.lookup(self.defs.records, inner.text, "record",
                                                          inner.line))
            if not allow_object:
                self.error("records cannot hold object references", tok.line)
            return Type("object", word, self.lookup(self.defs.interfaces, inner.text, "interface",
                                                    inner.line))
        return Type("record", word, self.lookup(self.defs.records, word, "record or type", tok.line))

    def lookup(self, table, name, what, line):
        found = table.get(name) or table.get("%s::%s" % (self.namespace, name))
        if found is None:
            self.error("unknown %s %r (declare it before use)" % (what, name), line)
        return found


# ---------------------------------------------------------------- C++ emission

def cpp_type(t):
    """The C++ type of a local variable, record field or result."""
    if t.kind == "scalar":
        return SCALARS[t.name][0]
    if t.kind == "value":
        return VALUES[t.name][0]
    if t.kind == "vector":
        inner = SCALARS[t.of][0] if t.of in SCALARS else VALUES[t.of][0]
        return "std::vector<%s>" % inner
    if t.kind == "record":
        return t.of.cpp
    if t.kind == "sequence":
        return "std::vector<%s>" % t.of.cpp
    if t.kind == "object":
        return "%s*" % t.of.cpp
    return "void"


def result_type(t):
    """The C++ type of a method's result.

    An object comes back as a counted reference, on both sides. On the
    serving side the implementation's own reference to an object it made
    would otherwise be gone when it returns, and until the skeleton has
    written the object's id into the reply nothing but others' references
    (its activation, a list it joined) would keep it: a client leaving, or
    another client deleting it, in that window would free it under the
    skeleton. A reference the skeleton took once the method has returned
    would come too late; the count travels with the result instead, so the
    object lives until the reply holds its id (the skeleton's returnValue
    goes after that), whatever happens meanwhile, and no implementation has
    to see to it. On the calling side the new stub comes with its first
    reference, so one the caller ignores is not leaked.
    """
    if t.kind == "object":
        return "Common::SmartPtr<%s>" % t.of.cpp
    return cpp_type(t)


def param_type(t):
    """How an argument is passed to the interface method."""
    if t.kind == "value" and t.name == "wstring":
        return "const wchar_t*"
    if t.kind == "value" and t.name == "string":
        return "const char*"
    if t.kind == "object":
        return "%s*" % t.of.cpp
    return "const %s&" % cpp_type(t)


def init_of(t):
    if t.kind == "scalar":
        return SCALARS[t.name][2]
    if t.kind == "object":
        return "nullptr"
    return None


def insert_stmt(t, cursor, index, expr):
    if t.kind == "scalar":
        return "%s.insert%s(%s, %s);" % (cursor, SCALARS[t.name][1], index, expr)
    if t.kind == "value":
        return "%s.insert%s(%s, %s);" % (cursor, VALUES[t.name][1], index, expr)
    if t.kind == "vector":
        suffix = SCALARS[t.of][1] + "Vector" if t.of in SCALARS else VALUES[t.of][2]
        return "%s.insert%s(%s, %s);" % (cursor, suffix, index, expr)
    if t.kind == "record":
        return "%s.insertRecord(%s, %s);" % (cursor, index, expr)
    if t.kind == "sequence":
        return "ZUVI::insertRecordSequence(%s, %s, %s);" % (cursor, index, expr)
    if t.kind == "object":
        return "%s.insertObject(%s, %s);" % (cursor, index, expr)
    raise AssertionError(t.kind)


def extract_stmt(t, cursor, index, target):
    if t.kind == "scalar":
        return "%s.extract%s(%s, %s);" % (cursor, SCALARS[t.name][1], index, target)
    if t.kind == "value":
        return "%s.extract%s(%s, %s);" % (cursor, VALUES[t.name][1], index, target)
    if t.kind == "vector":
        suffix = SCALARS[t.of][1] + "Vector" if t.of in SCALARS else VALUES[t.of][2]
        return "%s.extract%s(%s, %s);" % (cursor, suffix, index, target)
    if t.kind == "record":
        return "%s.extractRecord(%s, %s);" % (cursor, index, target)
    if t.kind == "sequence":
        return "ZUVI::extractRecordSequence(%s, %s, %s);" % (cursor, index, target)
    raise AssertionError(t.kind)


def open_ns(ns):
    return "".join("namespace %s {\n" % part for part in ns.split("::"))


def close_ns(ns):
    return "".join("}  // namespace %s\n" % part for part in reversed(ns.split("::")))


def names_table(names):
    return "{%s}" % ", ".join(['"%s"' % n for n in names] + ['""'])


class Emitter:
    def __init__(self, defs, source_name, header_path, export_macro, export_header):
        self.defs = defs
        self.source_name = source_name
        self.header_path = header_path
        self.export = (export_macro + " ") if export_macro else ""
        self.export_header = export_header

    # -- header

    def header(self):
        guard = re.sub(r"[^A-Za-z0-9]", "_", self.header_path).upper() + "_"
        out = [
            "// Generated by zuvigen from %s; do not edit." % self.source_name,
            "// Remote interfaces and records of one definition file: interface",
            "// classes, skeletons (serving side), stubs (calling side), completion",
            "// handlers, method and field tables.",
            "#ifndef %s" % guard,
            "#define %s" % guard,
            "",
            "#include <cstdint>",
            "#include <string>",
            "#include <vector>",
            "",
            '#include "common/smartptr.h"',
            '#include "zuvi/generatedsupport.h"',
        ]
        if self.export_header:
            out.append('#include "%s"' % self.export_header)
        for _, header in self.defs.imports:
            out.append('#include "%s"' % header)
        out.append("")
        interfaces = [d for d in self.defs.order if isinstance(d, Interface)]
        # Forward declarations, so methods may pass interfaces declared later.
        for itf in interfaces:
            out.append(open_ns(itf.namespace).rstrip("\n"))
            out.append("class I%s;" % itf.name)
            out.append(close_ns(itf.namespace))
        for decl in self.defs.order:
            if isinstance(decl, Record):
                out.append(self.record_decl(decl))
            else:
                out.append(self.interface_decl(decl))
        out.append("#endif  // %s" % guard)
        return "\n".join(out) + "\n"

    def record_decl(self, rec):
        lines = [open_ns(rec.namespace)]
        lines.append("// Wire record: fields in table order, a plain value.")
        lines.append("struct %s%s : public ZUVI::IRecord {" % (self.export, rec.name))
        lines.append("  static const char* const fieldNameTable[];")
        lines.append("")
        lines.append("  %s();" % rec.name)
        lines.append("  %s(const %s&);" % (rec.name, rec.name))
        lines.append("  %s(%s&&) noexcept;" % (rec.name, rec.name))
        lines.append("  %s& operator=(const %s&);" % (rec.name, rec.name))
        lines.append("  %s& operator=(%s&&) noexcept;" % (rec.name, rec.name))
        lines.append("  ~%s();" % rec.name)
        lines.append("")
        lines.append("  void load(ZUVI::IPacketExtractor& extractor) override;")
        lines.append("  void store(ZUVI::IPacketInserter& inserter) const override;")
        lines.append("  ZUVI::FieldNames fieldNames() const override;")
        lines.append("")
        for ftype, fname in rec.fields:
            init = init_of(ftype)
            lines.append("  %s %s%s;" % (cpp_type(ftype), fname, (" = %s" % init) if init else ""))
        lines.append("};")
        lines.append("")
        lines.append(close_ns(rec.namespace))
        return "\n".join(lines)

    def signature(self, m, qualifier=""):
        args = ", ".join("%s %s" % (param_type(t), n) for t, n in m.args)
        return "%s %s%s(%s)" % (result_type(m.result), qualifier, m.name, args)

    def interface_decl(self, itf):
        ns = itf.namespace
        methods = itf.methods
        L = [open_ns(ns)]
        # tables
        if itf.tag is not None:
            L.append("// Method records, field-name tables, name and version tag of \"%s\"." % itf.name)
        else:
            L.append("// Method records, field-name tables and name of \"%s\"; each" % itf.name)
            L.append("// implementation returns its own version tag.")
        L.append("struct %s%sTables {" % (self.export, itf.name))
        L.append("  static const char* const interfaceName;")
        if itf.tag is not None:
            L.append("  static const wchar_t* const versionTag;")
        for name in list(RESERVED_METHODS) + [m.name for m in methods]:
            L.append("  static const ZUVI::MethodInfo %s;" % name)
            L.append("  static const char* const %s_arguments[];" % name)
            L.append("  static const char* const %s_result[];" % name)
        L.append("};")
        L.append("")
        # interface
        L.append("// Remote interface \"%s\": method 0 heartbeat, 1 getVersion, then" % itf.name)
        L.append("// the methods below in id order.")
        L.append("class %sI%s : public ZUVI::IObject {" % (self.export, itf.name))
        L.append(" public:")
        L.append("  virtual std::wstring getVersion() = 0;")
        for m in methods:
            L.append("  virtual %s = 0;  // method %d%s" % (self.signature(m), m.id,
                                                          ", one-way" if m.oneway else ""))
        L.append("")
        L.append(" protected:")
        L.append("  ~I%s() override;" % itf.name)
        L.append("};")
        L.append("")
        # skeleton
        L.append("// Serving side: unpacks calls and runs them on the implementation,")
        L.append("// which derives from this class and implements the interface's methods.")
        L.append("class %s%sSkeleton" % (self.export, itf.name))
        L.append("    : public virtual I%s, public virtual ZUVI::BaseSkeletonObject {" % itf.name)
        L.append(" public:")
        L.append("  // Unmarshalling entries, one per method in id order.")
        L.append("  virtual void invoke_heartbeat(ZUVI::IPacketExtractor& arguments, "
                 "ZUVI::IPacketInserter& result);")
        L.append("  virtual void invoke_getVersion(ZUVI::IPacketExtractor& arguments, "
                 "ZUVI::IPacketInserter& result);")
        for m in methods:
            if m.oneway:
                L.append("  virtual void invoke_%s(ZUVI::IPacketExtractor& arguments);" % m.name)
            else:
                L.append("  virtual void invoke_%s(ZUVI::IPacketExtractor& arguments, "
                         "ZUVI::IPacketInserter& result);" % m.name)
        L.append("")
        L.append("  const int& getId() const override;")
        L.append("  void heartbeat() override;")
        L.append("  bool equals(ZUVI::IObject* other) override;")
        if itf.tag is not None:
            L.append("  std::wstring getVersion() override;")
        L.append("  const char* getInterfaceName() const override;")
        L.append("  void notify(const int& methodId, ZUVI::IPacketExtractor& arguments) override;")
        L.append("  void invoke(const int& methodId, ZUVI::IPacketExtractor& arguments,")
        L.append("              ZUVI::IPacketInserter& result) override;")
        L.append("  // Throws std::runtime_error \"method name not found\" for an unknown name.")
        L.append("  int getMethodId(const char* methodName) override;")
        L.append("")
        L.append(" protected:")
        L.append("  %sSkeleton();" % itf.name)
        L.append("  ~%sSkeleton() override;" % itf.name)
        L.append("};")
        L.append("")
        L.append(close_ns(ns))
        # stub and handlers
        sns = itf.stub_namespace
        L.append(open_ns(sns))
        for m in self.two_way(itf):
            L.append(self.handler_decl(itf, m))
        L.append("// Calling side: every method becomes a call on the remote object.")
        L.append("class %s%s : public virtual %s {" % (self.export, itf.stub_name, itf.cpp))
        L.append(" public:")
        L.append("  // A new stub holding `remote`, or null for a null `remote`. The stub")
        L.append("  // starts without references; the caller takes the first.")
        L.append("  static %s* create(ZUVI::IRemoteObject* remote);" % itf.cpp)
        L.append("  explicit %s(ZUVI::IRemoteObject* remote);" % itf.stub_name)
        L.append("")
        L.append("  const int& getId() const override;")
        L.append("  void heartbeat() override;")
        L.append("  bool equals(ZUVI::IObject* other) override;")
        L.append("  std::wstring getVersion() override;")
        for m in methods:
            L.append("  %s override;" % self.signature(m))
        L.append("")
        L.append("  Common::SmartPtr<ZUVI::IRemoteObject> %s;" % itf.stubfield)
        L.append("")
        L.append(" protected:")
        L.append("  ~%s() override;" % itf.stub_name)
        L.append("};")
        L.append("")
        L.append(close_ns(sns))
        return "\n".join(L)

    def two_way(self, itf):
        hb = Method("heartbeat", Type("void", "void"), [], False, False, 0)
        gv = Method("getVersion", Type("value", "wstring"), [], False, False, 0)
        return [hb, gv] + [m for m in itf.methods if not m.oneway]

    def handler_decl(self, itf, m):
        name = itf.handler(m)
        L = ["// Receives the result of %s::%s." % (itf.name, m.name),
             "class %s%s" % (self.export, name),
             "    : public ZUVI::ICompletionHandler {",
             " public:"]
        if m.result.kind == "void":
            L.append("  %s();" % name)
        else:
            L.append("  explicit %s(%s* target);" % (name, result_type(m.result)))
        L.append("  ~%s() override;" % name)
        L.append("  void onResult(ZUVI::IPacketExtractor& extractor) override;")
        if m.result.kind != "void":
            L.append("")
            L.append("  %s* target;  // the caller's result variable" % result_type(m.result))
        L.append("};")
        L.append("")
        return "\n".join(L)

    # -- source

    def source(self):
        out = [
            "// Generated by zuvigen from %s; do not edit." % self.source_name,
            '#include "%s"' % self.header_path,
            "",
            "#include <map>",
            "#include <stdexcept>",
            "#include <utility>",
            "",
        ]
        for decl in self.defs.order:
            if isinstance(decl, Record):
                out.append(self.record_impl(decl))
            else:
                out.append(self.interface_impl(decl))
        return "\n".join(out)

    def record_impl(self, rec):
        n = rec.name
        names = [f for _, f in rec.fields]
        L = [open_ns(rec.namespace)]
        L.append("const char* const %s::fieldNameTable[] = %s;" % (n, names_table(names)))
        L.append("")
        L.append("%s::%s() = default;" % (n, n))
        L.append("%s::%s(const %s&) = default;" % (n, n, n))
        L.append("%s::%s(%s&&) noexcept = default;" % (n, n, n))
        L.append("%s& %s::operator=(const %s&) = default;" % (n, n, n))
        L.append("%s& %s::operator=(%s&&) noexcept = default;" % (n, n, n))
        L.append("%s::~%s() = default;" % (n, n))
        L.append("")
        L.append("void %s::load(ZUVI::IPacketExtractor& extractor) {" % n)
        L.append("  extractor.pushFieldNames(fieldNameTable);")
        for i, (t, f) in enumerate(rec.fields):
            L.append("  " + extract_stmt(t, "extractor", i, f))
        L.append("  extractor.popFieldNames();")
        L.append("}")
        L.append("")
        L.append("void %s::store(ZUVI::IPacketInserter& inserter) const {" % n)
        L.append("  inserter.pushFieldNames(fieldNameTable);")
        for i, (t, f) in enumerate(rec.fields):
            L.append("  " + insert_stmt(t, "inserter", i, f))
        L.append("  inserter.popFieldNames();")
        L.append("}")
        L.append("")
        L.append("ZUVI::FieldNames %s::fieldNames() const { return fieldNameTable; }" % n)
        L.append("")
        L.append(close_ns(rec.namespace))
        return "\n".join(L)

    def interface_impl(self, itf):
        T = "%sTables" % itf.name
        S = "%sSkeleton" % itf.name
        all_methods = self.two_way(itf)[:2] + itf.methods
        L = [open_ns(itf.namespace)]
        L.append('const char* const %s::interfaceName = "%s";' % (T, itf.name))
        if itf.tag is not None:
            L.append('const wchar_t* const %s::versionTag = L"%s";' % (T, itf.tag))
        for idx, m in enumerate(all_methods):
            L.append('const ZUVI::MethodInfo %s::%s = {%d, "%s"};' % (T, m.name, idx, m.name))
            L.append("const char* const %s::%s_arguments[] = %s;"
                     % (T, m.name, names_table([a for _, a in m.args])))
            has_result = m.result.kind != "void"
            L.append("const char* const %s::%s_result[] = %s;"
                     % (T, m.name, names_table(["returnValue"] if has_result else [])))
        L.append("")
        L.append("I%s::~I%s() = default;" % (itf.name, itf.name))
        L.append("")
        # method table
        L.append("namespace {")
        L.append("")
        L.append("// Name -> method record, filled in id order while the library loads.")
        L.append("const std::map<std::string, const ZUVI::MethodInfo*>& %sMethodTable() {"
                 % itf.name)
        L.append("  static const std::map<std::string, const ZUVI::MethodInfo*> table = [] {")
        L.append("    std::map<std::string, const ZUVI::MethodInfo*> t;")
        for m in all_methods:
            L.append("    t[%s::%s.methodName] = &%s::%s;" % (T, m.name, T, m.name))
        L.append("    return t;")
        L.append("  }();")
        L.append("  return table;")
        L.append("}")
        L.append("")
        L.append("const bool %sMethodTableFilled = !%sMethodTable().empty();"
                 % (itf.name, itf.name))
        L.append("")
        L.append("}  // namespace")
        L.append("")
        # skeleton
        L.append("%s::%s() = default;" % (S, S))
        L.append("%s::~%s() = default;" % (S, S))
        L.append("")
        L.append("const int& %s::getId() const { return objectId; }" % S)
        L.append("")
        L.append("void %s::heartbeat() {}" % S)
        L.append("")
        L.append("bool %s::equals(ZUVI::IObject* other) {" % S)
        L.append("  return other != nullptr && dynamic_cast<%s*>(other) == this;" % S)
        L.append("}")
        L.append("")
        if itf.tag is not None:
            L.append("std::wstring %s::getVersion() { return %s::versionTag; }" % (S, T))
            L.append("")
        L.append("const char* %s::getInterfaceName() const { return %s::interfaceName; }" % (S, T))
        L.append("")
        L.append("int %s::getMethodId(const char* methodName) {" % S)
        L.append("  const auto& table = %sMethodTable();" % itf.name)
        L.append("  auto it = methodName != nullptr ? table.find(methodName) : table.end();")
        L.append("  if (it == table.end()) throw std::runtime_error(\"method name not found\");")
        L.append("  return it->second->methodId;")
        L.append("}")
        L.append("")
        L.append("void %s::invoke(const int& methodId, ZUVI::IPacketExtractor& arguments,"
                 " ZUVI::IPacketInserter& result) {" % S)
        L.append("  switch (methodId) {")
        for idx, m in enumerate(all_methods):
            if m.oneway:
                L.append("    case %d: break;  // one-way: nothing read, nothing written" % idx)
            else:
                L.append("    case %d: invoke_%s(arguments, result); break;" % (idx, m.name))
        L.append("    default: ZUVI::unknownMethod(methodId);  // not in the table: answered -1")
        L.append("  }")
        L.append("}")
        L.append("")
        oneways = [m for m in itf.methods if m.oneway]
        if oneways:
            L.append("void %s::notify(const int& methodId, ZUVI::IPacketExtractor& arguments) {" % S)
            L.append("  switch (methodId) {")
            for m in oneways:
                L.append("    case %d: invoke_%s(arguments); break;" % (m.id, m.name))
            L.append("    default: break;")
            L.append("  }")
            L.append("}")
        else:
            L.append("// No one-way method: notifications run nothing.")
            L.append("void %s::notify(const int&, ZUVI::IPacketExtractor&) {}" % S)
        L.append("")
        for m in all_methods:
            L.append(self.unmarshal(itf, m))
        L.append(close_ns(itf.namespace))
        # stub side
        L.append(open_ns(itf.stub_namespace))
        for m in self.two_way(itf):
            L.append(self.handler_impl(itf, m))
        L.append(self.stub_impl(itf, all_methods))
        L.append(close_ns(itf.stub_namespace))
        return "\n".join(L)

    def unmarshal(self, itf, m):
        T = "%sTables" % itf.name
        S = "%sSkeleton" % itf.name
        if m.oneway:
            L = ["void %s::invoke_%s(ZUVI::IPacketExtractor& arguments) {" % (S, m.name)]
        else:
            L = ["void %s::invoke_%s(ZUVI::IPacketExtractor& arguments, "
                 "ZUVI::IPacketInserter& result) {" % (S, m.name)]
        L.append("  arguments.pushFieldNames(%s::%s_arguments);" % (T, m.name))
        call_args = []
        for i, (t, n) in enumerate(m.args):
            if t.kind == "object":
                L.append("  Common::SmartPtr<%s> %s(%s::create(ZUVI::readObjectReference(arguments, %d)));"
                         % (t.of.cpp, n, t.of.stub_cpp, i))
                call_args.append("%s.get()" % n)
                continue
            init = init_of(t)
            L.append("  %s %s%s;" % (cpp_type(t), n, ("{%s}" % init) if init else ""))
            L.append("  " + extract_stmt(t, "arguments", i, n))
            if t.kind == "value" and t.name in ("wstring", "string"):
                call_args.append("%s.c_str()" % n)
            else:
                call_args.append(n)
        L.append("  arguments.popFieldNames();")
        # The implementation takes texts as zero-terminated pointers: a text
        # holding a NUL would reach it cut, naming another text.
        for t, n in m.args:
            if t.kind == "value" and t.name in ("wstring", "string"):
                L.append('  ZUVI::requireNoNul(%s, "%s", "%s");' % (n, n, m.name))
        # Through the interface, so that an implementation's override runs.
        via = "ZUVI::IObject" if m.name == "heartbeat" else "I" + itf.name
        call = "static_cast<%s*>(this)->%s(%s)" % (via, m.name, ", ".join(call_args))
        if m.result.kind == "void":
            L.append("  %s;" % call)
        else:
            # An object stays held until the reply has its id (result_type).
            L.append("  %s returnValue = %s;" % (result_type(m.result), call))
        if not m.oneway:
            L.append("  result.pushFieldNames(%s::%s_result);" % (T, m.name))
            if m.result.kind != "void":
                L.append("  " + insert_stmt(m.result, "result", 0, "returnValue"))
            L.append("  result.popFieldNames();")
        L.append("}")
        L.append("")
        return "\n".join(L)

    def handler_impl(self, itf, m):
        T = "%s::%sTables" % (itf.namespace, itf.name)
        H = itf.handler(m)
        L = []
        if m.result.kind == "void":
            L.append("%s::%s() = default;" % (H, H))
        else:
            L.append("%s::%s(%s* target) : target(target) {}" % (H, H, result_type(m.result)))
        L.append("%s::~%s() = default;" % (H, H))
        L.append("")
        L.append("void %s::onResult(ZUVI::IPacketExtractor& extractor) {" % H)
        L.append("  extractor.pushFieldNames(%s::%s_result);" % (T, m.name))
        if m.result.kind == "object":
            L.append("  *target = %s::create(ZUVI::readObjectReference(extractor, 0));"
                     % m.result.of.stub_cpp)
        elif m.result.kind != "void":
            L.append("  " + extract_stmt(m.result, "extractor", 0, "*target"))
        L.append("  extractor.popFieldNames();")
        L.append("}")
        L.append("")
        return "\n".join(L)

    def stub_impl(self, itf, all_methods):
        T = "%s::%sTables" % (itf.namespace, itf.name)
        S = itf.stub_name
        R = itf.stubfield
        L = ["%s* %s::create(ZUVI::IRemoteObject* remote) {" % (itf.cpp, S),
             "  if (remote == nullptr) return nullptr;",
             "  return new %s(remote);" % S,
             "}",
             "",
             "%s::%s(ZUVI::IRemoteObject* remote) : %s(remote) {}" % (S, S, R),
             "%s::~%s() = default;" % (S, S),
             "",
             "const int& %s::getId() const { return ZUVI::remoteObjectId(%s.get()); }" % (S, R),
             "",
             "bool %s::equals(ZUVI::IObject* other) {" % S,
             "  auto* stub = other != nullptr ? dynamic_cast<%s*>(other) : nullptr;" % S,
             "  return stub != nullptr && %s != nullptr && %s->equals(stub->%s.get());" % (R, R, R),
             "}",
             ""]
        for m in all_methods:
            L.append(self.stub_method(itf, m, T, S, R))
        return "\n".join(L)

    def stub_method(self, itf, m, T, S, R):
        if m.name == "heartbeat":
            sig = "void %s::heartbeat()" % S
        elif m.name == "getVersion":
            sig = "std::wstring %s::getVersion()" % S
        else:
            sig = self.signature(m, S + "::")
        timeout = "ZUVI::kBypassTimeout" if m.bypass else "0"
        L = [sig + " {"]
        body = []
        if not m.oneway:
            H = itf.handler(m)
            if m.result.kind == "void":
                body.append("%s handler;" % H)
            else:
                init = init_of(m.result)
                body.append("%s returnValue%s;" % (result_type(m.result), ("{%s}" % init) if init else "{}"))
                body.append("%s handler(&returnValue);" % H)
            handler = "&handler"
        else:
            handler = "nullptr"
        body.append("Common::SmartPtr<ZUVI::IRemoteRequest> request =")
        body.append("    ZUVI::requireRemote(%s.get())->createRequest(%s::%s, %s, %s);"
                    % (R, T, m.name, handler, timeout))
        body.append("ZUVI::IPacketInserter& inserter = request->getInserter();")
        body.append("inserter.pushFieldNames(%s::%s_arguments);" % (T, m.name))
        for i, (t, n) in enumerate(m.args):
            if t.kind == "value" and t.name == "wstring":
                body.append(insert_stmt(t, "inserter", i, "ZUVI::wideText(%s)" % n))
            elif t.kind == "value" and t.name == "string":
                body.append(insert_stmt(t, "inserter", i, "ZUVI::narrowText(%s)" % n))
            else:
                body.append(insert_stmt(t, "inserter", i, n))
        body.append("inserter.popFieldNames();")
        body.append("request->execute();")
        if m.oneway:
            L.append("  try {")
            L.extend("    " + b for b in body)
            L.append("  } catch (const ZUVI::TimeOutException&) {")
            L.append("    // a one-way call does not wait; a time-out on the way is dropped")
            L.append("  }")
        else:
            L.extend("  " + b for b in body)
            if m.result.kind != "void":
                L.append("  request = nullptr;")
                L.append("  return returnValue;")
        L.append("}")
        L.append("")
        return "\n".join(L)


# ---------------------------------------------------------------- driver

def write_if_changed(path, text):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    ap = argparse.ArgumentParser(description="Generate remote interface code from a .zidl file.")
    ap.add_argument("--input", required=True)
    ap.add_argument("--header", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--include-prefix", default="")
    ap.add_argument("--export-macro", default="")
    ap.add_argument("--export-header", default="")
    ap.add_argument("--depfile", default="")
    args = ap.parse_args(argv)

    defs = Definitions()
    try:
        Parser(args.input, defs, False, args.include_prefix).parse()
    except DefinitionError as e:
        print("zuvigen: error: %s" % e, file=sys.stderr)
        return 1
    stem = os.path.splitext(os.path.basename(args.input))[0]
    header_include = "%s/%s.h" % (args.include_prefix, stem) if args.include_prefix else stem + ".h"
    emitter = Emitter(defs, os.path.basename(args.input), header_include,
                      args.export_macro, args.export_header)
    write_if_changed(args.header, emitter.header())
    write_if_changed(args.source, emitter.source())
    if args.depfile:
        deps = " ".join(f.replace(" ", "\\ ") for f in defs.files)
        write_if_changed(args.depfile, "%s: %s\n" % (args.header, deps))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
