#!/usr/bin/env python3
"""Runs the same command lines through the Linux nimbrel-dev and nimbrel-dev.exe (under Wine) and
requires the same standard output, standard error and exit status, byte for byte."""

import argparse
import subprocess
import sys

# Each row: the arguments after the program name. Only subcommands in the Windows build.
CASES = [
    # path rules, including names Windows reserves and text outside ASCII
    ["rel-path", "docs/notes.txt"],
    ["rel-path", "a/./b//c.txt"],
    ["rel-path", "../escape"],
    ["rel-path", "下载/报告 2026.pdf"],
    ["rel-path", "C:/windows"],
    ["rel-path", "a\\b"],
    ["rel-path", "aux/file"],
    ["rel-path", "--json", '"a\\u0000b"'],
    ["rel-path", "--json", '"\\u6587\\u4ef6/\\u00e9t\\u00e9.txt"'],
    ["rel-path", "--json", '"trailing. "'],
    ["rel-path", "--", "-starts-with-dash"],
    ["dir-name", "照片"],
    ["dir-name", "a:b"],
    ["dir-name", "name with spaces"],
    ["dir-name", 'quote"and\\backslash\\\\'],
    ["reserved-name", "CON"],
    ["reserved-name", "con.txt"],
    ["reserved-name", "NUL"],
    ["reserved-name", "COM1"],
    ["reserved-name", "lpt9.log"],
    ["reserved-name", "COM10"],
    ["reserved-name", "中文"],
    # URLs
    ["url", "https://例子.测试/路径?q=中文#片段"],
    ["url", "HTTPS://EXAMPLE.com:443/a/../b"],
    ["url", "--base", "https://example.com/dir/", "../up?x=1"],
    ["url", "--json", '"http://exa mple.com"'],
    ["url", "http://[::1]:8080/"],
    ["origin", "https://app.example:8443/start"],
    ["origin", "https://xn--fsq.example/"],
    # the hotkey parser
    ["accelerator", "Ctrl+Shift+K"],
    ["accelerator", "ctrl+alt+F12"],
    ["accelerator", "Ctrl+中"],
    ["accelerator", "Shift"],
    # usage errors
    [],
    ["no-such-command"],
    ["url"],
    ["rel-path", "a", "b"],
    ["url", "--json", "not-a-literal"],
]


def run(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return done.returncode, done.stdout, done.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--linux", required=True, help="the Linux nimbrel-dev")
    parser.add_argument("--windows", required=True, help="nimbrel-dev.exe")
    parser.add_argument("--runner", default="", help="what runs a Windows executable here (scripts/wine-run)")
    options = parser.parse_args()

    windows = ([options.runner] if options.runner else []) + [options.windows]
    failures = 0
    for case in CASES:
        linux_result = run([options.linux] + case)
        windows_result = run(windows + case)
        if linux_result != windows_result:
            failures += 1
            print(f"differs: {case!r}")
            for name, a, b in zip(("status", "stdout", "stderr"), linux_result, windows_result):
                if a != b:
                    print(f"  {name}: linux {a!r}")
                    print(f"  {name}: windows {b!r}")
    print(f"{len(CASES) - failures} of {len(CASES)} command lines agree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
