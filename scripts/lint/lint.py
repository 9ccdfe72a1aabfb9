#!/usr/bin/env python3
# Copyright (c) 2026, ZQ Platform Team. All rights reserved.
# SPDX-License-Identifier: BSD-2-Clause-Patent
#
# make lint: the checks EDK II's CI runs on a package, run on this tree with
# EDK II's own configuration and tools, plus the repository's line-ending
# and commit rules. Each check prints what it found and one PASS/FAIL line;
# the exit status is non-zero when any failed.
#
#   lint.py [--root DIR] --edk2 DIR --tools DIR [CHECK...]
#
# CHECK is any of the names in CHECKS (default: all). --root is the tree
# judged (default: this repository), --edk2 the EDK II tree whose
# configuration and scripts are used (scripts/lint.sh passes
# scripts/setup-edk2.sh's), --tools the folder scripts/setup-lint.sh
# prepared (node_modules and the ECC parser).
#
# The package's settings come from ZqPlatformPkg/ZqPlatformPkg.ci.yaml, read
# as EDK II's plugins read it, so that file is the one place for extra
# words, exceptions and ignored files.

import argparse
import csv
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.dom.minidom

import yaml

PKG = "ZqPlatformPkg"
CI_YAML = f"{PKG}/{PKG}.ci.yaml"
# The commit that brought make lint in: commit rules are judged from there
# on; the history before it stays as it was written.
LINT_MARKER = "scripts/lint/lint.py"
SUBJECT_MAX = 72
# ECC's library-class checks, which need the whole workspace: a library
# instance of another type (10002), a class without an instance (10004),
# a class no .dec of the target declares (10022).
ECC_WORKSPACE_CHECKS = ("10002", "10004", "10022")
# What EDK II's SpellCheck plugin scans in a package by default.
SPELL_STANDARD_PATHS = ("*.c", "*.h", "*.nasm", "*.asm", "*.masm", "*.s",
                        "*.asl", "*.dsc", "*.dec", "*.fdf", "*.inf",
                        "*.md", "*.txt")
GUID_RE = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
                     r"[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")
# A GUID initialiser as C writes it, the outer braces optional (a
# definition may put them on lines of their own).
GUID_STRUCT_RE = re.compile(
    r"(0x[0-9a-fA-F]{1,8})\s*,\s*(0x[0-9a-fA-F]{1,4})\s*,\s*(0x[0-9a-fA-F]{1,4})\s*,"
    r"\s*\{\s*((?:0x[0-9a-fA-F]{1,2}\s*,\s*){7}0x[0-9a-fA-F]{1,2})\s*\}")


class Lint:
    """Runs the checks on one tree and remembers which failed."""

    def __init__(self, root, edk2, tools):
        self.root = root
        self.edk2 = edk2
        self.tools = tools
        self.failed = []
        with open(os.path.join(root, CI_YAML), encoding="utf-8") as f:
            self.config = yaml.safe_load(f)

    def settings(self, plugin):
        """The .ci.yaml section of one EDK II plugin."""
        return self.config.get(plugin, {}) or {}

    def run(self, name, func):
        """Runs one check, prints its findings and its verdict."""
        print(f"== lint: {name}", flush=True)
        problems = func()
        for p in problems:
            print(f"  {p}")
        if problems:
            print(f"lint: {name}: FAIL ({len(problems)})", flush=True)
            self.failed.append(name)
        else:
            print(f"lint: {name}: PASS", flush=True)

    # -- files ---------------------------------------------------------------

    def files(self):
        """The tree's files as git sees them: tracked, or new and not ignored."""
        out = subprocess.run(
            ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            cwd=self.root, check=True, capture_output=True).stdout
        return sorted(p for p in out.decode().split("\0")
                      if p and os.path.isfile(os.path.join(self.root, p)))

    def package_files(self, suffixes=None):
        """The package's files, those ending in one of suffixes if given."""
        return [p for p in self.files() if p.startswith(PKG + "/") and
                (suffixes is None or p.lower().endswith(suffixes))]

    def read(self, path):
        """The bytes of a file of the tree."""
        with open(os.path.join(self.root, path), "rb") as f:
            return f.read()

    # -- spelling --------------------------------------------------------------

    def check_spelling(self):
        """cspell as EDK II's SpellCheck plugin runs it, plus README and docs."""
        settings = self.settings("SpellCheck")
        with open(os.path.join(self.edk2, ".pytool/Plugin/SpellCheck/cspell.base.yaml"),
                  encoding="utf-8") as f:
            config = yaml.safe_load(f)
        config["words"].extend(settings.get("ExtendWords", []))
        config["ignorePaths"].extend(f"{PKG}/{p}" for p in settings.get("IgnoreFiles", []))
        patterns = [p for p in SPELL_STANDARD_PATHS
                    if p not in settings.get("IgnoreStandardPaths", [])]
        patterns += settings.get("AdditionalIncludePaths", [])
        globs = [f"{PKG}/**/{p}" for p in patterns] + ["README.md", "docs/**/*.md"]
        with tempfile.TemporaryDirectory() as tmp:
            cfg = os.path.join(tmp, "cspell.json")
            with open(cfg, "w", encoding="utf-8") as f:
                json.dump(config, f)
            res = subprocess.run(
                [os.path.join(self.tools, "node_modules/.bin/cspell"), "--config", cfg,
                 "--no-progress", "--no-summary", "--no-color", *globs],
                cwd=self.root, capture_output=True, text=True)
        found = [l for l in res.stdout.splitlines() if " - Unknown word " in l]
        if res.returncode != 0 and not found:
            return ["cspell failed to run: " + (res.stderr or res.stdout).strip()]
        return found

    # -- markdown --------------------------------------------------------------

    def check_markdown(self):
        """markdownlint-cli with the EDK II tree's .markdownlint.yaml."""
        docs = [p for p in self.files() if p.endswith(".md") and
                (p == "README.md" or p.startswith("docs/") or p.startswith(PKG + "/"))]
        res = subprocess.run(
            [os.path.join(self.tools, "node_modules/.bin/markdownlint"),
             "--config", os.path.join(self.edk2, ".markdownlint.yaml"), *docs],
            cwd=self.root, capture_output=True, text=True)
        found = [l for l in (res.stdout + res.stderr).splitlines() if l.strip()]
        if res.returncode != 0 and not found:
            return [f"markdownlint failed to run (status {res.returncode})"]
        return found

    # -- line endings and encoding ----------------------------------------------

    def check_encoding(self):
        """UTF-8 without BOM, no tabs or trailing whitespace, a final newline;
        CRLF in the package, as EDK II stores its files. Everything outside
        the package keeps LF: its scripts start with shebang lines, which
        cannot run with a CR, and it is host tooling (Python, shell, CMake)
        that expects LF, as EDK II's .editorconfig keeps *.sh LF."""
        problems = []
        for path in self.files():
            data = self.read(path)
            if b"\0" in data:
                continue  # binary
            if data.startswith(b"\xef\xbb\xbf"):
                problems.append(f"{path}: UTF-8 byte order mark")
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError as e:
                problems.append(f"{path}: not UTF-8 ({e.reason} at byte {e.start})")
                continue
            in_pkg = path.startswith(PKG + "/")
            lines = text.split("\n")
            if lines and lines[-1] == "":
                lines.pop()
            elif text:
                problems.append(f"{path}: no newline at the end")
            for n, line in enumerate(lines, 1):
                if in_pkg:
                    if not line.endswith("\r") or "\r" in line[:-1]:
                        problems.append(f"{path}:{n}: line ending is not CRLF")
                        break
                    body = line[:-1]
                else:
                    if "\r" in line:
                        problems.append(f"{path}:{n}: CR in a file kept with LF endings")
                        break
                    body = line
                if "\t" in body and (in_pkg or not self.tabs_allowed(path)):
                    problems.append(f"{path}:{n}: tab")
                if body != body.rstrip():
                    problems.append(f"{path}:{n}: trailing whitespace")
        return problems

    @staticmethod
    def tabs_allowed(path):
        """Whether a file outside the package may hold tabs."""
        # Makefiles need tabs; outside the package nothing else uses them.
        return os.path.basename(path) in ("Makefile", "GNUmakefile") or path.endswith(".mk")

    # -- package metadata --------------------------------------------------------

    @staticmethod
    def sections(text):
        """Yields (section header lowercased, line) for the uncommented lines."""
        section = ""
        for raw in text.splitlines():
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1].strip().lower()
                continue
            yield section, line

    def text(self, path):
        """A file of the tree as text."""
        return self.read(path).decode("utf-8", errors="replace")

    def dsc_components(self, path, listed, seen, section=""):
        """Collects the .inf files of [Components] sections of a .dsc and of
        the files of this tree it includes, as EDK II's parser follows
        !include; returns the section the file ends in."""
        if path in seen or not os.path.isfile(os.path.join(self.root, path)):
            return section
        seen.add(path)
        for raw in self.text(path).splitlines():
            line = raw.split("#", 1)[0].strip()
            if line.startswith("!include"):
                section = self.dsc_components(os.path.normpath(line.split(None, 1)[1]),
                                              listed, seen, section)
            elif line.startswith("[") and line.endswith("]"):
                section = line[1:-1].strip().lower()
            elif section.split(",")[0].split(".")[0] == "components":
                m = re.match(r"([^\s{]+\.inf)\b", line, re.I)
                if m:
                    listed.add(os.path.normpath(m.group(1)))
        return section

    def check_dsc(self):
        """Every .inf of the package in the .dsc's [Components]."""
        settings = self.settings("DscCompleteCheck")
        dsc = f"{PKG}/{settings.get('DscPath', PKG + '.dsc')}"
        listed = set()
        self.dsc_components(dsc, listed, set())
        ignored = {os.path.normpath(f"{PKG}/{p}") for p in settings.get("IgnoreInf", [])}
        return [f"{p}: not in {dsc}'s [Components]"
                for p in self.package_files((".inf",))
                if os.path.normpath(p) not in listed | ignored]

    @staticmethod
    def struct_key(m):
        """The registry form of a GUID_STRUCT_RE match."""
        d1, d2, d3 = (int(x, 16) for x in m.groups()[:3])
        b = [int(x, 16) for x in m.group(4).split(",")]
        return (f"{d1:08x}-{d2:04x}-{d3:04x}-{b[0]:02x}{b[1]:02x}-"
                + "".join(f"{x:02x}" for x in b[2:]))

    @classmethod
    def guid_key(cls, text):
        """The registry form of the first GUID in text, either notation."""
        m = GUID_RE.search(text)
        if m:
            return m.group(0).lower()
        m = GUID_STRUCT_RE.search(text)
        return cls.struct_key(m) if m else None

    def guids_of(self, path, text):
        """(guid, what) for the GUIDs a .dec, .inf or .dsc file defines."""
        out = []
        for section, line in self.sections(text):
            head = section.split(".")[0]
            if head == "defines":
                m = re.match(r"(FILE_GUID|PACKAGE_GUID|PLATFORM_GUID)\s*=\s*(\S+)", line)
                if m and self.guid_key(m.group(2)):
                    out.append((self.guid_key(m.group(2)), f"{path} {m.group(1)}"))
            elif path.endswith(".dec") and head in ("guids", "protocols", "ppis"):
                name, _, value = line.partition("=")
                if self.guid_key(value):
                    out.append((self.guid_key(value), f"{path} {name.strip()}"))
        return out

    def check_guids(self):
        """GUIDs unique in the package and against the EDK II tree."""
        settings = self.settings("GuidCheck")
        ignore_values = {g.lower() for g in settings.get("IgnoreGuidValue", [])}
        ours = []
        for p in self.package_files((".dec", ".inf", ".dsc")):
            ours += self.guids_of(p, self.text(p))
        problems = []
        seen = {}
        for guid, what in ours:
            if guid in seen and guid not in ignore_values:
                problems.append(f"{guid}: {what} and {seen[guid]}")
            seen.setdefault(guid, what)
        theirs = {}
        for base, dirs, files in os.walk(self.edk2):
            dirs[:] = [d for d in dirs if not d.startswith(".") and d not in ("Build", "Conf", "debian")]
            if os.path.basename(base) == PKG:
                dirs[:] = []
                continue
            for name in files:
                if name.endswith((".dec", ".inf")):
                    path = os.path.join(base, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        for guid, what in self.guids_of(os.path.relpath(path, self.edk2), f.read()):
                            theirs.setdefault(guid, what)
        for guid, what in ours:
            if guid in theirs and guid not in ignore_values:
                problems.append(f"{guid}: {what} is also EDK II's {theirs[guid]}")
        # A module's FILE_GUID names its file in a firmware volume; one
        # written into the sources as well serves a second purpose (a
        # variable's vendor, a protocol) that can then not be told apart.
        file_guids = {g: w for g, w in ours if w.endswith(" FILE_GUID")}
        for p in self.package_files((".c", ".h", ".cpp")):
            text = self.text(p)
            for m in GUID_STRUCT_RE.finditer(text):
                guid = self.struct_key(m)
                if guid in file_guids and guid not in ignore_values:
                    line = text.count("\n", 0, m.start()) + 1
                    problems.append(f"{p}:{line}: {guid} is the {file_guids[guid]}")
        return problems

    def check_library_classes(self):
        """Every library class the .dec declares has its header, and every
        header under Include/Library is declared."""
        dec = f"{PKG}/{PKG}.dec"
        declared = {}
        for section, line in self.sections(self.text(dec)):
            if section.split(".")[0] == "libraryclasses":
                name, _, header = line.partition("|")
                declared[name.strip()] = header.strip()
        problems = []
        for name, header in declared.items():
            if not os.path.isfile(os.path.join(self.root, PKG, header)):
                problems.append(f"{dec}: library class {name}: no header {header}")
        headers = {os.path.normpath(h) for h in declared.values()}
        skip = set(self.settings("LibraryClassCheck").get("IgnoreHeaderFile", []))
        for p in self.package_files((".h",)):
            rel = os.path.relpath(p, PKG)
            if rel.startswith("Include/Library/") and rel not in skip and \
               os.path.normpath(rel) not in headers:
                problems.append(f"{p}: library header without a class in {dec}")
        return problems

    def check_dependencies(self):
        """Every module names only the packages the .ci.yaml accepts."""
        accepted = set(self.settings("DependencyCheck").get("AcceptableDependencies", []))
        problems = []
        for p in self.package_files((".inf",)):
            for section, line in self.sections(self.text(p)):
                if section.split(".")[0] == "packages" and line not in accepted:
                    problems.append(f"{p}: depends on {line}, not in {CI_YAML} AcceptableDependencies")
        return problems

    # -- ECC -----------------------------------------------------------------

    def check_ecc(self):
        """EDK II's ECC on a copy of the package, as its EccCheck plugin
        prepares it (ignored files removed, exceptions added)."""
        settings = self.settings("EccCheck")
        with tempfile.TemporaryDirectory() as ws:
            shutil.copytree(os.path.join(self.root, PKG), os.path.join(ws, PKG))
            problems = []
            for ignored in settings.get("IgnoreFiles", []):
                path = os.path.join(ws, PKG, ignored)
                if os.path.isfile(path):
                    os.remove(path)
                elif os.path.isdir(path):
                    shutil.rmtree(path)
                else:
                    problems.append(f"{CI_YAML}: EccCheck IgnoreFiles names {ignored}, which is not there")
            ecc = os.path.join(self.edk2, "BaseTools/Source/Python/Ecc")
            exception = os.path.join(ws, "exception.xml")
            shutil.copyfile(os.path.join(ecc, "exception.xml"), exception)
            self.append_ecc_exceptions(exception, settings.get("ExceptionList", []))
            report = os.path.join(ws, "Ecc.csv")
            env = dict(os.environ,
                       WORKSPACE=ws, PACKAGES_PATH=f"{ws}{os.pathsep}{self.edk2}",
                       EDK_TOOLS_PATH=os.path.join(self.edk2, "BaseTools"),
                       PYTHONPATH=os.pathsep.join([os.path.join(self.tools, "ecc"),
                                                   os.path.join(self.edk2, "BaseTools/Source/Python")]))
            # Debian's ANTLR runtime lives in the system interpreter's
            # packages, so ECC runs there whatever python3 ran this script.
            res = subprocess.run(
                ["/usr/bin/python3", "-m", "Ecc.EccMain", "-c", os.path.join(ecc, "config.ini"),
                 "-e", exception, "-t", os.path.join(ws, PKG), "-r", report],
                cwd=ws, env=env, capture_output=True, text=True)
            if res.returncode != 0 or not os.path.isfile(report):
                tail = (res.stdout + res.stderr).strip().splitlines()[-15:]
                return problems + ["ECC failed to run:"] + tail
            with open(report, encoding="utf-8", errors="replace") as f:
                rows = list(csv.reader(f))[1:]
        for row in rows:
            if len(row) < 5:
                continue
            # ECC resolves library classes and instances only against the
            # .dec and .inf files below its target, so on one package every
            # MdePkg class reads as undeclared and its instances as missing.
            # The build resolves them against the whole workspace.
            if row[1] in ECC_WORKSPACE_CHECKS:
                continue
            where = os.path.relpath(ws + row[3], ws) if row[3].startswith("/") else row[3]
            where = where[where.find(PKG):] if PKG in where else where
            problems.append(f"{where}:{row[4]}: [{row[1]}] {row[2]} {row[5] if len(row) > 5 else ''}".rstrip())
        return problems

    @staticmethod
    def append_ecc_exceptions(path, pairs):
        """Adds ExceptionList's (error code, keyword) pairs to exception.xml,
        as EDK II's EccCheck plugin does."""
        dom = xml.dom.minidom.parse(path)
        root = dom.documentElement
        for code, keyword in zip(pairs[::2], pairs[1::2]):
            node = dom.createElement("Exception")
            kw = dom.createElement("KeyWord")
            kw.appendChild(dom.createTextNode(keyword))
            node.appendChild(kw)
            eid = dom.createElement("ErrorID")
            eid.appendChild(dom.createTextNode(code))
            node.appendChild(eid)
            root.appendChild(node)
        with open(path, "w", encoding="utf-8") as f:
            f.write(dom.toxml())

    # -- commits -----------------------------------------------------------------

    def git(self, *args):
        """Output of a git command in the tree."""
        return subprocess.run(["git", *args], cwd=self.root, check=True,
                              capture_output=True, text=True).stdout

    def check_commits(self):
        """The repository's commit rules and PatchCheck.py, from the commit
        that added LINT_MARKER to HEAD."""
        marker = self.git("log", "--diff-filter=A", "--format=%H", "--", LINT_MARKER).split()
        if not marker:
            return [f"no commit adds {LINT_MARKER}: nothing to judge from"]
        first = marker[-1]
        parents = self.git("rev-list", "--parents", "-n", "1", first).split()[1:]
        spec = f"{first}^..HEAD" if parents else "HEAD"
        commits = self.git("rev-list", "--reverse", spec).split()
        print(f"  {len(commits)} commit(s) since {first[:12]}")
        problems = []
        for c in commits:
            info = self.git("show", "-s", "--format=%P%x00%s", c)
            parents_of, subject = info.rstrip("\n").split("\0", 1)
            if len(parents_of.split()) > 1:
                problems.append(f"{c[:12]}: merge commit (rebase instead)")
            if len(subject) > SUBJECT_MAX:
                problems.append(f"{c[:12]}: subject longer than {SUBJECT_MAX} characters")
            touched = self.git("diff-tree", "--no-commit-id", "--name-only", "-r", c).split()
            tops = sorted({p.split("/")[0] + ("/" if "/" in p else "") for p in touched})
            if len(tops) > 1:
                problems.append(f"{c[:12]}: touches {', '.join(tops)}: one top-level folder or file per commit")
            elif len(tops) == 1 and not tops[0].endswith("/"):
                names = (tops[0], os.path.splitext(tops[0])[0])
                if not subject.startswith(tuple(n + ":" for n in names)):
                    problems.append(f"{c[:12]}: subject does not start with '{names[-1]}:'")
        problems += self.patchcheck(spec)
        return problems

    def patchcheck(self, spec):
        """EDK II's PatchCheck.py on the range, its CRLF rule held to the
        package's own files (everything else is kept LF on purpose)."""
        driver = (
            "import sys\n"
            "sys.argv = ['PatchCheck.py', %r]\n"
            "sys.path.insert(0, %r)\n"
            "import PatchCheck\n"
            "check = PatchCheck.GitDiffCheck.check_added_line\n"
            "def check_added_line(self, line):\n"
            "    if not self.filename.startswith(%r):\n"
            "        self.force_crlf = False\n"
            "    check(self, line)\n"
            "PatchCheck.GitDiffCheck.check_added_line = check_added_line\n"
            "sys.exit(PatchCheck.PatchCheckApp().retval)\n"
        ) % (spec, os.path.join(self.edk2, "BaseTools/Scripts"), PKG + "/")
        res = subprocess.run([sys.executable, "-c", driver], cwd=self.root,
                             capture_output=True, text=True)
        if res.returncode == 0:
            return []
        out = [l for l in (res.stdout + res.stderr).splitlines() if l.strip()]
        return ["PatchCheck.py:"] + out


# What the checks take from the EDK II tree; trees older than the one
# make test defaults to lack some (2025.02 has no .markdownlint.yaml).
EDK2_FILES = (
    ".pytool/Plugin/SpellCheck/cspell.base.yaml",
    ".markdownlint.yaml",
    "BaseTools/Source/Python/Ecc/EccMain.py",
    "BaseTools/Scripts/PatchCheck.py",
)

CHECKS = {
    "spelling": Lint.check_spelling,
    "markdown": Lint.check_markdown,
    "encoding": Lint.check_encoding,
    "dsc": Lint.check_dsc,
    "guids": Lint.check_guids,
    "library-classes": Lint.check_library_classes,
    "dependencies": Lint.check_dependencies,
    "ecc": Lint.check_ecc,
    "commits": Lint.check_commits,
}


def main():
    """Runs the checks asked for; non-zero when one failed."""
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description="EDK II's package checks on this tree")
    parser.add_argument("--root", default=repo)
    parser.add_argument("--edk2", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("checks", nargs="*", metavar="CHECK", help=", ".join(CHECKS))
    args = parser.parse_args()
    unknown = [c for c in args.checks if c not in CHECKS]
    if unknown:
        parser.error(f"unknown check {unknown[0]} (checks: {', '.join(CHECKS)})")
    missing = [f for f in EDK2_FILES if not os.path.isfile(os.path.join(args.edk2, f))]
    if missing:
        print(f"lint: {args.edk2} has no {', '.join(missing)}: make lint needs an EDK II "
              "tree that has them (the default release's does)")
        return 1
    lint = Lint(os.path.abspath(args.root), os.path.abspath(args.edk2), os.path.abspath(args.tools))
    for name in args.checks or CHECKS:
        lint.run(name, lambda f=CHECKS[name]: f(lint))
    if lint.failed:
        print(f"lint: FAILED: {' '.join(lint.failed)} "
              f"(rerun one: make lint LINT_CHECKS={lint.failed[0]})")
        return 1
    print("lint: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
