"""Black-box tests of kelvoradm: minting tokens against temporary configuration files.

The binary comes from the KELVORADM environment variable (set by CTest).
"""

import base64
import hashlib
import hmac
import json
import os
import subprocess
import tempfile
import time
import unittest

KELVORADM = os.environ.get("KELVORADM", "")

SECRET = b"kelvoradm test secret: not for production \x00\xff bytes"
OTHER_SECRET = b"some other secret"

YEAR = 31_557_600
MAX_U64 = 2**64 - 1


def b64url_decode(segment):
    if "=" in segment:
        raise ValueError("padded segment")
    return base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4))


def ordered_json(text):
    """Parses JSON keeping member order (a list of pairs per object)."""
    return json.loads(text, object_pairs_hook=lambda pairs: [list(pair) for pair in pairs])


def verify_jwt(token, secret):
    """Checks an HS256 compact JWT against `secret`; returns (header text, claims text)."""
    parts = token.split(".")
    if len(parts) != 3:
        raise ValueError(f"expected three segments, got {len(parts)}")
    signing_input = f"{parts[0]}.{parts[1]}".encode("ascii")
    expected = hmac.new(secret, signing_input, hashlib.sha256).digest()
    if not hmac.compare_digest(expected, b64url_decode(parts[2])):
        raise ValueError("bad signature")
    return b64url_decode(parts[0]).decode(), b64url_decode(parts[1]).decode()


def config_text(storage_dir, secret=SECRET):
    lines = [
        '[database]',
        'url = "sqlite:///nonexistent/kelvoradm-test.db"',
        '',
        '[storage]',
        'type = "local"',
        f'path = "{storage_dir}"',
        '',
        '[chunking]',
        'nar-size-threshold = 65536',
        'min-size = 16384',
        'avg-size = 65536',
        'max-size = 262144',
    ]
    if secret is not None:
        encoded = base64.b64encode(secret).decode()
        lines.insert(0, f'token-hs256-secret-base64 = "{encoded}"')
        lines.insert(1, '')
    return "\n".join(lines) + "\n"


def list_files(root):
    found = []
    for directory, _, files in os.walk(root):
        found.extend(os.path.join(directory, name) for name in files)
    return found


@unittest.skipUnless(KELVORADM, "KELVORADM (path of the kelvoradm binary) is not set")
class KelvoradmTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="kelvoradm-test-")
        self.tmp = self._tmp.name
        self.home = os.path.join(self.tmp, "home")
        self.xdg_config = os.path.join(self.tmp, "xdg-config")
        self.xdg_data = os.path.join(self.tmp, "xdg-data")
        for path in (self.home, self.xdg_config, self.xdg_data):
            os.mkdir(path)
        self.env = {
            key: value
            for key, value in os.environ.items()
            if not key.startswith("KELVOR_SERVER_")
        }
        self.env.update(HOME=self.home, XDG_CONFIG_HOME=self.xdg_config,
                        XDG_DATA_HOME=self.xdg_data)
        self.config = self.write_config("server.toml", config_text(self.tmp))

    def tearDown(self):
        self._tmp.cleanup()

    def write_config(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def run_adm(self, *args, env=None):
        return subprocess.run([KELVORADM, *args], capture_output=True, text=True,
                              env=self.env if env is None else env, timeout=60)

    def make_token(self, *args):
        """Runs make-token with the test configuration; returns (stdout line, start, end)."""
        start = int(time.time())
        result = self.run_adm("-f", self.config, "make-token", *args)
        end = int(time.time())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertTrue(result.stdout.endswith("\n"), repr(result.stdout))
        line = result.stdout[:-1]
        self.assertNotIn("\n", line)
        return line, start, end

    def claims_of(self, claims_text):
        """Checks the member order of a claim set; returns (exp, sub, namespaced key, caches)."""
        pairs = ordered_json(claims_text)
        keys = [key for key, _ in pairs]
        self.assertEqual(len(keys), 3, claims_text)
        self.assertEqual(keys[:2], ["exp", "sub"])
        self.assertTrue(keys[2].startswith("https://"), keys[2])
        access = pairs[2][1]
        self.assertEqual([key for key, _ in access], ["caches"])
        return pairs[0][1], pairs[1][1], keys[2], access[0][1]

    # Minting

    def test_token_verifies_and_carries_exact_flags_and_expiry(self):
        token, start, end = self.make_token("--sub", "alice", "--validity", "1y",
                                            "--pull", "dev-*", "--push", "dev-*")
        header, claims = verify_jwt(token, SECRET)
        self.assertEqual(header, '{"alg":"HS256","typ":"JWT"}')
        exp, sub, _, caches = self.claims_of(claims)
        self.assertEqual(sub, "alice")
        self.assertGreaterEqual(exp, start + YEAR)
        self.assertLessEqual(exp, end + YEAR)
        self.assertEqual(caches, [["dev-*", [["r", 1], ["w", 1]]]])
        with self.assertRaises(ValueError):
            verify_jwt(token, OTHER_SECRET)

    def test_flags_are_written_in_their_fixed_order(self):
        # Given in reverse order of the flags; written as r, w, d, cc, cr, cq, cd.
        token, _, _ = self.make_token(
            "--sub", "root", "--validity", "1d",
            "--destroy-cache", "*", "--configure-cache-retention", "*",
            "--configure-cache", "*", "--create-cache", "*", "--delete", "*",
            "--push", "*", "--pull", "*")
        _, claims = verify_jwt(token, SECRET)
        _, _, _, caches = self.claims_of(claims)
        self.assertEqual(caches, [["*", [["r", 1], ["w", 1], ["d", 1], ["cc", 1], ["cr", 1],
                                         ["cq", 1], ["cd", 1]]]])

    def test_patterns_merge_per_exact_text_only(self):
        token, _, _ = self.make_token(
            "--sub", "ci", "--validity", "1h", "--pull", "team-*", "--push", "team-a",
            "--pull", "team-a", "--push", "team-a", "--delete", "team-*")
        _, claims = verify_jwt(token, SECRET)
        _, _, _, caches = self.claims_of(claims)
        self.assertEqual(dict((name, perm) for name, perm in caches),
                         {"team-*": [["r", 1], ["d", 1]], "team-a": [["r", 1], ["w", 1]]})

    def test_no_pattern_gives_an_empty_caches_map(self):
        token, _, _ = self.make_token("--sub", "nobody", "--validity", "1h")
        _, claims = verify_jwt(token, SECRET)
        _, sub, _, caches = self.claims_of(claims)
        self.assertEqual(sub, "nobody")
        self.assertEqual(caches, [])

    def test_subject_is_written_as_a_json_string(self):
        subject = 'quote " backslash \\ tab \t snowman \u2603'
        token, _, _ = self.make_token("--sub", subject, "--validity", "1h")
        _, claims = verify_jwt(token, SECRET)
        self.assertEqual(json.loads(claims)["sub"], subject)

    def test_dump_claims_prints_the_unsigned_claim_set(self):
        line, start, end = self.make_token("--sub", "alice", "--validity", "1y",
                                           "--pull", "dev-*", "--push", "dev-*",
                                           "--dump-claims")
        exp, sub, _, caches = self.claims_of(line)
        self.assertEqual(sub, "alice")
        self.assertTrue(start + YEAR <= exp <= end + YEAR)
        self.assertEqual(caches, [["dev-*", [["r", 1], ["w", 1]]]])
        # Compact JSON, nothing else: no JWT segments, no spaces.
        self.assertEqual(json.dumps(json.loads(line), separators=(",", ":")), line)

    def test_dump_claims_matches_the_signed_claims_segment(self):
        # Both runs within one second give byte-identical claim sets.
        for _ in range(5):
            dumped, start, _ = self.make_token("--sub", "x", "--validity", "2w",
                                               "--pull", "p", "--dump-claims")
            token, _, end = self.make_token("--sub", "x", "--validity", "2w", "--pull", "p")
            if start == end:
                break
        else:
            self.skipTest("clock ticked over a second in every attempt")
        _, claims = verify_jwt(token, SECRET)
        self.assertEqual(dumped, claims)

    def test_validity_forms(self):
        cases = [
            ("1y", YEAR),
            ("3 months", 7_890_048),
            ("2w 3d", 1_468_800),
            ("0s", 0),
            ("1M", 2_630_016),
            ("1m", 60),
            ("1h30m", 5_400),
            ("2 days 12 hours", 216_000),
            # Sub-second parts count toward the expiry, which keeps whole seconds.
            ("1500ms", 1),
        ]
        for validity, seconds in cases:
            with self.subTest(validity=validity):
                line, start, end = self.make_token("--sub", "s", "--validity", validity,
                                                   "--dump-claims")
                exp, _, _, _ = self.claims_of(line)
                self.assertGreaterEqual(exp, start + seconds)
                self.assertLessEqual(exp, end + seconds + (1 if validity == "1500ms" else 0))

    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_unwritable_output_is_a_failure(self):
        for args in (["-f", self.config, "make-token", "--sub", "s", "--validity", "1h"],
                     ["--help"]):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                result = subprocess.run([KELVORADM, *args], stdout=full, stderr=subprocess.PIPE,
                                        text=True, env=self.env, timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)

    # Refusals of the command line

    def assert_refused(self, args, message, env=None):
        result = self.run_adm(*args, env=env)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertIn(message, result.stderr)
        self.assertTrue(result.stderr.startswith("error: "), result.stderr)

    def test_refused_command_lines(self):
        base = ["-f", self.config, "make-token", "--sub", "s"]
        cases = [
            (base + ["--validity", "10"], "time unit needed, for example 10sec or 10ms"),
            (base + ["--validity", "1x"], 'unknown time unit "x", supported units: ns, us, ms, '
                                          "sec, min, hours, days, weeks, months, years "
                                          "(and few variations)"),
            (base + ["--validity", ""], "value was empty"),
            (base + ["--validity", "12 Hours"], "unknown time unit"),
            (base + ["--validity", "18446744073709551616s"], "number is too large"),
            (base + ["--validity", "600000000000y"], "number is too large"),
            (base + ["--validity", "1h", "--pull", "a/b"],
             "invalid value 'a/b' for '--pull <PATTERN>': Invalid cache name \"a/b\""),
            (base + ["--validity", "1h", "--destroy-cache", "-x"], "a value is required"),
            (base + ["--validity", "1h", "--push", ""], 'Invalid cache name ""'),
            (base + ["--validity", "1h", "--pull", "x" * 51], "Invalid cache name"),
            (base + ["--validity", "1h", "--bogus"], "unexpected argument '--bogus' found"),
            (base + ["--validity", "1h", "extra"], "unexpected argument 'extra' found"),
            (base + ["--validity", "1h", "--sub", "t"], "cannot be used multiple times"),
            (["-f", self.config, "make-token", "--validity", "1h"],
             "the following required arguments were not provided:\n  --sub <SUB>"),
            (["-f", self.config, "make-token"], "  --sub <SUB>\n  --validity <VALIDITY>"),
            (["-f", self.config], "requires a subcommand"),
            (["-f", self.config, "revoke-token"], "unrecognized subcommand 'revoke-token'"),
            (["make-token", "--sub", "s", "--validity", "1h", "-V"], "unexpected argument '-V'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_refused(args, message)

    def test_refusal_happens_before_the_configuration_is_read(self):
        self.assert_refused(["-f", os.path.join(self.tmp, "missing.toml"), "make-token",
                             "--sub", "s", "--validity", "10"], "time unit needed")

    def test_no_arguments_prints_usage_to_stderr(self):
        result = self.run_adm()
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, "")
        self.assertIn("Usage: kelvoradm [OPTIONS] <COMMAND>", result.stderr)

    # The three overflow tiers of the validity

    def test_expiry_past_the_last_date_time_fails(self):
        for validity in ("300000y", "9223372036854775s"):
            with self.subTest(validity=validity):
                result = self.run_adm("-f", self.config, "make-token", "--sub", "s",
                                      "--validity", validity)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, "Error: Expiry timestamp overflowed\n")

    def test_validity_beyond_the_date_time_arithmetic_fails(self):
        for validity in ("300000000y", "9223372036854776s", "18446744073709551615s"):
            with self.subTest(validity=validity):
                result = self.run_adm("-f", self.config, "make-token", "--sub", "s",
                                      "--validity", validity, "--dump-claims")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(
                    result.stderr,
                    "Error: Source duration value is out of range for the target type\n")

    # Where the configuration comes from

    def test_config_option_forms_and_positions(self):
        forms = [
            ["-f", self.config, "make-token"],
            ["--config", self.config, "make-token"],
            [f"--config={self.config}", "make-token"],
            [f"-f{self.config}", "make-token"],
            ["make-token", "--config", self.config],
            ["make-token", "-f", self.config],
            ["make-token", "--sub", "s", "--validity", "1h", "--config", self.config],
        ]
        for form in forms:
            with self.subTest(form=form):
                args = list(form)
                if "--sub" not in args:
                    args += ["--sub", "s", "--validity", "1h"]
                result = self.run_adm(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                verify_jwt(result.stdout.strip(), SECRET)

    def test_config_from_the_environment(self):
        env = dict(self.env)
        other = config_text(self.tmp, secret=OTHER_SECRET)
        env["KELVOR_SERVER_CONFIG_BASE64"] = base64.b64encode(other.encode()).decode()
        result = self.run_adm("make-token", "--sub", "s", "--validity", "1h", env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        verify_jwt(result.stdout.strip(), OTHER_SECRET)
        # An explicit path wins over the environment.
        result = self.run_adm("-f", self.config, "make-token", "--sub", "s", "--validity", "1h",
                              env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        verify_jwt(result.stdout.strip(), SECRET)

    def test_config_from_the_per_user_file(self):
        directory = os.path.join(self.xdg_config, "kelvor")
        os.mkdir(directory)
        with open(os.path.join(directory, "server.toml"), "w", encoding="utf-8") as f:
            f.write(config_text(self.tmp, secret=OTHER_SECRET))
        result = self.run_adm("make-token", "--sub", "s", "--validity", "1h")
        self.assertEqual(result.returncode, 0, result.stderr)
        verify_jwt(result.stdout.strip(), OTHER_SECRET)

    def test_no_configuration_fails_and_writes_nothing(self):
        result = self.run_adm("make-token", "--sub", "s", "--validity", "1h")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertTrue(result.stderr.startswith("Error: "), result.stderr)
        # At most the per-user configuration directory is created; no file anywhere.
        self.assertEqual(list_files(self.home) + list_files(self.xdg_config) +
                         list_files(self.xdg_data), [])
        self.assertFalse(os.path.exists(os.path.join(self.xdg_config, "kelvor", "server.toml")))

    def test_missing_config_file_fails(self):
        missing = os.path.join(self.tmp, "missing.toml")
        result = self.run_adm("-f", missing, "make-token", "--sub", "s", "--validity", "1h")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertTrue(result.stderr.startswith("Error: "), result.stderr)
        self.assertFalse(os.path.exists(missing))

    def test_invalid_configuration_fails(self):
        broken = self.write_config("broken.toml", "[database]\nurl = \"sqlite://x\"\n")
        result = self.run_adm("-f", broken, "make-token", "--sub", "s", "--validity", "1h")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertTrue(result.stderr.startswith("Error: "), result.stderr)

    def test_configuration_the_server_refuses_is_refused_too(self):
        text = config_text(self.tmp).replace("avg-size = 65536", "avg-size = 0")
        path = self.write_config("zero.toml", text)
        result = self.run_adm("-f", path, "make-token", "--sub", "s", "--validity", "1h")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr,
                         "Error: invalid value: integer `0`, expected a chunk size from 256 to "
                         "268435456 bytes for key `chunking.avg-size` at line 13, column 12\n")

    def test_missing_secret_stops_the_process(self):
        path = self.write_config("nosecret.toml", config_text(self.tmp, secret=None))
        result = self.run_adm("-f", path, "make-token", "--sub", "s", "--validity", "1h",
                              "--dump-claims")
        self.assertEqual(result.returncode, 101)
        self.assertEqual(result.stdout, "")
        self.assertIn("The HS256 secret must be specified in either token_hs256_secret or the "
                      "KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64 environment.", result.stderr)
        # The environment fallback supplies it.
        env = dict(self.env)
        env["KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64"] = base64.b64encode(OTHER_SECRET).decode()
        result = self.run_adm("-f", path, "make-token", "--sub", "s", "--validity", "1h",
                              env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        verify_jwt(result.stdout.strip(), OTHER_SECRET)

    def test_secret_is_never_printed(self):
        broken = self.write_config("badsecret.toml",
                                   config_text(self.tmp).replace("[chunking]", "[chunk]"))
        result = self.run_adm("-f", broken, "make-token", "--sub", "s", "--validity", "1h")
        self.assertEqual(result.returncode, 1)
        encoded = base64.b64encode(SECRET).decode()
        self.assertNotIn(encoded, result.stderr + result.stdout)

    # Help and version

    def test_help_and_version_need_no_configuration(self):
        cases = [
            (["--help"], ["Kelvor server administration utilities",
                          "Usage: kelvoradm [OPTIONS] <COMMAND>",
                          "make-token  Generate a new token",
                          "-f, --config <CONFIG>  Path to the config file"]),
            (["-h"], ["Kelvor server administration utilities"]),
            (["make-token", "-h"], [
                "Generate a new token\n",
                "Usage: kelvoradm make-token [OPTIONS] --sub <SUB> --validity <VALIDITY>",
                "The subject of the JWT token",
                "The validity period of the JWT token\n",
                "Dump the claims without signing and encoding it",
                "A cache that the token may configure retention/quota for\n",
                "-f, --config <CONFIG>"]),
            (["make-token", "--help"], [
                "Generate a new token.\n\n",
                '$ kelvoradm make-token --sub "alice" --validity "2y" --pull "dev-*" '
                '--push "dev-*" --pull "prod"\n',
                'You can use expressions like "2 years", "3 months" and "1y".',
                "A cache that the token may delete store paths from.\n\n"
                "          The value may contain wildcards. Specify this flag multiple times "
                "to allow multiple patterns.\n"]),
            (["make-token", "--sub", "s", "--help", "--bogus"], ["Generate a new token."]),
            (["--version"], ["kelvor-server 0.1.0\n"]),
            (["-V"], ["kelvor-server 0.1.0\n"]),
        ]
        for args, fragments in cases:
            with self.subTest(args=args):
                result = self.run_adm(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                for fragment in fragments:
                    self.assertIn(fragment, result.stdout)
        self.assertEqual(self.run_adm("--version").stdout, "kelvor-server 0.1.0\n")
        self.assertEqual(list_files(self.xdg_config), [])


if __name__ == "__main__":
    unittest.main()
