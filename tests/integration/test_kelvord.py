"""Black-box tests of kelvord: command line, start-up texts, configuration lookup and modes.

The binary comes from the KELVORD environment variable (set by CTest). Every run gets a
private home directory and an environment without the server's variables.
"""

import base64
import os
import re
import select
import signal
import socket
import stat
import subprocess
import tempfile
import time
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process import free_port, private_environment  # noqa: E402

KELVORD = os.environ.get("KELVORD", "")
BANNER = "Kelvor Server 0.1.0 (release)\n"
SECRET_B64 = base64.b64encode(b"kelvord integration secret").decode()
MODES = ["monolithic", "api-server", "garbage-collector", "db-migrations",
         "garbage-collector-once", "check-config"]


def connect_when_bound(port, timeout=10.0):
    """Connects to the port, retrying while the server has printed its address but not bound."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=timeout)
        except ConnectionRefusedError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)


def config_text(root, interval="12 hours", secret=True, database_url=None):
    url = database_url or f"sqlite://{root}/server.db"
    lines = [
        '[database]',
        f'url = "{url}"',
        '[storage]',
        'type = "local"',
        f'path = "{root}/storage"',
        '[chunking]',
        'nar-size-threshold = 65536',
        'min-size = 16384',
        'avg-size = 65536',
        'max-size = 262144',
        '[garbage-collection]',
        f'interval = "{interval}"',
    ]
    if secret:
        lines.insert(0, f'token-hs256-secret-base64 = "{SECRET_B64}"')
    return "\n".join(lines) + "\n"


@unittest.skipUnless(KELVORD, "KELVORD is not set")
class KelvordTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kelvord-test-")
        self.root = self.tmp.name
        self.env = private_environment(self.root)
        self.home = self.env["HOME"]

    def tearDown(self):
        self.tmp.cleanup()

    def run_kelvord(self, *args, env=None, timeout=60):
        return subprocess.run([KELVORD, *args], env=env or self.env, capture_output=True,
                              text=True, timeout=timeout)

    def write_config(self, text, name="server.toml"):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def user_config_path(self):
        return os.path.join(self.home, ".config", "kelvor", "server.toml")

    # ---- command line ----

    def test_help_and_version_print_on_stdout_without_banner(self):
        for args in (["--help"], ["-h"], ["--mode", "check-config", "--help"]):
            result = self.run_kelvord(*args)
            self.assertEqual(result.returncode, 0, args)
            self.assertEqual(result.stderr, "", args)
            self.assertIn("Nix binary cache server", result.stdout)
            self.assertIn("--config <CONFIG>", result.stdout)
        long_help = self.run_kelvord("--help").stdout
        self.assertIn("This overrides `listen` in the config.", long_help)
        self.assertIn("The console server will listen on its default port.", long_help)
        for mode, text in zip(MODES, ["Run all components", "Run the API server",
                                      "Run the garbage collector periodically",
                                      "Run the database migrations then exit",
                                      "Run garbage collection then exit",
                                      "Check the configuration then exit"]):
            self.assertRegex(long_help, rf"- {re.escape(mode)}: +{re.escape(text)}\n")
        short_help = self.run_kelvord("-h").stdout
        self.assertIn("Socket address to listen on\n", short_help)
        self.assertNotIn("This overrides", short_help)
        for args in (["-V"], ["--version"]):
            result = self.run_kelvord(*args)
            self.assertEqual((result.returncode, result.stdout, result.stderr),
                             (0, "kelvor-server 0.1.0\n", ""))

    def test_rejected_command_lines_exit_2_before_anything_else(self):
        path = self.write_config(config_text(self.root))
        cases = [
            ["--bogus"],
            ["extra"],
            ["--mode", "Monolithic"],
            ["--mode", "CHECK-CONFIG"],
            ["--mode", "check-config", "--mode", "check-config"],
            ["--config", ""],
            ["--config=", "--mode", "check-config"],
            ["-f"],
            ["--config", path, "--config", path],
            ["--listen", "localhost:8080", "--mode", "check-config"],
            ["--listen", "127.0.0.1", "--mode", "check-config"],
            ["--listen", "::1:8080", "--mode", "check-config"],
            ["--runtime-console", "--runtime-console"],
            ["--runtime-console=yes"],
        ]
        for args in cases:
            result = self.run_kelvord(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertEqual(result.stdout, "", args)
            self.assertTrue(result.stderr.startswith("error: "), (args, result.stderr))
            self.assertIn("Usage: kelvor-server [OPTIONS]", result.stderr)
            self.assertNotIn("Kelvor Server", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config")))

    def test_listen_forms_are_accepted_and_ignored_by_one_shot_modes(self):
        path = self.write_config(config_text(self.root))
        for listen in ("127.0.0.1:9000", "[::1]:9000", "0.0.0.0:1", "[::]:65535"):
            for form in (["--listen", listen], ["-l", listen], [f"--listen={listen}"]):
                result = self.run_kelvord("-f", path, "--mode", "check-config", *form)
                self.assertEqual(result.returncode, 0, (form, result.stderr))
                self.assertEqual(result.stderr, BANNER)

    # ---- check-config and configuration lookup ----

    def test_check_config_writes_only_the_banner(self):
        path = self.write_config(config_text(self.root))
        result = self.run_kelvord("--config", path, "--mode", "check-config")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", BANNER))
        # Neither the database nor the storage was opened or created.
        self.assertFalse(os.path.exists(os.path.join(self.root, "server.db")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "storage")))

    def test_check_config_without_any_configuration_fails_and_writes_nothing(self):
        result = self.run_kelvord("--mode", "check-config")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         BANNER + "Error: No such file or directory (os error 2)\n")
        self.assertTrue(os.path.isdir(os.path.join(self.home, ".config", "kelvor")))
        self.assertFalse(os.path.exists(self.user_config_path()))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local")))

    def test_configuration_errors_are_reported_with_status_1(self):
        cases = [
            ("", "Error: missing field `database`\n"),
            ("listen-port = 1\n", "Error: unknown field `listen-port`"),
            (config_text(self.root, interval="12 Hours"), "Error: invalid value: string "
                                                           "\"12 Hours\", expected a duration"),
            ("[storage\n", "Error: TOML parse error at line 1"),
            # Values that would fail every chunked upload, spin the collector or put chunk
            # files nowhere in particular are refused before any mode runs.
            (config_text(self.root).replace("min-size = 16384", "min-size = 0"),
             "Error: invalid value: integer `0`, expected a chunk size from 64 to 67108864 "
             "bytes for key `chunking.min-size` at line 9, column 12\n"),
            (config_text(self.root).replace("max-size = 262144", "max-size = 8192"),
             "Error: invalid value: integer `65536`, expected a chunk size no larger than "
             "`max-size` (8192) for key `chunking.avg-size` at line 10, column 12\n"),
            (config_text(self.root, interval="1ns"),
             "Error: invalid value: string \"1ns\", expected a duration of zero or at least one "
             "second for key `garbage-collection.interval` at line 13, column 12\n"),
            (config_text(self.root).replace(f'path = "{self.root}/storage"', 'path = ""'),
             "Error: invalid value: string \"\", expected a non-empty path for key "
             "`storage.path` at line 6, column 8\n"),
        ]
        for text, expected in cases:
            path = self.write_config(text)
            result = self.run_kelvord("-f", path, "--mode", "check-config")
            self.assertEqual(result.returncode, 1, text)
            self.assertTrue(result.stderr.startswith(BANNER + expected), result.stderr)

    def test_base64_variable_and_its_errors(self):
        env = dict(self.env)
        env["KELVOR_SERVER_CONFIG_BASE64"] = base64.b64encode(
            config_text(self.root).encode()).decode()
        result = self.run_kelvord("--mode", "check-config", env=env)
        self.assertEqual((result.returncode, result.stderr), (0, BANNER))
        for value, error in (("", "Error: missing field `database`\n"),
                             ("YWJj\nZGV", "Error: Invalid byte 10, offset 4.\n"),
                             ("/w==", "Error: invalid utf-8 sequence of 1 bytes from index 0\n")):
            env["KELVOR_SERVER_CONFIG_BASE64"] = value
            # Even in monolithic mode no first-run setup happens.
            result = self.run_kelvord(env=env)
            self.assertEqual((result.returncode, result.stderr), (1, BANNER + error), value)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config")))

    def test_explicit_missing_file_in_monolithic_mode_runs_no_setup(self):
        result = self.run_kelvord("--config", os.path.join(self.root, "missing.toml"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, BANNER + "Error: No such file or directory (os error 2)\n")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config")))

    def test_failed_environment_fallbacks_stop_with_101(self):
        path = self.write_config(config_text(self.root, secret=False))
        result = self.run_kelvord("-f", path, "--mode", "check-config")
        self.assertEqual(result.returncode, 101)
        self.assertIn("The HS256 secret must be specified in either token_hs256_secret or the "
                      "KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64 environment.", result.stderr)
        env = dict(self.env, KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64="not base64")
        result = self.run_kelvord("-f", path, "--mode", "check-config", env=env)
        self.assertEqual(result.returncode, 101)
        self.assertIn("Failed to load as decoding key", result.stderr)
        env["KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64"] = SECRET_B64
        result = self.run_kelvord("-f", path, "--mode", "check-config", env=env)
        self.assertEqual((result.returncode, result.stderr), (0, BANNER))

        no_url = self.write_config(
            f'token-hs256-secret-base64 = "{SECRET_B64}"\n[database]\n'
            f'[storage]\ntype = "local"\npath = "{self.root}/s"\n', "no-url.toml")
        result = self.run_kelvord("-f", no_url, "--mode", "check-config")
        self.assertEqual(result.returncode, 101)
        self.assertIn("Database URL must be specified in either database.url or the "
                      "KELVOR_SERVER_DATABASE_URL environment.", result.stderr)
        # With the variable set, the next fault is the missing chunking table.
        env = dict(self.env, KELVOR_SERVER_DATABASE_URL="postgres://u:hunter2@h/db")
        result = self.run_kelvord("-f", no_url, "--mode", "check-config", env=env)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, BANNER + "Error: missing field `chunking`\n")

    def test_log_filter_variable(self):
        path = self.write_config(config_text(self.root))
        env = dict(self.env, KELVOR_LOG="kelvor_server::config=info,?!")
        result = self.run_kelvord("-f", path, "--mode", "check-config", env=env)
        self.assertEqual(result.returncode, 0)
        self.assertIn("?!", result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 1, result.stdout)
        self.assertRegex(
            lines[0],
            r"^\x1b\[2m\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z\x1b\[0m \x1b\[32m INFO\x1b\[0m "
            r"\x1b\[2mkelvor_server::config:\x1b\[0m Using configurations: \"" +
            re.escape(path) + r"\"$")
        # Without the variable only errors are shown, so nothing is written here.
        result = self.run_kelvord("-f", path, "--mode", "check-config")
        self.assertEqual(result.stdout, "")

    def test_runtime_console_note_comes_before_the_banner(self):
        path = self.write_config(config_text(self.root))
        result = self.run_kelvord("-f", path, "--mode", "check-config", "--runtime-console")
        self.assertEqual(result.returncode, 0)
        lines = result.stderr.splitlines(keepends=True)
        self.assertEqual(len(lines), 2, result.stderr)
        self.assertIn("127.0.0.1:6669", lines[0])
        self.assertEqual(lines[1], BANNER)

    # ---- modes that need the other subsystems ----

    def test_runtime_console_serves_live_figures(self):
        # The console's port is fixed, so another run of this test on the machine (a second
        # checkout's suite) may hold it for a while: wait for it rather than read that run's figures.
        deadline = time.monotonic() + 120
        while True:
            with socket.socket() as probe:
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    probe.bind(("127.0.0.1", 6669))
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        self.fail("127.0.0.1:6669 stayed in use by another process")
                    time.sleep(0.5)
        # The collector loop keeps the process alive; its failing run is only a warning.
        path = self.write_config(config_text(self.root, interval="1 hour"))
        process = subprocess.Popen([KELVORD, "-f", path, "--mode", "garbage-collector",
                                    "--runtime-console"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            lines = b""
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if process.poll() is not None:
                    stderr = process.stderr.read().decode()
                    self.fail(f"kelvord ended: {stderr}")
                try:
                    with socket.create_connection(("127.0.0.1", 6669), timeout=5) as conn:
                        while lines.count(b"\n") < 3:
                            chunk = conn.recv(4096)
                            if not chunk:
                                break
                            lines += chunk
                    break
                except OSError:
                    time.sleep(0.1)
            text = lines.decode()
            self.assertRegex(text, r"worker_threads=\d+ open_connections=\d+ requests_in_flight=\d+ "
                                   r"tasks_spawned=\d+ blocking_calls=\d+\n")
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=30)
            process.stderr.close()

    def test_garbage_collector_with_zero_interval_exits_at_once(self):
        path = self.write_config(config_text(self.root, interval="0s"))
        result = self.run_kelvord("-f", path, "--mode", "garbage-collector")
        self.assertEqual((result.returncode, result.stderr), (0, BANNER))

    def test_db_migrations_on_a_missing_sqlite_file_fails(self):
        path = self.write_config(config_text(self.root))
        result = self.run_kelvord("-f", path, "--mode", "db-migrations")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(BANNER + "Running migrations...\nError: "
                                                 "Database error: "), result.stderr)

    def test_failed_migration_in_monolithic_mode_starts_nothing(self):
        path = self.write_config(config_text(self.root))
        result = self.run_kelvord("-f", path, "--listen", f"127.0.0.1:{free_port()}")
        self.assertEqual(result.returncode, 1)
        self.assertIn("Running migrations...\nError: Database error: ", result.stderr)
        self.assertNotIn("Starting API server...", result.stderr)

    def test_unsupported_database_scheme_hides_the_password(self):
        path = self.write_config(
            config_text(self.root, database_url="mysql://kelvor:hunter2@localhost/db"))
        result = self.run_kelvord("-f", path, "--mode", "db-migrations")
        self.assertEqual(result.returncode, 1)
        self.assertIn("Error: Database error: The connection string "
                      "'mysql://kelvor:***@localhost/db' has no supporting driver.", result.stderr)
        self.assertNotIn("hunter2", result.stderr + result.stdout)

    def test_db_migrations_then_check(self):
        open(os.path.join(self.root, "server.db"), "w").close()
        path = self.write_config(config_text(self.root))
        result = self.run_kelvord("-f", path, "--mode", "db-migrations")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stderr.startswith(BANNER + "Running migrations...\n"),
                        result.stderr)
        # Applying again finds nothing pending.
        result = self.run_kelvord("-f", path, "--mode", "db-migrations")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_first_run_in_monolithic_mode(self):
        port = free_port()
        process = subprocess.Popen([KELVORD, "--listen", f"127.0.0.1:{port}"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            stderr = ""
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and "Listening on" not in stderr:
                ready, _, _ = select.select([process.stderr], [], [], 0.5)
                if ready:
                    chunk = os.read(process.stderr.fileno(), 65536)
                    if not chunk:
                        break
                    stderr += chunk.decode()
            self.assertIn("Welcome to Kelvor!", stderr)
            self.assertIn(f"    {self.user_config_path()}\n", stderr)
            self.assertRegex(stderr, r"    kelvor login local http://\S+ [\w-]+\.[\w-]+\.[\w-]+\n")
            self.assertLess(stderr.index("Welcome to Kelvor!"), stderr.index("Running migrations..."))
            self.assertIn(f"Listening on 127.0.0.1:{port}...", stderr)
            mode = stat.S_IMODE(os.stat(self.user_config_path()).st_mode)
            self.assertEqual(mode, 0o600)
            data = os.path.join(self.home, ".local", "share", "kelvor")
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(data, "server.db")).st_mode), 0o600)
            self.assertTrue(os.path.isdir(os.path.join(data, "storage")))
            with connect_when_bound(port) as conn:
                conn.sendall(b"GET /nowhere/at/all HTTP/1.1\r\nHost: localhost\r\n"
                             b"Connection: close\r\n\r\n")
                reply = b""
                while chunk := conn.recv(65536):
                    reply += chunk
            self.assertIn(b"404", reply.split(b"\r\n", 1)[0])
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=30)
            process.stderr.close()

        # The next start finds the file: no second welcome.
        result = self.run_kelvord("--mode", "check-config")
        self.assertEqual((result.returncode, result.stderr), (0, BANNER))


if __name__ == "__main__":
    unittest.main()
