#!/usr/bin/env python3
"""Generates the host API records from the schema files.

Reads schema/**/*.schema and writes, into the output folder:
  api/records.h          every enumeration and record struct, with getters and presence tests
  api/<area>.cpp         the field tables of the records of one schema area
  api/registry.cpp       the lists of every table
  records_manifest.json  every record (area, fields in order, wire name, type, required, marks)
                         and every enumeration with its values
"""
import json
import os
import re
import sys

SCALARS = {
    "text": "std::string",
    "bytes": "rec::Bytes",
    "bool": "bool",
    "int8": "std::int8_t",
    "int32": "std::int32_t",
    "int64": "std::int64_t",
    "float64": "double",
}
MARKS = ("(written when empty)", "(path)", "(query)")

# Names that cannot be C++ identifiers as they stand: keywords, and macros of the C library.
RESERVED = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t char32_t
class compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield
decltype default delete do double dynamic_cast else enum explicit export extern false float for friend
goto if inline int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private
protected public register reinterpret_cast requires return short signed sizeof static static_assert
static_cast struct switch template this thread_local throw true try typedef typeid typename union
unsigned using virtual void volatile wchar_t while xor xor_eq
stdin stdout stderr errno assert EOF NULL major minor makedev unix linux TRUE FALSE NAN INFINITY
DOMAIN OVERFLOW UNDERFLOW EXIT_SUCCESS EXIT_FAILURE
""".split())

UPPER_PARTS = {"id", "url", "uri", "json", "ttl"}


def camel(wire):
    return "".join(p.upper() if p in UPPER_PARTS else p[:1].upper() + p[1:] for p in wire.split("_"))


def ident(name):
    return name + "_" if name in RESERVED else name


class SchemaError(Exception):
    pass


def parse_type(words, where):
    if not words:
        raise SchemaError(f"{where}: missing type")
    head = words[0]
    if head in ("list", "map"):
        return (head, parse_type(words[1:], where))
    if len(words) != 1:
        raise SchemaError(f"{where}: unexpected words {' '.join(words[1:])!r}")
    return ("name", head)


def type_text(t):
    return t[1] if t[0] == "name" else f"{t[0]} {type_text(t[1])}"


def parse_schema(root):
    records, enums = [], []
    for dirpath, _, files in sorted(os.walk(root)):
        for fn in sorted(files):
            if not fn.endswith(".schema"):
                continue
            path = os.path.join(dirpath, fn)
            area = os.path.relpath(path, root)[: -len(".schema")]
            cur = None
            with open(path, encoding="utf-8") as f:
                for n, raw in enumerate(f, 1):
                    line = raw.rstrip("\n")
                    where = f"{path}:{n}"
                    if not line.strip() or line.strip().startswith("#"):
                        continue
                    if not line.startswith(" "):
                        kind, _, name = line.partition(" ")
                        if kind not in ("record", "enum") or not re.fullmatch(r"[A-Z][A-Za-z0-9]*", name):
                            raise SchemaError(f"{where}: expected 'record Name' or 'enum Name'")
                        cur = {"kind": kind, "name": name, "area": area, "items": []}
                        (records if kind == "record" else enums).append(cur)
                        continue
                    if cur is None:
                        raise SchemaError(f"{where}: field outside a record")
                    body = line.strip()
                    if cur["kind"] == "enum":
                        value, _, vname = body.partition(" ")
                        if not re.fullmatch(r"-?\d+", value) or not re.fullmatch(r"[A-Z][A-Z0-9_]*", vname):
                            raise SchemaError(f"{where}: expected 'NUMBER NAME'")
                        cur["items"].append((int(value), vname))
                        continue
                    marks = []
                    for m in MARKS:
                        if m in body:
                            marks.append(m.strip("()"))
                            body = body.replace(m, " ")
                    words = body.split()
                    wire = words[0]
                    optional = wire.endswith("?")
                    wire = wire.rstrip("?")
                    if not re.fullmatch(r"[a-z][a-z0-9_]*", wire):
                        raise SchemaError(f"{where}: bad member name {wire!r}")
                    cur["items"].append(
                        {"wire": wire, "optional": optional, "type": parse_type(words[1:], where), "marks": marks}
                    )
    return records, enums


def check(records, enums):
    names = {}
    for item in records + enums:
        if item["name"] in names:
            raise SchemaError(f"{item['name']} is defined in {names[item['name']]} and {item['area']}")
        names[item["name"]] = item["area"]
    kinds = {r["name"]: "record" for r in records} | {e["name"]: "enum" for e in enums}

    def resolve(t, where, top):
        if t[0] == "name":
            if t[1] not in SCALARS and t[1] not in kinds:
                raise SchemaError(f"{where}: unknown type {t[1]}")
        else:
            if not top:
                raise SchemaError(f"{where}: nested lists and maps are not supported")
            resolve(t[1], where, False)

    for r in records:
        wires = set()
        for f in r["items"]:
            where = f"{r['name']}.{f['wire']}"
            if f["wire"] in wires:
                raise SchemaError(f"{where}: member given twice")
            wires.add(f["wire"])
            resolve(f["type"], where, True)
            if "written when empty" in f["marks"] and not f["optional"]:
                raise SchemaError(f"{where}: (written when empty) on a required field")
    return kinds


def elem_cpp(t, kinds):
    name = t[1]
    if name in SCALARS:
        return SCALARS[name]
    return name  # an enumeration, or a record held by value


def member_cpp(f, kinds):
    t = f["type"]
    if t[0] == "list":
        return f"rec::Opt<std::vector<{elem_cpp(t[1], kinds)}>>"
    if t[0] == "map":
        return f"rec::Opt<std::map<std::string, {elem_cpp(t[1], kinds)}>>"
    name = t[1]
    if name in kinds and kinds[name] == "record":
        return f"rec::Box<{name}>"
    base = elem_cpp(t, kinds)
    return f"rec::Opt<{base}>" if f["optional"] else base


def getter(rname, f, kinds):
    t = f["type"]
    m = ident(f["wire"])
    c = camel(f["wire"])
    out = []
    if t[0] in ("list", "map"):
        ct = member_cpp(f, kinds)[len("rec::Opt<"):-1]
        out.append(f"inline const {ct}& {rname}::Get{c}() const {{ return {m} ? *{m} : rec::Empty<{ct}>(); }}")
    elif t[1] in kinds and kinds[t[1]] == "record":
        out.append(f"inline const {t[1]}* {rname}::Get{c}() const {{ return {m}.get(); }}")
    else:
        base = elem_cpp(t, kinds)
        by_ref = base in ("std::string", "rec::Bytes")
        ret = f"const {base}&" if by_ref else base
        if f["optional"]:
            empty = f"rec::Empty<{base}>()" if by_ref else f"{base}{{}}"
            out.append(f"inline {ret} {rname}::Get{c}() const {{ return {m} ? *{m} : {empty}; }}")
        else:
            out.append(f"inline {ret} {rname}::Get{c}() const {{ return {m}; }}")
    is_record = t[0] == "name" and t[1] in kinds and kinds[t[1]] == "record"
    if f["optional"] or is_record:
        test = f"{m}.has()" if is_record else f"{m}.has_value()"
        out.append(f"inline bool {rname}::IsSet{c}() const {{ return {test}; }}")
    return out


def getter_decl(f, kinds):
    t = f["type"]
    c = camel(f["wire"])
    if t[0] in ("list", "map"):
        ct = member_cpp(f, kinds)[len("rec::Opt<"):-1]
        decl = [f"const {ct}& Get{c}() const;"]
    elif t[1] in kinds and kinds[t[1]] == "record":
        decl = [f"const {t[1]}* Get{c}() const;"]
    else:
        base = elem_cpp(t, kinds)
        ret = f"const {base}&" if base in ("std::string", "rec::Bytes") else base
        decl = [f"{ret} Get{c}() const;"]
    is_record = t[0] == "name" and t[1] in kinds and kinds[t[1]] == "record"
    if f["optional"] or is_record:
        decl.append(f"bool IsSet{c}() const;")
    return decl


def gen_header(records, enums, kinds):
    o = ["// Generated from the schema files; do not edit.", "#pragma once", "",
         '#include "server/api/model/api/record.h"', "", "namespace api {", ""]
    for e in enums:
        vals = ", ".join(f"{ident(n)} = {v}" for v, n in e["items"])
        o.append(f"enum class {e['name']} : std::int64_t {{ {vals} }};")
        o.append(f"std::string_view String({e['name']} v);")
    o.append("")
    for r in records:
        o.append(f"struct {r['name']};")
    o.append("")
    for r in records:
        o.append(f"struct {r['name']} final : rec::Record {{")
        for f in r["items"]:
            o.append(f"  {member_cpp(f, kinds)} {ident(f['wire'])}{{}};")
        o.append("")
        o.append("  static const rec::RecordDesc& Descriptor();")
        o.append("  const rec::RecordDesc& Desc() const override;")
        for f in r["items"]:
            for d in getter_decl(f, kinds):
                o.append("  " + d)
        o.append("};")
        o.append("")
    o.append("}  // namespace api")
    o.append("")
    o.append("namespace rec {")
    for e in enums:
        o.append(f"template <> struct EnumTraits<api::{e['name']}> {{ static const EnumDesc* desc(); }};")
    o.append("}  // namespace rec")
    o.append("")
    return "\n".join(o)


def cstr(s):
    return json.dumps(s)


def gen_area(area, records, enums, kinds):
    o = ["// Generated from the schema files; do not edit.", '#include "api/records.h"',
         '#include "server/api/model/api/slots.h"', "", "#include <cstddef>", "",
         "// Field offsets of the records, which derive from rec::Record; g++ lays them out plainly.",
         '#pragma GCC diagnostic ignored "-Winvalid-offsetof"', "", "namespace api {", "namespace {", ""]
    for e in enums:
        vals = ", ".join(f"{{{v}, {cstr(n)}}}" for v, n in e["items"])
        o.append(f"constexpr rec::EnumValue k{e['name']}Values[] = {{{vals}}};")
        o.append(f"constexpr rec::EnumDesc k{e['name']}Desc{{{cstr(e['name'])}, {cstr(area)}, k{e['name']}Values, "
                 f"{len(e['items'])}}};")
    for r in records:
        if not r["items"]:
            continue
        o.append(f"const rec::Field k{r['name']}Fields[] = {{")
        for f in r["items"]:
            m = ident(f["wire"])
            o.append(
                f"    {{{cstr(f['wire'])}, {cstr(camel(f['wire']))}, &rec::Slot<decltype({r['name']}::{m})>::type, "
                f"offsetof({r['name']}, {m}), {str(f['optional']).lower()}, "
                f"{str('written when empty' in f['marks']).lower()}, {str('path' in f['marks']).lower()}, "
                f"{str('query' in f['marks']).lower()}, {cstr(type_text(f['type']))}, {len(f['wire'])}}},")
        o.append("};")
    o.append("")
    o.append("}  // namespace")
    o.append("")
    for e in enums:
        o.append(f"std::string_view String({e['name']} v) {{ return rec::EnumName(k{e['name']}Desc, "
                 f"static_cast<std::int64_t>(v)); }}")
    for r in records:
        n = r["name"]
        fields = f"k{n}Fields" if r["items"] else "nullptr"
        o.append(f"const rec::RecordDesc& {n}::Descriptor() {{")
        o.append(f"  static const rec::RecordDesc d{{{cstr(n)}, {cstr(area)}, {fields}, {len(r['items'])}, "
                 f"&rec::New<{n}>}};")
        o.append("  return d;")
        o.append("}")
        o.append(f"const rec::RecordDesc& {n}::Desc() const {{ return Descriptor(); }}")
        for f in r["items"]:
            o.extend(line.replace("inline ", "", 1) for line in getter(n, f, kinds))
    o.append("")
    o.append("}  // namespace api")
    o.append("")
    o.append("namespace rec {")
    for e in enums:
        o.append(f"const EnumDesc* EnumTraits<api::{e['name']}>::desc() {{ return &api::k{e['name']}Desc; }}")
    o.append("}  // namespace rec")
    o.append("")
    return "\n".join(o)


def gen_registry(records, enums):
    o = ["// Generated from the schema files; do not edit.", '#include "api/records.h"', "", "namespace rec {", "",
         "const std::vector<const RecordDesc*>& AllRecords() {",
         "  static const std::vector<const RecordDesc*> all{"]
    o += [f"      &api::{r['name']}::Descriptor()," for r in records]
    o += ["  };", "  return all;", "}", "", "const std::vector<const EnumDesc*>& AllEnums() {",
          "  static const std::vector<const EnumDesc*> all{"]
    o += [f"      EnumTraits<api::{e['name']}>::desc()," for e in enums]
    o += ["  };", "  return all;", "}", "", "}  // namespace rec", ""]
    return "\n".join(o)


def manifest(records, enums):
    return {
        "records": [
            {
                "name": r["name"],
                "area": r["area"],
                "fields": [
                    {"name": f["wire"], "type": type_text(f["type"]), "required": not f["optional"],
                     "marks": f["marks"]}
                    for f in r["items"]
                ],
            }
            for r in records
        ],
        "enums": [
            {"name": e["name"], "area": e["area"], "values": [{"value": v, "name": n} for v, n in e["items"]]}
            for e in enums
        ],
    }


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen_records.py SCHEMA_DIR OUT_DIR")
    schema, out = sys.argv[1], sys.argv[2]
    try:
        records, enums = parse_schema(schema)
        kinds = check(records, enums)
    except SchemaError as e:
        sys.exit(f"gen_records: {e}")
    write_if_changed(os.path.join(out, "api", "records.h"), gen_header(records, enums, kinds))
    areas = sorted({x["area"] for x in records + enums})
    for area in areas:
        text = gen_area(area, [r for r in records if r["area"] == area], [e for e in enums if e["area"] == area],
                        kinds)
        write_if_changed(os.path.join(out, "api", area.replace("/", "_") + ".cpp"), text)
    write_if_changed(os.path.join(out, "api", "registry.cpp"), gen_registry(records, enums))
    write_if_changed(os.path.join(out, "records_manifest.json"),
                     json.dumps(manifest(records, enums), indent=1, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
