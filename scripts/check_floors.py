#!/usr/bin/env python3
"""Keeps the floors of apps/desktop/src: a folder includes only headers of its own floor or below.

    main
    commands, shell
    export/job
    export/formats, export/printing, export/package
    export/model
    core, device_backup, updater, support_logs, platform
    libs/ (and the shared test helpers)

Every `#include "corvane/<module>/..."` of a file under apps/desktop/src is mapped to the floor of
its module; an include that reaches a higher floor fails, and so does a module this table does not
know (a new folder must be given its floor here). A relative include that leaves its own folder
fails too: folders reach each other only through their public headers. Nothing in libs/ may
include the application. Includes between different folders of the same floor pass and are
listed, so that they stay few and known.

    check_floors.py [ROOT]    check the checkout at ROOT (default: this script's checkout)
    check_floors.py --self-test
"""

import re
import sys
import tempfile
from pathlib import Path

# Folder under apps/desktop/src -> floor (higher calls lower).
FOLDER_FLOORS = {
    "main": 6,
    "commands": 5,
    "shell": 5,
    "export/job": 4,
    "export/formats": 3,
    "export/printing": 3,
    "export/package": 3,
    "export/model": 2,
    "core": 1,
    "device_backup": 1,
    "updater": 1,
    "support_logs": 1,
    "platform": 1,
}
LIBS = "libs"

# Include prefix corvane/<module>/ -> the folder that owns it.
MODULE_FOLDERS = {
    "main": "main",
    "commands": "commands",
    "shell": "shell",
    "export_job": "export/job",
    "export_formats": "export/formats",
    "export_formats_test_support": "export/formats",
    "export_printing": "export/printing",
    "export_package": "export/package",
    "export_model": "export/model",
    "core": "core",
    "device_backup": "device_backup",
    "updater": "updater",
    "updater_test_support": "updater",
    "support_logs": "support_logs",
    "platform": "platform",
    "common": LIBS,
    "store": LIBS,
    "backup_probe": LIBS,
    "sms_ingest": LIBS,
    # tests/support: helpers any test may use; they sit outside the application's floors.
    "test_support": LIBS,
}

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".def"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
APP_SOURCES = Path("apps/desktop/src")


def floor_of(folder):
    return 0 if folder == LIBS else FOLDER_FLOORS[folder]


def folder_of(relative):
    """The floor folder a file under apps/desktop/src belongs to, or None."""
    parts = relative.parts
    if len(parts) >= 2 and "/".join(parts[:2]) in FOLDER_FLOORS:
        return "/".join(parts[:2])
    if parts and parts[0] in FOLDER_FLOORS:
        return parts[0]
    return None


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def check(root):
    """Answers (faults, same-floor includes) as lines of text."""
    faults, siblings = [], []
    app = root / APP_SOURCES
    if not app.is_dir():
        return [f"{app}: no such folder"], []
    for path in sorted(app.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(app)
        where = f"{APP_SOURCES / relative}"
        folder = folder_of(relative)
        if folder is None:
            faults.append(f"{where}: in a folder without a floor (add it to check_floors.py)")
            continue
        for number, name in includes(path):
            if name.startswith("corvane/"):
                module = name.split("/")[1]
                target = MODULE_FOLDERS.get(module)
                if target is None:
                    faults.append(f"{where}:{number}: corvane/{module}/ has no floor (add it to check_floors.py)")
                elif floor_of(target) > floor_of(folder):
                    faults.append(f"{where}:{number}: {folder} includes {name} from {target}, a floor above it")
                elif target != folder and floor_of(target) == floor_of(folder):
                    siblings.append(f"{where}:{number}: {folder} includes {name} from {target} (same floor)")
            elif "/" in name:
                resolved = (path.parent / name).resolve()
                try:
                    inside = folder_of(resolved.relative_to(app.resolve()))
                except ValueError:
                    inside = None
                if inside != folder:
                    faults.append(f"{where}:{number}: {name} reaches out of {folder} by path")
    libs = root / LIBS
    for path in sorted(libs.rglob("*")) if libs.is_dir() else []:
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        for number, name in includes(path):
            if name.startswith("corvane/") and MODULE_FOLDERS.get(name.split("/")[1], LIBS) != LIBS:
                faults.append(f"{path.relative_to(root)}:{number}: libs/ includes the application's {name}")
    return faults, siblings


def self_test():
    """The check fails on each planted fault and passes the same tree without it."""
    plants = {
        "up a floor": ("export/model/src/a.cpp", '#include "corvane/export_formats/b.hpp"\n'),
        "unknown module": ("core/src/a.cpp", '#include "corvane/somewhere_new/b.hpp"\n'),
        "by path": ("export/job/tests/a.cpp", '#include "../../formats/tests/b.hpp"\n'),
        "folder without a floor": ("report/src/a.cpp", '#include "corvane/common/text.hpp"\n'),
    }
    clean = {
        "export/model/src/ok.cpp": '#include "corvane/core/json.hpp"\n#include "corvane/store/error.hpp"\n',
        "export/job/src/ok.cpp": '#include "corvane/export_formats/b.hpp"\n#include "own.hpp"\n',
        "export/job/tests/ok.cpp": '#include "../src/own.hpp"\n',
        "main/src/ok.cpp": '#include "corvane/commands/a.hpp"\n',
    }
    ok = True
    for name, plant in [(None, None), *plants.items()]:
        with tempfile.TemporaryDirectory() as scratch:
            root = Path(scratch)
            files = dict(clean)
            if plant:
                files[plant[0]] = plant[1]
            for relative, text in files.items():
                path = root / APP_SOURCES / relative
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text, encoding="utf-8")
            faults, _ = check(root)
            if plant is None and faults:
                print("self-test: the clean tree failed:", *faults, sep="\n  ")
                ok = False
            elif plant is not None and not faults:
                print(f"self-test: the planted fault ({name}) passed")
                ok = False
    print("self-test:", "ok" if ok else "FAILED")
    return 0 if ok else 1


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    faults, siblings = check(root)
    for line in siblings:
        print(line)
    for line in faults:
        print(line, file=sys.stderr)
    if faults:
        print(f"{len(faults)} include(s) break the floors", file=sys.stderr)
        return 1
    print("floors kept")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
