"""What the Python benchmarks do with the programs they start."""

import signal
import subprocess


def end_process(process: subprocess.Popen) -> None:
    """Ends `process` with SIGTERM, or SIGKILL when it does not go."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
