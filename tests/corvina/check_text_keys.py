#!/usr/bin/python3
"""Every text key the device window and the key-mapping panel show has an English entry.

A key is the Chinese source text itself, so every string literal with a Chinese character in the
native window sources is one, wherever it is looked up from (a direct lookup, a table of titles, a
key name, a message code): only literals inside a log call and bare placeholders ("{文件名}", the
names filled after the lookup) are not. The English table is the one the program loads.

    check_text_keys.py <source folder> <English table (JSON)>

Exit status 0 when every key has a non-empty English text; else each missing key is listed with
where it is used.
"""

import json
import pathlib
import re
import sys

CHINESE = re.compile(r"[\u3400-\u9fff]")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
# A call whose texts go to the log, not to the screen.
LOG_CALL = re.compile(r"\b(Log\w*|QorLog|systemLog|ConsolePrint|qWarning|qDebug|qInfo|Print|printf|fprintf)\s*\(")
PLACEHOLDER = re.compile(r"^\{[^{}]+\}$")
# Literals that are never shown: the length of typed text as the log gives it.
NOT_SHOWN = {"<n 字符>", " 字符>"}


def unescape(text):
    return json.loads('"' + text + '"')


def statements_outside_logs(source):
    """The source with every log call's arguments blanked (calls may span lines)."""
    out = []
    i = 0
    while True:
        m = LOG_CALL.search(source, i)
        if not m:
            out.append(source[i:])
            return "".join(out)
        out.append(source[i:m.end()])
        depth, j, quoted = 1, m.end(), False
        while j < len(source) and depth > 0:
            c = source[j]
            if quoted:
                if c == "\\":
                    j += 1
                elif c == '"':
                    quoted = False
            elif c == '"':
                quoted = True
            elif c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
            j += 1
        out.append(re.sub(r"[^\n]", " ", source[m.end():j - 1]) + ")")
        i = j


def keys_in(folder):
    found = {}
    for path in sorted(pathlib.Path(folder).glob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        text = statements_outside_logs(path.read_text(encoding="utf-8"))
        text = re.sub(r"//[^\n]*", "", text)
        for number, line in enumerate(text.split("\n"), 1):
            for m in LITERAL.finditer(line):
                key = unescape(m.group(1))
                if CHINESE.search(key) and not PLACEHOLDER.match(key) and key not in NOT_SHOWN:
                    found.setdefault(key, []).append(f"{path.name}:{number}")
    return found


def main():
    folder, table_path = sys.argv[1], sys.argv[2]
    table = json.loads(pathlib.Path(table_path).read_text(encoding="utf-8"))
    keys = keys_in(folder)
    if len(keys) < 50:
        print(f"only {len(keys)} keys found in {folder}: the scan is broken")
        return 1
    missing = {k: v for k, v in keys.items() if not isinstance(table.get(k), str) or not table[k].strip()}
    for key, places in missing.items():
        print(f"no English text for {key!r} (used at {', '.join(places[:3])})")
    # An English text keeps the key's placeholders, or they would never be filled.
    broken = 0
    for key in keys:
        if key in missing:
            continue
        wanted = sorted(re.findall(r"\{[^{}]+\}", key))
        if sorted(re.findall(r"\{[^{}]+\}", table[key])) != wanted:
            print(f"English text of {key!r} does not carry the placeholders {wanted}")
            broken += 1
    print(f"{len(keys)} keys, {len(missing)} without English, {broken} with placeholders lost")
    return 1 if missing or broken else 0


if __name__ == "__main__":
    sys.exit(main())
