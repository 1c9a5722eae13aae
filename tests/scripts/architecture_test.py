#!/usr/bin/env python3
"""docs/architecture.md's dependency table against the link lists: each library's line names
exactly the libraries of ours that its CMakeLists.txt links (quillo_library's DEPENDS and
PRIVATE_DEPENDS, and target_link_libraries of the library's target), and every library under
src/ has its line.

Usage: architecture_test.py SOURCE_ROOT"""

import pathlib
import re
import sys

# The words that end a list of dependencies in the calls read.
KEYWORDS = {"NAME", "FOLDER", "DEPENDS", "PRIVATE_DEPENDS", "ALONE", "NO_UNITY",
            "PUBLIC", "PRIVATE", "INTERFACE"}


def calls(text, command):
    """The argument words of every call of `command` in CMake `text`, comments left out."""
    text = re.sub(r"#[^\n]*", "", text)
    for match in re.finditer(r"\b" + command + r"\s*\(([^)]*)\)", text):
        yield match.group(1).split()


def linked(root):
    """{folder: set of our library folders it links} from every src/<folder>/CMakeLists.txt."""
    libraries = {}
    for cmake in sorted((root / "src").glob("*/CMakeLists.txt")):
        text = cmake.read_text()
        for words in calls(text, "quillo_library"):
            name = words[words.index("NAME") + 1]
            libraries.setdefault(name, set())
            section = None
            for word in words:
                if word in KEYWORDS:
                    section = word
                elif section in ("DEPENDS", "PRIVATE_DEPENDS") and word.startswith("quillo_"):
                    libraries[name].add(word)
        for words in calls(text, "add_library"):
            libraries.setdefault(words[0], set())
        for words in calls(text, "target_link_libraries"):
            if words[0] in libraries:
                libraries[words[0]].update(w for w in words[1:] if w.startswith("quillo_"))
    folder = lambda target: target.removeprefix("quillo_")
    return {folder(name): {folder(d) for d in deps} for name, deps in libraries.items()}


def documented(page):
    """{folder: set of folders} from the code block under "## Dependency order"."""
    section = page.split("## Dependency order", 1)[1]
    block = section.split("```", 2)[1]
    table = {}
    for line in block.splitlines():
        match = re.match(r"\s*(\w+)\s*->\s*([^(]*)", line)
        if not match:
            continue
        names = [n.strip() for n in match.group(2).split(",") if n.strip()]
        if match.group(1) in table:
            raise SystemExit(f"FAIL: {match.group(1)} has two lines")
        table[match.group(1)] = set(names)
    return table


def main():
    root = pathlib.Path(sys.argv[1])
    cmake = linked(root)
    page = documented((root / "docs" / "architecture.md").read_text())
    failures = []
    for name in sorted(cmake.keys() | page.keys()):
        if name not in page:
            failures.append(f"{name}: links {sorted(cmake[name])}, but the page has no line for it")
        elif name not in cmake:
            failures.append(f"{name}: on the page, but no library of that name is built")
        elif cmake[name] != page[name]:
            failures.append(f"{name}: the page says {', '.join(sorted(page[name])) or 'nothing'}; "
                            f"CMake links {', '.join(sorted(cmake[name])) or 'nothing'}")
        else:
            print(f"ok: {name} -> {', '.join(sorted(cmake[name])) or '(nothing of ours)'}")
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if failures:
        return 1
    print(f"PASS: {len(cmake)} libraries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
