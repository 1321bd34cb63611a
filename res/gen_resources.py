#!/usr/bin/env python3
"""Turns res/resources.json (UTF-8) into a C++ header of Shift_JIS resource templates and a
header of the program's ids (every "name" that comes with an "id")."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_texts import cxx_bytes  # noqa: E402

STYLES = {"ES_AUTOHSCROLL", "ES_AUTOVSCROLL", "ES_MULTILINE", "ES_READONLY",
          "WS_VSCROLL", "WS_HSCROLL", "WS_BORDER", "WS_TABSTOP"}
KINDS = {"Static", "Edit", "Icon", "PushButton", "DefPushButton"}


def load_texts(path):
    texts = {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            raw = raw.rstrip("\n")
            if raw and not raw.startswith("#"):
                name, _, text = raw.partition("\t")
                texts[name] = text.replace("\\t", "\t").replace("\\s", " ")
    return texts


def program_ids(data):
    """NAME -> id for every object of resources.json that defines an id under a name."""
    ids = {}

    def define(obj):
        if "name" in obj and "id" in obj:
            if ids.get(obj["name"], obj["id"]) != obj["id"]:
                sys.exit(f"resources.json: {obj['name']} has two ids")
            ids[obj["name"]] = obj["id"]

    for menu in data["menus"]:
        define(menu)
        for popup in menu["popups"]:
            for item in popup["items"]:
                define(item)
    for dialog in data["dialogs"]:
        define(dialog)
        for control in dialog["controls"]:
            define(control)
    return ids


class Gen:
    def __init__(self, texts, ids, version):
        self.texts = texts
        self.ids = ids
        self.version_number = version
        self.out = []

    def id_of(self, obj):
        """The C++ expression for an object's id: its number, a program id by name, or
        the toolkit's id of that name."""
        if "id" in obj:
            return f"{obj['id']}u"
        name = obj["name"]
        return name if name in self.ids else f"tk::{name}"

    def text(self, value):
        if value is None:
            return "nullptr"
        if value.startswith("@"):
            if value[1:] not in self.texts:
                sys.exit(f"resources.json: unknown text {value}")
            value = self.texts[value[1:]]
        value = value.replace("{version}", self.version_number)
        try:
            return cxx_bytes(value.encode("cp932"))
        except UnicodeEncodeError as e:
            sys.exit(f"resources.json: no Shift_JIS form for {value!r}: {e}")

    def emit(self, line):
        self.out.append(line)

    def menus(self, menus):
        names = []
        for menu in menus:
            popups = []
            for n, popup in enumerate(menu["popups"]):
                arr = f"kMenu{menu['id']}Popup{n}"
                items = []
                for item in popup["items"]:
                    if item.get("separator"):
                        items.append("{nullptr, 0, false}")
                    else:
                        dis = "true" if item.get("disabled") else "false"
                        items.append(f"{{{self.text(item['text'])}, {self.id_of(item)}, {dis}}}")
                self.emit(f"inline constexpr tk::MenuItemTemplate {arr}[] = {{\n    " +
                          ",\n    ".join(items) + "};")
                popups.append(f"{{{self.text(popup['text'])}, {arr}}}")
            self.emit(f"inline constexpr tk::MenuPopupTemplate kMenu{menu['id']}Popups[] = {{\n    " +
                      ",\n    ".join(popups) + "};")
            names.append(f"{{{menu['id']}u, kMenu{menu['id']}Popups}}")
        self.emit("inline constexpr tk::MenuTemplate kMenus[] = {" + ", ".join(names) + "};")

    def strings(self, strings):
        rows = [f"{{{self.id_of(s)}, {self.text(s['text'])}}}" for s in strings]
        self.emit("inline constexpr tk::StringTemplate kStrings[] = {\n    " + ",\n    ".join(rows) + "};")

    def version(self, v):
        # One version number: the file's and the product's are the same.
        fields = ["fileVersion", "fileVersion", "fileDescription", "internalName",
                  "originalFilename", "productName"]
        self.emit("inline constexpr tk::VersionTemplate kVersion = {" +
                  ", ".join(self.text(v[f]) for f in fields) + "};")

    def dialogs(self, dialogs):
        names = []
        for d in dialogs:
            rows = []
            for c in d["controls"]:
                if c["kind"] not in KINDS:
                    sys.exit(f"resources.json: dialog {d['id']}: unknown kind {c['kind']}")
                bad = set(c.get("style", [])) - STYLES
                if bad:
                    sys.exit(f"resources.json: dialog {d['id']}: unknown styles {bad}")
                style = " | ".join(f"tk::{s}" for s in c.get("style", [])) or "0u"
                x, y, cx, cy = c["rect"]
                rows.append(f"{{tk::ControlKind::{c['kind']}, {self.id_of(c)}, {self.text(c['text'])}, "
                            f"{x}, {y}, {cx}, {cy}, {style}}}")
            self.emit(f"inline constexpr tk::ControlTemplate kDialog{d['id']}Controls[] = {{\n    " +
                      ",\n    ".join(rows) + "};")
            self.emit(f"inline constexpr tk::DialogTemplate kDialog{d['id']} = {{{self.id_of(d)}, "
                      f"{self.text(d['caption'])}, {d['cx']}, {d['cy']}, {d['fontPoints']}, "
                      f"{self.text(d['fontName'])}, kDialog{d['id']}Controls}};")
            names.append(f"kDialog{d['id']}")
        self.emit("inline constexpr tk::DialogTemplate kDialogs[] = {" + ", ".join(names) + "};")


def write(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines + [""]))


def main(src, texts_path, dst, ids_dst):
    with open(src, encoding="utf-8") as f:
        data = json.load(f)
    ids = program_ids(data)
    write(ids_dst, ["// Generated from res/resources.json by res/gen_resources.py: do not edit.",
                    "// The program's command, dialog and control ids.",
                    "#pragma once", ""] +
          [f"inline constexpr unsigned {name} = {value};" for name, value in sorted(ids.items())])
    g = Gen(load_texts(texts_path), ids, data["version"]["fileVersion"])
    g.emit("// Generated from res/resources.json by res/gen_resources.py: do not edit.")
    g.emit("#pragma once")
    g.emit("")
    g.emit('#include "res/vordex_ids.h"')
    g.emit('#include "toolkit/framework.h"')
    g.emit('#include "toolkit/resource.h"')
    g.emit("")
    g.emit("namespace res {")
    g.menus(data["menus"])
    g.strings(data["strings"])
    g.version(data["version"])
    g.dialogs(data["dialogs"])
    g.emit("// Everything above, for tk::SetResources.")
    g.emit("inline constexpr tk::ResourceSet kResources = {kMenus, kStrings, kDialogs, &kVersion};")
    g.emit("}  // namespace res")
    write(dst, g.out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4])
