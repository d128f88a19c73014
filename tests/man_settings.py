#!/usr/bin/env python3
"""Every setting a program reads is in its manual page; run by ctest
(tests/man.cmake).

The settings are taken from the sources, never from a list kept here:

  env     environment variables read by C++ sources: getenv("NAME"), getenv
          of a named string constant, and getenv of a helper function's
          parameter, followed to every call of that helper (rmsd's
          vNumber("RMSD_...", ...)). A variable read only in a library file
          the linker left out of the program (its name is not in the
          program's binary) is not the program's.
  config  configuration keys read by C++ sources: config_get(...),
          bConfigValue(...) and SConfig::pstFind(...), with literals, named constants,
          "prefix" + std::to_string(n), and keys composed by snprintf into a
          buffer, each %s followed to a constant or to the elements of the
          constant table a loop walks (the policy keys). A record number
          becomes N: alarmN.hold is found in the page as alarmN.hold or as
          alarm1.hold.
  shell   environment variables a shell script reads: $NAME or ${NAME...}
          in upper case that the script never assigns itself.

The page is rendered with groff (as man(1) shows it, without hyphenation)
and each name must appear in it as a whole word. A call whose key cannot be
followed fails the test too, so a new way of reading settings is not missed.

Usage:
  man_settings.py env PAGE BINARY SOURCE...
  man_settings.py config PAGE SOURCE...
  man_settings.py shell PAGE SCRIPT
Exit status 0 = passed, 77 = skipped (reason printed), else failed.
"""
import os
import re
import shutil
import subprocess
import sys

NUMBER = "{N}"
IDENT = r"[A-Za-z_]\w*"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Unresolved(Exception):
    pass


def strip_comments(text):
    """The C++ text with comments blanked (line numbers kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def split_args(text, start):
    """The arguments of the call whose "(" is at text[start], split at
    top-level commas, and the position of its ")"."""
    depth, args, cur, i = 0, [], [], start
    while i < len(text):
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            cur.append(text[i:j + 1])
            i = j + 1
            continue
        if c in "([{":
            depth += 1
            if depth == 1:
                i += 1
                continue
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append("".join(cur).strip())
                return args, i
        elif c == "," and depth == 1:
            args.append("".join(cur).strip())
            cur = []
            i += 1
            continue
        cur.append(c)
        i += 1
    raise Unresolved("unbalanced call")


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


class Sources:
    def __init__(self, files):
        self.files = {f: strip_comments(open(f, encoding="utf-8", errors="replace").read()) for f in files}
        # Named string constants and tables of every header and source beside
        # the program's sources.
        self.constants, self.tables = {}, {}
        dirs = sorted({os.path.dirname(f) for f in files})
        for d in dirs:
            for name in sorted(os.listdir(d)):
                if name.endswith((".h", ".cpp", ".c")):
                    self._read_constants(strip_comments(open(os.path.join(d, name), encoding="utf-8").read()))

    def _read_constants(self, text):
        for m in re.finditer(r"(" + IDENT + r")\s*=\s*(\"(?:[^\"\\]|\\.)*\")\s*;", text):
            self.constants[m.group(1)] = m.group(2)[1:-1]
        for m in re.finditer(r"#define\s+(" + IDENT + r")\s+\"((?:[^\"\\]|\\.)*)\"", text):
            self.constants[m.group(1)] = m.group(2)
        for m in re.finditer(r"(" + IDENT + r")\s*\[\s*\w*\s*\]\s*=\s*\{([^}]*)\}\s*;", text):
            items = re.findall(r"\"((?:[^\"\\]|\\.)*)\"", m.group(2))
            if items:
                self.tables[m.group(1)] = items

    def calls(self, function):
        """(file, text, position of "(", arguments) of every call of function;
        its definitions and declarations are left out."""
        for f, text in self.files.items():
            for m in re.finditer(r"(?<![\w:])(?:[\w:]*::|\.|->)?" + re.escape(function) + r"\s*\(", text):
                paren = m.end() - 1
                args, end = split_args(text, paren)
                if re.match(r"\)\s*(?:const\s*)?\{", text[end:]) or \
                        any(re.fullmatch(r"(?:const\s+)?[\w:<>]+[\s*&]+\w+", a) for a in args):
                    continue
                yield f, text, paren, args

    @staticmethod
    def enclosing_function(text, pos):
        """(name, parameter names, start) of the function definition around pos."""
        best = None
        for m in re.finditer(r"(" + IDENT + r")\s*\(([^()]*)\)\s*(?:const\s*)?\{", text[:pos]):
            if m.group(1) not in ("if", "for", "while", "switch", "catch"):
                best = m
        if best is None:
            return None
        params = [re.findall(IDENT, p)[-1] if re.findall(IDENT, p) else "" for p in best.group(2).split(",")]
        return best.group(1), params, best.start()

    def resolve(self, expr, text, pos, depth=0):
        """The names an argument expression stands for."""
        expr = expr.strip()
        if depth > 4:
            raise Unresolved(expr)
        if re.fullmatch(r"\"(?:[^\"\\]|\\.)*\"", expr):
            return [expr[1:-1]]
        if re.fullmatch(r"std::string\s*\((.*)\)", expr):
            return self.resolve(re.fullmatch(r"std::string\s*\((.*)\)", expr).group(1), text, pos, depth + 1)
        if re.fullmatch(r"std::to_string\s*\(.*\)", expr):
            return [NUMBER]
        parts = split_top(expr, "+")
        if len(parts) > 1:
            names = [""]
            for part in parts:
                names = [a + b for a in names for b in self.resolve(part, text, pos, depth + 1)]
            return names
        if not re.fullmatch(IDENT, expr):
            raise Unresolved(expr)
        if expr in self.constants:
            return [self.constants[expr]]
        loop = None
        for m in re.finditer(r"for\s*\([^:;()]*\b" + expr + r"\s*:\s*(" + IDENT + r")\s*\)", text[:pos]):
            loop = m
        if loop and loop.group(1) in self.tables:
            return list(self.tables[loop.group(1)])
        composed = None
        for m in re.finditer(r"snprintf\s*\(\s*" + expr + r"\b", text[:pos]):
            composed = m
        if composed:
            args, _ = split_args(text, text.index("(", composed.start()))
            return self.format(args[2], args[3:], text, pos, depth)
        function = self.enclosing_function(text, pos)
        if function and expr in function[1]:
            return self.through_helper(function, function[1].index(expr), depth)
        raise Unresolved(expr)

    def format(self, fmt, args, text, pos, depth):
        fmt = self.resolve(fmt, text, pos, depth + 1)[0]
        names, arg = [""], 0
        for piece in re.split(r"(%[-+ #0-9.]*[a-z]+)", fmt):
            if not piece.startswith("%"):
                values = [piece]
            elif piece.endswith("s"):
                values = self.resolve(args[arg], text, pos, depth + 1)
                arg += 1
            else:
                values = [NUMBER]
                arg += 1
            names = [a + b for a in names for b in values]
        return names

    def through_helper(self, function, index, depth):
        names = []
        for f, text, paren, args in self.calls(function[0]):
            if index >= len(args):
                raise Unresolved("%s:%d: %s has no argument %d" % (f, line_of(text, paren), function[0], index + 1))
            names += self.resolve(args[index], text, paren, depth + 1)
        if not names:
            raise Unresolved("no call of " + function[0])
        return names

    def names_read(self, functions):
        """{name: [file:line, ...]} of every name given to one of functions."""
        found, problems = {}, []
        for function in functions:
            for f, text, paren, args in self.calls(function):
                where = "%s:%d" % (os.path.relpath(f, ROOT), line_of(text, paren))
                try:
                    for name in self.resolve(args[0], text, paren):
                        found.setdefault(name, []).append(where)
                except Unresolved as e:
                    problems.append("%s: cannot tell which name %s(%s) reads" % (where, function, e))
        return found, problems


def split_top(expr, sep):
    parts, depth, cur, quote = [], 0, [], None
    for c in expr:
        if quote:
            cur.append(c)
            quote = None if c == quote else quote
            continue
        if c in "\"'":
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == sep and depth == 0:
            parts.append("".join(cur))
            cur = []
            continue
        cur.append(c)
    parts.append("".join(cur))
    return [p.strip() for p in parts]


def shell_names(script):
    text = "\n".join(line for line in open(script, encoding="utf-8") if not line.lstrip().startswith("#"))
    assigned = set(re.findall(r"(?:^|[\s;])(?:export\s+|local\s+|readonly\s+)?([A-Z][A-Z0-9_]*)=", text))
    read = re.findall(r"\$\{?([A-Z][A-Z0-9_]*)", text)
    return {name: [script] for name in read if name not in assigned}, []


def render(page):
    result = subprocess.run(["groff", "-man", "-Tutf8", "-rHY=0", "-rLL=1000n", "-P-cbou", page],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    text = result.stdout.decode("utf-8", "replace")
    return text.replace("\u2010", "-").replace("\u2212", "-")


def in_page(name, text):
    pattern = re.escape(name).replace(re.escape(NUMBER), r"(?:N|[0-9]+)")
    return re.search(r"(?<![\w])" + pattern + r"(?![\w])", text) is not None


def main(argv):
    if len(argv) < 3 or argv[0] not in ("env", "config", "shell"):
        print(__doc__, file=sys.stderr)
        return 2
    if shutil.which("groff") is None:
        print("SKIP: groff is not installed (scripts/deps installs groff-base)")
        return 77
    mode, page = argv[0], argv[1]
    if mode == "shell":
        found, problems = shell_names(argv[2])
    else:
        files = argv[3:] if mode == "env" else argv[2:]
        sources = Sources(files)
        functions = ["getenv", "secure_getenv"] if mode == "env" else ["config_get", "bConfigValue", "pstFind"]
        found, problems = sources.names_read(functions)
        if mode == "env":
            if not os.path.isfile(argv[2]):
                # A build of only some programs (the thread sanitizer's) has
                # no binary to look the names up in.
                print("skipped: %s is not built" % argv[2])
                return 77
            binary = open(argv[2], "rb").read()
            # A composed name (with a number) cannot be looked up; it stays.
            found = {n: w for n, w in found.items() if NUMBER in n or n.encode() + b"\0" in binary}
    text = render(page)
    missing = sorted(n for n in found if not in_page(n, text))
    shown = sorted(n.replace(NUMBER, "N") for n in found)
    print("%s: %d names read: %s" % (os.path.basename(page), len(found), " ".join(shown)))
    for name in missing:
        problems.append("%s is read (%s) but not in %s" % (name.replace(NUMBER, "N"), ", ".join(sorted(set(found[name]))),
                                                           os.path.basename(page)))
    if not found:
        problems.append("no setting found in the sources: the extraction is broken")
    for p in problems:
        print("FAIL: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
