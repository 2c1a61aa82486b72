"""Running kelvord from the integration tests: a free loopback port, an environment of its
own, waiting until it accepts, stopping it, and tokens from kelvoradm."""

import os
import socket
import subprocess
import time

KELVORADM = os.environ.get("KELVORADM", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def private_environment(root):
    """The test's environment without the server's variables, with a home under `root`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KELVOR_", "XDG_", "AWS_"))}
    env["HOME"] = os.path.join(root, "home")
    os.makedirs(env["HOME"], exist_ok=True)
    return env


def wait_until_accepting(process, port, timeout=30.0):
    """Returns once `port` accepts connections; raises AssertionError if the process exits
    first or the time runs out."""
    deadline = time.monotonic() + timeout
    while True:
        if process.poll() is not None:
            raise AssertionError(f"kelvord exited with {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError(f"kelvord did not accept connections on port {port}")
            time.sleep(0.05)


def stop(process):
    """Asks the process to stop, and kills it if it is still running ten seconds later."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def make_token(config, env, subject, flags):
    """A token for `subject` valid for a day, with each of `flags` granted on every cache."""
    args = []
    for flag in flags:
        args += [flag, "*"]
    result = subprocess.run([KELVORADM, "-f", config, "make-token", "--sub", subject,
                             "--validity", "1d", *args], env=env, capture_output=True,
                            text=True, timeout=60, check=True)
    return result.stdout.strip()
