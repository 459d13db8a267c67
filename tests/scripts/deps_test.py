#!/usr/bin/python3
"""scripts/deps on the systems it knows and those it does not, and the names it discovers.

- Debian 12 and 13 are accepted; any other system (another Debian, Ubuntu, no os-release at
  all) is refused before anything is asked of apt, in one line that names what is supported.
- The clang runtime it lists is the one of the clang installed here: a runtime of another
  clang release leaves the fuzz tree without libFuzzer.

    deps_test.py SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
DEPS = os.path.join(SOURCE, "scripts", "deps")


def deps(*args, os_release=None):
    env = dict(os.environ)
    if os_release is not None:
        env["DEPS_OS_RELEASE"] = os_release
    return subprocess.run([DEPS, *args], capture_output=True, text=True, env=env, timeout=120)


class Systems(unittest.TestCase):
    def test_only_debian_12_and_13(self):
        cases = [  # os-release text (None: no file), accepted
            ('ID=debian\nVERSION_ID="12"\nPRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\n', True),
            ('ID=debian\nVERSION_ID="13"\nPRETTY_NAME="Debian GNU/Linux 13 (trixie)"\n', True),
            ('ID=debian\nVERSION_ID="11"\nPRETTY_NAME="Debian GNU/Linux 11 (bullseye)"\n', False),
            ('ID=debian\nPRETTY_NAME="Debian GNU/Linux forky/sid"\n', False),  # testing: no VERSION_ID
            ('ID=ubuntu\nID_LIKE=debian\nVERSION_ID="24.04"\nPRETTY_NAME="Ubuntu 24.04 LTS"\n', False),
            ('ID=debian\nVERSION_ID="120"\n', False),
            (None, False),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for i, (text, accepted) in enumerate(cases):
                path = os.path.join(tmp, f"os-release-{i}")
                if text is not None:
                    with open(path, "w") as f:
                        f.write(text)
                with self.subTest(os_release=text):
                    # The install path too: a refusal must come before any apt-get.
                    for args in (["--list", "build", "test"], ["test"]) if not accepted else (["--list", "test"],):
                        r = deps(*args, os_release=path)
                        if accepted:
                            self.assertEqual(r.returncode, 0, r.stderr)
                            self.assertIn("cmake", r.stdout.split())
                        else:
                            self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
                            self.assertEqual(r.stdout, "")
                            lines = r.stderr.splitlines()
                            self.assertEqual(len(lines), 1, r.stderr)
                            self.assertIn("Debian 12 (bookworm) and Debian 13 (trixie)", lines[0])
                            if text and "PRETTY_NAME" in text:
                                self.assertIn(re.search(r'PRETTY_NAME="([^"]+)"', text).group(1), lines[0])


class Discovered(unittest.TestCase):
    def test_clang_runtime_is_the_installed_clangs(self):
        r = subprocess.run(["clang++", "-dumpversion"], capture_output=True, text=True) \
            if any(os.access(os.path.join(d, "clang++"), os.X_OK) for d in os.environ["PATH"].split(":")) else None
        if r is None or r.returncode != 0:
            self.skipTest("clang++ is not installed")
        major = r.stdout.strip().split(".")[0]
        listed = deps("--list", "test")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        runtimes = [p for p in listed.stdout.split() if p.startswith("libclang-rt-")]
        self.assertEqual(runtimes, [f"libclang-rt-{major}-dev"])


if __name__ == "__main__":
    unittest.main()
