#!/usr/bin/python3
"""The players' program as a publisher makes it, checked as a player's Windows would check it.

Once for the module: a throwaway certificate authority and code-signing certificate (openssl), a
release key and another key (quen-dara-patch keygen), then scripts/build-windows.sh with the key,
the certificate, another version (0.5), a manifest address on 127.0.0.1 and a report address.
Then: the release folder and its SHA256SUMS, the zip's contents and texts, the Authenticode
signatures of both programs taken from the zip (osslsigncode verify with the CA; a copy with one
byte flipped fails), both programs' version information, and the window under Wine: a manifest
signed by another key is refused before anything is downloaded, one signed by the built-in key is
applied. The players' program has no state report, so the place of a language button is learnt
from the same window built with tests, run before it in the same prefix and display.
Then the update: the earlier version (0.4, with the state report, given the same key through the
test builds' variable) is offered the 0.5 program by a signed release, updates itself in place,
and refuses a program that is not the signed one.

  QDT_BUILD_DIR             the Linux build (quen-dara-patch, qdt-sandbox-data); default build/
  QDT_WINDOWS_TEST_PROGRAM  QuenDaraTranslation.exe built with tests (state report); default
                            build-mingw/app/QuenDaraTranslation.exe
  QDT_WINDOWS_FAKE_GAME     the Windows fake game; default build-mingw/tests/qdt-fake-game.exe
  QDT_RELEASE_OUT           build there instead of a new folder (kept; later builds reuse it)
  QDT_KEEP_SANDBOX=1        keep the sandbox and the build
"""
import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import sandbox as sb  # noqa: E402

BUILD_DIR = os.environ.get("QDT_BUILD_DIR", os.path.join(ROOT, "build"))
TEST_PROGRAM = os.environ.get("QDT_WINDOWS_TEST_PROGRAM",
                              os.path.join(ROOT, "build-mingw", "app", "QuenDaraTranslation.exe"))
FAKE_GAME = os.environ.get("QDT_WINDOWS_FAKE_GAME",
                           os.path.join(ROOT, "build-mingw", "tests", "qdt-fake-game.exe"))
TOOL = os.path.join(BUILD_DIR, "tools", "quen-dara-patch")

VERSION = "0.5"
EARLIER_VERSION = "0.4"
FOLDER = "QuenDaraTranslation-%s-windows-x64" % VERSION
PUBLISHER = "Throwaway Test Publisher"
COPYRIGHT = "Copyright (C) 2026 Throwaway Test Publisher"
SIGNER = "Quen Dara Test Signing"
REPORT_URL = "https://reports.quendara-translation.invalid/new"
PROGRAMS = ("QuenDaraTranslation.exe", "quen-dara-patch.exe")

signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))

built = {}


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, timeout=120,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_code_signing(folder, name):
    """A CA (ca.pem) and a code-signing certificate it issued, with its key and the CA in a
    PKCS #12 file (signing.p12) locked by a password with a blank in it (password.txt)."""
    os.makedirs(folder)
    with open(os.path.join(folder, "ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "3", "-subj", "/CN=%s CA" % name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signing.key", "-out",
            "signing.csr", "-subj", "/CN=%s/O=%s" % (name, name), cwd=folder)
    openssl("x509", "-req", "-in", "signing.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "signing.pem", "-days", "2", "-extfile", "ext", cwd=folder)
    with open(os.path.join(folder, "password.txt"), "w") as f:
        f.write("a pass phrase\n")
    openssl("pkcs12", "-export", "-inkey", "signing.key", "-in", "signing.pem", "-certfile",
            "ca.pem", "-passout", "file:password.txt", "-out", "signing.p12", cwd=folder)
    return {n: os.path.join(folder, n) for n in ("ca.pem", "signing.p12", "password.txt")}


def keygen(path):
    subprocess.run([TOOL, "keygen", "-o", path], check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(path + ".pub") as f:
        return f.read().strip()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def setUpModule():
    work = tempfile.mkdtemp(prefix="qdt-release.")
    built["work"] = work
    built["signing"] = make_code_signing(os.path.join(work, "signing"), SIGNER)
    built["stranger"] = make_code_signing(os.path.join(work, "stranger"), "Somebody Else")
    keys = os.path.join(work, "keys")
    os.makedirs(keys)
    built["key"] = os.path.join(keys, "release.key")
    built["public"] = keygen(built["key"])
    built["other_key"] = os.path.join(keys, "other.key")
    built["other_public"] = keygen(built["other_key"])
    built["port"] = free_port()
    built["manifest_url"] = "http://127.0.0.1:%d/patch.json" % built["port"]
    # A folder kept between runs makes the build incremental (for working on this test).
    out = os.environ.get("QDT_RELEASE_OUT") or os.path.join(work, "out")
    started = time.monotonic()
    done = subprocess.run(
        ["bash", os.path.join(ROOT, "scripts", "build-windows.sh"), "--out", out,
         "--version", VERSION, "--release-keys", built["key"] + ".pub",
         "--manifest-url", built["manifest_url"], "--report-url", REPORT_URL,
         "--publisher", PUBLISHER, "--copyright", COPYRIGHT,
         "--sign-pkcs12", built["signing"]["signing.p12"],
         "--sign-password-file", built["signing"]["password.txt"]],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=3000)
    built["output"] = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0:
        sys.stderr.write(built["output"][-6000:])
        raise RuntimeError("scripts/build-windows.sh failed (exit %d)" % done.returncode)
    sys.stderr.write("release build: %.0f s\n%s\n" % (
        time.monotonic() - started, "\n".join(built["output"].splitlines()[-6:])))
    # The version before, built with the same key and with the state report it is driven by, for
    # the update from it to this one.
    qt = subprocess.run(["bash", os.path.join(ROOT, "scripts", "build-windows-qt.sh")],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True,
                        timeout=3000).stdout.decode().strip().splitlines()[-1]
    tree = os.path.join(out, "earlier-version")
    subprocess.run(["cmake", "-S", ROOT, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "mingw-w64.cmake"),
                    "-DQDT_WINDOWS_QT=" + qt, "-DQDT_BUILD_TESTS=OFF", "-DQDT_BUILD_BENCH=OFF",
                    "-DQDT_AUTOMATION_HOOK=ON", "-DQDT_VERSION=" + EARLIER_VERSION,
                    "-DQDT_RELEASE_KEYS="],
                   check=True, stdout=subprocess.DEVNULL, timeout=600)
    done = subprocess.run(["cmake", "--build", tree, "--target", "QuenDaraTranslation"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=3000)
    if done.returncode != 0:
        sys.stderr.write(done.stdout.decode("utf-8", "replace")[-6000:])
        raise RuntimeError("the earlier version did not build")
    built["earlier"] = os.path.join(tree, "app", "QuenDaraTranslation.exe")
    built["release"] = os.path.join(out, "release")
    built["zip"] = os.path.join(built["release"], FOLDER + ".zip")
    unpacked = os.path.join(work, "unpacked")
    with zipfile.ZipFile(built["zip"]) as z:
        z.extractall(unpacked)
    built["unpacked"] = os.path.join(unpacked, FOLDER)


def tearDownModule():
    if os.environ.get("QDT_KEEP_SANDBOX") != "1" and built.get("work"):
        shutil.rmtree(built["work"], ignore_errors=True)


def osslsigncode_verify(path, ca):
    done = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", path],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def pe_sections(data):
    """(name, file offset, size) of a PE file's sections."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    count = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional_size
    found = []
    for i in range(count):
        entry = table + 40 * i
        name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        raw_size, raw_offset = struct.unpack_from("<II", data, entry + 16)
        found.append((name, raw_offset, raw_size))
    return found


def version_information(data):
    """The fixed file and product versions (MS, LS) and the string table of a PE's version
    resource."""
    fixed = data.find(struct.pack("<I", 0xFEEF04BD))
    assert fixed > 0, "no VS_FIXEDFILEINFO"
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", data, fixed + 8)
    strings = {}
    for key in ("CompanyName", "LegalCopyright", "ProductVersion", "FileVersion"):
        pattern = key.encode("utf-16-le") + b"\0\0"
        at = data.find(pattern, fixed)
        if at < 0:
            continue
        at += len(pattern)
        at += (-at) % 4  # the value starts on a 32-bit boundary
        end = at
        while data[end:end + 2] != b"\0\0":
            end += 2
        strings[key] = data[at:end].decode("utf-16-le")
    return (file_ms, file_ls), (product_ms, product_ls), strings


class ReleaseFolder(unittest.TestCase):
    def test_the_build_says_what_the_program_carries(self):
        tail = "\n".join(built["output"].splitlines()[-5:])
        self.assertIn("version %s, manifest address %s" % (VERSION, built["manifest_url"]), tail)
        self.assertIn("accepts manifests signed by 1 key(s): " + built["public"], tail)
        self.assertIn('signed for Windows by "%s"' % SIGNER, tail)
        self.assertNotIn("UNSIGNED", tail)
        self.assertRegex(tail.splitlines()[-1], r"upload .*/%s\.zip and .*/SHA256SUMS$" % FOLDER)

    def test_the_release_folder_holds_the_zip_and_its_checksum(self):
        release = built["release"]
        self.assertEqual(sorted(os.listdir(release)), sorted([FOLDER + ".zip", "SHA256SUMS"]))
        with open(built["zip"], "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        with open(os.path.join(release, "SHA256SUMS")) as f:
            self.assertEqual(f.read(), "%s  %s.zip\n" % (digest, FOLDER))
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=release,
                               capture_output=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        # One changed byte in the upload is caught by the checksum.
        damaged = os.path.join(built["work"], "damaged")
        shutil.copytree(release, damaged)
        with open(os.path.join(damaged, FOLDER + ".zip"), "r+b") as f:
            f.seek(100)
            byte = f.read(1)
            f.seek(100)
            f.write(bytes([byte[0] ^ 1]))
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=damaged,
                               capture_output=True, timeout=60)
        self.assertNotEqual(check.returncode, 0)

    def test_the_zip_unpacks_to_one_folder_with_texts_that_name_it(self):
        with zipfile.ZipFile(built["zip"]) as z:
            names = sorted(z.namelist())
        self.assertEqual(names, sorted(FOLDER + "/" + n for n in
                                       PROGRAMS + ("README.txt", "README.ru.txt")))
        with open(os.path.join(built["unpacked"], "README.txt"), "rb") as f:
            english = f.read()
        with open(os.path.join(built["unpacked"], "README.ru.txt"), "rb") as f:
            russian = f.read()
        self.assertTrue(russian.startswith(b"\xef\xbb\xbf"))
        for raw in (english, russian):
            self.assertNotIn(b"\n", raw.replace(b"\r\n", b""), "every line ends with CR LF")
            text = raw.decode("utf-8-sig")
            self.assertIsNone(re.search(r"@[A-Z_]+@", text), text)
            self.assertIn(VERSION, text.splitlines()[0])
            self.assertIn("\\Desktop\\%s\"" % FOLDER, text)
            self.assertIn(REPORT_URL, text)
            self.assertIn(SIGNER, text)
        text = english.decode("utf-8")
        self.assertIn("README.ru.txt", text)
        self.assertIn("Russian", text)
        self.assertIn("2 GiB", text)
        self.assertNotIn("Publisher: Unknown", text)
        self.assertIn("README.txt", russian.decode("utf-8-sig"))


class Refusals(unittest.TestCase):
    def test_a_wrong_option_is_refused_before_anything_is_built(self):
        signing = built["signing"]
        folder = os.path.join(built["work"], "refusals")
        os.makedirs(folder)
        not_a_key = os.path.join(folder, "notes.pub")
        with open(not_a_key, "w") as f:
            f.write("not a key\n")
        wrong_password = os.path.join(folder, "wrong-password.txt")
        with open(wrong_password, "w") as f:
            f.write("not the pass phrase\n")
        sign = ["--sign-pkcs12", signing["signing.p12"], "--sign-password-file",
                signing["password.txt"]]
        cases = [
            ("the secret key", ["--release-keys", built["key"]], "is a secret key"),
            ("no key in the file", ["--release-keys", not_a_key], "holds no public key"),
            ("a missing key file", ["--release-keys", not_a_key + ".missing"], "no readable file"),
            ("a wrong password", ["--sign-pkcs12", signing["signing.p12"],
                                  "--sign-password-file", wrong_password], "does not open"),
            ("a certificate without its password", sign[:2], "go together"),
            ("a time stamp without a certificate", ["--timestamp-url", "http://127.0.0.1:9/"],
             "belongs to a signed build"),
            ("a manifest address that is not http", ["--manifest-url", "ftp://127.0.0.1/p.json"],
             "no http"),
            ("a version of three parts", ["--version", "0.5.1"], "no MAJOR.MINOR"),
            ("an unknown option", ["--sign", "x"], "unknown option"),
        ]
        for what, args, said in cases:
            with self.subTest(what):
                out = os.path.join(folder, "out")
                done = subprocess.run(
                    ["bash", os.path.join(ROOT, "scripts", "build-windows.sh"), "--out", out] +
                    args, capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(said, done.stderr)
                self.assertFalse(os.path.exists(out), "a refused build made its folder")


class Authenticode(unittest.TestCase):
    def test_both_programs_from_the_zip_verify_with_the_issuing_ca(self):
        for name in PROGRAMS:
            path = os.path.join(built["unpacked"], name)
            rc, said = osslsigncode_verify(path, built["signing"]["ca.pem"])
            self.assertEqual(rc, 0, "%s: %s" % (name, said))
            self.assertIn(SIGNER, said)
            self.assertRegex(said, r"(?i)sha256")
            # Another authority does not vouch for it.
            rc, said = osslsigncode_verify(path, built["stranger"]["ca.pem"])
            self.assertNotEqual(rc, 0, "%s verified with a stranger's CA: %s" % (name, said))

    def test_one_flipped_byte_fails_the_check(self):
        for name in PROGRAMS:
            with open(os.path.join(built["unpacked"], name), "rb") as f:
                data = f.read()
            sections = {n: (offset, size) for n, offset, size in pe_sections(data)}
            # In the code, and in the resources (version information, manifest, icon).
            places = {"code": sections[".text"][0] + sections[".text"][1] // 2,
                      "resources": sections[".rsrc"][0] + 16}
            for where, offset in places.items():
                with self.subTest(program=name, where=where):
                    flipped = bytearray(data)
                    flipped[offset] ^= 0x40
                    path = os.path.join(built["work"], "flipped-%s-%s" % (where, name))
                    with open(path, "wb") as f:
                        f.write(flipped)
                    rc, said = osslsigncode_verify(path, built["signing"]["ca.pem"])
                    self.assertNotEqual(rc, 0, said)

    def test_version_information_names_the_version_and_the_publisher(self):
        for name in PROGRAMS:
            with open(os.path.join(built["unpacked"], name), "rb") as f:
                data = f.read()
            file_version, product_version, strings = version_information(data)
            with self.subTest(program=name):
                self.assertEqual(file_version, (5, 0))
                self.assertEqual(product_version, (5, 0))
                self.assertEqual(strings.get("ProductVersion"), VERSION)
                self.assertEqual(strings.get("FileVersion"), VERSION)
                self.assertEqual(strings.get("CompanyName"), PUBLISHER)
                self.assertEqual(strings.get("LegalCopyright"), COPYRIGHT)
        # The window carries the manifest address and the key (as Qt string literals: UTF-16).
        with open(os.path.join(built["unpacked"], PROGRAMS[0]), "rb") as f:
            data = f.read()
        for text in (built["manifest_url"], built["public"]):
            self.assertTrue(text.encode("utf-16-le") in data or text.encode() in data,
                            "%s is not in the window's program" % text)


class WineWindow(unittest.TestCase):
    """What the tests of a window under Wine share: its run log, its place on the screen."""

    def _cleanup(self):
        self.sandbox.stop(keep=os.environ.get("QDT_KEEP_SANDBOX") == "1")

    def run_log(self):
        try:
            with open(os.path.join(self.sandbox.work_dir, "patcher.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_log(self, pattern, timeout, what):
        return sb.wait_for(lambda: re.search(pattern, self.run_log()), timeout, what)

    def window_origin(self, title):
        """The screen position of the top-level window with this title."""
        return self.sandbox.apps[-1].window_origin(title)


class WindowUnderWine(WineWindow):
    """The players' program in a Windows-shaped sandbox, reaching the manifest at its built-in
    address (no address from the environment)."""

    def setUp(self):
        self.sandbox = sb.WineSandbox(BUILD_DIR, os.path.join(built["unpacked"], PROGRAMS[0]),
                                      FAKE_GAME, 8, version=VERSION)
        self.addCleanup(self._cleanup)
        self.sandbox.port = built["port"]
        self.sandbox.start_server()
        self.sandbox.start_launcher()
        self.sandbox.start_display()
        self.original = self.sandbox.hashes["source"]

    def start_players_program(self, extra_env=None):
        env = self.sandbox.wine_env({"DISPLAY": self.sandbox.display.name})
        for name in ("QUEN_DARA_MANIFEST_URL", "QDT_TEST_RELEASE_KEYS", "QDT_AUTOMATION_STATE"):
            env.pop(name, None)
        env.update(extra_env or {})
        app = sb.App(self.sandbox, env)
        self.sandbox.apps.append(app)
        return app

    def learn_english_button(self):
        """Where the English button is, relative to the window, in the same window built with
        tests: started in this prefix and display with an unsigned manifest of its version."""
        folder = os.path.join(self.sandbox.drive_c, "Tested Window")
        os.makedirs(folder)
        copy = os.path.join(folder, "QuenDaraTranslation.exe")
        shutil.copy(TEST_PROGRAM, copy)
        saved = self.sandbox.program
        self.sandbox.program = copy
        self.sandbox.version = sb.build_version(os.path.dirname(os.path.dirname(TEST_PROGRAM)))
        self.sandbox.release_key = None
        self.sandbox.write_manifest()
        try:
            app = self.sandbox.start_app()
            app.wait_idle(240)
            button = app.widget("pushButtonEnglish")
            origin = self.window_origin(sb.window_title(self.sandbox.version))
            app.stop()
        finally:
            self.sandbox.program = saved
            self.sandbox.version = VERSION
        return button["x"] - origin[0], button["y"] - origin[1]

    def test_another_key_is_refused_and_the_built_in_key_applies(self):
        offset = self.learn_english_button()
        log_start = len(self.sandbox.requests())

        # Signed by a key the program was not built with, or not signed: refused before any
        # download. The variable that gives test builds their keys changes nothing in a build
        # with keys, set to the other key or empty.
        cases = [("signed by another key", built["other_key"], None),
                 ("signed by another key given in the test variable", built["other_key"],
                  {"QDT_TEST_RELEASE_KEYS": built["other_public"]}),
                 ("unsigned, the test variable empty", None, {"QDT_TEST_RELEASE_KEYS": ""})]
        for what, key, env in cases:
            with self.subTest(what):
                if key:
                    self.sandbox.make_release_key(key)
                else:
                    self.sandbox.release_key = None
                self.sandbox.write_manifest()
                app = self.start_players_program(env)
                self.wait_log(r"message shown: Can't verify the list of translations", 240,
                              "the refusal of the manifest")
                asked = self.sandbox.requests()[log_start:]
                self.assertEqual(sorted(set(asked)), ["/patch.json", "/patch.json.sig"], asked)
                self.assertEqual(self.sandbox.archive_hash(), self.original)
                app.stop()

        # Signed by the built-in key: the window takes it, and English is applied.
        self.sandbox.make_release_key(built["key"])
        self.sandbox.write_manifest()
        app = self.start_players_program()
        self.wait_log(r"manifest signature from http://127\.0\.0\.1:%d/patch\.json\.sig: verified"
                      % built["port"], 240, "the manifest signed by the built-in key")
        # The manifest's own line follows the signature's once the verdict is taken.
        self.wait_log(r"manifest from .*, version 0\.5", 30, "the verified manifest's version")
        origin = self.window_origin(sb.window_title(VERSION))
        target = (origin[0] + offset[0], origin[1] + offset[1])
        # The buttons come once the game folder is checked: click until the download starts
        # (a click on a disabled button does nothing).
        started = None
        for _ in range(30):
            app.click_at(*target)
            try:
                started = self.wait_log(r"language 0: (downloading|the cached patch)", 4,
                                        "the English download")
                break
            except sb.Timeout:
                self.assertFalse(app.exited(), self.run_log())
        self.assertIsNotNone(started, self.run_log())
        self.wait_log(r"language 0: the engine (applied|refused)", 240, "the patching")
        self.assertIn("language 0: the engine applied the patch", self.run_log())
        self.assertEqual(self.sandbox.archive_hash(), self.sandbox.hashes["result_EN"])
        self.assertIn("/files/patch_EN.data", self.sandbox.requests())


class UpdateUnderWine(WineWindow):
    """The earlier version (0.4, built with the same key) finds a signed release of 0.5 that
    offers the players' program, and updates itself in place."""

    def setUp(self):
        self.sandbox = sb.WineSandbox(BUILD_DIR, built["earlier"], FAKE_GAME, 8, version=VERSION)
        self.addCleanup(self._cleanup)
        # A build with the state report has no keys of its own: the test variable gives it the
        # release key (the new version has it built in, and takes nothing from its environment).
        start_app = self.sandbox.start_app

        def start_with_key(manifest_url=None, extra_env=None):
            env = {"QDT_TEST_RELEASE_KEYS": built["public"]}
            env.update(extra_env or {})
            return start_app(manifest_url, env)
        self.sandbox.start_app = start_with_key
        self.sandbox.port = built["port"]
        with open(os.path.join(built["unpacked"], PROGRAMS[0]), "rb") as f:
            self.new_program = f.read()
        with open(self.sandbox.program, "rb") as f:
            self.old_program = f.read()
        self.served = os.path.join(self.sandbox.server_root, "www", "QuenDaraTranslation.exe")
        with open(self.served, "wb") as f:
            f.write(self.new_program)
        self.sandbox.make_release_key(built["key"])
        notes = os.path.join(self.sandbox.dir, "notes.txt")
        with open(notes, "w", encoding="utf-8") as f:
            f.write("Faster patching.\nThe window reads better at 125 %.\n")
        self.sandbox.manifest_options = [
            "--program", "windows=%s/files/QuenDaraTranslation.exe,%s" % (
                "http://127.0.0.1:%d" % built["port"], self.served), "--notes", notes]
        self.sandbox.start_server()
        self.sandbox.start_launcher()
        self.sandbox.start_display()
        self.original = self.sandbox.hashes["source"]
        self.folder = os.path.dirname(self.sandbox.program)

    def staged_copies(self):
        return [n for n in os.listdir(self.folder) if ".update-" in n]

    def program_bytes(self):
        with open(self.sandbox.program, "rb") as f:
            return f.read()

    def test_update_starts_the_new_version_from_the_same_place(self):
        app = self.sandbox.start_app()
        box = app.wait_message(240)
        self.assertIn("v" + VERSION, box["text"])
        self.assertIn("Faster patching.", box["text"])
        self.assertIn("Update", [b["text"].replace("&", "") for b in box["buttons"]])
        app.answer("Update")
        # The window titled with the new version appears, run from the program's own path.
        self.window_origin(sb.window_title(VERSION))
        app.wait_exit(120)
        self.assertEqual(self.program_bytes(), self.new_program)
        windows_path = self.sandbox.windows_path(self.sandbox.program).lower()
        sb.wait_for(lambda: any(p.lower() == windows_path
                                for _, p in self.sandbox.windows_processes()), 60,
                    "the new version running from the program's path")
        sb.wait_for(lambda: not self.staged_copies(), 60, "the staged copy to be cleared")
        self.assertEqual(sorted(os.listdir(self.folder)), ["QuenDaraTranslation.exe"])
        self.assertEqual(self.sandbox.archive_hash(), self.original, "the game is untouched")
        self.wait_log(r"started by an update", 60, "the new version's run log")
        self.assertIn("/files/QuenDaraTranslation.exe", self.sandbox.requests())

    def test_the_update_comes_from_a_mirror_when_the_first_address_fails(self):
        # The program listed twice: first at an address that answers 404, then at the one that
        # serves it. The signed release names both; the update takes it from the second.
        host = "http://127.0.0.1:%d" % built["port"]
        self.sandbox.manifest_options[:2] = [
            "--program", "windows=%s/gone/QuenDaraTranslation.exe,%s" % (host, self.served),
            "--program", "windows=%s/files/QuenDaraTranslation.exe,%s" % (host, self.served)]
        self.sandbox.write_manifest()
        app = self.sandbox.start_app()
        app.wait_message(240)
        app.answer("Update")
        self.window_origin(sb.window_title(VERSION))
        app.wait_exit(120)
        self.assertEqual(self.program_bytes(), self.new_program)
        served = self.sandbox.requests()
        self.assertIn("/gone/QuenDaraTranslation.exe", served)
        self.assertGreater(served.index("/files/QuenDaraTranslation.exe"),
                           served.index("/gone/QuenDaraTranslation.exe"))
        sb.wait_for(lambda: not self.staged_copies(), 60, "the staged copy to be cleared")

    def test_a_program_that_is_not_the_signed_one_leaves_the_old_one(self):
        cases = {
            "one byte changed": self.new_program[:-1] + bytes([self.new_program[-1] ^ 1]),
            "longer": self.new_program + b"\0" * 16,
            "shorter": self.new_program[:-16],
        }
        for what, served in cases.items():
            with self.subTest(what):
                with open(self.served, "wb") as f:
                    f.write(served)
                app = self.sandbox.start_app()
                app.wait_message(240)
                app.answer("Update")
                box = app.wait_message(120)
                self.assertIn("could not update itself", box["text"])
                app.answer()
                app.wait_exit(60)
                self.assertEqual(self.program_bytes(), self.old_program)
                self.assertEqual(self.staged_copies(), [])
        self.assertEqual(self.sandbox.archive_hash(), self.original)

    def test_a_kill_at_any_step_leaves_a_whole_program_that_starts(self):
        # During the download (the server trickles the program).
        self.sandbox.set_faults({"/files/QuenDaraTranslation.exe": "trickle"})
        app = self.sandbox.start_app()
        app.wait_message(240)
        app.answer("Update")
        sb.wait_for(lambda: "/files/QuenDaraTranslation.exe" in self.sandbox.requests(), 60,
                    "the download to start")
        app.stop()
        self.assertEqual(self.program_bytes(), self.old_program)
        self.assertEqual(self.staged_copies(), [])
        self.sandbox.set_faults({})

        # The staged copy killed as soon as it runs: before or after its move into place, the
        # program's name holds a whole program, the old or the new one.
        app = self.sandbox.start_app()
        app.wait_message(240)
        app.answer("Update")

        def staged_process():
            return [pid for pid, path in self.sandbox.windows_processes() if ".update-" in path]
        for pid in sb.wait_for(staged_process, 120, "the staged copy to run"):
            os.kill(pid, signal.SIGKILL)
        # Killed before it said that it runs, the old program tells that it could not start it;
        # after, the old one has ended by itself.
        box = sb.wait_for(lambda: app.exited() or app.message_box(), 120,
                          "the old program to end or to say why not")
        if isinstance(box, dict):
            self.assertIn("could not update itself", box["text"])
            app.answer()
        app.wait_exit(120)
        self.assertIn(self.program_bytes(), (self.old_program, self.new_program))

        # And it starts: the old one offers the update again, the new one opens its window; either
        # clears the staged copy that was killed.
        if self.program_bytes() == self.old_program:
            app = self.sandbox.start_app()
            self.assertIn("v" + VERSION, app.wait_message(240)["text"])
            app.answer("Exit")
            app.wait_exit(60)
        else:
            self.start_program_as_is()
            self.window_origin(sb.window_title(VERSION))
        sb.wait_for(lambda: not self.staged_copies(), 60, "the killed copy to be cleared")
        self.assertEqual(self.sandbox.archive_hash(), self.original)

    def start_program_as_is(self):
        env = self.sandbox.wine_env({"DISPLAY": self.sandbox.display.name,
                                     "QUEN_DARA_MANIFEST_URL": self.sandbox.manifest_url()})
        app = sb.App(self.sandbox, env)
        self.sandbox.apps.append(app)
        return app

    def test_what_a_stopped_update_left_is_cleared_at_the_next_start(self):
        # A stopped update left a staged copy; the player answers "Exit" this time.
        left = os.path.join(self.folder, "QuenDaraTranslation.update-77-88-0.exe")
        with open(left, "wb") as f:
            f.write(self.new_program[: len(self.new_program) // 2])
        app = self.sandbox.start_app()
        box = app.wait_message(240)
        self.assertIn("v" + VERSION, box["text"])
        app.answer("Exit")
        app.wait_exit(60)
        self.assertEqual(self.staged_copies(), [])
        self.assertEqual(self.program_bytes(), self.old_program)
        self.assertNotIn("/files/QuenDaraTranslation.exe", self.sandbox.requests())


def main():
    """Runs the module and prints CTest's summary line, which scripts/test.sh counts."""
    started = time.monotonic()
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    total = suite.countTestCases()
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    bad = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    if bad == 0 and not result.wasSuccessful():
        bad = 1
    # An error before any test ran (the build) fails them all.
    if result.testsRun < total:
        bad = max(bad, total - result.testsRun)
    passed = max(total - bad, 0)
    percent = (passed * 100 + total // 2) // total if total else 0
    if bad and percent > 99:
        percent = 99
    print("\n%d%% tests passed, %d tests failed out of %d" % (percent, bad, total))
    print("Total Test time (real) = %d sec" % (time.monotonic() - started))
    return 0 if bad == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
