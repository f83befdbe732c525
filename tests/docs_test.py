"""docs_test -- the README and the manual page against the program and the renderer.

The messages come from the program's own table, printed by the dezip_messages tool
(built from console/messages.h, the header the console prints them from); every one
must be in the README's message tables and in the manual page's MESSAGES and CLOSING
LINES, once, and those lists must hold nothing else. The manual page must render
without a warning, as man shows it under any locale.
"""
import os
import re
import shutil
import subprocess
import unittest

from ziptools import BUILD

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(SOURCE, "README.md")
MAN_PAGE = os.path.join(SOURCE, "docs", "dezip.1")
MESSAGES_TOOL = os.path.join(BUILD, "dezip_messages")


def program_messages():
    """{group: [(text, after or None)]} as the program's table holds them."""
    out = subprocess.run([MESSAGES_TOOL], stdout=subprocess.PIPE, check=True).stdout.decode()
    groups = {}
    for line in out.splitlines():
        group, text, *after = line.split("\t")
        groups.setdefault(group, []).append((text, after[0] if after else None))
    return groups


def readme_tables():
    """The message column of each table in the README's Messages section, by its heading."""
    with open(README, encoding="utf-8") as f:
        section = f.read().split("\n## Messages\n", 1)[1].split("\n## ", 1)[0]
    tables = {}
    rows = None
    for line in section.splitlines():
        if not line.startswith("|"):
            rows = None
            continue
        first = line.split("|")[1].strip()
        if rows is None:
            rows = tables.setdefault(first, [])
        elif not set(first) <= set("-: "):
            spans = re.findall(r"`([^`]*)`", first)
            rows.append(spans[0] if len(spans) == 1 else f"<not one code span: {first}>")
    return tables


def roff_args(text):
    """A request's arguments: words, or double-quoted strings."""
    return [a if q == "" else q for q, a in re.findall(r'"([^"]*)"|(\S+)', text)]


def roff_text(text):
    out = text.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")
    if "\\" in out:
        return f"<escape left in {text}>"
    return out


def man_sections():
    """{section: [tag]} for the manual page's .TP tags; a tag is [(font, text)]."""
    with open(MAN_PAGE, encoding="utf-8") as f:
        lines = f.read().splitlines()
    sections = {}
    tags = None
    for i, line in enumerate(lines):
        if line.startswith(".SH "):
            tags = sections.setdefault(" ".join(roff_args(line[4:])), [])
        elif line == ".TP" and tags is not None and i + 1 < len(lines):
            macro, _, rest = lines[i + 1].partition(" ")
            args = [roff_text(a) for a in roff_args(rest)]
            if macro in (".B", ".I"):
                tags.append([(macro[1], " ".join(args))])
            elif re.fullmatch(r"\.[BIR]{2}", macro):
                tags.append([(macro[1 + k % 2], a) for k, a in enumerate(args)])
            else:
                tags.append([("?", lines[i + 1])])
    return sections


def man_message(tag):
    """The message a tag documents: bold words, italic for the variable part; a roman
    remark after it (such as "(stops)") is not part of it."""
    while tag and tag[-1][0] == "R":
        tag = tag[:-1]
    return tag


class MessagesTest(unittest.TestCase):
    def setUp(self):
        self.program = program_messages()
        self.assertEqual(sorted(self.program), ["closing", "entry"])

    def assert_same_messages(self, program, documented, matches, where):
        # Each message of the program is documented exactly once; nothing else is.
        for message in program:
            found = [d for d in documented if matches(message, d)]
            self.assertEqual(len(found), 1, f"{message} in {where}: {found} of {documented}")
        for d in documented:
            self.assertTrue(any(matches(m, d) for m in program),
                            f"{where} documents {d!r}, which the program does not print")

    def test_readme_tables_are_the_program_messages(self):
        def matches(message, documented):
            text, after = message
            if after is None:
                return documented == text
            return re.fullmatch(re.escape(text) + r".+" + re.escape(after), documented) is not None

        tables = readme_tables()
        # The section's other tables (the exit status) hold no messages.
        self.assertLessEqual({"Line", "Message"}, set(tables))
        self.assert_same_messages(self.program["entry"], tables["Message"], matches,
                                  "the README's table of entry messages")
        self.assert_same_messages(self.program["closing"], tables["Line"], matches,
                                  "the README's table of closing lines")

    def test_manual_page_sections_are_the_program_messages(self):
        def matches(message, tag):
            text, after = message
            if after is None:
                return tag == [("B", text)]
            return (len(tag) == 3 and tag[0] == ("B", text) and tag[1][0] == "I" and tag[1][1]
                    and tag[2] == ("B", after))

        sections = man_sections()
        self.assert_same_messages(self.program["entry"],
                                  [man_message(t) for t in sections["MESSAGES"]], matches,
                                  "the manual page's MESSAGES")
        self.assert_same_messages(self.program["closing"],
                                  [man_message(t) for t in sections["CLOSING LINES"]], matches,
                                  "the manual page's CLOSING LINES")


def program_diagnostics():
    """(forms, reasons) as the program's table of diagnostics holds them: each form as
    standard error shows it, "dezip: " included, its fields in angle brackets."""
    out = subprocess.run([MESSAGES_TOOL, "--diagnostics"], stdout=subprocess.PIPE, check=True).stdout.decode()
    groups = {"form": [], "reason": []}
    for line in out.splitlines():
        group, text = line.split("\t")
        groups[group].append(text)
    return groups["form"], groups["reason"]


def form_pattern(form):
    """A line that `form` writes: any text for each field."""
    return "".join(".+" if k % 2 else re.escape(part) for k, part in enumerate(re.split(r"<[a-z]+>", form)))


class DiagnosticsTest(unittest.TestCase):
    """The README's Diagnostics section and the manual page's DIAGNOSTICS list the
    program's forms and its own reasons, each once and nothing else, and every
    example line there is one a form writes."""

    def setUp(self):
        self.forms, self.reasons = program_diagnostics()
        self.assertTrue(self.forms and self.reasons)

    def assert_examples(self, lines, where):
        self.assertTrue(lines, f"no example in {where}")
        for example in lines:
            found = [f for f in self.forms if re.fullmatch(form_pattern(f), example)]
            self.assertTrue(found, f"{where}: {example!r} is no line the program writes")

    def test_readme_section(self):
        with open(README, encoding="utf-8") as f:
            section = f.read().split("\n## Diagnostics\n", 1)[1].split("\n## ", 1)[0]
        rows = [re.findall(r"`([^`]*)`", l.split("|")[1]) for l in section.splitlines()
                if l.startswith("| `")]
        self.assertEqual([r[0] for r in rows], self.forms, "the table's forms, in the program's order")
        reasons = [re.match(r"- `([^`]*)`", l).group(1) for l in section.splitlines() if l.startswith("- `")]
        self.assertEqual(reasons, self.reasons)
        self.assert_examples([l[4:] for l in section.splitlines() if l.startswith("    dezip: ")],
                             "the README's examples")

    def test_manual_page_section(self):
        def shown(tag):
            return "".join(f"<{text}>" if font == "I" else text for font, text in tag)

        tags = [shown(t) for t in man_sections()["DIAGNOSTICS"]]
        self.assertEqual(tags, self.forms + self.reasons)
        with open(MAN_PAGE, encoding="utf-8") as f:
            section = f.read().split("\n.SH DIAGNOSTICS\n", 1)[1].split("\n.SH ", 1)[0]
        examples = [l for block in re.findall(r"\n\.nf\n(.*?)\n\.fi\n", section, re.S)
                    for l in block.splitlines()]
        self.assert_examples(examples, "the manual page's examples")


class ManualPageRenderTest(unittest.TestCase):
    def test_renders_without_warnings(self):
        # groff comes from groff-base, which scripts/install-test-deps installs: missing
        # is a failure here, not a reason to skip. The default device, then what man
        # uses under LANG=C (ascii) and under a UTF-8 locale (utf8).
        groff = shutil.which("groff")
        self.assertIsNotNone(groff, "groff not found: scripts/install-test-deps installs groff-base")
        env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
        env["LANG"] = "C"
        for device in ([], ["-Tascii"], ["-Tutf8"]):
            with self.subTest(device=device):
                p = subprocess.run([groff] + device + ["-ww", "-z", "-man", MAN_PAGE], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((p.returncode, p.stdout, p.stderr.decode()), (0, b"", ""))


if __name__ == "__main__":
    unittest.main()
