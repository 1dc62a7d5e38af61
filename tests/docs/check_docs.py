"""The documents against the code: the keys of the key table and the window's check boxes in the
README's tables and in the manual page, the relative links of README.md and docs/, and the `make`
targets the README names.

Each check takes the texts it reads and returns its faults as sentences, none when all is well.
"""

import os
import re

# X11 keysym names of the keys the key table names, as a user reads them on the key.
KEYSYM_SHOWN = {"plus": "+", "minus": "-", "asterisk": "*", "slash": "/", "period": ".",
                "Return": "Return", "Escape": "Escape", "Left": "Left", "Right": "Right",
                "Up": "Up", "Down": "Down"}
# The keypad's keysyms, NumLock on and off, by the label on the key.
KEYPAD_SHOWN = {"Decimal": ".", "Enter": "Enter", "Add": "+", "Subtract": "-", "Multiply": "*",
                "Divide": "/", "Up": "8", "Down": "2", "Left": "4", "Right": "6"}


def _names(braced):
    return re.findall(r'"([^"]*)"', braced)


def key_rows(key_table_source):
    """The key table's rows in order: (command, keysyms, characters). Keysyms include the folded
    ones and, for a row tested against the arrow mapping, every keysym the mapping gives its
    value for."""
    arrows = {}
    for condition, value in re.findall(r'if \(((?:keysym == "[^"]+"(?: \|\| )?)+)\)\s*return "([^"]+)";',
                                       key_table_source):
        arrows[value] = _names(condition)
    rows = []
    row_pattern = re.compile(
        r'\{ KeyCommand::(\w+), (\{[^}]*\}), (\{[^}]*\}), (\{\}|"[^"]*"), (\{[^}]*\}), (\{[^}]*\}) \}')
    for command, keysyms, folded_keysyms, arrow, characters, folded_characters in \
            row_pattern.findall(key_table_source):
        names = _names(keysyms) + _names(folded_keysyms)
        if arrow != "{}":
            names += arrows.get(arrow.strip('"'), [arrow.strip('"')])
        rows.append((command, names, _names(characters) + _names(folded_characters)))
    return rows


def shown_keysym(name):
    """("keypad" or "key", label) of a keysym name as a user finds it on the keyboard; the labels
    of other keys in upper case, as documents name letters."""
    if name.startswith("KP_"):
        rest = name[3:]
        return ("keypad", KEYPAD_SHOWN.get(rest, rest))
    return ("key", KEYSYM_SHOWN.get(name, name).upper())


def required_keys(row):
    """The keys one row of the key table must be documented with."""
    _, keysyms, characters = row
    return {shown_keysym(name) for name in keysyms} | {("key", c.upper()) for c in characters}


def allowed_keys(row):
    """The keys a documented row may name for that command: the required ones and the keypad's
    keys that type one of its characters."""
    return required_keys(row) | {("keypad", c) for c in row[2]}


def readme_key_rows(readme):
    """The keys of each row of the README's key table (the table headed Keypad, Other keys)."""
    lines = readme.splitlines()
    rows = []
    for at, line in enumerate(lines):
        if re.match(r"\|\s*Keypad\s*\|\s*Other keys\s*\|", line):
            for row in lines[at + 2:]:
                if not row.startswith("|"):
                    break
                cells = [c.strip() for c in row.strip().strip("|").split("|")]
                keys = {("keypad", k.strip()) for k in cells[0].split(",") if k.strip()}
                keys |= {("key", k.strip().strip("`").upper()) for k in cells[1].split(",") if k.strip()}
                rows.append((row, keys))
            break
    return rows


def man_key_rows(man):
    """The keys of each item of the manual page's KEYS section: the tag line after each .TP."""
    section = re.search(r"^\.SH KEYS\n(.*?)(?=^\.SH )", man, re.S | re.M)
    if not section:
        return []
    rows = []
    lines = section.group(1).splitlines()
    for at, line in enumerate(lines[:-1]):
        if line.strip() != ".TP":
            continue
        tag = lines[at + 1]
        words = re.findall(r'"([^"]*)"|(\S+)', re.sub(r"^\.B[IR]?\s*", "", tag))
        keys = set()
        for quoted, bare in words:
            word = (quoted or bare).replace("\\-", "-").replace("\\&", "").strip()
            if not word or word == ",":
                continue
            word = word.strip(", ")
            if word.startswith("Keypad "):
                keys.add(("keypad", word[len("Keypad "):]))
            else:
                keys.add(("key", word.upper()))
        rows.append((tag, keys))
    return rows


def _shown(keys):
    return ", ".join(sorted(("keypad " + label) if kind == "keypad" else label for kind, label in keys))


def check_keys(key_table_source, documented_rows, where):
    """Each command of the key table has one documented row that names all its keys and no key
    of another command."""
    faults = []
    table = key_rows(key_table_source)
    declared = re.search(r"std::array<KeyRow, (\d+)> key_rows", key_table_source)
    if not table or not declared or int(declared.group(1)) != len(table):
        return [f"the key table declares {declared.group(1) if declared else 'no'} rows and "
                f"{len(table)} were read: teach {os.path.basename(__file__)} the new form of a row"]
    if not documented_rows:
        return [f"{where}: no key table found"]
    for row in table:
        need = required_keys(row)
        matches = [text for text, keys in documented_rows if need <= keys]
        if not matches:
            faults.append(f"{where}: no row names every key of {row[0]} ({_shown(need)})")
        elif len(matches) > 1:
            faults.append(f"{where}: {row[0]} is documented in {len(matches)} rows")
        else:
            keys = next(keys for text, keys in documented_rows if text == matches[0])
            extra = keys - allowed_keys(row)
            if extra:
                faults.append(f"{where}: the row of {row[0]} also names {_shown(extra)}")
    return faults


def check_boxes(window_source):
    """The texts of the window's check boxes, in the order the window makes them."""
    return re.findall(r'(?:new QCheckBox\(|bind_check\(\w+, )QStringLiteral\("([^"]+)"\)', window_source)


def check_check_boxes(window_source, readme, man, declared=None):
    """Each check box of the window is named in a table of the README and in bold in the manual
    page. `declared` is how many check boxes the application class has, when known: fewer texts
    than that means a check box is made in a way the reading here does not know."""
    boxes = check_boxes(window_source)
    if not boxes:
        return ["no check box found in the window's source"]
    if declared is not None and len(boxes) < declared:
        return [f"the window has {declared} check boxes and the texts of {len(boxes)} were read: "
                f"teach {os.path.basename(__file__)} how the others are made"]
    faults = []
    table_text = "\n".join(line for line in readme.splitlines() if line.startswith("|"))
    for box in boxes:
        word = re.compile(r"(?<![\w-])" + re.escape(box) + r"(?![\w-])")
        if not word.search(table_text):
            faults.append(f"README.md: the check box {box!r} is in none of its tables")
        if not re.search(r"^\.BR? " + re.escape(box) + r"\b", man, re.M):
            faults.append(f"varnolde.1: the check box {box!r} is not named in bold")
    return faults


def check_links(root, documents):
    """Every relative link of the documents (paths from root) points at a file that exists."""
    faults = []
    for document in documents:
        with open(os.path.join(root, document), encoding="utf-8") as f:
            text = f.read()
        # Fenced code is not Markdown.
        text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
        for target in re.findall(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)", text):
            if re.match(r"[a-z]+:", target) or target.startswith("#"):
                continue
            path = target.split("#")[0]
            resolved = os.path.normpath(os.path.join(root, os.path.dirname(document), path))
            if not os.path.exists(resolved):
                faults.append(f"{document}: the link {target} points at nothing")
    return faults


def makefile_targets(makefile):
    return set(re.findall(r"^([A-Za-z0-9_.-]+)\s*:(?!=)", makefile, re.M))


def check_make_targets(readme, makefile):
    targets = makefile_targets(makefile)
    named = set(re.findall(r"(?<![\w-])make ([a-z][a-z0-9_-]*)", readme))
    return [f"README.md names `make {name}`, which the Makefile does not have"
            for name in sorted(named - targets)]


def markdown_documents(root):
    documents = ["README.md"]
    docs = os.path.join(root, "docs")
    for name in sorted(os.listdir(docs)):
        if name.endswith(".md"):
            documents.append(os.path.join("docs", name))
    return documents


def all_faults(root):
    def read(path):
        with open(os.path.join(root, path), encoding="utf-8") as f:
            return f.read()

    readme, man = read("README.md"), read("packaging/varnolde.1")
    key_table = read("input/key_table.cpp")
    window = "\n".join(read(os.path.join(folder, name))
                       for folder in ("app", "camera", "controls", "input", "preview", "recording")
                       for name in sorted(os.listdir(os.path.join(root, folder))) if name.endswith(".cpp"))
    declared = len(re.findall(r"^\s*QCheckBox\* \w+", read("app/webcam_app.h"), re.M))
    return (check_keys(key_table, readme_key_rows(readme), "README.md")
            + check_keys(key_table, man_key_rows(man), "varnolde.1")
            + check_check_boxes(window, readme, man, declared)
            + check_links(root, markdown_documents(root))
            + check_make_targets(readme, read("Makefile")))
