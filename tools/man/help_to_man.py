#!/usr/bin/env python3
"""help_to_man.py: a tool's man page, from its own help and a hand-written
template.

  help_to_man.py --program PATH --name NAME --version V --date D
                 --template FILE.1.in --output FILE.1 [--check=HELP-OPTION]
                 [--rewrite FROM=TO]...

Runs `PROGRAM --help`, then `PROGRAM COMMAND --help` for every command its
help lists (and so on down), and fills the template's lines
  @SYNOPSIS@    the usage of every command that has no commands of its own
  @DESCRIPTION@ the program's description
  @OPTIONS@     the program's own options, by group
  @COMMANDS@    every command: its description, arguments and options
  @NOTES@       the paragraphs after the program's options
and the words @VERSION@ and @DATE@ anywhere. The rest of the page (FILES,
EXIT STATUS, SEE ALSO, ...) is the template's. With --check, every option
that `PROGRAM HELP-OPTION` names must be on the page, or nothing is written
and the exit is 1. Each --rewrite replaces FROM by TO in the help's texts
(a text's path in the source tree by its installed one). Reads CLI11's help layout: a description, a "Usage:"
line, then groups ("Options:", "Positionals:", "Subcommands:" or a group's
own name) of entries, a name and its text, the text on the next line when
the name is long.
"""
import argparse
import re
import subprocess
import sys

HELP_ONLY = {"-h,--help", "--help-all"}


def run_help(program, words):
    done = subprocess.run([program, *words, "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"help_to_man: `{' '.join([program, *words, '--help'])}` exited {done.returncode}: "
                 f"{done.stderr.strip()}")
    return done.stdout


def parse(text, name, words):
    """A command's help: description, usage, groups of (name, text), notes."""
    lines = text.splitlines()
    usage_at = next((i for i, line in enumerate(lines) if line.startswith("Usage:")), None)
    if usage_at is None:
        sys.exit(f"help_to_man: the help of `{' '.join([name, *words])}` has no Usage line")
    description = " ".join(line.strip() for line in lines[:usage_at] if line.strip())
    # The program as it was called is replaced by its name.
    usage = lines[usage_at][len("Usage:"):].strip().split(" ", 1)
    usage = " ".join([name] + usage[1:])
    groups, notes = [], []
    group = entry = None
    indent = None
    paragraph = []
    rest = lines[usage_at + 1:]
    for i, line in enumerate(rest):
        stripped = line.strip()
        if not stripped:
            entry = None
            if paragraph:
                notes.append(" ".join(paragraph))
                paragraph = []
            continue
        depth = len(line) - len(line.lstrip(" "))
        following = next((later for later in rest[i + 1:] if later.strip()), "")
        if depth == 0 and stripped.endswith(":") and following.startswith(" "):
            group = (stripped[:-1], [])
            groups.append(group)
            indent = None
            entry = None
            continue
        if depth == 0:
            group = entry = None
            paragraph.append(stripped)
            continue
        if group is None:  # an indented paragraph of the notes
            paragraph.append(stripped)
            continue
        if indent is None:
            indent = depth
        if depth == indent:
            parts = re.split(r" {2,}", stripped, maxsplit=1)
            entry = [parts[0], parts[1] if len(parts) > 1 else ""]
            group[1].append(entry)
        elif entry is not None:
            entry[1] = (entry[1] + " " + stripped).strip()
    if paragraph:
        notes.append(" ".join(paragraph))
    return {"words": words, "description": description, "usage": usage, "groups": groups, "notes": notes}


def collect(program, name, words=()):
    """The command at words, then every command below it, depth first."""
    command = parse(run_help(program, list(words)), name, list(words))
    found = [command]
    for title, entries in command["groups"]:
        if title == "Subcommands":
            for sub, _ in entries:
                found += collect(program, name, (*words, sub))
    return found


def esc(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def paragraph(text):
    """A text of the help as a sentence: ended with a full stop."""
    return esc(text + ("" if text[-1:] in ".:!?" else ".")) if text else ""


def entries_roff(title, entries):
    out = []
    for spec, text in entries:
        if spec in HELP_ONLY and title != "Options":
            continue
        head, _, tail = spec.partition(" ")
        if title == "Positionals":
            names = "\\fI" + esc(head) + "\\fR"
        elif title == "Subcommands":
            continue
        else:
            names = ",".join("\\fB" + esc(part) + "\\fR" for part in head.split(","))
        out += [".TP", names + (" " + esc(tail) if tail else "")]
        if text:
            out.append(paragraph(text))
    return out


def command_roff(command, name):
    title = " ".join([name, *command["words"]])
    out = [".SS " + esc(title)]
    if command["description"]:
        out.append(paragraph(command["description"]))
    out += [".PP", "Usage: " + esc(command["usage"])]
    for group, entries in command["groups"]:
        if group == "Subcommands":
            out += [".PP", "Its commands: " + esc(", ".join(f"{title} {sub}" for sub, _ in entries)) + "."]
            continue
        shown = entries_roff(group, [e for e in entries if e[0] not in HELP_ONLY])
        if shown:
            out += [".PP", esc(group) + ":"] + shown
    return out


def main():
    parser = argparse.ArgumentParser(description="A man page from a tool's help and a template.")
    for option in ("--program", "--name", "--version", "--date", "--template", "--output"):
        parser.add_argument(option, required=True)
    parser.add_argument("--check", help="a help option whose every option the page must hold")
    parser.add_argument("--rewrite", action="append", default=[], help="FROM=TO, replaced in the help's texts")
    args = parser.parse_args()

    commands = collect(args.program, args.name)
    rewrites = [pair.split("=", 1) for pair in args.rewrite]
    for command in commands:
        for old, new in rewrites:
            command["description"] = command["description"].replace(old, new)
            command["notes"] = [note.replace(old, new) for note in command["notes"]]
            for _, entries in command["groups"]:
                for entry in entries:
                    entry[1] = entry[1].replace(old, new)
    top = commands[0]
    leaves = [c for c in commands if not any(title == "Subcommands" for title, _ in c["groups"])]
    synopsis = []
    for command in leaves:
        title = " ".join([args.name, *command["words"]])
        rest = command["usage"][len(title):].strip()
        synopsis += [".br", "\\fB" + esc(title) + "\\fR" + (" " + esc(rest) if rest else "")]
    options = []
    for title, entries in top["groups"]:
        if title in ("Subcommands", "Positionals"):
            continue
        if title != "Options":
            options += [".SS " + esc(title)]
        options += entries_roff(title, entries)
    parts = {
        "@SYNOPSIS@": synopsis[1:],
        "@DESCRIPTION@": [paragraph(top["description"])] if top["description"] else [],
        "@OPTIONS@": options,
        "@COMMANDS@": [line for command in commands[1:] for line in command_roff(command, args.name)],
        "@NOTES@": [line for note in top["notes"] for line in (".PP", paragraph(note))][1:],
    }
    with open(args.template, encoding="utf-8") as template:
        page = []
        for line in template.read().splitlines():
            if line.strip() in parts:
                page += parts[line.strip()]
            else:
                page.append(line.replace("@VERSION@", args.version).replace("@DATE@", args.date))
    text = "\n".join(page) + "\n"

    if args.check:
        done = subprocess.run([args.program, args.check], stdout=subprocess.PIPE, text=True, check=False)
        if done.returncode != 0:
            sys.exit(f"help_to_man: `{args.program} {args.check}` exited {done.returncode}")
        missing = sorted({o for o in re.findall(r"--[a-z][a-z-]*", done.stdout) if esc(o) not in text})
        if missing:
            sys.exit(f"help_to_man: {args.name}.1 would lack {', '.join(missing)} of {args.check}")
    with open(args.output, "w", encoding="utf-8") as out:
        out.write(text)


if __name__ == "__main__":
    main()
