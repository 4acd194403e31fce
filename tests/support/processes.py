"""Small helpers for the services that tests start."""
import subprocess


def stop(process) -> None:
    """Ends `process` politely, then firmly; does nothing when it has ended already."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
