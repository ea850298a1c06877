"""Runs a command on a terminal of its own and answers each password prompt.

    answer_tty.py <password> <command> [arguments...]

A password of "-" answers no prompt. What the terminal shows is copied to
standard output; the exit status is the command's. A command that runs longer
than two minutes is ended (status 124).
"""
import os
import pty
import select
import signal
import sys
import termios
import time

password = sys.argv[1].encode()
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])


def echoes():
    try:
        return bool(termios.tcgetattr(fd)[3] & termios.ECHO)
    except termios.error:
        return True


seen = b""
answered = 0
deadline = time.monotonic() + 120
timed_out = False
while True:
    left = deadline - time.monotonic()
    if left <= 0:
        timed_out = True
        os.kill(pid, signal.SIGKILL)
        break
    # A prompt is answered once the program reads it: with echo off. What is
    # typed before that, the prompt's own switch of the terminal may discard.
    waiting = password != b"-" and seen.count(b"Password:") > answered
    if waiting and not echoes():
        answered += 1
        os.write(fd, password + b"\n")
        continue
    ready, _, _ = select.select([fd], [], [], 0.05 if waiting else left)
    if not ready:
        continue
    try:
        chunk = os.read(fd, 4096)
    except OSError:  # the terminal's other end closed
        break
    if not chunk:
        break
    seen += chunk
    sys.stdout.write(chunk.decode(errors="replace"))
    sys.stdout.flush()
_, status = os.waitpid(pid, 0)
sys.exit(124 if timed_out else os.waitstatus_to_exitcode(status))
