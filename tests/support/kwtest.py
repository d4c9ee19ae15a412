"""What the Python tests of the real programs share: the console client's prompts, waits with
deadlines, files that may not be there yet, kwserver's port file and account command, a port
where nothing listens, the sanitizers' reports, and whether a unittest case failed.

A test script puts this folder on sys.path before it imports the module:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                    "support"))
"""
import random
import signal
import socket
import subprocess
import time

# The console client's five prompts, byte for byte as a terminal without onlcr shows them.
PROMPTS = [
    b" Input the velmorra Server type : \r\n"
    b"(prompt: 0 is kwConnectSvr,1 is kwTunnelSvr0,0 is default,input realSvrName if need)\r\n",
    b"\r\n Input the server address:\r\n(prompt: default is 127.0.0.1:7781 )\r\n",
    b"\r\n Input the Full user name:\r\n(prompt: _LSN_123 is default)\r\n",
    b"\r\n Input the user password:\r\n(prompt: If you don't need a password, just enter)\r\n",
    b"\r\n Input called party user:\r\n(prompt: The called party directly enters the Enter key. )\r\n",
]

# What a program built under the sanitizer presets writes when a sanitizer finds a fault.
SANITIZER_MARKS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                   ": runtime error: ")


def sanitizer_report_in(output):
    """True when a program's output (text or bytes) holds a sanitizer's report."""
    marks = SANITIZER_MARKS if isinstance(output, str) else [m.encode() for m in SANITIZER_MARKS]
    return any(m in output for m in marks)


def read_text(path):
    """The file's text, "" while it is not there."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(predicate, deadline, step=0.01):
    """Polls predicate until it returns a true value or the deadline (in seconds) passes; returns
    its last value."""
    end = time.monotonic() + deadline
    while True:
        value = predicate()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


def reported_port(proc, port_file, log, deadline):
    """The port a kwserver started with --port-file wrote there. Raises with the server's log
    (log() gives it) when the server exits first or the deadline passes."""
    ok = wait_for(lambda: proc.poll() is not None or read_text(port_file).strip(), deadline)
    if not ok or proc.poll() is not None:
        raise RuntimeError("kwserver did not start: " + log())
    return int(read_text(port_file))


def end_process(proc, deadline, sig=signal.SIGTERM):
    """Sends the signal to a running process and waits; kills it when it outlives the deadline."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(deadline)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def unbound_udp_port():
    """A loopback UDP port that nothing holds now, taken below the system's ephemeral range: the
    sockets that other tests open on port 0 are never given one of these, so a port meant to stay
    dead is not taken in the meantime (as tests/integration's freeUdpPort)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(64):
        port = random.randrange(10000, max(low, 10001))
        if port == 7781:  # the console client's default, which some tests serve
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free UDP port below %d" % low)


def add_account(kwserver, db, user, password):
    """kwserver user add reads the password as one line from standard input."""
    r = subprocess.run([kwserver, "user", "add", user, "--db", db],
                       input=(password + "\n").encode(), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=30)
    if r.returncode != 0:
        raise RuntimeError("kwserver user add failed: " + r.stdout.decode(errors="replace"))


def answer_prompts(child, answers, deadline):
    """Answers the console client's five prompts in a pexpect child with the five texts given
    (server type, address, user, password, called party); the password only once the terminal's
    echo is off."""
    server_type, address, user, password, called = answers
    for prompt, text in zip(PROMPTS[:3], (server_type, address, user)):
        child.expect_exact(prompt, timeout=deadline)
        child.sendline(text)
    child.expect_exact(PROMPTS[3], timeout=deadline)
    if not child.waitnoecho(deadline):
        raise AssertionError("echo was not switched off for the password")
    child.sendline(password)
    child.expect_exact(PROMPTS[4], timeout=deadline)
    child.sendline(called)


def case_failed(case):
    """True when the unittest case that is being torn down has failed or raised."""
    # Python 3.11 records a failure in the result before tearDown runs.
    outcome = case._outcome
    result = getattr(outcome, "result", None)
    problems = (getattr(result, "failures", []) + getattr(result, "errors", [])) if result else []
    return any(test is case for test, _ in problems) or not getattr(outcome, "success", True)
