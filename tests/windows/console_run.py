#!/usr/bin/python3
"""torv.exe in Wine's console, on a pty as a technician's terminal: the phone (phonesim, on a pty
that the Wine COM port COM47 (y) or COM48 (n) names) is being booted or updated when the
operator presses Ctrl-C; the program asks whether to quit, in colour, and the key the operator
presses answers.

usage: console_run.py WINE TORV XBITOOL HEADER PHONESIM y|n
  y: the run ends with 100 and "software-update terminated by user !"
  n: the run goes on and ends 0 with the statistics; the flash holds the image
"""
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

wine, torv, xbitool, header, phonesim_path, answer = sys.argv[1:7]
prefix = os.environ["WINEPREFIX"]
work = tempfile.mkdtemp()
phonesim = None
try:
    with open(os.path.join(work, "TORV.INI"), "w") as f:
        f.write("COM = 1\nLANGUAGE = ENGLISH\nSWITCH_ON = NO\n")
    with open(os.path.join(work, "software.bin"), "w") as f:
        f.write("".join("%064d" % i for i in range(1024)))
    subprocess.run([wine, xbitool, "build", "-o", "update.xbi", "--address", "0x10000", header,
                    "software.bin"], cwd=work, check=True, stdout=subprocess.DEVNULL)
    flash = os.path.join(work, "flash.bin")
    phonesim = subprocess.Popen([phonesim_path, "--restart=0", "family=1,erase_area_ms=50,flash_dump=" + flash],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    served = phonesim.stdout.readline().rsplit(" on ", 1)[1].strip()
    # phonesim goes on logging: its pipe is drained, so that it never waits for the test.
    threading.Thread(target=phonesim.stdout.read, daemon=True).start()
    port = "com47" if answer == "y" else "com48"
    link = os.path.join(prefix, "dosdevices", port)
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(served, link)

    env = dict(os.environ, TORV_COM1=port.upper(), TORV_COM2="none", TORV_COM3="none",
               TORV_COM4="none", TERM="xterm")
    env.pop("NO_COLOR", None)
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(work)
        os.execve(wine, [wine, torv, "/nocheck", "update.xbi"], env)
    seen = b""

    def wait_for(text, seconds):
        global seen
        end = time.time() + seconds
        while time.time() < end:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    seen += os.read(fd, 4096)
                except OSError:
                    break
            if text in seen:
                return True
        return text in seen

    def fail(why):
        print(why)
        print(seen.decode(errors="replace")[-3000:])
        sys.exit(1)

    # y: while the software goes to the phone; n: while the PC waits for the phone's boot.
    moment = b"transmitting mobile-data" if answer == "y" else b"trying to connect to mobile"
    if not wait_for(moment, 90):
        fail("the run did not get as far as: " + moment.decode())
    os.write(fd, b"\x03")  # Ctrl-C
    if not wait_for(b"do you really want to quit ???(Y/N)", 15):
        fail("no question after Ctrl-C")
    # The question in bold red: the console takes the escape sequences.
    if b"\x1b[31m" not in seen or b"\x1b[1m" not in seen:
        fail("the question is not in colour")
    os.write(fd, answer.encode())
    expected = b"software-update terminated by user !" if answer == "y" else b"statistic-data"
    if not wait_for(expected, 90):
        fail("after the answer %s, no %s" % (answer, expected.decode()))
    while wait_for(b"\x00never", 1) is False:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            break
        if done:
            break
    code = os.waitstatus_to_exitcode(status)
    want = 100 if answer == "y" else 0
    if code != want:
        fail("torv.exe ended with %d, not %d" % (code, want))
    if answer == "n":
        phonesim.terminate()
        phonesim.wait()
        phonesim = None
        compare = subprocess.run([wine, xbitool, "compare", "update.xbi", "flash.bin"], cwd=work,
                                 capture_output=True, text=True)
        if compare.returncode != 0:
            fail("the flash does not hold the image: " + compare.stdout + compare.stderr)
        print(compare.stdout.strip())
    print("torv.exe asked after Ctrl-C, took the key %s and ended with %d" % (answer, code))
finally:
    if phonesim is not None:
        phonesim.kill()
        phonesim.wait()
    shutil.rmtree(work, ignore_errors=True)
