"""A database of its own for one test: an SQLite file under the test's directory, or a fresh
PostgreSQL database beside the one the test services started (dropped again by `drop`)."""

import os
import random
import subprocess
import urllib.parse

PG_ADMIN_URL = os.environ.get("KELVOR_TEST_PG_ADMIN_URL", "")
PG_URL = os.environ.get("KELVOR_TEST_DATABASE_URL", "")


class ScratchDatabase:
    def __init__(self, test, engine, root, prefix):
        """Skips `test` (fails it under CI) when PostgreSQL is asked for and not available."""
        self.pg_name = None
        if engine != "postgres":
            self.url = f"sqlite://{root}/server.db?mode=rwc"
            return
        if not (PG_ADMIN_URL and PG_URL):
            if os.environ.get("CI") == "true":
                test.fail("PostgreSQL is not available under CI")
            test.skipTest("KELVOR_TEST_PG_ADMIN_URL is not set")
        self.pg_name = f"{prefix}_{os.getpid()}_{random.randrange(1 << 30)}"
        subprocess.run(["psql", PG_ADMIN_URL, "-c", f'CREATE DATABASE "{self.pg_name}"'],
                       check=True, capture_output=True, timeout=60)
        parsed = urllib.parse.urlsplit(PG_URL)
        self.url = urllib.parse.urlunsplit(parsed._replace(path="/" + self.pg_name))

    def drop(self):
        if self.pg_name:
            subprocess.run(["psql", PG_ADMIN_URL, "-c",
                            f'DROP DATABASE IF EXISTS "{self.pg_name}" WITH (FORCE)'],
                           capture_output=True, timeout=60)
            self.pg_name = None
