#!/usr/bin/env python3
"""Turns res/resources.json (UTF-8) into a C++ header of Shift_JIS resource templates."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_texts import cxx_bytes  # noqa: E402

STYLES = {"ES_AUTOHSCROLL", "ES_AUTOVSCROLL", "ES_MULTILINE", "ES_READONLY",
          "WS_VSCROLL", "WS_HSCROLL", "WS_BORDER", "WS_TABSTOP"}
KINDS = {"Static", "Edit", "Icon", "PushButton", "DefPushButton"}
MODS = {"Ctrl": 1, "Shift": 2, "Alt": 4}


def load_texts(path):
    texts = {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            raw = raw.rstrip("\n")
            if raw and not raw.startswith("#"):
                name, _, text = raw.partition("\t")
                texts[name] = text.replace("\\t", "\t").replace("\\s", " ")
    return texts


class Gen:
    def __init__(self, texts):
        self.texts = texts
        self.out = []

    def text(self, value):
        if value is None:
            return "nullptr"
        if value.startswith("@"):
            if value[1:] not in self.texts:
                sys.exit(f"resources.json: unknown text {value}")
            value = self.texts[value[1:]]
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
                        items.append(f"{{{self.text(item['text'])}, {item['id']}u, {dis}}}")
                self.emit(f"inline constexpr tk::MenuItemTemplate {arr}[] = {{\n    " +
                          ",\n    ".join(items) + "};")
                popups.append(f"{{{self.text(popup['text'])}, {arr}}}")
            self.emit(f"inline constexpr tk::MenuPopupTemplate kMenu{menu['id']}Popups[] = {{\n    " +
                      ",\n    ".join(popups) + "};")
            names.append(f"{{{menu['id']}u, kMenu{menu['id']}Popups}}")
        self.emit("inline constexpr tk::MenuTemplate kMenus[] = {" + ", ".join(names) + "};")

    def accelerators(self, tables):
        names = []
        for table in tables:
            rows = []
            for k in table["keys"]:
                mods = 0
                for m in k["mods"]:
                    mods |= MODS[m]
                rows.append(f"{{{cxx_bytes(k['key'].encode())}, {mods}u, {k['cmd']}u}}")
            self.emit(f"inline constexpr tk::AccelTemplate kAccel{table['id']}[] = {{\n    " +
                      ",\n    ".join(rows) + "};")
            names.append(f"{{{table['id']}u, kAccel{table['id']}}}")
        self.emit("inline constexpr tk::AccelTableTemplate kAccelTables[] = {" + ", ".join(names) + "};")

    def strings(self, strings):
        rows = [f"{{{s['id']}u, {self.text(s['text'])}}}" for s in strings]
        self.emit("inline constexpr tk::StringTemplate kStrings[] = {\n    " + ",\n    ".join(rows) + "};")

    def version(self, v):
        fields = ["fileVersion", "productVersion", "fileDescription", "internalName",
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
                rows.append(f"{{tk::ControlKind::{c['kind']}, {c['id']}u, {self.text(c['text'])}, "
                            f"{x}, {y}, {cx}, {cy}, {style}}}")
            self.emit(f"inline constexpr tk::ControlTemplate kDialog{d['id']}Controls[] = {{\n    " +
                      ",\n    ".join(rows) + "};")
            self.emit(f"inline constexpr tk::DialogTemplate kDialog{d['id']} = {{{d['id']}u, "
                      f"{self.text(d['caption'])}, {d['cx']}, {d['cy']}, {d['fontPoints']}, "
                      f"{self.text(d['fontName'])}, kDialog{d['id']}Controls}};")
            names.append(f"kDialog{d['id']}")
        self.emit("inline constexpr tk::DialogTemplate kDialogs[] = {" + ", ".join(names) + "};")


def main(src, texts_path, dst):
    with open(src, encoding="utf-8") as f:
        data = json.load(f)
    g = Gen(load_texts(texts_path))
    g.emit("// Generated from res/resources.json by res/gen_resources.py: do not edit.")
    g.emit("#pragma once")
    g.emit("")
    g.emit('#include "toolkit/resource.h"')
    g.emit("")
    g.emit("namespace res {")
    g.menus(data["menus"])
    g.accelerators(data["accelerators"])
    g.strings(data["strings"])
    g.version(data["version"])
    g.dialogs(data["dialogs"])
    g.emit("// Everything above, for tk::SetResources.")
    g.emit("inline constexpr tk::ResourceSet kResources = {kMenus, kAccelTables, kStrings, kDialogs, &kVersion};")
    g.emit("}  // namespace res")
    g.emit("")
    with open(dst, "w", encoding="utf-8") as f:
        f.write("\n".join(g.out))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
